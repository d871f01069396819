// SPDX-License-Identifier: Apache-2.0
// ECC keys and signatures against the software token, checked with OpenSSL outside it: a
// container's SM2 signature over SM3(Z || M) verifies as an SM2 signature of M, 192-bit ECDSA
// signatures verify on secp192r1, pairs handed out are whole, an enveloped encryption pair is
// kept only when it opens and matches, and private-key use needs the user PIN.
#include "app_e2e_fixture.h"
#include "container_store.h"
#include "openssl_reference.h"
#include "skf/container_record.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace kavu::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kId = "1234567812345678"; // the default SM2 signer ID
const std::string kMessage = "message signed in the token";

// One curve as both sides name it: algId selects it in the token's calls, group and keyType in
// OpenSSL. keyType also decides the scheme, since an "SM2" key signs with SM2 and an "EC" key with
// ECDSA.
struct Curve {
  ULONG algId;
  ULONG bits;
  const char* group;
  const char* keyType;
};
const Curve kSm2{SGD_SM2_1, 256, "SM2", "SM2"};
// prime192v1 is OpenSSL's name for secp192r1.
const Curve kP192{KAVU_ALG_ECC192, 192, "prime192v1", "EC"};

// Blob fields are 64 bytes with the big-endian value at the right end: 192 bits is bytes 40 to 63,
// 256 bits is bytes 32 to 63.
Bytes Value(const std::uint8_t* field, ULONG bits) {
  return Bytes(field + 64 - bits / 8, field + 64);
}
// Inverse of Value. The field is cleared first, so the bytes left of the value are zero; value
// must be at most 64 bytes long.
void PutValue(std::uint8_t* field, const Bytes& value) {
  std::memset(field, 0, 64);
  std::memcpy(field + 64 - value.size(), value.data(), value.size());
}
// Pads on the left to exactly n bytes. A number that happens to start with a zero byte keeps its
// width, which the hashing and the fixed-offset fields both depend on.
Bytes BnBytes(const BIGNUM* b, std::size_t n) {
  Bytes out(n);
  BN_bn2binpad(b, out.data(), static_cast<int>(n));
  return out;
}
Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Builds an OpenSSL key from raw coordinates: a public key, or a whole pair when d is given.
PKey KeyOf(const Curve& curve, const Bytes& x, const Bytes& y, const BIGNUM* d = nullptr) {
  // 0x04 marks an uncompressed point, x then y. The builder keeps pointers to pushed data until
  // OSSL_PARAM_BLD_to_param copies it, so point has to outlive that call.
  Bytes point = Cat({{0x04}, x, y});
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  if (d != nullptr) OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, curve.keyType, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return PKey(key);
}
PKey KeyOf(const ECCPUBLICKEYBLOB& blob, const Curve& curve) {
  return KeyOf(curve, Value(blob.XCoordinate, blob.BitLen), Value(blob.YCoordinate, blob.BitLen));
}
// Reads one number out of a key as n bytes. OpenSSL allocates b because it starts null, and it is
// wiped on release because it may be the private scalar.
Bytes KeyValue(const EVP_PKEY* key, const char* param, std::size_t n) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, param, &b);
  Bytes out = BnBytes(b, n);
  BN_clear_free(b);
  return out;
}
ECCPUBLICKEYBLOB BlobOf(const EVP_PKEY* key, ULONG bits) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = bits;
  PutValue(blob.XCoordinate, KeyValue(key, OSSL_PKEY_PARAM_EC_PUB_X, bits / 8));
  PutValue(blob.YCoordinate, KeyValue(key, OSSL_PKEY_PARAM_EC_PUB_Y, bits / 8));
  return blob;
}

// The SM2 signer preprocessing, computed here from the curve's parameters.
Bytes Sm2Digest(const ECCPUBLICKEYBLOB& pub, const std::string& message) {
  // Z is SM3 over the ID's length in bits, the ID, a, b, the generator and the public key, in that
  // order. Both signer and verifier must hash the same bytes, so each number goes in at its full
  // 32 bytes.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
  EC_GROUP_get_curve(group, nullptr, a, b, nullptr);
  EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr);
  // Two bytes, high byte first: the 16-character ID is 128 bits, giving 00 80.
  auto bits = static_cast<std::uint16_t>(kId.size() * 8);
  Bytes z = Digest(EVP_sm3(),
                   Cat({{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)},
                        Bytes(kId.begin(), kId.end()),
                        BnBytes(a, 32),
                        BnBytes(b, 32),
                        BnBytes(gx, 32),
                        BnBytes(gy, 32),
                        Value(pub.XCoordinate, 256),
                        Value(pub.YCoordinate, 256)}));
  for (BIGNUM* n : {a, b, gx, gy})
    BN_free(n);
  EC_GROUP_free(group);
  return Digest(EVP_sm3(), Cat({z, Bytes(message.begin(), message.end())}));
}

// Turns the blob's fixed-width r and s into the DER SEQUENCE of two INTEGERs that OpenSSL's verify
// calls take, for SM2 as well as ECDSA.
Bytes DerSignature(const ECCSIGNATUREBLOB& sig, ULONG bits) {
  Bytes r = Value(sig.r, bits), s = Value(sig.s, bits);
  ECDSA_SIG* der = ECDSA_SIG_new();
  // set0 hands both numbers over to der, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(der, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* out = nullptr;
  // With out null, i2d allocates the buffer itself, hence the OPENSSL_free after the copy.
  int size = i2d_ECDSA_SIG(der, &out);
  Bytes bytes(out, out + size);
  OPENSSL_free(out);
  ECDSA_SIG_free(der);
  return bytes;
}

// OpenSSL's verdict on an SM2 signature of the message itself, with the default ID.
bool OpenSslVerifiesSm2(const ECCPUBLICKEYBLOB& pub, const std::string& message,
                        const ECCSIGNATUREBLOB& sig) {
  PKey key = KeyOf(pub, kSm2);
  Bytes der = DerSignature(sig, 256);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestVerifyInit(md, &pctx, EVP_sm3(), nullptr, key.get());
  // The ID goes in after the init, which creates pctx, and before the message, because Z is hashed
  // ahead of it. pctx belongs to md and is freed with it.
  EVP_PKEY_CTX_set1_id(pctx, kId.data(), kId.size());
  int verdict =
      EVP_DigestVerify(md, der.data(), der.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  // Just 1 means a valid signature; a mismatch (0) and an error both come out as false.
  return verdict == 1;
}

// OpenSSL's verdict on a signature of a given digest (ECDSA, or SM2 without preprocessing).
bool OpenSslVerifiesDigest(const ECCPUBLICKEYBLOB& pub, const Curve& curve, const Bytes& digest,
                           const ECCSIGNATUREBLOB& sig) {
  PKey key = KeyOf(pub, curve);
  Bytes der = DerSignature(sig, curve.bits);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // No digest type is set on the context, so the digest is used as given: for SM2 it stands in the
  // place of SM3(Z || M).
  EVP_PKEY_verify_init(ctx);
  int verdict = EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size());
  EVP_PKEY_CTX_free(ctx);
  return verdict == 1;
}

ECCSIGNATUREBLOB OpenSslSign(EVP_PKEY* key, const Curve& curve, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  std::size_t size = 0;
  // The first call gives an upper bound for the DER length and the second the real one, since r
  // and s encode shorter when they are small. Parsing therefore uses size, not der.size().
  EVP_PKEY_sign(ctx, nullptr, &size, digest.data(), digest.size());
  Bytes der(size);
  EVP_PKEY_sign(ctx, der.data(), &size, digest.data(), digest.size());
  EVP_PKEY_CTX_free(ctx);
  const unsigned char* p = der.data();
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size));
  ECCSIGNATUREBLOB sig{};
  // get0 lends r and s, so they are copied out before parsed is freed.
  PutValue(sig.r, BnBytes(ECDSA_SIG_get0_r(parsed), curve.bits / 8));
  PutValue(sig.s, BnBytes(ECDSA_SIG_get0_s(parsed), curve.bits / 8));
  ECDSA_SIG_free(parsed);
  return sig;
}

PKey Generate(const Curve& curve) {
  // The SM2 key type implies its curve; EC has to be told the group.
  return PKey(curve.algId == SGD_SM2_1 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.group));
}

// Starts each test with the user logged in and one container without keys, and closes the
// containers it opened when the test ends. Tests reach the token through the SKF calls, and look
// into its store directly where a result must be checked behind the API.
class EccTokenTest : public TokenE2eTest {
protected:
  // Checks here are EXPECT because ASSERT returns from the function, which a constructor does not
  // allow.
  EccTokenTest() {
    app = Create();
    EXPECT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
    container = NewContainer("sign");
  }
  // Runs before the base fixture is torn down, so the handles are closed while what it holds still
  // exists.
  ~EccTokenTest() override {
    for (HCONTAINER c : containers_)
      SKF_CloseContainer(c);
  }
  HCONTAINER NewContainer(const char* name) {
    HCONTAINER c = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>(name), &c), SAR_OK);
    containers_.push_back(c);
    return c;
  }
  // The token's row of a container the library holds a handle of.
  softtoken::ContainerRow Row(HCONTAINER c) {
    // The handle points at the library's own record, whose IDs are in the opposite byte order to
    // the store's: 0x0102 in the record is looked up as 0x0201.
    const auto& record = *static_cast<const skf::ContainerRecord*>(c);
    auto swap = [](std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); };
    auto row = softtoken::FindContainer(tokens.token('E').store(),
                                        {swap(record.applicationId), swap(record.containerId)});
    EXPECT_TRUE(row.has_value());
    return row.value_or(softtoken::ContainerRow{});
  }
  // Reads the pair from the store without going through the PIN check, so it also works after the
  // login is cleared. Null means the container has no pair for that usage.
  softtoken::PKey StoredPair(HCONTAINER c, softtoken::KeyUsage usage) {
    return softtoken::ContainerKeyPair(tokens.token('E').store(), Row(c), usage);
  }

  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;

private:
  std::vector<HCONTAINER> containers_;
};

TEST_F(EccTokenTest, Sm2SignatureOfTheContainerKeyVerifiesWithOpenSslOutsideTheToken) {
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &pub), SAR_OK);
  EXPECT_EQ(pub.BitLen, 256u);
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
  EXPECT_EQ(type, 2u);

  Bytes digest = Sm2Digest(pub, kMessage);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(OpenSslVerifiesSm2(pub, kMessage, sig));
  // One more character gives another SM3(Z || M), so this shows that the signature is bound to the
  // message.
  EXPECT_FALSE(OpenSslVerifiesSm2(pub, kMessage + ".", sig));

  // The token's own verification agrees, and refuses another digest.
  EXPECT_EQ(SKF_ECCVerify(device, &pub, digest.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_ExtECCVerify(device, &pub, digest.data(), 32, &sig), SAR_OK);
  // A single changed bit in the digest must be enough for refusal.
  digest[0] ^= 1;
  EXPECT_EQ(SKF_ECCVerify(device, &pub, digest.data(), 32, &sig), SAR_FAIL);
  // SM2 signs exactly a 32-byte digest.
  EXPECT_EQ(SKF_ECCSignData(container, digest.data(), 20, &sig), SAR_INDATALENERR);
}

TEST_F(EccTokenTest, Ecc192SignatureOfTheContainerKeyVerifiesAsEcdsaOnSecp192r1) {
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenECCKeyPair(container, KAVU_ALG_ECC192, &pub), SAR_OK);
  EXPECT_EQ(pub.BitLen, 192u);
  // A 192-bit value fills the last 24 bytes of its 64-byte field, so the first 40 must be zero.
  EXPECT_EQ(Bytes(pub.XCoordinate, pub.XCoordinate + 40), Bytes(40, 0));

  // ECDSA on a 192-bit curve uses the leftmost 24 bytes of this 32-byte digest. Signer and
  // verifier must cut it the same way for the signature to hold.
  Bytes digest = Digest(EVP_sha256(), Bytes(kMessage.begin(), kMessage.end()));
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(Bytes(sig.r, sig.r + 40), Bytes(40, 0));
  EXPECT_TRUE(OpenSslVerifiesDigest(pub, kP192, digest, sig));
  EXPECT_EQ(SKF_ECCVerify(device, &pub, digest.data(), 32, &sig), SAR_OK);
  // The container's export gives the same blob, so it verifies the container's signatures.
  ECCPUBLICKEYBLOB exported{};
  // In: the room in the buffer. Out: the size written, checked below.
  ULONG length = sizeof exported;
  ASSERT_EQ(SKF_ExportPublicKey(container, TRUE, reinterpret_cast<BYTE*>(&exported), &length),
            SAR_OK);
  EXPECT_EQ(length, sizeof exported);
  EXPECT_EQ(std::memcmp(&exported, &pub, sizeof pub), 0);
  // Changes the lowest bit of s, leaving r, the key and the digest as they were.
  sig.s[63] ^= 1;
  EXPECT_EQ(SKF_ECCVerify(device, &pub, digest.data(), 32, &sig), SAR_FAIL);
}

TEST_F(EccTokenTest, ContainerKeysNeedTheUserPin) {
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &pub), SAR_OK);
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);

  // Any 32 bytes will do here: no Z goes into them, so the check further down is on the digest,
  // not on a message.
  Bytes digest(32, 7);
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF_ECCSignData(container, digest.data(), 32, &sig), SAR_USER_NOT_LOGGED_IN);
  // A separate blob, so pub still holds the first pair's key for the check after the new login.
  ECCPUBLICKEYBLOB other{};
  EXPECT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &other), SAR_USER_NOT_LOGGED_IN);
  // The pair made before is still the container's.
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &sig), SAR_OK);
  // Verifying against the first public key shows that the refused generation did not replace the
  // pair.
  EXPECT_TRUE(OpenSslVerifiesDigest(pub, kSm2, digest, sig));
  // A container without a pair has nothing to sign with.
  HCONTAINER empty = NewContainer("empty");
  EXPECT_EQ(SKF_ECCSignData(empty, digest.data(), 32, &sig), SAR_KEYNOTFOUNTERR);
}

TEST_F(EccTokenTest, ExternalPairsAreWholeAndCallerKeysSignAndVerify) {
  // The same steps run on both curves; the 32-byte digest suits SM2 as it is and is cut to 24
  // bytes by 192-bit ECDSA.
  for (const Curve& curve : {kSm2, kP192}) {
    SCOPED_TRACE(curve.bits);
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB pri{};
    ASSERT_EQ(SKF_GenExtECCKeyPair(device, curve.algId, &pub, &pri), SAR_OK);
    EXPECT_EQ(pri.BitLen, curve.bits);
    Bytes digest = Digest(EVP_sha256(), {1, 2, 3});

    // Signed with the handed-out scalar, verified by OpenSSL with the handed-out point.
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ExtECCSign(device, &pri, digest.data(), 32, &sig), SAR_OK);
    EXPECT_TRUE(OpenSslVerifiesDigest(pub, curve, digest, sig));

    // Signed by OpenSSL, verified by the token.
    PKey key = Generate(curve);
    ECCPUBLICKEYBLOB keyBlob = BlobOf(key.get(), curve.bits);
    ECCSIGNATUREBLOB theirs = OpenSslSign(key.get(), curve, digest);
    EXPECT_EQ(SKF_ExtECCVerify(device, &keyBlob, digest.data(), 32, &theirs), SAR_OK);
    // The same signature under the other pair's valid key is a plain mismatch, so the answer is
    // SAR_FAIL.
    EXPECT_EQ(SKF_ExtECCVerify(device, &pub, digest.data(), 32, &theirs), SAR_FAIL);

    // A point off the curve is not a key.
    keyBlob.YCoordinate[63] ^= 1;
    // For a given x just y and p - y lie on the curve, so moving y by one leaves it, barring a
    // negligible chance. The key itself is refused, with a different code from a bad signature.
    EXPECT_EQ(SKF_ECCVerify(device, &keyBlob, digest.data(), 32, &theirs), SAR_INVALIDPARAMERR);
  }
}

// ---- Enveloped key pairs.

// The SM2 ciphertext's parts from OpenSSL's DER form.
struct Sm2Cipher {
  // x and y are the ephemeral point, 32 bytes each; hash is the 32-byte SM3 check value; c is as
  // long as the plaintext.
  Bytes x, y, hash, c;
};
Sm2Cipher Sm2Encrypt(EVP_PKEY* key, const Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  std::size_t size = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &size, plain.data(), plain.size());
  Bytes der(size);
  EVP_PKEY_encrypt(ctx, der.data(), &size, plain.data(), plain.size());
  EVP_PKEY_CTX_free(ctx);
  const unsigned char* p = der.data();
  // The DER is a SEQUENCE of x, y, hash and ciphertext, read by position below. The lambdas copy
  // out of seq, so it can be freed before returning.
  STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(size));
  auto integer = [&](int i) {
    BIGNUM* b = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
    Bytes out = BnBytes(b, 32);
    BN_free(b);
    return out;
  };
  auto octets = [&](int i) {
    const ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
    return Bytes(s->data, s->data + s->length);
  };
  Sm2Cipher out{integer(0), integer(1), octets(2), octets(3)};
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out;
}

// An encryption pair enveloped for a container whose signing public key is `signing`: a fresh
// SM4 key under SM2, the scalar right-aligned in its field and enciphered whole in ECB.
struct EnvelopeFor {
  EnvelopeFor(const ECCPUBLICKEYBLOB& signing, EVP_PKEY* pair)
      : bytes(sizeof(ENVELOPEDKEYBLOB) + 16) {
    Bytes sm4Key(16);
    RAND_bytes(sm4Key.data(), 16);
    PKey signingKey = KeyOf(signing, kSm2);
    Sm2Cipher cipher = Sm2Encrypt(signingKey.get(), sm4Key);
    ENVELOPEDKEYBLOB& b = *get();
    b.Version = 1;
    b.ulSymmAlgID = SGD_SM4_ECB;
    b.ulBits = 256;
    // 32 zero bytes and then the 32-byte scalar, 64 bytes in all: four SM4 blocks.
    Bytes field(64, 0);
    Bytes d = KeyValue(pair, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    std::copy(d.begin(), d.end(), field.begin() + 32);
    Bytes enciphered = Sm4EcbEncrypt(sm4Key.data(), field);
    std::memcpy(b.cbEncryptedPriKey, enciphered.data(), 64);
    b.PubKey = BlobOf(pair, 256);
    PutValue(b.ECCCipherBlob.XCoordinate, cipher.x);
    PutValue(b.ECCCipherBlob.YCoordinate, cipher.y);
    std::memcpy(b.ECCCipherBlob.HASH, cipher.hash.data(), 32);
    b.ECCCipherBlob.CipherLen = static_cast<ULONG>(cipher.c.size());
    std::memcpy(b.ECCCipherBlob.Cipher, cipher.c.data(), cipher.c.size());
  }
  // Points into bytes, so it is valid while the envelope lives.
  ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data()); }
  Bytes bytes;
};

TEST_F(EccTokenTest, AnEnvelopedPairBecomesTheContainersEncryptionPair) {
  ECCPUBLICKEYBLOB signing{};
  ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &signing), SAR_OK);
  PKey pair = Generate(kSm2);
  EnvelopeFor envelope(signing, pair.get());
  ASSERT_EQ(SKF_ImportECCKeyPair(container, envelope.get()), SAR_OK);

  softtoken::PKey stored = StoredPair(container, softtoken::KeyUsage::kEncryption);
  ASSERT_NE(stored, nullptr);
  // EVP_PKEY_eq compares public parts, so the scalars are compared separately below.
  EXPECT_EQ(EVP_PKEY_eq(stored.get(), pair.get()), 1);
  EXPECT_EQ(KeyValue(stored.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32),
            KeyValue(pair.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
  // The signing pair stays and still signs.
  Bytes digest = Sm2Digest(signing, kMessage);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(OpenSslVerifiesSm2(signing, kMessage, sig));
}

TEST_F(EccTokenTest, AnEnvelopeThatDoesNotOpenOrMatchIsRefusedAndNothingKept) {
  ECCPUBLICKEYBLOB signing{};
  ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &signing), SAR_OK);
  PKey pair = Generate(kSm2);
  PKey stranger = Generate(kSm2);
  // Each case breaks one thing in an otherwise good envelope and names the error expected for it.
  struct Case {
    const char* what;
    std::function<void(ENVELOPEDKEYBLOB&)> spoil;
    ULONG result;
  };
  // The first three reach SAR_INDATAERR differently. With a stranger's public key the envelope
  // opens but the scalar does not match. A changed hash fails the SM2 decryption check. Byte 40 of
  // the enciphered key lies in the third SM4 block, bytes 32 to 47, which ECB deciphers to
  // garbage: the upper half of the scalar is wrong while the zero padding stays intact.
  const Case cases[] = {
      {"public key of another pair",
       [&](ENVELOPEDKEYBLOB& b) { b.PubKey = BlobOf(stranger.get(), 256); }, SAR_INDATAERR},
      {"cipher hash changed", [](ENVELOPEDKEYBLOB& b) { b.ECCCipherBlob.HASH[5] ^= 1; },
       SAR_INDATAERR},
      {"private key changed", [](ENVELOPEDKEYBLOB& b) { b.cbEncryptedPriKey[40] ^= 1; },
       SAR_INDATAERR},
      {"another symmetric cipher", [](ENVELOPEDKEYBLOB& b) { b.ulSymmAlgID = SGD_SM4_CBC; },
       SAR_NOTSUPPORTYETERR},
      {"a 192-bit pair", [](ENVELOPEDKEYBLOB& b) { b.ulBits = 192; }, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for every case, so one case's damage does not carry into the next.
    EnvelopeFor envelope(signing, pair.get());
    c.spoil(*envelope.get());
    EXPECT_EQ(SKF_ImportECCKeyPair(container, envelope.get()), c.result);
  }
  // Checked once after the loop: a pair kept by any of the cases would show here.
  EXPECT_EQ(StoredPair(container, softtoken::KeyUsage::kEncryption), nullptr);

  // An envelope needs a signing pair to open it, and the user PIN.
  EnvelopeFor envelope(signing, pair.get());
  HCONTAINER empty = NewContainer("empty");
  EXPECT_EQ(SKF_ImportECCKeyPair(empty, envelope.get()), SAR_KEYNOTFOUNTERR);
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(SKF_ImportECCKeyPair(container, envelope.get()), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(StoredPair(container, softtoken::KeyUsage::kEncryption), nullptr);
}

} // namespace
} // namespace kavu::test
