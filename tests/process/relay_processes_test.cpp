// SPDX-License-Identifier: Apache-2.0
// Several processes relaying at once through one kavu-relay: processes locked out of the drive
// (they run as nobody, the token's socket is in a folder of root's) wait for the relay at the
// same time, KAVU_Clear (outside the mutex) among them, one is killed in the middle of a call,
// and every other one finishes.
#include "platform/platform.h"
#include "platform/posix/relay_socket.h"
#include "posix_test_support.h"
#include "process_support.h"
#include "skf.h"

#include <atomic>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef KAVU_RELAY_PROGRAM
#define KAVU_RELAY_PROGRAM ""
#endif

namespace kavu::test {
namespace {

constexpr const char* kRelayProgram = KAVU_RELAY_PROGRAM;

constexpr char kSerial[] = "RELAYED-MANY";

struct Board {
  std::atomic<int> connected{0};
  std::atomic<int> go{0};
};

// A process of nobody's that reaches the token through the relay only. Connects, says so,
// waits for `go` to reach `start` and makes `rounds` rounds of calls (KAVU_Clear first).
int RelayedCalls(Board* board, int start, int rounds) {
  alarm(30);
  if (!BecomeUser(kNobody)) return 2;
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(kSerial), &dev) != SAR_OK) return 3;
  ++board->connected;
  while (board->go.load() < start)
    usleep(500);
  for (int round = 0; round < rounds; ++round) {
    if (KAVU_Clear(dev, static_cast<ULONG>(round)) != SAR_OK) return 10 + round * 3;
    DEVINFO info{};
    if (SKF_GetDevInfo(dev, &info) != SAR_OK || std::string(info.SerialNumber) != kSerial) {
      return 11 + round * 3;
    }
    BYTE random[24];
    if (SKF_GenRandom(dev, random, sizeof random) != SAR_OK) return 12 + round * 3;
  }
  return SKF_DisConnectDev(dev) == SAR_OK ? 0 : 4;
}

std::vector<pid_t> WaitingProcesses(const std::string& relaySocket) {
  std::vector<platform::posix::Rendezvous> found;
  int error = 0;
  platform::posix::FindRendezvous(relaySocket, &found, &error);
  std::vector<pid_t> pids;
  for (const auto& place : found)
    pids.push_back(place.pid);
  return pids;
}

bool Waiting(const std::string& relaySocket, pid_t pid) {
  for (pid_t p : WaitingProcesses(relaySocket)) {
    if (p == pid) return true;
  }
  return false;
}

TEST(RelayProcessesTest, ProcessesRelayingAtOnceAllFinishAndAKilledOneStallsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run children as nobody";
  if (*kRelayProgram == '\0') GTEST_SKIP() << "kavu-relay not built";
  alarm(60);
  ServedToken token(kSerial); // in a folder of mode 0700: nobody's open is refused
  TempDir relayDir;
  ASSERT_EQ(chmod(relayDir.path().c_str(), 01777), 0);
  const std::string relaySocket = relayDir / "relay.sock";
  ScopedEnv drives("KAVU_SKF_DRIVES", token.drives().c_str());
  ScopedEnv relayPath("KAVU_SKF_RELAY_SOCKET", relaySocket.c_str());
  ASSERT_EQ(KV_OpenDev(), 0u); // keeps the shared words mapped here
  SharedMemory<Board> board;
  Children children;

  pid_t relay = children.start([&] {
    execl(kRelayProgram, kRelayProgram, "--socket", relaySocket.c_str(), "--poll-ms", "5",
          static_cast<char*>(nullptr));
    return 127;
  });
  pid_t victim = children.start([&] { return RelayedCalls(&*board, 1, 1); });
  pid_t clearer = children.start([&] { return RelayedCalls(&*board, 2, 4); });
  ASSERT_TRUE(WaitUntil([&] { return board->connected.load() == 2; }));

  // With the relay held still, the victim waits inside KAVU_Clear, holding the busy flag, and
  // a newcomer waits inside its connect, holding the mutex: two listeners at once.
  ASSERT_EQ(kill(relay, SIGSTOP), 0);
  board->go = 1;
  ASSERT_TRUE(WaitUntil([&] { return Waiting(relaySocket, victim); }));
  pid_t newcomer = children.start([&] { return RelayedCalls(&*board, 2, 4); });
  ASSERT_TRUE(WaitUntil([&] { return Waiting(relaySocket, newcomer); }));
  EXPECT_TRUE(Waiting(relaySocket, victim)) << "the newcomer took the victim's listener";
  EXPECT_EQ(static_cast<pid_t>(platform::backend().busyOwner().load() & 0xFFFFFFFFu), victim);

  EXPECT_EQ(children.kill(victim), 128 + SIGKILL);
  board->go = 2;
  ASSERT_EQ(kill(relay, SIGCONT), 0);
  pid_t late = children.start([&] { return RelayedCalls(&*board, 2, 2); });

  EXPECT_EQ(children.wait(clearer), 0);
  EXPECT_EQ(children.wait(newcomer), 0);
  EXPECT_EQ(children.wait(late), 0);
  // The relay removes what the victim left behind.
  EXPECT_TRUE(WaitUntil([&] { return WaitingProcesses(relaySocket).empty(); }));
  EXPECT_EQ(platform::backend().busyOwner().load(), platform::kNoProcess);
  kill(relay, SIGTERM);
  EXPECT_EQ(children.wait(relay), 0) << "the relay served on and stopped cleanly";
  alarm(0);
}

} // namespace
} // namespace kavu::test
