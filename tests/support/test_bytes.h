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

} // namespace kavu::test
