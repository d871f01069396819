// SPDX-License-Identifier: Apache-2.0
// The machine-wide shared memory of the POSIX backend: one POSIX shared-memory object holding
// the cross-process mutex (process-shared, robust, recursive) and the words every process that
// loads the library shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace kavu::platform::posix {

inline constexpr const char* kSharedAreaName = "/KAVU_UMS_KEY_MUTEX";

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The layout every process maps. Zero-filled when the object is created.
struct SharedLayout {
  // 0 when fresh, kAreaReady once initialised, otherwise the pid of the process initialising.
  std::atomic<std::uint32_t> initState;
  std::atomic<std::uint32_t> exchangeBusy;
  std::atomic<std::uintptr_t> lockOwner;
  pthread_mutex_t mutex;
  // Behind the mutex, so that the layout before it stays as it was.
  std::atomic<std::uint64_t> busyOwner;   // the process holding exchangeBusy
  std::atomic<std::uint64_t> lockProcess; // the process holding the lock of lockOwner
  std::atomic<std::uint32_t> lockStartTick;
  std::atomic<std::uint32_t> lockTimeout;
};

inline constexpr std::uint32_t kAreaReady = 0xFFFFFFFFu;

// Maps the shared object `name` (creating it with mode 0666 when it does not exist) and waits
// until it is initialised; whoever creates it or finds it fresh initialises it. An initialiser
// that died half-way is taken over. The words are cleared when no other process has the object
// mapped, as they would be when the first process loads the library. The mapping is never
// undone. nullptr on failure, with the system error in *error.
SharedLayout* MapSharedArea(const char* name, int* error);

// Takes the mutex without a time limit; a mutex whose owner died is made consistent and taken
// (and the busy flag freed when its owner is gone too).
// False only when the mutex can no longer be used at all.
bool LockSharedArea(SharedLayout* area);
// Releases one hold; false when the calling thread does not own it.
bool UnlockSharedArea(SharedLayout* area);

} // namespace kavu::platform::posix
