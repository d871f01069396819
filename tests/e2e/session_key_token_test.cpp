// Session keys on the software token: raw set and close commands, the key table's limits and
// power loss, and the library's set and close calls against the token.
#include "app_e2e_fixture.h"
#include "session_key_store.h"
#include "soft_token.h"
#include "softtoken_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>

namespace kavu::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t Status(const Bytes& answer) {
  return answer.size() < 2 ? 0xFFFF : static_cast<std::uint16_t>(answer[0] | (answer[1] << 8));
}
Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

class SessionKeyTokenTest : public ::testing::Test {
protected:
  // The set command's answer: status, then the key id.
  Bytes Set(std::uint32_t algId, std::size_t keySize = 16) {
    Bytes data(keySize, 0x3C);
    Bytes alg = U32(algId);
    data.insert(data.end(), alg.begin(), alg.end());
    return token.transmit(Apdu(0x80, 0xA2, 0, 0, data, 2));
  }
  // The close command for a plain key with the id bytes as the token gave them.
  Bytes Close(Bytes address) { return token.transmit(Apdu(0x80, 0xC4, 0, 0, address)); }
  static Bytes PlainAddress(const Bytes& setAnswer) {
    return {0, 0, 0, 0, setAnswer[2], setAnswer[3]};
  }

  softtoken::SoftToken token;
};

TEST_F(SessionKeyTokenTest, SetKeysAreClosedOnceByTheirExactAddress) {
  Bytes set = Set(SGD_SM4_CBC);
  ASSERT_EQ(Status(set), 0);
  ASSERT_EQ(set.size(), 4u);
  Bytes address = PlainAddress(set);
  EXPECT_NE(address[4] | address[5], 0);

  // Another container's address with the same key id does not reach the key.
  Bytes other = address;
  other[2] = 1;
  EXPECT_EQ(Status(Close(other)), softtoken::status::kKeyNotFound);
  EXPECT_EQ(Status(Close(address)), 0);
  EXPECT_EQ(Status(Close(address)), softtoken::status::kKeyNotFound);
  // Handles without a key (hashes, agreements) carry key id 0 and close quietly.
  EXPECT_EQ(Status(Close({0x12, 0x34, 0x56, 0x78, 0, 0})), 0);
}

TEST_F(SessionKeyTokenTest, RefusesWhatItCannotKeep) {
  struct Case {
    const char* name;
    Bytes answer;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"SM1 is not run here", Set(SGD_SM1_ECB), softtoken::status::kNotSupportedYet},
      {"unknown algorithm", Set(0x12345678), softtoken::status::kNotSupportedYet},
      {"short key", Set(SGD_SM4_ECB, 15), softtoken::status::kDataLength},
      {"close without a full address", Close({0, 0, 0, 0, 1}), softtoken::status::kDataLength},
      {"close with extra bytes", Close({0, 0, 0, 0, 1, 2, 3}), softtoken::status::kDataLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Status(c.answer), c.status);
  }
}

TEST_F(SessionKeyTokenTest, TheTableIsBoundedAndLostWithPower) {
  std::set<Bytes> addresses;
  for (std::size_t i = 0; i < softtoken::kMaxSessionKeys; ++i) {
    Bytes set = Set(SGD_SM4_ECB);
    ASSERT_EQ(Status(set), 0);
    addresses.insert(PlainAddress(set));
  }
  EXPECT_EQ(addresses.size(), softtoken::kMaxSessionKeys);
  EXPECT_EQ(Status(Set(SGD_SM4_ECB)), softtoken::status::kNoRoom);
  // Closing one makes room again.
  ASSERT_EQ(Status(Close(*addresses.begin())), 0);
  EXPECT_EQ(Status(Set(SGD_SM4_ECB)), 0);

  token.powerCycle();
  EXPECT_EQ(Status(Close(*std::next(addresses.begin()))), softtoken::status::kKeyNotFound);
}

struct MacState {
  int blocks = 0;
};

// A MAC handle carries its key's address: closing it ends the MAC and leaves the key to its
// own handle.
TEST_F(SessionKeyTokenTest, CloseEndsAnOperationWithAHandleBeforeTheKey) {
  Bytes set = Set(SGD_SM4_MAC);
  Bytes address = PlainAddress(set);
  softtoken::Context ctx(token.store(), token.state());
  std::optional<softtoken::KeyAddress> at = softtoken::KeyAddressInData(address);
  ASSERT_TRUE(at);
  softtoken::SessionKey* key = softtoken::FindSessionKey(ctx, *at);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->algId, SGD_SM4_MAC);
  EXPECT_EQ(key->key, Bytes(16, 0x3C));
  key->operationWithHandle<MacState>().blocks = 3;

  ASSERT_EQ(Status(Close(address)), 0);
  key = softtoken::FindSessionKey(ctx, *at);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->operation<MacState>().blocks, 0);
  ASSERT_EQ(Status(Close(address)), 0);
  EXPECT_EQ(softtoken::FindSessionKey(ctx, *at), nullptr);
}

class SessionKeyE2eTest : public TokenE2eTest {};

TEST_F(SessionKeyE2eTest, SetAndCloseThroughTheLibrary) {
  Bytes key(16, 0x5A);
  HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM4_ECB, &first), SAR_OK);
  ASSERT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM4_CBC, &second), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(first), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(second), SAR_OK);

  HANDLE refused = nullptr;
  EXPECT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SSF33_ECB, &refused), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(refused, nullptr);
}

} // namespace
} // namespace kavu::test
