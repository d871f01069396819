// SPDX-License-Identifier: Apache-2.0
// Who is at the client end of the relay pipe. Commands, answers and the open tokens travel over
// it, so only the same user, an administrator or LocalSystem may serve as the relay.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "platform/win32/win32_platform.h"

#include <vector>
#include <windows.h>

namespace kavu::platform::win32 {
namespace {

// Closes a handle on scope exit.
class ScopedHandle {
public:
  ScopedHandle() = default;
  ~ScopedHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE* out() { return &handle_; }
  HANDLE get() const { return handle_; }

private:
  HANDLE handle_ = nullptr;
};

// The user SID of a token, in `storage`; nullptr when it cannot be read.
PSID TokenUserSid(HANDLE token, std::vector<unsigned char>* storage) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return nullptr;
  storage->assign(size, 0);
  if (!GetTokenInformation(token, TokenUser, storage->data(), size, &size)) return nullptr;
  return reinterpret_cast<TOKEN_USER*>(storage->data())->User.Sid;
}

bool IsMemberOf(HANDLE token, WELL_KNOWN_SID_TYPE group) {
  unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  if (!CreateWellKnownSid(group, nullptr, sid, &sidSize)) return false;
  // Membership is tested on an impersonation token; a filtered administrator, whose group is
  // for denial only, is not a member.
  ScopedHandle identification;
  if (!DuplicateToken(token, SecurityIdentification, identification.out())) return false;
  BOOL member = FALSE;
  return CheckTokenMembership(identification.get(), sid, &member) && member;
}

bool TokenAllowed(HANDLE clientToken) {
  std::vector<unsigned char> clientStorage;
  PSID client = TokenUserSid(clientToken, &clientStorage);
  if (client == nullptr) return false;
  if (IsWellKnownSid(client, WinLocalSystemSid)) return true;

  ScopedHandle ownToken;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, ownToken.out())) {
    std::vector<unsigned char> ownStorage;
    PSID own = TokenUserSid(ownToken.get(), &ownStorage);
    if (own != nullptr && EqualSid(own, client)) return true;
  }
  return IsMemberOf(clientToken, WinBuiltinAdministratorsSid);
}

// The client's token through its process.
bool ProcessTokenOf(HANDLE pipe, HANDLE* token) {
  ULONG processId = 0;
  if (!GetNamedPipeClientProcessId(pipe, &processId)) return false;
  ScopedHandle process;
  *process.out() = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process.get() == nullptr) return false;
  return OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, token);
}

// The client's token through impersonation, for a client whose process this one may not open
// (a relay service running as LocalSystem, say).
bool ImpersonatedTokenOf(HANDLE pipe, HANDLE* token) {
  if (!ImpersonateNamedPipeClient(pipe)) return false;
  BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, token);
  if (!RevertToSelf()) {
    // Going on under the client's identity is not an option.
    TerminateProcess(GetCurrentProcess(), ERROR_ACCESS_DENIED);
  }
  return opened != FALSE;
}

} // namespace

bool RelayPeerAllowed(void* pipe) {
  ScopedHandle token;
  if (!ProcessTokenOf(pipe, token.out()) && !ImpersonatedTokenOf(pipe, token.out())) {
    return false;
  }
  return TokenAllowed(token.get());
}

} // namespace kavu::platform::win32
