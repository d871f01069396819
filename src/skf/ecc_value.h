// SPDX-License-Identifier: Apache-2.0
// An ECC value going into one 64-byte field of a caller's blob. Callers hand in blobs straight
// from the stack, so the whole field is written: zeros, then the value's big-endian bytes where
// the blob layout puts them. Anything the caller's memory held there is gone, and the field is
// exactly the number the token gave.
#pragma once

#include "skf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kavu::skf {

inline constexpr std::size_t kEccField = ECC_MAX_XCOORDINATE_BITS_LEN / 8;

// `value` at `offset` of the field; the caller has checked that it fits.
inline void PutEccValue(std::uint8_t* field, std::size_t offset,
                        std::span<const std::uint8_t> value) {
  std::memset(field, 0, kEccField);
  if (!value.empty()) std::memcpy(field + offset, value.data(), value.size());
}

inline void PutEccValueRightAligned(std::uint8_t* field, std::span<const std::uint8_t> value) {
  PutEccValue(field, kEccField - value.size(), value);
}

} // namespace kavu::skf
