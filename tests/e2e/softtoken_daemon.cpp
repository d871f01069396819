// SPDX-License-Identifier: Apache-2.0
// The kavu-softtoken program: the library reaching it through the real POSIX backend's socket
// drives, its store across restarts and kills, the permissions of its files, its command line.
#include "posix_test_support.h"
#include "socket_protocol.h"
#include "soft_token.h"
#include "softtoken_harness.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <signal.h>
#include <skf.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KAVU_SOFTTOKEN_PROGRAM
#define KAVU_SOFTTOKEN_PROGRAM ""
#endif

namespace kavu::test {
namespace {

using softtoken::Bytes;

// exitCode follows ExitCodeOf; -1 means the program has not been waited for.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, which comes when the last write end of the pipe is closed. The caller
// must close its own copy first, or this blocks for good.
void ReadAll(int fd, std::string* into) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    into->append(buffer, static_cast<std::size_t>(n));
}

// Folds both ways of ending into one number, as shells do: exit(3) gives 3, death by SIGKILL (9)
// gives 137. A test can so tell a daemon that handled a signal from one that died of it.
int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts the program with the three descriptors as its standard streams. The parent's copies stay
// open and are the caller's to close, and the caller must also wait for the returned pid.
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The array holds pointers into program and args, so both must stay unchanged until execv.
    std::vector<char*> argv;
    std::string program = KAVU_SOFTTOKEN_PROGRAM;
    argv.push_back(program.data());
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, which exit would run and flush a second time.
    _exit(127);
  }
  return pid;
}

// Runs the program to its end.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& input = "") {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = Spawn(args, in[0], out[1], err[1]);
  // The child has its own copies by now. While the parent held out[1] or err[1], ReadAll below
  // would see no end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  Outcome o;
  ReadAll(out[0], &o.out);
  ReadAll(err[0], &o.err);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Waiting collects the exit status and releases the finished child's process entry.
  waitpid(pid, &status, 0);
  o.exitCode = ExitCodeOf(status);
  return o;
}

// `kavu-softtoken serve ...`, running until stopped.
class Daemon {
public:
  // Returns when the daemon has printed its first line, so a test can connect at once without
  // sleeping. If the daemon dies early or stays silent, line() is left incomplete.
  explicit Daemon(std::vector<std::string> args) {
    args.insert(args.begin(), "serve");
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    int null = open("/dev/null", O_RDWR);
    pid_ = Spawn(args, null, out[1], 2);
    close(null);
    // With this copy closed, a daemon that dies early ends the pipe; read then returns 0 and the
    // loop stops without using up its time limit.
    close(out[1]);
    out_ = out[0];
    // The first line says the socket is ready. The time limit only guards against a hang.
    pollfd p{out_, POLLIN, 0};
    // Reading one byte at a time stops right after the newline. The 10000 ms apply to each wait
    // for a byte, not to the whole line.
    while (line_.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char c;
      if (read(out_, &c, 1) != 1) break;
      line_.push_back(c);
    }
  }
  ~Daemon() {
    // stop() sets pid_ to -1, so a daemon already stopped is not signalled again. The check
    // matters: kill with pid -1 addresses every process the user may signal.
    if (pid_ > 0) stop(SIGKILL);
    close(out_);
  }
  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }
  // Also works on a daemon that has already died: until waitpid collects it, its pid stays
  // reserved, the signal does nothing, and the status of the first death is returned.
  int stop(int sig = SIGTERM) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return ExitCodeOf(status);
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
};

// A raw client of the socket protocol.
class RawClient {
public:
  explicit RawClient(const std::string& path) : client_(path) {}
  bool ok() const { return ok_ && client_.connected(); }
  void send(const softtoken::SocketRequest& request) {
    // The send stands before ok_ so that it is tried even after an earlier failure, while ok_
    // stays false once any send has failed.
    ok_ = client_.send(softtoken::EncodeRequest(request)) && ok_;
  }
  // The reply's success byte, or -1 when none came.
  int reply() {
    // The success byte is the sixth, so a shorter frame, including an empty one, counts as no
    // reply.
    Bytes frame = client_.reply();
    return frame.size() < 6 ? -1 : frame[5];
  }
  // Sets the label with a send command; true when the token acknowledged taking it.
  bool setLabel(const std::string& label) {
    // The length travels in a single byte, so a label must not exceed 255 bytes.
    std::uint8_t n = static_cast<std::uint8_t>(label.size());
    // The label's length appears twice, in the command's seventh byte and as the length of the
    // data that follows; the two have to agree.
    send({{0xEF, 0x01, 0x80, 0x02, 0, 0, n, 0, 0, 0},
          softtoken::ScsiDirection::kDataOut,
          n,
          Bytes(label.begin(), label.end())});
    return reply() == 1;
  }

private:
  SocketClient client_;
  bool ok_ = true;
};

// Opens the store in the test's own process, so the result is what reached the file and not what a
// daemon held in memory. The callers stop the daemon first.
std::string LabelInStore(const std::string& store) {
  softtoken::SoftToken token(
      softtoken::TokenOptions{.storePath = store, .mode = softtoken::Store::Mode::kOpenExisting});
  Bytes label = token.device().label;
  return std::string(label.begin(), label.end());
}

std::string DriveVariable(const std::string& socket) {
  return "E=unix:" + socket;
}

class SoftTokenProgram : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string(KAVU_SOFTTOKEN_PROGRAM).empty() || access(KAVU_SOFTTOKEN_PROGRAM, X_OK) != 0) {
      GTEST_SKIP() << "kavu-softtoken is not built";
    }
  }
  // dir must be declared before socket and store: members are initialised in declaration order,
  // and both paths are built from it.
  TempDir dir;
  std::string socket = dir / "token.sock";
  std::string store = dir / "token.db";
};

TEST_F(SoftTokenProgram, LibraryListsOpensAndQueriesTheSocketDrive) {
  Daemon daemon({"--socket", socket, "--serial", "E2E-SERIAL-7"});
  ASSERT_EQ(daemon.line(), "listening on " + socket + "\n");
  ScopedEnv drives("KAVU_SKF_DRIVES", DriveVariable(socket).c_str());

  ULONG letters[23] = {};
  ASSERT_EQ(SKF_GetUkeyDriverList(letters), 1u);
  EXPECT_EQ(letters[0], static_cast<ULONG>('E'));
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_OpenUKey('E', &dev), SAR_OK);
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
  EXPECT_STREQ(info.SerialNumber, "E2E-SERIAL-7");
  SKF_DisConnectDev(dev);

  // An exit code of 0 means the daemon caught SIGINT and ended by itself; dying of the signal
  // would give 130.
  EXPECT_EQ(daemon.stop(SIGINT), 0);
  struct stat st {};
  EXPECT_NE(stat(socket.c_str(), &st), 0) << "the socket goes with the daemon";
  EXPECT_NE(SKF_OpenUKey('E', &dev), SAR_OK) << "a socket nobody serves is no token";
}

TEST_F(SoftTokenProgram, LabelSurvivesARestart) {
  ScopedEnv drives("KAVU_SKF_DRIVES", DriveVariable(socket).c_str());
  {
    Daemon daemon({"--socket", socket, "--store", store, "--serial", "KEEP"});
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("KEEP"), &dev), SAR_OK);
    EXPECT_EQ(SKF_SetLabel(dev, const_cast<char*>("remembered")), SAR_OK);
    SKF_DisConnectDev(dev);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
  }
  // No serial is given this time, so "KEEP" below can come only from the store.
  Daemon again({"--socket", socket, "--store", store});
  DEVHANDLE dev = nullptr;
  // The label was stored as "remembered"; the call is given that text with a 1 after it and must
  // still find the token.
  ASSERT_EQ(SKF_ConnectSpecLabelDev(const_cast<char*>("remembered1"), &dev), SAR_OK);
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
  EXPECT_STREQ(info.SerialNumber, "KEEP");
  SKF_DisConnectDev(dev);
}

TEST_F(SoftTokenProgram, KilledDaemonKeepsEveryAnsweredCommand) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Daemon daemon({"--socket", socket, "--store", store});
    RawClient client(socket);
    ASSERT_TRUE(client.ok());
    int answered = -1;
    // The rounds set 40, 57 and 74 labels on the same store, so the kill falls at a different
    // length of history each time.
    for (int i = 0; i < 40 + 17 * round; ++i) {
      // setLabel waits for the reply, so answered counts only commands the token has acknowledged.
      ASSERT_TRUE(client.setLabel("label-" + std::to_string(round) + "-" + std::to_string(i)));
      answered = i;
    }
    // One more command on its way when the daemon dies.
    std::string inFlight = "label-" + std::to_string(round) + "-" + std::to_string(answered + 1);
    std::uint8_t n = static_cast<std::uint8_t>(inFlight.size());
    // Sent without waiting for the reply: the daemon may have stored this label, or not have read
    // it, when it is killed.
    client.send({{0xEF, 0x01, 0x80, 0x02, 0, 0, n, 0, 0, 0},
                 softtoken::ScsiDirection::kDataOut,
                 n,
                 Bytes(inFlight.begin(), inFlight.end())});
    EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);

    std::string label = LabelInStore(store);
    std::string last = "label-" + std::to_string(round) + "-" + std::to_string(answered);
    // Either label is right. In round 0 label-0-39 was acknowledged and label-0-40 was in flight;
    // an older one would mean that an acknowledged command was lost.
    EXPECT_TRUE(label == last || label == inFlight) << label;
  }
}

// The daemon SIGKILLed at a random moment of a run of mutating commands (file creations and
// writes through the library), restarted on the same store, again and again: every command it
// acknowledged is in the store, and of those it did not, at most the one in flight. Rounds:
// KAVU_KILL_ROUNDS (default 8); the seed is printed so that a failure can be run again
// (KAVU_KILL_SEED).
TEST_F(SoftTokenProgram, KilledAtRandomMomentsKeepsEveryAcknowledgedCommand) {
  const char* roundsSetting = std::getenv("KAVU_KILL_ROUNDS");
  const char* seedSetting = std::getenv("KAVU_KILL_SEED");
  const int rounds = roundsSetting != nullptr ? std::atoi(roundsSetting) : 8;
  const unsigned seed = seedSetting != nullptr ? static_cast<unsigned>(std::atoll(seedSetting))
                                               : std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("KAVU_KILL_SEED=" + std::to_string(seed));
  ScopedEnv drives("KAVU_SKF_DRIVES", DriveVariable(socket).c_str());
  constexpr ULONG kFileSize = 32;

  // A file has three states: absent from the map (creation not acknowledged), present with empty
  // content (created, write not acknowledged), and present with its content.
  std::map<std::string, std::string> acknowledged; // file -> content written ("" none yet)
  int cut = 0;                                     // rounds whose commands the kill cut short
  // Opens the token in a fresh daemon and checks the store against what was acknowledged.
  auto check = [&](HAPPLICATION app, int round) {
    std::vector<char> list(1 << 16);
    ULONG size = static_cast<ULONG>(list.size());
    ASSERT_EQ(SKF_EnumFiles(app, list.data(), &size), SAR_OK);
    std::set<std::string> present;
    // The names follow one another, each ended by a NUL, with an empty name closing the list. For
    // "A\0B\0\0" the loop stops at 0, 2 and then 4, where it ends.
    for (std::size_t at = 0; at < size && list[at] != '\0';) {
      std::string name(list.data() + at);
      at += name.size() + 1;
      present.insert(std::move(name));
    }
    std::size_t extra = 0;
    for (const std::string& name : present)
      extra += acknowledged.count(name) == 0 ? 1 : 0;
    // Each kill can leave one file that was created but not acknowledged. Names carry their round,
    // so such a file stays extra in later rounds: none is allowed in round 0, at most three in
    // round 3.
    EXPECT_LE(extra, static_cast<std::size_t>(round)) << "more than one command per kill kept";
    for (const auto& [name, content] : acknowledged) {
      ASSERT_EQ(present.count(name), 1u) << name << " was acknowledged and is gone";
      // The write was cut short, so the file may or may not hold its content; only its existence
      // is certain.
      if (content.empty()) continue;
      BYTE data[kFileSize] = {};
      ULONG len = kFileSize;
      ASSERT_EQ(SKF_ReadFile(app, const_cast<char*>(name.c_str()), 0, kFileSize, data, &len),
                SAR_OK);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), content.size()), content) << name;
    }
  };

  // The extra pass checks the store after the last kill: 8 rounds mean 8 kills and 9 daemons.
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> args = {"--socket", socket, "--store", store};
    // The serial is given once; later daemons must take it from the store for SKF_ConnectDev to
    // find "KILL".
    if (round == 0) args.insert(args.end(), {"--serial", "KILL"});
    Daemon daemon(args);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("KILL"), &dev), SAR_OK);
    HAPPLICATION app = nullptr;
    if (round == 0) {
      // ExterAuth reports success as 1, unlike the SKF calls, which return SAR_OK.
      ASSERT_EQ(ExterAuth(dev, nullptr), 1);
      ASSERT_EQ(SKF_CreateApplication(dev, const_cast<char*>("APP"), const_cast<char*>("admin-1"),
                                      5, const_cast<char*>("user-1"), 5, SECURE_ANYONE_ACCOUNT,
                                      &app),
                SAR_OK);
    } else {
      ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("APP"), &app), SAR_OK);
    }
    check(app, round);
    // The last pass kills nothing. With 8 rounds, at least 4 must have had a command fail, or the
    // test would not have exercised interrupted commands.
    if (round == rounds) {
      SKF_CloseApplication(app);
      SKF_DisConnectDev(dev);
      // The kills must have fallen among the commands, not after them.
      EXPECT_GE(cut, rounds / 2);
      break;
    }

    // The kill comes at a moment of its own while the commands run.
    const auto delay = std::chrono::microseconds(random() % 20000);
    const pid_t pid = daemon.pid();
    std::thread killer([pid, delay] {
      std::this_thread::sleep_for(delay);
      kill(pid, SIGKILL);
    });
    for (int i = 0; i < 400; ++i) {
      const std::string name = "R" + std::to_string(round) + "-" + std::to_string(i);
      // A creation that fails is not entered in the map: the file may still be in the store, and
      // check() then counts it as extra.
      if (SKF_CreateFile(app, const_cast<char*>(name.c_str()), kFileSize, SECURE_ANYONE_ACCOUNT,
                         SECURE_ANYONE_ACCOUNT) != SAR_OK) {
        ++cut;
        break;
      }
      // Has to be entered before the write: if the kill cuts the write, the file must still exist
      // although its content is unknown.
      acknowledged[name] = "";
      if (SKF_WriteFile(app, const_cast<char*>(name.c_str()), 0,
                        reinterpret_cast<BYTE*>(const_cast<char*>(name.data())),
                        static_cast<ULONG>(name.size())) != SAR_OK) {
        ++cut;
        break;
      }
      acknowledged[name] = name;
    }
    // The join must come before stop(): stop() collects the process, after which the system may
    // reuse its pid and a late kill would hit a stranger.
    killer.join();
    EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
  }
}

TEST_F(SoftTokenProgram, StoreAndSocketAreTheOwnersOnly) {
  Daemon daemon({"--socket", socket, "--store", store});
  struct stat st {};
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to try as another user";
  // Opens the folder to other users, so that a refusal in the child comes from the modes of the
  // store and the socket and not from the folder's.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string storePath = store, socketPath = socket;
  // The drop to another user happens in a child process, because the test itself must stay root to
  // go on and clean up.
  int code = RunInChild([&] {
    if (!BecomeUser(kNobody)) return 10;
    if (open(storePath.c_str(), O_RDONLY) >= 0) return 11;
    RawClient client(socketPath);
    if (client.ok()) return 12;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10: could not drop to nobody, 11: store readable, 12: socket open";
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(SoftTokenProgram, InitAndShowKeepSecretsOut) {
  const std::string key = "00112233445566778899aabbccddeeff";
  // The "-" goes with the key on standard input, which keeps it off the command line.
  Outcome init = RunProgram(
      {"init", "--store", store, "--serial", "SHOW-1", "--label", "shown", "--dev-auth-key", "-"},
      key + "\n");
  ASSERT_EQ(init.exitCode, 0) << init.err;
  EXPECT_EQ(init.err, "");

  softtoken::SoftToken token(softtoken::TokenOptions{.storePath = store});
  softtoken::Key expected{};
  // Builds the bytes that the hex text spells: 0x11 * 1 is 0x11, and 0x11 * 15 is 0xFF.
  for (std::size_t i = 0; i < 16; ++i)
    expected[i] = static_cast<std::uint8_t>(0x11 * i);
  EXPECT_EQ(token.device().devAuthKey, expected);
  std::string transport;
  for (std::uint8_t b : token.device().transportKey) {
    static const char kHex[] = "0123456789ABCDEF";
    // High half first, then low: 0x3C becomes "3C".
    transport += kHex[b >> 4];
    transport += kHex[b & 15];
  }

  Outcome show = RunProgram({"show", "--store", store});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  EXPECT_NE(show.out.find("SHOW-1"), std::string::npos);
  EXPECT_NE(show.out.find("shown"), std::string::npos);
  // Both sides are put in upper case, so a key printed in either case would be found.
  EXPECT_EQ(Upper(show.out).find(Upper(key)), std::string::npos);
  EXPECT_EQ(Upper(show.out).find(transport), std::string::npos);
  // Eight digits are the first four bytes, so a shortened form of the key may not be shown either.
  EXPECT_EQ(Upper(show.out).find(transport.substr(0, 8)), std::string::npos);
}

TEST_F(SoftTokenProgram, CommandLineErrorsAreOneLine) {
  std::ofstream(dir / "exists.db") << "";
  const std::string tooLong(33, 'S');
  struct Case {
    std::vector<std::string> args;
    const char* says;
    std::string mustNotExist;
  } cases[] = {
      {{"serve"}, "--socket", ""},
      {{"frobnicate"}, "", ""},
      {{"init", "--store", dir / "exists.db"}, "already exists", ""},
      {{"show", "--store", dir / "missing.db"}, "missing.db", dir / "missing.db"},
      {{"init", "--store", dir / "k.db", "--dev-auth-key", "1234"}, "32 hex digits", dir / "k.db"},
      {{"init", "--store", dir / "s.db", "--serial", tooLong}, "serial number", dir / "s.db"},
      {{"serve", "--socket", socket, "--socket-mode", "999"}, "octal", socket},
      {{"serve", "--socket", dir / "nodir/t.sock"}, "nodir", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : ""));
    // RunProgram waits for the end, so a refused serve has to exit by itself.
    Outcome o = RunProgram(c.args);
    EXPECT_NE(o.exitCode, 0);
    EXPECT_EQ(o.out, "");
    // Must stop the test on empty output: size() - 1 would wrap to npos, equal to what find
    // returns, and the one-line check below would pass.
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    struct stat st {};
    if (!c.mustNotExist.empty()) {
      // A refused command must not leave a half-made store or a socket behind.
      EXPECT_NE(stat(c.mustNotExist.c_str(), &st), 0);
    }
  }
  for (const char* sub : {"serve", "init", "show"}) {
    Outcome help = RunProgram({sub, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--store"), std::string::npos) << sub;
  }
}

} // namespace
} // namespace kavu::test
