// SPDX-License-Identifier: Apache-2.0
// Where the values of an RSA key sit in the standard's blobs, and how the token carries them:
// big-endian values right-aligned in fixed fields in the blobs, only the value bytes in commands.
#pragma once

#include "frame/bytes.h"
#include "skf.h"

#include <cstddef>
#include <cstdint>

namespace kavu::skf {

inline constexpr std::size_t kRsaModulusField = MAX_RSA_MODULUS_LEN;
inline constexpr std::size_t kRsaPrimeField = MAX_RSA_MODULUS_LEN / 2;
inline constexpr std::size_t kRsaExponentSize = MAX_RSA_EXPONENT_LEN;
// The largest key the blobs hold.
inline constexpr std::uint32_t kRsaMaxBits = MAX_RSA_MODULUS_LEN * 8;

// Value sizes of a key of `bits` bits: n for the modulus and private exponent, h for the CRT
// values.
struct RsaSizes {
  std::size_t n = 0;
  std::size_t h = 0;
};

inline RsaSizes RsaSizesOf(std::uint32_t bits) {
  return RsaSizes{bits / 8u, bits / 16u};
}

// Whether a key of this length fits the blob fields; a longer one would be read from, or
// written to, beyond them.
inline bool RsaBitsFit(std::uint32_t bits) {
  return bits <= kRsaMaxBits;
}

inline void WriteRsaModulusAndExponent(ByteWriter& out, const BYTE* modulus, const BYTE* exponent,
                                       std::size_t n) {
  out.rightAligned(modulus, kRsaModulusField, n).raw(exponent, kRsaExponentSize);
}

// Modulus, public exponent, private exponent, then the five CRT values: the token's packing.
inline void WriteRsaPrivateKey(ByteWriter& out, const RSAPRIVATEKEYBLOB& key, RsaSizes s) {
  WriteRsaModulusAndExponent(out, key.Modulus, key.PublicExponent, s.n);
  out.rightAligned(key.PrivateExponent, kRsaModulusField, s.n);
  for (const BYTE* field :
       {key.Prime1, key.Prime2, key.Prime1Exponent, key.Prime2Exponent, key.Coefficient}) {
    out.rightAligned(field, kRsaPrimeField, s.h);
  }
}

} // namespace kavu::skf
