// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/shared_area.h"

#include "platform/posix/process_identity.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavu::platform::posix {
namespace {

bool PidAlive(std::uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The words as they are when the first process loads the library.
void ClearWords(SharedLayout* area) {
  area->exchangeBusy.store(0);
  area->lockOwner.store(0);
  area->busyOwner.store(0);
  area->lockProcess.store(0);
  area->lockStartTick.store(0);
  area->lockTimeout.store(0);
}

void PauseBriefly() {
  timespec t{0, 1000000}; // 1 ms
  nanosleep(&t, nullptr);
}

int OpenObject(const char* name) {
  // A few rounds cover the object being removed between our two opens.
  for (int round = 0; round < 8; ++round) {
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Every local user takes part, whatever our umask left of the mode.
      fchmod(fd, 0666);
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  errno = EAGAIN;
  return -1;
}

bool InitialiseMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Whoever creates the object or finds it fresh initialises it; an initialiser that died
// half-way is taken over.
bool WaitUntilInitialised(SharedLayout* area, int* error) {
  const auto self = static_cast<std::uint32_t>(getpid());
  for (;;) {
    std::uint32_t state = area->initState.load(std::memory_order_acquire);
    if (state == kAreaReady) return true;
    if (state == 0 || (state != self && !PidAlive(state))) {
      if (!area->initState.compare_exchange_strong(state, self, std::memory_order_acq_rel)) {
        continue;
      }
      if (!InitialiseMutex(&area->mutex)) {
        *error = EINVAL;
        area->initState.store(0, std::memory_order_release);
        return false;
      }
      ClearWords(area);
      area->initState.store(kAreaReady, std::memory_order_release);
      return true;
    }
    PauseBriefly();
  }
}

} // namespace

SharedLayout* MapSharedArea(const char* name, int* error) {
  int fd = OpenObject(name);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  // The creator may not have sized it yet; sizing it again to the same length is harmless.
  if (st.st_size < static_cast<off_t>(sizeof(SharedLayout)) &&
      ftruncate(fd, sizeof(SharedLayout)) != 0) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  void* mapped = mmap(nullptr, sizeof(SharedLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  auto* area = static_cast<SharedLayout*>(mapped);
  if (!WaitUntilInitialised(area, error)) {
    munmap(mapped, sizeof(SharedLayout));
    close(fd);
    return nullptr;
  }

  // The object outlives the processes that use it, but the words must start at 0 when the
  // first process loads the library, or a process killed during an exchange would leave the
  // busy word set for good. Every process holds a shared lock on the object for as long as it
  // lives (the descriptor stays open); whoever can take it exclusively is alone and clears them.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) ClearWords(area);
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  return area;
}

bool LockSharedArea(SharedLayout* area) {
  int rc = pthread_mutex_lock(&area->mutex);
  if (rc == EOWNERDEAD) {
    // The previous owner ended while holding it, possibly in the middle of an exchange. The busy
    // flag may as well belong to a live process outside the mutex (KAVU_Clear): only a flag
    // whose owner is gone, or that names none, is freed, and only while it still names it (a
    // waiter outside the mutex may have taken it over meanwhile).
    std::uint64_t busy = area->busyOwner.load();
    if ((busy == 0 || !ProcessAlive(busy)) && area->busyOwner.compare_exchange_strong(busy, 0)) {
      area->exchangeBusy.store(0);
    }
    pthread_mutex_consistent(&area->mutex);
    return true;
  }
  return rc == 0;
}

bool UnlockSharedArea(SharedLayout* area) {
  return pthread_mutex_unlock(&area->mutex) == 0;
}

} // namespace kavu::platform::posix
