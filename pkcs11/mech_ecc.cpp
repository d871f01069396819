// SPDX-License-Identifier: Apache-2.0
// ECC: ECDSA on the 192-bit curve and SM2 signatures (over a prepared digest, or SM3 with the
// signer's Z value), SM2 encryption and decryption, all by the token; verification on the host.
// Signatures are r || s of the curve's size each; SM2 ciphertexts are the DER OpenSSL uses.
#include "mechanisms.h"
#include "module.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

namespace kavu::p11 {
namespace {

// Signs and decrypts on the token, encrypts there too, and verifies on the host, converting
// between SKF blobs and the r || s and DER forms that callers see. EcSigner, EcVerifier,
// Sm2Encryptor and Sm2Decryptor check the mechanism, key kind and parameter, then build an
// operation that is fed by update and finished by final. Signing and verifying share SignedDigest,
// so both work on the same bytes. Encryption runs through Sm2EncryptOnToken and then
// DerOfCipherBlob; decryption starts with CipherBlobOfDer, whose blob goes to the token.
constexpr std::size_t kEccField = 64;
// The length of the digest that CKM_KAVU_SM2 signs and of the hash inside an SM2 ciphertext.
constexpr std::size_t kHashSize = 32;
// A raw ECDSA input is a digest; the largest PKCS #11 knows is 64 bytes.
constexpr std::size_t kMaxEcdsaInput = 64;
// SM2 plaintexts the token decrypts: its answers carry at most 256 bytes.
constexpr std::size_t kMaxSm2Plain = 256;
constexpr std::size_t kMaxSm2Encrypt = 3900;
// ENTL, the ID's length in bits, has 16 bits.
constexpr std::size_t kMaxIdLength = 0xFFFF / 8;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

bool IsSm2Mechanism(CK_MECHANISM_TYPE m) {
  return m == CKM_KAVU_SM2 || m == CKM_KAVU_SM2_SM3;
}

// CK_UNAVAILABLE_INFORMATION stands for mechanisms whose caller brings a finished digest,
// CKM_ECDSA and CKM_KAVU_SM2 among them; SignedDigest then makes no hash.
CK_MECHANISM_TYPE HashOf(CK_MECHANISM_TYPE m) {
  switch (m) {
  case CKM_ECDSA_SHA1:
    return CKM_SHA_1;
  case CKM_ECDSA_SHA256:
    return CKM_SHA256;
  case CKM_KAVU_SM2_SM3:
    return CKM_KAVU_SM3;
  default:
    return CK_UNAVAILABLE_INFORMATION;
  }
}

// Z is computed over fixed-width values, so leading zeros have to stay. The number must fit in
// size bytes.
Bytes Padded(const BIGNUM* bn, std::size_t size) {
  Bytes out(size);
  BN_bn2binpad(bn, out.data(), static_cast<int>(size));
  return out;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) on the SM2 curve.
Bytes Sm2Z(const PublicKey& key, ByteSpan id) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                            EC_GROUP_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), BN_free), a(BN_new(), BN_free),
      b(BN_new(), BN_free), x(BN_new(), BN_free), y(BN_new(), BN_free);
  if (!group || !p || !a || !b || !x || !y ||
      EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(),
                                      y.get(), nullptr) != 1) {
    // Thrown and not returned, because this runs inside the SignedDigest constructor, which has no
    // result code to give.
    throw std::bad_alloc();
  }
  Bytes in;
  // The length is counted in bits, high byte first: a 16-byte ID gives 128, written as 00 80. IdOf
  // caps IDs at 8191 bytes, which is 65528 bits, so two bytes are enough.
  const std::size_t bits = id.size() * 8;
  in.push_back(static_cast<std::uint8_t>(bits >> 8));
  in.push_back(static_cast<std::uint8_t>(bits));
  in.insert(in.end(), id.begin(), id.end());
  // The SM2 standard fixes this order; a change would give a Z, and so signatures, that no other
  // implementation accepts.
  for (const BIGNUM* v : {a.get(), b.get(), x.get(), y.get()}) {
    Bytes value = Padded(v, kSm2Size);
    in.insert(in.end(), value.begin(), value.end());
  }
  // The coordinates of an SM2 PublicKey already have the full 32 bytes, so they need no padding.
  in.insert(in.end(), key.x.begin(), key.x.end());
  in.insert(in.end(), key.y.begin(), key.y.end());
  std::unique_ptr<Accumulator> sm3 = NewDigest(CKM_KAVU_SM3);
  Bytes z;
  if (sm3->update(in) != CKR_OK || sm3->final(&z) != CKR_OK) throw std::bad_alloc();
  return z;
}

// The digest the curve signs: made here for the hash-and-sign mechanisms, the caller's own
// otherwise; an ECDSA digest longer than the order counts by its leftmost bytes.
class SignedDigest {
public:
  SignedDigest(const CK_MECHANISM& m, const PublicKey& key, ByteSpan id)
      : mechanism_(m.mechanism), size_(ValueSize(key)),
        raw_(m.mechanism == CKM_KAVU_SM2 ? kHashSize : kMaxEcdsaInput) {
    // hash_ stays null for the raw mechanisms, and update and final choose their path by that
    // null.
    if (HashOf(mechanism_) != CK_UNAVAILABLE_INFORMATION) hash_ = NewDigest(HashOf(mechanism_));
    // Z has to go in before any message data, since the SM2 digest is SM3(Z || message).
    if (mechanism_ == CKM_KAVU_SM2_SM3) hash_->update(Sm2Z(key, id));
  }
  CK_RV update(ByteSpan data) { return hash_ ? hash_->update(data) : raw_.add(data); }
  CK_RV final(Bytes* out) {
    if (hash_) return hash_->final(out);
    *out = raw_.bytes();
    // SM2 takes exactly 32 bytes here, whereas a raw ECDSA input may have other lengths as long as
    // it isn't empty.
    if (mechanism_ == CKM_KAVU_SM2) return out->size() == kHashSize ? CKR_OK : CKR_DATA_LEN_RANGE;
    if (out->empty()) return CKR_DATA_LEN_RANGE;
    // On the 192-bit curve size_ is 24, so a raw 32-byte digest keeps its first 24 bytes, while a
    // 20-byte one goes through unchanged.
    if (out->size() > size_) out->resize(size_);
    return CKR_OK;
  }

private:
  CK_MECHANISM_TYPE mechanism_;
  std::size_t size_;
  Collected raw_;
  std::unique_ptr<Accumulator> hash_;
};

class EcSign final : public Accumulator {
public:
  EcSign(const CK_MECHANISM& m, const TokenKey& key, ByteSpan id)
      : key_(key), digest_(m, key.key, id) {}
  CK_RV update(ByteSpan data) override { return digest_.update(data); }
  CK_RV final(Bytes* out) override {
    Bytes digest;
    // The digest is finished before the container is opened, so input of a wrong length fails
    // without a signing call to the token.
    if (CK_RV rv = digest_.final(&digest); rv != CKR_OK) return rv;
    HANDLE container = nullptr;
    if (CK_RV rv = key_.open(&container); rv != CKR_OK) return rv;
    ECCSIGNATUREBLOB signature{};
    const ULONG sar = key_.module->skf().SKF_ECCSignData(
        container, digest.data(), static_cast<ULONG>(digest.size()), &signature);
    if (sar != SAR_OK) return key_.failure(sar);
    const std::size_t n = ValueSize(key_.key);
    // The token right-aligns r and s in 64-byte fields. For the 192-bit curve bytes 40 to 63 of
    // each are taken, 48 in all, which is what length() announces; SM2 gives 64.
    out->assign(signature.r + kEccField - n, signature.r + kEccField);
    out->insert(out->end(), signature.s + kEccField - n, signature.s + kEccField);
    return CKR_OK;
  }
  CK_ULONG length() const override { return 2 * ValueSize(key_.key); }

private:
  TokenKey key_;
  SignedDigest digest_;
};

// Keeps just the public key, as final works entirely with OpenSSL and needs no container.
class EcVerify final : public Verifier {
public:
  EcVerify(const CK_MECHANISM& m, const TokenKey& key, ByteSpan id)
      : key_(key.key), digest_(m, key.key, id) {}
  CK_RV update(ByteSpan data) override { return digest_.update(data); }
  CK_RV final(ByteSpan signature) override {
    Bytes digest;
    if (CK_RV rv = digest_.final(&digest); rv != CKR_OK) return rv;
    const std::size_t n = ValueSize(key_);
    // Both halves are read at fixed offsets below, so the length must be exactly 48 or 64 bytes.
    if (signature.size() != 2 * n) return CKR_SIGNATURE_LEN_RANGE;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(n), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + n, static_cast<int>(n), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s when it succeeds, after which freeing sig frees
    // them too. Until then each is freed by itself, and the free functions accept null.
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(sig);
      return CKR_HOST_MEMORY;
    }
    unsigned char* der = nullptr;
    // EVP_PKEY_verify expects the signature as DER, so the raw halves are encoded first.
    const int derSize = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EvpKey evp = ToEvp(key_);
    // ToEvp types the key as SM2 or EC, and the context picks the matching algorithm from it. The
    // digest is passed as it stands, with Z already hashed in where the mechanism calls for it.
    Ctx ctx(evp ? EVP_PKEY_CTX_new_from_pkey(nullptr, evp.get(), nullptr) : nullptr);
    // Only a completed verification that matches gives CKR_OK; a key or context that could not be
    // built counts as an invalid signature.
    const bool good = derSize > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                      EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derSize),
                                      digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    return good ? CKR_OK : CKR_SIGNATURE_INVALID;
  }

private:
  PublicKey key_;
  SignedDigest digest_;
};

CK_RV Sm2Encrypt(const TokenKey& key, ByteSpan plain, Bytes* cipher) {
  // Empty input would lead to a CipherLen of 0, which Sm2CipherInput refuses on the way back.
  if (plain.empty()) return CKR_DATA_LEN_RANGE;
  Bytes blob;
  if (CK_RV rv = Sm2EncryptOnToken(*key.module, *key.slot, key.key, plain, &blob); rv != CKR_OK)
    return rv;
  *cipher = DerOfCipherBlob(blob);
  return cipher->empty() ? CKR_DEVICE_ERROR : CKR_OK;
}

// The DER around an SM2 plaintext: two INTEGERs of up to 33 bytes, the hash, the lengths.
CK_ULONG Sm2Bound(const PublicKey&, std::size_t plain) {
  // 2 * 35 for the INTEGERs with their headers, 34 for the hash, and up to 4 each for the
  // ciphertext's header and the SEQUENCE's make 112.
  return plain + 112;
}

CK_RV Sm2CipherInput(const PublicKey&, const Bytes& der, Bytes* input) {
  Bytes blob = CipherBlobOfDer(der);
  if (blob.empty()) return CKR_ENCRYPTED_DATA_INVALID;
  ECCCIPHERBLOB head;
  // The blob is a plain byte buffer, so its fixed part is copied into a real struct before the
  // fields are read; the ciphertext behind it isn't needed for the check.
  std::memcpy(&head, blob.data(), offsetof(ECCCIPHERBLOB, Cipher));
  // An SM2 ciphertext part is as long as its plaintext, so CipherLen shows before the token is
  // asked whether the answer would fit in 256 bytes.
  if (head.CipherLen == 0 || head.CipherLen > kMaxSm2Plain) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  *input = std::move(blob);
  return CKR_OK;
}

// The signer ID of CKM_KAVU_SM2_SM3: the mechanism's parameter, or the default.
CK_RV IdOf(const CK_MECHANISM& m, Bytes* id) {
  // The other mechanisms have no ID, so any parameter is an error and *id stays as it was.
  if (m.mechanism != CKM_KAVU_SM2_SM3) {
    return m.ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
  }
  if (m.ulParameterLen == 0) {
    const char* text = KAVU_SM2_DEFAULT_ID;
    id->assign(text, text + std::strlen(text));
    return CKR_OK;
  }
  // 8191 bytes pass; 8192 would be 65536 bits, one more than ENTL can express.
  if (m.pParameter == nullptr || m.ulParameterLen > kMaxIdLength)
    return CKR_MECHANISM_PARAM_INVALID;
  const auto* p = static_cast<const std::uint8_t*>(m.pParameter);
  id->assign(p, p + m.ulParameterLen);
  return CKR_OK;
}

CK_RV CheckSignature(const CK_MECHANISM& m, const TokenKey& key, Bytes* id) {
  const bool sm2 = IsSm2Mechanism(m.mechanism);
  const bool ecdsa =
      m.mechanism == CKM_ECDSA || m.mechanism == CKM_ECDSA_SHA1 || m.mechanism == CKM_ECDSA_SHA256;
  if (!sm2 && !ecdsa) return CKR_MECHANISM_INVALID;
  // Each mechanism family is tied to one curve; the code after this relies on it when it takes
  // sizes from the key.
  if (key.key.kind != (sm2 ? KeyKind::kSm2 : KeyKind::kEc192)) return CKR_KEY_TYPE_INCONSISTENT;
  return IdOf(m, id);
}

CK_RV CheckSm2Cipher(const CK_MECHANISM& m, const TokenKey& key) {
  if (m.mechanism != CKM_KAVU_SM2_ENCRYPT) return CKR_MECHANISM_INVALID;
  if (key.key.kind != KeyKind::kSm2) return CKR_KEY_TYPE_INCONSISTENT;
  return m.ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

} // namespace

// Expects a SEQUENCE of INTEGER x, INTEGER y, OCTET STRING hash and OCTET STRING ciphertext.
// Anything else gives empty bytes, which Sm2CipherInput reports as invalid data.
Bytes CipherBlobOfDer(ByteSpan der) {
  const unsigned char* p = der.data();
  STACK_OF(ASN1_TYPE)* items = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (items == nullptr) return {};
  Bytes blob;
  // An element of the wrong type is returned as null, so reading its union member below is limited
  // to the type it really has.
  auto item = [&](int i, int type) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(items, i);
    return t != nullptr && t->type == type ? t : nullptr;
  };
  const ASN1_TYPE *x = nullptr, *y = nullptr, *hash = nullptr, *cipher = nullptr;
  // p must have reached the end of the input, which rules out trailing bytes after the SEQUENCE.
  if (p == der.data() + der.size() && sk_ASN1_TYPE_num(items) == 4) {
    x = item(0, V_ASN1_INTEGER);
    y = item(1, V_ASN1_INTEGER);
    hash = item(2, V_ASN1_OCTET_STRING);
    cipher = item(3, V_ASN1_OCTET_STRING);
  }
  if (x && y && hash && cipher && ASN1_STRING_length(hash->value.octet_string) == kHashSize) {
    const int cipherLen = ASN1_STRING_length(cipher->value.octet_string);
    // The struct ends in a variable-length array, so the size is the offset of Cipher plus the
    // ciphertext, not sizeof. The zero fill also supplies the unused upper 32 bytes of each
    // coordinate field.
    blob.assign(offsetof(ECCCIPHERBLOB, Cipher) + static_cast<std::size_t>(cipherLen), 0);
    auto* out = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    bool fits = true;
    for (auto [value, field] : {std::pair{x, out->XCoordinate}, std::pair{y, out->YCoordinate}}) {
      BIGNUM* bn = ASN1_INTEGER_to_BN(value->value.integer, nullptr);
      // A value needing more than 32 bytes makes BN_bn2binpad return -1, and a negative one would
      // lose its sign. The loop runs on after a failure so that each bn is freed.
      fits = fits && bn != nullptr && !BN_is_negative(bn) &&
             BN_bn2binpad(bn, field + kEccField - kSm2Size, kSm2Size) == kSm2Size;
      BN_free(bn);
    }
    std::memcpy(out->HASH, ASN1_STRING_get0_data(hash->value.octet_string), kHashSize);
    out->CipherLen = static_cast<ULONG>(cipherLen);
    std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, Cipher),
                ASN1_STRING_get0_data(cipher->value.octet_string),
                static_cast<std::size_t>(cipherLen));
    if (!fits) blob.clear();
  }
  // x, y, hash and cipher point into items, so it can't be released before the last copy.
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  return blob;
}

Bytes DerOfCipherBlob(ByteSpan blob) {
  if (blob.size() < offsetof(ECCCIPHERBLOB, Cipher)) return {};
  ECCCIPHERBLOB head;
  std::memcpy(&head, blob.data(), offsetof(ECCCIPHERBLOB, Cipher));
  // Subtracting on the right is safe from wrapping because of the size check above, whereas adding
  // to CipherLen could overflow.
  if (head.CipherLen > blob.size() - offsetof(ECCCIPHERBLOB, Cipher)) return {};
  STACK_OF(ASN1_TYPE)* items = sk_ASN1_TYPE_new_null();
  bool ok = items != nullptr;
  // Hands t to the list, or frees it once something has gone wrong, so callers of the lambda never
  // free what they pass.
  auto push = [&](ASN1_TYPE* t) {
    ok = ok && t != nullptr && sk_ASN1_TYPE_push(items, t) > 0;
    if (!ok) ASN1_TYPE_free(t);
  };
  for (const BYTE* field : {head.XCoordinate, head.YCoordinate}) {
    BIGNUM* bn = BN_bin2bn(field + kEccField - kSm2Size, kSm2Size, nullptr);
    // The INTEGER is written without needless zeros, but a coordinate with its top bit set gets
    // one zero in front and takes 33 bytes.
    ASN1_INTEGER* integer = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (t != nullptr && integer != nullptr)
      ASN1_TYPE_set(t, V_ASN1_INTEGER, integer);
    else
      ASN1_INTEGER_free(integer);
    push(t);
  }
  // The ciphertext comes from blob because head was filled only up to Cipher.
  for (ByteSpan value : {ByteSpan(head.HASH, kHashSize),
                         blob.subspan(offsetof(ECCCIPHERBLOB, Cipher), head.CipherLen)}) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (octets != nullptr && t != nullptr &&
        ASN1_OCTET_STRING_set(octets, value.data(), static_cast<int>(value.size())) == 1) {
      ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, octets);
    } else {
      ASN1_OCTET_STRING_free(octets);
      ASN1_TYPE_free(t);
      // A null element makes push clear ok, so no DER is produced.
      t = nullptr;
    }
    push(t);
  }
  Bytes der;
  unsigned char* out = nullptr;
  const int size = ok ? i2d_ASN1_SEQUENCE_ANY(items, &out) : 0;
  if (size > 0) der.assign(out, out + size);
  OPENSSL_free(out);
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  return der;
}

CK_RV Sm2EncryptOnToken(Module& m, Slot& slot, const PublicKey& key, ByteSpan plain, Bytes* blob) {
  const Device* d = m.device(slot);
  if (d == nullptr) return CKR_DEVICE_REMOVED;
  ECCPUBLICKEYBLOB pub = EccBlob(key);
  // SKF wants a pointer to non-const data, hence the copy of the plaintext.
  Bytes input(plain.begin(), plain.end());
  // SM2 ciphertext has the plaintext's length, so 100 bytes of input need the header plus 100.
  Bytes out(offsetof(ECCCIPHERBLOB, Cipher) + input.size(), 0);
  const ULONG sar =
      m.skf().SKF_ExtECCEncrypt(d->handle, &pub, input.data(), static_cast<ULONG>(input.size()),
                                reinterpret_cast<ECCCIPHERBLOB*>(out.data()));
  if (sar != SAR_OK) return m.skfFailure(slot, sar);
  ECCCIPHERBLOB head;
  std::memcpy(&head, out.data(), offsetof(ECCCIPHERBLOB, Cipher));
  // A different length would mean that the buffer doesn't hold what its header claims. *blob is
  // written only once this check has passed.
  if (head.CipherLen != input.size()) return CKR_DEVICE_ERROR;
  *blob = std::move(out);
  return CKR_OK;
}

CK_RV EcSigner(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  Bytes id;
  if (CK_RV rv = CheckSignature(m, key, &id); rv != CKR_OK) return rv;
  *out = std::make_unique<EcSign>(m, key, id);
  return CKR_OK;
}

CK_RV EcVerifier(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  Bytes id;
  if (CK_RV rv = CheckSignature(m, key, &id); rv != CKR_OK) return rv;
  *out = std::make_unique<EcVerify>(m, key, id);
  return CKR_OK;
}

CK_RV Sm2Encryptor(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckSm2Cipher(m, key); rv != CKR_OK) return rv;
  *out = NewEncryption(key, kMaxSm2Encrypt, Sm2Bound, Sm2Encrypt);
  return CKR_OK;
}

CK_RV Sm2Decryptor(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckSm2Cipher(m, key); rv != CKR_OK) return rv;
  // The longest DER worth collecting is that of a 256-byte plaintext: 256 + 112 = 368 bytes.
  return NewTokenDecryption(key, Sm2Bound(key.key, kMaxSm2Plain), Sm2Bound, Sm2CipherInput, out);
}

} // namespace kavu::p11
