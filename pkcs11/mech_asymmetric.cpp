// SPDX-License-Identifier: Apache-2.0
// What RSA and SM2 encryption share: the input is collected and, in one piece at the end,
// encrypted with the public key or decrypted by the token with the container's private key.
#include "mechanisms.h"
#include "module.h"

namespace kavu::p11 {
namespace {

// The token's answers carry at most 256 bytes of plaintext.
constexpr std::size_t kMaxPlain = 256;

class Encryption final : public Cipher {
public:
  Encryption(const TokenKey& key, std::size_t limit, CipherBound bound, Encrypt encrypt)
      : key_(key), plain_(limit), bound_(bound), encrypt_(encrypt) {}
  CK_ULONG updateLength(CK_ULONG) const override { return 0; }
  CK_ULONG finalLength(CK_ULONG more) const override {
    return bound_(key_.key, plain_.bytes().size() + more);
  }
  CK_RV update(ByteSpan in, Bytes* out) override {
    out->clear();
    return plain_.add(in);
  }
  CK_RV final(Bytes* out) override { return encrypt_(key_, plain_.bytes(), out); }

private:
  TokenKey key_;
  Collected plain_;
  CipherBound bound_;
  Encrypt encrypt_;
};

class TokenDecryption final : public Cipher {
public:
  TokenDecryption(const TokenKey& key, std::size_t limit, CipherBound bound,
                  TokenCipherInput prepare)
      : key_(key), cipher_(limit), bound_(bound), prepare_(prepare) {}
  CK_ULONG updateLength(CK_ULONG) const override { return 0; }
  CK_ULONG finalLength(CK_ULONG more) const override {
    return std::min<CK_ULONG>(bound_(key_.key, cipher_.bytes().size() + more), kMaxPlain);
  }
  CK_RV update(ByteSpan in, Bytes* out) override {
    out->clear();
    return cipher_.add(in) == CKR_OK ? CKR_OK : CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  CK_RV final(Bytes* out) override {
    Bytes input;
    if (CK_RV rv = prepare_(key_.key, cipher_.bytes(), &input); rv != CKR_OK) return rv;
    HANDLE container = nullptr;
    if (CK_RV rv = key_.open(&container); rv != CKR_OK) return rv;
    Secret plain(Bytes(kMaxPlain, 0));
    ULONG size = static_cast<ULONG>(plain.size());
    const ULONG sar = key_.module->skf().SKFX_PriKeyDecrypt(
        container, key_.signaturePair ? TRUE : FALSE, input.data(),
        static_cast<ULONG>(input.size()), plain.data(), &size);
    if (sar == SAR_INDATAERR) return CKR_ENCRYPTED_DATA_INVALID;
    if (sar != SAR_OK) return key_.failure(sar);
    if (size > plain.size()) return CKR_DEVICE_ERROR;
    out->assign(plain.data(), plain.data() + size);
    return CKR_OK;
  }

private:
  TokenKey key_;
  Collected cipher_;
  CipherBound bound_;
  TokenCipherInput prepare_;
};

} // namespace

std::unique_ptr<Cipher> NewEncryption(const TokenKey& key, std::size_t limit, CipherBound bound,
                                      Encrypt encrypt) {
  return std::make_unique<Encryption>(key, limit, bound, encrypt);
}

CK_RV NewTokenDecryption(const TokenKey& key, std::size_t limit, CipherBound bound,
                         TokenCipherInput prepare, std::unique_ptr<Operation>* out) {
  // A vendor call: SKF libraries without it cannot decrypt with a container's key.
  if (key.module->skf().SKFX_PriKeyDecrypt == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  *out = std::make_unique<TokenDecryption>(key, limit, bound, prepare);
  return CKR_OK;
}

} // namespace kavu::p11
