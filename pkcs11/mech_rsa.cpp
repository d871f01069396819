// SPDX-License-Identifier: Apache-2.0
// RSA: PKCS #1 v1.5 signatures (over the caller's bytes, or a SHA-1 or SHA-256 DigestInfo made
// on the host) and decryption with the token's keys; verification and encryption with the
// public key on the host.
#include "mechanisms.h"
#include "module.h"
#include "results.h"

#include <openssl/rsa.h>

namespace kavu::p11 {
namespace {

// Builds the RSA operations that the four factory functions at the end hand out. A factory first
// runs CheckRsa and then creates an object holding the key; update calls feed data in and final
// yields the result. Signing and verifying share SignedInput, so both work on the same bytes, and
// differ in where the key runs: SKF_RSASignData on the token, OpenSSL on the host. Encryption and
// decryption are put together from small callbacks passed to NewEncryption and NewTokenDecryption.
constexpr std::size_t kPkcs1Overhead = 11;
constexpr std::size_t kMaxSignature = MAX_RSA_MODULUS_LEN;

const std::uint8_t kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                  0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const std::uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// What is signed: the caller's bytes, or a DigestInfo of the hash made here.
class SignedInput {
public:
  // The limit binds only raw_; for the two hashing mechanisms hash_ is set and raw_ stays unused.
  // A null hash_ is what later marks the raw case.
  SignedInput(CK_MECHANISM_TYPE mechanism, std::size_t limit) : raw_(limit) {
    if (mechanism == CKM_SHA1_RSA_PKCS) {
      hash_ = NewDigest(CKM_SHA_1);
      prefix_ = ByteSpan(kSha1Info);
    } else if (mechanism == CKM_SHA256_RSA_PKCS) {
      hash_ = NewDigest(CKM_SHA256);
      prefix_ = ByteSpan(kSha256Info);
    }
  }
  CK_RV update(ByteSpan data) { return hash_ ? hash_->update(data) : raw_.add(data); }
  CK_RV final(Bytes* out) {
    if (!hash_) {
      *out = raw_.bytes();
      return CKR_OK;
    }
    Bytes digest;
    if (CK_RV rv = hash_->final(&digest); rv != CKR_OK) return rv;
    // The prefix is the DER header of a DigestInfo, so the token gets 15 + 20 = 35 bytes for SHA-1
    // and 19 + 32 = 51 for SHA-256.
    out->assign(prefix_.begin(), prefix_.end());
    out->insert(out->end(), digest.begin(), digest.end());
    return CKR_OK;
  }

private:
  Collected raw_;
  std::unique_ptr<Accumulator> hash_;
  ByteSpan prefix_;
};

class RsaSign final : public Accumulator {
public:
  RsaSign(const CK_MECHANISM& m, const TokenKey& key)
      : key_(key), input_(m.mechanism, ValueSize(key.key) - kPkcs1Overhead) {}
  CK_RV update(ByteSpan data) override { return input_.update(data); }
  CK_RV final(Bytes* out) override {
    Bytes input;
    if (CK_RV rv = input_.final(&input); rv != CKR_OK) return rv;
    // PKCS #1 v1.5 padding takes at least 11 bytes: a 2048-bit key has 256-byte blocks, leaving
    // 245 for the input. This is checked before the container is opened.
    if (input.size() > length() - kPkcs1Overhead) return CKR_DATA_LEN_RANGE;
    HANDLE container = nullptr;
    if (CK_RV rv = key_.open(&container); rv != CKR_OK) return rv;
    BYTE signature[kMaxSignature] = {};
    ULONG size = sizeof signature;
    const ULONG sar = key_.module->skf().SKF_RSASignData(
        container, input.data(), static_cast<ULONG>(input.size()), signature, &size);
    if (sar != SAR_OK) return key_.failure(sar);
    // An RSA signature is as long as the modulus, and length() announces that size; anything else
    // counts as a device fault.
    if (size != length()) return CKR_DEVICE_ERROR;
    out->assign(signature, signature + size);
    return CKR_OK;
  }
  CK_ULONG length() const override { return ValueSize(key_.key); }

private:
  TokenKey key_;
  SignedInput input_;
};

class RsaVerify final : public Verifier {
public:
  RsaVerify(const CK_MECHANISM& m, const TokenKey& key)
      : key_(key.key), input_(m.mechanism, ValueSize(key.key) - kPkcs1Overhead) {}
  CK_RV update(ByteSpan data) override { return input_.update(data); }
  CK_RV final(ByteSpan signature) override {
    Bytes input;
    if (CK_RV rv = input_.final(&input); rv != CKR_OK) return rv;
    if (signature.size() != ValueSize(key_)) return CKR_SIGNATURE_LEN_RANGE;
    EvpKey evp = ToEvp(key_);
    // A key that ToEvp cannot convert leaves ctx null, which the next test turns into
    // CKR_GENERAL_ERROR.
    Ctx ctx(evp ? EVP_PKEY_CTX_new_from_pkey(nullptr, evp.get(), nullptr) : nullptr);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
      return CKR_GENERAL_ERROR;
    }
    // No digest is set on the context, so OpenSSL compares the unpadded signature with the input
    // as it stands, DigestInfo included. An error inside OpenSSL is reported as an invalid
    // signature as well.
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), input.data(),
                           input.size()) == 1
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
  }

private:
  PublicKey key_;
  SignedInput input_;
};

// Ciphertext is as long as the modulus whatever the input; for decryption the same value serves as
// an upper bound.
CK_ULONG RsaBound(const PublicKey& key, std::size_t) {
  return ValueSize(key);
}

CK_RV RsaEncrypt(const TokenKey& key, ByteSpan plain, Bytes* cipher) {
  std::optional<Bytes> out = RsaEncryptOnHost(key.key, plain);
  if (!out) return CKR_GENERAL_ERROR;
  *cipher = std::move(*out);
  return CKR_OK;
}

CK_RV RsaCipherInput(const PublicKey& key, const Bytes& cipher, Bytes* input) {
  if (cipher.size() != ValueSize(key)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  *input = cipher;
  return CKR_OK;
}

// The flag hashed admits the SHA-1 and SHA-256 mechanisms, which make sense only for signatures.
// The factories call this first, so key sizes are taken only from RSA keys.
CK_RV CheckRsa(const CK_MECHANISM& m, const TokenKey& key, bool hashed) {
  if (key.key.kind != KeyKind::kRsa) return CKR_KEY_TYPE_INCONSISTENT;
  const bool known =
      m.mechanism == CKM_RSA_PKCS ||
      (hashed && (m.mechanism == CKM_SHA1_RSA_PKCS || m.mechanism == CKM_SHA256_RSA_PKCS));
  if (!known) return CKR_MECHANISM_INVALID;
  return m.ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

} // namespace

std::optional<Bytes> RsaEncryptOnHost(const PublicKey& key, ByteSpan plain) {
  EvpKey evp = ToEvp(key);
  Ctx ctx(evp ? EVP_PKEY_CTX_new_from_pkey(nullptr, evp.get(), nullptr) : nullptr);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  std::size_t size = ValueSize(key);
  Bytes cipher(size);
  // OpenSSL reads size as the buffer's capacity and overwrites it with the length written. Plain
  // text longer than the modulus minus 11 bytes fails here.
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &size, plain.data(), plain.size()) != 1)
    return std::nullopt;
  cipher.resize(size);
  return cipher;
}

CK_RV RsaSigner(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckRsa(m, key, true); rv != CKR_OK) return rv;
  *out = std::make_unique<RsaSign>(m, key);
  return CKR_OK;
}

CK_RV RsaVerifier(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckRsa(m, key, true); rv != CKR_OK) return rv;
  *out = std::make_unique<RsaVerify>(m, key);
  return CKR_OK;
}

CK_RV RsaEncryptor(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckRsa(m, key, false); rv != CKR_OK) return rv;
  *out = NewEncryption(key, ValueSize(key.key) - kPkcs1Overhead, RsaBound, RsaEncrypt);
  return CKR_OK;
}

CK_RV RsaDecryptor(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckRsa(m, key, false); rv != CKR_OK) return rv;
  return NewTokenDecryption(key, ValueSize(key.key), RsaBound, RsaCipherInput, out);
}

} // namespace kavu::p11
