// SPDX-License-Identifier: Apache-2.0
// Digest commands: one digest at a time per token (SM3, SHA-1, SHA-256), in RAM. For SM3 with
// a signer's public key and ID the token first hashes the signer's Z value (GM/T 0009: SM3 of
// the ID's bit length, the ID, the curve and its generator, and the public key), so that the
// result is the digest an SM2 signature of the data signs.
#include "application_commands.h"
#include "firmware.h"
#include "session_key_store.h"
#include "skf.h"

#include <algorithm>
#include <memory>
#include <new>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <optional>

namespace kavu::softtoken {
namespace {

namespace digest_status {
inline constexpr std::uint16_t kNotInitialized = 0x000C; // no digest in progress
} // namespace digest_status

constexpr std::uint8_t kInsDigestInit = 0xB4;
constexpr std::uint8_t kInsDigestData = 0xB8;
constexpr std::uint8_t kInsDigestFinal = 0xBA;

constexpr std::size_t kMaxPiece = 256;
constexpr std::size_t kDigestField = 32;
// The signer data: BitLen, X and Y of a 256-bit key, the ID length, the ID.
constexpr std::uint32_t kSignerKeyBits = 256;
constexpr std::size_t kCoordinateSize = kSignerKeyBits / 8;
constexpr std::size_t kIdLengthAt = 4 + 2 * kCoordinateSize;
constexpr std::size_t kIdAt = kIdLengthAt + 4;
// ENTL, the ID's length in bits, has 16 bits.
constexpr std::size_t kMaxIdSize = 0xFFFF / 8;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct DigestState {
  MdCtxPtr running{}; // empty when no digest is in progress
};

const EVP_MD* DigestOf(std::uint8_t algId) {
  switch (algId) {
  case SGD_SM3:
    return EVP_sm3();
  case SGD_SHA1:
    return EVP_sha1();
  case SGD_SHA256:
    return EVP_sha256();
  default:
    return nullptr;
  }
}

MdCtxPtr NewDigest(const EVP_MD* md) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return nullptr;
  return ctx;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) on the SM2 curve.
std::optional<Bytes> SignerZ(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                             std::span<const std::uint8_t> id) {
  struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
  };
  struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_sm2));
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  if (!group || !p || !a || !b || !gx || !gy) throw std::bad_alloc();
  const EC_POINT* generator = EC_GROUP_get0_generator(group.get());
  if (EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), generator, gx.get(), gy.get(), nullptr) != 1) {
    return std::nullopt;
  }
  Bytes curve(4 * kCoordinateSize);
  std::size_t at = 0;
  for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
    if (BN_bn2binpad(v, curve.data() + at, kCoordinateSize) < 0) return std::nullopt;
    at += kCoordinateSize;
  }
  const std::size_t bits = id.size() * 8;
  const std::uint8_t entl[2] = {static_cast<std::uint8_t>(bits >> 8),
                                static_cast<std::uint8_t>(bits)};
  MdCtxPtr md = NewDigest(EVP_sm3());
  Bytes z(kDigestField);
  unsigned int size = 0;
  if (!md || EVP_DigestUpdate(md.get(), entl, sizeof(entl)) != 1 ||
      EVP_DigestUpdate(md.get(), id.data(), id.size()) != 1 ||
      EVP_DigestUpdate(md.get(), curve.data(), curve.size()) != 1 ||
      EVP_DigestUpdate(md.get(), x.data(), x.size()) != 1 ||
      EVP_DigestUpdate(md.get(), y.data(), y.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), z.data(), &size) != 1) {
    return std::nullopt;
  }
  return z;
}

Response DigestInit(Context& ctx, const Command& command) {
  DigestState& state = ctx.volatileState<DigestState>();
  // A refused init leaves no digest running.
  state.running.reset();
  if (command.p1 != 0) return Response::Error(status::kInvalidParam);
  const EVP_MD* md = DigestOf(command.p2);
  if (md == nullptr) return Response::Error(status::kNotSupportedYet);
  MdCtxPtr digest = NewDigest(md);
  if (!digest) return Response::Error(status::kFail);

  if (command.lc() != 0) {
    if (command.p2 != SGD_SM3) return Response::Error(status::kDataLength);
    std::span<const std::uint8_t> data(command.data);
    bool keyForm = data.size() >= kIdAt && U32At(data, 0) == kSignerKeyBits &&
                   U32At(data, kIdLengthAt) == data.size() - kIdAt;
    if (!keyForm) {
      // An ID alone gives no Z: the preprocessing needs the signer's public key; and only
      // 256-bit keys are SM2 keys.
      if (data.size() >= 4 && U32At(data, 0) == data.size() - 4) {
        return Response::Error(status::kInvalidParam);
      }
      if (data.size() >= 4 && U32At(data, 0) != kSignerKeyBits) {
        return Response::Error(status::kInvalidParam);
      }
      return Response::Error(status::kDataLength);
    }
    std::size_t idLen = data.size() - kIdAt;
    if (idLen == 0 || idLen > kMaxIdSize) return Response::Error(status::kInvalidParam);
    std::optional<Bytes> z =
        SignerZ(data.subspan(4, kCoordinateSize),
                data.subspan(4 + kCoordinateSize, kCoordinateSize), data.subspan(kIdAt));
    if (!z || EVP_DigestUpdate(digest.get(), z->data(), z->size()) != 1) {
      return Response::Error(status::kFail);
    }
  }
  state.running = std::move(digest);
  return Response::Ok();
}

Response DigestData(Context& ctx, const Command& command) {
  DigestState& state = ctx.volatileState<DigestState>();
  if (!state.running) return Response::Error(digest_status::kNotInitialized);
  if (command.lc() == 0 || command.lc() > kMaxPiece) return Response::Error(status::kDataLength);
  if (EVP_DigestUpdate(state.running.get(), command.data.data(), command.lc()) != 1) {
    return Response::Error(status::kFail);
  }
  return Response::Ok();
}

// The length, then the digest in a 32-byte field (a SHA-1 digest followed by zeros). The
// digest ends here.
Response DigestFinal(Context& ctx, const Command& command) {
  DigestState& state = ctx.volatileState<DigestState>();
  if (!state.running) return Response::Error(digest_status::kNotInitialized);
  if (command.lc() != 0) return Response::Error(status::kDataLength);
  MdCtxPtr digest = std::move(state.running);
  Bytes value(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(digest.get(), value.data(), &size) != 1 || size > kDigestField) {
    return Response::Error(status::kFail);
  }
  value.resize(kDigestField);
  std::fill(value.begin() + size, value.end(), 0);
  Bytes answer = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                  static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
  answer.insert(answer.end(), value.begin(), value.end());
  return Response::Ok(std::move(answer));
}

const Handler kHandlers[] = {
    {.ins = kInsDigestInit, .run = DigestInit},
    {.ins = kInsDigestData, .run = DigestData},
    {.ins = kInsDigestFinal, .run = DigestFinal},
};

} // namespace

const Family& DigestFamily() {
  static const Family family{.name = "digest", .handlers = kHandlers};
  return family;
}

} // namespace kavu::softtoken
