// SPDX-License-Identifier: Apache-2.0
// Where the call trace goes on POSIX: standard error, or a file opened once for appending.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavu::platform::posix {

// Writes one line with a single write(2) (repeated only for what a short write left over);
// "stderr" and "debug" are standard error, anything else a file path opened with O_APPEND,
// mode 0600 when it is created, on first use. A destination that cannot be opened (a named
// pipe nobody reads among them) drops the lines: the trace never stops or holds a call.
void WriteTraceLine(const std::string& destination, std::string_view line);

std::uint64_t CurrentThreadId();
std::int64_t WallClockMicros();
std::uint64_t MonotonicMicros();

} // namespace kavu::platform::posix
