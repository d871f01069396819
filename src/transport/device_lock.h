// SPDX-License-Identifier: Apache-2.0
// The lock of SKF_LockDev. Which device of which process holds it, since when and for how long
// all live in the words every process shares, so that the lock lapses for every process at its
// time limit and the lock of a process that ended is dropped.
#pragma once

#include "transport/token_device.h"

#include <cstdint>

namespace kavu::transport {

// The longest an exchange waits for a lock held by another device that neither lapses nor
// loses its process in that time; then it gives up with SAR_TIMEOUTERR.
inline constexpr std::uint32_t kLockWaitLimitMs = 10000;

// Under the mutex: `device` of this process takes the lock for `timeoutMs` milliseconds (0: no
// limit), taking it over from whoever held it.
void LockDevice(TokenDevice* device, std::uint32_t timeoutMs);
// Under the mutex: the lock ends, whoever held it. Its time limit stays (without a start tick
// it has no effect).
void UnlockDevice();
// Under the mutex: the lock ends when `device` of this process holds it.
void EndLockOf(TokenDevice* device);

// Waits while another device holds a lock that has neither lapsed nor lost its process; false
// when kLockWaitLimitMs passed first. A lapsed or orphaned lock is cleared when `mayClear`
// (the caller holds the mutex that lock and unlock take), else only looked past.
bool WaitForLock(TokenDevice* device, bool mayClear);

} // namespace kavu::transport
