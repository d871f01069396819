// SPDX-License-Identifier: Apache-2.0
// Helpers for tests that run several library processes (forked children) against software
// tokens through the real POSIX backend: memory the processes share, a token and a drive peer
// that leaves a command hanging on purpose, each served by a process of its own, and SM4
// streams checked against OpenSSL.
//
// Nothing here starts a thread in the test process: a child forked while another thread of
// its parent held a lock (the allocator's, OpenSSL's) would wait for that lock forever.
#pragma once

#include "frame/bytes.h"
#include "posix_test_support.h"
#include "skf.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace kavu::test {

// A T in memory that the test process and every child it forks afterwards see alike. T holds
// atomics and plain data only.
template <class T> class SharedMemory {
public:
  SharedMemory() {
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    value_ = new (p) T;
  }
  ~SharedMemory() { munmap(value_, sizeof(T)); }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

private:
  T* value_;
};

// Children a test starts: whichever are still there when the test ends (a failed assertion,
// say) are killed and reaped, so that nothing is left running.
class Children {
public:
  Children() = default;
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  pid_t start(const std::function<int()>& body);
  // The child's exit code (128 + signal when it was killed).
  int wait(pid_t pid);
  // Kills the child and gives its exit code.
  int kill(pid_t pid);

private:
  std::vector<pid_t> running_;
};

// Polls `condition` every millisecond; false when it did not come true within `wait`.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds wait = std::chrono::seconds(10));

// A server run by a child process forked at construction, while this process has no other
// thread: `start` runs in the child, sets the server up (listening before it returns) and
// gives its socket path and whatever keeps it serving. The child serves until destruction
// (or until this process dies), then lets the server go and ends.
class ServerProcess {
public:
  struct Serving {
    std::string path;
    std::shared_ptr<void> server;
  };
  explicit ServerProcess(const std::function<Serving()>& start);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& path() const { return path_; }

private:
  void end();

  pid_t pid_ = -1;
  int stop_ = -1; // a byte written here ends the server
  std::string path_;
};

// A software token in memory, served on a Unix socket (mode 0600) in a folder of its own by a
// process of its own, until destruction.
class ServedToken {
public:
  explicit ServedToken(const std::string& serial);

  const std::string& folder() const { return dir_.path(); }
  const std::string& path() const { return server_.path(); }
  // A drive table with the token at `letter`.
  std::string drives(char letter = 'E') const { return std::string(1, letter) + "=unix:" + path(); }

private:
  TempDir dir_;
  ServerProcess server_;
};

// A drive peer that answers an INQUIRY as a token and takes every command (EF 01), but gives
// the answer fetch (EF 02) no reply until released: whoever asks holds the busy flag, and the
// mutex if the call holds it, for as long as the test wants. Released, it hangs up. With a
// `drip` it answers the fetch instead, a byte at a time that far apart (52 bytes in all).
class HangingPeer {
public:
  explicit HangingPeer(std::chrono::milliseconds drip = std::chrono::milliseconds(0));
  ~HangingPeer();
  HangingPeer(const HangingPeer&) = delete;
  HangingPeer& operator=(const HangingPeer&) = delete;

  const std::string& path() const { return server_.path(); }
  std::string drives(char letter = 'F') const { return std::string(1, letter) + "=unix:" + path(); }
  // True once an answer fetch is being held.
  bool waitUntilHanging(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  void release() { state_->released = true; }

private:
  struct State {
    std::atomic<bool> hanging{false};
    std::atomic<bool> released{false};
  };
  SharedMemory<State> state_; // seen alike by this process and the peer's
  ServerProcess server_;
};

// Encrypts `plain` on `key` (SM4 with the 16 bytes `keyBytes`, CBC with `iv` or ECB) as one
// stream: init, an update for each part (the parts add up to the plaintext), final, with
// `between` run before each call. True when every call succeeded and the ciphertext is
// OpenSSL's.
bool EncryptMatchesOpenSsl(
    HANDLE key, const std::uint8_t* keyBytes, bool cbc, const std::uint8_t* iv, bool padding,
    const Bytes& plain, const std::vector<std::size_t>& parts,
    const std::function<void()>& between = [] {});

// Cuts `total` bytes into 1 to 4 parts of random sizes drawn from `next`.
std::vector<std::size_t> RandomParts(std::size_t total, const std::function<std::uint32_t()>& next);

} // namespace kavu::test
