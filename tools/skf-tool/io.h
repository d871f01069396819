// SPDX-License-Identifier: Apache-2.0
// Input and output of skf-tool: files named on the command line (with the path and the reason
// when they cannot be used), hex and numbers from options, the progress line of long work, and
// JSON for the listing and information verbs.
#pragma once

#include "skf.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace skftool {

using Bytes = std::vector<BYTE>;

// --- files ---

// A file to read from, or standard input for "-". Errors name the path and the reason and end
// the tool with a usage error (the command line named a file that cannot be read).
class InputFile {
public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // Fills `buffer` as far as the data go; the count read (less only at the end).
  std::size_t read(BYTE* buffer, std::size_t size);
  // The size of a regular file, when known up front.
  std::optional<std::uint64_t> size() const { return size_; }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::optional<std::uint64_t> size_;
};

// The whole of a file, refused when larger than `limit` bytes.
Bytes ReadWholeFile(const std::string& path, std::size_t limit);

// A file to write to, or standard output for "-" or an empty path. A regular file is written
// beside its place and put there by commit(): a verb that fails half-way leaves the file as it
// was, and the output may be the verb's own input. Anything else (a device, a pipe) is written
// in place and never removed.
class OutputFile {
public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  void write(const BYTE* data, std::size_t size);
  void write(const Bytes& data) { write(data.data(), data.size()); }
  void write(const std::string& text) {
    write(reinterpret_cast<const BYTE*>(text.data()), text.size());
  }
  // Flushes and closes; the file stays.
  void commit();
  bool toStdout() const { return file_ == stdout; }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  // The file the bytes are for, and where they go until commit() (empty when they are written
  // in place).
  std::string target_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
};

// --- values from the command line ---

// Hex digits as bytes; `what` names the option in the error, which says where the fault is.
Bytes ParseHex(const std::string& text, const std::string& what);
// Hex from an option or from the environment variable another option names.
Bytes HexFromOptionOrEnv(const std::string& hex, const std::string& envName,
                         const std::string& what);
// A count, size or offset: decimal digits only, at most `max`; anything else (a sign, a
// fraction, a value past `max`) is a usage error naming `what`.
std::uint64_t ParseCount(const std::string& text, const std::string& what, std::uint64_t max);
// Adds a numeric option kept as text and checked with ParseCount when the verb runs.
CLI::Option* AddCountOption(CLI::App* command, const std::string& name, std::string& text,
                            const std::string& description);

// --- progress ---

// A progress line on standard error for long work: percentage (when the total is known), bytes
// and rate. Shown only when standard error is a terminal and -q was not given.
class Progress {
public:
  Progress(const std::string& what, std::optional<std::uint64_t> total);
  ~Progress();
  void advance(std::uint64_t bytes);
  // For work that cannot say how far it is: redraws the time it has taken so far.
  void tick();
  // Draws the final state and ends the line.
  void finish();

private:
  void draw(bool last);
  bool due();
  std::string what_;
  std::optional<std::uint64_t> total_;
  std::uint64_t done_ = 0;
  bool elapsedOnly_ = false;
  bool shown_ = false;
  bool active_ = false;
  std::chrono::steady_clock::time_point start_, lastDraw_;
};

// "12.5 KiB" and the like.
std::string SizeText(std::uint64_t bytes);

// --- JSON ---

// A JSON value: null, boolean, integer, string, array or object (keys kept in insertion order).
struct Json {
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object> value;

  Json() : value(nullptr) {}
  Json(std::nullptr_t) : value(nullptr) {}
  Json(bool b) : value(b) {}
  Json(int v) : value(static_cast<std::int64_t>(v)) {}
  Json(unsigned v) : value(static_cast<std::int64_t>(v)) {}
  Json(long v) : value(static_cast<std::int64_t>(v)) {}
  Json(unsigned long v) : value(static_cast<std::int64_t>(v)) {}
  Json(long long v) : value(static_cast<std::int64_t>(v)) {}
  Json(unsigned long long v) : value(static_cast<std::int64_t>(v)) {}
  Json(const char* s) : value(std::string(s)) {}
  Json(std::string s) : value(std::move(s)) {}
  Json(Array a) : value(std::move(a)) {}
  Json(Object o) : value(std::move(o)) {}
};
// Compact text; strings escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string ToJson(const Json& json);
// Prints the value and a newline on standard output.
void PrintJson(const Json& json);
// Adds --json to a listing or information verb; `keys` describes the output in --help.
void AddJsonFlag(CLI::App* command, bool& flag, const std::string& keys);

} // namespace skftool
