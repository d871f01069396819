// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/trace_output.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavu::platform::posix {
namespace {

std::mutex destinationsMutex;
// Destination -> descriptor (-1: could not be opened). Kept until the process ends, so that a
// line is one write and nothing else.
std::map<std::string, int>* destinations = nullptr;

int DescriptorFor(const std::string& destination) {
  if (destination == "stderr" || destination == "debug") return STDERR_FILENO;
  std::lock_guard<std::mutex> hold(destinationsMutex);
  if (destinations == nullptr) destinations = new std::map<std::string, int>;
  auto it = destinations->find(destination);
  if (it != destinations->end()) return it->second;
  // Not blocking in the open: a named pipe nobody reads would hold the call for ever; it
  // counts as a destination that cannot be opened. Writes block again, as to any file.
  int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd >= 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      close(fd);
      fd = -1;
    }
  }
  destinations->emplace(destination, fd);
  return fd;
}

} // namespace

void WriteTraceLine(const std::string& destination, std::string_view line) {
  const int fd = DescriptorFor(destination);
  if (fd < 0) return;
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    next += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::uint64_t CurrentThreadId() {
  return static_cast<std::uint64_t>(syscall(SYS_gettid));
}

std::int64_t WallClockMicros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::uint64_t MonotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

} // namespace kavu::platform::posix
