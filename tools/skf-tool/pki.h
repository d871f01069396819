// SPDX-License-Identifier: Apache-2.0
// What skf-tool hands to OpenSSL: the standard's key, signature and cipher blobs turned into
// OpenSSL keys and the encodings other programs read (SubjectPublicKeyInfo in PEM or DER, DER
// SM2 signatures, the GM/T 0009 SM2 ciphertext, DigestInfo, certificates), and the host-side
// cryptography of a key import (the session key that wraps it).
#pragma once

#include "io.h"
#include "skf.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>

namespace skftool {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Key sizes the token keeps.
inline constexpr std::uint32_t kSm2Bits = 256;
inline constexpr std::uint32_t kEcc192Bits = 192;
inline constexpr std::size_t kEccField = 64;
// Room for the PEM of the largest certificate a token keeps (65535 bytes of DER).
inline constexpr std::size_t kMaxCertificateFile = 128 * 1024;

enum class KeyKind { kSm2, kEcc192, kRsa, kOther };
KeyKind KindOf(const EVP_PKEY* key);
// "sm2", "ec192" or "rsa" (in JSON and options).
const char* KindName(KeyKind kind);
// "SM2", "192-bit ECC" or "RSA" (in sentences).
const char* KindText(KeyKind kind);

// Blobs and OpenSSL keys. An ECC blob's BitLen names the curve (256 SM2, 192 the 192-bit
// curve); values sit right-aligned in their fields.
PKey KeyOfBlob(const ECCPUBLICKEYBLOB& blob);
PKey KeyOfBlob(const RSAPUBLICKEYBLOB& blob);
ECCPUBLICKEYBLOB EccBlobOf(const EVP_PKEY* key);
RSAPUBLICKEYBLOB RsaBlobOf(const EVP_PKEY* key);

// A container's public key of one pair (signing or encryption).
struct PublicKey {
  KeyKind kind = KeyKind::kOther;
  std::uint32_t bits = 0;
  ECCPUBLICKEYBLOB ecc{};
  RSAPUBLICKEYBLOB rsa{};
  PKey key;
};
// Through SKF_ExportPublicKey; nothing when the container has no such pair.
std::optional<PublicKey> ContainerPublicKey(HCONTAINER container, bool signing);
// The same, or the end of the tool (kExitNotFound) when the container has no such pair.
PublicKey RequiredPublicKey(HCONTAINER container, const std::string& name, bool signing);
// The same from an OpenSSL key (a PEM public key or a certificate's).
PublicKey PublicKeyOf(const EVP_PKEY* key);

// SubjectPublicKeyInfo.
Bytes PublicKeyDer(const EVP_PKEY* key);
std::string PublicKeyPem(const EVP_PKEY* key);
// PEM or DER; `what` names the input in errors.
PKey ParsePublicKey(const Bytes& data, const std::string& what);
// A private key, PEM or DER, PKCS #8 or the traditional forms; not encrypted.
PKey ParsePrivateKey(const Bytes& data, const std::string& what);
// A DER certificate.
Certificate ParseCertificate(const Bytes& data, const std::string& what);
// The DER bytes of a certificate given in PEM or DER, exactly as they stand in the input.
Bytes CertificateBytes(const Bytes& data, const std::string& what);
Bytes CertificateDer(const X509* cert);
// DER bytes as a PEM certificate, 64 characters a line as OpenSSL writes them.
std::string CertificatePem(const Bytes& der);
bool IsPem(const Bytes& data);
// A DER certificate made by OpenSSL for `subject`'s public key, named `name` and signed by
// `issuer` (with SHA-256; an RSA or ECDSA key), valid for an hour.
Bytes CertificateFor(EVP_PKEY* subject, EVP_PKEY* issuer, const std::string& name);

// ECC signatures: DER (a SEQUENCE of r and s, as OpenSSL writes them) or raw (r then s, n bytes
// each).
Bytes EccSignatureDer(const ECCSIGNATUREBLOB& sig, std::size_t n);
Bytes EccSignatureRaw(const ECCSIGNATUREBLOB& sig, std::size_t n);
// DER or raw, by its form; false when it is neither.
bool EccSignatureOf(const Bytes& data, std::size_t n, ECCSIGNATUREBLOB* sig);

// The DigestInfo of a digest made with `md` (sha1, sha256, sm3), for RSA signatures.
Bytes DigestInfo(const EVP_MD* md, const Bytes& digest);

// An ECCCIPHERBLOB with room for its cipher bytes.
class CipherBlob {
public:
  explicit CipherBlob(std::size_t cipherLen);
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes_.data()); }
  const ECCCIPHERBLOB* get() const { return reinterpret_cast<const ECCCIPHERBLOB*>(bytes_.data()); }
  ULONG size() const { return static_cast<ULONG>(bytes_.size()); }

private:
  Bytes bytes_;
};
// The GM/T 0009 SM2 ciphertext: SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, cipher
// OCTET STRING }, what `openssl pkeyutl -encrypt` writes with an SM2 key.
Bytes Sm2CipherDer(const ECCCIPHERBLOB& blob);
CipherBlob Sm2CipherOf(const Bytes& der, const std::string& what);

// Imports `pair` as the container's encryption key pair the way the standard's import calls
// take it: wrapped under a fresh SM4 key that is itself encrypted under the container's signing
// public key `signing` (SKF_ImportECCKeyPair's envelope for SM2, SKF_ImportRSAKeyPair's wrapped
// blob for RSA). The pair and the signing key must be of the same kind. Afterwards the
// container's encryption public key must be the pair's.
void ImportEncryptionPair(DEVHANDLE device, HCONTAINER container, const PublicKey& signing,
                          const EVP_PKEY* pair);
// The same for an SM2 pair given as its public blob and private scalar (32 bytes).
void ImportSm2EncryptionPair(DEVHANDLE device, HCONTAINER container,
                             const ECCPUBLICKEYBLOB& signing, const ECCPUBLICKEYBLOB& pub,
                             const BYTE* scalar);

// Host cryptography for key import and the self-test.
Bytes RandomBytes(std::size_t n);
// SM4 in ECB (whole blocks) or CBC, with or without PKCS #7 padding.
Bytes Sm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
          bool encrypt, bool pad);
// Public-key encryption: SM2 (the DER ciphertext) or RSA PKCS #1 v1.5.
Bytes PublicEncrypt(EVP_PKEY* key, const Bytes& plain);
// Verification outside the token: SM2 with the signer ID over the message, or an RSA or ECDSA
// signature over the digest made with `md`.
bool VerifyOnHost(EVP_PKEY* key, const EVP_MD* md, const std::string& id, const Bytes& message,
                  const Bytes& signature);
// A value of a key as `size` big-endian bytes.
Bytes KeyValue(const EVP_PKEY* key, const char* name, std::size_t size);
// Clears bytes that held a secret.
void Wipe(Bytes& bytes);

} // namespace skftool
