// SPDX-License-Identifier: Apache-2.0
// The exit codes every tool shares — 0 success, 1 the operation failed, 2 usage error, 3 no token
// or no such object — on a table of bad invocations of each, and the same table in each --help.
#include "posix_test_support.h"
#include "skf_tool_app_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#if __has_include("skf_tool_path.h")
#include "skf_tool_path.h"
#endif
#if __has_include("kavu_relay_path.h")
#include "kavu_relay_path.h"
#endif

namespace kavu::test {
namespace {

using ::testing::HasSubstr;

// One row of a table. The arguments are shell text, so quotes work and '' passes an empty
// argument. The expected message is only a part of the output, and an empty one matches anything.
struct Case {
  std::string arguments;
  int exitCode;
  std::string says;
};

// Runs the rows in order and goes on after a mismatch, so one run reports all the rows that
// differ. Rows share whatever state the program keeps between runs, such as a token's PIN counter.
void ExpectTable(const std::string& program, const std::vector<Case>& cases,
                 const std::string& environment = "") {
  for (const Case& c : cases) {
    SCOPED_TRACE(program + " " + c.arguments);
    // The environment text stands before the program name, where the shell applies it to that
    // single run. Standard error is merged in, so a message is found whichever stream it went to.
    ToolRun run = RunShell(environment + " '" + program + "' " + c.arguments + " 2>&1");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.says));
  }
}

// The newline and two spaces before each code make it start a line of its own in the help. The
// fragments are looked for separately, so neither their order nor the text after them is checked.
void ExpectFooter(const std::string& program) {
  SCOPED_TRACE(program);
  ToolRun run = RunProgram(program, "--help");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  for (const char* line : {"Exit codes:\n", "\n  0  success", "\n  1  the operation failed",
                           "\n  2  usage error", "\n  3  no token, or no such object"}) {
    EXPECT_THAT(run.output, HasSubstr(line));
  }
}

#if defined(KAVU_SKF_TOOL_PATH) && defined(KAVU_SOFTTOKEN_PATH)

TEST(ToolExitCodes, SkfTool) {
  ToolTokenDaemon daemon;
  std::string seen;
  ASSERT_TRUE(daemon.start(KAVU_SOFTTOKEN_PATH, "EXIT-CODES", &seen)) << seen;
  // Application W and its PINs have to exist before keygen can put container c in it, and the rows
  // below use both. A failure here stops the test, as the table would then report the wrong
  // errors.
  ToolRun app = RunProgram(KAVU_SKF_TOOL_PATH, "app create W --admin-pin a1 --user-pin u1");
  ASSERT_EQ(app.exitCode, 0) << app.output;
  ToolRun keygen = RunProgram(KAVU_SKF_TOOL_PATH, "keygen -a W -c c --type sm2 --pin u1");
  ASSERT_EQ(keygen.exitCode, 0) << keygen.output;
  TempDir dir;
  // Only a name: nothing creates this file, so reading it has to fail.
  const std::string missing = dir / "missing.bin";
  const std::string text = dir / "text.txt";
  // Plain words that can be read but not parsed as a ciphertext. The rows without a token reuse
  // the file as ordinary input.
  RunShell("echo not a ciphertext > '" + text + "'");

  // Several rows sit just past a limit: 1073741825 is one above 2^30, 4294967296 is one above the
  // largest 32-bit offset, and 257 bytes is one above the longest container name. The bad key has
  // 32 characters with the g last, so positions count from 1. The PIN row expects 9 tries left,
  // which holds only while it is the first wrong PIN given to W; another one added before it would
  // change the number.
  ExpectTable(
      KAVU_SKF_TOOL_PATH,
      {
          {"--frobnicate", 2, "unknown option '--frobnicate'"},
          {"random 16 --frobnicate", 2, "--frobnicate"},
          {"random", 2, "count is required"},
          {"random -1", 2, "the count must be a whole number from 0 to 1073741824, not '-1'"},
          {"random 1073741825", 2, "the count must be at most 1073741824"},
          {"file read -a W notes --offset -5", 2, "--offset must be a whole number"},
          {"file write -a W notes --text x --offset 4294967296", 2,
           "--offset must be at most 4294967295"},
          {"digest " + missing, 2, "cannot read " + missing + ": No such file or directory"},
          {"digest " + dir.path(), 2, "cannot read " + dir.path() + ": it is a folder"},
          {"encrypt --alg sm4-ecb --key 00112233445566778899aabbccddeefg", 2,
           "--key: 'g' at character 32 is not a hex digit"},
          {"encrypt --alg sm4-ecb --key 001", 2, "--key: an odd number of hex digits (3)"},
          {"encrypt --alg sm4-ecb --key 0011", 2, "an SM4 key has 16 bytes"},
          {"keygen -a W -c " + std::string(257, 'c') + " --type sm2 --pin u1", 2,
           "a container name has 1 to 256 bytes"},
          {"decrypt -a W -c c --pin u1 --in " + text, 2,
           text + " is not an SM2 ciphertext (GM/T 0009 DER)"},
          {"pin verify -a W --pin wrong", 1,
           "SKF_VerifyPIN failed: SAR_PIN_INCORRECT 0x0A000024: the PIN is incorrect; 9 tries "
           "left"},
          {"container info -a W -c nothing", 3, "no container named \"nothing\" in W"},
          {"pin info -a NOWHERE", 3, "no application named \"NOWHERE\""},
          {"info --device nobody", 3, "no token named \"nobody\""},
          {"random 1", 0, ""},
      });
  // No token at all.
  ExpectTable(KAVU_SKF_TOOL_PATH,
              {{"info", 3, "no token found"},
               {"random 4", 3, "no token"},
               // A usage error is one whether a token is there or not.
               {"mac --key 0011 --in " + text, 2, "an SM4 key has 16 bytes"},
               {"encrypt --alg sm4-ecb --key-env UNSET_KEY_VARIABLE --in " + text, 2,
                "environment variable UNSET_KEY_VARIABLE is not set"}},
              "KAVU_SKF_DRIVES='E=unix:" + (dir / "none.sock") + "'");
  ExpectFooter(KAVU_SKF_TOOL_PATH);
}

// Needs no daemon, since each row expects a refusal: code 3 for the missing store, 2 for the rest.
// The paths lie in a temporary folder, so a row that did create something would leave it there.
TEST(ToolExitCodes, KavuSofttoken) {
  TempDir dir;
  ExpectTable(
      KAVU_SOFTTOKEN_PATH,
      {
          {"--frobnicate", 2, "--frobnicate"},
          {"serve", 2, "--socket is required"},
          {"serve --socket " + (dir / "t.sock") + " --socket-mode -1", 2, "octal"},
          {"serve --socket " + (dir / "t.sock") + " --test-corrupt-family nope", 2,
           "no command family named \"nope\""},
          {"serve --socket " + (dir / "t.sock") + " --test-ignore-command 3", 2,
           "an INS as two hex digits, not '3'"},
          {"init --store " + (dir / "t.db") + " --dev-auth-key 00zz", 2, "32 hex digits"},
          {"init --store " + (dir / "t.db") + " --serial ''", 2, "the serial number is empty"},
          {"serve --socket " + (dir / "t.sock") + " --serial ''", 2, "the serial number is empty"},
          {"init --store ''", 2, "--store must name a file"},
          {"show --store " + (dir / "missing.db"), 3, "no token store at"},
          {"", 2, "a command is needed"},
      });
  // A refused init leaves no store behind.
  struct stat st {};
  // Two init rows name this path, one with a bad key and one with an empty serial number, so the
  // check has to come after the whole table. Only the result of stat counts; the structure is not
  // read.
  EXPECT_NE(stat((dir / "t.db").c_str(), &st), 0);
  ExpectFooter(KAVU_SOFTTOKEN_PATH);
}

#endif

#ifdef KAVU_RELAY_PATH
// Built only when the relay's path is defined, apart from the two tests above, which need both
// other programs.
TEST(ToolExitCodes, KavuRelay) {
  // Covers an option with no value, one below its range and an empty path. The last path has 205
  // characters, more than the address of a Unix socket can hold (108 bytes on Linux).
  ExpectTable(KAVU_RELAY_PATH, {
                                   {"--frobnicate", 2, "--frobnicate"},
                                   {"--poll-ms", 2, "--poll-ms"},
                                   {"--poll-ms -1", 2, "not in range 1 to 60000"},
                                   {"--socket ''", 2, "the socket path is empty"},
                                   {"--socket /tmp/" + std::string(200, 'x'), 2, "too long"},
                               });
  // The relay has no row for codes 0, 1 or 3, but its help must still list all four.
  ExpectFooter(KAVU_RELAY_PATH);
}
#endif

} // namespace
} // namespace kavu::test
