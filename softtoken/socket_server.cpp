// SPDX-License-Identifier: Apache-2.0
#include "socket_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavu::softtoken {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("socket path must be 1 to " +
                             std::to_string(sizeof addr.sun_path - 1) + " bytes: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// An existing file at the path: a socket nobody listens on is left over from a server that
// died and may go; anything else stays.
void ClearStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) Fail("cannot create socket");
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int error = errno;
  close(probe);
  if (rc == 0) throw std::runtime_error(path + " is in use by another server");
  if (error != ECONNREFUSED) {
    errno = error;
    Fail("cannot check " + path);
  }
  if (unlink(path.c_str()) != 0) Fail("cannot remove stale socket " + path);
}

} // namespace

SocketServer::SocketServer(SoftToken& token, std::string path, mode_t mode)
    : token_(token), path_(std::move(path)) {
  sockaddr_un addr = Address(path_);
  ClearStale(path_, addr);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) Fail("cannot create pipe");
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) Fail("cannot create socket");
  // The socket file never exists with a wider mode than asked for, not even for a moment.
  mode_t old = umask(0777);
  int rc = bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int error = errno;
  umask(old);
  if (rc != 0) {
    errno = error;
    Fail("cannot bind " + path_);
  }
  struct stat st {};
  if (chmod(path_.c_str(), mode & 0777) != 0 || stat(path_.c_str(), &st) != 0) {
    error = errno;
    unlink(path_.c_str());
    errno = error;
    Fail("cannot set the mode of " + path_);
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  if (listen(listener_, 16) != 0) {
    error = errno;
    unlink(path_.c_str());
    errno = error;
    Fail("cannot listen on " + path_);
  }
}

SocketServer::~SocketServer() {
  if (listener_ >= 0) close(listener_);
  // Only our own socket goes: another server may have taken the path since.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    unlink(path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void SocketServer::stop() {
  const char byte = 1;
  // Nothing to do when the pipe is full: a wake-up is already pending.
  [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
}

// Answers the complete requests buffered, one at a time, as long as each reply goes out at
// once; false when the client broke the protocol or went away.
bool SocketServer::pump(Client& client) {
  Bytes body;
  while (client.out.empty()) {
    FrameReader::Next next = client.in.next(&body);
    if (next == FrameReader::Next::kBad) return false;
    if (next == FrameReader::Next::kNeedMore) return true;
    SocketRequest request;
    if (!ParseRequest(body, &request)) return false;
    ScsiRequest scsi{request.cdb, request.direction, request.transferLength, request.dataOut};
    client.out = EncodeReply(token_.execute(scsi), request);
    client.outSent = 0;
    if (!flush(client)) return false;
  }
  return true;
}

bool SocketServer::receive(Client& client) {
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      client.in.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
      return pump(client);
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool SocketServer::flush(Client& client) {
  while (client.outSent < client.out.size()) {
    ssize_t n = send(client.fd, client.out.data() + client.outSent,
                     client.out.size() - client.outSent, MSG_NOSIGNAL);
    if (n > 0) {
      client.outSent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  client.out.clear();
  client.outSent = 0;
  return true;
}

void SocketServer::run() {
  std::list<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    // A client with a reply on its way is not read from: it gets no further than one command
    // ahead of its answers.
    for (const Client& c : clients) {
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Fail("poll failed");
    }
    if (fds[0].revents != 0) break;
    std::size_t i = 2;
    for (auto it = clients.begin(); it != clients.end(); ++i) {
      short revents = fds[i].revents;
      bool keep = true;
      if (it->out.empty()) {
        if (revents & (POLLIN | POLLHUP | POLLERR)) keep = receive(*it);
      } else if (revents & (POLLOUT | POLLHUP | POLLERR)) {
        keep = flush(*it) && pump(*it);
      }
      if (keep) {
        ++it;
      } else {
        close(it->fd);
        it = clients.erase(it);
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        clients.push_back(Client{fd, {}, {}, 0});
      }
    }
  }
  for (Client& c : clients)
    close(c.fd);
}

} // namespace kavu::softtoken
