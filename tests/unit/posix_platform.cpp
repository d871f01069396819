// SPDX-License-Identifier: Apache-2.0
// The small services of the POSIX backend: the log file's place, the debugger channel, the
// environment, local time.
#include "platform/platform.h"
#include "posix_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace kavu::test {
namespace {

// A null pointer in a case stands for an unset variable and "" for one set to nothing. The cases
// show that both are treated alike, and that HOME is used only when XDG_STATE_HOME gives no
// absolute path.
TEST(PosixPlatform, LogFilePathFollowsXdgStateHome) {
  TempDir dir;
  // The cases keep a pointer into this string, so it must outlive them.
  const std::string state = dir / "state";
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"state home", state.c_str(), "/home/a", state + "/tesk/VARNEL_LIB.txt"},
      {"home only", nullptr, "/home/a", "/home/a/.local/state/tesk/VARNEL_LIB.txt"},
      {"empty state home", "", "/home/a", "/home/a/.local/state/tesk/VARNEL_LIB.txt"},
      {"relative state home is ignored", "rel/state", "/home/a",
       "/home/a/.local/state/tesk/VARNEL_LIB.txt"},
      {"neither", nullptr, nullptr, ""},
      {"empty home", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set for every case, so the account running the test cannot influence the
    // result.
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform::backend().logFilePath(), c.expected);
  }
  EXPECT_FALSE(std::filesystem::exists(state)); // the folder is never made
}

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
  // The swap is made on the descriptor, so stdio output and direct writes are both caught. The old
  // target stays reachable through saved_.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so a failed expectation is reported on the real standard
  // error.
  std::string text() {
    restore();
    std::string out;
    if (FILE* f = std::fopen(file_.c_str(), "rb")) {
      char buf[256];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

private:
  // Runs from text() and again from the destructor. The -1 makes the second run do nothing, since
  // the closed number may by then belong to another file.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  // Must stay declared before file_, whose initialiser uses it.
  TempDir dir_;
  std::string file_ = dir_ / "stderr";
  int saved_ = -1;
};

TEST(PosixPlatform, DebugChannelIsStderrOnlyWhenAskedFor) {
  platform::Platform& p = platform::backend();
  {
    ScopedEnv debug("KAVU_SKF_DEBUG", nullptr);
    StderrCapture capture;
    p.outputDebugString("silent\n");
    EXPECT_EQ(capture.text(), "");
  }
  ScopedEnv debug("KAVU_SKF_DEBUG", "1");
  StderrCapture capture;
  p.outputDebugString("SKF_ConnectDev, warning!! input pointer parameter is NULL, return!! \n");
  p.outputDebugString("");
  // Entry names come without a line end; each still gets a line of its own.
  p.outputDebugString("SKF_EnumDev");
  p.outputDebugString("SKF_ConnectDev");
  EXPECT_EQ(capture.text(), "SKF_ConnectDev, warning!! input pointer parameter is NULL, return!! \n"
                            "SKF_EnumDev\nSKF_ConnectDev\n");
}

TEST(PosixPlatform, EnvironmentAndLocalTime) {
  platform::Platform& p = platform::backend();
  std::string value = "untouched";
  {
    ScopedEnv unset("KAVU_TEST_VALUE", nullptr);
    EXPECT_FALSE(p.getEnvironment("KAVU_TEST_VALUE", &value));
    EXPECT_EQ(value, "untouched");
  }
  {
    ScopedEnv empty("KAVU_TEST_VALUE", "");
    EXPECT_TRUE(p.getEnvironment("KAVU_TEST_VALUE", &value));
    EXPECT_EQ(value, "");
  }

  ScopedEnv tz("TZ", "UTC0");
  // A changed TZ is only sure to reach the C library's local time after tzset().
  tzset();
  std::tm t{};
  ASSERT_TRUE(p.localTime(1709633730, &t)); // 2024-03-05 10:15:30 UTC
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 2);
  EXPECT_EQ(t.tm_mday, 5);
  EXPECT_EQ(t.tm_hour, 10);
  EXPECT_EQ(t.tm_min, 15);
  EXPECT_EQ(t.tm_sec, 30);
  EXPECT_TRUE(p.convertSecurityDescriptor());
}

} // namespace
} // namespace kavu::test
