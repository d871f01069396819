// SPDX-License-Identifier: Apache-2.0
// The diagnostic log: a plain-text file in the user's profile that receives a few records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavu::frame {

// The path is made in a buffer of this size (terminator included); a longer one gives no log.
inline constexpr std::size_t kLogPathBufferSize = 260;

// Chosen once at load; empty when there is no profile to put it in.
extern char logFilePath[kLogPathBufferSize];
// 1 when the log file could be opened at load, else 0.
extern std::int32_t loggingEnabled;

class CLogger {
public:
  virtual ~CLogger() = default;
  // Appends "%s [%d][%s]: %s\r\n" (source file, line, local time, message) to an existing
  // file. 1 when the whole record was written, 0 otherwise.
  int WriteLog(const char* path, const char* sourceFile, std::int32_t line, const char* message);
};

extern CLogger theLogger;

// Start-up: chooses logFilePath and sets loggingEnabled. Runs once when the library is loaded
// (the platform's start-up hook); tests call it after installing a fake platform.
void LibraryStartup();

// Writes a record with source ".\Protocol" when logging is enabled.
void LogRecord(std::int32_t line, const char* message);

} // namespace kavu::frame
