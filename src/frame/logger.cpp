// SPDX-License-Identifier: Apache-2.0
#include "frame/logger.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace kavu::frame {
namespace {

// A record is staged in a buffer of this size (terminator included); a longer one is cut.
constexpr std::size_t kRecordBufferSize = 4048;
constexpr char kProtocolSource[] = ".\\Protocol";

} // namespace

// Constant-initialised, so that the start-up hook may run before any dynamic initialiser.
constinit char logFilePath[kLogPathBufferSize] = {};
constinit std::int32_t loggingEnabled = 0;
constinit CLogger theLogger;

int CLogger::WriteLog(const char* path, const char* sourceFile, std::int32_t line,
                      const char* message) {
  if (path == nullptr || sourceFile == nullptr || message == nullptr) return 0;
  platform::Platform& p = platform::current();
  std::time_t now = p.currentTime();

  // "rb+": the file must exist already; a deleted log is not created again.
  std::FILE* file = std::fopen(path, "rb+");
  if (file == nullptr) return 0;
  if (std::fseek(file, 0, SEEK_END) != 0) {
    std::fclose(file);
    return 0;
  }

  char timeText[128] = "";
  std::tm local{};
  if (!p.localTime(now, &local) ||
      std::strftime(timeText, sizeof timeText, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    timeText[0] = '\0';
  }

  char record[kRecordBufferSize] = {};
  int formatted = std::snprintf(record, sizeof record, "%s [%d][%s]: %s\r\n", sourceFile, line,
                                timeText, message);
  if (formatted < 0) {
    std::fclose(file);
    return 0;
  }
  std::size_t length =
      std::min<std::size_t>(static_cast<std::size_t>(formatted), sizeof record - 1);
  if (static_cast<std::size_t>(formatted) > length) {
    // Cut, but keep the line ending so the next record starts on a line of its own.
    record[length - 2] = '\r';
    record[length - 1] = '\n';
  }

  bool complete = std::fwrite(record, 1, length, file) == length;
  // A failed flush on close loses the record as surely as a failed write.
  if (std::fclose(file) != 0) complete = false;
  return complete ? 1 : 0;
}

void LibraryStartup() {
  std::string path = platform::current().logFilePath();
  // A path that does not fit gives no log rather than a shortened path naming another file.
  if (path.size() >= kLogPathBufferSize) path.clear();
  std::memcpy(logFilePath, path.c_str(), path.size() + 1);
  loggingEnabled = 0;
  if (logFilePath[0] == '\0') return;
  // Creates the file when the folder exists; the folder itself is never created.
  if (std::FILE* file = std::fopen(logFilePath, "ab+")) {
    std::fclose(file);
    loggingEnabled = 1;
  }
}

void LogRecord(std::int32_t line, const char* message) {
  if (loggingEnabled == 0) return;
  theLogger.WriteLog(logFilePath, kProtocolSource, line, message);
}

} // namespace kavu::frame
