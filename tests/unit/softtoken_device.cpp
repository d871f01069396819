// SPDX-License-Identifier: Apache-2.0
// The software token's device commands and its checking of sealed commands, driven with command
// bytes built here (and sealed here with OpenSSL), not with the library.
#include "soft_token.h"
#include "softtoken_harness.h"

#include <cstring>
#include <gtest/gtest.h>
#include <kavu_settings.h>
#include <openssl/evp.h>
#include <skf.h>
#include <string>
#include <vector>

namespace kavu::test {
namespace {

using softtoken::Bytes;
using softtoken::Key;
using softtoken::SoftToken;
using softtoken::TokenOptions;

// Feeds command bytes straight into a software token and checks the status, the answer data and
// the token's state. Sealing a command takes a challenge from the token, so the fixture's sealed()
// asks for a fresh one each time. An accepted command spends its challenge, which sets the order
// of calls in the authentication and sealing tests. The device authentication key and the
// transport key come from the settings and are the ones a new token starts with. Several tests
// read the label or key back after a refusal to show that nothing changed.
Key ToKey(const std::uint8_t (&bytes)[16]) {
  Key key{};
  std::copy(std::begin(bytes), std::end(bytes), key.begin());
  return key;
}

const Key kDevAuthKey = ToKey(settings::kDefaultDevAuthKey);
const Key kTransportKey = ToKey(settings::kInitialTransportKey);

Bytes Sm4Ecb(const Key& key, const Bytes& block) {
  Bytes out(block.size() + 16);
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(block.size());
  return out;
}

// The status is the first two bytes of an answer, low byte first: 06 00 is 0x0006. An answer too
// short to hold one gives 0xFFFF, which cannot be taken for success.
std::uint16_t StatusOf(const Bytes& answer) {
  return answer.size() < 2 ? 0xFFFF : static_cast<std::uint16_t>(answer[0] | answer[1] << 8);
}

Bytes DataOf(const Bytes& answer) {
  return answer.size() < 2 ? Bytes{} : Bytes(answer.begin() + 2, answer.end());
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

class DeviceCommands : public ::testing::Test {
protected:
  DeviceCommands() : token(TokenOptions{.serial = "SN-0001", .label = "first"}) {}

  Bytes run(const Bytes& apdu) { return token.transmit(apdu); }
  std::uint16_t status(const Bytes& apdu) { return StatusOf(run(apdu)); }

  // Asks for 8 bytes, the size that authentication and sealing use here. The check is an EXPECT
  // because ASSERT does not work in a method that returns a value.
  Bytes challenge() {
    Bytes answer = run(Apdu(0x80, 0x50, 0, 0, {}, 8));
    EXPECT_EQ(StatusOf(answer), 0);
    return DataOf(answer);
  }

  DEVINFO devInfo() {
    Bytes answer = run(Apdu(0x80, 0x04, 0, 0, {}, 286));
    EXPECT_EQ(StatusOf(answer), 0);
    EXPECT_EQ(answer.size(), 2u + 286u);
    DEVINFO info;
    // The structure has 294 bytes and the answer fills 286; the 0xEE filling remains visible in
    // what the copy does not reach.
    std::memset(&info, 0xEE, sizeof info);
    std::memcpy(&info, answer.data() + 2, std::min<std::size_t>(answer.size() - 2, 286));
    return info;
  }

  std::string label() {
    DEVINFO info = devInfo();
    // A 32-byte label fills its field without a terminator, so the search must stop at the end of
    // the field.
    return std::string(info.Label, strnlen(info.Label, sizeof info.Label));
  }

  // Device authentication: the challenge block (challenge, then zeros) encrypted under `key`.
  static Bytes authCommand(const Key& key, const Bytes& challenge) {
    Bytes block(16, 0);
    std::copy(challenge.begin(), challenge.end(), block.begin());
    return Apdu(0x80, 0x10, 0, 2, Sm4Ecb(key, block));
  }

  bool authenticate(const Key& key) { return status(authCommand(key, challenge())) == 0; }

  // A sealed command as the library sends it: a fresh challenge, then the sealed bytes.
  Bytes sealed(const Bytes& plain, const Key& key, bool secretBlock) {
    return SealApdu(plain, key, challenge(), secretBlock);
  }

  // Builds the initialisation command, not yet sealed: two zero bytes, then a 228-byte record.
  // Manufacturer is at 2 and issuer at 66, with 64 bytes each; label is at 130 and serial at 162,
  // with 32 each; a key follows at 194. Label and serial are copied without a length check, so
  // callers must keep each within 32 bytes or it runs into the next field.
  Bytes initRecord(const std::string& serial, const std::string& label) {
    Bytes data(2 + 228, 0);
    Bytes record(228, 0);
    record[0] = 1;
    std::memcpy(record.data() + 2, "Maker", 5);
    std::memcpy(record.data() + 66, "Issuer", 6);
    std::memcpy(record.data() + 130, label.data(), label.size());
    std::memcpy(record.data() + 162, serial.data(), serial.size());
    std::copy(kTransportKey.begin(), kTransportKey.end(), record.begin() + 194);
    record[226] = 1;
    std::copy(record.begin(), record.end(), data.begin() + 2);
    return Apdu(0x84, 0xE4, 0, 0, data);
  }

  SoftToken token;
};

TEST_F(DeviceCommands, DeviceInfoFillsTheStructureLayout) {
  DEVINFO info = devInfo();
  EXPECT_EQ(info.Version.major, 1);
  EXPECT_EQ(info.Version.minor, 0);
  EXPECT_STREQ(info.Manufacturer, "Kavu");
  EXPECT_STREQ(info.Label, "first");
  EXPECT_STREQ(info.SerialNumber, "SN-0001");
  EXPECT_EQ(info.AlgSymCap & SGD_SM4_ECB, static_cast<ULONG>(SGD_SM4_ECB));
  EXPECT_EQ(info.AlgAsymCap & SGD_SM2_1, static_cast<ULONG>(SGD_SM2_1));
  // Copies: the packed fields are not aligned for the references the macros bind.
  EXPECT_EQ(ULONG{info.DevAuthAlgId}, static_cast<ULONG>(SGD_SM4_ECB));
  EXPECT_GT(ULONG{info.TotalSpace}, 0u);
  EXPECT_LE(ULONG{info.FreeSpace}, ULONG{info.TotalSpace});
  // The answer is 286 bytes: the last 8 bytes of the structure are not part of it.
  EXPECT_EQ(static_cast<std::uint8_t>(info.Reserved[63]), 0xEE);
  // Device information takes no data, so even one byte is refused by length.
  EXPECT_EQ(status(Apdu(0x80, 0x04, 0, 0, Bytes{1})), softtoken::status::kDataLength);
}

TEST_F(DeviceCommands, SetLabelTakesUpToThirtyTwoBytes) {
  const std::string full(32, 'L');
  EXPECT_EQ(status(Apdu(0x80, 0x02, 0, 0, Text(full))), 0);
  DEVINFO info = devInfo();
  // Read as exactly 32 bytes, because the full field has no terminator for a string compare.
  EXPECT_EQ(std::string(info.Label, 32), full);
  EXPECT_EQ(info.SerialNumber[0], 'S') << "a full label must not run into the serial number";

  EXPECT_EQ(status(Apdu(0x80, 0x02, 0, 0, Text(full + "X"))), softtoken::status::kNameLength);
  EXPECT_EQ(label(), full) << "a refused label leaves the old one";

  // An empty label is valid and clears the old one.
  EXPECT_EQ(status(Apdu(0x80, 0x02, 0, 0, {})), 0);
  EXPECT_EQ(label(), "");
}

TEST_F(DeviceCommands, ChallengeLengths) {
  // Le may be 1 to 256; both ends are tried, and one step outside each. The last case has a valid
  // Le but carries a data byte, which has a status of its own.
  struct Case {
    std::uint16_t le;
    std::size_t lc;
    std::uint16_t status;
  } cases[] = {
      {1, 0, 0}, {8, 0, 0}, {256, 0, 0}, {0, 0, 0x0006}, {257, 0, 0x0006}, {8, 1, 0x0010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.le);
    Bytes answer = run(Apdu(0x80, 0x50, 0, 0, Bytes(c.lc, 0), c.le));
    EXPECT_EQ(StatusOf(answer), c.status);
    EXPECT_EQ(DataOf(answer).size(), c.status == 0 ? c.le : 0u);
  }
  // If two challenges in a row were equal, a command sealed for the first would also fit the
  // second.
  EXPECT_NE(challenge(), challenge());
}

TEST_F(DeviceCommands, DeviceAuthentication) {
  Key wrong = kDevAuthKey;
  wrong[0] ^= 1;

  Bytes c = challenge();
  EXPECT_EQ(status(authCommand(wrong, c)), softtoken::status::kFail);
  EXPECT_FALSE(token.state().devAuthPassed);

  c = challenge();
  Bytes good = authCommand(kDevAuthKey, c);
  EXPECT_EQ(status(good), 0);
  EXPECT_TRUE(token.state().devAuthPassed);
  EXPECT_EQ(status(good), softtoken::status::kNoChallenge) << "a challenge is good for one try";

  challenge();
  EXPECT_EQ(status(Apdu(0x80, 0x10, 0, 2, Bytes(8, 0))), softtoken::status::kDataLength);

  token.powerCycle();
  EXPECT_FALSE(token.state().devAuthPassed);
}

// The challenge is the last random answer, up to 16 bytes, then zeros: a host that asks for a
// whole block and encrypts it authenticates as well as one that asks for the 8 bytes.
TEST_F(DeviceCommands, DeviceAuthenticationTakesUpToSixteenBytesOfTheLastRandomAnswer) {
  for (std::uint16_t le : {1, 8, 15, 16, 17, 32}) {
    SCOPED_TRACE(le);
    Bytes random = DataOf(run(Apdu(0x80, 0x50, 0, 0, {}, le)));
    ASSERT_EQ(random.size(), le);
    random.resize(std::min<std::size_t>(le, 16));
    EXPECT_EQ(status(authCommand(kDevAuthKey, random)), 0);
  }
  // The last answer counts, not an earlier one.
  Bytes first = DataOf(run(Apdu(0x80, 0x50, 0, 0, {}, 16)));
  challenge();
  EXPECT_EQ(status(authCommand(kDevAuthKey, first)), softtoken::status::kFail);
}

TEST_F(DeviceCommands, SealedInitialisationIsCheckedAndApplied) {
  Bytes plain = initRecord("NEW-SERIAL", "new label");
  // A good seal is no proof of the device key: every key it may be under is a build setting.
  EXPECT_EQ(status(sealed(plain, kTransportKey, true)), softtoken::status::kFail);
  EXPECT_EQ(status(sealed(plain, kDevAuthKey, true)), softtoken::status::kFail);
  ASSERT_TRUE(authenticate(kDevAuthKey));
  token.powerCycle();
  EXPECT_EQ(status(sealed(plain, kTransportKey, true)), softtoken::status::kFail);
  EXPECT_EQ(label(), "first");
  ASSERT_TRUE(authenticate(kDevAuthKey));

  // Refusals first: none of them may change the token.
  Bytes flipped = sealed(plain, kTransportKey, true);
  flipped.back() ^= 0x01;
  EXPECT_EQ(status(flipped), softtoken::status::kBadMac);

  Bytes replay = sealed(plain, kTransportKey, true);
  EXPECT_EQ(status(replay), 0);
  EXPECT_EQ(status(replay), softtoken::status::kNoChallenge);
  EXPECT_EQ(label(), "new label");
  EXPECT_EQ(status(Apdu(0x80, 0x02, 0, 0, Text("back"))), 0);

  Key wrong = kTransportKey;
  wrong[15] ^= 0x80;
  EXPECT_EQ(status(sealed(plain, wrong, true)), softtoken::status::kBadMac);
  Bytes clear = plain;
  clear[0] = 0x80;
  EXPECT_EQ(status(clear), softtoken::status::kBadMac) << "initialisation only travels sealed";
  EXPECT_EQ(label(), "back");

  Bytes shortRecord = Apdu(0x84, 0xE4, 0, 0, Bytes(2 + 100, 0));
  EXPECT_EQ(status(sealed(shortRecord, kTransportKey, true)), softtoken::status::kDataLength);

  DEVINFO info = devInfo();
  EXPECT_STREQ(info.SerialNumber, "NEW-SERIAL");
  EXPECT_STREQ(info.Manufacturer, "Maker");
  EXPECT_STREQ(info.Issuer, "Issuer");
}

TEST_F(DeviceCommands, SealedCommandNeedsAChallengeOfItsOwn) {
  Bytes plain = initRecord("X", "Y");
  // Sealed over eight zero bytes, while the token has not given out any challenge.
  Bytes withoutChallenge = SealApdu(plain, kTransportKey, Bytes(8, 0), true);
  EXPECT_EQ(status(withoutChallenge), softtoken::status::kNoChallenge);
  challenge();
  // A challenge given out after the command was sealed does not make it valid.
  EXPECT_EQ(status(withoutChallenge), softtoken::status::kBadMac);
  EXPECT_EQ(label(), "first");
}

// Hosts seal the key change under the default key whatever the token's key is; what proves the
// current key is the device authentication before it, and each one allows one change.
TEST_F(DeviceCommands, ChangeDevAuthKeyNeedsAFreshDeviceAuthenticationForEachChange) {
  auto changeTo = [](const Key& next) {
    Bytes data(2, 0);
    data.insert(data.end(), next.begin(), next.end());
    return Apdu(0x84, 0x12, 0, 2, data);
  };
  Key k1{}, k2{};
  for (std::size_t i = 0; i < k1.size(); ++i) {
    k1[i] = static_cast<std::uint8_t>(0xA0 + i);
    k2[i] = static_cast<std::uint8_t>(0x5A ^ i);
  }
  Key wrong = kDevAuthKey;
  wrong[3] ^= 0x10;

  EXPECT_EQ(status(sealed(changeTo(k1), kDevAuthKey, true)), softtoken::status::kFail)
      << "no device authentication yet";
  EXPECT_EQ(token.device().devAuthKey, kDevAuthKey);

  ASSERT_TRUE(authenticate(kDevAuthKey));
  EXPECT_EQ(status(sealed(changeTo(k1), kTransportKey, true)), softtoken::status::kBadMac);
  EXPECT_EQ(status(sealed(changeTo(k1), kDevAuthKey, true)), softtoken::status::kFail)
      << "a refused attempt used up the authentication";
  EXPECT_EQ(token.device().devAuthKey, kDevAuthKey);

  ASSERT_TRUE(authenticate(kDevAuthKey));
  EXPECT_FALSE(authenticate(wrong));
  EXPECT_EQ(status(sealed(changeTo(k1), kDevAuthKey, true)), softtoken::status::kFail)
      << "a failed authentication takes the earlier one back";

  // default -> k1 -> k2 -> default, each after an authentication with the key then in force.
  for (const auto& [from, to] :
       {std::pair{kDevAuthKey, k1}, std::pair{k1, k2}, std::pair{k2, kDevAuthKey}}) {
    ASSERT_TRUE(authenticate(from));
    EXPECT_EQ(status(sealed(changeTo(to), kDevAuthKey, true)), 0);
    EXPECT_EQ(token.device().devAuthKey, to);
    EXPECT_EQ(status(sealed(changeTo(from), kDevAuthKey, true)), softtoken::status::kFail)
        << "one authentication, one change";
    EXPECT_FALSE(authenticate(from));
    EXPECT_TRUE(authenticate(to));
  }

  ASSERT_TRUE(authenticate(kDevAuthKey));
  token.powerCycle();
  EXPECT_EQ(status(sealed(changeTo(k1), kDevAuthKey, true)), softtoken::status::kFail)
      << "the authentication does not survive power loss";

  ASSERT_TRUE(authenticate(kDevAuthKey));
  Bytes shortKey = Apdu(0x84, 0x12, 0, 2, Bytes(2 + 8, 0));
  EXPECT_EQ(status(sealed(shortKey, kDevAuthKey, true)), softtoken::status::kDataLength);
  EXPECT_EQ(token.device().devAuthKey, kDevAuthKey);
}

// A host that has changed the device key seals everything after it with the default device
// key, on this token or another: commands that go under the transport key take that key too.
TEST_F(DeviceCommands, TransportSealedCommandsAlsoTakeTheDefaultDeviceKey) {
  Bytes init = initRecord("AFTER", "after change");
  Key stranger = kTransportKey;
  stranger[0] ^= 0x01;
  ASSERT_TRUE(authenticate(kDevAuthKey));
  EXPECT_EQ(status(sealed(init, kDevAuthKey, true)), 0);
  EXPECT_EQ(status(sealed(init, kTransportKey, true)), 0);
  EXPECT_EQ(status(sealed(init, stranger, true)), softtoken::status::kBadMac);
  EXPECT_EQ(label(), "after change");
  // A sealed answer comes back under the key the command came under.
  Bytes info = run(sealed(Apdu(0x84, 0x04, 0, 0, {}, 286), kDevAuthKey, false));
  ASSERT_EQ(StatusOf(info), 0);
  EXPECT_EQ(OpenSealedAnswer(DataOf(info), kDevAuthKey).size(), 286u);
}

// Any command may come sealed (raw pass-through): all data encrypted when their count is a
// multiple of 16, none otherwise; the MAC covers 1, 1, 2 and 3 blocks for these sizes.
TEST_F(DeviceCommands, RawSealedCommandsFollowTheDataSize) {
  for (std::size_t n : {0u, 8u, 16u, 24u, 32u}) {
    SCOPED_TRACE(n);
    // Each size above 0 gets its own letter (i, q, y and g), so the label of an earlier round
    // cannot pass for the new one.
    std::string text(n, static_cast<char>('a' + n % 26));
    Bytes answer = run(sealed(Apdu(0x84, 0x02, 0, 0, Text(text)), kTransportKey, false));
    EXPECT_EQ(StatusOf(answer), 0);
    EXPECT_EQ(DataOf(answer).size(), 0u) << "no answer data, nothing sealed";
    EXPECT_EQ(label(), text);
  }
}

TEST_F(DeviceCommands, SealedAnswerCarriesItsCount) {
  // Taken in clear first, as the text the sealed answer must decrypt to.
  Bytes plainInfo = DataOf(run(Apdu(0x80, 0x04, 0, 0, {}, 286)));
  Bytes answer = run(sealed(Apdu(0x84, 0x04, 0, 0, {}, 286), kTransportKey, false));
  ASSERT_EQ(StatusOf(answer), 0);
  Bytes data = DataOf(answer);
  // 2 + 286 = 288, exactly 18 blocks of 16.
  EXPECT_EQ(data.size(), 288u) << "count and 286 bytes, whole blocks";
  EXPECT_EQ(OpenSealedAnswer(data, kTransportKey), plainInfo);
}

TEST_F(DeviceCommands, MalformedCommandsGetAStatus) {
  // A command starts with 8 bytes: class, INS, two parameters, then Lc and Le, each with the low
  // byte first. Lc must equal the count of bytes that follow, so 4 and 1 are both refused when two
  // bytes are there.
  struct Case {
    const char* what;
    Bytes apdu;
    std::uint16_t status;
  } cases[] = {
      {"unknown INS", Apdu(0x80, 0x99, 0, 0), softtoken::status::kNotSupported},
      {"unknown class", Apdu(0x00, 0x04, 0, 0), softtoken::status::kNotSupported},
      {"short header", Bytes{0x80, 0x04, 0, 0}, softtoken::status::kDataLength},
      {"Lc beyond the data", Bytes{0x80, 0x02, 0, 0, 4, 0, 0, 0, 'a', 'b'},
       softtoken::status::kDataLength},
      {"data beyond Lc", Bytes{0x80, 0x02, 0, 0, 1, 0, 0, 0, 'a', 'b'},
       softtoken::status::kDataLength},
      {"sealed without room for a MAC", Bytes{0x84, 0x02, 0, 0, 2, 0, 0, 0, 'a', 'b'},
       softtoken::status::kNoChallenge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes answer = run(c.apdu);
    EXPECT_EQ(StatusOf(answer), c.status);
    EXPECT_EQ(answer.size(), 2u);
  }
  // The sealed command from the last case again, now with a challenge waiting: it gets past that
  // check and fails on the MAC.
  challenge();
  EXPECT_EQ(status(Bytes{0x84, 0x02, 0, 0, 2, 0, 0, 0, 'a', 'b'}), softtoken::status::kBadMac);
  EXPECT_EQ(label(), "first");
}

} // namespace
} // namespace kavu::test
