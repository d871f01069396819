// SPDX-License-Identifier: Apache-2.0
// Session keys on the software token: raw set and close commands, the key table's limits and
// power loss, and the library's set and close calls against the token.
#include "app_e2e_fixture.h"
#include "container_store.h"
#include "session_key_store.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"
#include "soft_token.h"
#include "softtoken_harness.h"
#include "test_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <set>

namespace kavu::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
  ASSERT_EQ(AnswerStatus(set), 0);
  ASSERT_EQ(set.size(), 4u);
  Bytes address = PlainAddress(set);
  EXPECT_NE(address[4] | address[5], 0);

  // Another container's address with the same key id does not reach the key.
  Bytes other = address;
  other[2] = 1;
  EXPECT_EQ(AnswerStatus(Close(other)), softtoken::status::kKeyNotFound);
  EXPECT_EQ(AnswerStatus(Close(address)), 0);
  EXPECT_EQ(AnswerStatus(Close(address)), softtoken::status::kKeyNotFound);
  // Handles without a key (hashes, agreements) carry key id 0 and close quietly.
  EXPECT_EQ(AnswerStatus(Close({0x12, 0x34, 0x56, 0x78, 0, 0})), 0);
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
    EXPECT_EQ(AnswerStatus(c.answer), c.status);
  }
}

TEST_F(SessionKeyTokenTest, TheTableIsBoundedAndLostWithPower) {
  std::set<Bytes> addresses;
  for (std::size_t i = 0; i < softtoken::kMaxSessionKeys; ++i) {
    Bytes set = Set(SGD_SM4_ECB);
    ASSERT_EQ(AnswerStatus(set), 0);
    addresses.insert(PlainAddress(set));
  }
  EXPECT_EQ(addresses.size(), softtoken::kMaxSessionKeys);
  EXPECT_EQ(AnswerStatus(Set(SGD_SM4_ECB)), softtoken::status::kNoRoom);
  // Closing one makes room again.
  ASSERT_EQ(AnswerStatus(Close(*addresses.begin())), 0);
  EXPECT_EQ(AnswerStatus(Set(SGD_SM4_ECB)), 0);

  token.powerCycle();
  EXPECT_EQ(AnswerStatus(Close(*std::next(addresses.begin()))), softtoken::status::kKeyNotFound);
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

  ASSERT_EQ(AnswerStatus(Close(address)), 0);
  key = softtoken::FindSessionKey(ctx, *at);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->operation<MacState>().blocks, 0);
  ASSERT_EQ(AnswerStatus(Close(address)), 0);
  EXPECT_EQ(softtoken::FindSessionKey(ctx, *at), nullptr);
}

// Two handles of an operation on one key: each close drops one, the operation ends with the
// last of them, and the key goes only with the close after that.
TEST_F(SessionKeyTokenTest, CloseCountsEveryHandleOfAnOperation) {
  Bytes address = PlainAddress(Set(SGD_SM4_MAC));
  softtoken::Context ctx(token.store(), token.state());
  std::optional<softtoken::KeyAddress> at = softtoken::KeyAddressInData(address);
  ASSERT_TRUE(at);
  softtoken::SessionKey* key = softtoken::FindSessionKey(ctx, *at);
  ASSERT_NE(key, nullptr);
  key->operationWithHandle<MacState>().blocks = 3;
  key->operationWithHandle<MacState>();

  ASSERT_EQ(AnswerStatus(Close(address)), 0);
  key = softtoken::FindSessionKey(ctx, *at);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->operation<MacState>().blocks, 3);
  ASSERT_EQ(AnswerStatus(Close(address)), 0);
  key = softtoken::FindSessionKey(ctx, *at);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->operation<MacState>().blocks, 0);
  ASSERT_EQ(AnswerStatus(Close(address)), 0);
  EXPECT_EQ(softtoken::FindSessionKey(ctx, *at), nullptr);
  EXPECT_EQ(AnswerStatus(Close(address)), softtoken::status::kKeyNotFound);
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

// OpenSSL's encryption under the pair's public key: PKCS #1 v1.5 for RSA, and for SM2 the
// DER ciphertext turned into a GM/T 0016 cipher blob.
Bytes Wrap(EVP_PKEY* pair, const Bytes& key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pair, nullptr);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  bool rsa = EVP_PKEY_is_a(pair, "RSA");
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  std::size_t size = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &size, key.data(), key.size());
  Bytes out(size);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &size, key.data(), key.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  out.resize(size);
  if (rsa) return out;

  const std::uint8_t* p = out.data();
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(out.size()));
  EXPECT_NE(seq, nullptr);
  EXPECT_EQ(sk_ASN1_TYPE_num(seq), 4);
  Bytes blob(164, 0);
  for (int i = 0; i < 2; ++i) {
    BIGNUM* v = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
    BN_bn2binpad(v, blob.data() + 64 * i + 32, 32);
    BN_free(v);
  }
  ASN1_OCTET_STRING* hash = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
  ASN1_OCTET_STRING* cipher = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
  std::copy_n(ASN1_STRING_get0_data(hash), 32, blob.begin() + 128);
  Bytes len = U32(static_cast<std::uint32_t>(ASN1_STRING_length(cipher)));
  std::copy(len.begin(), len.end(), blob.begin() + 160);
  blob.insert(blob.end(), ASN1_STRING_get0_data(cipher),
              ASN1_STRING_get0_data(cipher) + ASN1_STRING_length(cipher));
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return blob;
}

class SessionKeyImportTest : public TokenE2eTest {
protected:
  SessionKeyImportTest() {
    app = Create();
    EXPECT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>("C"), &container), SAR_OK);
  }
  ~SessionKeyImportTest() override { SKF_CloseContainer(container); }

  softtoken::Context TokenContext() {
    softtoken::SoftToken& t = tokens.token('E');
    return softtoken::Context(t.store(), t.state());
  }
  // Gives the container an encryption pair, as a key generation on the token would.
  void GivePair(EVP_PKEY* pair) {
    ByteWriter address;
    skf::WriteContainerAddress(address, *static_cast<skf::ContainerRecord*>(container));
    softtoken::Context ctx = TokenContext();
    auto row =
        softtoken::FindContainer(ctx.store(), *softtoken::ContainerAddressInData(address.bytes()));
    ASSERT_TRUE(row);
    softtoken::SetContainerKeyPair(ctx.store(), *row, softtoken::KeyUsage::kEncryption, pair);
  }
  // The key bytes the token holds behind a handle, or nothing.
  std::optional<Bytes> KeyOnToken(HANDLE handle) {
    ByteWriter address;
    skf::WriteKeyAddress(address, *static_cast<skf::HandleRecord*>(handle));
    softtoken::Context ctx = TokenContext();
    softtoken::SessionKey* key =
        softtoken::FindSessionKey(ctx, *softtoken::KeyAddressInData(address.bytes()));
    if (key == nullptr) return std::nullopt;
    return key->key;
  }

  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  const Bytes sessionKey = Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
};

TEST_F(SessionKeyImportTest, AKeyWrappedByOpenSslOpensInRsaAndSm2Containers) {
  for (const char* kind : {"RSA", "SM2"}) {
    SCOPED_TRACE(kind);
    EVP_PKEY* pair =
        std::string(kind) == "RSA" ? EVP_RSA_gen(1024) : EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(pair, nullptr);
    GivePair(pair);
    Bytes wrapped = Wrap(pair, sessionKey);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(container, SGD_SM4_CBC, wrapped.data(),
                                   static_cast<ULONG>(wrapped.size()), &key),
              SAR_OK);
    EXPECT_EQ(KeyOnToken(key), sessionKey);
    // The key outlives its container handle's use; closing it removes it from the token.
    skf::HandleRecord copy = *static_cast<skf::HandleRecord*>(key);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
    EXPECT_EQ(KeyOnToken(&copy), std::nullopt);

    if (std::string(kind) == "SM2") {
      // A blob whose hash does not match gives no key.
      wrapped[130] ^= 0x01;
      key = nullptr;
      EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_CBC, wrapped.data(),
                                     static_cast<ULONG>(wrapped.size()), &key),
                SAR_INDATAERR);
      EXPECT_EQ(key, nullptr);
    }
    EVP_PKEY_free(pair);
  }
}

TEST_F(SessionKeyImportTest, ImportNeedsTheUserPinAKeyPairAndAKeyTheTokenRuns) {
  // An empty container: the library sends the cipher-blob layout, the token has no pair.
  Bytes blob(292, 0);
  HANDLE key = nullptr;
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, blob.data(), 292, &key), 0x0A00001Bu);

  EVP_PKEY* pair = EVP_RSA_gen(1024);
  GivePair(pair);
  Bytes wrapped = Wrap(pair, sessionKey);
  Bytes longKey = Wrap(pair, Bytes(24, 0x42));
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM1_ECB, wrapped.data(), 128, &key),
            SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, longKey.data(), 128, &key), SAR_INDATAERR);
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, wrapped.data(), 128, &key),
            SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(key, nullptr);
  EVP_PKEY_free(pair);
}

TEST_F(SessionKeyImportTest, DeletingTheApplicationDropsItsKeys) {
  EVP_PKEY* pair = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  ASSERT_NE(pair, nullptr);
  GivePair(pair);
  Bytes wrapped = Wrap(pair, sessionKey);
  EVP_PKEY_free(pair);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, wrapped.data(),
                                 static_cast<ULONG>(wrapped.size()), &key),
            SAR_OK);
  skf::HandleRecord copy = *static_cast<skf::HandleRecord*>(key);
  ASSERT_EQ(KeyOnToken(&copy), sessionKey);

  ASSERT_EQ(SKF_DeleteApplication(device, const_cast<char*>("APP")), SAR_OK);
  EXPECT_EQ(KeyOnToken(&copy), std::nullopt);
  SKF_CloseHandle(key);
}

} // namespace
} // namespace kavu::test
