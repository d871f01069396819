// SPDX-License-Identifier: Apache-2.0
// Processes as the shared state names them: the id and a stamp of the start, read from /proc,
// so that an owner that died is told apart from a new process that was given its id.
#pragma once

#include "platform/platform.h"

#include <sys/types.h>

namespace kavu::platform::posix {

// This process (recomputed after a fork): its id, and a stamp of its start and of its pid
// namespace.
ProcessId CurrentProcess();

// False when the process has ended, is a zombie, or its id now names a process that started
// at another time. A process of another user counts as alive while it exists, and so does a
// process of another pid namespace, whose end cannot be seen from here.
bool ProcessAlive(ProcessId process);

// The low 32 bits of the start time of `pid` in clock ticks since boot, or 0 when it cannot
// be read (no such process, or hidden from us); *zombie is set for a process that ended and
// was not reaped yet.
std::uint32_t ProcessStartStamp(pid_t pid, bool* zombie);

} // namespace kavu::platform::posix
