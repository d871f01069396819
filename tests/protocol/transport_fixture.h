// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the transport tests: a scripted token on the fake platform and SM4 from
// OpenSSL as the independent reference.
#pragma once

#include "fake_platform.h"
#include "frame/bytes.h"
#include "kavu_settings.h"
#include "test_bytes.h"
#include "transport/exchange.h"
#include "transport/token_device.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace kavu::test {

// A token that answers INQUIRY with "Kavu", takes every EF 01 and answers each EF 02 with the
// next scripted reply (status first, least significant byte first).
struct ScriptedToken {
  std::deque<ScsiReply> answers;
  std::vector<ScsiRequest> sends; // every EF 01, data included

  void answer(Bytes bytes) { answers.push_back(ScsiReply{true, 0, std::move(bytes)}); }
};

inline Responder ScriptedResponder(std::shared_ptr<ScriptedToken> token,
                                   std::string vendor = "Kavu    ") {
  Responder inquiry = InquiryOnly(vendor);
  return [token, inquiry](const ScsiRequest& request) -> ScsiReply {
    if (request.cdb.empty()) return ScsiReply{false, 0, {}};
    if (request.cdb[0] == 0x12) return inquiry(request);
    if (request.cdb.size() == 10 && request.cdb[0] == 0xEF && request.cdb[1] == 0x01) {
      token->sends.push_back(request);
      return ScsiReply{true, 0, {}};
    }
    if (request.cdb.size() == 10 && request.cdb[0] == 0xEF && request.cdb[1] == 0x02) {
      if (token->answers.empty()) return ScsiReply{false, 0, {}};
      ScsiReply reply = token->answers.front();
      token->answers.pop_front();
      return reply;
    }
    return ScsiReply{false, 0, {}};
  };
}

// A fake platform and a clean transport state for each test.
class TransportTest : public ::testing::Test {
protected:
  TransportTest() { transport::ResetTransportState(); }
  ~TransportTest() override {
    for (transport::TokenDevice* device : devices_)
      transport::FreeTokenDevice(device);
    transport::ResetTransportState();
  }

  // A token on `letter`, opened directly; the record is released after the test.
  transport::TokenDevice* OpenScripted(char letter = 'E') {
    fake->drives[letter] =
        FakeDrive{platform::kDriveRemovable, platform::DriveOpen::kOk, ScriptedResponder(token)};
    transport::TokenDevice* device = nullptr;
    EXPECT_EQ(transport::OpenTokenByLetter(letter, &device), 0u);
    devices_.push_back(device);
    fake->requests.clear();
    return device;
  }

  FakePlatformScope fake;
  std::shared_ptr<ScriptedToken> token = std::make_shared<ScriptedToken>();

private:
  std::vector<transport::TokenDevice*> devices_;
};

// SM4 from OpenSSL, ECB or CBC without padding; `iv` only for CBC.
inline Bytes OpenSslSm4(const EVP_CIPHER* cipher, const std::uint8_t* key, const Bytes& in,
                        const std::uint8_t* iv = nullptr) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

inline Bytes Sm4EcbEncrypt(const Bytes& in,
                           const std::uint8_t* key = settings::kInitialTransportKey) {
  return OpenSslSm4(EVP_sm4_ecb(), key, in);
}

inline Bytes Sm4EcbDecrypt(const Bytes& in,
                           const std::uint8_t* key = settings::kInitialTransportKey) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_DecryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The 4-byte MAC: the last block of an SM4-CBC encryption of the padded message whose IV is
// the challenge followed by zeros.
inline Bytes ReferenceMac(const Bytes& challenge, const Bytes& headerAndData, std::size_t blocks,
                          const std::uint8_t* key = settings::kInitialTransportKey) {
  std::uint8_t iv[16] = {};
  std::memcpy(iv, challenge.data(), std::min<std::size_t>(challenge.size(), 8));
  Bytes padded = headerAndData;
  padded.push_back(0x80);
  padded.resize(blocks * 16, 0);
  Bytes cbc = OpenSslSm4(EVP_sm4_cbc(), key, padded, iv);
  return Bytes(cbc.end() - 16, cbc.end() - 12);
}

} // namespace kavu::test
