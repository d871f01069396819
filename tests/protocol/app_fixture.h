// SPDX-License-Identifier: Apache-2.0
// Wire tests of the application, PIN and file calls: a token on the fake platform that records
// every command and answers each through a function the test may replace, with OpenSSL's
// SHA-1 and SM4 as the independent reference for the PIN response.
#pragma once

#include "crypto/sm4.h"
#include "fake_platform.h"
#include "frame/bytes.h"
#include "kavu_settings.h"
#include "skf.h"
#include "skf/application_table.h"
#include "skf/pin_failure.h"
#include "transport/token_device.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string>
#include <vector>

namespace kavu::test {

struct WireCommand {
  std::array<std::uint8_t, 8> header{};
  Bytes data;

  std::uint8_t cla() const { return header[0]; }
  std::uint8_t ins() const { return header[1]; }
  std::uint8_t p1() const { return header[2]; }
  std::uint8_t p2() const { return header[3]; }
  std::uint16_t lc() const { return static_cast<std::uint16_t>(header[4] | (header[5] << 8)); }
  std::uint16_t le() const { return static_cast<std::uint16_t>(header[6] | (header[7] << 8)); }
};

// The eight header bytes of a command, for comparing them whole.
inline Bytes HeaderOf(const WireCommand& c) {
  return Bytes(c.header.begin(), c.header.end());
}

// n bytes counting up from `from`, so that where a byte came from shows.
inline Bytes Counting(std::size_t n, std::uint8_t from = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// n bytes of `from` starting at byte `at`, for looking at fields of a structure.
inline Bytes Slice(const void* from, std::size_t at, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(from) + at;
  return Bytes(p, p + n);
}

// Status (least significant byte first) followed by data.
inline Bytes Answer(std::uint16_t status, const Bytes& data = {}) {
  Bytes out(2 + data.size());
  out[0] = static_cast<std::uint8_t>(status);
  out[1] = static_cast<std::uint8_t>(status >> 8);
  std::copy(data.begin(), data.end(), out.begin() + 2);
  return out;
}

inline const Bytes kChallenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// The identifier as the token sends it in bytes 8 and 9 of the open answer.
inline const Bytes kAppId = {0x34, 0x12};

struct WireToken {
  std::vector<WireCommand> commands;
  // Answers one command; the default gives a challenge, an open answer carrying kAppId and
  // a plain success for everything else.
  std::function<Bytes(const WireCommand&)> answer = [](const WireCommand& c) {
    if (c.ins() == 0x50) return Answer(0, kChallenge);
    if (c.ins() == 0x26) return Answer(0, {0, 0, 0, 0, 0, 0, 0, 0, kAppId[0], kAppId[1]});
    return Answer(0);
  };
  Bytes pending;

  std::vector<WireCommand> withIns(std::uint8_t ins) const {
    std::vector<WireCommand> out;
    for (const WireCommand& c : commands) {
      if (c.ins() == ins) out.push_back(c);
    }
    return out;
  }
  std::vector<std::uint8_t> insSent() const {
    std::vector<std::uint8_t> out;
    for (const WireCommand& c : commands)
      out.push_back(c.ins());
    return out;
  }
};

inline Responder WireResponder(std::shared_ptr<WireToken> token) {
  Responder inquiry = InquiryOnly("Kavu    ");
  return [token, inquiry](const ScsiRequest& request) -> ScsiReply {
    if (request.cdb.empty()) return ScsiReply{false, 0, {}};
    if (request.cdb[0] == 0x12) return inquiry(request);
    if (request.cdb.size() == 10 && request.cdb[0] == 0xEF && request.cdb[1] == 0x01) {
      WireCommand command;
      std::memcpy(command.header.data(), request.cdb.data() + 2, 8);
      command.data = request.dataOut;
      token->commands.push_back(command);
      token->pending = token->answer(command);
      return ScsiReply{true, 0, {}};
    }
    if (request.cdb.size() == 10 && request.cdb[0] == 0xEF && request.cdb[1] == 0x02) {
      return ScsiReply{true, 0, token->pending};
    }
    return ScsiReply{false, 0, {}};
  };
}

// OpenSSL's SM4 in ECB without padding.
inline Bytes ReferenceSm4(const Bytes& key, const Bytes& in, bool encrypt = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The PIN's first 16 bytes, zero-filled.
inline Bytes ReferencePinBlock(const std::string& pin) {
  Bytes block(16, 0);
  std::memcpy(block.data(), pin.data(), std::min<std::size_t>(pin.size(), 16));
  return block;
}

inline Bytes ReferencePinKey(const std::string& pin) {
  Bytes block = ReferencePinBlock(pin);
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(block.data(), block.size(), digest);
  return Bytes(digest, digest + 16);
}

inline Bytes ReferencePinResponse(const std::string& pin, const Bytes& challenge = kChallenge) {
  Bytes block(16, 0);
  std::memcpy(block.data(), challenge.data(), 8);
  return ReferenceSm4(ReferencePinKey(pin), block);
}

inline Bytes CurrentTransportKey() {
  return Bytes(crypto::transportKey, crypto::transportKey + 16);
}

// A token on E: opened directly, with clean process state around each test.
class AppWireTest : public ::testing::Test {
protected:
  AppWireTest() {
    ResetState();
    fake->drives['E'] =
        FakeDrive{platform::kDriveRemovable, platform::DriveOpen::kOk, WireResponder(token)};
    EXPECT_EQ(transport::OpenTokenByLetter('E', &device), 0u);
    fake->requests.clear();
  }
  ~AppWireTest() override {
    for (HAPPLICATION app : apps_)
      SKF_CloseApplication(app);
    transport::FreeTokenDevice(device);
    ResetState();
  }

  static void ResetState() {
    transport::ResetTransportState();
    skf::ResetApplicationTable();
    skf::pinFailure = {};
  }

  // An application opened through the export; closed after the test.
  HAPPLICATION Open(const char* name = "APP") {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(device, const_cast<char*>(name), &app), SAR_OK);
    apps_.push_back(app);
    return app;
  }
  // Forgets the commands sent so far.
  void ClearCommands() {
    token->commands.clear();
    fake->requests.clear();
    fake->debugMessages.clear();
  }
  // Keeps `app` from being closed by the fixture (the test closed it).
  void Forget(HAPPLICATION app) { std::erase(apps_, app); }

  FakePlatformScope fake;
  std::shared_ptr<WireToken> token = std::make_shared<WireToken>();
  transport::TokenDevice* device = nullptr;

private:
  std::vector<HAPPLICATION> apps_;
};

} // namespace kavu::test
