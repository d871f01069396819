#include "platform/posix/process_identity.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace kavu::platform::posix {
namespace {

std::atomic<ProcessId> cachedSelf{kNoProcess};

ProcessId Compose(pid_t pid, std::uint32_t stamp) {
  return (static_cast<ProcessId>(stamp) << 32) | static_cast<std::uint32_t>(pid);
}

} // namespace

std::uint32_t ProcessStartStamp(pid_t pid, bool* zombie) {
  *zombie = false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  // Not there or not readable (another user's, with /proc mounted hidepid): no stamp.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // "pid (name) state ppid ..." where the name may hold anything, a ')' too: the fields
  // proper start after the last one. The start time is the 22nd field, the 20th after it.
  char* at = std::strrchr(text, ')');
  if (at == nullptr || at[1] != ' ') return 0;
  at += 2;
  const char state = *at;
  if (state == 'Z' || state == 'X' || state == 'x') {
    *zombie = true;
    return 0;
  }
  for (int field = 3; field < 22; ++field) {
    at = std::strchr(at, ' ');
    if (at == nullptr) return 0;
    ++at;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(at, &end, 10);
  if (end == at) return 0;
  return static_cast<std::uint32_t>(ticks);
}

ProcessId CurrentProcess() {
  ProcessId self = cachedSelf.load(std::memory_order_relaxed);
  if (self != kNoProcess) return self;
  // Every exchange asks: kept, and forgotten in the child of a fork.
  static std::once_flag forkHandler;
  std::call_once(forkHandler,
                 [] { pthread_atfork(nullptr, nullptr, [] { cachedSelf.store(kNoProcess); }); });
  const pid_t pid = getpid();
  bool zombie = false;
  self = Compose(pid, ProcessStartStamp(pid, &zombie));
  cachedSelf.store(self, std::memory_order_relaxed);
  return self;
}

bool ProcessAlive(ProcessId process) {
  const auto pid = static_cast<std::uint32_t>(process & 0xFFFFFFFFu);
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // An owner that ended but was not reaped yet is a zombie: as dead as it gets.
  bool zombie = false;
  const std::uint32_t stamp = ProcessStartStamp(static_cast<pid_t>(pid), &zombie);
  if (zombie) return false;
  const auto recorded = static_cast<std::uint32_t>(process >> 32);
  // Without a stamp on either side the id is all there is to go by.
  return recorded == 0 || stamp == 0 || stamp == recorded;
}

} // namespace kavu::platform::posix
