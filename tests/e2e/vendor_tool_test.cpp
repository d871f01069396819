// SPDX-License-Identifier: Apache-2.0
// skf-tool's random and format-cd verbs, and its demo's vendor steps, against a software token
// daemon.
#include "posix_test_support.h"
#include "skf_tool_app_daemon.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#if __has_include("skf_tool_path.h")
#include "skf_tool_path.h"
#endif

namespace kavu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

#if defined(KAVU_SKF_TOOL_PATH) && defined(KAVU_SOFTTOKEN_PATH)

// Runs skf-tool as a separate program and hands back its exit status and output, by which the
// tests judge it, along with any file it leaves. Fixture tests each start their own token daemon
// first, so the tool has one token to find, by name or by default. The demo test stands outside
// the fixture and starts no daemon itself. Across the tests, status 2 means a missing argument or
// an unreadable image, and 3 a device name that matches no token.
ToolRun RunTool(const std::string& arguments) {
  return RunProgram(KAVU_SKF_TOOL_PATH, arguments);
}

// A token daemon named VENDOR-TOOL on a private socket, the only drive the library sees.
class VendorTool : public ::testing::Test {
protected:
  void SetUp() override {
    std::string seen;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no verb runs without its
    // daemon.
    ASSERT_TRUE(daemon_.start(KAVU_SOFTTOKEN_PATH, "VENDOR-TOOL", &seen)) << seen;
  }

  ToolTokenDaemon daemon_;
  TempDir dir_;
};

TEST_F(VendorTool, RandomAsHexOrIntoAFile) {
  ToolRun first = RunTool("random 16");
  ToolRun second = RunTool("random 16 --device VENDOR-TOOL");
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_EQ(second.exitCode, 0) << second.output;
  // MatchesRegex must match the whole output: 16 bytes give 32 upper-case digits and a newline,
  // with nothing else printed.
  EXPECT_THAT(first.output, MatchesRegex("[0-9A-F]{32}\n"));
  EXPECT_NE(first.output, second.output);

  // More than one library call's worth.
  const std::string out = dir_ / "random.bin";
  ToolRun run = RunTool("random 70000 --out '" + out + "'");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(std::filesystem::file_size(out), 70000u);

  run = RunTool("random");
  EXPECT_EQ(run.exitCode, 2) << run.output;
  // The device is missing here, so the tool must fail without leaving an empty output file behind.
  run = RunTool("random 16 --device nobody --out '" + (dir_ / "none.bin") + "'");
  EXPECT_EQ(run.exitCode, 3) << run.output;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.bin"));
}

TEST_F(VendorTool, FormatCdWritesWholeBlocksAndSaysWhatWasLeft) {
  const std::string image = dir_ / "image.iso";
  std::ofstream(image, std::ios::binary) << std::string(5000, 'k');
  ToolRun run = RunTool("format-cd --device VENDOR-TOOL '" + image + "'");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // 5000 bytes hold two 2048-byte blocks, 4096 bytes, and the remaining 904 are reported rather
  // than written.
  EXPECT_THAT(run.output, HasSubstr("Wrote 2 blocks (4096 bytes)"));
  EXPECT_THAT(run.output, HasSubstr("The last 904 bytes"));

  run = RunTool("format-cd --device VENDOR-TOOL '" + (dir_ / "missing.iso") + "'");
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr("cannot read " + (dir_ / "missing.iso") + ": No such file"));
  // The only token present is the one a verb takes without being told.
  run = RunTool("format-cd '" + image + "'");
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST(VendorToolDemo, RunsTheVendorSteps) {
  ToolRun run = RunTool("demo");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Looks only for each call's name in the output; the exit status above tells whether the demo as
  // a whole succeeded.
  for (const char* call : {"SKF_GenRandom", "KAVU_GenPrime", "KV_ReadChipSN", "KV_TestAlg"}) {
    EXPECT_THAT(run.output, HasSubstr(call));
  }
  EXPECT_THAT(run.output, HasSubstr("the two draws differ"));
}

#endif

} // namespace
} // namespace kavu::test
