// SPDX-License-Identifier: Apache-2.0
#include "frame/trace_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kavu::frame::trace::text {

void AppendHex(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
}

std::string Hex(std::uint64_t v) {
  char out[24];
  std::snprintf(out, sizeof out, "0x%08" PRIX64, v);
  return out;
}

std::string Quoted(const char* text, std::size_t n) {
  std::string out = "\"";
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out + "\"";
}

std::string QuotedText(const char* text) {
  if (text == nullptr) return "NULL";
  return Quoted(text, strnlen(text, kShownText));
}

std::string Count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string ShownBytes(const std::uint8_t* bytes, std::size_t n) {
  if (bytes == nullptr) return "NULL";
  if (n == 0) return "(0 bytes)";
  std::string out;
  AppendHex(out, bytes, std::min(n, kShownBytes));
  if (n > kShownBytes) out += "...";
  return out + " (" + Count(n) + ")";
}

std::string Masked(const char* label, std::size_t n) {
  return "<" + std::string(label) + " " + Count(n) + ">";
}

std::string Elapsed(std::uint64_t us) {
  char out[32];
  std::snprintf(out, sizeof out, "%" PRIu64 ".%03" PRIu64 " ms", us / 1000, us % 1000);
  return out;
}

std::string LinePrefix(std::int64_t wallMicros, const std::tm* local, std::uint32_t process,
                       std::uint64_t thread) {
  char stamp[64] = "0000-00-00 00:00:00";
  if (local != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "%s.%06d P%" PRIu32 " T%" PRIu64 " ", stamp,
                static_cast<int>(wallMicros % 1000000), process, thread);
  return prefix;
}

std::string Bounded(std::string line) {
  if (line.size() + 1 > kMaxLine) {
    line.resize(kMaxLine - 4);
    line += "...";
  }
  line += '\n';
  return line;
}

} // namespace kavu::frame::trace::text
