// SPDX-License-Identifier: Apache-2.0
#include "pki.h"

#include "tool.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace skftool {
namespace {

// Makes an OpenSSL free function into a unique_ptr deleter. The function is a template argument,
// so the deleter holds no state, and a throw from Need or ToolError frees whatever was already
// built.
template <class T, void (*Free)(T*)> struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using X509Sig = std::unique_ptr<X509_SIG, Freer<X509_SIG, X509_SIG_free>>;

// Frees the elements along with the stack. It is a function of its own because Freer wants one
// that takes a single pointer, while pop_free also needs the element's free function.
void FreeTypes(STACK_OF(ASN1_TYPE) * s) {
  sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
}
using TypeStack = std::unique_ptr<STACK_OF(ASN1_TYPE), Freer<STACK_OF(ASN1_TYPE), FreeTypes>>;

// An OpenSSL failure that the input did not cause.
[[noreturn]] void OpenSslFailed(const std::string& what) {
  // Takes the oldest entry of the thread's error queue, usually the root cause, and then empties
  // the queue so that a later failure does not report a stale reason.
  unsigned long e = ERR_get_error();
  char text[256] = "no detail";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  throw ToolError("OpenSSL could not " + what + ": " + text);
}

// Hands the pointer through, so a call's result can be checked and given to its owner in one
// expression.
template <class T> T* Need(T* p, const char* what) {
  if (p == nullptr) OpenSslFailed(what);
  return p;
}
// Accepts exactly 1, since OpenSSL calls signal failure by 0 or by a negative number. Functions
// that return a length on success, such as the i2d calls, X509_sign and PEM_write_bio, are tested
// separately for that reason.
void Need(int ok, const char* what) {
  if (ok != 1) OpenSslFailed(what);
}

Bn BnOf(const BYTE* data, std::size_t size) {
  return Bn(Need(BN_bin2bn(data, static_cast<int>(size), nullptr), "make a number"));
}

// `size` big-endian bytes of a number, or nothing when it does not fit.
std::optional<Bytes> BnBytes(const BIGNUM* b, std::size_t size) {
  Bytes out(size);
  // BN_bn2binpad pads on the left with zeros and fails when the number needs more than `size`
  // bytes. It ignores the sign, hence the separate test. The value 65537 in 4 bytes becomes 00 01
  // 00 01.
  if (BN_is_negative(b) || BN_bn2binpad(b, out.data(), static_cast<int>(size)) < 0) {
    return std::nullopt;
  }
  return out;
}

std::string GroupName(const EVP_PKEY* key) {
  char name[64] = {};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) !=
      1) {
    // An empty name matches no curve in KindOf, so a key without a readable group name ends up as
    // kOther.
    return {};
  }
  return name;
}

// The BIO reads straight from `data` without copying it, so the vector must outlive the returned
// object and stay unchanged.
Bio MemoryOf(const Bytes& data) {
  return Bio(Need(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), "read memory"));
}

std::string TextOf(BIO* bio) {
  char* p = nullptr;
  // The pointer still belongs to the BIO and the text has no terminating zero, so it is copied by
  // length before the BIO goes.
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// A key from parameters of `type` ("SM2", "EC", "RSA").
PKey FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  Params params(Need(OSSL_PARAM_BLD_to_param(bld), "build a key"));
  PKeyCtx ctx(Need(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), "make a key"));
  Need(EVP_PKEY_fromdata_init(ctx.get()), "make a key");
  EVP_PKEY* key = nullptr;
  // Values that make no key are the input's fault rather than OpenSSL's. This step therefore
  // returns null with the queue cleared and lets the caller word the error, while the setup steps
  // above throw through Need.
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return PKey(key);
}

// Whole bytes only: 192 bits give 24, 2048 give 256. Callers restrict the bit length first, so
// nothing is rounded away.
std::size_t ValueSize(std::uint32_t bits) {
  return bits / 8;
}

} // namespace

// An SM2 key may be typed "SM2", or typed "EC" with the SM2 group, depending on how it was made or
// encoded; both count as kSm2. Any other curve is kOther.
KeyKind KindOf(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::kRsa;
  if (EVP_PKEY_is_a(key, "SM2")) return KeyKind::kSm2;
  if (EVP_PKEY_is_a(key, "EC")) {
    std::string group = GroupName(key);
    if (group == "SM2") return KeyKind::kSm2;
    if (group == "prime192v1") return KeyKind::kEcc192;
  }
  return KeyKind::kOther;
}

const char* KindName(KeyKind kind) {
  switch (kind) {
  case KeyKind::kSm2:
    return "sm2";
  case KeyKind::kEcc192:
    return "ec192";
  case KeyKind::kRsa:
    return "rsa";
  default:
    return "other";
  }
}

// Wording for messages to the user; KindName has the short lower-case form of the same kinds.
const char* KindText(KeyKind kind) {
  switch (kind) {
  case KeyKind::kSm2:
    return "SM2";
  case KeyKind::kEcc192:
    return "192-bit ECC";
  case KeyKind::kRsa:
    return "RSA";
  default:
    return "unknown";
  }
}

PKey KeyOfBlob(const ECCPUBLICKEYBLOB& blob) {
  // The length is checked before it is used for pointer arithmetic on the coordinate fields below.
  if (blob.BitLen != kSm2Bits && blob.BitLen != kEcc192Bits) {
    throw ToolError("the token gave an ECC key of " + std::to_string(blob.BitLen) +
                    " bits, which is neither SM2 nor the 192-bit curve");
  }
  const bool sm2 = blob.BitLen == kSm2Bits;
  const std::size_t n = ValueSize(blob.BitLen);
  // Builds the uncompressed point 04 || X || Y. Coordinates sit at the right end of their
  // kEccField-byte fields, so only the last n bytes are taken. For SM2, n is 32 and the point has
  // 65 bytes.
  Bytes point{0x04};
  point.insert(point.end(), blob.XCoordinate + kEccField - n, blob.XCoordinate + kEccField);
  point.insert(point.end(), blob.YCoordinate + kEccField - n, blob.YCoordinate + kEccField);
  ParamBld bld(Need(OSSL_PARAM_BLD_new(), "build a key"));
  Need(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                       sm2 ? "SM2" : "prime192v1", 0),
       "build a key");
  Need(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()),
       "build a key");
  // The type must be "SM2" for an SM2 key: OpenSSL ties SM2 signing and encryption to that key
  // type, and "EC" would select ECDSA.
  PKey key = FromParams(sm2 ? "SM2" : "EC", bld.get());
  if (!key) throw ToolError("the ECC public key is not a point on its curve");
  return key;
}

PKey KeyOfBlob(const RSAPUBLICKEYBLOB& blob) {
  // A length above the field would put the start of the modulus before the array, and one that is
  // not a multiple of 8 would lose bits in ValueSize.
  if (blob.BitLen == 0 || blob.BitLen > 8 * MAX_RSA_MODULUS_LEN || blob.BitLen % 8 != 0) {
    throw ToolError("the token gave an RSA key of " + std::to_string(blob.BitLen) + " bits");
  }
  const std::size_t n = ValueSize(blob.BitLen);
  // The modulus is right-aligned: a 1024-bit key uses only the last 128 bytes of the field. The
  // exponent is read from its whole field, as leading zeros do not change the number.
  Bn modulus = BnOf(blob.Modulus + MAX_RSA_MODULUS_LEN - n, n);
  Bn exponent = BnOf(blob.PublicExponent, MAX_RSA_EXPONENT_LEN);
  ParamBld bld(Need(OSSL_PARAM_BLD_new(), "build a key"));
  Need(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()), "build a key");
  Need(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()), "build a key");
  PKey key = FromParams("RSA", bld.get());
  if (!key) throw ToolError("the RSA public key is not usable");
  return key;
}

// Reads one number of a key as exactly `size` big-endian bytes. Shorter values gain leading zeros
// and longer ones throw, so callers can copy the result into a fixed field without checking its
// length again.
Bytes KeyValue(const EVP_PKEY* key, const char* name, std::size_t size) {
  BIGNUM* raw = nullptr;
  Need(EVP_PKEY_get_bn_param(key, name, &raw), "read a key value");
  // OpenSSL allocated this number for the caller; Bn takes it over and clears its memory when
  // freeing it, which matters for private values.
  Bn value(raw);
  std::optional<Bytes> bytes = BnBytes(value.get(), size);
  if (!bytes) throw ToolError("a key value is longer than " + std::to_string(size) + " bytes");
  return *bytes;
}

ECCPUBLICKEYBLOB EccBlobOf(const EVP_PKEY* key) {
  KeyKind kind = KindOf(key);
  if (kind != KeyKind::kSm2 && kind != KeyKind::kEcc192) {
    throw ToolError("the key is not an SM2 or 192-bit curve key", kExitUsage);
  }
  // Zeroed first, because the coordinates fill only the last n bytes of each field and the bytes
  // before them must be zero.
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = kind == KeyKind::kSm2 ? kSm2Bits : kEcc192Bits;
  const std::size_t n = ValueSize(blob.BitLen);
  Bytes x = KeyValue(key, OSSL_PKEY_PARAM_EC_PUB_X, n);
  Bytes y = KeyValue(key, OSSL_PKEY_PARAM_EC_PUB_Y, n);
  std::copy(x.begin(), x.end(), blob.XCoordinate + kEccField - n);
  std::copy(y.begin(), y.end(), blob.YCoordinate + kEccField - n);
  return blob;
}

RSAPUBLICKEYBLOB RsaBlobOf(const EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  // Also keeps the modulus within its field in the copy below. An exponent longer than
  // MAX_RSA_EXPONENT_LEN bytes is refused later, by KeyValue.
  if (KindOf(key) != KeyKind::kRsa || (bits != 1024 && bits != 2048)) {
    throw ToolError("the token takes RSA keys of 1024 or 2048 bits only", kExitUsage);
  }
  RSAPUBLICKEYBLOB blob{};
  blob.BitLen = static_cast<ULONG>(bits);
  const std::size_t n = ValueSize(blob.BitLen);
  Bytes modulus = KeyValue(key, OSSL_PKEY_PARAM_RSA_N, n);
  std::copy(modulus.begin(), modulus.end(), blob.Modulus + MAX_RSA_MODULUS_LEN - n);
  Bytes exponent = KeyValue(key, OSSL_PKEY_PARAM_RSA_E, MAX_RSA_EXPONENT_LEN);
  std::copy(exponent.begin(), exponent.end(), blob.PublicExponent);
  return blob;
}

// Gives nothing in two cases: the container has no type yet, or it has one but lacks the pair
// asked for. Other results go through Check.
std::optional<PublicKey> ContainerPublicKey(HCONTAINER container, bool signing) {
  ULONG type = 0;
  Check("SKF_GetContainerType", SKF_GetContainerType(container, &type));
  if (type == 0) return std::nullopt;
  // Room for either blob, zeroed: the library writes only what the token answered.
  BYTE buffer[sizeof(RSAPUBLICKEYBLOB)] = {};
  ULONG length = sizeof buffer;
  ULONG result = SKF_ExportPublicKey(container, signing ? TRUE : FALSE, buffer, &length);
  if (result == SAR_KEYNOTFOUNTERR) return std::nullopt;
  Check("SKF_ExportPublicKey", result);
  PublicKey pub;
  if (type == 1) {
    // The size must match exactly before the bytes are taken as a blob. They are copied with
    // memcpy because a byte buffer need not be aligned for the struct.
    if (length != sizeof(RSAPUBLICKEYBLOB)) throw ToolError("the token gave a short RSA key");
    std::memcpy(&pub.rsa, buffer, sizeof pub.rsa);
    pub.kind = KeyKind::kRsa;
    pub.bits = pub.rsa.BitLen;
    pub.key = KeyOfBlob(pub.rsa);
  } else {
    if (length != sizeof(ECCPUBLICKEYBLOB)) throw ToolError("the token gave a short ECC key");
    std::memcpy(&pub.ecc, buffer, sizeof pub.ecc);
    pub.bits = pub.ecc.BitLen;
    pub.key = KeyOfBlob(pub.ecc);
    // The container type says only that the key is not RSA. Whether it is SM2 or the 192-bit curve
    // comes from the key built out of the blob's bit length.
    pub.kind = KindOf(pub.key.get());
  }
  return pub;
}

// For verbs that cannot go on without the key: absence becomes an error with the not-found exit
// code, while ContainerPublicKey leaves it to the caller.
PublicKey RequiredPublicKey(HCONTAINER container, const std::string& name, bool signing) {
  std::optional<PublicKey> key = ContainerPublicKey(container, signing);
  if (!key) {
    throw ToolError("container " + name + " has no " + (signing ? "signing" : "encryption") +
                        " key pair",
                    kExitNotFound);
  }
  return std::move(*key);
}

// Fills the same fields as ContainerPublicKey, but from a host key. Kinds the token cannot hold
// are refused inside RsaBlobOf and EccBlobOf, so kOther throws here.
PublicKey PublicKeyOf(const EVP_PKEY* key) {
  PublicKey pub;
  pub.kind = KindOf(key);
  if (pub.kind == KeyKind::kRsa) {
    pub.rsa = RsaBlobOf(key);
    pub.bits = pub.rsa.BitLen;
    pub.key = KeyOfBlob(pub.rsa);
  } else {
    // Rebuilt from the blob, so that an SM2 key is OpenSSL's SM2 kind whatever its encoding.
    pub.ecc = EccBlobOf(key);
    pub.bits = pub.ecc.BitLen;
    pub.key = KeyOfBlob(pub.ecc);
  }
  return pub;
}

Bytes PublicKeyDer(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the output itself; it is copied and then released with
  // OPENSSL_free. The other i2d calls here work the same way.
  int n = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &der);
  if (n <= 0) OpenSslFailed("encode the public key");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::string PublicKeyPem(const EVP_PKEY* key) {
  Bio bio(Need(BIO_new(BIO_s_mem()), "write memory"));
  Need(PEM_write_bio_PUBKEY(bio.get(), const_cast<EVP_PKEY*>(key)), "encode the public key");
  return TextOf(bio.get());
}

bool IsPem(const Bytes& data) {
  static const char kBegin[] = "-----BEGIN ";
  // Searches the first 4096 bytes rather than only the start, since PEM files may carry readable
  // text before the BEGIN line. A marker further on is not seen and the data count as DER.
  const std::string head(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 4096));
  return head.find(kBegin) != std::string::npos;
}

PKey ParsePublicKey(const Bytes& data, const std::string& what) {
  EVP_PKEY* key = nullptr;
  if (IsPem(data)) {
    Bio bio = MemoryOf(data);
    key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  } else {
    const unsigned char* p = data.data();
    key = d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size()));
  }
  // Parse failures are reported in the tool's own words, so OpenSSL's entries are dropped and
  // cannot surface in a later, unrelated error.
  ERR_clear_error();
  if (key == nullptr) {
    throw ToolError(what + " is not a public key (SubjectPublicKeyInfo in PEM or DER)", kExitUsage);
  }
  return PKey(key);
}

namespace {
// Refuses to prompt for a pass phrase: the key must come decrypted.
int NoPassphrase(char*, int, int, void*) {
  // A negative length tells OpenSSL that no pass phrase is available. Without a callback its
  // default one would prompt on the terminal.
  return -1;
}
} // namespace

PKey ParsePrivateKey(const Bytes& data, const std::string& what) {
  EVP_PKEY* key = nullptr;
  if (IsPem(data)) {
    const std::string text(data.begin(), data.end());
    // The word occurs both in the "BEGIN ENCRYPTED PRIVATE KEY" header and in the older
    // "Proc-Type: 4,ENCRYPTED" line, so either form gets this clearer message instead of a parse
    // error.
    if (text.find("ENCRYPTED") != std::string::npos) {
      throw ToolError(what + " is encrypted; decrypt it first (openssl pkey -in KEY -out PLAIN)",
                      kExitUsage);
    }
    Bio bio = MemoryOf(data);
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  } else {
    const unsigned char* p = data.data();
    // Works out the key type from the DER structure, so PKCS#8 and the traditional RSA and EC
    // forms are all accepted.
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()));
  }
  ERR_clear_error();
  if (key == nullptr) throw ToolError(what + " is not a private key in PEM or DER", kExitUsage);
  return PKey(key);
}

Certificate ParseCertificate(const Bytes& data, const std::string& what) {
  const unsigned char* p = data.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
  ERR_clear_error();
  // d2i_X509 moves `p` past what it parsed. Requiring it to reach the end refuses a certificate
  // followed by further bytes.
  if (cert == nullptr || p != data.data() + data.size()) {
    X509_free(cert);
    throw ToolError(what + " is not a DER certificate", kExitUsage);
  }
  return Certificate(cert);
}

Bytes CertificateDer(const X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) OpenSslFailed("encode the certificate");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bytes CertificateBytes(const Bytes& data, const std::string& what) {
  // Data without a PEM marker are returned as they are, not checked to be a certificate;
  // ParseCertificate does that.
  if (!IsPem(data)) return data;
  Bio bio = MemoryOf(data);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  // Reads the first PEM block only. A file that starts with a key block and has the certificate
  // after it is therefore refused.
  const int ok = PEM_read_bio(bio.get(), &name, &header, &der, &length);
  ERR_clear_error();
  // The result is tested first because `name` is set only when a block was read.
  const bool certificate = ok == 1 && std::strcmp(name, "CERTIFICATE") == 0;
  Bytes out;
  if (certificate) out.assign(der, der + length);
  // Released before the throw below, since these are plain pointers without an owner.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!certificate) throw ToolError(what + " holds no PEM certificate", kExitUsage);
  return out;
}

std::string CertificatePem(const Bytes& der) {
  Bio bio(Need(BIO_new(BIO_s_mem()), "write memory"));
  if (PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) {
    OpenSslFailed("encode the certificate");
  }
  return TextOf(bio.get());
}

// Makes a certificate for `subject` signed by `issuer`, valid for one hour from now, with serial
// number 1. The issuer name is set equal to the subject name even when the two keys differ.
Bytes CertificateFor(EVP_PKEY* subject, EVP_PKEY* issuer, const std::string& name) {
  Certificate cert(Need(X509_new(), "make a certificate"));
  X509_NAME* subjectName = X509_get_subject_name(cert.get());
  // The chain stops at the first step that fails. Version 2 is the encoded value for X.509 v3.
  // X509_sign comes last because it covers all fields set before it, and it returns the
  // signature's size, hence the test for above 0.
  const bool made = X509_set_version(cert.get(), 2) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
                    X509_NAME_add_entry_by_txt(subjectName, "CN", MBSTRING_UTF8,
                                               reinterpret_cast<const unsigned char*>(name.c_str()),
                                               -1, -1, 0) == 1 &&
                    X509_set_issuer_name(cert.get(), subjectName) == 1 &&
                    X509_set_pubkey(cert.get(), subject) == 1 &&
                    X509_sign(cert.get(), issuer, EVP_sha256()) > 0;
  if (!made) OpenSslFailed("make a certificate");
  return CertificateDer(cert.get());
}

Bytes EccSignatureDer(const ECCSIGNATUREBLOB& blob, std::size_t n) {
  Sig sig(Need(ECDSA_SIG_new(), "make a signature"));
  Bn r = BnOf(blob.r + kEccField - n, n), s = BnOf(blob.s + kEccField - n, n);
  // On success the signature owns both numbers, so they are released from r and s only afterwards.
  // If the call fails, Need throws while r and s still own them, and they are freed once.
  Need(ECDSA_SIG_set0(sig.get(), r.get(), s.get()), "make a signature");
  r.release();
  s.release();
  unsigned char* der = nullptr;
  int size = i2d_ECDSA_SIG(sig.get(), &der);
  if (size <= 0) OpenSslFailed("encode the signature");
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

// Fixed-width r || s without any encoding: 64 bytes for n = 32, 48 for n = 24. EccSignatureOf
// accepts this form as well as DER.
Bytes EccSignatureRaw(const ECCSIGNATUREBLOB& blob, std::size_t n) {
  Bytes out(blob.r + kEccField - n, blob.r + kEccField);
  out.insert(out.end(), blob.s + kEccField - n, blob.s + kEccField);
  return out;
}

bool EccSignatureOf(const Bytes& data, std::size_t n, ECCSIGNATUREBLOB* blob) {
  *blob = ECCSIGNATUREBLOB{};
  const unsigned char* p = data.data();
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(data.size())));
  ERR_clear_error();
  // DER is tried first and must use up all the data. Raw bytes that merely begin like DER fail
  // this test and go on to the length check below.
  if (sig && p == data.data() + data.size()) {
    std::optional<Bytes> r = BnBytes(ECDSA_SIG_get0_r(sig.get()), n);
    std::optional<Bytes> s = BnBytes(ECDSA_SIG_get0_s(sig.get()), n);
    // Well-formed DER with a negative number, or one longer than n bytes, is rejected outright and
    // not tried as raw.
    if (!r || !s) return false;
    std::copy(r->begin(), r->end(), blob->r + kEccField - n);
    std::copy(s->begin(), s->end(), blob->s + kEccField - n);
    return true;
  }
  if (data.size() != 2 * n) return false;
  std::copy(data.begin(), data.begin() + n, blob->r + kEccField - n);
  std::copy(data.begin() + n, data.end(), blob->s + kEccField - n);
  return true;
}

// Encodes the hash algorithm and the digest as the structure that PKCS#1 v1.5 signatures pad. For
// SHA-256 that is a 19-byte prefix and the 32-byte digest, 51 bytes in all.
Bytes DigestInfo(const EVP_MD* md, const Bytes& digest) {
  X509Sig info(Need(X509_SIG_new(), "make a DigestInfo"));
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_getm(info.get(), &algorithm, &value);
  // The algorithm parameters are an explicit NULL, which is part of the encoded bytes; leaving it
  // out would change what gets signed. `algorithm` and `value` point into `info` and are not freed
  // separately.
  Need(X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr),
       "make a DigestInfo");
  Need(ASN1_OCTET_STRING_set(value, digest.data(), static_cast<int>(digest.size())),
       "make a DigestInfo");
  unsigned char* der = nullptr;
  int size = i2d_X509_SIG(info.get(), &der);
  if (size <= 0) OpenSslFailed("encode a DigestInfo");
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

// The blob ends in a cipher array of variable length, so it lives in a byte vector sized up to
// that array plus the ciphertext, with room for at least one cipher byte even when the length is
// 0.
CipherBlob::CipherBlob(std::size_t cipherLen)
    : bytes_(offsetof(ECCCIPHERBLOB, Cipher) + std::max<std::size_t>(cipherLen, 1), 0) {
  get()->CipherLen = static_cast<ULONG>(cipherLen);
}

Bytes Sm2CipherDer(const ECCCIPHERBLOB& blob) {
  TypeStack seq(Need(sk_ASN1_TYPE_new_null(), "make a ciphertext"));
  auto push = [&](ASN1_TYPE* t) {
    if (sk_ASN1_TYPE_push(seq.get(), t) <= 0) {
      // A failed push leaves the element with the caller, so it is freed here before throwing.
      ASN1_TYPE_free(t);
      OpenSslFailed("make a ciphertext");
    }
  };
  for (const BYTE* coordinate : {blob.XCoordinate, blob.YCoordinate}) {
    // Takes the whole field; the zeros in front of a right-aligned 32-byte coordinate vanish in
    // the number.
    Bn value = BnOf(coordinate, kEccField);
    ASN1_INTEGER* integer = Need(BN_to_ASN1_INTEGER(value.get(), nullptr), "make a ciphertext");
    ASN1_TYPE* t = Need(ASN1_TYPE_new(), "make a ciphertext");
    // The ASN1_TYPE takes over the integer, and the stack then takes over the ASN1_TYPE, so
    // freeing `seq` frees everything.
    ASN1_TYPE_set(t, V_ASN1_INTEGER, integer);
    push(t);
  }
  auto octets = [&](const BYTE* data, std::size_t size) {
    ASN1_OCTET_STRING* s = Need(ASN1_OCTET_STRING_new(), "make a ciphertext");
    if (ASN1_OCTET_STRING_set(s, data, static_cast<int>(size)) != 1) {
      ASN1_OCTET_STRING_free(s);
      OpenSslFailed("make a ciphertext");
    }
    ASN1_TYPE* t = Need(ASN1_TYPE_new(), "make a ciphertext");
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    push(t);
  };
  // The order is fixed: x, y, hash, ciphertext. Sm2CipherOf reads the elements back by the same
  // positions.
  octets(blob.HASH, sizeof blob.HASH);
  octets(blob.Cipher, blob.CipherLen);
  unsigned char* der = nullptr;
  int size = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
  if (size <= 0) OpenSslFailed("encode a ciphertext");
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

CipherBlob Sm2CipherOf(const Bytes& der, const std::string& what) {
  const unsigned char* p = der.data();
  TypeStack seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  const std::string bad = what + " is not an SM2 ciphertext (GM/T 0009 DER)";
  // Exactly four elements, with nothing after the sequence.
  if (!seq || p != der.data() + der.size() || sk_ASN1_TYPE_num(seq.get()) != 4) {
    throw ToolError(bad, kExitUsage);
  }
  auto at = [&](int i, int type) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i);
    // The value is a union, so the tag must be checked before a member of it is read.
    if (ASN1_TYPE_get(t) != type) throw ToolError(bad, kExitUsage);
    return t;
  };
  const ASN1_OCTET_STRING* hash = at(2, V_ASN1_OCTET_STRING)->value.octet_string;
  const ASN1_OCTET_STRING* cipher = at(3, V_ASN1_OCTET_STRING)->value.octet_string;
  if (hash->length != 32 || cipher->length <= 0) throw ToolError(bad, kExitUsage);
  CipherBlob blob(static_cast<std::size_t>(cipher->length));
  int index = 0;
  for (BYTE* coordinate : {blob.get()->XCoordinate, blob.get()->YCoordinate}) {
    Bn value(ASN1_INTEGER_to_BN(at(index++, V_ASN1_INTEGER)->value.integer, nullptr));
    // Refuses a coordinate that is negative or longer than 32 bytes. Shorter ones, whose leading
    // zeros DER drops, are padded back to 32.
    std::optional<Bytes> bytes = value ? BnBytes(value.get(), 32) : std::nullopt;
    if (!bytes) throw ToolError(bad, kExitUsage);
    std::copy(bytes->begin(), bytes->end(), coordinate + kEccField - 32);
  }
  std::memcpy(blob.get()->HASH, hash->data, 32);
  std::memcpy(blob.get()->Cipher, cipher->data, static_cast<std::size_t>(cipher->length));
  return blob;
}

// Wraps an SM2 private key for the container in two layers: a fresh SM4 key encrypts the scalar,
// and the container's public signing key encrypts the SM4 key. `scalar` must point to 32
// big-endian bytes.
void ImportSm2EncryptionPair(DEVHANDLE device, HCONTAINER container,
                             const ECCPUBLICKEYBLOB& signing, const ECCPUBLICKEYBLOB& pub,
                             const BYTE* scalar) {
  constexpr std::size_t kKeySize = 16;
  Bytes sm4Key = RandomBytes(kKeySize);
  // The envelope's cipher part: the SM4 key encrypted under the signing key, by the token.
  CipherBlob wrapped(kKeySize);
  ECCPUBLICKEYBLOB signingKey = signing;
  Check("SKF_ExtECCEncrypt", SKF_ExtECCEncrypt(device, &signingKey, sm4Key.data(),
                                               static_cast<ULONG>(kKeySize), wrapped.get()));
  // The scalar right-aligned in its 64-byte field, the field encrypted whole in ECB.
  Bytes field(kEccField, 0);
  std::copy(scalar, scalar + 32, field.end() - 32);
  // No padding: the 64-byte field is exactly four SM4 blocks, and the result must stay 64 bytes to
  // fill cbEncryptedPriKey.
  Bytes enciphered = Sm4(EVP_sm4_ecb(), sm4Key, {}, field, true, false);
  Wipe(field);
  Wipe(sm4Key);

  // The envelope ends in the variable-length cipher blob, so the buffer has 16 extra bytes for the
  // wrapped SM4 key that runs past the struct.
  Bytes buffer(sizeof(ENVELOPEDKEYBLOB) + kKeySize, 0);
  auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(buffer.data());
  envelope->Version = 1;
  envelope->ulSymmAlgID = SGD_SM4_ECB;
  envelope->ulBits = kSm2Bits;
  std::memcpy(envelope->cbEncryptedPriKey, enciphered.data(), kEccField);
  envelope->PubKey = pub;
  std::memcpy(&envelope->ECCCipherBlob, wrapped.get(), wrapped.size());
  Check("SKF_ImportECCKeyPair", SKF_ImportECCKeyPair(container, envelope));
}

namespace {
void ImportWrapped(DEVHANDLE device, HCONTAINER container, const PublicKey& signing,
                   const EVP_PKEY* pair) {
  const KeyKind kind = KindOf(pair);
  // Checked before any key material is read, as the signing key is also what wraps the new pair.
  if (kind != signing.kind) {
    throw ToolError(std::string("the key is ") + KindText(kind) +
                        " and the container's signing key " + KindText(signing.kind) +
                        "; a container holds pairs of one kind",
                    kExitUsage);
  }
  if (kind == KeyKind::kSm2) {
    ECCPUBLICKEYBLOB pub = EccBlobOf(pair);
    Bytes d = KeyValue(pair, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    // The scalar must be wiped on both ways out, so a failure is caught, the buffer cleared and
    // the same exception passed on.
    try {
      ImportSm2EncryptionPair(device, container, signing.ecc, pub, d.data());
    } catch (...) {
      Wipe(d);
      throw;
    }
    Wipe(d);
    return;
  }
  if (kind != KeyKind::kRsa) {
    throw ToolError("only SM2 and RSA keys can be imported into a container", kExitUsage);
  }

  const int bits = EVP_PKEY_get_bits(pair);
  if (bits != 1024 && bits != 2048) {
    throw ToolError("the token takes RSA keys of 1024 or 2048 bits only", kExitUsage);
  }
  // A 2048-bit key has n = 256 and h = 128: the modulus and private exponent take n bytes, the
  // primes and CRT values h.
  const std::size_t n = static_cast<std::size_t>(bits) / 8, h = n / 2;
  RSAPRIVATEKEYBLOB blob{};
  blob.AlgID = SGD_RSA;
  blob.BitLen = static_cast<ULONG>(bits);
  struct Part {
    const char* name;
    BYTE* field;
    std::size_t fieldSize, size;
  };
  const Part parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, blob.Modulus, sizeof blob.Modulus, n},
      {OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, sizeof blob.PublicExponent, 4},
      {OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, sizeof blob.PrivateExponent, n},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, sizeof blob.Prime1, h},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, sizeof blob.Prime2, h},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, sizeof blob.Prime1Exponent, h},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, sizeof blob.Prime2Exponent, h},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, sizeof blob.Coefficient, h},
  };
  // These buffers are declared outside the try block so that the handler can wipe them whichever
  // step throws.
  Bytes plain(sizeof blob);
  Bytes sm4Key = RandomBytes(16);
  try {
    for (const Part& part : parts) {
      Bytes value = KeyValue(pair, part.name, part.size);
      // Right-aligns each value in its field. KeyValue has already refused one longer than its
      // size, such as a prime of more than half the modulus length.
      std::copy(value.begin(), value.end(), part.field + part.fieldSize - part.size);
      Wipe(value);
    }
    std::memcpy(plain.data(), &blob, sizeof blob);
    OPENSSL_cleanse(&blob, sizeof blob);
    // Padding is on here, unlike in the SM2 envelope, so the result is 1 to 16 bytes longer than
    // the blob.
    Bytes encrypted = Sm4(EVP_sm4_ecb(), sm4Key, {}, plain, true, true);
    Wipe(plain);
    // Only the holder of the private signing key, the container, can recover the SM4 key. The
    // plain key is wiped before the token is called.
    Bytes wrappedKey = PublicEncrypt(signing.key.get(), sm4Key);
    Wipe(sm4Key);
    Check("SKF_ImportRSAKeyPair",
          SKF_ImportRSAKeyPair(container, SGD_SM4_ECB, wrappedKey.data(),
                               static_cast<ULONG>(wrappedKey.size()), encrypted.data(),
                               static_cast<ULONG>(encrypted.size())));
  } catch (...) {
    // A failure can come before or after the wipes above, so all three are repeated; clearing a
    // buffer twice does no harm.
    OPENSSL_cleanse(&blob, sizeof blob);
    Wipe(plain);
    Wipe(sm4Key);
    throw;
  }
}
} // namespace

void ImportEncryptionPair(DEVHANDLE device, HCONTAINER container, const PublicKey& signing,
                          const EVP_PKEY* pair) {
  ImportWrapped(device, container, signing, pair);
  // What went in must be the key given.
  std::optional<PublicKey> stored = ContainerPublicKey(container, false);
  // EVP_PKEY_eq gives 1 for equal and 0 or a negative number otherwise. The import has already
  // happened by now, so this error leaves the pair in the container.
  if (!stored || EVP_PKEY_eq(stored->key.get(), pair) != 1) {
    throw ToolError("the token took the key, but its encryption public key is another");
  }
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  if (n > 0) Need(RAND_bytes(out.data(), static_cast<int>(n)), "draw random bytes");
  return out;
}

// Runs SM4 in the mode `cipher` selects, in either direction. An empty `iv` is passed as null,
// which suits ECB. With `pad` off, the data must be a multiple of 16 bytes, or the final step
// fails and throws.
Bytes Sm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
          bool encrypt, bool pad) {
  CipherCtx ctx(Need(EVP_CIPHER_CTX_new(), "run SM4"));
  Need(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                         encrypt ? 1 : 0),
       "run SM4");
  Need(EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0), "run SM4");
  // One spare block for padding: 64 bytes of input give 64 without padding and 80 with it. The
  // vector is cut to the real length at the end.
  Bytes out(data.size() + 16);
  int n = 0, tail = 0;
  Need(EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())),
       "run SM4");
  Need(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail), "run SM4");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

Bytes PublicEncrypt(EVP_PKEY* key, const Bytes& plain) {
  PKeyCtx ctx(Need(EVP_PKEY_CTX_new(key, nullptr), "encrypt"));
  Need(EVP_PKEY_encrypt_init(ctx.get()), "encrypt");
  if (KindOf(key) == KeyKind::kRsa) {
    // Sets PKCS#1 v1.5 padding, which applies to RSA only. For an SM2 key OpenSSL returns the
    // ciphertext as DER.
    Need(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), "encrypt");
  }
  std::size_t size = 0;
  // The first call only asks for an upper bound. The second sets `size` to what was written, which
  // can be less for SM2 because DER integers vary in length.
  Need(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()), "encrypt");
  Bytes out(size);
  Need(EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()), "encrypt");
  out.resize(size);
  return out;
}

bool VerifyOnHost(EVP_PKEY* key, const EVP_MD* md, const std::string& id, const Bytes& message,
                  const Bytes& signature) {
  // The digest context goes first: it only borrows the key context.
  PKeyCtx pctx(Need(EVP_PKEY_CTX_new(key, nullptr), "verify"));
  MdCtx mctx(Need(EVP_MD_CTX_new(), "verify"));
  if (KindOf(key) == KeyKind::kSm2) {
    // The signer's ID is hashed into the SM2 digest ahead of the message, so it must be set before
    // DigestVerifyInit, on a key context that is then attached to the digest context.
    Need(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()), "verify");
  }
  EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
  Need(EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key), "verify");
  // 1 means the signature fits, 0 that it does not, and a negative number that it could not be
  // processed, for example when malformed. The last two both come back as false.
  int verdict = EVP_DigestVerify(mctx.get(), signature.data(), signature.size(), message.data(),
                                 message.size());
  EVP_MD_CTX_set_pkey_ctx(mctx.get(), nullptr);
  ERR_clear_error();
  return verdict == 1;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. The vector keeps its size and holds zeros afterwards.
void Wipe(Bytes& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

} // namespace skftool
