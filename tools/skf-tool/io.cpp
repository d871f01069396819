// SPDX-License-Identifier: Apache-2.0
#include "io.h"

#include "tool.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace skftool {
namespace {

std::string Reason() {
  return std::strerror(errno);
}

bool IsStdio(const std::string& path) {
  return path.empty() || path == "-";
}

// The temporary file of the output being written, removed when the tool is stopped by a signal.
char gTemporary[PATH_MAX];
struct sigaction gPrevious[3];
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveTemporaryAndStop(int signal) {
  if (gTemporary[0] != '\0') unlink(gTemporary);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void WatchTemporary(const std::string& path) {
  if (path.size() >= sizeof gTemporary) return;
  std::memcpy(gTemporary, path.c_str(), path.size() + 1);
  struct sigaction remove {};
  remove.sa_handler = RemoveTemporaryAndStop;
  sigemptyset(&remove.sa_mask);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    sigaction(kStopSignals[i], &remove, &gPrevious[i]);
}

void ForgetTemporary() {
  if (gTemporary[0] == '\0') return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    sigaction(kStopSignals[i], &gPrevious[i], nullptr);
  gTemporary[0] = '\0';
}

} // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  if (path_ == "-") {
    file_ = stdin;
    return;
  }
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    throw ToolError("cannot read " + path_ + ": " + Reason(), kExitUsage);
  }
  if (S_ISDIR(st.st_mode)) throw ToolError("cannot read " + path_ + ": it is a folder", kExitUsage);
  file_ = std::fopen(path_.c_str(), "rb");
  if (file_ == nullptr) throw ToolError("cannot read " + path_ + ": " + Reason(), kExitUsage);
  if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
  if (file_ != nullptr && file_ != stdin) std::fclose(file_);
}

std::size_t InputFile::read(BYTE* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    std::size_t n = std::fread(buffer + got, 1, size - got, file_);
    got += n;
    if (n == 0) break;
  }
  if (std::ferror(file_)) {
    throw ToolError("cannot read " + (file_ == stdin ? std::string("standard input") : path_) +
                    ": " + Reason());
  }
  return got;
}

Bytes ReadWholeFile(const std::string& path, std::size_t limit) {
  InputFile in(path);
  Bytes data;
  BYTE buffer[64 * 1024];
  for (;;) {
    std::size_t n = in.read(buffer, sizeof buffer);
    if (data.size() + n > limit) {
      throw ToolError((path == "-" ? std::string("standard input") : path) + " holds more than " +
                          std::to_string(limit) + " bytes",
                      kExitUsage);
    }
    data.insert(data.end(), buffer, buffer + n);
    if (n < sizeof buffer) break;
  }
  return data;
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (IsStdio(path_)) {
    file_ = stdout;
    return;
  }
  struct stat st {};
  const bool exists = stat(path_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    throw ToolError("cannot create " + path_ + ": it is a folder", kExitUsage);
  }
  if (exists && !S_ISREG(st.st_mode)) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) throw ToolError("cannot create " + path_ + ": " + Reason(), kExitUsage);
    return;
  }
  // Through a link, the file it names is the one replaced.
  std::string target = path_;
  if (exists) {
    if (char* real = realpath(path_.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  std::string temporary = target + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw ToolError("cannot create " + path_ + ": " + Reason(), kExitUsage);
  // The mode the file has, or the one a new file gets.
  mode_t mode = st.st_mode & 07777;
  if (!exists) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  file_ = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
  if (file_ == nullptr) {
    const std::string reason = Reason();
    ::close(fd);
    unlink(temporary.c_str());
    throw ToolError("cannot create " + path_ + ": " + reason, kExitUsage);
  }
  target_ = target;
  temporary_ = temporary;
  WatchTemporary(temporary_);
}

OutputFile::~OutputFile() {
  if (file_ == nullptr || file_ == stdout) return;
  std::fclose(file_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
  ForgetTemporary();
}

void OutputFile::write(const BYTE* data, std::size_t size) {
  if (size == 0) return;
  if (std::fwrite(data, 1, size, file_) != size) {
    throw ToolError("cannot write " + (toStdout() ? std::string("standard output") : path_) + ": " +
                    Reason());
  }
}

void OutputFile::commit() {
  if (file_ == stdout) {
    if (std::fflush(stdout) != 0) throw ToolError("cannot write standard output: " + Reason());
    return;
  }
  std::FILE* file = file_;
  file_ = nullptr;
  // On the disk before it takes the place of what was there.
  bool ok = std::fflush(file) == 0 && (temporary_.empty() || fsync(fileno(file)) == 0);
  std::string reason = ok ? std::string() : Reason();
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    reason = Reason();
  }
  if (ok && !temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    ok = false;
    reason = Reason();
  }
  if (!temporary_.empty() && !ok) unlink(temporary_.c_str());
  temporary_.clear();
  ForgetTemporary();
  if (!ok) throw ToolError("cannot write " + path_ + ": " + reason);
}

Bytes ParseHex(const std::string& text, const std::string& what) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      throw ToolError(what + ": '" + std::string(1, text[i]) + "' at character " +
                          std::to_string(i + 1) + " is not a hex digit",
                      kExitUsage);
    }
  }
  if (text.size() % 2 != 0) {
    throw ToolError(what + ": an odd number of hex digits (" + std::to_string(text.size()) + ")",
                    kExitUsage);
  }
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<BYTE>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

Bytes HexFromOptionOrEnv(const std::string& hex, const std::string& envName,
                         const std::string& what) {
  if (envName.empty()) return ParseHex(hex, what);
  const char* value = std::getenv(envName.c_str());
  if (value == nullptr || *value == '\0') {
    throw ToolError("environment variable " + envName + " is not set", kExitUsage);
  }
  return ParseHex(value, "environment variable " + envName);
}

std::uint64_t ParseCount(const std::string& text, const std::string& what, std::uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw ToolError(what + " must be a whole number from 0 to " + std::to_string(max) + ", not '" +
                        text + "'",
                    kExitUsage);
  }
  // Compare digit by digit so that a long number cannot overflow on the way.
  std::uint64_t value = 0;
  for (char c : text) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) {
      throw ToolError(what + " must be at most " + std::to_string(max) + ", not " + text,
                      kExitUsage);
    }
    value = value * 10 + d;
  }
  return value;
}

CLI::Option* AddCountOption(CLI::App* command, const std::string& name, std::string& text,
                            const std::string& description) {
  // Kept as text: CLI11 would turn "-1" into a huge unsigned number.
  return command->add_option(name, text, description)->type_name("N");
}

Progress::Progress(const std::string& what, std::optional<std::uint64_t> total)
    : what_(what), total_(total) {
  active_ = !Settings().quiet && isatty(STDERR_FILENO) == 1;
  start_ = lastDraw_ = std::chrono::steady_clock::now();
}

Progress::~Progress() {
  if (shown_) std::cerr << "\n";
}

// A few redraws a second. Work known to be large shows from the start; other work after half a
// second, so that short work stays quiet.
bool Progress::due() {
  constexpr std::uint64_t kLarge = 1 << 20;
  if (!active_) return false;
  auto now = std::chrono::steady_clock::now();
  const bool large = total_ && *total_ >= kLarge;
  if ((shown_ && now - lastDraw_ < std::chrono::milliseconds(200)) ||
      (!large && now - start_ < std::chrono::milliseconds(500))) {
    return false;
  }
  lastDraw_ = now;
  return true;
}

void Progress::advance(std::uint64_t bytes) {
  done_ += bytes;
  if (due()) draw(false);
}

void Progress::tick() {
  elapsedOnly_ = true;
  if (due()) draw(false);
}

void Progress::finish() {
  if (shown_) {
    draw(true);
    std::cerr << "\n";
    shown_ = false;
  }
  active_ = false;
}

void Progress::draw(bool last) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = "\r" + what_ + ": ";
  if (elapsedOnly_) {
    line += std::to_string(static_cast<long>(seconds)) + " s";
    if (last) line += ", done";
    std::cerr << line << "\033[K" << std::flush;
    shown_ = true;
    return;
  }
  if (total_ && *total_ > 0) {
    line += std::to_string(done_ * 100 / *total_) + "%, ";
    line += SizeText(done_) + " of " + SizeText(*total_);
  } else {
    line += SizeText(done_);
  }
  if (seconds > 0) line += ", " + SizeText(static_cast<std::uint64_t>(done_ / seconds)) + "/s";
  if (last) line += ", done";
  std::cerr << line << "\033[K" << std::flush;
  shown_ = true;
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when it is not valid UTF-8.
std::size_t Utf8Length(const std::string& s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || at + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[at + i]) >> 6) != 0x2) return 0;
  }
  // Overlong forms and surrogates are not text.
  if (n == 1) return 1;
  if (n == 2 && b < 0xC2) return 0;
  const auto b1 = static_cast<unsigned char>(s[at + 1]);
  if (n == 3 && ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0))) return 0;
  if (n == 4 && ((b == 0xF0 && b1 < 0x90) || b > 0xF4 || (b == 0xF4 && b1 >= 0x90))) return 0;
  return n;
}

void WriteString(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (std::size_t n = Utf8Length(s, i); n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

void Write(std::string& out, const Json& json) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteString(out, v);
        } else if constexpr (std::is_same_v<T, Json::Array>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            Write(out, v[i]);
          }
          out += ']';
        } else {
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            WriteString(out, v[i].first);
            out += ':';
            Write(out, v[i].second);
          }
          out += '}';
        }
      },
      json.value);
}

} // namespace

std::string ToJson(const Json& json) {
  std::string out;
  Write(out, json);
  return out;
}

void PrintJson(const Json& json) {
  std::cout << ToJson(json) << "\n" << std::flush;
}

void AddJsonFlag(CLI::App* command, bool& flag, const std::string& keys) {
  command->add_flag("--json", flag, "Print JSON instead: " + keys);
}

} // namespace skftool
