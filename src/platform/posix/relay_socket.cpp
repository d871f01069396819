#include "platform/posix/relay_socket.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <random>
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

// A new number for each conversation, from a random start, so that a rendezvous name is not
// met again even by a later process given the same id.
std::uint32_t NextConversation() {
  static std::atomic<std::uint32_t> next{std::random_device{}()};
  return next.fetch_add(0x9E3779B9u);
}

// The folder and the file name of a path.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// The process id of `entry` when it is a rendezvous name of `name`, else 0.
pid_t RendezvousPid(const std::string& name, const char* entry) {
  if (std::strncmp(entry, name.c_str(), name.size()) != 0 || entry[name.size()] != '.') return 0;
  const char* at = entry + name.size() + 1;
  unsigned long pid = 0;
  int digits = 0;
  for (; *at >= '0' && *at <= '9' && digits <= 10; ++at, ++digits)
    pid = pid * 10 + static_cast<unsigned long>(*at - '0');
  if (digits == 0 || digits > 10 || *at != '.' || pid == 0 || pid > 0x7FFFFFFFul) return 0;
  ++at;
  for (int i = 0; i < 8; ++i, ++at) {
    const char c = *at;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return *at == '\0' ? static_cast<pid_t>(pid) : 0;
}

} // namespace

bool RelayPeerAllowed(uid_t peer, uid_t self) {
  return peer == 0 || peer == self;
}

std::string RendezvousPath(const std::string& base, pid_t pid, std::uint32_t conversation) {
  char suffix[kRendezvousSuffixMax + 1];
  std::snprintf(suffix, sizeof suffix, ".%u.%08x", static_cast<unsigned>(pid),
                static_cast<unsigned>(conversation));
  return base + suffix;
}

bool RendezvousFits(const std::string& base) {
  return !base.empty() && base.size() + kRendezvousSuffixMax < sizeof(sockaddr_un{}.sun_path);
}

bool FindRendezvous(const std::string& base, std::vector<Rendezvous>* found, int* error) {
  found->clear();
  std::string folder, name;
  SplitPath(base, &folder, &name);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return true;
    *error = errno;
    return false;
  }
  const std::string prefix = folder == "/" ? "/" : folder + "/";
  while (const dirent* entry = readdir(dir)) {
    if (pid_t pid = RendezvousPid(name, entry->d_name); pid != 0) {
      found->push_back({prefix + entry->d_name, pid});
    }
  }
  closedir(dir);
  return true;
}

RelaySocket* CreateRelaySocket(int* error) {
  const char* configured = std::getenv(kRelaySocketVariable);
  std::string path =
      configured != nullptr && *configured != '\0' ? configured : kDefaultRelaySocket;
  if (!RendezvousFits(path)) {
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

  const std::string rendezvous = RendezvousPath(pipe->path, getpid(), NextConversation());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, rendezvous.data(), rendezvous.size());
  const char* path = address.sun_path;

  struct stat st {};
  if (lstat(path, &st) == 0) {
    // Only a socket left by an earlier conversation is ours to remove.
    if (!S_ISSOCK(st.st_mode)) {
      *error = EEXIST;
      return PipeConnect::kFailed;
    }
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
  if (chmod(path, 0600) == 0 && listen(listener, 1) == 0) {
    do {
      client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
  }
  *error = errno;
  unlink(path);
  close(listener);
  if (client < 0) return PipeConnect::kFailed;

  ucred peer{};
  socklen_t size = sizeof peer;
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
  // The relay has connected: from here on a silent one may not hold us for long.
  pipe->deadline = Deadline(IoTimeoutMs());
  return PipeConnect::kConnected;
}

bool WriteRelayClient(RelaySocket* pipe, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t* written, int* error) {
  *written = 0;
  if (pipe->connection < 0) {
    *error = ENOTCONN;
    return false;
  }
  iovec part{const_cast<std::uint8_t*>(data), size};
  if (!SendAll(pipe->connection, {&part, 1}, pipe->deadline, error, SystemSocketCalls())) {
    *written = size - static_cast<std::uint32_t>(part.iov_len);
    return false;
  }
  *written = size;
  return true;
}

bool ReadRelayClient(RelaySocket* pipe, std::uint8_t* data, std::uint32_t capacity,
                     std::uint32_t* read, int* error) {
  *read = 0;
  if (pipe->connection < 0) {
    *error = ENOTCONN;
    return false;
  }
  if (capacity == 0) return true;
  const ssize_t n =
      ReceiveSome(pipe->connection, data, capacity, pipe->deadline, 0, error, SystemSocketCalls());
  if (n < 0) return false;
  if (n == 0) {
    *error = EPIPE; // the relay process closed its end before answering
    return false;
  }
  *read = static_cast<std::uint32_t>(n);
  return true;
}

bool DisconnectRelayClient(RelaySocket* pipe, int* error) {
  if (pipe->connection < 0) return true;
  int fd = pipe->connection;
  pipe->connection = -1;
  if (close(fd) != 0 && errno != EINTR) {
    *error = errno;
    return false;
  }
  return true;
}

} // namespace kavu::platform::posix
