// SPDX-License-Identifier: Apache-2.0
// The diagnostic log: start-up chooses the file and decides once whether logging is possible;
// each record is appended to an existing file, byte for byte.
#include "fake_platform.h"
#include "frame/logger.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kavu::test::FakePlatformScope;
namespace frame = kavu::frame;

constexpr std::time_t k20240305_101530 = 1709633730; // UTC; the fake's local time is UTC

// Each test gets a directory of its own, but the tesk folder inside it is not made here, so a test
// decides by calling makeFolder() whether start-up finds it.
class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kavu_log_XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fake->calendarTime = k20240305_101530;
  }
  void TearDown() override {
    // rmdir removes only empty directories, hence file first, then folder, then parent. The
    // results are ignored because some tests never create the file or the folder.
    std::remove(logPath().c_str());
    rmdir((dir_ + "/tesk").c_str());
    rmdir(dir_.c_str());
  }

  std::string logPath() const { return dir_ + "/tesk/VARNEL_LIB.txt"; }
  void makeFolder() { ASSERT_EQ(mkdir((dir_ + "/tesk").c_str(), 0700), 0); }
  static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakePlatformScope fake;
  std::string dir_;
};

TEST_F(LogTest, StartupCreatesAnEmptyFileWhenTheFolderExists) {
  makeFolder();
  fake->logPath = logPath();
  frame::LibraryStartup();
  EXPECT_EQ(frame::loggingEnabled, 1);
  EXPECT_EQ(std::string(frame::logFilePath), logPath());
  ASSERT_TRUE(exists(logPath()));
  EXPECT_EQ(contents(logPath()), "");
}

TEST_F(LogTest, StartupKeepsAnExistingFile) {
  makeFolder();
  { std::ofstream(logPath(), std::ios::binary) << "earlier\r\n"; }
  fake->logPath = logPath();
  frame::LibraryStartup();
  EXPECT_EQ(frame::loggingEnabled, 1);
  EXPECT_EQ(contents(logPath()), "earlier\r\n");
}

TEST_F(LogTest, NoLoggingWithoutFolderOrProfile) {
  for (const std::string& path : {logPath(), std::string()}) {
    fake->logPath = path;
    // Starting from 1 shows that start-up itself writes the 0 and does not just leave an earlier
    // value standing.
    frame::loggingEnabled = 1;
    frame::LibraryStartup();
    EXPECT_EQ(frame::loggingEnabled, 0) << path;
    frame::LogRecord(674, "getMutexHandle() failed!");
    EXPECT_FALSE(exists(logPath())) << path;
  }
}

TEST_F(LogTest, APathBeyondTheBufferDisablesLogging) {
  // Every folder exists, but the path does not fit 260 bytes with its terminator.
  std::string folder = dir_ + "/" + std::string(200, 'f');
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The lengths add up to 260 whatever the temporary directory is called: folder.size() + 1 for
  // the slash + (259 - folder.size()).
  std::string path = folder + "/" + std::string(259 - folder.size(), 'n');
  ASSERT_EQ(path.size(), 260u);
  fake->logPath = path;
  frame::LibraryStartup();
  EXPECT_EQ(frame::loggingEnabled, 0);
  EXPECT_FALSE(exists(path));

  path.pop_back(); // 259 bytes fit
  fake->logPath = path;
  frame::LibraryStartup();
  EXPECT_EQ(frame::loggingEnabled, 1);
  EXPECT_TRUE(exists(path));
  // TearDown knows only the tesk folder; anything left here would keep its rmdir of dir_ from
  // succeeding.
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

TEST_F(LogTest, RecordsAreAppendedByteForByte) {
  makeFolder();
  fake->logPath = logPath();
  frame::LibraryStartup();
  frame::LogRecord(674, "getMutexHandle() failed!");
  // 61 seconds change both the minute and the second, from 10:15:30 to 10:16:31, so a time stamp
  // kept from the first record would show.
  fake->calendarTime += 61;
  frame::LogRecord(6791, "SKF_DecryptUpdate = -1");
  EXPECT_EQ(contents(logPath()),
            ".\\Protocol [674][2024-03-05 10:15:30]: getMutexHandle() failed!\r\n"
            ".\\Protocol [6791][2024-03-05 10:16:31]: SKF_DecryptUpdate = -1\r\n");
}

TEST_F(LogTest, WriteLogReportsWhetherTheRecordWasWritten) {
  makeFolder();
  { std::ofstream(logPath(), std::ios::binary); }
  // No LibraryStartup here: WriteLog takes its path as an argument, and the test has created the
  // file beforehand.
  frame::CLogger logger;
  EXPECT_EQ(logger.WriteLog(logPath().c_str(), "src", -5, "m"), 1);
  EXPECT_EQ(contents(logPath()), "src [-5][2024-03-05 10:15:30]: m\r\n");
  EXPECT_EQ(logger.WriteLog((dir_ + "/absent.txt").c_str(), "src", 1, "m"), 0);
}

TEST_F(LogTest, ADeletedLogIsNotCreatedAgain) {
  makeFolder();
  fake->logPath = logPath();
  frame::LibraryStartup();
  // The file goes after start-up has already allowed logging, so it is the append itself that must
  // refuse to create it.
  ASSERT_EQ(std::remove(logPath().c_str()), 0);
  EXPECT_EQ(frame::theLogger.WriteLog(logPath().c_str(), ".\\Protocol", 615, "x"), 0);
  frame::LogRecord(615, "getMutexHandle() failed!");
  EXPECT_FALSE(exists(logPath()));
}

TEST_F(LogTest, AnOverlongRecordIsCutToTheStagingBufferAndStillEndsItsLine) {
  makeFolder();
  fake->logPath = logPath();
  frame::LibraryStartup();
  std::string message(5000, 'm');
  frame::LogRecord(1, message.c_str());
  frame::LogRecord(2, "next");
  std::string text = contents(logPath());
  const std::string second = ".\\Protocol [2][2024-03-05 10:15:30]: next\r\n";
  // The first record keeps 4045 bytes of text plus CR LF. Its prefix takes 37 of them, so 4008 of
  // the 5000 message bytes survive, and the next record starts at offset 4047.
  ASSERT_EQ(text.size(), 4047 + second.size());
  EXPECT_EQ(text.substr(0, 37), ".\\Protocol [1][2024-03-05 10:15:30]: ");
  EXPECT_EQ(text.substr(4045, 2), "\r\n");
  EXPECT_EQ(text.substr(4047), second);
}

} // namespace
