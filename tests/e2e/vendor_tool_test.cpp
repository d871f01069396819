// skf-tool's random and format-cd verbs, and its demo's vendor steps, against a software token
// daemon.
#include "posix_test_support.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#if __has_include("skf_tool_path.h")
#include "skf_tool_path.h"
#endif

extern char** environ;

namespace kavu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

#if defined(KAVU_SKF_TOOL_PATH) && defined(KAVU_SOFTTOKEN_PATH)

struct ToolRun {
  int exitCode = -1;
  std::string output; // standard output and error
};

ToolRun RunTool(const std::string& arguments) {
  ToolRun run;
  const std::string command = std::string("'") + KAVU_SKF_TOOL_PATH + "' " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A token daemon named VENDOR-TOOL on a private socket, the only drive the library sees.
class VendorTool : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string socket = dir_ / "token.sock";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = KAVU_SOFTTOKEN_PATH;
    std::string serve = "serve", socketFlag = "--socket", serialFlag = "--serial",
                serial = "VENDOR-TOOL", socketPath = socket;
    std::vector<char*> argv = {
        program.data(), serve.data(), socketFlag.data(), socketPath.data(), serialFlag.data(),
        serial.data(),  nullptr};
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string seen;
    char buffer[256];
    pollfd p{out[0], POLLIN, 0};
    while (seen.find("listening on") == std::string::npos && poll(&p, 1, 10000) > 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    ASSERT_THAT(seen, HasSubstr("listening on"));
    drives_ = std::make_unique<ScopedEnv>("KAVU_SKF_DRIVES", ("E=unix:" + socket).c_str());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::unique_ptr<ScopedEnv> drives_;
};

TEST_F(VendorTool, RandomAsHexOrIntoAFile) {
  ToolRun first = RunTool("random 16");
  ToolRun second = RunTool("random 16 --device VENDOR-TOOL");
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_THAT(first.output, MatchesRegex("[0-9A-F]{32}\n"));
  EXPECT_NE(first.output, second.output);

  // More than one library call's worth.
  const std::string out = dir_ / "random.bin";
  ToolRun run = RunTool("random 70000 --out '" + out + "'");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(std::filesystem::file_size(out), 70000u);

  run = RunTool("random");
  EXPECT_EQ(run.exitCode, 2) << run.output;
  run = RunTool("random 16 --device nobody --out '" + (dir_ / "none.bin") + "'");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.bin"));
}

TEST_F(VendorTool, FormatCdWritesWholeBlocksAndSaysWhatWasLeft) {
  const std::string image = dir_ / "image.iso";
  std::ofstream(image, std::ios::binary) << std::string(5000, 'k');
  ToolRun run = RunTool("format-cd --device VENDOR-TOOL '" + image + "'");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Wrote 2 blocks (4096 bytes)"));
  EXPECT_THAT(run.output, HasSubstr("The last 904 bytes"));

  run = RunTool("format-cd --device VENDOR-TOOL '" + (dir_ / "missing.iso") + "'");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("cannot read"));
  run = RunTool("format-cd '" + image + "'");
  EXPECT_EQ(run.exitCode, 2) << run.output;
}

TEST(VendorToolDemo, RunsTheVendorSteps) {
  ToolRun run = RunTool("demo");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  for (const char* call : {"SKF_GenRandom", "KAVU_GenPrime", "KV_ReadChipSN", "KV_TestAlg"}) {
    EXPECT_THAT(run.output, HasSubstr(call));
  }
  EXPECT_THAT(run.output, HasSubstr("the two draws differ"));
}

#endif

} // namespace
} // namespace kavu::test
