// SPDX-License-Identifier: Apache-2.0
// Conversions between the token's key blobs, DER and OpenSSL keys.
#include "key_material.h"

#include <algorithm>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace kavu::p11 {
namespace {

// Translates public keys between three shapes: SKF structs with right-aligned, fixed-width fields,
// PublicKey with exact-size big-endian vectors, and OpenSSL's EVP_PKEY. PublicKey sits in the
// middle: the From functions fill it, while RsaBlob, EccBlob, ToEvp and the DER functions read it.
// RSA values carry no leading zeros and ECC values keep the full curve width whichever source they
// come from, so the same key compares equal either way. No state is kept between calls, and
// failures come back as nullopt, a null pointer, kNone or empty bytes.
constexpr std::size_t kEccField = 64;
constexpr std::size_t kRsaField = MAX_RSA_MODULUS_LEN;

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The value bytes of a right-aligned field: its last `size` bytes.
Bytes LastBytes(const BYTE* field, std::size_t fieldSize, std::size_t size) {
  // For a 24-byte value in a 64-byte field this copies bytes 40 to 63. A size above fieldSize
  // would start the copy before the field.
  return Bytes(field + fieldSize - size, field + fieldSize);
}

// A big-endian value without its leading zero bytes (at least one byte).
Bytes Stripped(ByteSpan value) {
  auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
  // Zero stays a single 0x00 byte, so a caller may read the first byte without a check; an empty
  // span ends up here too.
  if (first == value.end()) return Bytes{0};
  return Bytes(first, value.end());
}

Bytes BnBytes(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  // BN_num_bytes is 0 for the value zero, so this gives the same one-byte zero as Stripped.
  return out.empty() ? Bytes{0} : out;
}

Bn BnOf(ByteSpan value) {
  return Bn(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
}

// Any kind but kSm2 yields the 192-bit curve, so the caller must already know that the kind is an
// ECC one.
int NidOf(KeyKind kind) {
  return kind == KeyKind::kSm2 ? NID_sm2 : NID_X9_62_prime192v1;
}

// The DER that `encode` (an i2d_ call given the output pointer) writes.
template <class Encode> Bytes Der(Encode encode) {
  // OpenSSL allocates the output itself only when the pointer starts out null; the buffer is then
  // ours to release with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = encode(&der);
  if (length <= 0 || der == nullptr) return {};
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Size 0 asks for the shortest form, as RSA values need; any other size gives exactly that many
// bytes with zeros on the left, so an SM2 coordinate with a zero top byte still has 32.
std::optional<Bytes> BnParam(const EVP_PKEY* key, const char* name, std::size_t size) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return std::nullopt;
  // The getter allocated the number because bn was null; owning it here covers each return below.
  Bn owned(bn);
  if (size == 0) return BnBytes(bn);
  Bytes out(size);
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(size)) < 0) return std::nullopt;
  return out;
}

} // namespace

std::optional<Bytes> FixedSize(ByteSpan value, std::size_t size) {
  Bytes stripped = Stripped(value);
  // Stripped leaves one byte for zero, so without this case a zero value would be refused for size
  // 0.
  if (stripped.size() == 1 && stripped[0] == 0) return Bytes(size, 0);
  if (stripped.size() > size) return std::nullopt;
  // The bytes 00 01 02 with size 4 are stripped to 01 02, get two zeros in front and come out as
  // 00 00 01 02.
  Bytes out(size - stripped.size(), 0);
  out.insert(out.end(), stripped.begin(), stripped.end());
  return out;
}

std::optional<PublicKey> FromRsaBlob(const RSAPUBLICKEYBLOB& blob) {
  // BitLen becomes an offset into the Modulus array below, so it has to be limited to known sizes
  // first.
  if (blob.BitLen != 1024 && blob.BitLen != 2048) return std::nullopt;
  PublicKey key;
  key.kind = KeyKind::kRsa;
  key.bits = blob.BitLen;
  key.modulus = LastBytes(blob.Modulus, kRsaField, blob.BitLen / 8);
  key.exponent = Stripped(ByteSpan(blob.PublicExponent, MAX_RSA_EXPONENT_LEN));
  // A zero top byte means that the modulus is shorter than BitLen says; a field of zeros is caught
  // here as well.
  if (key.modulus[0] == 0) return std::nullopt;
  return key;
}

std::optional<PublicKey> FromEccBlob(const ECCPUBLICKEYBLOB& blob) {
  PublicKey key;
  if (blob.BitLen == 256)
    key.kind = KeyKind::kSm2;
  else if (blob.BitLen == 192)
    key.kind = KeyKind::kEc192;
  else
    return std::nullopt;
  key.bits = blob.BitLen;
  // 256 bits give 32 bytes, read from offset 32 of the field; 192 bits give 24, read from offset
  // 40.
  const std::size_t n = blob.BitLen / 8;
  key.x = LastBytes(blob.XCoordinate, kEccField, n);
  key.y = LastBytes(blob.YCoordinate, kEccField, n);
  return key;
}

std::optional<PublicKey> FromEvp(const EVP_PKEY* evp) {
  PublicKey key;
  if (EVP_PKEY_is_a(evp, "RSA")) {
    auto n = BnParam(evp, OSSL_PKEY_PARAM_RSA_N, 0), e = BnParam(evp, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!n || !e) return std::nullopt;
    key.kind = KeyKind::kRsa;
    key.bits = static_cast<CK_ULONG>(EVP_PKEY_get_bits(evp));
    key.modulus = std::move(*n);
    key.exponent = std::move(*e);
    return key;
  }
  // Both type names go on to the group check, which alone settles the kind, so an EC key on
  // another curve such as P-256 is refused there.
  if (!EVP_PKEY_is_a(evp, "EC") && !EVP_PKEY_is_a(evp, "SM2")) return std::nullopt;
  char group[64] = {};
  if (EVP_PKEY_get_utf8_string_param(evp, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1) {
    return std::nullopt;
  }
  // An unknown name gives NID_undef, which falls through to nullopt.
  const int nid = OBJ_txt2nid(group);
  if (nid == NID_sm2)
    key.kind = KeyKind::kSm2;
  else if (nid == NID_X9_62_prime192v1)
    key.kind = KeyKind::kEc192;
  else
    return std::nullopt;
  const std::size_t size = key.kind == KeyKind::kSm2 ? kSm2Size : kEc192Size;
  auto x = BnParam(evp, OSSL_PKEY_PARAM_EC_PUB_X, size);
  auto y = BnParam(evp, OSSL_PKEY_PARAM_EC_PUB_Y, size);
  if (!x || !y) return std::nullopt;
  // Derived from the curve's size, 32 * 8 = 256 or 24 * 8 = 192, to match the BitLen that
  // FromEccBlob stores.
  key.bits = size * 8;
  key.x = std::move(*x);
  key.y = std::move(*y);
  return key;
}

RSAPUBLICKEYBLOB RsaBlob(const PublicKey& key) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = SGD_RSA;
  blob.BitLen = static_cast<ULONG>(key.bits);
  // Right-aligns the modulus over the zeros of blob{}. It must not be longer than kRsaField, or
  // the copy would begin before the array.
  std::copy(key.modulus.begin(), key.modulus.end(), blob.Modulus + kRsaField - key.modulus.size());
  std::copy(key.exponent.begin(), key.exponent.end(),
            blob.PublicExponent + MAX_RSA_EXPONENT_LEN - key.exponent.size());
  return blob;
}

ECCPUBLICKEYBLOB EccBlob(const PublicKey& key) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = static_cast<ULONG>(key.bits);
  std::copy(key.x.begin(), key.x.end(), blob.XCoordinate + kEccField - key.x.size());
  std::copy(key.y.begin(), key.y.end(), blob.YCoordinate + kEccField - key.y.size());
  return blob;
}

EvpKey ToEvp(const PublicKey& key) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (!build) return nullptr;
  const char* type = "RSA";
  // The builder only keeps pointers to these until OSSL_PARAM_BLD_to_param copies the values, so
  // they must outlive the branches that fill them.
  Bn n, e;
  Bytes point;
  if (key.kind == KeyKind::kRsa) {
    n = BnOf(key.modulus);
    e = BnOf(key.exponent);
    if (!n || !e || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
      return nullptr;
    }
  } else if (key.kind == KeyKind::kEc192 || key.kind == KeyKind::kSm2) {
    type = key.kind == KeyKind::kSm2 ? "SM2" : "EC";
    // 0x04 marks an uncompressed point, with both coordinates following in full.
    point.push_back(0x04);
    point.insert(point.end(), key.x.begin(), key.x.end());
    point.insert(point.end(), key.y.begin(), key.y.end());
    if (OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                        OBJ_nid2sn(NidOf(key.kind)), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
      return nullptr;
    }
  } else {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return EvpKey(out);
}

Bytes SubjectPublicKeyInfo(const PublicKey& key) {
  EvpKey evp = ToEvp(key);
  if (!evp) return {};
  return Der([&](unsigned char** der) { return i2d_PUBKEY(evp.get(), der); });
}

Bytes EcParams(KeyKind kind) {
  return Der([&](unsigned char** der) { return i2d_ASN1_OBJECT(OBJ_nid2obj(NidOf(kind)), der); });
}

Bytes EcPoint(const PublicKey& key) {
  // An SM2 point has 1 + 32 + 32 = 65 bytes, and the OCTET STRING header makes it 67.
  Bytes point{0x04};
  point.insert(point.end(), key.x.begin(), key.x.end());
  point.insert(point.end(), key.y.begin(), key.y.end());
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  if (octets == nullptr) return {};
  Bytes out;
  if (ASN1_OCTET_STRING_set(octets, point.data(), static_cast<int>(point.size())) == 1) {
    out = Der([&](unsigned char** der) { return i2d_ASN1_OCTET_STRING(octets, der); });
  }
  ASN1_OCTET_STRING_free(octets);
  return out;
}

KeyKind CurveOfParams(ByteSpan params) {
  const unsigned char* p = params.data();
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size()));
  if (oid == nullptr) return KeyKind::kNone;
  // The parser moves p past what it read, so any bytes left after the OID show up here and the
  // parameters are refused.
  const bool whole = p == params.data() + params.size();
  const int nid = OBJ_obj2nid(oid);
  ASN1_OBJECT_free(oid);
  if (!whole) return KeyKind::kNone;
  if (nid == NID_X9_62_prime192v1) return KeyKind::kEc192;
  if (nid == NID_sm2) return KeyKind::kSm2;
  return KeyKind::kNone;
}

std::size_t ValueSize(const PublicKey& key) {
  return key.kind == KeyKind::kRsa ? key.modulus.size() : key.x.size();
}

std::optional<CertificateFields> ParseCertificate(ByteSpan der) {
  if (der.empty()) return std::nullopt;
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // As with the curve parameters, trailing bytes after the certificate are an error.
  if (!cert || p != der.data() + der.size()) return std::nullopt;
  CertificateFields fields;
  fields.subject = Der(
      [&](unsigned char** der) { return i2d_X509_NAME(X509_get_subject_name(cert.get()), der); });
  fields.issuer = Der(
      [&](unsigned char** der) { return i2d_X509_NAME(X509_get_issuer_name(cert.get()), der); });
  fields.serial = Der([&](unsigned char** der) {
    return i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), der);
  });
  // The key is borrowed from cert and must not be freed. One that FromEvp refuses leaves the kind
  // at kNone, and the certificate still parses.
  if (const EVP_PKEY* key = X509_get0_pubkey(cert.get())) {
    if (auto pub = FromEvp(key)) fields.key = std::move(*pub);
  }
  return fields;
}

} // namespace kavu::p11
