// SPDX-License-Identifier: Apache-2.0
// Device authentication, key change and initialisation on the wire, with OpenSSL's SM4 as the
// reference.
#include "crypto/sm4.h"
#include "device_fixture.h"

#include <array>
#include <cstring>
#include <gmock/gmock.h>

namespace kavu::test {
namespace {

using ::testing::HasSubstr;

const Bytes kDefaultKey(settings::kDefaultDevAuthKey, settings::kDefaultDevAuthKey + 16);

class AuthTest : public DeviceTest {
protected:
  void SetUp() override {
    token = AddToken('E', "AB");
    device = Connect("AB");
    token->commands.clear();
  }
  void TearDown() override {
    fake->failMutexCreation = false; // a test's injected failure must not keep the device open
    SKF_DisConnectDev(device);
  }

  // The sealed command's clear identifier, its one encrypted block (decrypted under `key`)
  // and the bytes after it, MAC excluded.
  struct Unsealed {
    Bytes clear, block, rest;
  };
  // Expects at least 22 bytes: 2 clear, 16 encrypted and 4 of MAC. With exactly 22, rest is empty.
  // The MAC is dropped here without being compared.
  static Unsealed Unseal(const SentCommand& sent, const Bytes& key) {
    Unsealed out;
    out.clear.assign(sent.data.begin(), sent.data.begin() + 2);
    out.block = Sm4Ecb(key.data(), Bytes(sent.data.begin() + 2, sent.data.begin() + 18), false);
    out.rest.assign(sent.data.begin() + 18, sent.data.end() - 4);
    return out;
  }

  std::shared_ptr<ModelToken> token;
  DEVHANDLE device = nullptr;
};

TEST_F(AuthTest, ExterAuthAnswersTheChallengeUnderTheGivenOrDefaultKey) {
  EXPECT_EQ(ExterAuth(device, nullptr), 1);
  ASSERT_EQ(token->commands.size(), 2u);
  // The first command asks for an 8-byte challenge through Le, and the second returns one 16-byte
  // block.
  EXPECT_EQ(token->commands[0].header, (std::array<std::uint8_t, 8>{0x80, 0x50, 0, 0, 0, 0, 8, 0}));
  EXPECT_EQ(token->commands[1].header,
            (std::array<std::uint8_t, 8>{0x80, 0x10, 0, 0x02, 16, 0, 0, 0}));
  EXPECT_EQ(token->commands[1].data, token->expectedAuth(kDefaultKey));

  Bytes other(16, 0x33);
  // The result follows the key held by the token: the same call succeeds once the token's key is
  // replaced, and the default key then fails.
  EXPECT_EQ(ExterAuth(device, other.data()), 0); // the token still has the default key
  token->devAuthKey = other;
  EXPECT_EQ(ExterAuth(device, other.data()), 1);
  EXPECT_EQ(ExterAuth(device, nullptr), 0);
}

TEST_F(AuthTest, ExterAuthWithoutAChallengeAnswersAZeroBlock) {
  // The refused challenge does not stop the exchange. The second command still goes out, computed
  // over 16 zero bytes, and the token rejects it.
  token->refuse[0x50] = 0x6A82;
  EXPECT_EQ(ExterAuth(device, nullptr), 0);
  ASSERT_EQ(token->commands.size(), 2u);
  EXPECT_EQ(token->commands[1].data, Sm4Ecb(kDefaultKey.data(), Bytes(16, 0)));
}

TEST_F(AuthTest, ExterAuthNullHandleAndMutexFailureGiveFalseWithoutSending) {
  EXPECT_EQ(ExterAuth(nullptr, nullptr), 0);
  EXPECT_THAT(
      fake->allDebug(),
      HasSubstr("SKF_DevAuth_NoMutex, warning!! input pointer parameter is NULL, return!! \n"));
  // The handle is valid this time, so the failure comes from the mutex alone. The empty command
  // list below covers both calls.
  fake->failMutexCreation = true;
  EXPECT_EQ(ExterAuth(device, nullptr), 0);
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(AuthTest, DevAuthSendsTheCallerDataAndReportsOnlyFail) {
  Bytes data = token->expectedAuth(kDefaultKey);
  token->commands.clear();
  EXPECT_EQ(SKF_DevAuth(device, data.data(), 16), SAR_OK);
  ASSERT_EQ(token->commands.size(), 1u);
  EXPECT_EQ(token->commands[0].data, data);

  // Changing one bit makes the token reject the data, and the caller sees the general failure
  // code.
  data[0] ^= 1;
  EXPECT_EQ(SKF_DevAuth(device, data.data(), 16), SAR_FAIL); // not the token's status

  token->commands.clear();
  // Status 0 for this instruction lets the empty data through, so the last check can look at Lc 0
  // alone.
  token->refuse[0x10] = 0;
  EXPECT_EQ(SKF_DevAuth(device, data.data(), 0), SAR_OK);
  ASSERT_EQ(token->commands.size(), 1u);
  EXPECT_EQ(token->commands[0].lc(), 0u);
}

TEST_F(AuthTest, ChangeKeySealsTheNewKeyUnderTheDefaultKeyAndKeepsThatKey) {
  Bytes newKey(16);
  for (int i = 0; i < 16; ++i)
    newKey[i] = static_cast<std::uint8_t>(0xA0 + i);
  ASSERT_EQ(SKF_ChangeDevAuthKey(device, newKey.data(), 16), SAR_OK);
  auto sent = token->withIns(0x12);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header[0], 0x84);
  EXPECT_EQ(sent[0].header[3], 0x02);
  // Two clear bytes and one encrypted block make 18, and the MAC adds 4.
  EXPECT_EQ(sent[0].lc(), 18u + 4u);
  Unsealed u = Unseal(sent[0], kDefaultKey);
  EXPECT_EQ(u.clear, (Bytes{0, 0}));
  EXPECT_EQ(u.block, newKey);
  // The transport key is shared by the whole process. After the change it holds the default key
  // that sealed the command, not the new key that was sent.
  EXPECT_EQ(Bytes(crypto::transportKey, crypto::transportKey + 16), kDefaultKey);

  // A later initialisation in the process is sealed with that key.
  std::array<BYTE, 228> record{};
  ASSERT_EQ(DevInit(device, record.data()), SAR_OK);
  Unsealed init = Unseal(token->withIns(0xE4).at(0), kDefaultKey);
  // The record was all zeros, so reading 1 and 0 here shows both the forced version and that the
  // right key was used to decrypt.
  EXPECT_EQ(init.block[0], 1);
  EXPECT_EQ(init.block[1], 0);

  // The token's status does reach the caller here, as 0x0A000063, unlike in SKF_DevAuth.
  token->refuse[0x12] = 0x0063;
  EXPECT_EQ(SKF_ChangeDevAuthKey(device, newKey.data(), 16), 0x0A000063u);
}

TEST_F(AuthTest, ChangeKeyShorterThanABlockIsNotSent) {
  // The sealed block needs 16 key bytes; a shorter key is refused by the exchange.
  Bytes shortKey(8, 0x11);
  EXPECT_EQ(SKF_ChangeDevAuthKey(device, shortKey.data(), 8), SAR_NOTSUPPORTYETERR);
  EXPECT_TRUE(token->withIns(0x12).empty());
}

TEST_F(AuthTest, DevInitForcesVersionKeyAndFormatAndLeavesTheRecordAlone) {
  std::array<BYTE, 228> record;
  // The pattern differs from each forced value, for example 0xC0 at byte 0 and 0x22 at byte 226,
  // so a field that was not overwritten would show.
  for (std::size_t i = 0; i < record.size(); ++i)
    record[i] = static_cast<BYTE>(0xC0 ^ i);
  const std::array<BYTE, 228> original = record;

  ASSERT_EQ(DevInit(device, record.data()), SAR_OK);
  // The forced fields must go into a copy, since the caller's record has to stay as it was.
  EXPECT_EQ(record, original);

  auto sent = token->withIns(0xE4);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header[0], 0x84);
  // Two clear bytes plus the 228-byte record make 230, and the MAC adds 4.
  EXPECT_EQ(sent[0].lc(), 230u + 4u);
  // Sealed with the key in force at load.
  const Bytes initialKey(settings::kInitialTransportKey, settings::kInitialTransportKey + 16);
  Unsealed u = Unseal(sent[0], initialKey);
  EXPECT_EQ(u.clear, (Bytes{0, 0}));

  Bytes expected(original.begin(), original.end());
  expected[0] = 1;
  expected[1] = 0;
  // The key field covers bytes 194 to 209 and receives the same key that seals the command.
  std::memcpy(expected.data() + 194, settings::kInitialTransportKey, 16);
  expected[226] = 1;
  expected[227] = 0;
  // Only the first 16 bytes of the record are encrypted. The other 212 travel in clear, so the two
  // parts are joined before the comparison.
  Bytes sentRecord = u.block;
  sentRecord.insert(sentRecord.end(), u.rest.begin(), u.rest.end());
  EXPECT_EQ(sentRecord, expected);
}

} // namespace
} // namespace kavu::test
