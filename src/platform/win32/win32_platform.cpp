// SPDX-License-Identifier: Apache-2.0
#include "platform/win32/win32_platform.h"

#include "platform/pass_through_block.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <sddl.h>
// clang-format on

namespace kavu::platform {
namespace win32 {
namespace {

// Guests and anonymous logons are denied, authenticated users and administrators get full access.
// The denials come first because entries are evaluated in order.
constexpr const char kAccessRules[] =
    "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;AU)(A;OICI;GA;;;BA)";
// The Global prefix makes the name common to all logon sessions, so a service and a desktop
// program meet on one mutex.
constexpr const char kMutexName[] = "Global\\KAVU_UMS_KEY_MUTEX";
constexpr const char kRelayPipeName[] = "\\\\.\\pipe\\DunekServerCommPipe";
constexpr DWORD kRelayPipeInstances = 16;
constexpr DWORD kRelayPipeBufferSize = 10240;
constexpr DWORD kIoctlScsiPassThroughDirect = 0x4D014;

// The core builds the block in the system's own layout; make sure it is the one the headers
// of this system declare.
static_assert(kIoctlScsiPassThroughDirect == IOCTL_SCSI_PASS_THROUGH_DIRECT);
// passThrough hands the core's bytes straight to the driver, so a size or offset that differed
// would make it read the wrong fields.
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == sizeof(ScsiPassThroughDirect));
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) ==
              offsetof(ScsiPassThroughDirect, DataTransferLength));
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) ==
              offsetof(ScsiPassThroughDirect, TimeOutValue));
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) ==
              offsetof(ScsiPassThroughDirect, DataBuffer));
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) ==
              offsetof(ScsiPassThroughDirect, SenseInfoOffset));
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == offsetof(ScsiPassThroughDirect, Cdb));

// The words every process that maps this image sees: the linker marks the section shared.
__attribute__((section(".shared"), shared)) std::atomic<std::uint32_t> sharedExchangeBusy{0};
__attribute__((section(".shared"), shared)) std::atomic<std::uintptr_t> sharedLockOwner{0};
// Who holds the busy flag and the lock, and the lock's start and limit.
__attribute__((section(".shared"), shared)) std::atomic<std::uint64_t> sharedBusyOwner{0};
__attribute__((section(".shared"), shared)) std::atomic<std::uint64_t> sharedLockProcess{0};
__attribute__((section(".shared"), shared)) std::atomic<std::uint32_t> sharedLockStartTick{0};
__attribute__((section(".shared"), shared)) std::atomic<std::uint32_t> sharedLockTimeout{0};
static_assert(sizeof(sharedExchangeBusy) == 4 && sizeof(sharedLockOwner) == sizeof(void*));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
              std::atomic<std::uintptr_t>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free);

// The converted access rules: made once per process, kept until it ends.
std::atomic<PSECURITY_DESCRIPTOR> accessRules{nullptr};

// Threads may convert at the same time; the exchange lets one result stay and the others are
// freed. A failure is not stored, so a later call tries again.
PSECURITY_DESCRIPTOR AccessRules() {
  if (PSECURITY_DESCRIPTOR made = accessRules.load()) return made;
  PSECURITY_DESCRIPTOR converted = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kAccessRules, SDDL_REVISION_1,
                                                            &converted, nullptr)) {
    return nullptr;
  }
  PSECURITY_DESCRIPTOR expected = nullptr;
  // On failure the exchange puts the winner's pointer into expected. The weak form could fail with
  // expected still null.
  if (!accessRules.compare_exchange_strong(expected, converted)) {
    LocalFree(converted); // another thread was first
    return expected;
  }
  return converted;
}

HANDLE AsHandle(DriveHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

bool IsDriveLetter(char letter) {
  return letter >= 'A' && letter <= 'Z';
}

// The creation time of a process in milliseconds, cut to 32 bits; 0 when it cannot be read.
std::uint32_t StartStamp(HANDLE process) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) return 0;
  const ULONGLONG hundredNs =
      (static_cast<ULONGLONG>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  return static_cast<std::uint32_t>(hundredNs / 10000);
}

} // namespace

// --- cross-process mutex ---

bool Win32Platform::convertSecurityDescriptor() {
  return AccessRules() != nullptr;
}

MutexHandle Win32Platform::createNamedMutex() {
  PSECURITY_DESCRIPTOR rules = AccessRules();
  // Without the rules no mutex is made, unlike the relay pipe, which falls back to the default
  // descriptor.
  if (rules == nullptr) return nullptr;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = rules;
  attributes.bInheritHandle = FALSE;
  // Opens the mutex when another process made it already.
  return CreateMutexA(&attributes, FALSE, kMutexName);
}

void Win32Platform::waitMutex(MutexHandle mutex) {
  // WAIT_ABANDONED hands the mutex over like a release: the owner died, the state is ours.
  // It may have died in the middle of an exchange. The busy flag may as well belong to a live
  // process outside the mutex (KAVU_Clear): only a flag whose owner is gone is freed, and only
  // while it still names it (a waiter outside the mutex may have taken it over meanwhile).
  if (WaitForSingleObject(mutex, INFINITE) == WAIT_ABANDONED) {
    ProcessId busy = busyOwner().load();
    if ((busy == kNoProcess || !processAlive(busy)) &&
        busyOwner().compare_exchange_strong(busy, kNoProcess)) {
      exchangeBusy().store(0);
    }
  }
}

// Must run on the thread that waited, once for each wait, since a Win32 mutex counts its owner's
// holds.
void Win32Platform::releaseMutex(MutexHandle mutex) {
  ReleaseMutex(mutex);
}

void Win32Platform::closeMutex(MutexHandle mutex) {
  if (mutex != nullptr) CloseHandle(mutex);
}

std::atomic<std::uint32_t>& Win32Platform::exchangeBusy() {
  return sharedExchangeBusy;
}

std::atomic<std::uintptr_t>& Win32Platform::lockOwner() {
  return sharedLockOwner;
}

std::atomic<ProcessId>& Win32Platform::busyOwner() {
  return sharedBusyOwner;
}

std::atomic<ProcessId>& Win32Platform::lockProcess() {
  return sharedLockProcess;
}

std::atomic<std::uint32_t>& Win32Platform::lockStartTick() {
  return sharedLockStartTick;
}

std::atomic<std::uint32_t>& Win32Platform::lockTimeout() {
  return sharedLockTimeout;
}

// --- processes ---

ProcessId Win32Platform::currentProcess() {
  static const ProcessId self =
      (static_cast<ProcessId>(StartStamp(GetCurrentProcess())) << 32) | GetCurrentProcessId();
  return self;
}

bool Win32Platform::processAlive(ProcessId process) {
  const auto pid = static_cast<DWORD>(process & 0xFFFFFFFFu);
  if (pid == 0) return false;
  HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (handle == nullptr) {
    // No such process; any other refusal (another user's process) means it is there.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  bool alive = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  const auto recorded = static_cast<std::uint32_t>(process >> 32);
  if (alive && recorded != 0) {
    const std::uint32_t stamp = StartStamp(handle);
    alive = stamp == 0 || stamp == recorded; // another process now has the id
  }
  CloseHandle(handle);
  return alive;
}

// --- debugger channel, time ---

void Win32Platform::outputDebugString(const char* text) {
  OutputDebugStringA(text);
}

// Wraps to 0 after about 49.7 days. Unsigned differences survive that: from 0xFFFFFFF0 to 0x10 is
// 32 ms.
std::uint32_t Win32Platform::tickCount() {
  return GetTickCount();
}

void Win32Platform::sleepMs(std::uint32_t ms) {
  Sleep(ms);
}

bool Win32Platform::localTime(std::time_t when, std::tm* out) {
  return localtime_s(out, &when) == 0;
}

// --- start-up ---

std::string LogPathFor(unsigned long majorVersion, const std::string& profile) {
  if (profile.empty()) return {};
  char path[MAX_PATH];
  const char* format = majorVersion == 5 ? "%s\\Application Data\\VARNEL_LIB.txt"
                                         : "%s\\appData\\locallow\\tesk\\VARNEL_LIB.txt";
  int length = std::snprintf(path, sizeof path, format, profile.c_str());
  // snprintf returns the full length even when it cuts the text. The second suffix has 37
  // characters, so a profile of 222 gives 259 and fits, while 223 gives 260 and is refused.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

std::string Win32Platform::logFilePath() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  unsigned long major = GetVersionExA(&version) ? version.dwMajorVersion : 0;
  std::string profile;
  if (!getEnvironment("USERPROFILE", &profile)) return {};
  return LogPathFor(major, profile);
}

bool Win32Platform::getEnvironment(const char* name, std::string* value) {
  // The size query counts the terminator, a successful read does not: "abc" needs 4 and returns 3.
  // A value that has grown returns its new size instead, which becomes the next round's buffer.
  DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
  // The value may change between the calls; a few rounds settle it.
  for (int round = 0; round < 4 && needed != 0; ++round) {
    std::string buffer(needed, '\0');
    // A result of 0 can be an empty value or a missing variable; the cleared error code tells them
    // apart.
    SetLastError(ERROR_SUCCESS);
    DWORD got = GetEnvironmentVariableA(name, buffer.data(), needed);
    if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (got < needed) {
      buffer.resize(got);
      *value = std::move(buffer);
      return true;
    }
    needed = got;
  }
  return false;
}

// --- drives ---

std::uint32_t Win32Platform::driveType(char letter) {
  if (!IsDriveLetter(letter)) return kDriveNoRootDir;
  char root[4];
  std::snprintf(root, sizeof root, "%c:", letter);
  return GetDriveTypeA(root);
}

DriveOpen Win32Platform::openDrive(char letter, DriveHandle* handle) {
  *handle = kNoDriveHandle;
  if (!IsDriveLetter(letter)) {
    SetLastError(ERROR_INVALID_NAME);
    return DriveOpen::kFailed;
  }
  char path[8];
  std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
  HANDLE volume =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_ACCESS_DENIED ? DriveOpen::kAccessDenied : DriveOpen::kFailed;
  }
  *handle = reinterpret_cast<DriveHandle>(volume);
  RememberDriveLetter(*handle, letter);
  return DriveOpen::kOk;
}

// The block is both input and output, so the driver's status and sense land in the caller's copy.
bool Win32Platform::passThrough(DriveHandle handle, std::uint8_t* block) {
  DWORD returned = 0;
  return DeviceIoControl(AsHandle(handle), kIoctlScsiPassThroughDirect, block,
                         kPassThroughBlockSize, block, kPassThroughBlockSize, &returned,
                         nullptr) != FALSE;
}

void Win32Platform::closeDrive(DriveHandle handle) {
  ForgetDriveLetter(handle);
  if (handle != kNoDriveHandle && handle != 0) CloseHandle(AsHandle(handle));
}

// --- relay pipe ---

namespace {

// The tick (GetTickCount64) at which a wait that starts now reaches the I/O limit in force;
// 0 when the limit is off.
std::uint64_t IoDeadline(Platform& platform) {
  std::string text;
  const bool set = platform.getEnvironment(kIoTimeoutVariable, &text);
  const std::uint32_t limitMs = ParseIoTimeoutMs(set ? text.c_str() : nullptr);
  return limitMs == 0 ? 0 : GetTickCount64() + limitMs;
}

// Runs one overlapped operation on the pipe, started by `start(overlapped)`, and waits for it
// until `deadline` (0: no limit); the pipe is opened for overlapped I/O so that no wait on a
// relay process that is absent or silent goes on for good. At the deadline the operation is
// cancelled and waited for, so that the system writes no buffer after we return, and fails
// with ERROR_TIMEOUT. False with the system's error kept on any other failure (among them
// ConnectNamedPipe's ERROR_PIPE_CONNECTED and ERROR_NO_DATA).
template <typename Start>
bool TimedPipeIo(HANDLE pipe, std::uint64_t deadline, DWORD* count, Start start) {
  *count = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return false;
  bool done = start(&overlapped) != FALSE;
  if (done) {
    done = GetOverlappedResult(pipe, &overlapped, count, FALSE) != FALSE;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    DWORD waitMs = INFINITE;
    if (deadline != 0) {
      const std::uint64_t now = GetTickCount64();
      // INFINITE is all ones: a finite wait stays below it.
      waitMs = now >= deadline
                   ? 0
                   : static_cast<DWORD>(std::min<std::uint64_t>(deadline - now, INFINITE - 1));
    }
    if (WaitForSingleObject(overlapped.hEvent, waitMs) == WAIT_OBJECT_0) {
      done = GetOverlappedResult(pipe, &overlapped, count, FALSE) != FALSE;
    } else {
      CancelIoEx(pipe, &overlapped);
      // An operation that completed before the cancel took effect keeps its result.
      done = GetOverlappedResult(pipe, &overlapped, count, TRUE) != FALSE;
      if (!done) {
        *count = 0;
        SetLastError(ERROR_TIMEOUT);
      }
    }
  }
  const DWORD error = GetLastError();
  CloseHandle(overlapped.hEvent);
  SetLastError(error);
  return done;
}

} // namespace

PipeHandle Win32Platform::createRelayPipe() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  // Without the access rules the system's default descriptor applies; every client is checked
  // on connect either way.
  attributes.lpSecurityDescriptor = AccessRules();
  attributes.bInheritHandle = FALSE;
  HANDLE pipe = CreateNamedPipeA(
      kRelayPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      kRelayPipeInstances, kRelayPipeBufferSize, kRelayPipeBufferSize, 0, &attributes);
  return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

PipeConnect Win32Platform::connectRelayPipe(PipeHandle pipe) {
  PipeConnect outcome = PipeConnect::kConnected;
  // The wait for the relay to come has a limit of its own: without a relay process the call
  // fails instead of holding the machine-wide mutex for good.
  DWORD unused = 0;
  if (!TimedPipeIo(pipe, IoDeadline(*this), &unused,
                   [pipe](OVERLAPPED* overlapped) { return ConnectNamedPipe(pipe, overlapped); })) {
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
      outcome = PipeConnect::kAlreadyConnected;
    } else if (error == ERROR_NO_DATA) {
      // The client has closed its end already: nothing can flow to it.
      relayConversationEnd_ = IoDeadline(*this);
      return PipeConnect::kNoData;
    } else {
      return PipeConnect::kFailed;
    }
  }
  if (!RelayPeerAllowed(pipe)) {
    DisconnectNamedPipe(pipe);
    SetLastError(ERROR_ACCESS_DENIED);
    return PipeConnect::kFailed;
  }
  // The relay has connected: from here on the conversation's reads and writes share one limit.
  relayConversationEnd_ = IoDeadline(*this);
  return outcome;
}

bool Win32Platform::writeRelayPipe(PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                                   std::uint32_t* written) {
  DWORD count = 0;
  bool ok = TimedPipeIo(pipe, relayConversationEnd_, &count, [&](OVERLAPPED* overlapped) {
    return WriteFile(pipe, data, size, nullptr, overlapped);
  });
  *written = count;
  return ok;
}

bool Win32Platform::readRelayPipe(PipeHandle pipe, std::uint8_t* data, std::uint32_t capacity,
                                  std::uint32_t* read) {
  DWORD count = 0;
  bool ok = TimedPipeIo(pipe, relayConversationEnd_, &count, [&](OVERLAPPED* overlapped) {
    return ReadFile(pipe, data, capacity, nullptr, overlapped);
  });
  *read = count;
  return ok;
}

// Data the client has not read yet is discarded.
bool Win32Platform::disconnectRelayPipe(PipeHandle pipe) {
  return DisconnectNamedPipe(pipe);
}

std::uintptr_t Win32Platform::pipeHandleValue(PipeHandle pipe) {
  return reinterpret_cast<std::uintptr_t>(pipe);
}

std::string Win32Platform::describeRelay() {
  return kRelayPipeName;
}

std::uint32_t Win32Platform::lastError() {
  return GetLastError();
}

} // namespace win32

// Built on the first call, so it does not depend on the order in which other static objects are
// initialised.
Platform& backend() {
  static win32::Win32Platform platform;
  return platform;
}

} // namespace kavu::platform
