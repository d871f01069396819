// Processes as the shared state names them on POSIX: the id and the start stamp, a fork that
// makes a process of its own, and the ends that count as dead (reaped, zombie, id given anew).
#include "platform/posix/process_identity.h"
#include "posix_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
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

TEST(PosixProcessIdentity, EndedProcessesAreDead) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    const ProcessId mine = CurrentProcess();
    (void)!write(ready[1], &mine, sizeof mine);
    pause();
    _exit(0);
  }
  ProcessId id = 0;
  ASSERT_EQ(read(ready[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
  close(ready[0]);
  close(ready[1]);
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

} // namespace
} // namespace kavu::test
