// SPDX-License-Identifier: Apache-2.0
#include "trace_lines.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace kavu::test {

// Goes from hole to hole and escapes the text between them, so braces that form no known hole stay
// literal. After the prefix, `Lc={n} (x)` becomes `Lc=\d+ \(x\)`.
std::regex LinePattern(const std::string& line) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  static const std::pair<std::string, std::string> kHoles[] = {{"{hex}", "[0-9A-F]+"},
                                                               {"{n}", R"(\d+)"},
                                                               {"{ms}", R"(\d+\.\d{3} ms)"},
                                                               {"{address}", "0x[0-9a-f]+"},
                                                               {"{any}", ".*"}};
  std::string re = kTracePrefix;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t next = std::string::npos;
    const std::pair<std::string, std::string>* hole = nullptr;
    for (const auto& h : kHoles) {
      std::size_t found = line.find(h.first, at);
      // The earliest hole wins. npos is the largest value, so a hole that is not found never
      // passes this test.
      if (found < next) {
        next = found;
        hole = &h;
      }
    }
    // Without a further hole `next` is npos, and the substring runs to the end of the line.
    re += std::regex_replace(line.substr(at, next - at), special, R"(\$&)");
    if (hole == nullptr) break;
    re += hole->second;
    at = next + hole->first.size();
  }
  return std::regex(re);
}

// A newline at the end adds no empty line, and a last line without one is still returned.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    lines.push_back(line);
  return lines;
}

void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Runs to the longer of the two, so missing and surplus lines are each reported. The text "(no
  // line)" lacks the trace prefix and so matches no pattern.
  for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
    const std::string line = i < lines.size() ? lines[i] : "(no line)";
    if (i >= expected.size()) {
      ADD_FAILURE() << "line " << i + 1 << " not expected: " << line;
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, LinePattern(expected[i])))
        << "line " << i + 1 << "\n  is: " << line << "\n  expected: " << expected[i];
  }
}

std::string ReadTrace(const std::string& path) {
  // A file that cannot be opened yields no characters, so the result is empty rather than an
  // error.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string HexText(const std::vector<std::uint8_t>& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : bytes) {
    // High digit first, two for each byte: 0x0A gives "0A".
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

} // namespace kavu::test
