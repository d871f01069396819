// SPDX-License-Identifier: Apache-2.0
// Serves one SoftToken on a Unix stream socket: any number of clients, one command at a time,
// in a poll loop. The socket is created with mode 0600 unless asked otherwise and removed when
// the server stops.
#pragma once

#include "socket_protocol.h"
#include "soft_token.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace kavu::softtoken {

class SocketServer {
public:
  // Binds and listens; throws std::runtime_error with a one-line reason. A stale socket file
  // (nobody listening) is replaced; a live one, or a file that is not a socket, is an error.
  SocketServer(SoftToken& token, std::string path, mode_t mode = 0600);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  const std::string& path() const { return path_; }
  // Serves until stop() is called (from any thread or a signal handler).
  void run();
  // Async-signal-safe.
  void stop();

private:
  struct Client {
    int fd;
    FrameReader in;
    std::vector<std::uint8_t> out;
    std::size_t outSent = 0;
  };
  bool pump(Client& client);
  bool receive(Client& client);
  bool flush(Client& client);

  SoftToken& token_;
  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

} // namespace kavu::softtoken
