// SPDX-License-Identifier: Apache-2.0
// Private keys brought into a container through the SKF import calls: an RSA key becomes the
// signing pair of a new (or empty) container in plain, or the encryption pair of a container
// with an RSA signing pair, wrapped under an SM4 key that is itself encrypted to the signing
// pair; an SM2 key becomes the encryption pair of a container with an SM2 signing pair, in the
// envelope SKF_ImportECCKeyPair takes.
#include "mechanisms.h"
#include "module.h"
#include "object_create.h"
#include "results.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

namespace kavu::p11 {
namespace {

// Moves a private key from a PKCS #11 template into a token container and returns the handle of
// the new private key object. ImportPrivateKey checks the template, reads the key into local
// holders, looks at which pairs the container already has and picks one of three routes: a plain
// RSA import, a wrapped RSA import or an SM2 envelope. The two wrapped routes share a pattern: a
// fresh SM4 key encrypts the private key on the host, and the container's signing public key
// encrypts that SM4 key. The slot's object list must be refreshed before the choice and extended
// after the import.
constexpr std::size_t kSm4Key = 16;
constexpr std::size_t kEccField = 64;
constexpr std::size_t kRsaField = MAX_RSA_MODULUS_LEN;
constexpr std::size_t kCrtField = MAX_RSA_MODULUS_LEN / 2;

// Without padding the input must be whole 16-byte blocks, or EVP_EncryptFinal_ex fails and the
// result is nullopt. The 16 spare bytes of the buffer leave room for the block that padding can
// add.
std::optional<Bytes> Sm4EcbOnHost(const Secret& key, ByteSpan in, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  Bytes out(in.size() + 16);
  int n = 0, last = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + n, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

CK_RV NewSm4Key(Secret* key) {
  Bytes random(kSm4Key);
  if (RAND_priv_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return CKR_GENERAL_ERROR;
  key->assign(random);
  OPENSSL_cleanse(random.data(), random.size());
  return CKR_OK;
}

// A template value right-aligned into a field of the blob; false when it does not fit.
bool Place(CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_ATTRIBUTE_TYPE type, BYTE* field, std::size_t size,
           std::size_t valueSize) {
  const CK_ATTRIBUTE* a = FindInTemplate(t, n, type);
  if (a == nullptr || a->pValue == nullptr) return false;
  std::optional<Bytes> value = FixedSize(SpanOf(a->pValue, a->ulValueLen), valueSize);
  if (!value) return false;
  // The bytes in front of the value are not written and keep the zeros of the fresh blob. A
  // 128-byte modulus starts at offset kRsaField - 128.
  std::memcpy(field + size - valueSize, value->data(), valueSize);
  OPENSSL_cleanse(value->data(), value->size());
  return true;
}

struct PrivateRsa {
  RSAPRIVATEKEYBLOB blob{};
  // Clears the private key on every return path of the functions that hold one.
  ~PrivateRsa() { OPENSSL_cleanse(&blob, sizeof blob); }
};

CK_RV ReadRsaKey(CK_ATTRIBUTE_PTR t, CK_ULONG n, PrivateRsa* key) {
  // Checked ahead of the values so that an absent attribute is reported as an incomplete template;
  // Place returns the same false for absent and ill-sized ones.
  for (CK_ATTRIBUTE_TYPE type :
       {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
        CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
    if (FindInTemplate(t, n, type) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  }
  const CK_ATTRIBUTE* modulus = FindInTemplate(t, n, CKA_MODULUS);
  std::optional<Bytes> stripped =
      FixedSize(SpanOf(modulus->pValue, modulus->ulValueLen), kRsaField);
  if (!stripped) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The bits of the modulus: the token takes 1024 and 2048.
  auto first = std::find_if(stripped->begin(), stripped->end(), [](std::uint8_t b) { return b; });
  const std::size_t bytes = static_cast<std::size_t>(stripped->end() - first);
  // The top bit must be set, so 128 bytes mean exactly 1024 bits. An all-zero modulus gives bytes
  // == 0 and fails the size test first, which keeps *first from being read at the end of the
  // buffer.
  if ((bytes != 128 && bytes != 256) || (*first & 0x80) == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  RSAPRIVATEKEYBLOB& b = key->blob;
  b.AlgID = SGD_RSA;
  b.BitLen = static_cast<ULONG>(bytes * 8);
  // The primes and CRT values are half as long as the modulus: 64 bytes for a 1024-bit key.
  const std::size_t h = bytes / 2;
  const bool fits = Place(t, n, CKA_MODULUS, b.Modulus, kRsaField, bytes) &&
                    Place(t, n, CKA_PUBLIC_EXPONENT, b.PublicExponent, MAX_RSA_EXPONENT_LEN,
                          MAX_RSA_EXPONENT_LEN) &&
                    Place(t, n, CKA_PRIVATE_EXPONENT, b.PrivateExponent, kRsaField, bytes) &&
                    Place(t, n, CKA_PRIME_1, b.Prime1, kCrtField, h) &&
                    Place(t, n, CKA_PRIME_2, b.Prime2, kCrtField, h) &&
                    Place(t, n, CKA_EXPONENT_1, b.Prime1Exponent, kCrtField, h) &&
                    Place(t, n, CKA_EXPONENT_2, b.Prime2Exponent, kCrtField, h) &&
                    Place(t, n, CKA_COEFFICIENT, b.Coefficient, kCrtField, h);
  return fits ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// The SM2 scalar of the template and its public point.
CK_RV ReadSm2Key(CK_ATTRIBUTE_PTR t, CK_ULONG n, Secret* scalar, PublicKey* pub) {
  const CK_ATTRIBUTE* params = FindInTemplate(t, n, CKA_EC_PARAMS);
  // The curve may be left out, but one that is given has to be SM2.
  if (params != nullptr &&
      (params->pValue == nullptr ||
       CurveOfParams(SpanOf(params->pValue, params->ulValueLen)) != KeyKind::kSm2)) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const CK_ATTRIBUTE* value = FindInTemplate(t, n, CKA_VALUE);
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  std::optional<Bytes> d =
      value->pValue ? FixedSize(SpanOf(value->pValue, value->ulValueLen), kSm2Size) : std::nullopt;
  if (!d) return CKR_ATTRIBUTE_VALUE_INVALID;
  scalar->assign(*d);
  OPENSSL_cleanse(d->data(), d->size());

  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  BIGNUM* k = BN_bin2bn(scalar->data(), static_cast<int>(scalar->size()), nullptr);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  // The chain tests each allocation before using it, and accepts only 0 < k < order. The public
  // point is computed as k times the generator, so the template need not supply it.
  bool ok = group && point && k && x && y && !BN_is_zero(k) &&
            BN_cmp(k, EC_GROUP_get0_order(group)) < 0 &&
            EC_POINT_mul(group, point, k, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_get_affine_coordinates(group, point, x, y, nullptr) == 1;
  if (ok) {
    pub->kind = KeyKind::kSm2;
    pub->bits = 256;
    pub->x.assign(kSm2Size, 0);
    pub->y.assign(kSm2Size, 0);
    // Padded to full width, as a coordinate with leading zero bytes would otherwise come out
    // short.
    BN_bn2binpad(x, pub->x.data(), kSm2Size);
    BN_bn2binpad(y, pub->y.data(), kSm2Size);
  }
  // The scalar is cleared before its memory is released; x and y are public. These calls accept
  // null, so a partly failed setup is released here too.
  BN_clear_free(k);
  BN_free(x);
  BN_free(y);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return ok ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// Failures come back by two ways: a host-side one in *rv with SAR_OK returned, a token one as the
// returned status. The caller has to look at rv first.
ULONG ImportWrappedRsa(const SkfApi& skf, HCONTAINER h, const PublicKey& signing,
                       const PrivateRsa& key, CK_RV* rv) {
  Secret sm4;
  if ((*rv = NewSm4Key(&sm4)) != CKR_OK) return SAR_OK;
  std::optional<Bytes> wrapped = RsaEncryptOnHost(signing, sm4.span());
  std::optional<Bytes> encrypted = Sm4EcbOnHost(
      sm4, ByteSpan(reinterpret_cast<const std::uint8_t*>(&key.blob), sizeof key.blob), true);
  if (!wrapped || !encrypted) {
    *rv = CKR_GENERAL_ERROR;
    return SAR_OK;
  }
  return skf.SKF_ImportRSAKeyPair(h, SGD_SM4_ECB, wrapped->data(),
                                  static_cast<ULONG>(wrapped->size()), encrypted->data(),
                                  static_cast<ULONG>(encrypted->size()));
}

ULONG ImportEnvelopedSm2(Module& m, Slot& slot, HCONTAINER h, const PublicKey& signing,
                         const Secret& scalar, const PublicKey& pub, CK_RV* rv) {
  Secret sm4;
  if ((*rv = NewSm4Key(&sm4)) != CKR_OK) return SAR_OK;
  // The scalar fills the last kSm2Size bytes of a zeroed 64-byte field. Those are four whole
  // blocks, so encryption without padding gives 64 bytes again, just what cbEncryptedPriKey
  // receives below.
  Bytes field(kEccField, 0);
  std::copy(scalar.span().begin(), scalar.span().end(), field.end() - kSm2Size);
  std::optional<Bytes> encryptedKey = Sm4EcbOnHost(sm4, field, false);
  OPENSSL_cleanse(field.data(), field.size());
  if (!encryptedKey) {
    *rv = CKR_GENERAL_ERROR;
    return SAR_OK;
  }
  Bytes cipher;
  if ((*rv = Sm2EncryptOnToken(m, slot, signing, sm4.span(), &cipher)) != CKR_OK) return SAR_OK;
  // ECCCipherBlob is the last part and varies in length with the ciphertext, so the buffer is
  // sized from its offset plus cipher.size() rather than from sizeof.
  Bytes envelope(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + cipher.size(), 0);
  auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data());
  e->Version = 1;
  e->ulSymmAlgID = SGD_SM4_ECB;
  e->ulBits = 256;
  std::memcpy(e->cbEncryptedPriKey, encryptedKey->data(), kEccField);
  const ECCPUBLICKEYBLOB blob = EccBlob(pub);
  std::memcpy(&e->PubKey, &blob, sizeof blob);
  std::memcpy(envelope.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), cipher.data(),
              cipher.size());
  return m.skf().SKF_ImportECCKeyPair(h, e);
}

} // namespace

CK_RV ImportPrivateKey(Module& m, Slot& slot, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                       CK_OBJECT_HANDLE* out) {
  std::optional<CK_ULONG> keyType;
  if (CK_RV rv = TemplateUlong(t, n, CKA_KEY_TYPE, &keyType); rv != CKR_OK) return rv;
  if (!keyType) return CKR_TEMPLATE_INCOMPLETE;
  if (*keyType != CKK_RSA && *keyType != CKK_KAVU_SM2) return CKR_ATTRIBUTE_VALUE_INVALID;
  const KeyKind kind = *keyType == CKK_RSA ? KeyKind::kRsa : KeyKind::kSm2;
  std::optional<std::string> name = TemplateText(t, n, CKA_LABEL);
  if (!name) return CKR_TEMPLATE_INCOMPLETE;
  if (CK_RV rv = KeyContainerName(m, slot, t, n, nullptr, 0, &*name); rv != CKR_OK) return rv;
  PrivateRsa rsa;
  Secret scalar;
  PublicKey pub;
  // The key is read before the login test, so a faulty template is reported even when the user is
  // not logged in.
  if (CK_RV rv = kind == KeyKind::kRsa ? ReadRsaKey(t, n, &rsa) : ReadSm2Key(t, n, &scalar, &pub);
      rv != CKR_OK) {
    return rv;
  }
  if (slot.login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;

  // Where the key can go: the signing pair of a container without keys, or the encryption pair
  // beside a signing pair of its kind.
  if (CK_RV rv = m.refreshObjects(slot); rv != CKR_OK) return rv;
  const CK_OBJECT_HANDLE signing = slot.handleOf(Thing::kPublicKey, *name, true);
  const bool hasSigning = signing != CK_INVALID_HANDLE;
  const bool hasEncryption = slot.handleOf(Thing::kPublicKey, *name, false) != CK_INVALID_HANDLE;
  const SkfApi& skf = m.skf();
  CK_RV rv = CKR_OK;
  ULONG sar = SAR_OK;
  bool signaturePair = false;
  if (!hasSigning && !hasEncryption) {
    // An SM2 key travels only in an envelope encrypted to a signing pair, which a container
    // without keys cannot offer.
    if (kind != KeyKind::kRsa) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (skf.SKF_ImportRSAKey == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    bool made = false;
    HCONTAINER h = nullptr;
    if ((rv = OpenKeyContainer(m, slot, *name, &made, &h)) != CKR_OK) {
      UndoContainer(m, slot, *name, made);
      return rv;
    }
    sar = skf.SKF_ImportRSAKey(h, &rsa.blob, 1);
    if (sar != SAR_OK) {
      rv = m.skfFailure(slot, sar);
      // With the device gone there is no container left to reach, so the undo is skipped.
      // Otherwise made tells UndoContainer what OpenKeyContainer did.
      if (rv != CKR_DEVICE_REMOVED) UndoContainer(m, slot, *name, made);
      return rv;
    }
    signaturePair = true;
  } else {
    // Refuses a container that already has an encryption pair, so an existing one is not replaced,
    // and one that has no signing pair to encrypt to.
    if (!hasSigning || hasEncryption) return CKR_ATTRIBUTE_VALUE_INVALID;
    const Object& signingKey = *slot.objects.at(signing);
    // An RSA key needs an RSA signing pair and an SM2 key an SM2 one, since each wrapping uses
    // that pair's own algorithm.
    if (signingKey.key.kind != kind) return CKR_ATTRIBUTE_VALUE_INVALID;
    const PublicKey signingPub = signingKey.key;
    HCONTAINER h = nullptr;
    if ((rv = m.container(slot, *name, &h)) != CKR_OK) return rv;
    sar = kind == KeyKind::kRsa ? ImportWrappedRsa(skf, h, signingPub, rsa, &rv)
                                : ImportEnvelopedSm2(m, slot, h, signingPub, scalar, pub, &rv);
    if (rv != CKR_OK) return rv;
    if (sar != SAR_OK) return m.skfFailure(slot, sar);
  }
  // The new pair gets its handle only once the container's objects are added to the slot.
  if ((rv = m.addContainerObjects(slot, *name)) != CKR_OK) return rv;
  *out = slot.handleOf(Thing::kPrivateKey, *name, signaturePair);
  // The import has succeeded on the token by now; a private key that still cannot be found is
  // reported as a device error.
  return *out != CK_INVALID_HANDLE ? CKR_OK : CKR_DEVICE_ERROR;
}

} // namespace kavu::p11
