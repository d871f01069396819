// SPDX-License-Identifier: Apache-2.0
// Sealed commands and answers, checked against SM4 from OpenSSL: what is encrypted, the MAC
// chained from the challenge, the Lc that counts it, and the count inside sealed answers.
#include "crypto/sm4.h"
#include "transport_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace kavu::test {
namespace {

using transport::ApduCommand;

// Expected both when a sealed command is refused before sending and when a received answer cannot
// hold the byte count it announces.
constexpr std::uint32_t kTransportFailed = 0x0A000003;
// Eight bytes fill only the first half of the IV that ReferenceMac builds; the other half stays
// zero.
const Bytes kChallenge = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};

// Values wrap modulo 256 (index 0 gives 3, index 37 gives 262, stored as 6). As 7 is odd, no value
// repeats within 256 bytes, so a shifted or swapped byte shows up at the sizes used here.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

class SecureMessagingTest : public TransportTest {
protected:
  // Scripts the challenge and a bare success for the sealed command itself.
  void ScriptChallengeAndSuccess() {
    // The challenge must be queued first: the scripted token hands out replies in order, and a
    // sealed exchange fetches the challenge before it sends its own command. The two leading zeros
    // are the success status.
    token->answer(Concat({{0x00, 0x00}, kChallenge}));
    token->answer({0x00, 0x00});
  }
};

enum class Variant { kExchange, kSealed };

TEST_F(SecureMessagingTest, WorkedSizes) {
  const struct {
    Variant variant;
    std::size_t lc;
    bool encryptAll; // otherwise bytes 2 to 17 for the sealed variant, none for the other
    // Blocks covering the 8 header bytes, the data and the 0x80 marker. 18 bytes give 8 + 18 + 1 =
    // 27, so 2 blocks; 230 give 239, so 15. With 8 bytes the header and data fill one block
    // exactly, and the resize in ReferenceMac cuts the marker off again, so the count stays 1.
    std::size_t macBlocks;
  } cases[] = {
      {Variant::kExchange, 0, true, 1},   {Variant::kExchange, 8, false, 1},
      {Variant::kExchange, 32, true, 3},  {Variant::kSealed, 18, false, 2},
      {Variant::kSealed, 230, false, 15},
  };
  transport::TokenDevice* device = OpenScripted();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.variant == Variant::kSealed ? "sealed " : "exchange ") << c.lc);
    // The token is shared by all cases, so old sends must go for indexes 0 and 1 to mean this
    // case's challenge request and command.
    token->sends.clear();
    ScriptChallengeAndSuccess();
    const Bytes data = Pattern(c.lc);
    ApduCommand command(0x84, 0x16, 0x00, 0x01);
    command.setData(data);
    const std::uint32_t rc = c.variant == Variant::kSealed
                                 ? transport::ExchangeApduSealed(device, command, nullptr)
                                 : transport::ExchangeApdu(device, command, nullptr);
    ASSERT_EQ(rc, 0u);

    ASSERT_EQ(token->sends.size(), 2u);
    EXPECT_EQ(token->sends[0].cdb, (Bytes{0xEF, 0x01, 0x80, 0x50, 0, 0, 0, 0, 0x08, 0}));
    const auto sentLc = static_cast<std::uint8_t>(c.lc + 4);
    // Lc and Le are two bytes each, low byte first. Lc already includes the 4 MAC bytes (18
    // becomes 22), and the MAC is computed over this enlarged value.
    const Bytes header = {0x84, 0x16, 0x00, 0x01, sentLc, 0x00, 0x00, 0x00};
    EXPECT_EQ(token->sends[1].cdb, Concat({{0xEF, 0x01}, header}));

    Bytes expected = data;
    if (c.variant == Variant::kExchange && c.encryptAll) {
      expected = Sm4EcbEncrypt(data);
    } else if (c.variant == Variant::kSealed) {
      // The first two bytes stay readable, and so does whatever follows byte 17: of 230 bytes only
      // 16 are encrypted.
      Bytes secret = Sm4EcbEncrypt(Bytes(data.begin() + 2, data.begin() + 18));
      std::copy(secret.begin(), secret.end(), expected.begin() + 2);
    }
    // The MAC runs over the data as sent, after encryption, so encrypting later or hashing the
    // plaintext would not match.
    const Bytes mac = ReferenceMac(kChallenge, Concat({header, expected}), c.macBlocks);
    EXPECT_EQ(token->sends[1].dataOut, Concat({expected, mac}));
    EXPECT_EQ(token->sends[1].transferLength, c.lc + 4);
  }
}

// Replacing transportKey takes effect for the next sealed exchange.
TEST_F(SecureMessagingTest, SealsWithTheKeyInForce) {
  transport::TokenDevice* device = OpenScripted();
  const std::uint8_t key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::copy(std::begin(key), std::end(key), crypto::transportKey);
  ScriptChallengeAndSuccess();
  ApduCommand command(0x84, 0x1A, 0x00, 0x00);
  command.setData(Pattern(18));
  ASSERT_EQ(transport::ExchangeApduSealed(device, command, nullptr), 0u);

  Bytes expected = Pattern(18);
  // The key is passed explicitly because the reference helpers otherwise fall back to the initial
  // transport key.
  Bytes secret = Sm4EcbEncrypt(Bytes(expected.begin() + 2, expected.end()), key);
  std::copy(secret.begin(), secret.end(), expected.begin() + 2);
  const Bytes header = {0x84, 0x1A, 0x00, 0x00, 22, 0x00, 0x00, 0x00};
  EXPECT_EQ(token->sends.at(1).dataOut,
            Concat({expected, ReferenceMac(kChallenge, Concat({header, expected}), 2, key)}));
}

TEST_F(SecureMessagingTest, FailedChallengeChainsFromZeros) {
  transport::TokenDevice* device = OpenScripted();
  // Status 0x6A82, low byte first, in place of a challenge. The exchange still goes on, with an IV
  // of sixteen zeros, and returns the command's own result.
  token->answer({0x82, 0x6A});
  token->answer({0x00, 0x00});
  ApduCommand command(0x84, 0x10, 0x00, 0x00);
  command.setData(Pattern(8));
  ASSERT_EQ(transport::ExchangeApdu(device, command, nullptr), 0u);
  const Bytes header = {0x84, 0x10, 0x00, 0x00, 12, 0x00, 0x00, 0x00};
  EXPECT_EQ(token->sends.at(1).dataOut,
            Concat({Pattern(8), ReferenceMac(Bytes(8, 0), Concat({header, Pattern(8)}), 1)}));
}

TEST_F(SecureMessagingTest, SealedVariantNeedsTheIdentifierAndASecret) {
  transport::TokenDevice* device = OpenScripted();
  ApduCommand command(0x84, 0x16, 0x00, 0x01);
  // One byte short of the 2 identifier bytes plus a 16-byte secret. The refusal comes before even
  // the challenge is requested.
  command.setData(Pattern(17));
  EXPECT_EQ(transport::ExchangeApduSealed(device, command, nullptr), kTransportFailed);
  EXPECT_TRUE(fake->requests.empty());
}

// Sealed answers ask for whole blocks: the default or Le, rounded up to hold it and the count,
// plus the status.
TEST_F(SecureMessagingTest, RequestedLengths) {
  const struct {
    Variant variant;
    std::uint8_t ins;
    std::uint16_t le;
    // Le plus 2 count bytes, rounded up to 16, plus 2 status bytes. Le 14 gives 16, then 18; Le 15
    // gives 17, rounded to 32, then 34. With Le 0 the default applies, which for the sealed
    // variant depends on INS.
    std::uint32_t requested;
  } cases[] = {
      {Variant::kSealed, 0x16, 0, 18},    {Variant::kSealed, 0x22, 0, 274},
      {Variant::kSealed, 0x46, 0, 274},   {Variant::kSealed, 0x04, 0, 306},
      {Variant::kExchange, 0x16, 0, 274}, {Variant::kExchange, 0x16, 8, 18},
      {Variant::kExchange, 0x16, 14, 18}, {Variant::kExchange, 0x16, 15, 34},
  };
  transport::TokenDevice* device = OpenScripted();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "INS " << int{c.ins} << " Le " << c.le);
    ApduCommand command(0x84, c.ins, 0, 0, c.le);
    command.setData(Pattern(18));
    fake->requests.clear();
    ScriptChallengeAndSuccess();
    EXPECT_EQ(c.variant == Variant::kSealed
                  ? transport::ExchangeApduSealed(device, command, nullptr)
                  : transport::ExchangeApdu(device, command, nullptr),
              0u);
    // The last request is the EF 02 that fetches the command's answer; the earlier ones belong to
    // the challenge and the send.
    EXPECT_EQ(fake->requests.back().transferLength, c.requested);
  }
}

// Sealed answers are decrypted when they come in whole blocks; their first two bytes give how
// many bytes, themselves included, are delivered.
TEST_F(SecureMessagingTest, SealedAnswers) {
  Bytes plain = Pattern(16);
  plain[0] = 0x04;
  plain[1] = 0x00;
  Bytes whole = plain;
  whole[0] = 16;
  Bytes tooMany = plain;
  // The count is stored low byte first and includes its own two bytes, so 16 is the most one block
  // can deliver and 17 is the first value to fail.
  tooMany[0] = 17;
  const struct {
    const char* name;
    Bytes received; // after the status
    std::uint32_t result;
    Bytes delivered;
  } cases[] = {
      {"count 4", Sm4EcbEncrypt(plain), 0, {0x04, 0x00, plain[2], plain[3]}},
      {"count of the whole block", Sm4EcbEncrypt(whole), 0, whole},
      {"count beyond the data", Sm4EcbEncrypt(tooMany), kTransportFailed, {}},
      {"not whole blocks: left as they came", {0x03, 0x00, 0x41}, 0, {0x03, 0x00, 0x41}},
      {"only the status", {}, 0, {}},
      {"no room for the count", {0x01}, kTransportFailed, {}},
  };
  transport::TokenDevice* device = OpenScripted();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token->answer(Concat({{0x00, 0x00}, kChallenge}));
    token->answer(Concat({{0x00, 0x00}, c.received}));
    ApduCommand command(0x84, 0x16, 0x00, 0x01, 16);
    command.setData(Pattern(18));
    // Prefilled so that an answer left untouched cannot pass for an emptied one; the failing cases
    // expect it to be cleared.
    Bytes answer{0xEE};
    EXPECT_EQ(transport::ExchangeApduSealed(device, command, &answer), c.result);
    EXPECT_EQ(answer, c.delivered);
  }
}

} // namespace
} // namespace kavu::test
