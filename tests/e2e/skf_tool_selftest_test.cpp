// SPDX-License-Identifier: Apache-2.0
// skf-tool test: passes on a fresh software token and leaves it as it was; fails, naming the
// check, on a token that answers one family of commands wrongly.
#include "posix_test_support.h"
#include "skf_tool_app_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#if __has_include("skf_tool_path.h")
#include "skf_tool_path.h"
#endif

namespace kavu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#if defined(KAVU_SKF_TOOL_PATH) && defined(KAVU_SOFTTOKEN_PATH)

ToolRun RunTool(const std::string& arguments) {
  return RunProgram(KAVU_SKF_TOOL_PATH, arguments);
}

TEST(SkfToolSelfTest, PassesOnAFreshTokenAndCleansUp) {
  ToolTokenDaemon daemon;
  std::string seen;
  ASSERT_TRUE(daemon.start(KAVU_SOFTTOKEN_PATH, "SELF-TEST", &seen)) << seen;
  ToolRun run = RunTool("test --device SELF-TEST");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // One line per check, every family among them.
  for (const char* check :
       {"ok       random", "ok       digest SM3", "ok       SM4-CBC", "ok       SM4 MAC",
        "ok       files", "ok       SM2 sign and verify", "ok       SM2 encrypt and decrypt",
        "ok       RSA sign and verify", "ok       RSA key import", "ok       key agreement",
        "ok       certificates", "ok       clean up"}) {
    EXPECT_THAT(run.output, HasSubstr(std::string("\n  ") + check + "\n"));
  }
  EXPECT_THAT(run.output, HasSubstr("All 20 checks passed on SELF-TEST."));
  // Nothing of the scratch application stays.
  ToolRun apps = RunTool("app list");
  EXPECT_THAT(apps.output, HasSubstr("No application on SELF-TEST."));

  run = RunTool("test --json --device SELF-TEST");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("{\"name\":\"SM4-ECB\",\"result\":\"ok\",\"detail\":\"\"}"));
  EXPECT_THAT(run.output, HasSubstr("\"failed\":0}\n"));
}

// A token whose answers of one family come out wrong fails the checks of that family, and only
// those; the scratch application goes all the same.
TEST(SkfToolSelfTest, NamesTheFamilyATokenAnswersWrongly) {
  struct Case {
    const char* family;
    std::vector<const char*> failed;
  } cases[] = {
      {"digest", {"digest SM3", "SM2 sign and verify"}},
      // The token's SM2 decryption is a command of the cipher family.
      {"cipher", {"SM4-ECB", "SM4-CBC", "SM2 encrypt and decrypt"}},
      {"rsa", {"RSA key generation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    ToolTokenDaemon daemon;
    std::string seen;
    ASSERT_TRUE(
        daemon.start(KAVU_SOFTTOKEN_PATH, "WRONG", &seen, {"--test-corrupt-family", c.family}))
        << seen;
    ToolRun run = RunTool("test --device WRONG");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    for (const char* name : c.failed)
      EXPECT_THAT(run.output, HasSubstr(std::string("  FAILED   ") + name + ":"));
    EXPECT_THAT(run.output, HasSubstr("checks failed: " + std::string(c.failed.front())));
    EXPECT_THAT(run.output, HasSubstr("ok       random"));
    EXPECT_THAT(run.output, HasSubstr("ok       clean up"));
    EXPECT_THAT(run.output, Not(HasSubstr("All 20 checks passed")));
  }
}

#endif

} // namespace
} // namespace kavu::test
