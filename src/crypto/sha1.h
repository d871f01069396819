// SPDX-License-Identifier: Apache-2.0
// SHA-1 (FIPS 180-4) on the host: it turns a PIN into key material.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavu::crypto {

struct Sha1Context {
  std::uint32_t h[5];       // chaining value
  std::uint32_t blockCount; // 64-byte blocks already compressed
  std::uint8_t block[64];   // bytes not yet compressed; the digest after Sha1Final
  std::uint32_t fillCount;  // valid bytes in block, 0 to 64
};

void Sha1Init(Sha1Context* ctx);
// Fills the block from the fill position; a full block is compressed before more is added.
void Sha1Update(Sha1Context* ctx, const std::uint8_t* data, std::size_t size);
void Sha1Compress(Sha1Context* ctx, const std::uint8_t block[64]);
void Sha1Final(Sha1Context* ctx, std::uint8_t out[20]);

} // namespace kavu::crypto
