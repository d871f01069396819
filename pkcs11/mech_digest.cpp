// SPDX-License-Identifier: Apache-2.0
// Digests: SHA-1, SHA-256 and SM3 on the host with OpenSSL. The token's own digest is one per
// device for every process, which sessions running digests side by side cannot share.
#include "mechanisms.h"

#include <openssl/evp.h>

namespace kavu::p11 {
namespace {

class HostDigest final : public Accumulator {
public:
  explicit HostDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()), size_(EVP_MD_get_size(md)) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) throw std::bad_alloc();
  }
  ~HostDigest() override { EVP_MD_CTX_free(ctx_); }
  HostDigest(const HostDigest&) = delete;
  HostDigest& operator=(const HostDigest&) = delete;

  CK_RV update(ByteSpan data) override {
    return EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1 ? CKR_OK : CKR_GENERAL_ERROR;
  }
  CK_RV final(Bytes* out) override {
    Bytes digest(static_cast<std::size_t>(size_));
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &n) != 1) return CKR_GENERAL_ERROR;
    digest.resize(n);
    *out = std::move(digest);
    return CKR_OK;
  }
  CK_ULONG length() const override { return static_cast<CK_ULONG>(size_); }

private:
  EVP_MD_CTX* ctx_;
  int size_;
};

} // namespace

std::unique_ptr<Accumulator> NewDigest(CK_MECHANISM_TYPE type) {
  switch (type) {
  case CKM_SHA_1:
    return std::make_unique<HostDigest>(EVP_sha1());
  case CKM_SHA256:
    return std::make_unique<HostDigest>(EVP_sha256());
  case CKM_KAVU_SM3:
    return std::make_unique<HostDigest>(EVP_sm3());
  default:
    return nullptr;
  }
}

} // namespace kavu::p11
