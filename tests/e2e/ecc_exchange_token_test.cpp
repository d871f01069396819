// ECC encryption, session-key export, key agreement, Diffie-Hellman and public-key export
// against the software token, with OpenSSL outside the token as the reference: ciphertexts made
// by one side are opened by the other, and the keys the token keeps are looked at in its RAM.
#include "app_e2e_fixture.h"
#include "container_store.h"
#include "session_key_store.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

namespace kavu::test {
namespace {

Bytes Slice(const void* from, std::size_t at, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(from) + at;
  return Bytes(p, p + n);
}

Bytes KeyParam(const EVP_PKEY* key, const char* name, std::size_t size) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &b), 1);
  Bytes out(size);
  BN_bn2binpad(b, out.data(), static_cast<int>(size));
  BN_free(b);
  return out;
}

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

OwnedKey NewSm2Key() {
  return OwnedKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}
OwnedKey NewP192Key() {
  return OwnedKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime192v1"));
}

// The public blob with n-byte values right-aligned, and the private blob.
ECCPUBLICKEYBLOB PublicBlob(const EVP_PKEY* key, ULONG bits) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = bits;
  std::size_t n = bits / 8;
  Bytes x = KeyParam(key, OSSL_PKEY_PARAM_EC_PUB_X, n),
        y = KeyParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, n);
  std::memcpy(blob.XCoordinate + 64 - n, x.data(), n);
  std::memcpy(blob.YCoordinate + 64 - n, y.data(), n);
  return blob;
}
ECCPRIVATEKEYBLOB PrivateBlob(const EVP_PKEY* key, ULONG bits) {
  ECCPRIVATEKEYBLOB blob{};
  blob.BitLen = bits;
  std::size_t n = bits / 8;
  Bytes d = KeyParam(key, OSSL_PKEY_PARAM_PRIV_KEY, n);
  std::memcpy(blob.PrivateKey + 64 - n, d.data(), n);
  return blob;
}

// OpenSSL's SM2 ciphertext (DER) from a cipher blob, and back.
Bytes DerOfBlob(const ECCCIPHERBLOB& blob) {
  STACK_OF(ASN1_TYPE)* items = sk_ASN1_TYPE_new_null();
  for (const BYTE* coordinate : {blob.XCoordinate, blob.YCoordinate}) {
    BIGNUM* v = BN_bin2bn(coordinate + 32, 32, nullptr);
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(v, nullptr));
    sk_ASN1_TYPE_push(items, t);
    BN_free(v);
  }
  for (auto [data, size] : {std::pair{blob.HASH, std::size_t{32}},
                            std::pair{blob.Cipher, std::size_t{blob.CipherLen}}}) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, data, static_cast<int>(size));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    sk_ASN1_TYPE_push(items, t);
  }
  unsigned char* der = nullptr;
  int size = i2d_ASN1_SEQUENCE_ANY(items, &der);
  Bytes out(der, der + size);
  OPENSSL_free(der);
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  return out;
}

// A blob with room for the cipher, filled from OpenSSL's DER.
Bytes BlobOfDer(const Bytes& der) {
  const unsigned char* p = der.data();
  STACK_OF(ASN1_TYPE)* items = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_EQ(sk_ASN1_TYPE_num(items), 4);
  ASN1_OCTET_STRING* cipher = sk_ASN1_TYPE_value(items, 3)->value.octet_string;
  Bytes out(sizeof(ECCCIPHERBLOB) + ASN1_STRING_length(cipher), 0);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(out.data());
  for (int i = 0; i < 2; ++i) {
    BIGNUM* v = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(items, i)->value.integer, nullptr);
    BN_bn2binpad(v, (i == 0 ? blob->XCoordinate : blob->YCoordinate) + 32, 32);
    BN_free(v);
  }
  std::memcpy(blob->HASH, ASN1_STRING_get0_data(sk_ASN1_TYPE_value(items, 2)->value.octet_string),
              32);
  blob->CipherLen = static_cast<ULONG>(ASN1_STRING_length(cipher));
  std::memcpy(blob->Cipher, ASN1_STRING_get0_data(cipher), blob->CipherLen);
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  return out;
}

Bytes OpenSslDecrypt(EVP_PKEY* key, const Bytes& der) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  std::size_t size = 0;
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, nullptr, &size, der.data(), der.size()), 1);
  Bytes out(size);
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &size, der.data(), der.size()), 1);
  out.resize(size);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

Bytes OpenSslEncrypt(EVP_PKEY* key, const Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  std::size_t size = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &size, plain.data(), plain.size());
  Bytes out(size);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &size, plain.data(), plain.size()), 1);
  out.resize(size);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

Bytes Pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// The record keeps the token's two identifier bytes with the first one high; the token reads
// them least significant first.
std::uint16_t TokenId(std::uint16_t recorded) {
  return static_cast<std::uint16_t>((recorded >> 8) | (recorded << 8));
}

class EccExchangeTokenTest : public TokenE2eTest {
protected:
  EccExchangeTokenTest() {
    app = Create();
    EXPECT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  }
  ~EccExchangeTokenTest() override {
    for (HANDLE h : handles_)
      SKF_CloseHandle(h);
    for (HCONTAINER c : containers_)
      SKF_CloseContainer(c);
  }

  HCONTAINER NewContainer(const char* name) {
    HCONTAINER container = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>(name), &container), SAR_OK);
    containers_.push_back(container);
    return container;
  }
  softtoken::ContainerRow Row(HCONTAINER container) {
    auto* record = static_cast<skf::ContainerRecord*>(container);
    auto row =
        softtoken::FindContainerById(tokens.token('E').store(), TokenId(record->containerId));
    EXPECT_TRUE(row.has_value());
    return row.value_or(softtoken::ContainerRow{});
  }
  // Puts a key pair into the container through the token's store.
  void Install(HCONTAINER container, softtoken::KeyUsage usage, const EVP_PKEY* key) {
    softtoken::SetContainerKeyPair(tokens.token('E').store(), Row(container), usage, key);
  }
  HANDLE Keep(HANDLE h) {
    handles_.push_back(h);
    return h;
  }
  // The key bytes the token holds behind a session-key handle.
  Bytes TokenKey(HANDLE h) {
    const auto& record = *static_cast<skf::HandleRecord*>(h);
    softtoken::SoftToken& token = tokens.token('E');
    softtoken::Context ctx(token.store(), token.state());
    softtoken::SessionKey* key = softtoken::FindSessionKey(
        ctx, {TokenId(record.applicationId), TokenId(record.containerId), TokenId(record.keyId)});
    return key ? key->key : Bytes{};
  }

  HAPPLICATION app = nullptr;

private:
  std::vector<HCONTAINER> containers_;
  std::vector<HANDLE> handles_;
};

TEST_F(EccExchangeTokenTest, Sm2CiphertextsOfTheTokenAndOfOpenSslOpenOnTheOtherSide) {
  OwnedKey key = NewSm2Key();
  ECCPUBLICKEYBLOB pub = PublicBlob(key.get(), 256);
  ECCPRIVATEKEYBLOB priv = PrivateBlob(key.get(), 256);
  // The token encrypts up to 3900 bytes; a decryption command carries at most 3856.
  for (std::size_t size :
       {std::size_t{1}, std::size_t{100}, std::size_t{3856}, std::size_t{3900}}) {
    Bytes plain = Pattern(size);
    Bytes blob(sizeof(ECCCIPHERBLOB) + size);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    ASSERT_EQ(SKF_ExtECCEncrypt(device, &pub, plain.data(), static_cast<ULONG>(size), cipher),
              SAR_OK);
    EXPECT_EQ(cipher->CipherLen, size);
    EXPECT_EQ(OpenSslDecrypt(key.get(), DerOfBlob(*cipher)), plain) << size;
    if (size > 3856) continue;

    Bytes theirs = BlobOfDer(OpenSslEncrypt(key.get(), plain));
    auto* theirCipher = reinterpret_cast<ECCCIPHERBLOB*>(theirs.data());
    ULONG length = 0;
    ASSERT_EQ(SKF_ExtECCDecrypt(device, &priv, theirCipher, nullptr, &length), SAR_OK);
    Bytes opened(length);
    ASSERT_EQ(SKF_ExtECCDecrypt(device, &priv, theirCipher, opened.data(), &length), SAR_OK);
    opened.resize(length);
    EXPECT_EQ(opened, plain) << size;
  }
}

TEST_F(EccExchangeTokenTest, AlteredSm2CiphertextIsRefused) {
  OwnedKey key = NewSm2Key();
  ECCPRIVATEKEYBLOB priv = PrivateBlob(key.get(), 256);
  Bytes blob = BlobOfDer(OpenSslEncrypt(key.get(), Pattern(32)));
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  cipher->Cipher[5] ^= 1;
  Bytes out(32, 0x55);
  ULONG length = 0;
  EXPECT_NE(SKF_ExtECCDecrypt(device, &priv, cipher, out.data(), &length), SAR_OK);
  EXPECT_EQ(out, Bytes(32, 0x55));
}

TEST_F(EccExchangeTokenTest, P192CiphertextOpensWithThePrivateKeyAndDiffieHellmanAgrees) {
  OwnedKey a = NewP192Key(), b = NewP192Key();
  ECCPUBLICKEYBLOB pubA = PublicBlob(a.get(), 192), pubB = PublicBlob(b.get(), 192);
  ECCPRIVATEKEYBLOB privA = PrivateBlob(a.get(), 192), privB = PrivateBlob(b.get(), 192);

  Bytes plain = Pattern(48);
  Bytes blob(sizeof(ECCCIPHERBLOB) + 48);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  ASSERT_EQ(SKF_ExtECCEncrypt(device, &pubA, plain.data(), 48, cipher), SAR_OK);
  EXPECT_NE(Slice(cipher->Cipher, 0, 48), plain);
  Bytes opened(48);
  ULONG length = 0;
  ASSERT_EQ(SKF_ExtECCDecrypt(device, &privA, cipher, opened.data(), &length), SAR_OK);
  EXPECT_EQ(length, 48u);
  EXPECT_EQ(opened, plain);

  Bytes ab(48), ba(48);
  ULONG abLen = 48, baLen = 48;
  ASSERT_EQ(SKF_GenECDHKey(device, &pubB, nullptr, 0, &privA, ab.data(), &abLen), SAR_OK);
  ASSERT_EQ(SKF_GenECDHKey(device, &pubA, nullptr, 0, &privB, ba.data(), &baLen), SAR_OK);
  EXPECT_EQ(ab, ba);
  // OpenSSL's ECDH gives the shared point's X.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a.get(), nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, b.get());
  std::size_t size = 24;
  Bytes x(24);
  ASSERT_EQ(EVP_PKEY_derive(ctx, x.data(), &size), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(Bytes(ab.begin(), ab.begin() + 24), x);
}

TEST_F(EccExchangeTokenTest, ExportedSessionKeyOpensWithTheRecipientsKey) {
  HCONTAINER container = NewContainer("exporter");
  OwnedKey recipient = NewSm2Key();
  ECCPUBLICKEYBLOB pub = PublicBlob(recipient.get(), 256);
  Bytes blob(sizeof(ECCCIPHERBLOB) + 32);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &pub, cipher, &key), SAR_OK);
  Keep(key);
  EXPECT_EQ(cipher->CipherLen, 16u);
  Bytes inToken = TokenKey(key);
  ASSERT_EQ(inToken.size(), 16u);
  EXPECT_EQ(OpenSslDecrypt(recipient.get(), DerOfBlob(*cipher)), inToken);
}

TEST_F(EccExchangeTokenTest, PublicKeysOfTheContainersPairsAreExported) {
  HCONTAINER sm2 = NewContainer("sm2");
  OwnedKey signing = NewSm2Key(), encryption = NewSm2Key();
  Install(sm2, softtoken::KeyUsage::kSignature, signing.get());
  Install(sm2, softtoken::KeyUsage::kEncryption, encryption.get());
  for (auto [flag, key] : {std::pair{TRUE, signing.get()}, std::pair{FALSE, encryption.get()}}) {
    ULONG length = 0;
    ASSERT_EQ(SKF_ExportPublicKey(sm2, flag, nullptr, &length), SAR_OK);
    ASSERT_EQ(length, sizeof(ECCPUBLICKEYBLOB));
    ECCPUBLICKEYBLOB blob;
    ASSERT_EQ(SKF_ExportPublicKey(sm2, flag, reinterpret_cast<BYTE*>(&blob), &length), SAR_OK);
    ECCPUBLICKEYBLOB expected = PublicBlob(key, 256);
    EXPECT_EQ(std::memcmp(&blob, &expected, sizeof(blob)), 0) << flag;
  }

  HCONTAINER rsa = NewContainer("rsa");
  OwnedKey rsaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
  Install(rsa, softtoken::KeyUsage::kSignature, rsaKey.get());
  ULONG length = 0;
  ASSERT_EQ(SKF_ExportPublicKey(rsa, TRUE, nullptr, &length), SAR_OK);
  ASSERT_EQ(length, sizeof(RSAPUBLICKEYBLOB));
  RSAPUBLICKEYBLOB blob;
  ASSERT_EQ(SKF_ExportPublicKey(rsa, TRUE, reinterpret_cast<BYTE*>(&blob), &length), SAR_OK);
  EXPECT_EQ(blob.BitLen, 1024u);
  EXPECT_EQ(Slice(blob.Modulus, 128, 128), KeyParam(rsaKey.get(), OSSL_PKEY_PARAM_RSA_N, 128));
  EXPECT_EQ(Slice(blob.Modulus, 0, 128), Bytes(128, 0));
  EXPECT_EQ(Slice(blob.PublicExponent, 0, 4), KeyParam(rsaKey.get(), OSSL_PKEY_PARAM_RSA_E, 4));

  // The encryption pair is not there.
  EXPECT_EQ(SKF_ExportPublicKey(rsa, FALSE, reinterpret_cast<BYTE*>(&blob), &length),
            0x0A000000u + softtoken::status::kNoKeyPair);
}

class EccAgreementTest : public EccExchangeTokenTest {
protected:
  EccAgreementTest() {
    initiator = NewContainer("initiator");
    responder = NewContainer("responder");
    Install(initiator, softtoken::KeyUsage::kEncryption, initiatorKey.get());
    Install(responder, softtoken::KeyUsage::kEncryption, responderKey.get());
  }

  // Runs the three calls; gives the initiator's and the responder's key handles.
  std::pair<HANDLE, HANDLE> Agree(Bytes initiatorId, Bytes responderId,
                                  Bytes initiatorSeenByResponder) {
    ECCPUBLICKEYBLOB initiatorTemp{}, responderTemp{};
    HANDLE agreement = nullptr;
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(initiator, SGD_SM4_ECB, &initiatorTemp,
                                               initiatorId.data(),
                                               static_cast<ULONG>(initiatorId.size()), &agreement),
              SAR_OK);
    Keep(agreement);
    EXPECT_EQ(initiatorTemp.BitLen, 256u);
    ECCPUBLICKEYBLOB initiatorPub = PublicBlob(initiatorKey.get(), 256);
    ECCPUBLICKEYBLOB responderPub = PublicBlob(responderKey.get(), 256);
    HANDLE responderSide = nullptr, initiatorSide = nullptr;
    EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(
                  responder, SGD_SM4_ECB, &initiatorPub, &initiatorTemp, &responderTemp,
                  responderId.data(), static_cast<ULONG>(responderId.size()),
                  initiatorSeenByResponder.data(),
                  static_cast<ULONG>(initiatorSeenByResponder.size()), &responderSide),
              SAR_OK);
    Keep(responderSide);
    EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &responderPub, &responderTemp, responderId.data(),
                                     static_cast<ULONG>(responderId.size()), &initiatorSide),
              SAR_OK);
    Keep(initiatorSide);
    return {initiatorSide, responderSide};
  }

  OwnedKey initiatorKey = NewSm2Key(), responderKey = NewSm2Key();
  HCONTAINER initiator = nullptr, responder = nullptr;
};

TEST_F(EccAgreementTest, BothSidesHoldTheSameSessionKey) {
  Bytes alice = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  Bytes bob = {'b', 'o', 'b'};
  auto [a, b] = Agree(alice, bob, alice);
  Bytes keyA = TokenKey(a), keyB = TokenKey(b);
  ASSERT_EQ(keyA.size(), 16u);
  EXPECT_EQ(keyA, keyB);

  // A second agreement uses fresh temporary keys.
  auto [a2, b2] = Agree(alice, bob, alice);
  EXPECT_EQ(TokenKey(a2), TokenKey(b2));
  EXPECT_NE(TokenKey(a2), keyA);
}

TEST_F(EccAgreementTest, AResponderThatNamesTheInitiatorWronglyAgreesOnAnotherKey) {
  auto [a, b] =
      Agree({'a', 'l', 'i', 'c', 'e'}, {'b', 'o', 'b'}, {'m', 'a', 'l', 'l', 'o', 'r', 'y'});
  EXPECT_NE(TokenKey(a), TokenKey(b));
}

TEST_F(EccAgreementTest, AgreementNeedsTheUserPinAndIsUsedOnce) {
  Bytes id = {'i', 'd'};
  ECCPUBLICKEYBLOB temp{}, responderTemp{};
  HANDLE agreement = nullptr;
  ASSERT_EQ(
      SKF_GenerateAgreementDataWithECC(initiator, SGD_SM4_ECB, &temp, id.data(), 2, &agreement),
      SAR_OK);
  Keep(agreement);
  ECCPUBLICKEYBLOB initiatorPub = PublicBlob(initiatorKey.get(), 256);
  ECCPUBLICKEYBLOB responderPub = PublicBlob(responderKey.get(), 256);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder, SGD_SM4_ECB, &initiatorPub, &temp,
                                                   &responderTemp, id.data(), 2, id.data(), 2,
                                                   &key),
            SAR_OK);
  Keep(key);
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &responderPub, &responderTemp, id.data(), 2, &key),
            SAR_OK);
  Keep(key);
  key = nullptr;
  EXPECT_NE(SKF_GenerateKeyWithECC(agreement, &responderPub, &responderTemp, id.data(), 2, &key),
            SAR_OK);
  EXPECT_EQ(key, nullptr);

  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(
      SKF_GenerateAgreementDataWithECC(initiator, SGD_SM4_ECB, &temp, id.data(), 2, &agreement),
      SAR_USER_NOT_LOGGED_IN);
}

} // namespace
} // namespace kavu::test
