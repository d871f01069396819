// SPDX-License-Identifier: Apache-2.0
// The built skf-tool as a user runs it: the demo from start to end, and the device verbs against
// a software token daemon.
#include "posix_test_support.h"
#include "skf_tool_app_daemon.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include("skf_tool_path.h")
#include "skf_tool_path.h"
#endif

namespace kavu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* ToolPath() {
#ifdef KAVU_SKF_TOOL_PATH
  return KAVU_SKF_TOOL_PATH;
#else
  return "";
#endif
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so a helper function
// would end only itself and the test body would run on. The do/while makes the expansion a single
// statement that takes its semicolon.
#define REQUIRE_TOOL()                                                                             \
  do {                                                                                             \
    if (std::string(ToolPath()).empty()) GTEST_SKIP() << "skf-tool is not built";                  \
  } while (0)

// The test bodies are compiled whether or not the tool's path is known, so this needs a form
// without it. REQUIRE_TOOL, as the first statement of a test, keeps that form from being reached.
ToolRun RunTool(const std::string& arguments) {
#ifdef KAVU_SKF_TOOL_PATH
  return RunProgram(KAVU_SKF_TOOL_PATH, arguments);
#else
  (void)arguments;
  return {};
#endif
}

TEST(SkfToolDemo, WalksThroughTheDeviceCallsAndStopsItsToken) {
  REQUIRE_TOOL();
  ToolRun run = RunTool("demo");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Presence is checked, not order: a call may appear anywhere in the output.
  for (const char* call : {"SKF_EnumDev",           "SKF_ConnectDev",      "SKF_GetDevState",
                           "SKF_GetDevInfo",        "SKF_SetLabel",        "ExterAuth",
                           "SKF_Transmit",          "SKF_LockDev",         "SKF_UnlockDev",
                           "SKF_WaitForDevEvent",   "SKF_DisConnectDev",   "SKF_EnumContainer",
                           "SKF_GenRSAKeyPair",     "SKF_ExportPublicKey", "SKF_RSASignData",
                           "SKF_RSAVerify",         "SKF_ExtECCEncrypt",   "SKFX_PriKeyDecrypt",
                           "SKF_ImportCertificate", "SKF_DeleteContainer"}) {
    EXPECT_THAT(run.output, HasSubstr(call));
  }
  EXPECT_THAT(run.output, HasSubstr("answered 286 bytes"));
  // Signatures made in the token, checked by OpenSSL too.
  EXPECT_THAT(run.output, HasSubstr("OpenSSL accepts the signature as DER"));
  EXPECT_THAT(run.output, HasSubstr("OpenSSL accepts the signature too"));
  // What the token and what OpenSSL encrypted to a container's key, the token decrypts; a
  // certificate comes back as it went in.
  const std::string decrypted = "decrypted in the token: \"kavu-skf: for the token's private key "
                                "alone.\"\n";
  const std::size_t first = run.output.find(decrypted);
  // This has to stop the test on a miss: npos + 1 wraps to 0, so the next search would start over
  // from the beginning. When found, first + 1 keeps the same hit from being counted twice, so the
  // line must appear two times.
  ASSERT_NE(first, std::string::npos) << run.output;
  EXPECT_NE(run.output.find(decrypted, first + 1), std::string::npos);
  EXPECT_THAT(run.output, HasSubstr("bytes came back\n"));
  EXPECT_THAT(run.output, HasSubstr("Demo finished"));

  // The daemon's socket and folder are gone.
  std::size_t at = run.output.find("--socket ");
  ASSERT_NE(at, std::string::npos);
  // The 9 is the length of "--socket " with its blank; the path runs to the next blank. From
  // "--socket /tmp/x/t.sock --serial" this takes "/tmp/x/t.sock".
  std::string socket = run.output.substr(at + 9, run.output.find(' ', at + 9) - (at + 9));
  struct stat st {};
  EXPECT_NE(stat(socket.c_str(), &st), 0) << socket;
  // Cutting at the last slash gives the folder: "/tmp/x/t.sock" becomes "/tmp/x". Here and above,
  // stat has to fail.
  EXPECT_NE(stat(socket.substr(0, socket.rfind('/')).c_str(), &st), 0);
}

TEST(SkfToolDemo, MissingDaemonIsASetupError) {
  REQUIRE_TOOL();
  // The variable must be set before RunTool, since the tool reads its environment from the process
  // that starts it.
  ScopedEnv daemon("KAVU_SOFTTOKEN", "/nonexistent/kavu-softtoken");
  ToolRun run = RunTool("demo");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_THAT(run.output, HasSubstr("not an executable file"));
}

TEST(SkfToolUsage, HelpAndUsageErrors) {
  REQUIRE_TOOL();
  // Exit code 2 stands for a command line that is refused, against 3 elsewhere for a token or
  // daemon that is not found. The label in the last row has 33 digits, one over the limit;
  // expecting 2 although no token X was started means the length is judged first.
  struct Case {
    const char* arguments;
    int exitCode;
    const char* says;
  } cases[] = {
      {"--help", 0, "set-label"},
      {"info --help", 0, "--device"},
      {"", 2, "A subcommand is required"},
      {"frobnicate", 2, "unknown verb 'frobnicate'"},
      {"set-label", 2, "label is required"},
      {"set-label --device X 123456789012345678901234567890123", 2, "at most 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolRun run = RunTool(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.says));
  }
}

#ifdef KAVU_SOFTTOKEN_PATH
// A software token daemon on a private socket for the test's lifetime.
class SkfToolVerbs : public ::testing::Test {
protected:
  void SetUp() override {
    std::string seen;
    // A fatal failure in SetUp keeps the test body from running, so the verbs are not tried
    // without a daemon.
    ASSERT_TRUE(daemon_.start(KAVU_SOFTTOKEN_PATH, "TOOL-TEST", &seen)) << seen;
  }

  // GoogleTest builds a new fixture for every test, so a label set in one test does not carry over
  // to another.
  ToolTokenDaemon daemon_;
};

TEST_F(SkfToolVerbs, ListInfoAndSetLabel) {
  REQUIRE_TOOL();
  // The label is set first and read back by separate runs of the tool, so "front door" in their
  // output must have come from the daemon.
  ToolRun run = RunTool("set-label --device TOOL-TEST 'front door'");
  EXPECT_EQ(run.exitCode, 0) << run.output;

  run = RunTool("list");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("E:"));
  EXPECT_THAT(run.output, HasSubstr("TOOL-TEST"));
  EXPECT_THAT(run.output, HasSubstr("front door"));

  run = RunTool("info");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The padding between name and value is part of the match, so a change of column width in the
  // tool has to be made here too.
  EXPECT_THAT(run.output, HasSubstr("Serial number           TOOL-TEST"));
  EXPECT_THAT(run.output, HasSubstr("Label                   front door"));

  run = RunTool("info --device nobody");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_THAT(run.output, HasSubstr("no token named \"nobody\""));
}
#endif

TEST(SkfToolNoToken, ListSaysSoAndInfoFails) {
  REQUIRE_TOOL();
  TempDir dir;
  // The drive is configured, but nothing listens at a path in a new folder. This differs from
  // having no drive table.
  ScopedEnv drives("KAVU_SKF_DRIVES", ("E=unix:" + (dir / "nothing.sock")).c_str());
  ToolRun run = RunTool("list");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("No token found."));
  // An empty list is a valid answer and exits with 0; info needs a token to describe and exits
  // with 3.
  run = RunTool("info");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_THAT(run.output, HasSubstr("no token found"));
  EXPECT_THAT(run.output, Not(HasSubstr("Serial number")));
}

} // namespace
} // namespace kavu::test
