// SPDX-License-Identifier: Apache-2.0
// Trace lines against what a test expects: patterns in the trace's own words with holes for
// what changes from run to run (times, handles' addresses, digits).
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace kavu::test {

// Timestamp, process and thread: what every line starts with.
inline constexpr char kTracePrefix[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} P(\d+) T(\d+) )";

// A line pattern in the trace's own words, with {hex} for any hexadecimal digits, {n} for a
// number, {ms} for a duration, {address} for a pointer and {any} for anything; everything else
// stands for itself. The line's prefix is matched too.
std::regex LinePattern(const std::string& line);

std::vector<std::string> LinesOf(const std::string& text);

// A trace file whole ("" when there is none).
std::string ReadTrace(const std::string& path);

// Bytes in hexadecimal, the way a trace would show them (`upper`) or the other way.
std::string HexText(const std::vector<std::uint8_t>& bytes, bool upper = true);
inline std::string HexText(const std::string& text, bool upper = true) {
  return HexText(std::vector<std::uint8_t>(text.begin(), text.end()), upper);
}

// Each line matches the pattern of the same place, and there are as many of both.
void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected);

} // namespace kavu::test
