// SPDX-License-Identifier: Apache-2.0
// RSA keys and operations against the software token, with OpenSSL outside the token as the
// reference: signatures made by the token verify with the exported public key, keys made by
// OpenSSL go in plain or wrapped and then sign or decrypt, and a session key exported under an
// OpenSSL key opens to the key the token holds. 1024-bit keys keep generation quick.
#include "app_e2e_fixture.h"
#include "container_store.h"
#include "openssl_reference.h"
#include "session_key_store.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace kavu::test {
namespace {

constexpr std::size_t kN = 128; // 1024-bit keys
// Half the modulus in bytes: the length of each prime, of the two CRT exponents and of the
// coefficient.
constexpr std::size_t kH = 64;

// Writes the number big-endian at a fixed width, so leading zeros are kept: the exponent 65537 in
// 4 bytes is 00 01 00 01. The call allocates the BIGNUM because `b` starts as null, so it is freed
// here.
Bytes KeyParam(const EVP_PKEY* key, const char* name, std::size_t size) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &b), 1);
  Bytes out(size);
  EXPECT_GE(BN_bn2binpad(b, out.data(), static_cast<int>(size)), 0);
  BN_free(b);
  return out;
}

// The blobs hold their numbers right-aligned: 128 bytes in a field of 256 start at byte 128. The
// bytes in front are not touched, so the blob must be zeroed first, and the value must not be
// longer than the field.
void PutRight(BYTE* field, std::size_t fieldSize, const Bytes& value) {
  std::memcpy(field + fieldSize - value.size(), value.data(), value.size());
}

// Fits 1024-bit keys only, as the bit length and the widths are fixed. The zeroed blob supplies
// the leading zeros that PutRight leaves alone.
RSAPRIVATEKEYBLOB PrivateBlob(const EVP_PKEY* key) {
  RSAPRIVATEKEYBLOB blob{};
  blob.AlgID = SGD_RSA;
  blob.BitLen = 1024;
  PutRight(blob.Modulus, 256, KeyParam(key, OSSL_PKEY_PARAM_RSA_N, kN));
  PutRight(blob.PublicExponent, 4, KeyParam(key, OSSL_PKEY_PARAM_RSA_E, 4));
  PutRight(blob.PrivateExponent, 256, KeyParam(key, OSSL_PKEY_PARAM_RSA_D, kN));
  PutRight(blob.Prime1, 128, KeyParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1, kH));
  PutRight(blob.Prime2, 128, KeyParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2, kH));
  PutRight(blob.Prime1Exponent, 128, KeyParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, kH));
  PutRight(blob.Prime2Exponent, 128, KeyParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, kH));
  PutRight(blob.Coefficient, 128, KeyParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, kH));
  return blob;
}

RSAPUBLICKEYBLOB PublicBlob(const EVP_PKEY* key) {
  RSAPUBLICKEYBLOB blob{};
  // The token's own blobs carry 0 here after generation, so a whole-blob comparison has to level
  // this field first.
  blob.AlgID = SGD_RSA;
  blob.BitLen = 1024;
  PutRight(blob.Modulus, 256, KeyParam(key, OSSL_PKEY_PARAM_RSA_N, kN));
  PutRight(blob.PublicExponent, 4, KeyParam(key, OSSL_PKEY_PARAM_RSA_E, 4));
  return blob;
}

// OpenSSL's key from the values of a blob, private when `priv` is given; checked whole.
OwnedKey KeyOfValues(const BYTE* modulus, const BYTE* exponent, std::size_t n,
                     const RSAPRIVATEKEYBLOB* priv = nullptr) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to these numbers and reads them when the parameters are made, so
  // they must live until OSSL_PARAM_BLD_to_param has returned and are freed after it.
  std::vector<BIGNUM*> bns;
  auto push = [&](const char* name, const BYTE* at, std::size_t size) {
    bns.push_back(BN_bin2bn(at, static_cast<int>(size), nullptr));
    OSSL_PARAM_BLD_push_BN(bld, name, bns.back());
  };
  // Skips the leading zeros of the right-aligned field: for n = 128 the number starts at byte 128
  // of 256. The exponent is read as its whole 4 bytes.
  push(OSSL_PKEY_PARAM_RSA_N, modulus + 256 - n, n);
  push(OSSL_PKEY_PARAM_RSA_E, exponent, 4);
  if (priv != nullptr) {
    // The primes and CRT values are half as long as the modulus, so for n = 128 each starts at
    // byte 64 of its 128-byte field.
    std::size_t h = n / 2;
    push(OSSL_PKEY_PARAM_RSA_D, priv->PrivateExponent + 256 - n, n);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, priv->Prime1 + 128 - h, h);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, priv->Prime2 + 128 - h, h);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, priv->Prime1Exponent + 128 - h, h);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, priv->Prime2Exponent + 128 - h, h);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, priv->Coefficient + 128 - h, h);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                              params),
            1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : bns)
    BN_free(b);
  // Building a key from values does not prove that they belong together; the pairwise check does
  // that for the private and the public half.
  if (priv != nullptr && key != nullptr) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EXPECT_EQ(EVP_PKEY_pairwise_check(check), 1);
    EVP_PKEY_CTX_free(check);
  }
  // Holds null when OpenSSL refused the values, so callers test the result before using it.
  return OwnedKey(key);
}

OwnedKey KeyOfPublicBlob(const RSAPUBLICKEYBLOB& blob) {
  return KeyOfValues(blob.Modulus, blob.PublicExponent, blob.BitLen / 8);
}

// The PKCS #1 DigestInfo of SHA-256 over `message`: what a caller hands the token to sign.
Bytes Sha256DigestInfo(const Bytes& message) {
  static const Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // 19 prefix bytes and 32 of digest make 51. The token adds the padding but does no hashing of
  // its own, so the digest must already be inside.
  Bytes out = prefix;
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(message.data(), message.size(), digest, &size, EVP_sha256(), nullptr);
  out.insert(out.end(), digest, digest + size);
  return out;
}

// Takes the message, not the DigestInfo: OpenSSL hashes it and builds the DigestInfo itself, which
// also checks the prefix used for signing.
bool OpenSslVerifies(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// PKCS #1 v1.5 encryption (or decryption) with OpenSSL; `padding` RSA_NO_PADDING for raw.
Bytes OpenSslCrypt(EVP_PKEY* key, const Bytes& in, bool decrypt, int padding = RSA_PKCS1_PADDING) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  decrypt ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  std::size_t size = 0;
  // Called twice: with a null output it stores the largest possible size, with a buffer it stores
  // the real one. For a 24-byte secret decrypted under a 1024-bit key the buffer is sized first
  // and then cut to 24.
  auto step = [&](unsigned char* out) {
    return decrypt ? EVP_PKEY_decrypt(ctx, out, &size, in.data(), in.size())
                   : EVP_PKEY_encrypt(ctx, out, &size, in.data(), in.size());
  };
  EXPECT_EQ(step(nullptr), 1);
  Bytes out(size);
  EXPECT_EQ(step(out.data()), 1);
  out.resize(size);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

const Bytes kMessage = {'p', 'a', 'y', ' ', '1', '0', '0'};

// Gives each test an application with the user already logged in, and closes what NewContainer and
// Keep have recorded. Tests that need the logged-out state clear it themselves.
class RsaTokenTest : public TokenE2eTest {
protected:
  RsaTokenTest() {
    app = Create();
    EXPECT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  }
  // Runs before the base fixture is torn down, so the closes still have a device to work with. Key
  // handles go first, then the containers they came from.
  ~RsaTokenTest() override {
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
  // Records a handle for closing at the end of the test and passes it through. A handle whose
  // variable is used again must be kept before that.
  HANDLE Keep(HANDLE h) {
    handles_.push_back(h);
    return h;
  }
  // The key bytes the token holds behind a session-key handle.
  Bytes TokenKey(HANDLE h) {
    // Looks behind the library: the handle is really a record with the application, container and
    // key ids, and these find the key in the software token's own store. An unknown key gives
    // empty bytes. The handle must be a session-key handle that is still open.
    const auto& record = *static_cast<skf::HandleRecord*>(h);
    softtoken::SoftToken& token = tokens.token('E');
    softtoken::Context ctx(token.store(), token.state());
    softtoken::SessionKey* key = softtoken::FindSessionKey(
        ctx, {TokenId(record.applicationId), TokenId(record.containerId), TokenId(record.keyId)});
    return key ? key->key : Bytes{};
  }
  // The token's signature over the DigestInfo of `message`.
  Bytes Sign(HCONTAINER container, const Bytes& message, ULONG* result) {
    // Hands the status back through `result` so that tests can expect a refusal. On failure the
    // signature is empty, whatever size the call left behind.
    Bytes info = Sha256DigestInfo(message);
    Bytes signature(256, 0);
    ULONG size = 0;
    *result = SKF_RSASignData(container, info.data(), static_cast<ULONG>(info.size()),
                              signature.data(), &size);
    signature.resize(*result == SAR_OK ? size : 0);
    return signature;
  }

  HAPPLICATION app = nullptr;

private:
  // Closed by the destructor after the key handles.
  std::vector<HCONTAINER> containers_;
  std::vector<HANDLE> handles_;
};

// The signature is checked by two independent verifiers, OpenSSL with the exported key and the
// token with the blob, and the token's verifier must also refuse a changed signature and a changed
// message.
TEST_F(RsaTokenTest, AGeneratedPairSignsForOpenSslAndTheTokensOwnVerify) {
  HCONTAINER container = NewContainer("SIGN");
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), SAR_OK);
  EXPECT_EQ(blob.BitLen, 1024u);
  EXPECT_EQ(blob.AlgID, 0u);
  // The 128-byte modulus sits in the right half of its 256-byte field, so the left half must be
  // zeros.
  EXPECT_EQ(Bytes(blob.Modulus, blob.Modulus + 128), Bytes(128, 0));
  ULONG type = 0;
  EXPECT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
  EXPECT_EQ(type, ULONG{CONTAINER_TYPE_RSA});

  ULONG result = 0;
  Bytes signature = Sign(container, kMessage, &result);
  ASSERT_EQ(result, SAR_OK);
  EXPECT_EQ(signature.size(), kN);
  OwnedKey pub = KeyOfPublicBlob(blob);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(OpenSslVerifies(pub.get(), kMessage, signature));

  // The public key the container exports is the one generation gave.
  RSAPUBLICKEYBLOB exported{};
  ULONG size = sizeof(exported);
  ASSERT_EQ(SKF_ExportPublicKey(container, TRUE, reinterpret_cast<BYTE*>(&exported), &size),
            SAR_OK);
  EXPECT_EQ(std::memcmp(&exported, &blob, sizeof(blob)), 0);

  // The token's verify takes the DigestInfo, as its signing does, and not the message.
  Bytes info = Sha256DigestInfo(kMessage);
  EXPECT_EQ(SKF_RSAVerify(device, &blob, info.data(), static_cast<ULONG>(info.size()),
                          signature.data(), static_cast<ULONG>(signature.size())),
            SAR_OK);
  Bytes forged = signature;
  // One flipped bit is enough to break the signature; the message stays the same, so the refusal
  // comes from the signature alone.
  forged[5] ^= 1;
  EXPECT_EQ(SKF_RSAVerify(device, &blob, info.data(), static_cast<ULONG>(info.size()),
                          forged.data(), static_cast<ULONG>(forged.size())),
            SAR_FAIL);
  Bytes other = Sha256DigestInfo({'p', 'a', 'y', ' ', '9', '9', '9'});
  EXPECT_EQ(SKF_RSAVerify(device, &blob, other.data(), static_cast<ULONG>(other.size()),
                          signature.data(), static_cast<ULONG>(signature.size())),
            SAR_FAIL);
}

TEST_F(RsaTokenTest, PrivateKeyUseAndKeyChangesNeedTheUserPin) {
  HCONTAINER container = NewContainer("PIN");
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), SAR_OK);
  // The pair is made before the login is dropped, so the refusals below come from the missing
  // login and not from a missing key.
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);

  ULONG result = 0;
  Sign(container, kMessage, &result);
  EXPECT_EQ(result, SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), SAR_USER_NOT_LOGGED_IN);
  OwnedKey key(EVP_RSA_gen(1024));
  RSAPRIVATEKEYBLOB priv = PrivateBlob(key.get());
  EXPECT_EQ(SKF_ImportRSAKey(container, &priv, 1), SAR_USER_NOT_LOGGED_IN);
  Bytes input(kN, 1);
  Bytes output(256);
  ULONG size = 0;
  EXPECT_EQ(SKF_ExtKeyOperation(container, 1, 1, 0, input.data(), kN, output.data(), &size),
            SAR_USER_NOT_LOGGED_IN);
}

// The container's private-key command serves both callers: the raw operation with the caller's
// pair, operation and padding, and the vendor decryption with the pair its sign flag names.
TEST_F(RsaTokenTest, TheContainerKeyOperationServesBothPairsForBothCallers) {
  // Two different keys, so that a result made with the wrong pair cannot match the expected one.
  OwnedKey signing(EVP_RSA_gen(1024)), encryption(EVP_RSA_gen(1024));
  HCONTAINER container = NewContainer("BOTH");
  RSAPRIVATEKEYBLOB signingBlob = PrivateBlob(signing.get());
  RSAPRIVATEKEYBLOB encryptionBlob = PrivateBlob(encryption.get());
  // Flag 1 puts a key into the signing pair, flag 0 into the encryption pair.
  ASSERT_EQ(SKF_ImportRSAKey(container, &signingBlob, 1), SAR_OK);
  ASSERT_EQ(SKF_ImportRSAKey(container, &encryptionBlob, 0), SAR_OK);

  const Bytes secret = Pattern(24, 5);
  Bytes block = Pattern(kN, 11);
  // A 1024-bit modulus has its top bit set, so its first byte is at least 0x80 and a block
  // starting with 0x01 is always smaller. The raw operation needs an input below the modulus.
  block[0] = 0x01; // below either modulus
  struct Case {
    const char* what;
    // As the rows use them: `field` is 1 for the raw operation and 0 for PKCS #1, `p1` is 1 for
    // the signing pair, and `p2` is 1 to sign and 0 to decrypt.
    BYTE field, p1, p2;
    EVP_PKEY* key;
    Bytes input;
    Bytes expected; // empty: a signature checked by OpenSSL
  };
  const Case cases[] = {
      {"PKCS #1 decryption, encryption pair", 0, 0, 0, encryption.get(),
       OpenSslCrypt(encryption.get(), secret, false), secret},
      {"PKCS #1 decryption, signing pair", 0, 1, 0, signing.get(),
       OpenSslCrypt(signing.get(), secret, false), secret},
      {"raw, encryption pair", 1, 0, 0, encryption.get(), block,
       OpenSslCrypt(encryption.get(), block, true, RSA_NO_PADDING)},
      {"PKCS #1 signature, signing pair", 0, 1, 1, signing.get(), Sha256DigestInfo(kMessage), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because the library takes a pointer to data it may change and the table is const.
    Bytes input = c.input, out(256);
    ULONG size = 0;
    ASSERT_EQ(SKF_ExtKeyOperation(container, c.field, c.p1, c.p2, input.data(),
                                  static_cast<ULONG>(input.size()), out.data(), &size),
              SAR_OK);
    out.resize(size);
    if (c.expected.empty()) {
      EXPECT_TRUE(OpenSslVerifies(c.key, kMessage, out));
    } else {
      EXPECT_EQ(out, c.expected);
    }
  }

  // The vendor call picks the pair by its flag: FALSE must open what was enciphered for the
  // encryption key, TRUE what was enciphered for the signing key.
  for (BOOL sign : {FALSE, TRUE}) {
    SCOPED_TRACE(sign);
    EVP_PKEY* key = sign ? signing.get() : encryption.get();
    Bytes cipher = OpenSslCrypt(key, secret, false), out(256);
    ULONG size = 0;
    ASSERT_EQ(SKFX_PriKeyDecrypt(container, sign, cipher.data(), kN, out.data(), &size), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + size), secret);
    // The other pair does not open it (newer OpenSSL answers a bad padding with random bytes).
    std::fill(out.begin(), out.end(), 0);
    // Either an error or other bytes will do; only success together with the right secret would
    // show that the flag was ignored.
    ULONG result = SKFX_PriKeyDecrypt(container, !sign, cipher.data(), kN, out.data(), &size);
    EXPECT_FALSE(result == SAR_OK && Bytes(out.begin(), out.begin() + size) == secret);
  }
  Bytes cipher = OpenSslCrypt(encryption.get(), secret, false), out(256);
  // The cipher text is made for the right pair beforehand, so logging out is the one thing that
  // changes.
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(SKFX_PriKeyDecrypt(container, FALSE, cipher.data(), kN, out.data(), nullptr),
            SAR_USER_NOT_LOGGED_IN);
}

TEST_F(RsaTokenTest, UnsupportedLengthsAreRefusedByTheToken) {
  // The 512-bit request is the one 0x54 command counted at the end: the 1536-bit request goes by
  // another function, and 4096 bits would need 512 bytes where the modulus field has 256.
  HCONTAINER container = NewContainer("LEN");
  RSAPUBLICKEYBLOB blob{};
  RSAPRIVATEKEYBLOB priv{};
  EXPECT_EQ(SKF_GenRSAKeyPair(container, 512, &blob), SAR_MODULUSLENERR);
  EXPECT_EQ(SKF_GenExtRSAKey(device, 1536, &priv), SAR_MODULUSLENERR);
  // Too long for the blobs: refused before the token is asked.
  EXPECT_EQ(SKF_GenRSAKeyPair(container, 4096, &blob), SAR_MODULUSLENERR);
  EXPECT_EQ(CommandsSent(0x54), 1);
}

// An OpenSSL pair imported whole or in its three parts, into either key pair of a container.
TEST_F(RsaTokenTest, PlainImportsSignAndDecryptWithTheImportedKey) {
  OwnedKey key(EVP_RSA_gen(1024));
  RSAPRIVATEKEYBLOB blob = PrivateBlob(key.get());
  struct Case {
    const char* name;
    // The list 2, 3, 1 also shows that the parts may come in any order, since the key is put
    // together when the last one arrives.
    std::vector<BYTE> parts; // empty: SKF_ImportRSAKey
  } cases[] = {{"whole", {}}, {"selector 0", {0}}, {"three parts", {2, 3, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HCONTAINER container = NewContainer(c.name);
    // The same key goes into both pairs, so signing tests the import with flag 1 and decryption
    // the one with flag 0.
    for (BYTE flag : {BYTE{1}, BYTE{0}}) {
      if (c.parts.empty()) {
        ASSERT_EQ(SKF_ImportRSAKey(container, &blob, flag), SAR_OK);
      } else {
        for (BYTE part : c.parts)
          ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, flag, part), SAR_OK);
      }
    }
    ULONG result = 0;
    Bytes signature = Sign(container, kMessage, &result);
    ASSERT_EQ(result, SAR_OK);
    EXPECT_TRUE(OpenSslVerifies(key.get(), kMessage, signature));

    // The encryption pair opens what OpenSSL enciphers under the same key.
    Bytes secret = Pattern(24);
    Bytes cipher = OpenSslCrypt(key.get(), secret, false);
    // Longer than the answer; `size` then cuts it to the 24 bytes of the secret before the
    // comparison.
    Bytes plain(256);
    ULONG size = 0;
    ASSERT_EQ(SKF_ExtKeyOperation(container, 0, 0, 0, cipher.data(),
                                  static_cast<ULONG>(cipher.size()), plain.data(), &size),
              SAR_OK);
    plain.resize(size);
    EXPECT_EQ(plain, secret);
  }
}

TEST_F(RsaTokenTest, PartsAreKeptOnlyUntilTheKeyIsWhole) {
  OwnedKey key(EVP_RSA_gen(1024));
  RSAPRIVATEKEYBLOB blob = PrivateBlob(key.get());
  HCONTAINER container = NewContainer("PARTS");
  ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, 1, 1), SAR_OK);
  ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, 1, 2), SAR_OK);
  ULONG result = 0;
  Sign(container, kMessage, &result);
  EXPECT_EQ(result, SAR_KEYNOTFOUNTERR) << "two parts are not a key";

  // A CRT part of another key makes an inconsistent pair, which is refused and forgotten.
  OwnedKey other(EVP_RSA_gen(1024));
  // The same size and layout as the right key, so nothing but the mismatch between the parts can
  // be the reason for the refusal.
  RSAPRIVATEKEYBLOB wrong = PrivateBlob(other.get());
  EXPECT_EQ(SKF_ImportRSAKeySeparate(container, &wrong, 1, 3), SAR_INDATAERR);
  // Accepted as the first part of a new import. Had parts 1 and 2 survived the refusal, this would
  // complete the key and the signature below would succeed.
  ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, 1, 3), SAR_OK);
  Sign(container, kMessage, &result);
  EXPECT_EQ(result, SAR_KEYNOTFOUNTERR) << "the parts went with the refused key";

  // With part 3 already pending from above, the full set still ends in a usable key.
  for (BYTE part : {1, 2, 3})
    ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, 1, part), SAR_OK);
  Bytes signature = Sign(container, kMessage, &result);
  ASSERT_EQ(result, SAR_OK);
  EXPECT_TRUE(OpenSslVerifies(key.get(), kMessage, signature));
}

// A plain import in parts and a certificate import in chunks, in progress on one container at
// once, are kept apart: each family's pending state is its own, even where the two kinds of
// state carry the same name in their files (which a clang build once merged into one slot).
TEST_F(RsaTokenTest, AnImportInPartsAndACertificateInChunksKeepApart) {
  OwnedKey key(EVP_RSA_gen(1024));
  RSAPRIVATEKEYBLOB blob = PrivateBlob(key.get());
  HCONTAINER container = NewContainer("APART");
  Bytes certificate = Pattern(2500, 9); // three chunks
  // The certificate goes in while two of the three parts are pending. If its chunks overwrote
  // them, part 3 could not complete the key and the signature would fail.
  ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, 1, 1), SAR_OK);
  ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, 1, 2), SAR_OK);
  ASSERT_EQ(SKF_ImportCertificate(container, TRUE, certificate.data(),
                                  static_cast<ULONG>(certificate.size())),
            SAR_OK);
  ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, 1, 3), SAR_OK);

  ULONG result = 0;
  Bytes signature = Sign(container, kMessage, &result);
  ASSERT_EQ(result, SAR_OK);
  EXPECT_TRUE(OpenSslVerifies(key.get(), kMessage, signature));
  // Comparing the whole certificate shows the other direction: the pending key parts did not get
  // into its chunks.
  Bytes exported(certificate.size());
  ULONG size = static_cast<ULONG>(exported.size());
  ASSERT_EQ(SKF_ExportCertificate(container, TRUE, exported.data(), &size), SAR_OK);
  EXPECT_EQ(exported, certificate);
}

// The host wraps an SM4 key under the container's signing pair and enciphers the private-key
// blob of a new encryption pair with it.
TEST_F(RsaTokenTest, AWrappedPairBecomesTheEncryptionPair) {
  HCONTAINER container = NewContainer("WRAP");
  RSAPUBLICKEYBLOB signing{};
  ASSERT_EQ(SKF_GenRSAKeyPair(container, 1024, &signing), SAR_OK);
  // The wrapping needs just the public half, taken from the blob; the private half that opens it
  // is used inside the token.
  OwnedKey signingKey = KeyOfPublicBlob(signing);
  OwnedKey pair(EVP_RSA_gen(1024));
  RSAPRIVATEKEYBLOB blob = PrivateBlob(pair.get());

  Bytes sm4(16);
  ASSERT_EQ(RAND_bytes(sm4.data(), 16), 1);
  Bytes wrapped = OpenSslCrypt(signingKey.get(), sm4, false);
  // The whole blob struct is enciphered byte for byte, from its start to one past its end, and not
  // just the key numbers.
  Bytes encrypted = Sm4EcbEncrypt(
      sm4.data(), Bytes(reinterpret_cast<BYTE*>(&blob), reinterpret_cast<BYTE*>(&blob + 1)), true);

  Bytes badWrap = wrapped;
  // One flipped bit changes the whole RSA result, so the SM4 key cannot be recovered from it.
  badWrap[10] ^= 0x40;
  struct Case {
    const char* name;
    ULONG alg;
    Bytes wrapped, encrypted;
    ULONG result;
  } refused[] = {
      {"another algorithm", SGD_SM1_ECB, wrapped, encrypted, SAR_NOTSUPPORTYETERR},
      {"damaged wrapped key", SGD_SM4_ECB, badWrap, encrypted, SAR_INDATAERR},
      {"cut short", SGD_SM4_ECB, wrapped, Bytes(encrypted.begin(), encrypted.end() - 16),
       SAR_INDATAERR},
  };
  // The refusals come before the good import, so that the container can be shown to hold no
  // encryption pair after them.
  for (Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SKF_ImportRSAKeyPair(container, c.alg, c.wrapped.data(),
                                   static_cast<ULONG>(c.wrapped.size()), c.encrypted.data(),
                                   static_cast<ULONG>(c.encrypted.size())),
              c.result);
  }
  ULONG size = 0;
  // Asking for the size succeeds even without a pair, so it proves nothing; the export with a
  // buffer is the call that must fail.
  EXPECT_EQ(SKF_ExportPublicKey(container, FALSE, nullptr, &size), SAR_OK);
  RSAPUBLICKEYBLOB exported{};
  EXPECT_NE(SKF_ExportPublicKey(container, FALSE, reinterpret_cast<BYTE*>(&exported), &size),
            SAR_OK)
      << "no encryption pair after refusals";

  // The same wrapped key and blob as in the refused rows, now unchanged: earlier refusals do not
  // block a good import.
  ASSERT_EQ(SKF_ImportRSAKeyPair(container, SGD_SM4_ECB, wrapped.data(),
                                 static_cast<ULONG>(wrapped.size()), encrypted.data(),
                                 static_cast<ULONG>(encrypted.size())),
            SAR_OK);
  ASSERT_EQ(SKF_ExportPublicKey(container, FALSE, reinterpret_cast<BYTE*>(&exported), &size),
            SAR_OK);
  RSAPUBLICKEYBLOB expected = PublicBlob(pair.get());
  // The helper and the token fill this field differently, so it is copied over and memcmp compares
  // the rest: bit length, modulus and exponent.
  expected.AlgID = exported.AlgID;
  EXPECT_EQ(std::memcmp(&exported, &expected, sizeof(expected)), 0);

  // Matching public keys do not show that the private half arrived, so the pair must also open a
  // secret enciphered by OpenSSL.
  Bytes secret = Pattern(16, 9);
  Bytes cipher = OpenSslCrypt(pair.get(), secret, false);
  Bytes plain(256);
  ASSERT_EQ(SKF_ExtKeyOperation(container, 0, 0, 0, cipher.data(),
                                static_cast<ULONG>(cipher.size()), plain.data(), &size),
            SAR_OK);
  plain.resize(size);
  EXPECT_EQ(plain, secret);
}

TEST_F(RsaTokenTest, AnExportedSessionKeyOpensWithOpenSslToTheKeyTheTokenHolds) {
  HCONTAINER container = NewContainer("EXPORT");
  OwnedKey peer(EVP_RSA_gen(1024));
  RSAPUBLICKEYBLOB blob = PublicBlob(peer.get());

  ULONG size = 0;
  HANDLE none = nullptr;
  // A null buffer asks for the size alone: it is the modulus length, no key is made, the handle
  // stays null and no 0x5A command goes out.
  ASSERT_EQ(SKF_RSAExportSessionKey(container, SGD_SM4_ECB, &blob, nullptr, &size, &none), SAR_OK);
  EXPECT_EQ(size, kN);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(CommandsSent(0x5A), 0);

  Bytes wrapped(kN);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_RSAExportSessionKey(container, SGD_SM4_ECB, &blob, wrapped.data(), &size, &key),
            SAR_OK);
  // Kept at once, because the refused calls below are given the same variable.
  Keep(key);
  EXPECT_EQ(size, kN);
  Bytes opened = OpenSslCrypt(peer.get(), wrapped, true);
  EXPECT_EQ(opened.size(), 16u);
  // Both ends of the export are compared: what the peer opens with its private key and what the
  // token stores behind the handle.
  EXPECT_EQ(opened, TokenKey(key));
  EXPECT_EQ(static_cast<skf::HandleRecord*>(key)->algId, ULONG{SGD_SM4_ECB});

  // A key the token does not run, and a public key that is no key.
  EXPECT_EQ(SKF_RSAExportSessionKey(container, SGD_SM1_ECB, &blob, wrapped.data(), &size, &key),
            SAR_NOTSUPPORTYETERR);
  RSAPUBLICKEYBLOB even = blob;
  // Clears the lowest bit of the modulus. A product of two odd primes is odd, so an even modulus
  // cannot be an RSA key.
  even.Modulus[255] &= 0xFE;
  EXPECT_EQ(SKF_RSAExportSessionKey(container, SGD_SM4_ECB, &even, wrapped.data(), &size, &key),
            SAR_INDATAERR);
}

// A pair handed out whole: its blob is a consistent OpenSSL key, and raw operations with the
// caller's keys agree with OpenSSL's.
TEST_F(RsaTokenTest, AnExternalPairAndRawOperationsAgreeWithOpenSsl) {
  RSAPRIVATEKEYBLOB blob{};
  ASSERT_EQ(SKF_GenExtRSAKey(device, 1024, &blob), SAR_OK);
  EXPECT_EQ(blob.BitLen, 1024u);
  // A 64-byte prime is right-aligned in its 128-byte field, so the first half must be zeros.
  EXPECT_EQ(Bytes(blob.Prime1, blob.Prime1 + kH), Bytes(kH, 0));
  OwnedKey key = KeyOfValues(blob.Modulus, blob.PublicExponent, kN, &blob);
  ASSERT_TRUE(key);

  // Filled with a marker to show how far the call writes.
  Bytes raw(sizeof(RSAPRIVATEKEYBLOB), 0xEE);
  ASSERT_EQ(GenExtRSAKey_Raw(device, 1024, raw.data()), SAR_OK);
  // For n = 128 and h = 64 that is 4 + 256 + 320 = 580 bytes, at 0 to 579, so byte 580 must still
  // hold the marker.
  EXPECT_EQ(raw[580], 0xEE) << "the packed answer is 4 + 2n + 5h bytes";

  Bytes input = Pattern(kN);
  input[0] = 0x01; // below the modulus
  Bytes signedBlock(kN);
  ULONG size = 0;
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(device, &blob, input.data(), kN, signedBlock.data(), &size),
            SAR_OK);
  EXPECT_EQ(size, kN);
  // Raw RSA uses no random padding, so the two results can be compared byte for byte.
  EXPECT_EQ(signedBlock, OpenSslCrypt(key.get(), input, true, RSA_NO_PADDING));

  RSAPUBLICKEYBLOB pub = PublicBlob(key.get());
  Bytes back(kN);
  size = 0;
  // The public operation undoes the private one and must give back the input, including its first
  // byte 0x01.
  ASSERT_EQ(SKF_ExtRSAPubKeyOperation(device, &pub, signedBlock.data(), kN, back.data(), &size),
            SAR_OK);
  EXPECT_EQ(size, kN);
  EXPECT_EQ(back, input);
  // The size alone, from the token's answer.
  size = 0;
  ASSERT_EQ(SKF_ExtRSAPubKeyOperation(device, &pub, signedBlock.data(), kN, nullptr, &size),
            SAR_OK);
  EXPECT_EQ(size, kN);

  // Input at or above the modulus is no number the key can take.
  Bytes tooBig(kN, 0xFF);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device, &pub, tooBig.data(), kN, back.data(), &size),
            SAR_INDATAERR);
}

} // namespace
} // namespace kavu::test
