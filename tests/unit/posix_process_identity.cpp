// SPDX-License-Identifier: Apache-2.0
// Processes as the shared state names them on POSIX: the id and the start stamp, a fork that
// makes a process of its own, and the ends that count as dead (reaped, zombie, id given anew).
#include "platform/posix/process_identity.h"
#include "posix_test_support.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavu::test {
namespace {

using platform::ProcessId;
using platform::posix::CurrentProcess;
using platform::posix::ProcessAlive;

pid_t PidOf(ProcessId process) {
  return static_cast<pid_t>(process & 0xFFFFFFFFu);
}

TEST(PosixProcessIdentity, ThisProcessAndItsChildren) {
  const ProcessId self = CurrentProcess();
  EXPECT_EQ(PidOf(self), getpid());
  EXPECT_NE(self >> 32, 0u) << "a start stamp from /proc";
  EXPECT_EQ(CurrentProcess(), self);
  EXPECT_TRUE(ProcessAlive(self));
  // The same id with another start is a process that has gone.
  EXPECT_FALSE(ProcessAlive(self ^ (ProcessId{1} << 40)));
  EXPECT_FALSE(ProcessAlive(platform::kNoProcess));
  // The first process of the system is there, whoever runs it; the stamp is not known.
  EXPECT_TRUE(ProcessAlive(1));

  // A child is a process of its own, also for the identity it kept from before the fork.
  EXPECT_EQ(RunInChild([self] {
              const ProcessId mine = CurrentProcess();
              return PidOf(mine) == getpid() && mine != self && ProcessAlive(self) ? 0 : 1;
            }),
            0);
}

// Forks a child that reports its identity and then runs `rest` (which does not return); the
// child's identity goes to *id.
pid_t StartReporting(void (*rest)(), ProcessId* id) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const ProcessId mine = CurrentProcess();
    (void)!write(ready[1], &mine, sizeof mine);
    rest();
    _exit(0);
  }
  if (read(ready[0], id, sizeof *id) != static_cast<ssize_t>(sizeof *id)) *id = 0;
  close(ready[0]);
  close(ready[1]);
  return child;
}

TEST(PosixProcessIdentity, EndedProcessesAreDead) {
  ProcessId id = 0;
  const pid_t child = StartReporting([] { pause(); }, &id);
  ASSERT_GT(child, 0);
  EXPECT_EQ(PidOf(id), child);
  EXPECT_TRUE(ProcessAlive(id));

  kill(child, SIGKILL);
  // Killed, not reaped yet: a zombie, which kill(pid, 0) still finds.
  bool zombie = false;
  for (int i = 0; i < 2000 && !zombie; ++i) {
    platform::posix::ProcessStartStamp(child, &zombie);
    if (!zombie) usleep(1000);
  }
  EXPECT_TRUE(zombie);
  EXPECT_FALSE(ProcessAlive(id));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessAlive(id));
}

// The state letter of /proc/PID/stat, '?' when it cannot be read.
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A process whose first thread ended (pthread_exit in main, say) shows as a zombie in /proc while
// its other threads still run, and may hold the busy flag or the lock from one of them.
TEST(PosixProcessIdentity, AProcessWhoseMainThreadEndedLivesOnInItsOtherThreads) {
  ProcessId id = 0;
  const pid_t child = StartReporting(
      [] {
        pthread_t worker;
        pthread_create(
            &worker, nullptr,
            [](void*) -> void* {
              for (;;)
                pause();
            },
            nullptr);
        syscall(SYS_exit, 0); // this thread alone, without unwinding through the test
      },
      &id);
  ASSERT_GT(child, 0);
  ASSERT_EQ(PidOf(id), child);
  for (int i = 0; i < 2000 && StateOf(child) != 'Z'; ++i)
    usleep(1000);
  ASSERT_EQ(StateOf(child), 'Z') << "the first thread has ended";
  EXPECT_TRUE(ProcessAlive(id));

  kill(child, SIGKILL);
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = !ProcessAlive(id);
    if (!ended) usleep(1000);
  }
  EXPECT_TRUE(ended);
  waitpid(child, nullptr, 0);
}

// A process id means something only in its own pid namespace (a container sharing the shared
// memory with the host): seen from the other side it names another process, or none. Such an
// owner cannot be told dead, so it counts as alive, in both directions.
TEST(PosixProcessIdentity, AProcessOfAnotherPidNamespaceCountsAsAlive) {
  struct Report {
    pid_t outerPid = 0;   // the inner process as this namespace numbers it
    ProcessId inner = 0;  // its identity as it sees itself
    int seesUsAlive = -1; // its verdict on this process
  };
  const ProcessId us = CurrentProcess();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The child opens a pid namespace (and a mount namespace for its /proc); its own child is
    // the namespace's first process.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
    Report report;
    int inner[2];
    if (pipe(inner) != 0) _exit(78);
    report.outerPid = fork();
    if (report.outerPid == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        _exit(79);
      }
      Report mine;
      mine.inner = CurrentProcess();
      mine.seesUsAlive = ProcessAlive(us) ? 1 : 0;
      (void)!write(inner[1], &mine, sizeof mine);
      pause();
      _exit(0);
    }
    Report mine;
    if (read(inner[0], &mine, sizeof mine) != static_cast<ssize_t>(sizeof mine)) _exit(80);
    report.inner = mine.inner;
    report.seesUsAlive = mine.seesUsAlive;
    (void)!write(ready[1], &report, sizeof report);
    waitpid(report.outerPid, nullptr, 0);
    _exit(0);
  }
  close(ready[1]);
  Report report;
  const ssize_t got = read(ready[0], &report, sizeof report);
  close(ready[0]);
  if (got != static_cast<ssize_t>(sizeof report)) {
    int status = 0;
    waitpid(child, &status, 0);
    GTEST_SKIP() << "no pid namespace here (exit " << WEXITSTATUS(status) << ")";
  }
  EXPECT_EQ(PidOf(report.inner), 1) << "the first process of its namespace";
  EXPECT_TRUE(ProcessAlive(report.inner)) << "our process 1 is another one";
  EXPECT_EQ(report.seesUsAlive, 1) << "it cannot see us at all";
  kill(report.outerPid, SIGKILL);
  waitpid(child, nullptr, 0);
}

} // namespace
} // namespace kavu::test
