// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/relay_socket.h"
#include "platform/posix/settings.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <sys/random.h>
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

// A new random number for each conversation: a later process given the same id does not meet
// the name again, and a local user who saw one name in the folder cannot put a file at the
// next one first (which would fail every conversation of ours). A counter from the clock serves
// only while the system has no random bytes to give (early in its start).
std::uint32_t NextConversation() {
  std::uint32_t number = 0;
  if (getrandom(&number, sizeof number, GRND_NONBLOCK) == sizeof number) return number;
  static std::atomic<std::uint32_t> next{
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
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

// Makes room at `path`: nothing there, or a socket an earlier conversation left (removed). Anything
// else is not ours to remove (EEXIST).
bool ClearStalePlace(const std::string& path, int* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = errno;
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = EEXIST;
    return false;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = errno;
    return false;
  }
  return true;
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
  const char* configured = Setting(kRelaySocketVariable);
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
  // The socket is bound under a name the relay does not look for, and linked to its own name
  // only once it listens: a rendezvous that refuses the relay has then lost its process, which
  // the relay may take for granted even where it cannot find that process (another pid
  // namespace) and remove the rendezvous.
  std::string staging = rendezvous;
  staging[staging.size() - 9] = '_'; // the dot before the conversation's number
  if (!ClearStalePlace(rendezvous, error) || !ClearStalePlace(staging, error)) {
    return PipeConnect::kFailed;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, staging.data(), staging.size());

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
  const bool named = chmod(staging.c_str(), 0600) == 0 && listen(listener, 1) == 0 &&
                     link(staging.c_str(), rendezvous.c_str()) == 0;
  *error = errno;
  unlink(staging.c_str());
  if (named) {
    // The wait for the relay to come is held to the I/O limit too: without a relay process
    // the call fails instead of holding the machine-wide mutex for good.
    const Deadline deadline(IoTimeoutMs());
    pollfd waiting{listener, POLLIN, 0};
    int ready;
    do {
      ready = poll(&waiting, 1, deadline.remainingMs());
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
      do {
        client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      } while (client < 0 && errno == EINTR);
    }
    *error = ready == 0 ? ETIMEDOUT : errno;
    unlink(rendezvous.c_str());
  }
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
  // Cleared before the close, so the object can accept again even when close reports an error.
  pipe->connection = -1;
  if (close(fd) != 0 && errno != EINTR) {
    *error = errno;
    return false;
  }
  return true;
}

} // namespace kavu::platform::posix
