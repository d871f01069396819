// SPDX-License-Identifier: Apache-2.0
// A small model of a token for the device calls' wire tests: it answers INQUIRY as a token,
// records every command (header and data), and answers the device commands from a few fields
// the test sets. Tokens sit on drive letters of the fake platform; index 0 is the highest letter.
#pragma once

#include "fake_platform.h"
#include "frame/bytes.h"
#include "kavu_settings.h"
#include "skf.h"
#include "skf/device_state.h"
#include "skf/pin_failure.h"
#include "transport/token_device.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace kavu::test {

struct SentCommand {
  std::array<std::uint8_t, 8> header{}; // as the EF 01 block carried it
  Bytes data;

  std::uint8_t ins() const { return header[1]; }
  std::uint16_t lc() const { return static_cast<std::uint16_t>(header[4] | (header[5] << 8)); }
};

struct ModelToken {
  std::string serial;
  std::string label;
  Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes devAuthKey = Bytes(settings::kDefaultDevAuthKey, settings::kDefaultDevAuthKey + 16);
  std::map<std::uint8_t, std::uint16_t> refuse; // INS -> status to answer with
  std::map<std::uint8_t, Bytes> answerData;     // INS -> data to answer with instead
  std::vector<SentCommand> commands;
  Bytes pending; // the answer to the command taken last

  // The 286-byte device information the token answers with.
  Bytes deviceInfo() const {
    Bytes info(kavu::skf::kDevInfoAnswerSize, 0);
    for (std::size_t i = 0; i < info.size(); ++i)
      info[i] = static_cast<std::uint8_t>(i * 7);
    std::memset(info.data() + kavu::skf::kDevInfoLabelOffset, 0, 64);
    std::memcpy(info.data() + kavu::skf::kDevInfoLabelOffset, label.data(),
                std::min<std::size_t>(label.size(), 32));
    std::memcpy(info.data() + kavu::skf::kDevInfoSerialOffset, serial.data(),
                std::min<std::size_t>(serial.size(), 32));
    return info;
  }

  std::vector<SentCommand> withIns(std::uint8_t ins) const {
    std::vector<SentCommand> out;
    for (const auto& c : commands)
      if (c.ins() == ins) out.push_back(c);
    return out;
  }

  // The device authentication answer the token expects: SM4 of challenge || 8 zeros.
  Bytes expectedAuth(const Bytes& key) const;

  void take(const SentCommand& command) {
    commands.push_back(command);
    Bytes data;
    std::uint16_t status = 0;
    if (auto it = refuse.find(command.ins()); it != refuse.end()) {
      status = it->second;
    } else if (auto d = answerData.find(command.ins()); d != answerData.end()) {
      data = d->second;
    } else if (command.ins() == 0x04) {
      data = deviceInfo();
    } else if (command.ins() == 0x50) {
      data = challenge;
    } else if (command.ins() == 0x02) {
      label.assign(command.data.begin(), command.data.end());
    } else if (command.ins() == 0x10) {
      if (command.data != expectedAuth(devAuthKey)) status = 0x0063;
    }
    pending = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8)};
    pending.insert(pending.end(), data.begin(), data.end());
  }
};

inline Bytes Sm4Ecb(const std::uint8_t* key, const Bytes& in, bool encrypt = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

inline Bytes ModelToken::expectedAuth(const Bytes& key) const {
  Bytes block(16, 0);
  std::memcpy(block.data(), challenge.data(), 8);
  return Sm4Ecb(key.data(), block);
}

inline Responder ModelResponder(std::shared_ptr<ModelToken> token) {
  Responder inquiry = InquiryOnly("Kavu    ");
  return [token, inquiry](const ScsiRequest& request) -> ScsiReply {
    if (request.cdb.empty()) return ScsiReply{false, 0, {}};
    if (request.cdb[0] == 0x12) return inquiry(request);
    if (request.cdb.size() == 10 && request.cdb[0] == 0xEF && request.cdb[1] == 0x01) {
      SentCommand command;
      std::memcpy(command.header.data(), request.cdb.data() + 2, 8);
      command.data = request.dataOut;
      token->take(command);
      return ScsiReply{true, 0, {}};
    }
    if (request.cdb.size() == 10 && request.cdb[0] == 0xEF && request.cdb[1] == 0x02) {
      return ScsiReply{true, 0, token->pending};
    }
    return ScsiReply{false, 0, {}};
  };
}

// A fake platform with clean library state; tokens are added per letter.
class DeviceTest : public ::testing::Test {
protected:
  DeviceTest() { ResetState(); }
  ~DeviceTest() override { ResetState(); }

  static void ResetState() {
    transport::ResetTransportState();
    kavu::skf::devicePresent.fill(false);
    kavu::skf::waitCancel.store(false);
    kavu::skf::pinFailure = {};
  }

  std::shared_ptr<ModelToken> AddToken(char letter, std::string serial, std::string label = "") {
    auto token = std::make_shared<ModelToken>();
    token->serial = std::move(serial);
    token->label = std::move(label);
    fake->drives[letter] =
        FakeDrive{platform::kDriveRemovable, platform::DriveOpen::kOk, ModelResponder(token)};
    return token;
  }

  DEVHANDLE Connect(const char* name) {
    DEVHANDLE device = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(name), &device), SAR_OK) << name;
    return device;
  }

  FakePlatformScope fake;
};

} // namespace kavu::test
