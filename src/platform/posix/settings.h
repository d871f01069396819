// SPDX-License-Identifier: Apache-2.0
// The library's settings come from the environment of the process. In a set-user-ID or
// set-group-ID program, or one started with added capabilities, that environment is its
// caller's, not the program's: there every setting reads as unset (secure_getenv), so that a
// caller cannot point the trace or the log at a file, or the library at a drive or relay, of
// its own choosing with the program's rights.
#pragma once

#include <cstdlib>

namespace kavu::platform::posix {

inline const char* Setting(const char* name) { return secure_getenv(name); }

} // namespace kavu::platform::posix
