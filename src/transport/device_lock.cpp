// SPDX-License-Identifier: Apache-2.0
#include "transport/device_lock.h"

#include "platform/platform.h"

namespace kavu::transport {
namespace {

enum class Holder { kNobody, kThisDevice, kAnother };

// A zero timeout or start tick means the lock does not lapse. The unsigned difference stays right
// when the tick counter wraps: start 0xFFFFFFF0 and now 0x10 give 0x20, or 32 ms.
bool Lapsed(platform::Platform& p) {
  const std::uint32_t timeout = p.lockTimeout().load();
  const std::uint32_t start = p.lockStartTick().load();
  return timeout != 0 && start != 0 && static_cast<std::uint32_t>(p.tickCount() - start) >= timeout;
}

// The owner goes first: LockHolder reads it before the other words and stops when it is 0.
void ClearLock(platform::Platform& p) {
  p.lockOwner().store(0);
  p.lockProcess().store(platform::kNoProcess);
  p.lockTimeout().store(0);
  p.lockStartTick().store(0);
}

// A lock without a process (written by nothing but this library's older selves and tests) is
// judged by the device address alone.
bool HeldByThisProcess(platform::Platform& p, platform::ProcessId holder) {
  return holder == platform::kNoProcess || holder == p.currentProcess();
}

Holder LockHolder(TokenDevice* device, bool mayClear) {
  platform::Platform& p = platform::current();
  const std::uintptr_t owner = p.lockOwner().load();
  if (owner == 0) return Holder::kNobody;
  const platform::ProcessId holder = p.lockProcess().load();
  const bool ours = HeldByThisProcess(p, holder);
  // `ours` is true for a lock without a process, so processAlive is not asked about kNoProcess.
  if (Lapsed(p) || (!ours && !p.processAlive(holder))) {
    if (mayClear) ClearLock(p);
    return Holder::kNobody;
  }
  // The address alone is not enough, since a device in another process can have the same one; the
  // process must match too.
  return ours && owner == reinterpret_cast<std::uintptr_t>(device) ? Holder::kThisDevice
                                                                   : Holder::kAnother;
}

} // namespace

void LockDevice(TokenDevice* device, std::uint32_t timeoutMs) {
  platform::Platform& p = platform::current();
  // The owner goes in last: a reader outside the mutex sees a whole lock or the one before.
  p.lockProcess().store(p.currentProcess());
  p.lockTimeout().store(timeoutMs);
  p.lockStartTick().store(p.tickCount());
  p.lockOwner().store(reinterpret_cast<std::uintptr_t>(device));
}

void UnlockDevice() {
  platform::Platform& p = platform::current();
  p.lockOwner().store(0);
  p.lockProcess().store(platform::kNoProcess);
  p.lockStartTick().store(0);
}

void EndLockOf(TokenDevice* device) {
  platform::Platform& p = platform::current();
  // Lapsed is not consulted, so a lock of this device that has already run out is cleared as well.
  if (p.lockOwner().load() == reinterpret_cast<std::uintptr_t>(device) &&
      HeldByThisProcess(p, p.lockProcess().load())) {
    ClearLock(p);
  }
}

bool WaitForLock(TokenDevice* device, bool mayClear) {
  platform::Platform& p = platform::current();
  const std::uint32_t start = p.tickCount();
  for (;;) {
    // The lock is looked at before the clock, so a free lock or the device's own returns without a
    // sleep.
    if (LockHolder(device, mayClear) != Holder::kAnother) return true;
    if (static_cast<std::uint32_t>(p.tickCount() - start) >= kLockWaitLimitMs) return false;
    p.sleepMs(1);
  }
}

} // namespace kavu::transport
