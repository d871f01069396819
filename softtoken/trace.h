// SPDX-License-Identifier: Apache-2.0
// The token's side of the call trace (kavu-softtoken serve --trace): a line for every command
// the firmware receives, as its handler sees it (after unsealing), and one for its answer, in
// the library's line format. The handlers' TraceSecrets say what is left out; the data and the
// answer of a sealed command are left out whole.
#pragma once

#include "firmware.h"

#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace kavu::softtoken {

// A run of bytes of a command's data or answer, and what it is when the trace leaves it out
// (nullptr: shown).
struct TracePart {
  std::span<const std::uint8_t> bytes;
  const char* secret = nullptr;
};

struct TraceParts {
  std::vector<TracePart> data;
  std::vector<TracePart> answer;
};

// How the trace cuts one executed command.
TraceParts PartsOf(const Executed& executed);

// The command and answer lines of one executed command (without timestamps and ids).
std::vector<std::string> TraceLines(const Executed& executed);

// Writes the lines to standard error ("stderr") or appends them to a file, each line with one
// write. Throws std::runtime_error when the file cannot be opened.
class TokenTrace {
public:
  explicit TokenTrace(const std::string& destination);
  ~TokenTrace();
  TokenTrace(const TokenTrace&) = delete;
  TokenTrace& operator=(const TokenTrace&) = delete;

  void operator()(const Executed& executed);

private:
  void write(const std::string& body);

  int fd_ = -1;
  bool ownFd_ = false;
  std::mutex mutex_;
};

} // namespace kavu::softtoken
