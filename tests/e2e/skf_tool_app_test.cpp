// SPDX-License-Identifier: Apache-2.0
// The built skf-tool's application, PIN and file verbs against a software token daemon, as a
// user runs them; PINs from options, from the environment and typed at a terminal without echo.
#include "posix_test_support.h"
#include "skf_tool_app_daemon.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>
#if __has_include("skf_tool_path.h")
#include "skf_tool_path.h"
#endif

// Runs the built command-line tool as a child process against a software token daemon and checks
// its exit codes and printed text. The fixture starts a daemon for each test and points the
// library's drive table at it through the environment, which the children inherit. Most commands
// pass through Expect, which names the device, to RunTool, which forks the tool without a terminal
// and gathers its output with ReadFrom; the terminal tests fork on a pseudo-terminal instead.
// Commands in a test build on the token state left by earlier ones, so their order matters.
// Without both program paths defined, no test is compiled.
extern char** environ;

namespace kavu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#if defined(KAVU_SKF_TOOL_PATH) && defined(KAVU_SOFTTOKEN_PATH)

// Knows no quotes or escapes: a value with a blank in it, even a file path, would reach the tool
// as two arguments.
std::vector<std::string> Words(const std::string& arguments) {
  std::vector<std::string> words;
  std::istringstream in(arguments);
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

// Reads `fd` until it closes or `until` appears; gives what was read.
std::string ReadFrom(int fd, const std::string& until = {}, int timeoutMs = 20000) {
  std::string seen;
  char buffer[512];
  // One deadline covers the whole read. Each poll gets only the time left, so a child that
  // trickles output cannot stretch the wait beyond timeoutMs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The search runs over everything read so far, so a marker split between two reads is still
  // found. An empty marker means reading to the end.
  while (until.empty() || seen.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A pipe reports its end as 0, while a Linux pseudo-terminal reports an error once the child
    // has gone. Both end the loop and keep the text gathered.
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  // Timeout, end of input and a found marker look alike to the caller, who has to check the text
  // or the exit status.
  return seen;
}

// The tool in a session of its own, so that it has no terminal to prompt on; arguments are
// split on blanks.
ToolRun RunTool(const std::string& arguments, const std::string& input = {}) {
  RecordToolSecrets(arguments); // for the check that the call trace shows none of them
  std::vector<std::string> words = Words(arguments);
  // These pointers borrow the buffers of the strings in words, which must stay unchanged until
  // execve has run.
  std::vector<char*> argv = {const_cast<char*>(KAVU_SKF_TOOL_PATH)};
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // A freshly forked child leads no process group, which setsid requires in order to succeed.
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // Standard error shares the pipe with standard output, so run.output holds both.
    dup2(out[1], STDERR_FILENO);
    // If the child kept this write end of its own standard input, it would never see the end of
    // that input.
    close(in[1]);
    close(out[0]);
    execve(argv[0], argv.data(), environ);
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the test process; 127 is the shell's code for a command that was not found.
    _exit(127);
  }
  close(in[0]);
  // ReadFrom sees the end only when the last write end is closed. With this copy open it would
  // wait out its full timeout.
  close(out[1]);
  // Input that fits in the pipe's buffer goes in without waiting for the tool to read. The longest
  // here is 4097 bytes, against 65536 by default on Linux.
  if (!input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  // Gives the tool an end of file on standard input, also when there was no input, so reading
  // there does not hang.
  close(in[1]);
  ToolRun run;
  // Output is drained before waitpid: a tool that filled the pipe would block on its write and
  // never exit.
  run.output = ReadFrom(out[0]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal becomes -1, which matches none of the exit codes the tests expect.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A software token daemon on a private socket for the test's lifetime, with the library's
// drive table pointing at it.
class SkfToolApplicationTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string seen;
    // A fatal failure here makes gtest skip the test body, so no command runs without a daemon.
    // The message shows what the daemon printed.
    ASSERT_TRUE(daemon_.start(KAVU_SOFTTOKEN_PATH, "APP-TOOL", &seen)) << seen;
  }

  // Runs the tool on the daemon's token and expects its exit code; gives the output. Naming
  // the token spares the scan for tokens that are not there.
  std::string Expect(int exitCode, const std::string& arguments) {
    ToolRun run = RunTool(arguments + " --device APP-TOOL");
    // The tests expect 1 for an error such as a wrong PIN or a missing login, 2 for a request the
    // tool turns down, and 3 when the thing asked for is not there. A mismatch is not fatal, so
    // the test goes on.
    EXPECT_EQ(run.exitCode, exitCode) << arguments << "\n" << run.output;
    // Since standard error is included, comparing this text for equality also shows that no
    // warning was printed.
    return run.output;
  }

  // The limit of three tries lets the PIN test reach the lock with three wrong attempts.
  void CreateWallet() {
    Expect(0, "app create WALLET --admin-pin admin-77 --user-pin user-42 --user-retries 3");
  }

  // The daemon keeps its socket in a directory of its own; dir_ holds the data files handed to the
  // tool.
  ToolTokenDaemon daemon_;
  TempDir dir_;
};

TEST_F(SkfToolApplicationTest, AppListCreateAndDelete) {
  // Without a name the first token found is used.
  ToolRun first = RunTool("app list");
  EXPECT_EQ(first.exitCode, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("No application on APP-TOOL."));
  EXPECT_THAT(Expect(0, "app create WALLET --admin-pin admin-77 --user-pin user-42"),
              HasSubstr("Application WALLET created on APP-TOOL."));
  Expect(0, "app create BADGE --admin-pin a1 --user-pin u1 --file-rights anyone");
  // Creation order, not alphabetical order: WALLET comes before BADGE.
  EXPECT_EQ(Expect(0, "app list"), "WALLET\nBADGE\n");
  EXPECT_EQ(Expect(0, "app list --json"),
            "{\"token\":\"APP-TOOL\",\"applications\":[\"WALLET\",\"BADGE\"]}\n");
  EXPECT_THAT(Expect(1, "app create WALLET --admin-pin a1 --user-pin u1"),
              HasSubstr("SAR_APPLICATION_EXISTS 0x0A00002C: the application exists already"));
  EXPECT_THAT(Expect(0, "app delete WALLET"), HasSubstr("Application WALLET deleted"));
  EXPECT_EQ(Expect(0, "app list"), "BADGE\n");
  EXPECT_THAT(Expect(3, "app delete WALLET"), HasSubstr("no such application"));
}

TEST_F(SkfToolApplicationTest, UsageErrorsAreCaughtBeforeTheToken) {
  // The long PIN has 16 characters, one over the limit. The first case relies on RunTool giving
  // the tool no terminal to prompt on. The file cases name an application that does not exist and
  // still expect 2 rather than 3, so the arguments are judged before the application is looked up.
  struct Case {
    const char* arguments;
    const char* says;
  } cases[] = {
      {"app create WALLET --user-pin u1", "no terminal to ask for the PIN on"},
      {"app create WALLET --admin-pin a --admin-pin-env X --user-pin u", "excludes"},
      {"app create WALLET --admin-pin 0123456789abcdef --user-pin u", "at most 15 characters"},
      {"app create WALLET --admin-pin a --user-pin u --user-retries 16", "--user-retries"},
      {"app create WALLET --admin-pin a --user-pin u --file-rights some", "anyone, user"},
      {"pin verify --app WALLET --type root --pin 1", "--type"},
      {"pin verify --pin 1", "--app"},
      {"file read --app WALLET", "name"},
      {"file write --app WALLET f", "--in FILE or --text TEXT"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Expect(2, c.arguments), HasSubstr(c.says));
  }
  // With no application on the token, none of the refused create commands had an effect there.
  EXPECT_THAT(Expect(0, "app list"), HasSubstr("No application"));
}

TEST_F(SkfToolApplicationTest, PinVerifyInfoChangeAndUnblock) {
  CreateWallet();
  EXPECT_THAT(Expect(0, "pin info --app WALLET"),
              HasSubstr("user PIN: 3 of 3 tries left, default PIN"));
  EXPECT_THAT(Expect(0, "pin info --app WALLET --json"),
              HasSubstr("{\"type\":\"user\",\"max_retries\":3,\"remaining\":3,\"locked\":false,"
                        "\"default\":true}"));
  // Uses up one of the three tries; the correct PIN in the next block restores the count.
  EXPECT_THAT(Expect(1, "pin verify --app WALLET --pin wrong"),
              HasSubstr("SAR_PIN_INCORRECT 0x0A000024: the PIN is incorrect; 2 tries left"));
  {
    // RunTool passes on this process's environment, so a variable set here reaches the tool.
    ScopedEnv pin("WALLET_PIN", "user-42");
    EXPECT_THAT(Expect(0, "pin verify --app WALLET --pin-env WALLET_PIN"),
                HasSubstr("The user PIN of WALLET is correct."));
  }
  EXPECT_THAT(Expect(2, "pin verify --app WALLET --pin-env UNSET_PIN_VARIABLE"),
              HasSubstr("UNSET_PIN_VARIABLE holds no PIN"));
  Expect(0, "pin verify --app WALLET --type admin --pin admin-77");

  Expect(0, "pin change --app WALLET --pin user-42 --new-pin user-new");
  Expect(0, "pin verify --app WALLET --pin user-new");
  // The line break straight after "left" matters: it shows that ", default PIN" is gone after the
  // change. The full count shows that the earlier wrong try was forgiven.
  EXPECT_THAT(Expect(0, "pin info --app WALLET"), HasSubstr("user PIN: 3 of 3 tries left\n"));
  // The old PIN now counts as wrong. The tries fall from 3 to 2 to 1, and the third attempt takes
  // the last one and reports the lock instead of an incorrect PIN.
  Expect(1, "pin verify --app WALLET --pin user-42");
  Expect(1, "pin verify --app WALLET --pin user-42");
  EXPECT_THAT(Expect(1, "pin verify --app WALLET --pin user-42"),
              HasSubstr("SAR_PIN_LOCKED 0x0A000025: the PIN is locked"));
  EXPECT_THAT(Expect(0, "pin info --app WALLET"), HasSubstr("user PIN: 0 of 3 tries left, locked"));

  EXPECT_THAT(Expect(1, "pin unblock --app WALLET --pin not-admin --new-pin fresh"),
              HasSubstr("incorrect"));
  EXPECT_THAT(Expect(0, "pin unblock --app WALLET --pin admin-77 --new-pin fresh"),
              HasSubstr("unblocked"));
  // The new PIN works at once, so unblocking both lifts the lock and replaces the PIN.
  Expect(0, "pin verify --app WALLET --pin fresh");
  EXPECT_THAT(Expect(3, "pin verify --app NOWHERE --pin fresh"),
              HasSubstr("no application named \"NOWHERE\""));
}

TEST_F(SkfToolApplicationTest, FileWriteReadListAndDelete) {
  Expect(0, "app create WALLET --admin-pin admin-77 --user-pin user-42 --file-rights user");
  // Creating a file needs the user's login.
  EXPECT_THAT(Expect(1, "file write --app WALLET notes --text hello-world --create"),
              HasSubstr("the user is not logged in"));
  EXPECT_THAT(Expect(0, "file write --app WALLET notes --text hello-world --create --pin user-42"),
              HasSubstr("11 bytes written to notes at offset 0."));
  EXPECT_EQ(Expect(0, "file read --app WALLET notes"), "hello-world");
  // Offsets count from 0: in hello-world the byte at 6 is the w, and three bytes from there give
  // "wor".
  EXPECT_EQ(Expect(0, "file read --app WALLET notes --offset 6 --size 3"), "wor");
  // Only 11 - 6 = 5 bytes remain, so asking for 100 gives those five and is no error.
  EXPECT_EQ(Expect(0, "file read --app WALLET notes --offset 6 --size 100"), "world");
  EXPECT_THAT(Expect(2, "file read --app WALLET notes --offset 12"), HasSubstr("past the end"));
  // A login lasts for one run of the tool: the PIN given to the earlier write does not help this
  // one.
  EXPECT_THAT(Expect(1, "file write --app WALLET notes --text HELLO"),
              HasSubstr("the user is not logged in"));
  Expect(0, "file write --app WALLET notes --text HELLO --pin user-42");

  // Binary data through files, in several chunks.
  std::string blob;
  // 7 and 256 share no factor, so the data run through all 256 byte values, zero and line breaks
  // among them, before repeating.
  for (int i = 0; i < 3000; ++i)
    blob.push_back(static_cast<char>((i * 7) % 256));
  // The temporary stream closes at the end of the statement, so the data are on disk before the
  // tool opens the file.
  std::ofstream(dir_ / "in.bin", std::ios::binary) << blob;
  Expect(0, "file write --app WALLET blob --create --read-rights user --pin user-42 --in " +
                (dir_ / "in.bin"));
  EXPECT_THAT(Expect(1, "file read --app WALLET blob --out " + (dir_ / "out.bin")),
              HasSubstr("not logged in"));
  Expect(0, "file read --app WALLET blob --pin user-42 --out " + (dir_ / "out.bin"));
  std::ifstream back(dir_ / "out.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), blob);

  std::string list = Expect(0, "file list --app WALLET");
  // Still 11 bytes: writing HELLO replaced the first five and did not shorten the file.
  EXPECT_THAT(list, HasSubstr("notes                             11        anyone  user"));
  EXPECT_THAT(list, HasSubstr("blob                              3000      user    user"));
  EXPECT_EQ(Expect(0, "file list --app WALLET --json"),
            "{\"token\":\"APP-TOOL\",\"application\":\"WALLET\",\"files\":["
            "{\"name\":\"notes\",\"size\":11,\"read\":\"anyone\",\"write\":\"user\"},"
            "{\"name\":\"blob\",\"size\":3000,\"read\":\"user\",\"write\":\"user\"}]}\n");
  Expect(0, "file delete --app WALLET notes --pin user-42");
  EXPECT_THAT(Expect(0, "file list --app WALLET"), Not(HasSubstr("notes")));
  EXPECT_THAT(Expect(3, "file read --app WALLET notes"), HasSubstr("no such file"));
}

// Data that do not fit in the file are refused before a byte of it changes, and a file is read
// no further than the room there is.
TEST_F(SkfToolApplicationTest, DataThatDoNotFitLeaveTheFileAsItWas) {
  CreateWallet();
  auto put = [&](const std::string& name, std::size_t size) {
    std::string data;
    // The pattern repeats every 251 bytes, out of step with power-of-two chunk sizes, so a chunk
    // put in the wrong place would show.
    for (std::size_t i = 0; i < size; ++i)
      data.push_back(static_cast<char>((i * 13 + 5) % 251));
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return data;
  };
  const std::string original = put("4096.bin", 4096);
  const std::string longer = put("4097.bin", 4097);
  put("65536.bin", 65536);
  put("65537.bin", 65537);
  // Without --size the file gets the size of its data, 4096 bytes, and the cases below go just
  // past that limit.
  Expect(0, "file write --app WALLET f --create --pin user-42 --in " + (dir_ / "4096.bin"));

  // For the third case, 4000 + 97 = 4097, one byte too many, as only 96 bytes lie from offset 4000
  // on.
  struct Case {
    std::string arguments;
    std::string input; // on standard input
    std::string says;
  } cases[] = {
      {"--in " + (dir_ / "4097.bin"), "", "the data (4097 bytes) do not fit: f has 4096 bytes"},
      {"--in -", longer, "standard input holds more than 4096 bytes"},
      {"--offset 4000 --text " + std::string(97, 'x'), "",
       "the data (97 bytes) do not fit: f has 4096 bytes, 96 of them from the offset on"},
      {"--offset 4097 --text x", "", "the offset lies past the end: f has 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Calls RunTool directly because Expect takes no standard input, so the device has to be named
    // here.
    ToolRun run = RunTool(
        "file write --app WALLET f --pin user-42 --device APP-TOOL " + c.arguments, c.input);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.says));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 4096 bytes of binary data twice.
    EXPECT_TRUE(Expect(0, "file read --app WALLET f") == original);
  }
  // The largest write that fits at this offset: 4000 + 96 ends exactly at 4096.
  Expect(0, "file write --app WALLET f --pin user-42 --offset 4000 --text " + std::string(96, 'x'));

  // A new file holds what 16-bit offsets reach, or the --size given.
  EXPECT_THAT(
      Expect(2, "file write --app WALLET g --create --pin user-42 --in " + (dir_ / "65537.bin")),
      HasSubstr("the data (65537 bytes) do not fit: a file's offsets reach 65536 bytes"));
  EXPECT_THAT(Expect(2, "file write --app WALLET g --create --size 4096 --pin user-42 --in " +
                            (dir_ / "4097.bin")),
              HasSubstr("the data (4097 bytes) do not fit: the new file has 4096 bytes"));
  // Neither refusal leaves a g behind, so the name is free for the create that follows.
  EXPECT_THAT(Expect(0, "file list --app WALLET"), Not(HasSubstr("g ")));
  // Offsets 0 to 65535 address exactly 65536 bytes, so this is the largest file that can be
  // filled.
  Expect(0, "file write --app WALLET g --create --pin user-42 --in " + (dir_ / "65536.bin"));
  Expect(0, "file write --app WALLET h --create --size 4096 --pin user-42 --in " +
                (dir_ / "4096.bin"));
}

// Containers and the pairs in them: keygen makes the container it needs, refuses to replace a
// pair or to mix kinds without --force, and a failed keygen leaves no container behind.
TEST_F(SkfToolApplicationTest, ContainersAndTheirKeyPairs) {
  CreateWallet();
  EXPECT_THAT(Expect(0, "container list --app WALLET"), HasSubstr("No container in WALLET."));
  Expect(1, "container create --app WALLET -c plain --pin wrong");
  Expect(0, "container create --app WALLET -c plain --pin user-42");
  // No container named signer exists yet; keygen makes it along with the pair.
  Expect(0, "keygen --app WALLET -c signer --type ec192 --pin user-42");
  EXPECT_EQ(Expect(0, "container list --app WALLET --json"),
            "{\"token\":\"APP-TOOL\",\"application\":\"WALLET\",\"containers\":["
            "{\"name\":\"plain\",\"type\":\"empty\"},{\"name\":\"signer\",\"type\":\"ecc\"}]}\n");

  EXPECT_THAT(Expect(2, "keygen --app WALLET -c signer --type ec192 --pin user-42"),
              HasSubstr("already holds a signing key pair (192-bit ECC); --force replaces it"));
  // Besides showing that --force replaces a pair, this leaves an SM2 signing pair for the
  // encryption pair imported below.
  Expect(0, "keygen --app WALLET -c signer --type sm2 --force --pin user-42");
  EXPECT_THAT(Expect(2, "keygen --app WALLET -c signer --type rsa:1024 --usage enc --pin user-42"),
              HasSubstr("a container holds pairs of one kind"));
  // An SM2 encryption pair is made outside the container and goes in under the signing pair.
  Expect(0, "keygen --app WALLET -c signer --type sm2 --usage enc --pin user-42");
  EXPECT_EQ(Expect(0, "container info --app WALLET -c signer --json"),
            "{\"name\":\"signer\",\"type\":\"ecc\",\"signing_key\":{\"algorithm\":\"sm2\","
            "\"bits\":256},\"encryption_key\":{\"algorithm\":\"sm2\",\"bits\":256},"
            "\"signing_certificate\":false,\"encryption_certificate\":false}\n");

  // Without a signing pair there is nothing to import an encryption pair under; the container
  // made for it goes again.
  EXPECT_THAT(Expect(2, "keygen --app WALLET -c fresh --type sm2 --usage enc --pin user-42"),
              HasSubstr("has no signing key pair"));
  EXPECT_THAT(Expect(0, "container list --app WALLET"), Not(HasSubstr("fresh")));
  // RSA differs from SM2 here: an encryption pair goes into a new container that has no signing
  // pair.
  Expect(0, "keygen --app WALLET -c rsa --type rsa:1024 --usage enc --pin user-42");
  EXPECT_THAT(Expect(0, "container info --app WALLET -c rsa"),
              HasSubstr("Signing key             none\n  Encryption key          rsa, 1024 bits"));
  // Without --enc the command asks for the signing key, which this container lacks.
  EXPECT_THAT(Expect(3, "pubkey --app WALLET -c rsa"), HasSubstr("has no signing key pair"));
  EXPECT_THAT(Expect(0, "pubkey --app WALLET -c rsa --enc"), HasSubstr("BEGIN PUBLIC KEY"));

  Expect(0, "container delete --app WALLET -c signer --pin user-42");
  EXPECT_THAT(Expect(3, "container delete --app WALLET -c signer --pin user-42"),
              HasSubstr("no container named \"signer\" in WALLET"));
  EXPECT_THAT(Expect(3, "container info --app WALLET -c signer"), HasSubstr("no container"));
}

// A PIN typed at a terminal is read with echo off and the terminal is left as it was.
TEST_F(SkfToolApplicationTest, APinTypedAtTheTerminalIsNotEchoed) {
  CreateWallet();
  int master = -1;
  // The child gets the pseudo-terminal as its controlling terminal and as its standard input,
  // output and error, so the tool can prompt.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::string> words = Words("pin verify --app WALLET --device APP-TOOL");
    std::vector<char*> argv = {const_cast<char*>(KAVU_SKF_TOOL_PATH)};
    for (std::string& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  // Wait for the prompt before typing: characters sent while echo is still on would come back in
  // the output and fail the check below.
  std::string output = ReadFrom(master, "user PIN: ");
  ASSERT_THAT(output, HasSubstr("user PIN: "));
  // Seven characters and the line break, which hands the typed line to the reader.
  ASSERT_EQ(write(master, "user-42\n", 8), 8);
  output += ReadFrom(master, "is correct.");
  struct termios after;
  // The settings are read through the master side, so this has to come before it is closed.
  ASSERT_EQ(tcgetattr(master, &after), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_THAT(output, HasSubstr("The user PIN of WALLET is correct."));
  EXPECT_THAT(output, Not(HasSubstr("user-42")));
  // Echo is on again, so the tool restored the setting it changed for the prompt.
  EXPECT_NE(after.c_lflag & ECHO, 0u);
}

// Long work shows its progress on a terminal, and only there; -q silences it.
TEST_F(SkfToolApplicationTest, ProgressGoesToATerminalOnly) {
  // Large enough to show from the start.
  const std::string big = dir_ / "big.bin";
  // 2 << 20 is 2097152 bytes, the "2.0 MiB" expected in the progress text, and a multiple of SM4's
  // 16-byte block.
  std::ofstream(big, std::ios::binary) << std::string(2 << 20, 'p');
  // Each run writes the same big.enc, so the later runs rely on the tool accepting an output file
  // that exists.
  const std::string encrypt = "encrypt --key 00112233445566778899aabbccddeeff --alg sm4-ecb --in " +
                              big + " --device APP-TOOL --out " + (dir_ / "big.enc");
  auto onTerminal = [&](const std::string& arguments) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      std::vector<std::string> words = Words(arguments);
      std::vector<char*> argv = {const_cast<char*>(KAVU_SKF_TOOL_PATH)};
      for (std::string& w : words)
        argv.push_back(w.data());
      argv.push_back(nullptr);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    // With no marker this reads until the tool lets go of the terminal, which also keeps it from
    // blocking on a full one.
    std::string output = ReadFrom(master);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    return output;
  };
  std::string shown = onTerminal(encrypt);
  EXPECT_THAT(shown, HasSubstr("Encrypting " + big + ": "));
  EXPECT_THAT(shown, HasSubstr("%, "));
  EXPECT_THAT(shown, HasSubstr("of 2.0 MiB"));
  EXPECT_THAT(shown, HasSubstr("/s, done"));
  EXPECT_THAT(onTerminal("-q " + encrypt), Not(HasSubstr("Encrypting")));
  // Standard error that is not a terminal stays quiet.
  ToolRun run = RunTool(encrypt);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // RunTool joins standard error to the output, so an empty string shows that progress went to
  // neither stream.
  EXPECT_EQ(run.output, "");
}

#endif

} // namespace
} // namespace kavu::test
