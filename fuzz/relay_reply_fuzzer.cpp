// SPDX-License-Identifier: Apache-2.0
// Hostile relay replies: the only drive refuses this process, so the library goes through the
// relay, whose replies (open, command, close) the input spoils. Behind the relay a software
// token carries the commands out, so that a reply left alone is the one a relay would give.
// Input: as for the answer targets (fuzz_support.h); the answer part spoils relay replies.
#include "frame/bytes.h"
#include "fuzz_support.h"
#include "softtoken_harness.h"

#include <algorithm>
#include <cstring>

namespace {

using kavu::fuzz::Action;
using kavu::fuzz::Bytes;
using kavu::fuzz::Input;
using kavu::fuzz::Session;
namespace platform = kavu::platform;

// A relay process on the fake platform: every conversation is answered from the token, then
// spoilt as the input says.
class RelayPlatform : public kavu::test::FakePlatform {
public:
  RelayPlatform(Input& answers, std::shared_ptr<kavu::softtoken::SoftToken> token)
      : answers_(answers), token_(std::move(token)) {
    kavu::test::FakeDrive drive;
    drive.type = platform::kDriveCdRom;
    drive.open = platform::DriveOpen::kAccessDenied;
    drives['E'] = drive;
  }

  platform::PipeConnect connectRelayPipe(platform::PipeHandle) override {
    ++relayConnects;
    reply_.clear();
    switch (answers_.empty() ? 0 : answers_.u8() % 16) {
    case 1:
      return platform::PipeConnect::kAlreadyConnected;
    case 2:
      return platform::PipeConnect::kNoData;
    case 3:
      lastError_ = 109;
      return platform::PipeConnect::kFailed;
    default:
      return platform::PipeConnect::kConnected;
    }
  }

  bool writeRelayPipe(platform::PipeHandle, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t* written) override {
    if (!answers_.empty() && answers_.u8() % 32 == 0) {
      lastError_ = 232;
      return false;
    }
    reply_ = Honest(std::span(data, size));
    *written = size;
    return true;
  }

  bool readRelayPipe(platform::PipeHandle, std::uint8_t* data, std::uint32_t capacity,
                     std::uint32_t* read) override {
    Bytes reply = Spoil(std::move(reply_));
    if (!answers_.empty() && answers_.u8() % 32 == 0) {
      lastError_ = 109;
      return false;
    }
    std::uint32_t n = std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(reply.size()));
    if (n > 0) std::memcpy(data, reply.data(), n);
    *read = n;
    return true;
  }

  bool disconnectRelayPipe(platform::PipeHandle) override {
    ++relayDisconnects;
    return answers_.empty() || answers_.u8() % 16 != 0;
  }

private:
  // What a relay with one token would answer.
  Bytes Honest(std::span<const std::uint8_t> request) {
    Bytes reply;
    kavu::ByteWriter out(&reply);
    kavu::ByteReader in(request);
    std::uint8_t kind = in.u8();
    in.skip(3);
    std::uint32_t id = in.u32();
    if (kind == 0xC2) {
      token_->powerCycle();
      out.u8(0xA2).zeros(3).u32(id == 0 ? 7 : 0).u32(id == 0 ? 1 : 0).zeros(4);
    } else if (kind == 0xC3) {
      in.skip(8);
      std::span<const std::uint8_t> header = in.take(8);
      std::span<const std::uint8_t> data = in.take(in.remaining());
      if (!in.ok()) return Bytes(16, 0);
      std::uint8_t send[10] = {0xEF, 0x01};
      std::copy(header.begin(), header.end(), send + 2);
      std::uint8_t receive[10] = {0xEF, 0x02};
      token_->execute({send, kavu::softtoken::ScsiDirection::kDataOut,
                       static_cast<std::uint32_t>(data.size()), data});
      auto answer = token_->execute({receive, kavu::softtoken::ScsiDirection::kDataIn, 3056, {}});
      out.u8(0xA3)
          .zeros(7)
          .u32(answer.success ? 1 : 0)
          .u32(static_cast<std::uint32_t>(answer.dataIn.size()));
      out.raw(answer.dataIn.data(), answer.dataIn.size());
    } else {
      out.u8(0xA4).zeros(3).u32(id).u32(1).zeros(4);
    }
    return reply;
  }

  Bytes Spoil(Bytes reply) {
    if (answers_.empty()) return reply;
    switch (answers_.u8() % 8) {
    case 0:
      break;
    case 1: // cut short
      reply.resize(std::min<std::size_t>(reply.size(), answers_.u16() % (reply.size() + 1)));
      break;
    case 2: // the answer count changed
      if (reply.size() >= 16) {
        std::uint32_t n = answers_.flag() ? answers_.u32() : answers_.u16() % 4096;
        std::memcpy(reply.data() + 12, &n, sizeof n);
      }
      break;
    case 3: // one byte changed
      if (!reply.empty()) reply[answers_.u16() % reply.size()] ^= answers_.u8() | 1;
      break;
    case 4: // extended
    {
      Bytes more = answers_.bytes(4096);
      reply.insert(reply.end(), more.begin(), more.end());
      break;
    }
    case 5: // the token's status replaced
      if (reply.size() >= 18) {
        reply[16] = answers_.u8();
        reply[17] = answers_.u8();
      }
      break;
    default: // anything at all
      reply = answers_.bytes(4096);
    }
    return reply;
  }

  Input& answers_;
  std::shared_ptr<kavu::softtoken::SoftToken> token_;
  Bytes reply_;
};

const Action kActions[] = {
    [](Session& s) { // enumeration: every token opened and asked for its name
      std::vector<char> names(4096);
      ULONG len = static_cast<ULONG>(names.size());
      SKF_EnumDev(TRUE, names.data(), &len);
      ULONG state = 0;
      SKF_GetDevState(const_cast<char*>("FUZZ"), &state);
      (void)s;
    },
    [](Session& s) { // device information
      if (s.dev() == nullptr) return;
      DEVINFO info;
      SKF_GetDevInfo(s.dev(), &info);
    },
    [](Session& s) { // random numbers of chosen length
      if (s.dev() == nullptr) return;
      std::vector<std::uint8_t> out(1 + s.in().u16() % 3100);
      SKF_GenRandom(s.dev(), out.data(), static_cast<ULONG>(out.size()));
    },
    [](Session& s) { // a raw command of chosen length, up to past the message buffer
      if (s.dev() == nullptr) return;
      Bytes command = s.in().take(8);
      command.resize(8);
      std::uint16_t lc = s.in().u16() % 3200;
      command[4] = static_cast<std::uint8_t>(lc);
      command[5] = static_cast<std::uint8_t>(lc >> 8);
      command.resize(8 + lc, 0x11);
      std::vector<std::uint8_t> answer(0x10000 + 2);
      ULONG len = static_cast<ULONG>(answer.size());
      SKF_Transmit(s.dev(), command.data(), static_cast<ULONG>(command.size()), answer.data(),
                   &len);
    },
    [](Session& s) { // an application and a PIN: device authentication and sealed commands
      if (s.app() == nullptr) return;
      s.verifyUser();
      ULONG retries = 0;
      if (s.in().flag()) {
        SKF_ChangePIN(s.app(), USER_TYPE, const_cast<char*>(kavu::fuzz::kUserPin),
                      const_cast<char*>(kavu::fuzz::kUserPin), &retries);
      }
    },
    [](Session& s) { // a file written and read back
      if (s.app() == nullptr) return;
      SKF_CreateFile(s.app(), const_cast<char*>("F"), 2048, SECURE_ANYONE_ACCOUNT,
                     SECURE_ANYONE_ACCOUNT);
      Bytes data = s.in().bytes(2048);
      data.resize(data.size() + 1);
      SKF_WriteFile(s.app(), const_cast<char*>("F"), 0, data.data(),
                    static_cast<ULONG>(data.size() - 1));
      std::vector<std::uint8_t> out(2048);
      ULONG len = static_cast<ULONG>(out.size());
      SKF_ReadFile(s.app(), const_cast<char*>("F"), 0, static_cast<ULONG>(out.size()), out.data(),
                   &len);
    },
    [](Session& s) { // a second connection, closed again (one close request)
      DEVHANDLE other = nullptr;
      if (SKF_ConnectDev(const_cast<char*>("FUZZ"), &other) == SAR_OK) SKF_DisConnectDev(other);
      (void)s;
    },
    [](Session& s) { // the vendor clear call, which takes no mutex
      if (s.dev() != nullptr) KAVU_Clear(s.dev(), s.in().u8());
    },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavu::fuzz::ScriptedInput input(data, size);
  auto token =
      std::make_shared<kavu::softtoken::SoftToken>(kavu::softtoken::TokenOptions{.serial = "FUZZ"});
  kavu::fuzz::ResetLibraryState();
  RelayPlatform relay(input.answers, token);
  platform::install(&relay);
  {
    Session session(input.script);
    kavu::fuzz::RunActions(session, kActions);
  }
  kavu::fuzz::ResetLibraryState();
  platform::install(nullptr);
  return 0;
}
