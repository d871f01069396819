// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/socket_io.h"
#include "platform/posix/settings.h"

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kavu::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;

// How far a blocking read may run past the deadline: the socket's own time-out was set to the
// whole limit when the connection was made, a little before the deadline started.
constexpr int kBlockingSlackMs = 20;

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Waits until `events` can go on; false with ETIMEDOUT at the deadline.
bool WaitReady(int fd, short events, const Deadline& deadline, int* error, SocketCalls& calls) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = calls.poll(&p, 1, deadline.remainingMs());
    if (rc > 0) return true;
    if (rc == 0) {
      *error = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
}

} // namespace

SocketCalls& SystemSocketCalls() {
  static SocketCalls system;
  return system;
}

std::uint32_t IoTimeoutMs() {
  return ParseIoTimeoutMs(Setting(kIoTimeoutVariable));
}

Deadline::Deadline(std::uint32_t ms)
    : limited_(ms != 0), end_(Clock::now() + std::chrono::milliseconds(ms)) {}

int Deadline::remainingMs() const {
  if (!limited_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

std::uint32_t ShorterLimit(std::uint32_t a, std::uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

bool SendAll(int fd, std::span<iovec> parts, const Deadline& deadline, int* error,
             SocketCalls& calls) {
  std::size_t first = 0;
  for (;;) {
    while (first < parts.size() && parts[first].iov_len == 0)
      ++first;
    if (first == parts.size()) return true;
    msghdr message{};
    message.msg_iov = parts.data() + first;
    message.msg_iovlen = parts.size() - first;
    const ssize_t n = calls.sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!WouldBlock(errno)) {
        *error = errno;
        return false;
      }
      if (!WaitReady(fd, POLLOUT, deadline, error, calls)) return false;
      continue;
    }
    // Step past what went out.
    auto sent = static_cast<std::size_t>(n);
    for (std::size_t i = first; i < parts.size() && sent > 0; ++i) {
      const std::size_t taken = std::min(sent, parts[i].iov_len);
      parts[i].iov_base = static_cast<std::uint8_t*>(parts[i].iov_base) + taken;
      parts[i].iov_len -= taken;
      sent -= taken;
    }
  }
}

ssize_t ReceiveSome(int fd, std::uint8_t* data, std::size_t capacity, const Deadline& deadline,
                    std::uint32_t socketTimeoutMs, int* error, SocketCalls& calls) {
  for (;;) {
    const int remaining = deadline.remainingMs();
    if (remaining == 0) {
      *error = ETIMEDOUT;
      return -1;
    }
    const bool blocking =
        socketTimeoutMs == 0
            ? !deadline.limited()
            : !deadline.limited() || static_cast<long long>(socketTimeoutMs) <=
                                         static_cast<long long>(remaining) + kBlockingSlackMs;
    const ssize_t n = calls.recv(fd, data, capacity, blocking ? 0 : MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) {
      *error = errno;
      return -1;
    }
    // Nothing yet (or the socket's own time-out ran out): wait for the rest of the limit.
    if (!WaitReady(fd, POLLIN, deadline, error, calls)) return -1;
  }
}

} // namespace kavu::platform::posix
