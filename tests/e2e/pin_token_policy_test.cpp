// SPDX-License-Identifier: Apache-2.0
// The software token's own rules for PINs and files, driven with raw commands where the
// library would never break them: sealing keys, fresh challenges, logins and lengths.
#include "kavu_settings.h"
#include "openssl_reference.h"
#include "soft_token.h"
#include "softtoken_harness.h"
#include "test_bytes.h"

#include <array>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string>
#include <vector>

namespace kavu::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 16>;

// The PIN travels and is hashed as exactly 16 bytes. "next" becomes its four letters and twelve
// zeros, a longer PIN is cut at 16, and an empty one gives a block of zeros.
Bytes PinBlock(const std::string& pin) {
  Bytes block(16, 0);
  std::memcpy(block.data(), pin.data(), std::min<std::size_t>(pin.size(), 16));
  return block;
}

// SHA-1 gives 20 bytes and the first 16 become the key. The digest covers the padded block and not
// the bare text, so a different padding would make every login fail.
Key PinKey(const std::string& pin) {
  Bytes block = PinBlock(pin);
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(block.data(), block.size(), digest);
  Key key;
  std::memcpy(key.data(), digest, key.size());
  return key;
}

class TokenPolicyTest : public ::testing::Test {
protected:
  // Runs before each test: answers the device challenge, creates the application from a 96-byte
  // record, then opens it for its id. In the record each 16-byte PIN is followed by its try count:
  // bytes 48 to 63 then 5 for the administrator, bytes 68 to 83 then 3 for the user.
  TokenPolicyTest() {
    Key devKey;
    std::memcpy(devKey.data(), settings::kDefaultDevAuthKey, 16);
    EXPECT_EQ(AnswerStatus(token.transmit(Apdu(0x80, 0x10, 0, 2, ChallengeResponse(devKey)))), 0);
    Bytes record(96, 0);
    std::memcpy(record.data(), "APP", 3);
    std::memcpy(record.data() + 48, "admin-pin", 9);
    record[64] = 5;
    std::memcpy(record.data() + 68, "user-pin", 8);
    record[84] = 3;
    record[88] = 0x10;
    EXPECT_EQ(AnswerStatus(token.transmit(Apdu(0x80, 0x20, 0, 0, record))), 0);
    Bytes open = token.transmit(Apdu(0x80, 0x26, 0, 0, Bytes{'A', 'P', 'P'}, 10));
    // Two status bytes and ten of data; the id is the last two of them.
    EXPECT_EQ(open.size(), 12u);
    id = {open[10], open[11]};
  }

  // An answer starts with its two status bytes, so these are dropped and the eight challenge bytes
  // remain.
  Bytes Challenge() {
    Bytes answer = token.transmit(Apdu(0x80, 0x50, 0, 0, {}, 8));
    return Bytes(answer.begin() + 2, answer.end());
  }
  // The challenge followed by zeros, encrypted under `key`.
  Bytes ChallengeResponse(const Key& key) {
    Bytes block = Challenge();
    block.resize(16, 0);
    return Sm4EcbEncrypt(key.data(), block);
  }
  // Type 1 is the user and 0 the administrator. The PIN itself is not sent: the data is the two id
  // bytes and the 16-byte response made with the PIN's key, 18 in all.
  std::uint16_t Verify(std::uint8_t type, const std::string& pin) {
    Bytes data = id;
    Bytes response = ChallengeResponse(PinKey(pin));
    data.insert(data.end(), response.begin(), response.end());
    return AnswerStatus(token.transmit(Apdu(0x80, 0x18, 0, type, data)));
  }
  // A sealed PIN command (Change 0x16 or Unblock 0x1A) carrying `newPin`, sealed with `key`.
  std::uint16_t SealedPinCommand(std::uint8_t ins, std::uint8_t type, const std::string& newPin,
                                 const Key& key) {
    Bytes data = id;
    Bytes block = PinBlock(newPin);
    data.insert(data.end(), block.begin(), block.end());
    // Fetched last, right before sealing, because the seal is computed over the newest challenge
    // and another request in between would replace it.
    Bytes challenge = Challenge();
    return AnswerStatus(
        token.transmit(SealApdu(Apdu(0x84, ins, 0, type, data), key, challenge, true)));
  }

  softtoken::SoftToken token;
  // Kept in the order the token sent it, low byte first, which is why the file creation below
  // passes id[1] before id[0].
  Bytes id;
};

// The checks run in order: the login first (0x002D), then the seal (0x001F), then the new PIN
// itself (0x0027). Each step below gets one more of them right.
TEST_F(TokenPolicyTest, ChangePinIsSealedWithTheKeyOfTheVerifiedPin) {
  const Key userKey = PinKey("user-pin");
  // Not verified yet.
  EXPECT_EQ(SealedPinCommand(0x16, 1, "next", userKey), 0x002D);
  ASSERT_EQ(Verify(1, "user-pin"), 0);
  Key transportKey;
  std::memcpy(transportKey.data(), settings::kInitialTransportKey, 16);
  EXPECT_EQ(SealedPinCommand(0x16, 1, "next", transportKey), 0x001F);
  EXPECT_EQ(SealedPinCommand(0x16, 1, "next", PinKey("admin-pin")), 0x001F);
  // The administrator PIN is not verified, so its change is refused whatever the key.
  EXPECT_EQ(SealedPinCommand(0x16, 0, "next", PinKey("admin-pin")), 0x002D);
  // A plain command cannot change a PIN.
  Bytes data = id;
  Bytes block = PinBlock("next");
  data.insert(data.end(), block.begin(), block.end());
  EXPECT_EQ(AnswerStatus(token.transmit(Apdu(0x80, 0x16, 0, 1, data))), 0x001F);

  ASSERT_EQ(Verify(1, "user-pin"), 0);
  EXPECT_EQ(SealedPinCommand(0x16, 1, "next", userKey), 0);
  // The new PIN now logs in, and it also gives the sealing key for the next change.
  EXPECT_EQ(Verify(1, "next"), 0);
  // An empty new PIN is refused.
  EXPECT_EQ(SealedPinCommand(0x16, 1, "", PinKey("next")), 0x0027);
}

// Type 0 names whose login and key are checked, the administrator's, while the PIN replaced is the
// user's. The user's own login does not count, and after the administrator's login the user's key
// still fails.
TEST_F(TokenPolicyTest, UnblockNeedsTheAdministratorsLoginAndKey) {
  ASSERT_EQ(Verify(1, "user-pin"), 0);
  EXPECT_EQ(SealedPinCommand(0x1A, 0, "fresh", PinKey("user-pin")), 0x002D);
  ASSERT_EQ(Verify(0, "admin-pin"), 0);
  EXPECT_EQ(SealedPinCommand(0x1A, 0, "fresh", PinKey("user-pin")), 0x001F);
  EXPECT_EQ(SealedPinCommand(0x1A, 0, "fresh", PinKey("admin-pin")), 0);
  EXPECT_EQ(Verify(1, "fresh"), 0);
}

TEST_F(TokenPolicyTest, AVerificationNeedsAFreshChallengeAndCostsATryOnlyWhenMade) {
  Bytes data = id;
  Bytes response = ChallengeResponse(PinKey("user-pin"));
  data.insert(data.end(), response.begin(), response.end());
  ASSERT_EQ(AnswerStatus(token.transmit(Apdu(0x80, 0x18, 0, 1, data))), 0);
  // The same response again: its challenge is used up.
  EXPECT_EQ(AnswerStatus(token.transmit(Apdu(0x80, 0x18, 0, 1, data))), 0x000F);
  // The high byte is the number of tries left and the low byte the error: of three tries, 2 and
  // then 1 remain. The replay above took none, or this would already read 0x0124.
  EXPECT_EQ(Verify(1, "wrong"), 0x0224);
  EXPECT_EQ(Verify(1, "wrong"), 0x0124);
  EXPECT_EQ(Verify(1, "wrong"), 0x0025);
  // Once locked, even the right PIN is refused.
  EXPECT_EQ(Verify(1, "user-pin"), 0x0025);
  // A locked PIN survives a loss of power.
  token.powerCycle();
  EXPECT_EQ(Verify(1, "user-pin"), 0x0025);
}

TEST_F(TokenPolicyTest, MalformedCommandsAreRefused) {
  // Each row breaks one rule. The unknown type comes with the right 18 bytes, and the record is
  // one byte short of 96. The read announces a name of 9 bytes but carries one, and the write
  // announces 5 bytes of data but carries two.
  struct Case {
    const char* what;
    Bytes apdu;
    std::uint16_t status;
  } cases[] = {
      {"verify with a short response", Apdu(0x80, 0x18, 0, 1, Bytes{id[0], id[1], 1, 2, 3}),
       0x0010},
      {"verify of an unknown PIN type", Apdu(0x80, 0x18, 0, 2, Bytes(18, 0)), 0x002A},
      {"PIN info of an unknown application", Apdu(0x80, 0x14, 0, 1, Bytes{0, 0}, 3), 0x002E},
      {"create record of the wrong size", Apdu(0x80, 0x20, 0, 0, Bytes(95, 'A')), 0x0010},
      {"read request whose name runs past the data",
       Apdu(0x80, 0x38, 0, 0, Bytes{id[0], id[1], 0, 0, 9, 0, 'f'}, 4), 0x0010},
      {"write whose chunk length disagrees",
       Apdu(0x80, 0x3A, 0, 0, Bytes{id[0], id[1], 0, 0, 1, 0, 'f', 5, 0, 1, 2}), 0x0010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AnswerStatus(token.transmit(c.apdu)), c.status);
  }
}

TEST_F(TokenPolicyTest, ReadsAndWritesStayInsideTheFile) {
  ASSERT_EQ(Verify(1, "user-pin"), 0);
  // The name fills the first 32 bytes, then come the size and the two access rights, four bytes
  // each.
  Bytes attributes(44, 0);
  attributes[0] = 'f';
  attributes[32] = 100;  // size
  attributes[36] = 0xFF; // read: anyone
  attributes[40] = 0xFF; // write: anyone
  ASSERT_EQ(AnswerStatus(token.transmit(Apdu(0x80, 0x30, id[1], id[0], attributes))), 0);
  // The request holds the id, the offset and the name length, both low byte first, and the name;
  // the length to read goes as the expected answer length.
  auto read = [&](std::uint16_t offset, std::uint16_t length) {
    Bytes request = {
        id[0], id[1], static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8), 1,
        0,     'f'};
    return token.transmit(Apdu(0x80, 0x38, 0, 0, request, length));
  };
  EXPECT_EQ(read(0, 100).size(), 102u);
  // 1 + 100 ends at 101, one past the file's 100 bytes; a read of nothing is refused with the same
  // status.
  EXPECT_EQ(AnswerStatus(read(1, 100)), 0x0006);
  EXPECT_EQ(AnswerStatus(read(0, 0)), 0x0006);
  // Two bytes at 99 would end at 101 and are refused. Moved to 98 they end exactly at 100, the
  // last place that fits.
  Bytes write = {id[0], id[1], 99, 0, 1, 0, 'f', 2, 0, 0xAA, 0xBB};
  EXPECT_EQ(AnswerStatus(token.transmit(Apdu(0x80, 0x3A, 0, 0, write))), 0x0006);
  write[2] = 98;
  EXPECT_EQ(AnswerStatus(token.transmit(Apdu(0x80, 0x3A, 0, 0, write))), 0);
  Bytes tail = read(98, 2);
  EXPECT_EQ(Bytes(tail.begin() + 2, tail.end()), (Bytes{0xAA, 0xBB}));
}

} // namespace
} // namespace kavu::test
