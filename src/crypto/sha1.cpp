// SPDX-License-Identifier: Apache-2.0
// SHA-1 (FIPS 180-4), kept to the context layout that the PIN code fills directly.
#include "crypto/sha1.h"

#include <algorithm>
#include <cstring>

namespace kavu::crypto {

namespace {

// n must stay within 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
constexpr std::uint32_t Rotl(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Needs all 64 bytes staged. The old bytes stay in block; fillCount = 0 alone marks them as stale.
void CompressFullBlock(Sha1Context* ctx) {
  Sha1Compress(ctx, ctx->block);
  ++ctx->blockCount;
  ctx->fillCount = 0;
}

} // namespace

void Sha1Init(Sha1Context* ctx) {
  ctx->h[0] = 0x67452301;
  ctx->h[1] = 0xefcdab89;
  ctx->h[2] = 0x98badcfe;
  ctx->h[3] = 0x10325476;
  ctx->h[4] = 0xc3d2e1f0;
  ctx->blockCount = 0;
  ctx->fillCount = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
}

// Compression is lazy: a block that has just become full waits for the next byte or for Sha1Final.
// From empty, 100 bytes go in as 64, then a compression, then 36, leaving blockCount 1 and
// fillCount 36.
void Sha1Update(Sha1Context* ctx, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (ctx->fillCount >= 64) CompressFullBlock(ctx);
    const std::size_t take = std::min<std::size_t>(size, 64 - ctx->fillCount);
    std::memcpy(ctx->block + ctx->fillCount, data, take);
    ctx->fillCount += static_cast<std::uint32_t>(take);
    data += take;
    size -= take;
  }
}

// Touches only h; callers keep blockCount and fillCount in step themselves.
void Sha1Compress(Sha1Context* ctx, const std::uint8_t block[64]) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) {
    const std::uint8_t* p = block + 4 * t;
    w[t] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
  }
  for (int t = 16; t < 80; ++t)
    w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  std::uint32_t a = ctx->h[0], b = ctx->h[1], c = ctx->h[2], d = ctx->h[3], e = ctx->h[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    // Computed before the shifts below, since it needs the old a and e. The sum wraps modulo 2^32,
    // as SHA-1 requires.
    const std::uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  ctx->h[0] += a;
  ctx->h[1] += b;
  ctx->h[2] += c;
  ctx->h[3] += d;
  ctx->h[4] += e;
}

void Sha1Final(Sha1Context* ctx, std::uint8_t out[20]) {
  // The length is that of the message alone, taken before any padding is counted.
  const std::uint64_t bits =
      (std::uint64_t{ctx->blockCount} * 64 + std::min<std::uint32_t>(ctx->fillCount, 64)) * 8;

  // Without this a fill of 64 would put the 0x80 marker past the end of block.
  if (ctx->fillCount >= 64) CompressFullBlock(ctx);
  const std::uint32_t fill = ctx->fillCount;
  ctx->block[fill] = 0x80;
  // The marker and the 8 length bytes need 9 free bytes, so 55 is the largest fill that fits in
  // one block; from 56 on the length goes into a second one.
  if (fill >= 56) {
    std::memset(ctx->block + fill + 1, 0, 64 - (fill + 1));
    Sha1Compress(ctx, ctx->block);
    ++ctx->blockCount;
    // Clearing 56 bytes is enough, as the length overwrites the last 8.
    std::memset(ctx->block, 0, 56);
  } else {
    std::memset(ctx->block + fill + 1, 0, 56 - (fill + 1));
  }
  for (int i = 0; i < 8; ++i)
    ctx->block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  Sha1Compress(ctx, ctx->block);
  ctx->fillCount = 0;

  // The digest is h as big-endian words, built over the last padded block, so hashing another
  // message needs Sha1Init first.
  for (int i = 0; i < 5; ++i) {
    ctx->block[4 * i] = static_cast<std::uint8_t>(ctx->h[i] >> 24);
    ctx->block[4 * i + 1] = static_cast<std::uint8_t>(ctx->h[i] >> 16);
    ctx->block[4 * i + 2] = static_cast<std::uint8_t>(ctx->h[i] >> 8);
    ctx->block[4 * i + 3] = static_cast<std::uint8_t>(ctx->h[i]);
  }
  std::memcpy(out, ctx->block, 20);
}

} // namespace kavu::crypto
