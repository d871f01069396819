// SPDX-License-Identifier: Apache-2.0
// ECC encryption, session-key export, key agreement, Diffie-Hellman and public-key export
// against the software token, with OpenSSL outside the token as the reference: ciphertexts made
// by one side are opened by the other, and the keys the token keeps are looked at in its RAM.
#include "app_e2e_fixture.h"
#include "container_store.h"
#include "openssl_reference.h"
#include "session_key_store.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"
#include "test_bytes.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

namespace kavu::test {
namespace {

// Checks the token's elliptic-curve calls against calculations made outside it. The helpers turn
// OpenSSL keys into the API's blobs and ciphertext blobs into DER, and repeat the 192-bit
// decryption and the SM2 key exchange with plain curve arithmetic. The fixture verifies the user
// PIN, creates containers, puts key pairs straight into the token's store and reads session keys
// back from its RAM, since the calls give out handles to them. Tests let one side encrypt or agree
// and the other open or recompute, so an error shared by both halves of the token would still
// show.
Bytes Slice(const void* from, std::size_t at, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(from) + at;
  return Bytes(p, p + n);
}

Bytes KeyParam(const EVP_PKEY* key, const char* name, std::size_t size) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &b), 1);
  Bytes out(size);
  // Pads with leading zeros to the fixed size, since a value may be shorter than its field. The
  // RSA exponent 65537 asked for as 4 bytes comes out as 00 01 00 01.
  BN_bn2binpad(b, out.data(), static_cast<int>(size));
  BN_free(b);
  return out;
}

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
  // The fields are 64 bytes wide and big-endian: for 256 bits n is 32 and the value starts at 32,
  // for 192 bits n is 24 and it starts at 40. The zeros in front come from the initialiser, and a
  // test compares them too.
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
  // The order of the sequence is x, y, hash, ciphertext, with the first two as integers and the
  // others as octet strings; OpenSSL's SM2 decryption expects this layout.
  STACK_OF(ASN1_TYPE)* items = sk_ASN1_TYPE_new_null();
  for (const BYTE* coordinate : {blob.XCoordinate, blob.YCoordinate}) {
    BIGNUM* v = BN_bin2bn(coordinate + 32, 32, nullptr);
    ASN1_TYPE* t = ASN1_TYPE_new();
    // ASN1_TYPE_set takes over the value it is given, and the stack then holds the item, so the
    // final pop_free releases all of it. The BIGNUM was only read and is freed on its own.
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

Bytes OpenSslDecrypt(EVP_PKEY* key, const Bytes& der) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  std::size_t size = 0;
  // The first call only gives an upper bound for the plaintext size; the second stores the real
  // size, which the resize below cuts to.
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, nullptr, &size, der.data(), der.size()), 1);
  Bytes out(size);
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &size, der.data(), der.size()), 1);
  out.resize(size);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// ---- Outside references built on OpenSSL's curve arithmetic.

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using OwnedBn = std::unique_ptr<BIGNUM, BnDeleter>;
struct PointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using OwnedPoint = std::unique_ptr<EC_POINT, PointDeleter>;
struct GroupDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};

OwnedBn BnOf(const Bytes& bytes) {
  return OwnedBn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}
Bytes BytesOf(const BIGNUM* b, std::size_t n) {
  Bytes out(n);
  BN_bn2binpad(b, out.data(), static_cast<int>(n));
  return out;
}

// One curve's points as X || Y of n bytes each.
struct RefCurve {
  explicit RefCurve(int nid) : group(EC_GROUP_new_by_curve_name(nid)) {
    // Rounds the field size up to whole bytes: (256 + 7) / 8 = 32, (192 + 7) / 8 = 24.
    n = static_cast<std::size_t>(EC_GROUP_get_degree(group.get()) + 7) / 8;
  }
  OwnedPoint Point(const Bytes& xy) const {
    OwnedPoint p(EC_POINT_new(group.get()));
    OwnedBn x = BnOf(Slice(xy.data(), 0, n)), y = BnOf(Slice(xy.data(), n, n));
    // OpenSSL refuses coordinates that are not on the curve, so this also checks the points the
    // token made.
    EXPECT_EQ(EC_POINT_set_affine_coordinates(group.get(), p.get(), x.get(), y.get(), nullptr), 1);
    return p;
  }
  Bytes Coordinates(const EC_POINT* p) const {
    OwnedBn x(BN_new()), y(BN_new());
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), p, x.get(), y.get(), nullptr), 1);
    return Concat({BytesOf(x.get(), n), BytesOf(y.get(), n)});
  }
  // k·G + l·P.
  OwnedPoint Mul(const BIGNUM* k, const EC_POINT* p = nullptr, const BIGNUM* l = nullptr) const {
    OwnedPoint r(EC_POINT_new(group.get()));
    // A null k leaves out the generator term, and a null p with a null l the other one. Mul(r) is
    // therefore r·G, and Mul(nullptr, P, d) is d·P.
    EXPECT_EQ(EC_POINT_mul(group.get(), r.get(), k, p, l, nullptr), 1);
    return r;
  }
  const BIGNUM* Order() const { return EC_GROUP_get0_order(group.get()); }

  std::unique_ptr<EC_GROUP, GroupDeleter> group;
  std::size_t n = 0;
};

Bytes Sm3Of(const Bytes& data) {
  Bytes out(32);
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sm3(), nullptr), 1);
  return out;
}

// KDF(Z, klen) of SM2: SM3(Z || ct) for ct = 1, 2, ... as 32-bit big-endian numbers.
Bytes Sm3KdfOf(const Bytes& z, std::size_t size) {
  Bytes out;
  // The counter is one byte and the other three stay zero, so this serves sizes up to 255 * 32 =
  // 8160 bytes. For 48 bytes it makes two blocks, 64 bytes, of which the resize keeps the first
  // 48.
  for (std::uint8_t ct = 1; out.size() < size; ++ct) {
    Bytes block = Concat({z, {0, 0, 0, ct}});
    Bytes digest = Sm3Of(block);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(size);
  return out;
}

// The 192-bit ciphertext opened outside the token: cipher XOR KDF(x || y of d·C1).
Bytes OpenP192(const EVP_PKEY* key, const ECCCIPHERBLOB& blob, std::size_t size) {
  RefCurve curve(NID_X9_62_prime192v1);
  OwnedPoint c1 =
      curve.Point(Concat({Slice(blob.XCoordinate, 40, 24), Slice(blob.YCoordinate, 40, 24)}));
  OwnedBn d = BnOf(KeyParam(key, OSSL_PKEY_PARAM_PRIV_KEY, 24));
  // The private key times the ciphertext's point gives the same shared point the sender had, and
  // the mask comes from its 48 coordinate bytes. No hash is checked here: a wrong key simply gives
  // wrong bytes.
  Bytes mask = Sm3KdfOf(curve.Coordinates(curve.Mul(nullptr, c1.get(), d.get()).get()), size);
  Bytes plain = Slice(blob.Cipher, 0, size);
  for (std::size_t i = 0; i < size; ++i)
    plain[i] ^= mask[i];
  return plain;
}

// One side of the SM2 key exchange as the public standard defines it, for a 16-byte key.
struct Sm2ExchangeSide {
  const EVP_PKEY* own;   // d and P
  Bytes ownTemporary;    // r (32 bytes)
  const EVP_PKEY* peer;  // P of the other side
  Bytes peerTemporaryXY; // R of the other side
  // Held by role and not by side, because both sides must hash the initiator's ID first.
  Bytes initiatorId, responderId;
  bool initiator;
};

Bytes UserZ(const RefCurve& curve, const Bytes& id, const EVP_PKEY* key) {
  OwnedBn p(BN_new()), a(BN_new()), b(BN_new());
  EC_GROUP_get_curve(curve.group.get(), p.get(), a.get(), b.get(), nullptr);
  // The ID length counts in bits and goes first, high byte first: 18 characters give 144, written
  // 00 90. It has to fit 16 bits, so an ID can have at most 8191 bytes.
  auto entl = static_cast<std::uint16_t>(id.size() * 8);
  return Sm3Of(Concat({{static_cast<std::uint8_t>(entl >> 8), static_cast<std::uint8_t>(entl)},
                       id,
                       BytesOf(a.get(), 32),
                       BytesOf(b.get(), 32),
                       curve.Coordinates(EC_GROUP_get0_generator(curve.group.get())),
                       KeyParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32),
                       KeyParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32)}));
}

// x̄ = 2^w + (x & (2^w - 1)) with w = ceil(ceil(log2 n) / 2) - 1 = 127.
OwnedBn ReducedXOf(const Bytes& pointXY) {
  OwnedBn x = BnOf(Slice(pointXY.data(), 0, 32));
  // Keeps bits 0 to 126; the next line sets bit 127, which adds 2^127. For a number already
  // shorter than 127 bits the mask fails and leaves it as it is, which is the wanted value anyway.
  BN_mask_bits(x.get(), 127);
  BN_set_bit(x.get(), 127);
  return x;
}

Bytes Sm2ExchangeKey(const Sm2ExchangeSide& side) {
  RefCurve curve(NID_sm2);
  OwnedBn d = BnOf(KeyParam(side.own, OSSL_PKEY_PARAM_PRIV_KEY, 32));
  OwnedBn r = BnOf(side.ownTemporary);
  Bytes ownR = curve.Coordinates(curve.Mul(r.get()).get());
  OwnedBn t(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  // t = (d + x̄·r) mod n, with x̄ taken from the own temporary point: the product first, then the
  // private key is added.
  BN_mod_mul(t.get(), ReducedXOf(ownR).get(), r.get(), curve.Order(), ctx);
  BN_mod_add(t.get(), t.get(), d.get(), curve.Order(), ctx);
  BN_CTX_free(ctx);
  // [t](P_peer + [x̄_peer] R_peer); the cofactor of SM2 is 1.
  OwnedPoint peer = curve.Point(Concat({KeyParam(side.peer, OSSL_PKEY_PARAM_EC_PUB_X, 32),
                                        KeyParam(side.peer, OSSL_PKEY_PARAM_EC_PUB_Y, 32)}));
  OwnedPoint peerR = curve.Point(side.peerTemporaryXY);
  OwnedPoint sum = curve.Mul(nullptr, peerR.get(), ReducedXOf(side.peerTemporaryXY).get());
  EC_POINT_add(curve.group.get(), sum.get(), sum.get(), peer.get(), nullptr);
  // Both sides reach one point: with t_A and t_B as the two scalars, P_B + x̄_B·R_B is t_B·G, so A
  // gets t_A·t_B·G and B gets the same product the other way round.
  OwnedPoint shared = curve.Mul(nullptr, sum.get(), t.get());
  const EVP_PKEY* initiatorKey = side.initiator ? side.own : side.peer;
  const EVP_PKEY* responderKey = side.initiator ? side.peer : side.own;
  // The key hashes x || y || Z of the initiator || Z of the responder. The order goes by role, so
  // the two sides feed in the same bytes; 16 bytes come from the first SM3 block.
  return Sm3KdfOf(
      Concat({curve.Coordinates(shared.get()), UserZ(curve, side.initiatorId, initiatorKey),
              UserZ(curve, side.responderId, responderKey)}),
      16);
}

class EccExchangeTokenTest : public TokenE2eTest {
protected:
  EccExchangeTokenTest() {
    app = Create();
    EXPECT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  }
  ~EccExchangeTokenTest() override {
    // Handles are closed first, then the containers they were made from.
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
    // The handle is the library's own record, so its container ID leads to the row in the store of
    // the token at E. The row comes back as a copy, an empty one if the ID is not found.
    auto row =
        softtoken::FindContainerById(tokens.token('E').store(), TokenId(record->containerId));
    EXPECT_TRUE(row.has_value());
    return row.value_or(softtoken::ContainerRow{});
  }
  // Puts a key pair into the container through the token's store.
  void Install(HCONTAINER container, softtoken::KeyUsage usage, const EVP_PKEY* key) {
    // The row is looked up for each call, so installing a second pair starts from the row with the
    // first pair in it.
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
    // Session keys are found by application, container and key ID together. A key that is not
    // found gives empty bytes, and two empty results would compare equal, so check for 16 bytes
    // before comparing two keys.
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
    // Null output asks for the length alone; the second call then stores the length it really
    // wrote.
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
  // One flipped bit changes the plaintext, so the hash in the blob no longer matches. The filler
  // in out shows that a refused call hands over nothing.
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
  EXPECT_EQ(OpenP192(a.get(), *cipher, 48), plain);
  Bytes opened(48);
  ULONG length = 0;
  ASSERT_EQ(SKF_ExtECCDecrypt(device, &privA, cipher, opened.data(), &length), SAR_OK);
  EXPECT_EQ(length, 48u);
  EXPECT_EQ(opened, plain);

  Bytes ab(48), ba(48);
  ULONG abLen = 48, baLen = 48;
  // Each side uses its own private key with the other's public key; a·B and b·A are the same
  // point. The result is X || Y, 24 bytes each.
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
  // EVP_PKEY_derive yields the X coordinate alone, so the first 24 of the 48 bytes are compared.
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

// The zero padding behind a 192-bit exported key must not give the key away: opened outside
// with the recipient's key, the block is the token's key then zeros.
TEST_F(EccExchangeTokenTest, P192ExportedSessionKeyOpensWithTheRecipientsKey) {
  HCONTAINER container = NewContainer("exporter");
  OwnedKey recipient = NewP192Key();
  ECCPUBLICKEYBLOB pub = PublicBlob(recipient.get(), 192);
  Bytes blob(sizeof(ECCCIPHERBLOB) + 48);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &pub, cipher, &key), SAR_OK);
  Keep(key);
  ASSERT_EQ(cipher->CipherLen, 48u);
  // No hash comes with this 192-bit ciphertext, so the field is zero.
  EXPECT_EQ(Slice(cipher->HASH, 0, 32), Bytes(32, 0));
  // A zero XOR the mask shows the mask itself, so these 32 bytes reveal mask bytes 16 to 47. The
  // key lies under bytes 0 to 15, so the mask must not repeat.
  EXPECT_NE(Slice(cipher->Cipher, 16, 32), Bytes(32, 0));
  Bytes inToken = TokenKey(key);
  ASSERT_EQ(inToken.size(), 16u);
  EXPECT_EQ(OpenP192(recipient.get(), *cipher, 48), Concat({inToken, Bytes(32, 0)}));
}

TEST_F(EccExchangeTokenTest, PublicKeysOfTheContainersPairsAreExported) {
  HCONTAINER sm2 = NewContainer("sm2");
  OwnedKey signing = NewSm2Key(), encryption = NewSm2Key();
  // A container holds two pairs, one for signing, asked for with TRUE, and one for encryption,
  // asked for with FALSE. The installed keys differ, so a mixed-up flag shows in the comparison.
  Install(sm2, softtoken::KeyUsage::kSignature, signing.get());
  Install(sm2, softtoken::KeyUsage::kEncryption, encryption.get());
  for (auto [flag, key] : {std::pair{TRUE, signing.get()}, std::pair{FALSE, encryption.get()}}) {
    ULONG length = 0;
    ASSERT_EQ(SKF_ExportPublicKey(sm2, flag, nullptr, &length), SAR_OK);
    ASSERT_EQ(length, sizeof(ECCPUBLICKEYBLOB));
    ECCPUBLICKEYBLOB blob;
    ASSERT_EQ(SKF_ExportPublicKey(sm2, flag, reinterpret_cast<BYTE*>(&blob), &length), SAR_OK);
    ECCPUBLICKEYBLOB expected = PublicBlob(key, 256);
    // Compares the whole struct, the zero padding included; the blob starts uninitialised, so the
    // call must write all of it.
    EXPECT_EQ(std::memcmp(&blob, &expected, sizeof(blob)), 0) << flag;
  }

  HCONTAINER rsa = NewContainer("rsa");
  // The bit count is read as a size_t from variable arguments, so a plain 1024, an int, would have
  // the wrong type.
  OwnedKey rsaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
  Install(rsa, softtoken::KeyUsage::kSignature, rsaKey.get());
  ULONG length = 0;
  ASSERT_EQ(SKF_ExportPublicKey(rsa, TRUE, nullptr, &length), SAR_OK);
  ASSERT_EQ(length, sizeof(RSAPUBLICKEYBLOB));
  RSAPUBLICKEYBLOB blob;
  ASSERT_EQ(SKF_ExportPublicKey(rsa, TRUE, reinterpret_cast<BYTE*>(&blob), &length), SAR_OK);
  EXPECT_EQ(blob.BitLen, 1024u);
  // A 1024-bit modulus is 128 bytes, right-aligned in the 256-byte field, so it begins at 128 and
  // zeros fill the front.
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
    // The exchange works with the encryption pairs. Both keys exist by now, as members are
    // initialised before the constructor body runs.
    Install(initiator, softtoken::KeyUsage::kEncryption, initiatorKey.get());
    Install(responder, softtoken::KeyUsage::kEncryption, responderKey.get());
  }

  // Runs the three calls; gives the initiator's and the responder's key handles.
  std::pair<HANDLE, HANDLE> Agree(Bytes initiatorId, Bytes responderId,
                                  Bytes initiatorSeenByResponder) {
    ECCPUBLICKEYBLOB initiatorTemp{}, responderTemp{};
    HANDLE agreement = nullptr;
    // Step one: the initiator's side makes a temporary key pair. Its public half comes out in the
    // blob, and the agreement handle is needed again in step three.
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(initiator, SGD_SM4_ECB, &initiatorTemp,
                                               initiatorId.data(),
                                               static_cast<ULONG>(initiatorId.size()), &agreement),
              SAR_OK);
    Keep(agreement);
    EXPECT_EQ(initiatorTemp.BitLen, 256u);
    ECCPUBLICKEYBLOB initiatorPub = PublicBlob(initiatorKey.get(), 256);
    ECCPUBLICKEYBLOB responderPub = PublicBlob(responderKey.get(), 256);
    HANDLE responderSide = nullptr, initiatorSide = nullptr;
    // Step two: the responder now has both public keys of the initiator, so one call makes its own
    // temporary pair and its session key. initiatorSeenByResponder is the name it believes, which
    // a test can make differ from the real one.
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
  // The initiator's ID goes into the key through Z, so another name gives another key. The three
  // calls still succeed, and the difference shows only when the keys are compared.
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
  // Cleared so that the check after the refused call shows that no handle was given out.
  key = nullptr;
  // The same arguments worked just before; the agreement is spent by its first use.
  EXPECT_NE(SKF_GenerateKeyWithECC(agreement, &responderPub, &responderTemp, id.data(), 2, &key),
            SAR_OK);
  EXPECT_EQ(key, nullptr);

  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(
      SKF_GenerateAgreementDataWithECC(initiator, SGD_SM4_ECB, &temp, id.data(), 2, &agreement),
      SAR_USER_NOT_LOGGED_IN);
}

// The token's key on either side matches the other side computed outside the token from the
// public definition of the exchange.
TEST_F(EccAgreementTest, EachSideMatchesTheExchangeComputedOutsideTheToken) {
  RefCurve curve(NID_sm2);
  Bytes alice = {'A', 'L', 'I', 'C', 'E', '1', '2', '3', '@',
                 'Y', 'A', 'H', 'O', 'O', '.', 'C', 'O', 'M'};
  Bytes bill = {'B', 'I', 'L', 'L', '4', '5', '6', '@', 'Y',
                'A', 'H', 'O', 'O', '.', 'C', 'O', 'M'};
  // Draws r below the curve's order and pads it to 32 bytes; its public point r·G goes into the
  // blob in the same right-aligned form as a key.
  auto temporary = [&](Bytes* r, ECCPUBLICKEYBLOB* blob) {
    OwnedBn k(BN_new());
    BN_rand_range(k.get(), curve.Order());
    *r = BytesOf(k.get(), 32);
    Bytes xy = curve.Coordinates(curve.Mul(k.get()).get());
    *blob = ECCPUBLICKEYBLOB{};
    blob->BitLen = 256;
    std::memcpy(blob->XCoordinate + 32, xy.data(), 32);
    std::memcpy(blob->YCoordinate + 32, xy.data() + 32, 32);
  };
  auto xyOf = [](const ECCPUBLICKEYBLOB& blob) {
    return Concat({Slice(blob.XCoordinate, 32, 32), Slice(blob.YCoordinate, 32, 32)});
  };
  ECCPUBLICKEYBLOB initiatorPub = PublicBlob(initiatorKey.get(), 256);
  ECCPUBLICKEYBLOB responderPub = PublicBlob(responderKey.get(), 256);

  // The token responds to an initiator played here.
  Bytes rA;
  ECCPUBLICKEYBLOB tempA{}, tempB{};
  temporary(&rA, &tempA);
  HANDLE responderSide = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(
                responder, SGD_SM4_ECB, &initiatorPub, &tempA, &tempB, bill.data(),
                static_cast<ULONG>(bill.size()), alice.data(), static_cast<ULONG>(alice.size()),
                &responderSide),
            SAR_OK);
  Keep(responderSide);
  // The calculation takes the initiator's part: its private key and rA are known here, while the
  // token has the responder's. Equal keys therefore come from two separate calculations.
  EXPECT_EQ(TokenKey(responderSide), Sm2ExchangeKey({initiatorKey.get(), rA, responderKey.get(),
                                                     xyOf(tempB), alice, bill, true}));

  // The token initiates, and a responder played here answers.
  ECCPUBLICKEYBLOB tokenTemp{};
  HANDLE agreement = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(initiator, SGD_SM4_ECB, &tokenTemp, alice.data(),
                                             static_cast<ULONG>(alice.size()), &agreement),
            SAR_OK);
  Keep(agreement);
  Bytes rB;
  temporary(&rB, &tempB);
  HANDLE initiatorSide = nullptr;
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &responderPub, &tempB, bill.data(),
                                   static_cast<ULONG>(bill.size()), &initiatorSide),
            SAR_OK);
  Keep(initiatorSide);
  // Now the responder's part, with false. The IDs keep their order, initiator then responder,
  // whichever side is computed.
  EXPECT_EQ(TokenKey(initiatorSide), Sm2ExchangeKey({responderKey.get(), rB, initiatorKey.get(),
                                                     xyOf(tokenTemp), alice, bill, false}));
}

} // namespace
} // namespace kavu::test
