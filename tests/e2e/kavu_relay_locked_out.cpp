// SPDX-License-Identifier: Apache-2.0
// kavu-relay end to end: a process that may not open the token's drive (it runs as nobody and
// the software token's socket is in a folder only root can enter) reaches the token through
// the library's relay socket, served by kavu-relay running as root, with the real exports and
// the real POSIX backend.
#include "posix_test_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <skf.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if __has_include("kavu_relay_path.h") && __has_include("skf_tool_path.h")
#include "kavu_relay_path.h"
#include "skf_tool_path.h"
#endif

namespace kavu::test {
namespace {

#if defined(KAVU_RELAY_PATH) && defined(KAVU_SOFTTOKEN_PATH)
constexpr const char* kRelayProgram = KAVU_RELAY_PATH;
constexpr const char* kSoftTokenProgram = KAVU_SOFTTOKEN_PATH;
#else
constexpr const char* kRelayProgram = "";
constexpr const char* kSoftTokenProgram = "";
#endif

constexpr const char* kSerial = "RELAYED-SERIAL-42";

// A program running beside the test, with its own environment; stdout (and stderr) go to a
// pipe the test reads.
class Program {
public:
  Program(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // The first line of output; the time limit only guards against a hang.
  std::string firstLine() {
    std::string line;
    pollfd p{out_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char c;
      if (read(out_, &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Sends `sig` and gives the exit code (128 + signal when it was killed).
  int stop(int sig) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string rest() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(out_, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// What the locked-out child reports, as its exit code.
enum Step : int {
  kAllWell = 0,
  kNoDrop = 10,
  kDirectOpenWorked,
  kEnumSizeFailed,
  kEnumFailed,
  kWrongList,
  kConnectFailed,
  kInfoFailed,
  kWrongSerial,
  kDisconnectFailed,
};

TEST(KavuRelay, ServesTheLibraryOfAProcessLockedOutOfTheDrive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  if (*kRelayProgram == '\0' || *kSoftTokenProgram == '\0') GTEST_SKIP() << "programs not built";

  // The token's socket is in a folder of mode 0700 owned by root: nobody's connect is refused.
  TempDir tokenDir;
  ASSERT_EQ(chmod(tokenDir.path().c_str(), 0700), 0);
  const std::string tokenSocket = tokenDir / "token.sock";
  const std::string drives = "E=unix:" + tokenSocket;
  Program token(kSoftTokenProgram, {"serve", "--socket", tokenSocket, "--serial", kSerial}, {});
  ASSERT_EQ(token.firstLine(), "listening on " + tokenSocket + "\n");

  // The relay socket's folder is one that nobody can create a socket in.
  TempDir relayDir;
  ASSERT_EQ(chmod(relayDir.path().c_str(), 01777), 0);
  const std::string relaySocket = relayDir / "relay.sock";
  Program relay(kRelayProgram, {"--socket", relaySocket, "--poll-ms", "5"},
                {{"KAVU_SKF_DRIVES", drives}});

  const int step = RunInChild([&]() -> int {
    setenv("KAVU_SKF_DRIVES", drives.c_str(), 1);
    setenv("KAVU_SKF_RELAY_SOCKET", relaySocket.c_str(), 1);
    if (!BecomeUser(kNobody) || geteuid() != kNobody) return kNoDrop;

    // The drive itself is out of reach for this process.
    DEVHANDLE direct = nullptr;
    if (SKF_OpenUKey('E', &direct) == SAR_OK) return kDirectOpenWorked;

    ULONG size = 0;
    if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) return kEnumSizeFailed;
    std::vector<char> names(size);
    if (SKF_EnumDev(TRUE, names.data(), &size) != SAR_OK) return kEnumFailed;
    const std::string expected = std::string(kSerial) + '\0' + '\0';
    if (std::string(names.data(), size) != expected) return kWrongList;

    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(names.data(), &dev) != SAR_OK) return kConnectFailed;
    DEVINFO info{};
    if (SKF_GetDevInfo(dev, &info) != SAR_OK) return kInfoFailed;
    if (std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber)) !=
        kSerial) {
      return kWrongSerial;
    }
    if (SKF_DisConnectDev(dev) != SAR_OK) return kDisconnectFailed;
    return kAllWell;
  });
  EXPECT_EQ(step, kAllWell) << "10: could not become nobody, 11: the drive opened directly, "
                               "12-18: enum size, enum, list, connect, info, serial, disconnect";

  // The library listens only for a conversation and removes the socket after it.
  struct stat st {};
  EXPECT_NE(lstat(relaySocket.c_str(), &st), 0);
  EXPECT_TRUE(relay.running()) << "the relay serves on after the conversations";
  EXPECT_EQ(relay.stop(SIGTERM), 0) << "stops cleanly on SIGTERM";
  EXPECT_EQ(relay.rest(), "") << "nothing to complain about";
}

} // namespace
} // namespace kavu::test
