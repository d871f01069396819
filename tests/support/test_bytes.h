// SPDX-License-Identifier: Apache-2.0
// Small byte-string helpers the wire and end-to-end tests share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kavu::test {

// A 32-bit number least significant byte first, as commands carry it.
inline std::vector<std::uint8_t> U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The status word at the front of a token's answer; 0xFFFF when the answer is too short for one.
inline std::uint16_t AnswerStatus(const std::vector<std::uint8_t>& answer) {
  return answer.size() < 2 ? 0xFFFF : static_cast<std::uint16_t>(answer[0] | (answer[1] << 8));
}

} // namespace kavu::test
