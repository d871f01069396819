// SPDX-License-Identifier: Apache-2.0
#include "posix_test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavu::test {
namespace {

// Supplies tests with child processes, temporary surroundings, raw request blocks and a small
// socket server. StartChild's pid goes to WaitChild, which turns the way the child ended into one
// number. The server's thread polls its clients, reads a length-prefixed request, stores it under
// the mutex, passes it to the handler and sends back what that returns, typically built by
// SocketReply. Its destructor wakes and joins that thread before closing the descriptors it uses.
bool ReadFull(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
    // whole test process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void PutU32(ByteString& out, std::uint32_t v) {
  // Low byte first: 40 becomes 28 00 00 00.
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

int RunInChild(const std::function<int()>& body) {
  return WaitChild(StartChild(body));
}

pid_t StartChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      // An exception must not leave this block, or the child would carry on in its copy of the
      // test runner.
      code = 99;
    }
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // could print output twice.
    _exit(code);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool BecomeUser(uid_t uid) {
  // The order matters: once setuid has given up root, the groups can no longer be changed. There
  // is no way back either, so this belongs in a child process.
  return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(uid)) == 0 && setuid(uid) == 0;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/kavu-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is saved before the change, since setenv may invalidate the pointer from getenv.
  // old_ stays empty if the variable was unset, and the destructor then unsets it again.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ByteString MakeBlock(const BlockSpec& spec) {
  platform::PassThroughBlock block{};
  block.sptd.Length = sizeof(platform::ScsiPassThroughDirect);
  block.sptd.TargetId = 1;
  block.sptd.CdbLength = static_cast<std::uint8_t>(spec.cdb.size());
  // At most 16 bytes are copied, but CdbLength keeps the requested size: a 20-byte CDB yields a
  // block that claims 20 and holds 16.
  std::copy_n(spec.cdb.begin(), std::min<std::size_t>(spec.cdb.size(), 16), block.sptd.Cdb);
  block.sptd.SenseInfoLength = spec.senseLength;
  block.sptd.DataIn = spec.dataIn;
  block.sptd.DataTransferLength = spec.transferLength;
  block.sptd.TimeOutValue = spec.timeOut;
  // Only the address is stored, so the buffer must outlive the use of the block.
  block.sptd.DataBuffer = reinterpret_cast<std::uintptr_t>(spec.buffer);
  block.sptd.SenseInfoOffset = spec.senseOffset;
  ByteString raw(sizeof block);
  platform::WriteBlock(block, raw.data());
  return raw;
}

ByteString SocketReply(std::uint8_t success, std::uint8_t status, const ByteString& sense,
                       const ByteString& data, std::uint8_t version) {
  ByteString out;
  // The length counts what follows it: four single bytes, 32 of sense and 4 of data length make
  // 40. With 36 data bytes the field says 76 and the reply is 80 bytes long.
  PutU32(out, static_cast<std::uint32_t>(40 + data.size()));
  out.push_back(version);
  out.push_back(success);
  out.push_back(status);
  out.push_back(static_cast<std::uint8_t>(sense.size()));
  ByteString field(32, 0);
  std::copy_n(sense.begin(), std::min<std::size_t>(sense.size(), 32), field.begin());
  out.insert(out.end(), field.begin(), field.end());
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

SocketTestServer::SocketTestServer(Handler handler)
    : path_(dir_ / "token.sock"), handler_(std::move(handler)) {
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0 || pipe(wake_) != 0) {
    throw std::runtime_error("test socket server could not start");
  }
  // The thread starts last, when the listener and the wake pipe exist; clients can connect as soon
  // as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

SocketTestServer::~SocketTestServer() {
  std::uint8_t stop = 1;
  // The byte makes poll return in serve(). If it can't be written, join() could wait forever,
  // hence the abort.
  if (write(wake_[1], &stop, 1) != 1) std::abort();
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

bool SocketTestServer::Reply(int fd, const ByteString& reply) {
  const int drip = dripMs.load();
  if (drip == 0) return WriteFull(fd, reply.data(), reply.size());
  // One byte per pause: the smallest SocketReply, 44 bytes, takes at least 440 ms at a drip of 10.
  for (std::uint8_t byte : reply) {
    std::this_thread::sleep_for(std::chrono::milliseconds(drip));
    if (!WriteFull(fd, &byte, 1)) return false;
  }
  return true;
}

std::vector<ByteString> SocketTestServer::requests() const {
  // Returns a copy made under the lock, because the server thread may be appending at the same
  // time.
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

void SocketTestServer::serve() {
  std::vector<int> clients;
  for (;;) {
    // Rebuilt on each round with the wake pipe and the listener in slots 0 and 1, so clients start
    // at slot 2.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int c : clients)
      fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients.push_back(c);
        ++connections_;
      }
    }
    // Walks the polled snapshot, not clients, so erasing a client below is harmless and one just
    // accepted waits for the next round.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int c = fds[i].fd;
      std::uint8_t lengthField[4];
      ByteString request;
      // A client that hung up also shows up in revents; its read then returns 0 and the connection
      // is closed below.
      bool keep = ReadFull(c, lengthField, 4);
      if (keep) {
        std::uint32_t length = lengthField[0] | (lengthField[1] << 8) | (lengthField[2] << 16) |
                               (static_cast<std::uint32_t>(lengthField[3]) << 24);
        // Caps the allocation a length field can cause at 1 MiB; exactly 1 MiB still passes.
        keep = length <= (1u << 20);
        if (keep) {
          request.resize(length);
          keep = ReadFull(c, request.data(), length);
        }
      }
      std::optional<ByteString> reply;
      if (keep) {
        {
          // The lock is released before the handler runs, so a handler may itself call requests()
          // without deadlock.
          std::lock_guard<std::mutex> hold(mutex_);
          requests_.push_back(request);
        }
        reply = handler_(request);
        // A handler that returns no reply closes the connection. closeAfterReply is read only
        // after the reply has been sent in full.
        keep = reply.has_value() && Reply(c, *reply) && !closeAfterReply.load();
      }
      if (!keep) {
        close(c);
        ++closed_;
        std::erase(clients, c);
      }
    }
  }
  // Clients still connected at shutdown are closed here without counting in closed_.
  for (int c : clients)
    close(c);
}

} // namespace kavu::test
