// SPDX-License-Identifier: Apache-2.0
#include "process_support.h"

#include "openssl_reference.h"
#include "socket_server.h"
#include "soft_token.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace kavu::test {

Children::~Children() {
  // WaitChild is called directly, not through wait(), which erases from running_ and would upset
  // this loop. A child still busy would keep the wait from ending, so SIGKILL comes first.
  for (pid_t pid : running_) {
    ::kill(pid, SIGKILL);
    WaitChild(pid);
  }
}

pid_t Children::start(const std::function<int()>& body) {
  const pid_t pid = StartChild(body);
  // A pid of -1 must not be kept: kill() with it would signal every process this one may reach.
  if (pid > 0) running_.push_back(pid);
  return pid;
}

int Children::wait(pid_t pid) {
  // Forgotten before it is reaped: afterwards the number may go to a new process, which the
  // destructor must not kill.
  std::erase(running_, pid);
  return WaitChild(pid);
}

int Children::kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  return wait(pid);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  // The condition is tested before the clock, so it runs at least once even with a zero wait.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child's side: sets the server up, says where it listens on `ready` (the path's length,
// then the path; a zero length when setting up failed), and serves until a byte comes on
// `stop` or `stop` is closed.
[[noreturn]] void ServeInChild(const std::function<ServerProcess::Serving()>& start, int ready,
                               int stop, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test
  if (getppid() != parent) _exit(1); // the test ended before the line above
  {
    ServerProcess::Serving serving;
    try {
      serving = start();
    } catch (...) {
      // The empty path becomes a zero length below. The child then still waits on `stop`, until
      // the parent's end() lets it go.
      serving = {};
    }
    const std::uint32_t size = static_cast<std::uint32_t>(serving.path.size());
    if (!WriteAll(ready, &size, sizeof size) || !WriteAll(ready, serving.path.data(), size)) {
      _exit(1);
    }
    close(ready);
    char byte;
    // Only an interrupted read is repeated; a byte and end of file both leave the loop. The
    // closing brace then releases `serving`, which _exit alone would not do.
    while (read(stop, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  _exit(0);
}

} // namespace

ServerProcess::ServerProcess(const std::function<Serving()>& start) {
  int ready[2], stop[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(stop, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // With its own copy of the write end open, the child would never see end of file on `stop`.
    close(stop[1]);
    ServeInChild(start, ready[1], stop[0], parent);
  }
  // This copy must go before the reads below: if the child died early, they would otherwise wait
  // forever instead of meeting end of file.
  close(ready[1]);
  close(stop[0]);
  stop_ = stop[1];
  std::uint32_t size = 0;
  bool ok = pid_ > 0 && ReadAll(ready[0], &size, sizeof size) && size > 0;
  if (ok) {
    path_.resize(size);
    ok = ReadAll(ready[0], path_.data(), size);
  }
  close(ready[0]);
  if (!ok) {
    // A constructor that throws gets no destructor call, so the child and the pipe are cleaned up
    // here.
    end();
    throw std::runtime_error("the server process did not start");
  }
}

ServerProcess::~ServerProcess() {
  end();
}

void ServerProcess::end() {
  if (stop_ >= 0) {
    const char byte = 0;
    // The byte is needed besides the close: a child forked later holds a copy of this write end,
    // so closing it here need not give the server end of file, and WaitChild below would block.
    WriteAll(stop_, &byte, 1);
    close(stop_);
    stop_ = -1;
  }
  if (pid_ > 0) {
    WaitChild(pid_);
    pid_ = -1;
  }
}

// dir_ is declared before server_, so the folder exists when the child is forked and is removed
// only after the child has ended. The child's own copy of dir_ is never destroyed, as it leaves
// with _exit.
ServedToken::ServedToken(const std::string& serial)
    : server_([serial, path = dir_ / "token.sock"] {
        softtoken::TokenOptions options;
        options.serial = serial;
        struct Served {
          explicit Served(softtoken::TokenOptions options, const std::string& path)
              : token(options), server(token, path), serving([this] { server.run(); }) {}
          // run() has to be told to stop or the join would not end, and the thread must be gone
          // before the token and server it uses are destroyed.
          ~Served() {
            server.stop();
            serving.join();
          }
          softtoken::SoftToken token;
          softtoken::SocketServer server;
          std::thread serving;
        };
        auto served = std::make_shared<Served>(options, path);
        return ServerProcess::Serving{served->server.path(), served};
      }) {}

namespace {

ByteString InquiryData() {
  ByteString data(64, 0);
  std::memcpy(data.data() + 8, "Kavu    ", 8);
  return data;
}

} // namespace

HangingPeer::HangingPeer(std::chrono::milliseconds drip)
    : server_([state = &*state_, drip] {
        // The handler slows the server's replies down once it holds a fetch; the server is
        // known to it once built, before anyone has its path.
        auto self = std::make_shared<std::atomic<SocketTestServer*>>(nullptr);
        auto server = std::make_shared<SocketTestServer>(
            [state, drip, self](const ByteString& request) -> std::optional<ByteString> {
              // Request frame: version, CDB length, 16 CDB bytes, direction, transfer length.
              const std::uint8_t* cdb = request.data() + 2;
              if (request.size() < 18) return std::nullopt;
              if (cdb[0] == 0x12) return SocketReply(1, 0, {}, InquiryData());
              if (cdb[0] == 0xEF && cdb[1] == 0x01) return SocketReply(1, 0, {}, {});
              // Reached by every command but the two above, not just the fetch. The flag lies in
              // shared memory, so waitUntilHanging sees it in the test process; it is never reset.
              state->hanging = true;
              if (drip.count() != 0) {
                self->load()->dripMs = static_cast<int>(drip.count());
                return SocketReply(1, 0, {}, ByteString{0, 0, 1, 2, 3, 4, 5, 6});
              }
              // `released` is never cleared, so after release() a later fetch is hung up on at
              // once.
              while (!state->released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return std::nullopt;
            });
        *self = server.get();
        return ServerProcess::Serving{server->path(), server};
      }) {}

HangingPeer::~HangingPeer() {
  release(); // before the peer's process lets its server go: a held fetch ends first
}

bool HangingPeer::waitUntilHanging(std::chrono::milliseconds wait) const {
  return WaitUntil([this] { return state_->hanging.load(); }, wait);
}

bool EncryptMatchesOpenSsl(HANDLE key, const std::uint8_t* keyBytes, bool cbc,
                           const std::uint8_t* iv, bool padding, const Bytes& plain,
                           const std::vector<std::size_t>& parts,
                           const std::function<void()>& between) {
  BLOCKCIPHERPARAM param{};
  if (cbc) std::memcpy(param.IV, iv, 16);
  param.IVLen = cbc ? 16 : 0;
  param.PaddingType = padding ? 1 : 0;
  between();
  if (SKF_EncryptInit(key, param) != SAR_OK) return false;
  Bytes in = plain;
  // An update gives at most the bytes held back and its own, the final one block: room for
  // that whatever the stream holds, so that a wrong stream shows as a wrong ciphertext.
  Bytes out(plain.size() + 16 * (parts.size() + 2));
  ULONG produced = 0;
  std::size_t at = 0;
  BYTE none = 0;
  for (std::size_t part : parts) {
    between();
    ULONG n = static_cast<ULONG>(out.size() - produced);
    // An empty vector may have a null data(), so an empty plaintext is passed as the address of a
    // real byte.
    BYTE* input = in.empty() ? &none : in.data() + at;
    if (SKF_EncryptUpdate(key, input, static_cast<ULONG>(part), out.data() + produced, &n) !=
        SAR_OK) {
      return false;
    }
    // Keeps 16 bytes free for the final block, and keeps the unsigned subtraction from wrapping,
    // as produced stays at most out.size() - 16. For 20 bytes in one part, out has 68, so the
    // update may give 52.
    if (n > out.size() - produced - 16) return false;
    produced += n;
    at += part;
  }
  between();
  ULONG n = 0;
  if (SKF_EncryptFinal(key, out.data() + produced, &n) != SAR_OK) return false;
  out.resize(produced + n);
  return at == plain.size() && out == Sm4Reference(cbc, keyBytes, iv, plain, padding);
}

std::vector<std::size_t> RandomParts(std::size_t total,
                                     const std::function<std::uint32_t()>& next) {
  // Each cut is 0 to `left` bytes, so empty parts occur, and the last part takes the rest. For 40
  // bytes, draws of 6, 10 and 50 give 1 + 6 % 4 = 3 parts: 10 % 41 = 10, 50 % 31 = 19, and the 11
  // left.
  const std::size_t count = 1 + next() % 4;
  std::vector<std::size_t> parts;
  std::size_t left = total;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t part = left == 0 ? 0 : next() % (left + 1);
    parts.push_back(part);
    left -= part;
  }
  parts.push_back(left);
  return parts;
}

} // namespace kavu::test
