// SPDX-License-Identifier: Apache-2.0
// Helpers for the POSIX backend's tests: running code in a child process (optionally as another
// user), a private temporary folder, and a tiny server for the software token's socket
// protocol whose replies the test chooses byte for byte.
#pragma once

#include "platform/pass_through_block.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kavu::test {

using ByteString = std::vector<std::uint8_t>;

inline constexpr uid_t kNobody = 65534;

// Forks, runs `body` in the child and gives the child's exit code (128 + signal when it was
// killed). The child leaves with _exit, so no test state of the parent is torn down twice.
int RunInChild(const std::function<int()>& body);
// The same in two steps, for a child that runs beside the test.
pid_t StartChild(const std::function<int()>& body);
int WaitChild(pid_t pid);

// Drops the process to user `uid` (group too); false when that fails.
bool BecomeUser(uid_t uid);

// A folder under /tmp removed with its contents on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Sets or clears an environment variable for the scope, restoring the old value after.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value); // nullptr clears it
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// A request block as the core fills one: Length 56, target 1, the sense area at 60.
struct BlockSpec {
  ByteString cdb;
  std::uint8_t dataIn = platform::kDataIn;
  std::uint32_t transferLength = 0;
  std::uint8_t* buffer = nullptr;
  std::uint8_t senseLength = 0;
  std::uint32_t senseOffset = platform::kSenseAreaOffset;
  std::uint32_t timeOut = 10000;
};
ByteString MakeBlock(const BlockSpec& spec);

// A well-formed reply frame of the socket protocol, length field included.
ByteString SocketReply(std::uint8_t success, std::uint8_t status, const ByteString& sense,
                       const ByteString& data, std::uint8_t version = 1);

// Serves the socket protocol on a path in its own folder, on a thread of its own, for any number
// of connections. Each request frame (the bytes after its length field) goes to the handler;
// whatever the handler returns is sent back as it is; nothing (std::nullopt) closes the
// connection instead.
class SocketTestServer {
public:
  using Handler = std::function<std::optional<ByteString>(const ByteString& request)>;
  explicit SocketTestServer(Handler handler);
  ~SocketTestServer();
  SocketTestServer(const SocketTestServer&) = delete;
  SocketTestServer& operator=(const SocketTestServer&) = delete;

  const std::string& path() const { return path_; }
  std::vector<ByteString> requests() const;
  // Close each connection right after its reply (a reply cut short then ends in EOF).
  std::atomic<bool> closeAfterReply{false};
  // Send replies a byte at a time, this many milliseconds apart (0: whole).
  std::atomic<int> dripMs{0};
  int connections() const { return connections_.load(); }
  int closedConnections() const { return closed_.load(); }

private:
  void serve();
  bool Reply(int fd, const ByteString& reply);

  TempDir dir_;
  std::string path_;
  Handler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<ByteString> requests_;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
};

} // namespace kavu::test
