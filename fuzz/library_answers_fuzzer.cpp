// SPDX-License-Identifier: Apache-2.0
// Hostile token answers for the device, application, PIN, file and vendor calls: the script
// chooses the exports and their arguments, the answer part spoils the token's answers (see
// fuzz_support.h). Output buffers are sized as the interface says callers size them; the
// library must never write past them, whatever the token sends.
#include "fuzz_support.h"

#include <vector>

namespace {

using kavu::fuzz::Action;
using kavu::fuzz::Bytes;
using kavu::fuzz::Session;

std::vector<char> Big() {
  return std::vector<char>(65536);
}

const Action kActions[] = {
    [](Session& s) { // device information and state
      if (s.dev() == nullptr) return;
      DEVINFO info;
      SKF_GetDevInfo(s.dev(), &info);
      ULONG state = 0;
      SKF_GetDevState(const_cast<char*>("FUZZ"), &state);
    },
    [](Session& s) { // a raw command and its answer, sized by the caller from Le
      if (s.dev() == nullptr) return;
      Bytes command = s.in().take(8 + s.in().pick(56));
      if (command.size() < 8) command.resize(8);
      std::size_t answerSize = command[6] | command[7] << 8;
      if (answerSize == 0) answerSize = 256;
      std::vector<std::uint8_t> answer(answerSize + 2);
      ULONG len = static_cast<ULONG>(answer.size());
      SKF_Transmit(s.dev(), command.data(), static_cast<ULONG>(command.size()),
                   s.in().flag() ? nullptr : answer.data(), &len);
    },
    [](Session& s) { // random numbers
      if (s.dev() == nullptr) return;
      std::vector<std::uint8_t> out(1 + s.in().u16() % 1200);
      SKF_GenRandom(s.dev(), out.data(), static_cast<ULONG>(out.size()));
      KAVU_RandXN(s.dev(), s.in().u16());
    },
    [](Session& s) { // device authentication, by the vendor call and by the standard one
      if (s.dev() == nullptr) return;
      ExterAuth(s.dev(), nullptr);
      Bytes auth = s.in().bytes(32);
      if (!auth.empty()) SKF_DevAuth(s.dev(), auth.data(), static_cast<ULONG>(auth.size()));
    },
    [](Session& s) { // key change and initialisation, both sealed
      if (s.dev() == nullptr) return;
      Bytes key = s.in().take(16);
      key.resize(16);
      if (s.in().flag()) SKF_ChangeDevAuthKey(s.dev(), key.data(), 16);
      Bytes record = s.in().take(228);
      record.resize(228);
      if (s.in().flag()) DevInit(s.dev(), record.data());
    },
    [](Session& s) { // enumeration, with and without a buffer
      std::vector<char> names = Big();
      ULONG len = 0;
      SKF_EnumDev(s.in().flag(), nullptr, &len);
      len = static_cast<ULONG>(names.size());
      SKF_EnumDev(s.in().flag(), names.data(), &len);
      ULONG letters[26] = {};
      SKF_GetUkeyDriverList(letters);
      KV_OpenDev();
    },
    [](Session& s) { // connections by name, label and letter
      std::vector<char> name = s.in().text(40);
      DEVHANDLE other = nullptr;
      if (SKF_ConnectDev(s.in().flag() ? name.data() : const_cast<char*>("FUZZ"), &other) ==
          SAR_OK) {
        SKF_DisConnectDev(other);
      }
      other = nullptr;
      if (SKF_ConnectSpecLabelDev(name.data(), &other) == SAR_OK) SKF_DisConnectDev(other);
      other = nullptr;
      if (SKF_OpenUKey('E', &other) == SAR_OK) SKF_DisConnectDev(other);
    },
    [](Session& s) { // label
      if (s.dev() == nullptr) return;
      std::vector<char> label = s.in().text(40);
      SKF_SetLabel(s.dev(), label.data());
    },
    [](Session& s) { // lock and unlock
      if (s.dev() == nullptr) return;
      SKF_LockDev(s.dev(), s.in().u16());
      DEVINFO info;
      SKF_GetDevInfo(s.dev(), &info);
      if (s.in().flag()) SKF_UnlockDev(s.dev());
    },
    [](Session& s) { // applications: list, open another, delete
      if (s.dev() == nullptr) return;
      std::vector<char> names = Big();
      ULONG len = 0;
      SKF_EnumApplication(s.dev(), nullptr, &len);
      len = static_cast<ULONG>(names.size());
      SKF_EnumApplication(s.dev(), names.data(), &len);
      std::vector<char> name = s.in().text(40);
      HAPPLICATION other = nullptr;
      if (SKF_OpenApplication(s.dev(), name.data(), &other) == SAR_OK) {
        SKF_CloseApplication(other);
      }
      if (s.in().flag()) {
        s.dropApp();
        ExterAuth(s.dev(), nullptr);
        SKF_DeleteApplication(s.dev(), const_cast<char*>("APP"));
      }
    },
    [](Session& s) { // a new application with chosen rights and retries
      if (s.dev() == nullptr) return;
      std::vector<char> name = s.in().text(40);
      std::vector<char> admin = s.in().text(20), user = s.in().text(20);
      ExterAuth(s.dev(), nullptr);
      HAPPLICATION app = nullptr;
      if (SKF_CreateApplication(s.dev(), name.data(), admin.data(), s.in().u8(), user.data(),
                                s.in().u8(), s.in().u32(), &app) == SAR_OK) {
        SKF_CloseApplication(app);
      }
    },
    [](Session& s) { // PIN information and verification
      if (s.app() == nullptr) return;
      ULONG type = s.in().pick(3);
      ULONG max = 0, remain = 0, retries = 0;
      BOOL isDefault = 0;
      SKF_GetPINInfo(s.app(), type, &max, &remain, &isDefault);
      std::vector<char> pin = s.in().text(20);
      bool right = s.in().flag();
      SKF_VerifyPIN(s.app(), type,
                    right ? const_cast<char*>(type == ADMIN_TYPE ? kavu::fuzz::kAdminPin
                                                                 : kavu::fuzz::kUserPin)
                          : pin.data(),
                    &retries);
    },
    [](Session& s) { // PIN change and unblocking (sealed), secure state
      if (s.app() == nullptr) return;
      ULONG retries = 0;
      ULONG type = s.in().pick(2);
      std::vector<char> fresh = s.in().text(20);
      const char* old = type == ADMIN_TYPE ? kavu::fuzz::kAdminPin : kavu::fuzz::kUserPin;
      switch (s.in().pick(3)) {
      case 0:
        SKF_ChangePIN(s.app(), type, const_cast<char*>(old), fresh.data(), &retries);
        break;
      case 1:
        SKF_UnblockPIN(s.app(), const_cast<char*>(kavu::fuzz::kAdminPin), fresh.data(), &retries);
        break;
      default:
        SKF_ClearSecureState(s.app());
      }
    },
    [](Session& s) { // files: create, write, list, information, read, delete
      if (s.app() == nullptr) return;
      std::vector<char> name = s.in().flag() ? std::vector<char>{'F', '\0'} : s.in().text(40);
      ULONG size = s.in().u16();
      SKF_CreateFile(s.app(), name.data(), size, s.in().u8(), s.in().u8());
      Bytes data = s.in().bytes(4096);
      SKF_WriteFile(s.app(), name.data(), s.in().u16(), data.data(),
                    static_cast<ULONG>(data.size()));
      std::vector<char> names = Big();
      ULONG len = static_cast<ULONG>(names.size());
      SKF_EnumFiles(s.app(), s.in().flag() ? nullptr : names.data(), &len);
      FILEATTRIBUTE attribute;
      SKF_GetFileInfo(s.app(), name.data(), &attribute);
      std::vector<std::uint8_t> out(1 + s.in().u16() % 4096);
      len = static_cast<ULONG>(out.size());
      SKF_ReadFile(s.app(), name.data(), s.in().u16(), static_cast<ULONG>(out.size()),
                   s.in().flag() ? nullptr : out.data(), &len);
      if (s.in().flag()) SKF_DeleteFile(s.app(), name.data());
    },
    [](Session& s) { // chip serial number, self-test, primes, clear
      if (s.dev() == nullptr) return;
      BYTE serial[32];
      KV_ReadChipSN(s.dev(), serial);
      KV_TestAlg(s.dev());
      std::vector<std::uint8_t> prime(1 + s.in().u16() % 300);
      KAVU_GenPrime(s.dev(), prime.data(), static_cast<ULONG>(prime.size()));
      if (s.in().flag()) KAVU_Clear(s.dev(), s.in().u8());
    },
    [](Session& s) { // closing and opening the application again
      s.dropApp();
      s.app();
    },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavu::fuzz::RunAnswerTarget(data, size, kActions);
}
