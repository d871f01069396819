// SPDX-License-Identifier: Apache-2.0
// How a trace line reads, for the library's call trace and the PKCS #11 module's alike: bytes,
// texts and secrets, the start of every line (time, process, thread) and the longest line.
// Standard C++ only, so that the module, which links none of the library, compiles it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kavu::frame::trace::text {

// How many bytes of a buffer a line shows before it gives only the count.
inline constexpr std::size_t kShownBytes = 64;
// Texts are read no further than this.
inline constexpr std::size_t kShownText = 256;
// The longest line, its line end included. Below PIPE_BUF (4096), so that the lines of
// processes sharing a pipe never mix, and within what the debugger channel passes whole.
inline constexpr std::size_t kMaxLine = 4000;

void AppendHex(std::string& out, const std::uint8_t* bytes, std::size_t n);
// 0x and eight or more hexadecimal digits.
std::string Hex(std::uint64_t v);
// Between double quotes; quotes, backslashes and bytes outside printable ASCII escaped.
std::string Quoted(const char* text, std::size_t n);
// A NUL-terminated text, read up to kShownText; NULL for a null pointer.
std::string QuotedText(const char* text);
std::string Count(std::size_t n); // "1 byte", "8 bytes"
// At most kShownBytes of `n` bytes in hexadecimal, then how many there are.
std::string ShownBytes(const std::uint8_t* bytes, std::size_t n);
// A secret as its length: "<pin 8 bytes>".
std::string Masked(const char* label, std::size_t n);
// A duration: "1.234 ms".
std::string Elapsed(std::uint64_t micros);
// What a line starts with: "2024-05-06 07:08:09.123456 P12 T34 "; `local` is the local time
// of `wallMicros`, nullptr when it is not known.
std::string LinePrefix(std::int64_t wallMicros, const std::tm* local, std::uint32_t process,
                       std::uint64_t thread);
// `line` cut to kMaxLine with its line end.
std::string Bounded(std::string line);

// A call's line, "-> NAME(first=..., second=...)": each of the `n` arguments by its name and
// by `textOf(arg, i)`.
template <class Arg, class TextOf>
std::string CallLine(const char* name, const Arg* args, std::size_t n, TextOf textOf) {
  std::string out = "-> " + std::string(name) + "(";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    out += args[i].name;
    out += '=';
    out += textOf(args[i], i);
  }
  return out + ")";
}

// What a return line adds after its result: "; first=..., second=..." of the arguments whose
// `textOf(arg, i)` shows something (empty: not an output, or nothing to show).
template <class Arg, class TextOf>
std::string OutputsText(const Arg* args, std::size_t n, TextOf textOf) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string shown = textOf(args[i], i);
    if (shown.empty()) continue;
    out += out.empty() ? "; " : ", ";
    out += args[i].name;
    out += '=';
    out += shown;
  }
  return out;
}

} // namespace kavu::frame::trace::text
