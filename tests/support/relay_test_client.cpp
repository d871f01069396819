// SPDX-License-Identifier: Apache-2.0
#include "relay_test_client.h"

#include "platform/posix/relay_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavu::test {
namespace {

bool ReadExactly(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = recv(fd, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const RelayBytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a library that has hung up return false here; SIGPIPE would by
    // default end the test process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Gives up every identity but `uid`, keeping only the right to pass file permissions.
bool BecomeUser(uid_t uid) {
  // Leaving uid 0 clears the permitted capabilities unless this is set first, and the capset below
  // could not bring one back.
  if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) return false;
  // Groups go first: after setuid the process has no right left to change them.
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // setuid empties the effective set even with KEEPCAPS, so this one capability is raised again
  // and all others are dropped.
  data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  if (syscall(SYS_capset, &header, data) != 0) return false;
  return geteuid() == uid;
}

} // namespace

namespace {

// A connection to `path`, or -1.
int ConnectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero that the cleared address supplies: of Linux's 108 bytes,
  // a path may fill 107.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

std::vector<platform::posix::Rendezvous> Rendezvous(const std::string& path) {
  std::vector<platform::posix::Rendezvous> found;
  int error = 0;
  platform::posix::FindRendezvous(path, &found, &error);
  return found;
}

} // namespace

int ConnectRelaySocket(const std::string& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Looked up afresh each round, trying each place in turn, since one may be a socket whose
    // process is gone. The deadline is checked after the pass, so a zero wait still tries once.
    for (const auto& place : Rendezvous(path)) {
      if (int fd = ConnectTo(place.path); fd >= 0) return fd;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the library is not listening yet
  }
}

std::string WaitForRendezvous(const std::string& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // No connection is tried, so a path given here does not prove that anyone would accept one.
    if (auto found = Rendezvous(path); !found.empty()) return found.front().path;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RelayBytes ReadRelayRequest(int fd) {
  RelayBytes request(16);
  if (!ReadExactly(fd, request.data(), request.size())) return {};
  if (request[0] == 0xC3) {
    // Little-endian: bytes 18 00 00 00 are 24, a request of 40 bytes in all. The top byte is
    // widened before its shift because 0x80 << 24 does not fit an int.
    const std::uint32_t length = request[12] | (request[13] << 8) | (request[14] << 16) |
                                 (static_cast<std::uint32_t>(request[15]) << 24);
    // Holds the whole request to 3072 bytes (a length of 8 to 3056). Outside that the result is
    // empty, as for a hang-up, and no more bytes are waited for.
    if (length < 8 || length > 3072 - 16) return {};
    request.resize(16 + length);
    if (!ReadExactly(fd, request.data() + 16, length)) return {};
  }
  return request;
}

RelayTestClient::~RelayTestClient() {
  if (thread_.joinable()) thread_.join();
}

void RelayTestClient::Serve(std::vector<RelayBytes> replies,
                            std::chrono::milliseconds connectWait) {
  // A second call waits for the first batch, since assigning to a joinable thread would terminate
  // the process. requests_ keeps growing across calls.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this, replies = std::move(replies), connectWait]() {
    for (const RelayBytes& reply : replies) {
      int fd = ConnectRelaySocket(path_, connectWait);
      if (fd < 0) return;
      RelayBytes request = ReadRelayRequest(fd);
      // A conversation without a whole request still uses up its reply but is not recorded, so
      // Finish() may give fewer requests than there were replies.
      if (!request.empty()) {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(request);
      }
      WriteAll(fd, reply);
      close(fd);
    }
  });
}

std::vector<RelayBytes> RelayTestClient::Finish() {
  // Joined before locking: the thread takes mutex_ to record a request, so holding it here would
  // block both for good.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

PeerOutcome ConnectAsUser(const std::string& path, uid_t uid, std::chrono::milliseconds wait) {
  // The change of user cannot be undone, so it happens in a child, whose exit code carries the
  // outcome (0 refused, 1 served, 2 no connection).
  pid_t child = fork();
  if (child < 0) return PeerOutcome::kNoConnection;
  if (child == 0) {
    if (!BecomeUser(uid)) _exit(static_cast<int>(PeerOutcome::kNoConnection));
    int fd = ConnectRelaySocket(path, wait);
    if (fd < 0) _exit(static_cast<int>(PeerOutcome::kNoConnection));
    std::uint8_t byte = 0;
    ssize_t n;
    do {
      n = recv(fd, &byte, 1, 0);
    } while (n < 0 && errno == EINTR);
    // One byte is enough to show that a request was begun; end of file and a receive error both
    // count as refused.
    _exit(static_cast<int>(n > 0 ? PeerOutcome::kServed : PeerOutcome::kRefused));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return PeerOutcome::kNoConnection;
  return static_cast<PeerOutcome>(WEXITSTATUS(status));
}

RealRelayPlatform::~RealRelayPlatform() {
  for (platform::PipeHandle pipe : pipes_)
    delete static_cast<platform::posix::RelaySocket*>(pipe);
}

platform::PipeHandle RealRelayPlatform::createRelayPipe() {
  platform::PipeHandle pipe = platform::backend().createRelayPipe();
  // The backend's error is copied right after the call, before another backend call can replace
  // it; the wrappers below do the same.
  lastError_ = platform::backend().lastError();
  if (pipe != nullptr) pipes_.push_back(pipe);
  return pipe;
}

platform::PipeConnect RealRelayPlatform::connectRelayPipe(platform::PipeHandle pipe) {
  ++relayConnects;
  platform::PipeConnect result = platform::backend().connectRelayPipe(pipe);
  lastError_ = platform::backend().lastError();
  return result;
}

bool RealRelayPlatform::writeRelayPipe(platform::PipeHandle pipe, const std::uint8_t* data,
                                       std::uint32_t size, std::uint32_t* written) {
  // Recorded before the write, so a request whose write fails is listed too.
  relayRequests.emplace_back(data, data + size);
  bool ok = platform::backend().writeRelayPipe(pipe, data, size, written);
  lastError_ = platform::backend().lastError();
  return ok;
}

bool RealRelayPlatform::readRelayPipe(platform::PipeHandle pipe, std::uint8_t* data,
                                      std::uint32_t capacity, std::uint32_t* read) {
  bool ok = platform::backend().readRelayPipe(pipe, data, capacity, read);
  lastError_ = platform::backend().lastError();
  return ok;
}

bool RealRelayPlatform::disconnectRelayPipe(platform::PipeHandle pipe) {
  ++relayDisconnects;
  bool ok = platform::backend().disconnectRelayPipe(pipe);
  lastError_ = platform::backend().lastError();
  return ok;
}

std::uintptr_t RealRelayPlatform::pipeHandleValue(platform::PipeHandle pipe) {
  return platform::backend().pipeHandleValue(pipe);
}

RelaySocketDir::RelaySocketDir() {
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer. When it
  // fails, dir_ stays empty and the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "kavu-relay-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  socket_ = dir_ + "/relay.sock";
  setenv("KAVU_SKF_RELAY_SOCKET", socket_.c_str(), 1);
}

RelaySocketDir::~RelaySocketDir() {
  // Cleared, not put back to an earlier value, so two of these must not overlap.
  unsetenv("KAVU_SKF_RELAY_SOCKET");
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

} // namespace kavu::test
