/*
 * Runs the server end of a conversation with a single client over a Unix stream socket. Creating
 * the object only fixes its path and serial number; accepting binds, waits, checks the peer and
 * stores the connected descriptor, which reading and writing require. Disconnecting clears that
 * descriptor, after which the same object can accept again. The functions take no lock on the
 * object, so calls on it must be kept in order by the caller.
 */
#include "platform/posix/relay_socket.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavu::platform::posix {
namespace {

std::atomic<std::uintptr_t> nextSerial{1};

// Closes `fd` keeping the errno that explains the failure.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

} // namespace

bool RelayPeerAllowed(uid_t peer, uid_t self) {
  return peer == 0 || peer == self;
}

RelaySocket* CreateRelaySocket(int* error) {
  const char* configured = std::getenv(kRelaySocketVariable);
  // A variable set to an empty string counts as unset.
  std::string path =
      configured != nullptr && *configured != '\0' ? configured : kDefaultRelaySocket;
  // The limit includes the closing zero byte: with the 108-byte array of Linux, 107 characters are
  // the most that pass. The memcpy in AcceptRelayClient relies on this check.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = ENAMETOOLONG;
    return nullptr;
  }
  auto* pipe = new (std::nothrow) RelaySocket;
  if (pipe == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  pipe->path = std::move(path);
  pipe->serial = nextSerial.fetch_add(1);
  return pipe;
}

PipeConnect AcceptRelayClient(RelaySocket* pipe, int* error) {
  if (pipe->connection >= 0) return PipeConnect::kAlreadyConnected;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed, so the path is terminated although only its characters are copied.
  std::memcpy(address.sun_path, pipe->path.data(), pipe->path.size());
  const char* path = address.sun_path;

  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is refused even when it points
  // to a socket.
  if (lstat(path, &st) == 0) {
    // Only a socket left by an earlier conversation is ours to remove.
    if (!S_ISSOCK(st.st_mode)) {
      *error = EEXIST;
      return PipeConnect::kFailed;
    }
    // ENOENT means the file went away after the lstat, which is the wanted result.
    if (unlink(path) != 0 && errno != ENOENT) {
      *error = errno;
      return PipeConnect::kFailed;
    }
  } else if (errno != ENOENT) {
    *error = errno;
    return PipeConnect::kFailed;
  }

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    *error = errno;
    return PipeConnect::kFailed;
  }
  // On Linux bind takes the socket file's mode from the socket itself, so the path never
  // exists with a wider mode; the chmod covers systems where it does not.
  fchmod(listener, 0600);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = errno;
    close(listener);
    return PipeConnect::kFailed;
  }
  int client = -1;
  // The mode is narrowed before listen, and until listen is called no client can connect.
  if (chmod(path, 0600) == 0 && listen(listener, 1) == 0) {
    do {
      client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
  }
  *error = errno;
  // The reason was stored first because these two calls can change errno. Closing the listener
  // does not affect the accepted connection.
  unlink(path);
  close(listener);
  if (client < 0) return PipeConnect::kFailed;

  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies these credentials, so they do not depend on anything the client sends.
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    *error = errno;
    CloseKeepingErrno(client);
    return PipeConnect::kFailed;
  }
  if (!RelayPeerAllowed(peer.uid, geteuid())) {
    close(client);
    *error = EACCES;
    return PipeConnect::kFailed;
  }
  pipe->connection = client;
  return PipeConnect::kConnected;
}

bool WriteRelayClient(RelaySocket* pipe, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t* written, int* error) {
  *written = 0;
  if (pipe->connection < 0) {
    *error = ENOTCONN;
    return false;
  }
  while (*written < size) {
    // Without MSG_NOSIGNAL a client that has gone away would raise SIGPIPE, which ends the process
    // by default; with it the call fails with EPIPE.
    ssize_t n = send(pipe->connection, data + *written, size - *written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    *written += static_cast<std::uint32_t>(n);
  }
  return true;
}

bool ReadRelayClient(RelaySocket* pipe, std::uint8_t* data, std::uint32_t capacity,
                     std::uint32_t* read, int* error) {
  *read = 0;
  if (pipe->connection < 0) {
    *error = ENOTCONN;
    return false;
  }
  ssize_t n;
  do {
    // A stream keeps no message boundaries, so this may return fewer bytes than the client sent in
    // one go.
    n = recv(pipe->connection, data, capacity, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *error = errno;
    return false;
  }
  // A receive with no capacity also returns 0, so only a non-empty request can show that the
  // client has closed.
  if (n == 0 && capacity != 0) {
    *error = EPIPE; // the relay process closed its end before answering
    return false;
  }
  *read = static_cast<std::uint32_t>(n);
  return true;
}

bool DisconnectRelayClient(RelaySocket* pipe, int* error) {
  if (pipe->connection < 0) return true;
  int fd = pipe->connection;
  // Cleared before the close, so the object can accept again even when close reports an error.
  pipe->connection = -1;
  if (close(fd) != 0 && errno != EINTR) {
    *error = errno;
    return false;
  }
  return true;
}

} // namespace kavu::platform::posix
