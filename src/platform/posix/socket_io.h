// SPDX-License-Identifier: Apache-2.0
// Stream-socket I/O held to one deadline for a whole request and its reply, so that a peer
// that stops answering, or drips its bytes, fails the exchange at the limit instead of holding
// the machine-wide mutex. Each call is tried at once and waits (poll) only when it would block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace kavu::platform::posix {

// The system calls the socket I/O makes, replaceable so that tests can count or fail them.
class SocketCalls {
public:
  virtual ~SocketCalls() = default;
  virtual ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    return ::sendmsg(fd, message, flags);
  }
  virtual ssize_t recv(int fd, void* data, std::size_t size, int flags) {
    return ::recv(fd, data, size, flags);
  }
  virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    return ::poll(fds, count, timeoutMs);
  }
};
SocketCalls& SystemSocketCalls();

// The I/O limit in force: KAVU_SKF_IO_TIMEOUT_MS, else its default; 0 sets none.
std::uint32_t IoTimeoutMs();

// A point in time `ms` milliseconds from now; 0 sets none.
class Deadline {
public:
  Deadline() : Deadline(0) {}
  explicit Deadline(std::uint32_t ms);
  bool limited() const { return limited_; }
  // Milliseconds left for poll(): -1 without a limit, 0 once passed.
  int remainingMs() const;

private:
  bool limited_;
  std::chrono::steady_clock::time_point end_;
};

// The shorter of two limits in milliseconds, 0 standing for none.
std::uint32_t ShorterLimit(std::uint32_t a, std::uint32_t b);

// Sends every byte of `parts` (one sendmsg when the socket has room), waiting for room until
// the deadline. False with *error set (ETIMEDOUT at the deadline).
bool SendAll(int fd, std::span<iovec> parts, const Deadline& deadline, int* error,
             SocketCalls& calls);

// One receive of 1 to `capacity` bytes, waiting for data until the deadline. A socket whose
// own receive time-out (SO_RCVTIMEO, `socketTimeoutMs`, 0 for none) ends no later than the
// deadline is read blocking, without a poll first. Gives the count, 0 when the peer closed its
// end, -1 with *error set (ETIMEDOUT at the deadline).
ssize_t ReceiveSome(int fd, std::uint8_t* data, std::size_t capacity, const Deadline& deadline,
                    std::uint32_t socketTimeoutMs, int* error, SocketCalls& calls);

} // namespace kavu::platform::posix
