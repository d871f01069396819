// SPDX-License-Identifier: Apache-2.0
// Plays the relay process against the library's relay socket (the POSIX backend's server end):
// connects as soon as the library listens, reads one whole request, answers in one piece and
// hangs up, once per conversation.
#pragma once

#include "fake_platform.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kavu::test {

using RelayBytes = std::vector<std::uint8_t>;

class RelayTestClient {
public:
  explicit RelayTestClient(std::string socketPath) : path_(std::move(socketPath)) {}
  ~RelayTestClient();
  RelayTestClient(const RelayTestClient&) = delete;
  RelayTestClient& operator=(const RelayTestClient&) = delete;

  // Serves one conversation per reply, in order, on a thread of its own. Each conversation
  // waits at most `connectWait` for the library to listen; a conversation that never comes
  // ends the serving.
  void Serve(std::vector<RelayBytes> replies,
             std::chrono::milliseconds connectWait = std::chrono::seconds(10));
  // Waits for the serving thread; gives the requests read, in order.
  std::vector<RelayBytes> Finish();

private:
  std::string path_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<RelayBytes> requests_;
};

// Connects once to the library listening at a rendezvous of the relay socket path `path`; -1
// when nothing listens within `wait`.
int ConnectRelaySocket(const std::string& path, std::chrono::milliseconds wait);
// The rendezvous of `path` where some process listens or has left its socket, once one is
// there; empty when none comes within `wait`.
std::string WaitForRendezvous(const std::string& path, std::chrono::milliseconds wait);
// Reads one request as the library writes it: 16 bytes, more for a command request as its
// length field says. Empty when the library hung up first.
RelayBytes ReadRelayRequest(int fd);

// What a client of another user met.
enum class PeerOutcome {
  kRefused,      // connected, and the library hung up without sending a request
  kServed,       // the library sent it a request
  kNoConnection, // could not connect (or could not become that user)
};

// Connects from a child process running as `uid` (keeping only the right to pass file
// permissions, so that the socket's mode does not stop it before the peer check does).
PeerOutcome ConnectAsUser(const std::string& path, uid_t uid, std::chrono::milliseconds wait);

// The fake platform (virtual clock, drives, mutex) with the real relay socket of the build's
// backend.
class RealRelayPlatform : public FakePlatform {
public:
  // Frees the relay pipes it created: the library keeps its pipe for the life of the process,
  // but a test resets the library's state and lets go of it.
  ~RealRelayPlatform() override;
  platform::PipeHandle createRelayPipe() override;
  platform::PipeConnect connectRelayPipe(platform::PipeHandle pipe) override;
  bool writeRelayPipe(platform::PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t* written) override;
  bool readRelayPipe(platform::PipeHandle pipe, std::uint8_t* data, std::uint32_t capacity,
                     std::uint32_t* read) override;
  bool disconnectRelayPipe(platform::PipeHandle pipe) override;
  std::uintptr_t pipeHandleValue(platform::PipeHandle pipe) override;

private:
  std::vector<platform::PipeHandle> pipes_;
};

// A private folder for the relay socket, named by KAVU_SKF_RELAY_SOCKET while it exists.
class RelaySocketDir {
public:
  RelaySocketDir();
  ~RelaySocketDir();
  RelaySocketDir(const RelaySocketDir&) = delete;
  RelaySocketDir& operator=(const RelaySocketDir&) = delete;
  const std::string& socketPath() const { return socket_; }

private:
  std::string dir_;
  std::string socket_;
};

} // namespace kavu::test
