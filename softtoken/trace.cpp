// SPDX-License-Identifier: Apache-2.0
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavu::softtoken {
namespace {

// How many bytes of a command's data or of an answer a line shows before it gives only the
// count, and the longest line, its line end included: below PIPE_BUF (4096), so that the lines
// of processes sharing a pipe never mix. As in the library's trace.
constexpr std::size_t kShownBytes = 1024;
constexpr std::size_t kMaxLine = 4000;

// What each command is, in the words of the library's trace, so that the two sides of a
// session read alike. P2 -1: any.
struct CommandName {
  std::uint8_t ins;
  std::int16_t p2;
  const char* name;
};

constexpr CommandName kCommandNames[] = {
    {0x02, -1, "set label"},
    {0x04, -1, "get device information"},
    {0x06, -1, "generate prime"},
    {0x07, -1, "clear"},
    {0x0A, -1, "write disc block"},
    {0x0F, -1, "RandXN"},
    {0x10, -1, "device authentication"},
    {0x12, -1, "change device authentication key"},
    {0x14, -1, "get PIN information"},
    {0x16, -1, "change PIN"},
    {0x18, -1, "verify PIN"},
    {0x1A, -1, "unblock PIN"},
    {0x1C, -1, "clear secure state"},
    {0x20, -1, "create application"},
    {0x22, -1, "list applications"},
    {0x24, -1, "delete application"},
    {0x26, -1, "open application"},
    {0x30, -1, "create file"},
    {0x32, -1, "delete file"},
    {0x34, -1, "list files"},
    {0x36, -1, "get file information"},
    {0x38, -1, "read file"},
    {0x3A, -1, "write file"},
    {0x3C, -1, "begin certificate import"},
    {0x3E, -1, "get certificate length"},
    {0x40, -1, "create container"},
    {0x42, -1, "open container"},
    {0x46, -1, "list containers"},
    {0x48, -1, "delete container"},
    {0x4C, -1, "import certificate part"},
    {0x4E, -1, "export certificate part"},
    {0x50, -1, "get challenge"},
    {0x52, -1, "generate external RSA key pair"},
    {0x54, -1, "generate RSA key pair"},
    {0x58, -1, "RSA sign"},
    {0x5A, -1, "RSA export session key"},
    {0x5C, -1, "private-key operation"},
    {0x5E, -1, "import wrapped RSA key pair"},
    {0x70, -1, "generate ECC key pair"},
    {0x72, -1, "import ECC key pair"},
    {0x74, -1, "ECC sign"},
    {0x76, -1, "ECC verify"},
    {0x78, -1, "ECC export session key"},
    {0x7A, -1, "ECC encrypt"},
    {0x7C, -1, "ECC decrypt with an external key"},
    {0x7D, -1, "SM2 private-key decryption"},
    {0x7E, -1, "ECC sign with an external key"},
    {0x7F, -1, "ECC verify with an external key"},
    {0x82, -1, "generate agreement data"},
    {0x84, -1, "generate agreement data and key"},
    {0x86, 0, "generate key from agreement"},
    {0x86, 1, "ECDH"},
    {0x88, -1, "export public key"},
    {0xA0, -1, "import session key"},
    {0xA2, -1, "set session key"},
    {0xA4, -1, "encrypt init"},
    {0xA8, -1, "encrypt"},
    {0xAA, -1, "encrypt final"},
    {0xAC, -1, "decrypt init"},
    {0xB0, -1, "decrypt"},
    {0xB2, -1, "decrypt final"},
    {0xB4, -1, "digest init"},
    {0xB8, -1, "digest"},
    {0xBA, -1, "digest final"},
    {0xBC, -1, "MAC init"},
    {0xBE, -1, "MAC"},
    {0xC0, -1, "MAC update"},
    {0xC2, -1, "MAC final"},
    {0xC4, -1, "close handle"},
    {0xD8, -1, "import RSA key"},
    {0xE0, -1, "generate external ECC key pair"},
    {0xE4, -1, "device initialisation"},
    {0xE6, -1, "get container type"},
    {0xE8, -1, "RSA operation with an external private key"},
    {0xEA, -1, "RSA operation with an external public key"},
    {0xEC, -1, "RSA verify with an external key"},
    {0xEE, 0, "read chip serial number"},
    {0xEE, 2, "algorithm self-test"},
};

// The command's name, or its family's when the table has none for its P2.
std::string NameOf(const Executed& e) {
  for (const CommandName& c : kCommandNames) {
    if (c.ins == e.command.ins && (c.p2 < 0 || c.p2 == e.command.p2)) return c.name;
  }
  return e.family != nullptr ? e.family->name : "unknown instruction";
}

// At most `*budget` bytes, then "..."; the budget shrinks by what was shown.
std::string Hex(std::span<const std::uint8_t> bytes, std::size_t* budget) {
  static const char kDigits[] = "0123456789ABCDEF";
  const std::size_t n = std::min(bytes.size(), *budget);
  *budget -= n;
  std::string out;
  out.reserve(n * 2 + 3);
  for (std::uint8_t b : bytes.first(n)) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  if (n < bytes.size()) out += "...";
  return out;
}

std::string Count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string Parts(const std::vector<TracePart>& parts) {
  std::string out;
  std::size_t budget = kShownBytes;
  for (const TracePart& part : parts) {
    if (!out.empty()) out += ' ';
    if (part.secret == nullptr) {
      out += Hex(part.bytes, &budget);
    } else {
      out += "<" + std::string(part.secret) + " " + Count(part.bytes.size()) + ">";
    }
  }
  return out;
}

} // namespace

TraceParts PartsOf(const Executed& e) {
  const Bytes& data = e.command.data;
  const Bytes& answer = e.response.data;
  TraceParts parts;
  const std::span<const std::uint8_t> all(data);
  if (e.command.sealed || (e.command.cla & 0x04) != 0) {
    if (!data.empty()) parts.data.push_back({all, "sealed"});
    if (!answer.empty()) parts.answer.push_back({answer, "sealed"});
    return parts;
  }
  if (e.handler == nullptr) {
    // An instruction the token does not know may carry anything.
    if (!data.empty()) parts.data.push_back({all, "data"});
    if (!answer.empty()) parts.answer.push_back({answer, "data"});
    return parts;
  }
  const TraceSecrets& s = e.handler->secrets;
  const bool applies = s.p2 < 0 || s.p2 == e.command.p2;
  if (applies && s.data != nullptr && s.from < data.size()) {
    const std::size_t end =
        s.length == 0 ? data.size() : std::min<std::size_t>(data.size(), s.from + s.length);
    if (s.from > 0) parts.data.push_back({all.subspan(0, s.from)});
    parts.data.push_back({all.subspan(s.from, end - s.from), s.data});
    if (end < data.size()) parts.data.push_back({all.subspan(end)});
  } else if (!data.empty()) {
    parts.data.push_back({all});
  }
  if (!answer.empty()) {
    parts.answer.push_back({answer, applies ? s.answer : nullptr});
  }
  return parts;
}

std::vector<std::string> TraceLines(const Executed& e) {
  const Command& c = e.command;
  const TraceParts parts = PartsOf(e);
  char head[96];
  std::snprintf(head, sizeof head, ">> %02X %02X %02X %02X Lc=%zu Le=%u (", c.cla, c.ins, c.p1,
                c.p2, c.data.size(), static_cast<unsigned>(c.le));
  std::string command = head;
  command += NameOf(e);
  if (c.sealed || (c.cla & 0x04) != 0) command += ", sealed";
  command += ")";
  if (!parts.data.empty()) command += " data=" + Parts(parts.data);

  char status[16];
  std::snprintf(status, sizeof status, "<< SW=%04X", static_cast<unsigned>(e.response.status));
  std::string answer = status;
  if (!parts.answer.empty()) {
    answer += " data=" + Parts(parts.answer);
    if (parts.answer.front().secret == nullptr) {
      answer += " (" + Count(e.response.data.size()) + ")";
    }
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(e.took).count();
  char took[48];
  std::snprintf(took, sizeof took, " in %lld.%03lld ms", static_cast<long long>(us / 1000),
                static_cast<long long>(us % 1000));
  return {command, answer + took};
}

TokenTrace::TokenTrace(const std::string& destination) {
  if (destination == "stderr") {
    fd_ = STDERR_FILENO;
  } else {
    fd_ = open(destination.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      throw std::runtime_error("cannot open the trace file " + destination + ": " +
                               std::strerror(errno));
    }
    ownFd_ = true;
  }
  write("kavu-softtoken trace on");
}

TokenTrace::~TokenTrace() {
  if (ownFd_) close(fd_);
}

void TokenTrace::operator()(const Executed& executed) {
  for (const std::string& line : TraceLines(executed))
    write(line);
}

// Timestamp, process and thread, as the library's lines have them; the line goes out with one
// write, so that it is whole in the file whatever happens next.
void TokenTrace::write(const std::string& body) {
  std::lock_guard<std::mutex> hold(mutex_);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  char stamp[32] = "0000-00-00 00:00:00";
  if (localtime_r(&now.tv_sec, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  }
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%s.%06ld P%d T%ld ", stamp, now.tv_nsec / 1000,
                static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  std::string line = prefix + body;
  if (line.size() + 1 > kMaxLine) {
    line.resize(kMaxLine - 4);
    line += "...";
  }
  line += '\n';
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    next += n;
    left -= static_cast<std::size_t>(n);
  }
}

} // namespace kavu::softtoken
