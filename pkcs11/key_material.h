// SPDX-License-Identifier: Apache-2.0
// Keys and certificates between the SKF blobs and the encodings PKCS #11 and OpenSSL use:
// public keys from the token's blobs, their DER forms (CKA_EC_PARAMS, CKA_EC_POINT, the
// SubjectPublicKeyInfo), OpenSSL keys for the host's public-key operations, and the fields of
// an X.509 certificate.
#pragma once

#include "p11.h"

#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <skf.h>

namespace kavu::p11 {

enum class KeyKind { kNone, kRsa, kEc192, kSm2, kSm4 };

// The value size of the ECC curves' coordinates and scalars.
inline constexpr std::size_t kEc192Size = 24;
inline constexpr std::size_t kSm2Size = 32;

// The public half of a key pair as the token gives it: big-endian values without leading
// zero bytes beyond their size.
struct PublicKey {
  KeyKind kind = KeyKind::kNone;
  CK_ULONG bits = 0;
  Bytes modulus, exponent; // RSA
  Bytes x, y;              // ECC, each of the curve's size
  bool operator==(const PublicKey&) const = default;
};

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// From the token's blobs; nothing for a blob that holds no key of a kind the module serves.
std::optional<PublicKey> FromRsaBlob(const RSAPUBLICKEYBLOB& blob);
std::optional<PublicKey> FromEccBlob(const ECCPUBLICKEYBLOB& blob);
// From an OpenSSL key (a certificate's); nothing for other kinds of keys.
std::optional<PublicKey> FromEvp(const EVP_PKEY* key);

// The blobs the SKF calls take.
RSAPUBLICKEYBLOB RsaBlob(const PublicKey& key);
ECCPUBLICKEYBLOB EccBlob(const PublicKey& key);

// An OpenSSL key for the public-key operations on the host.
EvpKey ToEvp(const PublicKey& key);

// DER encodings.
Bytes SubjectPublicKeyInfo(const PublicKey& key);
Bytes EcParams(KeyKind kind);           // the named curve's OID
Bytes EcPoint(const PublicKey& key);    // OCTET STRING of 04 || X || Y
KeyKind CurveOfParams(ByteSpan params); // kNone when the curve is not served

// The modulus size in bytes, or the size of one ECC value.
std::size_t ValueSize(const PublicKey& key);

struct CertificateFields {
  Bytes subject, issuer, serial; // DER
  PublicKey key;                 // kind kNone when the key is of another kind
};
std::optional<CertificateFields> ParseCertificate(ByteSpan der);

// `value` as exactly `size` big-endian bytes (leading zeros added or removed); nothing when
// it does not fit.
std::optional<Bytes> FixedSize(ByteSpan value, std::size_t size);

} // namespace kavu::p11
