// SPDX-License-Identifier: Apache-2.0
#include "relay_loop.h"

#include "platform/posix/relay_socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavu::relay {
namespace {

volatile std::sig_atomic_t stopSignal = 0;
std::atomic<bool> stopCalled{false};
// The signal mask to wait with: the one before InstallStopSignals blocked the stop signals.
sigset_t waitMask;
bool waitMaskSet = false;

extern "C" void OnStopSignal(int) {
  stopSignal = 1;
}

std::string ErrorText(int error) {
  return std::strerror(error);
}

class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

enum class Wait { kReady, kTimedOut, kStopped, kFailed };

using Clock = std::chrono::steady_clock;

// The end of one conversation; without a limit, none.
class ConversationEnd {
public:
  explicit ConversationEnd(std::uint32_t ms)
      : limited_(ms != 0), end_(Clock::now() + std::chrono::milliseconds(ms)) {}
  // For WaitFor: -1 without a limit, else the milliseconds left (0 once over).
  int remainingMs() const {
    if (!limited_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }

private:
  bool limited_;
  Clock::time_point end_;
};

// Waits for `events` on `fd` (or only for the time when fd < 0; -1 ms waits without limit).
// The stop signals can arrive only in here, so a stop is never missed between test and wait.
Wait WaitFor(int fd, short events, int timeoutMs) {
  for (;;) {
    if (StopRequested()) return Wait::kStopped;
    pollfd p{fd, events, 0};
    timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    const int r = ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, timeoutMs < 0 ? nullptr : &limit,
                        waitMaskSet ? &waitMask : nullptr);
    if (r > 0) return Wait::kReady;
    if (r == 0) return Wait::kTimedOut;
    if (errno != EINTR) return Wait::kFailed;
    if (timeoutMs >= 0) return StopRequested() ? Wait::kStopped : Wait::kTimedOut;
  }
}

// Connection errors that mean the library is not listening right now.
bool NotListening(int error) {
  return error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR ||
         error == ETIMEDOUT;
}

// A connected socket, or -1 with *error set. The connect does not wait: a socket whose queue
// is full (its process stopped before it accepts, or never accepts) would hold the relay back
// from every other process for as long as it stays so. It fails with EAGAIN instead.
int Connect(const std::string& path, int* error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// One receive; 0 at the end of the stream, when stopped or out of time, -1 on failure.
ssize_t ReceiveSome(int fd, std::uint8_t* data, std::size_t capacity, const ConversationEnd& end) {
  if (WaitFor(fd, POLLIN, end.remainingMs()) != Wait::kReady) return 0;
  ssize_t n;
  do {
    n = ::recv(fd, data, capacity, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool SendAll(int fd, const Bytes& data, const ConversationEnd& end) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (WaitFor(fd, POLLOUT, end.remainingMs()) != Wait::kReady) return false;
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Conversation { kAnswered, kNoRequest, kBroken };

// One request in, one reply out (written whole), then the library hangs up; all within the
// time limit.
Conversation Converse(int fd, RequestHandler& handler, std::uint32_t limitMs) {
  const ConversationEnd end(limitMs);
  Bytes request(kMessageSize, 0);
  std::size_t have = 0;
  // The library writes its request in one piece, but a stream may still deliver it in several.
  while (have < RequestHandler::expectedSize({request.data(), have})) {
    const ssize_t n = ReceiveSome(fd, request.data() + have, request.size() - have, end);
    if (n <= 0) return have == 0 ? Conversation::kNoRequest : Conversation::kBroken;
    have += static_cast<std::size_t>(n);
  }
  const Bytes reply = handler.handle({request.data(), have});
  if (!SendAll(fd, reply, end)) return Conversation::kBroken;
  // Whatever else arrives before the hang-up is not a request of this conversation.
  std::uint8_t discard[256];
  while (ReceiveSome(fd, discard, sizeof discard, end) > 0) {
  }
  return Conversation::kAnswered;
}

// The places where library processes may be listening now: each waiting process at a
// rendezvous of its own, and the configured path itself (where a library listens that names
// no rendezvous). Throws RelayError when the folder cannot hold any.
std::vector<platform::posix::Rendezvous> ListeningPlaces(const std::string& path,
                                                         std::set<std::string>* warned) {
  std::vector<platform::posix::Rendezvous> places;
  int error = 0;
  if (!platform::posix::FindRendezvous(path, &places, &error)) {
    if (error != EACCES && error != EPERM) {
      throw RelayError("cannot look for the library's sockets beside " + path + ": " +
                       ErrorText(error));
    }
    if (warned->insert(path).second) {
      std::cerr << "kavu-relay: cannot read the folder of " << path << ": " << ErrorText(error)
                << "\n";
    }
  }
  places.push_back({path, 0});
  return places;
}

// A rendezvous that refuses connections and whose process is gone was left by a process that
// ended while waiting: removed, so that the folder does not fill with them.
void RemoveIfAbandoned(const platform::posix::Rendezvous& place) {
  struct stat st {};
  if (place.pid != 0 && kill(place.pid, 0) != 0 && errno == ESRCH &&
      lstat(place.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    unlink(place.path.c_str());
  }
}

} // namespace

std::string SocketPathFromEnvironment() {
  const char* configured = std::getenv(kSocketVariable);
  return configured != nullptr && *configured != '\0' ? configured : kDefaultSocketPath;
}

std::uint32_t IoTimeoutFromEnvironment() {
  return platform::ParseIoTimeoutMs(std::getenv(platform::kIoTimeoutVariable));
}

void CheckSocketPath(const std::string& path) {
  if (path.empty()) throw RelayError("the socket path is empty");
  if (!platform::posix::RendezvousFits(path)) {
    throw RelayError(
        "socket path too long (at most " +
        std::to_string(sizeof(sockaddr_un{}.sun_path) - 1 - platform::posix::kRendezvousSuffixMax) +
        " bytes): " + path);
  }
  if (path.find('\0') != std::string::npos) throw RelayError("the socket path holds a NUL byte");
}

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  waitMaskSet = true;
}

bool StopRequested() {
  return stopSignal != 0 || stopCalled.load();
}

void RequestStop(bool stop) {
  stopCalled.store(stop);
}

void RunRelay(const LoopOptions& options, RequestHandler& handler) {
  CheckSocketPath(options.socketPath);
  std::set<std::string> warned;
  while (!StopRequested()) {
    bool answered = false;
    for (const platform::posix::Rendezvous& place : ListeningPlaces(options.socketPath, &warned)) {
      if (StopRequested()) break;
      int error = 0;
      const int fd = Connect(place.path, &error);
      if (fd < 0) {
        if (error == EACCES || error == EPERM) {
          // A library of another user listens with a socket only it and root may reach. Say so
          // once, and keep serving those that can be reached.
          if (warned.insert(place.pid != 0 ? std::to_string(place.pid) : place.path).second) {
            std::cerr << "kavu-relay: cannot connect to " << place.path << ": " << ErrorText(error)
                      << "\n";
          }
        } else if (error == ECONNREFUSED) {
          RemoveIfAbandoned(place);
        } else if (!NotListening(error) && place.pid == 0) {
          throw RelayError("cannot connect to " + place.path + ": " + ErrorText(error));
        }
        continue;
      }
      Socket connection(fd);
      switch (Converse(connection.fd(), handler, options.ioTimeoutMs)) {
      case Conversation::kAnswered:
        if (options.once) return;
        answered = true;
        break;
      case Conversation::kNoRequest:
        // The library hangs up at once on a relay whose user it does not accept.
        if (!StopRequested()) {
          std::cerr << "kavu-relay: the library at " << place.path
                    << " hung up without a request (it accepts a relay running as root or as "
                       "its own user)\n";
        }
        break;
      case Conversation::kBroken:
        break;
      }
    }
    // After a conversation the next may be waiting already; otherwise pause.
    if (!answered && WaitFor(-1, 0, static_cast<int>(options.pollMs)) == Wait::kFailed) {
      throw RelayError("cannot wait: " + ErrorText(errno));
    }
  }
}

} // namespace kavu::relay
