// SPDX-License-Identifier: Apache-2.0
// What the two elliptic-curve families share: OpenSSL ownership, failures turned into a general
// failure, a front-to-back reader of command fields, big-endian values, and SM2 decryption of a
// ciphertext given as its parts.
#pragma once

#include "application_commands.h"
#include "firmware.h"

#include <cstdint>
#include <memory>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <optional>
#include <span>

namespace kavu::softtoken::ec {

// An OpenSSL call that failed: the firmware answers it with a general failure.
struct CryptoError {};
template <class T> T Check(T value) {
  if (!value) throw CryptoError{};
  return value;
}

// OpenSSL failures become a general failure instead of escaping the handler.
template <Response (*Run)(Context&, const Command&)>
Response Guarded(Context& ctx, const Command& command) {
  try {
    return Run(ctx, command);
  } catch (const CryptoError&) {
    return Response::Error(status::kFail);
  }
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};

// Reads a command's fields front to back; a read past the end fails this and every later read.
class Fields {
public:
  explicit Fields(std::span<const std::uint8_t> data) : data_(data) {}
  bool done() const { return ok_ && at_ == data_.size(); }
  bool ok() const { return ok_; }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = U32At(data_, at_);
    at_ += 4;
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!need(n)) return {};
    auto s = data_.subspan(at_, n);
    at_ += n;
    return s;
  }

private:
  bool need(std::size_t n) {
    if (!ok_ || n > data_.size() - at_) ok_ = false;
    return ok_;
  }
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

inline void PutU32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void Append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// `b` as exactly `size` big-endian bytes.
inline Bytes BnBytes(const BIGNUM* b, std::size_t size) {
  Bytes out(size);
  Check(BN_bn2binpad(b, out.data(), static_cast<int>(size)) == static_cast<int>(size));
  return out;
}
inline Bn KeyBn(const EVP_PKEY* key, const char* param) {
  BIGNUM* b = nullptr;
  Check(EVP_PKEY_get_bn_param(key, param, &b) == 1);
  return Bn(b);
}

namespace detail {
inline void DerLength(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(length)});
  } else {
    out.insert(out.end(),
               {0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  }
}
inline void DerItem(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> body) {
  out.push_back(tag);
  DerLength(out, body.size());
  Append(out, body);
}
// A non-negative INTEGER from big-endian bytes: no superfluous leading zeros, one zero before a
// set high bit.
inline void DerInteger(Bytes& out, std::span<const std::uint8_t> value) {
  while (value.size() > 1 && value[0] == 0)
    value = value.subspan(1);
  Bytes body;
  if (value.empty() || (value[0] & 0x80) != 0) body.push_back(0);
  Append(body, value);
  DerItem(out, 0x02, body);
}
} // namespace detail

// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher }: the form of an SM2
// ciphertext that OpenSSL reads. Commands carry at most 64 KiB, which the lengths cover.
inline Bytes DerSm2Ciphertext(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                              std::span<const std::uint8_t> hash,
                              std::span<const std::uint8_t> cipher) {
  Bytes body;
  detail::DerInteger(body, x);
  detail::DerInteger(body, y);
  detail::DerItem(body, 0x04, hash);
  detail::DerItem(body, 0x04, cipher);
  Bytes out;
  detail::DerItem(out, 0x30, body);
  return out;
}

// The plaintext, or nothing when the ciphertext does not open under the key (its hash differs).
inline std::optional<Bytes> Sm2Decrypt(EVP_PKEY* key, const Bytes& der) {
  PKeyCtx ctx(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)));
  Check(EVP_PKEY_decrypt_init(ctx.get()) == 1);
  std::size_t size = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, der.data(), der.size()) != 1) {
    return std::nullopt;
  }
  Bytes plain(size);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, der.data(), der.size()) != 1) {
    return std::nullopt;
  }
  plain.resize(size);
  return plain;
}

} // namespace kavu::softtoken::ec
