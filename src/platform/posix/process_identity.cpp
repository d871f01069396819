// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/process_identity.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavu::platform::posix {
namespace {

std::atomic<ProcessId> cachedSelf{kNoProcess};

// The high half of an identity: the pid namespace's tag in its top 12 bits, the start stamp in
// the low 20 (at 100 ticks a second they come round after almost three hours; a new process
// given the same id at that very tick is not to be feared).
constexpr int kTagShift = 52;
constexpr std::uint32_t kStampMask = 0xFFFFF;
constexpr std::uint32_t kTagMask = 0xFFF;

ProcessId Compose(pid_t pid, std::uint32_t stamp, std::uint32_t tag) {
  return (static_cast<ProcessId>(tag & kTagMask) << kTagShift) |
         (static_cast<ProcessId>(stamp & kStampMask) << 32) | static_cast<std::uint32_t>(pid);
}

std::uint32_t StampOf(ProcessId process) {
  return static_cast<std::uint32_t>(process >> 32) & kStampMask;
}

std::uint32_t TagOf(ProcessId process) {
  return static_cast<std::uint32_t>(process >> kTagShift) & kTagMask;
}

// A process id means something only in its own pid namespace (a container that shares the
// shared memory and /tmp with the host has another): the namespace's inode number, cut to 12
// bits, tells them apart. 0 when it cannot be read.
std::uint32_t PidNamespaceTag() {
  struct stat st {};
  if (stat("/proc/self/ns/pid", &st) != 0) return 0;
  return static_cast<std::uint32_t>(st.st_ino) & kTagMask;
}

// The first thread of a process shows as a zombie once it has ended, also while the others
// still run (pthread_exit in main): the process lives as long as /proc lists another thread.
bool OtherThreadsRun(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return false;
  int threads = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++threads;
  }
  closedir(tasks);
  return threads > 1;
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
  if ((state == 'Z' || state == 'X' || state == 'x') && !OtherThreadsRun(pid)) {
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
  self = Compose(pid, ProcessStartStamp(pid, &zombie), PidNamespaceTag());
  cachedSelf.store(self, std::memory_order_relaxed);
  return self;
}

bool ProcessAlive(ProcessId process) {
  const auto pid = static_cast<std::uint32_t>(process & 0xFFFFFFFFu);
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  // The id of a process in another pid namespace names another process here, or none: such a
  // process cannot be told dead, so it counts as alive (the waits for it are bounded).
  const std::uint32_t tag = TagOf(process), ourTag = TagOf(CurrentProcess());
  if (tag != 0 && ourTag != 0 && tag != ourTag) return true;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // An owner that ended but was not reaped yet is a zombie: as dead as it gets.
  bool zombie = false;
  const std::uint32_t stamp = ProcessStartStamp(static_cast<pid_t>(pid), &zombie) & kStampMask;
  if (zombie) return false;
  const std::uint32_t recorded = StampOf(process);
  // Without a stamp on either side the id is all there is to go by.
  return recorded == 0 || stamp == 0 || stamp == recorded;
}

} // namespace kavu::platform::posix
