// SPDX-License-Identifier: Apache-2.0
// The machine-wide mutex and the shared words across real processes. Each test arms an alarm,
// so a mutex that never comes back fails the test instead of hanging it.
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/posix/shared_area.h"
#include "posix_test_support.h"
#include "skf.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavu::test {
namespace {

using platform::MutexHandle;
using platform::posix::LockSharedArea;
using platform::posix::MapSharedArea;
using platform::posix::SharedLayout;
using platform::posix::UnlockSharedArea;

// Memory that the test and its children see alike.
struct Board {
  std::atomic<int> stage{0};
  std::atomic<int> acquired{0};
  std::atomic<int> marker{0};
};

Board* NewBoard() {
  void* p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Board;
}

bool WaitForStage(const Board* board, int stage) {
  for (int i = 0; i < 20000; ++i) {
    if (board->stage.load() >= stage) return true;
    usleep(500);
  }
  return false;
}

// Long enough for a waiter that should be blocked to have got through if it could.
void GiveItTime() {
  usleep(100000);
}

class ProcessMutexTest : public ::testing::Test {
protected:
  void SetUp() override {
    alarm(60);
    ASSERT_NE(board_, nullptr);
  }
  void TearDown() override {
    alarm(0);
    munmap(board_, sizeof(Board));
  }

  // In a child: takes the named mutex, notes that it got it and what the marker said then.
  static int TakeAndReport(Board* board) {
    alarm(20);
    platform::Platform& p = platform::backend();
    MutexHandle h = p.createNamedMutex();
    if (h == nullptr) return 2;
    board->stage = 1;
    p.waitMutex(h);
    board->acquired = 1;
    int marker = board->marker.load();
    p.releaseMutex(h);
    p.closeMutex(h);
    return marker == 1 ? 0 : 3;
  }

  Board* board_ = NewBoard();
  platform::Platform& p_ = platform::backend();
};

TEST_F(ProcessMutexTest, SecondProcessWaitsUntilTheFirstReleases) {
  MutexHandle m = p_.createNamedMutex();
  ASSERT_NE(m, nullptr);
  p_.waitMutex(m);
  pid_t child = StartChild([&] { return TakeAndReport(board_); });
  ASSERT_TRUE(WaitForStage(board_, 1));
  GiveItTime();
  EXPECT_EQ(board_->acquired.load(), 0);
  board_->marker = 1; // set while we hold it: the child must see it
  p_.releaseMutex(m);
  EXPECT_EQ(WaitChild(child), 0);
  p_.closeMutex(m);
}

TEST_F(ProcessMutexTest, OwnerKilledWhileHoldingDoesNotBlockTheNext) {
  pid_t holder = StartChild([&] {
    platform::Platform& p = platform::backend();
    MutexHandle h = p.createNamedMutex();
    if (h == nullptr) return 2;
    p.waitMutex(h);
    board_->stage = 1;
    for (;;)
      pause();
  });
  ASSERT_TRUE(WaitForStage(board_, 1));
  kill(holder, SIGKILL);
  EXPECT_EQ(WaitChild(holder), 128 + SIGKILL);

  board_->marker = 1;
  EXPECT_EQ(RunInChild([&] { return TakeAndReport(board_); }), 0);
  // Taken over and made consistent: usable as ever afterwards, here too.
  EXPECT_EQ(RunInChild([&] { return TakeAndReport(board_); }), 0);
  MutexHandle m = p_.createNamedMutex();
  p_.waitMutex(m);
  p_.releaseMutex(m);
  p_.closeMutex(m);
}

// The owner of the mutex killed while the busy flag is set: freed when it names the dead owner
// or nobody, kept when a live process holds it (KAVU_Clear runs outside the mutex).
TEST_F(ProcessMutexTest, OwnerKilledInTheMiddleOfAnExchangeLeavesTheChannelFree) {
  // This process keeps the shared object open, so only the take-over can clear the word.
  MutexHandle m = p_.createNamedMutex();
  ASSERT_NE(m, nullptr);
  enum class Flag { kTheOwners, kNobodys, kALiveOnes };
  for (Flag flag : {Flag::kTheOwners, Flag::kNobodys, Flag::kALiveOnes}) {
    SCOPED_TRACE(static_cast<int>(flag));
    const platform::ProcessId live = p_.currentProcess();
    board_->stage = 0;
    pid_t holder = StartChild([&] {
      platform::Platform& p = platform::backend();
      MutexHandle h = p.createNamedMutex();
      if (h == nullptr) return 2;
      p.waitMutex(h);
      p.busyOwner().store(flag == Flag::kTheOwners   ? p.currentProcess()
                          : flag == Flag::kALiveOnes ? live
                                                     : platform::kNoProcess);
      p.exchangeBusy().store(1);
      board_->stage = 1;
      for (;;)
        pause();
    });
    ASSERT_TRUE(WaitForStage(board_, 1));
    EXPECT_EQ(p_.exchangeBusy().load(), 1u);
    kill(holder, SIGKILL);
    EXPECT_EQ(WaitChild(holder), 128 + SIGKILL);

    p_.waitMutex(m);
    if (flag == Flag::kALiveOnes) {
      EXPECT_EQ(p_.exchangeBusy().load(), 1u);
      EXPECT_EQ(p_.busyOwner().load(), live);
    } else {
      EXPECT_EQ(p_.exchangeBusy().load(), 0u);
      EXPECT_EQ(p_.busyOwner().load(), platform::kNoProcess);
    }
    p_.releaseMutex(m);
    p_.busyOwner().store(platform::kNoProcess);
    p_.exchangeBusy().store(0);
  }
  p_.closeMutex(m);
}

TEST_F(ProcessMutexTest, OwnerReentersAndOthersWaitForTheLastRelease) {
  MutexHandle outer = p_.createNamedMutex();
  MutexHandle inner = p_.createNamedMutex();
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  p_.waitMutex(outer);
  p_.waitMutex(inner); // the same thread again: must not block

  // The child first: a child forked beside a running thread could inherit a lock that thread
  // held.
  pid_t child = StartChild([&] { return TakeAndReport(board_); });
  std::atomic<bool> threadGotIt{false};
  std::thread other([&] {
    MutexHandle h = p_.createNamedMutex();
    p_.waitMutex(h);
    threadGotIt = true;
    p_.releaseMutex(h);
    p_.closeMutex(h);
  });
  ASSERT_TRUE(WaitForStage(board_, 1));

  p_.releaseMutex(inner);
  p_.closeMutex(inner);
  GiveItTime();
  EXPECT_EQ(board_->acquired.load(), 0);
  EXPECT_FALSE(threadGotIt.load());

  board_->marker = 1;
  p_.releaseMutex(outer);
  p_.closeMutex(outer);
  EXPECT_EQ(WaitChild(child), 0);
  other.join();
  EXPECT_TRUE(threadGotIt.load());
}

TEST_F(ProcessMutexTest, FrameHoldKeepsAnotherProcessOut) {
  pid_t child;
  {
    frame::MutexHold hold;
    ASSERT_TRUE(hold);
    child = StartChild([&] {
      alarm(20);
      board_->stage = 1;
      ULONG rv = KV_OpenDev();
      board_->acquired = 1;
      return rv == 0 && board_->marker.load() == 1 ? 0 : 3;
    });
    ASSERT_TRUE(WaitForStage(board_, 1));
    GiveItTime();
    EXPECT_EQ(board_->acquired.load(), 0);
    board_->marker = 1;
  }
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(ProcessMutexTest, BackendWordsLiveInTheNamedObject) {
  MutexHandle m = p_.createNamedMutex();
  ASSERT_NE(m, nullptr);
  p_.waitMutex(m); // nobody else touches the lock word meanwhile
  int error = 0;
  SharedLayout* second = MapSharedArea(platform::posix::kSharedAreaName, &error);
  ASSERT_NE(second, nullptr) << error;
  ASSERT_NE(&second->lockOwner, &p_.lockOwner());
  const std::uintptr_t original = p_.lockOwner().load();

  constexpr std::uintptr_t kSentinel = 0x5EED1234;
  EXPECT_EQ(RunInChild([] {
              platform::backend().lockOwner().store(kSentinel);
              return 0;
            }),
            0);
  EXPECT_EQ(second->lockOwner.load(), kSentinel);
  EXPECT_EQ(p_.lockOwner().load(), kSentinel);
  p_.lockOwner().store(original);
  p_.releaseMutex(m);
  p_.closeMutex(m);
}

// Objects of their own, so that these tests never disturb the library's words.
class PrivateAreaTest : public ::testing::Test {
protected:
  void SetUp() override {
    alarm(60);
    shm_unlink(name_.c_str());
  }
  void TearDown() override {
    alarm(0);
    shm_unlink(name_.c_str());
  }
  std::string name_ = "/kavu_test_area_" + std::to_string(getpid());
};

// A child maps the object on its own, writes the words and reports what it found first.
int WriteInChild(const std::string& name, std::uint32_t busy, std::uintptr_t owner,
                 std::uint32_t* foundBusy) {
  int code = RunInChild([&] {
    int error = 0;
    SharedLayout* area = MapSharedArea(name.c_str(), &error);
    if (area == nullptr) return 100;
    int found = static_cast<int>(area->exchangeBusy.load());
    area->exchangeBusy.store(busy);
    area->lockOwner.store(owner);
    return found;
  });
  if (code >= 100) return code;
  *foundBusy = static_cast<std::uint32_t>(code);
  return 0;
}

TEST_F(PrivateAreaTest, WordsAreSharedWhileAnyProcessHasThem) {
  int error = 0;
  SharedLayout* area = MapSharedArea(name_.c_str(), &error);
  ASSERT_NE(area, nullptr) << error;
  std::uint32_t found = 9;
  ASSERT_EQ(WriteInChild(name_, 1, 0x1234567890ABCDEFu, &found), 0);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(area->exchangeBusy.load(), 1u);
  EXPECT_EQ(area->lockOwner.load(), 0x1234567890ABCDEFu);

  // The writer is gone, but we still have the object: the next process finds the values.
  ASSERT_EQ(WriteInChild(name_, 0, 0, &found), 0);
  EXPECT_EQ(found, 1u);
  std::uint32_t expected = 0;
  EXPECT_TRUE(area->exchangeBusy.compare_exchange_strong(expected, 1));
}

TEST_F(PrivateAreaTest, WordsStartAtZeroWhenNoProcessHasThem) {
  // A process that ended in the middle of an exchange, alone.
  std::uint32_t found = 9;
  ASSERT_EQ(WriteInChild(name_, 1, 0xDEAD, &found), 0);
  ASSERT_EQ(WriteInChild(name_, 1, 0xDEAD, &found), 0);
  EXPECT_EQ(found, 0u);

  int error = 0;
  SharedLayout* area = MapSharedArea(name_.c_str(), &error);
  ASSERT_NE(area, nullptr) << error;
  EXPECT_EQ(area->exchangeBusy.load(), 0u);
  EXPECT_EQ(area->lockOwner.load(), 0u);
}

TEST_F(PrivateAreaTest, SimultaneousCreatorsShareOneMutex) {
  Board* board = NewBoard();
  ASSERT_NE(board, nullptr);
  constexpr int kProcesses = 8;
  constexpr int kRounds = 400;
  const std::string& name = name_;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(StartChild([&] {
      alarm(30);
      umask(077);
      while (board->stage.load() == 0) {
      }
      int error = 0;
      SharedLayout* area = MapSharedArea(name.c_str(), &error);
      if (area == nullptr) return 2;
      for (int round = 0; round < kRounds; ++round) {
        if (!LockSharedArea(area)) return 3;
        // A plain read-modify-write: only the mutex keeps the count whole.
        std::uintptr_t v = area->lockOwner.load(std::memory_order_relaxed);
        if (round % 16 == 0) sched_yield();
        area->lockOwner.store(v + 1, std::memory_order_relaxed);
        if (!UnlockSharedArea(area)) return 4;
      }
      // Read the count while everyone still has the object: once the last one is gone, the
      // words start from zero for whoever comes next.
      board->acquired.fetch_add(1);
      while (board->acquired.load() < kProcesses) {
      }
      board->marker.store(static_cast<int>(area->lockOwner.load()));
      return 0;
    }));
  }
  board->stage = 1;
  for (pid_t child : children)
    EXPECT_EQ(WaitChild(child), 0);

  EXPECT_EQ(board->marker.load(), kProcesses * kRounds);
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u); // whatever the creator's umask
  munmap(board, sizeof(Board));
}

TEST_F(PrivateAreaTest, InitialiserThatDiedIsTakenOver) {
  pid_t gone = StartChild([] { return 0; });
  ASSERT_EQ(WaitChild(gone), 0);
  struct Case {
    const char* name;
    bool sized;
    std::uint32_t state;
  };
  const Case cases[] = {
      {"created but never sized", false, 0},
      {"initialiser died half-way", true, static_cast<std::uint32_t>(gone)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shm_unlink(name_.c_str());
    int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    if (c.sized) {
      ASSERT_EQ(ftruncate(fd, sizeof(SharedLayout)), 0);
      void* p = mmap(nullptr, sizeof(SharedLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(p, MAP_FAILED);
      static_cast<SharedLayout*>(p)->initState.store(c.state);
      static_cast<SharedLayout*>(p)->exchangeBusy.store(1);
      munmap(p, sizeof(SharedLayout));
    }
    close(fd);

    int error = 0;
    SharedLayout* area = MapSharedArea(name_.c_str(), &error);
    ASSERT_NE(area, nullptr) << error;
    EXPECT_EQ(area->initState.load(), platform::posix::kAreaReady);
    EXPECT_EQ(area->exchangeBusy.load(), 0u);
    EXPECT_TRUE(LockSharedArea(area));
    EXPECT_TRUE(LockSharedArea(area));
    EXPECT_TRUE(UnlockSharedArea(area));
    EXPECT_TRUE(UnlockSharedArea(area));
    EXPECT_FALSE(UnlockSharedArea(area)); // not held any more
  }
}

} // namespace
} // namespace kavu::test
