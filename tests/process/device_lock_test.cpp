// SPDX-License-Identifier: Apache-2.0
// The lock of SKF_LockDev across real processes: the POSIX backend's shared words and mutex,
// with a software token served on a Unix socket by a thread of the test process. Children are
// forked after the parent connected, so their device records never share its address.
#include "platform/platform.h"
#include "posix_test_support.h"
#include "process_support.h"
#include "skf.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kavu::test {
namespace {

constexpr char kSerial[] = "LOCK-TEST";

// Memory that the test and its child see alike.
struct Board {
  std::atomic<int> stage{0};
  std::atomic<int> done{0};
  std::atomic<ULONG> result{0xFFFFFFFF};
};

bool WaitFor(const std::atomic<int>& value, int wanted) {
  for (int i = 0; i < 20000; ++i) {
    if (value.load() >= wanted) return true;
    usleep(500);
  }
  return false;
}

class DeviceLockProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    alarm(60);
    void* shared =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    board_ = new (shared) Board;

    drives_ = std::make_unique<ScopedEnv>("KAVU_SKF_DRIVES", token_.drives().c_str());
    ASSERT_EQ(SKF_UnlockDev(nullptr), SAR_OK); // whatever an earlier run left
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kSerial), &device_), SAR_OK);
  }

  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    SKF_UnlockDev(nullptr);
    if (device_ != nullptr) SKF_DisConnectDev(device_);
    munmap(board_, sizeof(Board));
    alarm(0);
  }

  // Forks a child that connects to the token, then runs `body` with its own handle.
  void StartChild(std::function<void(DEVHANDLE)> body) {
    child_ = fork();
    if (child_ == 0) {
      DEVHANDLE mine = nullptr;
      if (SKF_ConnectDev(const_cast<char*>(kSerial), &mine) != SAR_OK) _exit(2);
      body(mine);
      SKF_DisConnectDev(mine);
      _exit(0);
    }
  }

  int JoinChild() {
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::uintptr_t owner() { return platform::current().lockOwner().load(); }

  Board* board_ = nullptr;
  ServedToken token_{kSerial};
  std::unique_ptr<ScopedEnv> drives_;
  DEVHANDLE device_ = nullptr;
  pid_t child_ = -1;
};

TEST_F(DeviceLockProcessTest, LockHoldsBackAnotherProcessExchangeUntilItIsReleased) {
  StartChild([this](DEVHANDLE mine) {
    board_->stage = 1;
    WaitFor(board_->stage, 2);
    DEVINFO info;
    board_->result = SKF_GetDevInfo(mine, &info);
    board_->done = 1;
  });
  ASSERT_TRUE(WaitFor(board_->stage, 1));
  ASSERT_EQ(SKF_LockDev(device_, 0), SAR_OK);
  board_->stage = 2;

  // Time enough for the child's exchange to have gone through, had it been free to.
  usleep(300000);
  EXPECT_EQ(board_->done.load(), 0);
  // The waiting call holds the mutex that SKF_UnlockDev needs; clear the shared word the way
  // the unlock does, and the child goes on.
  platform::current().lockOwner().store(0);
  ASSERT_TRUE(WaitFor(board_->done, 1));
  EXPECT_EQ(board_->result.load(), SAR_OK);
  EXPECT_EQ(JoinChild(), 0);
}

TEST_F(DeviceLockProcessTest, AnotherProcessUnlocksWithItsOwnHandle) {
  StartChild([this](DEVHANDLE mine) {
    board_->stage = 1;
    WaitFor(board_->stage, 2);
    board_->result = SKF_UnlockDev(mine);
  });
  ASSERT_TRUE(WaitFor(board_->stage, 1));
  ASSERT_EQ(SKF_LockDev(device_, 0), SAR_OK);
  ASSERT_NE(owner(), 0u);
  board_->stage = 2;
  EXPECT_EQ(JoinChild(), 0);
  EXPECT_EQ(board_->result.load(), SAR_OK);
  EXPECT_EQ(owner(), 0u);
}

TEST_F(DeviceLockProcessTest, LockLapsesAtTheLockingProcessNextExchange) {
  ASSERT_EQ(SKF_LockDev(device_, 200), SAR_OK);
  usleep(250000);
  ASSERT_NE(owner(), 0u); // nothing has looked at the time limit yet
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(device_, &info), SAR_OK);
  EXPECT_EQ(owner(), 0u);

  // Another process's exchange is not held back any more.
  StartChild([this](DEVHANDLE mine) {
    DEVINFO theirs;
    board_->result = SKF_GetDevInfo(mine, &theirs);
  });
  EXPECT_EQ(JoinChild(), 0);
  EXPECT_EQ(board_->result.load(), SAR_OK);
}

// The lock's process, start and limit are in the shared words: a live process's lock lapses for
// every process at its limit, and the lock of a process that died holds nobody back.
TEST_F(DeviceLockProcessTest, AnotherProcesssLockLapsesAtItsLimitOrWhenItDies) {
  const struct {
    const char* name;
    ULONG limitMs;
    bool kill;
  } cases[] = {
      {"live, 300 ms", 300, false},
      {"killed, no limit", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_->stage = 0;
    const auto start = std::chrono::steady_clock::now();
    // The limit counts in the library's millisecond ticks, which start a lock at the tick it is
    // in: measured in them, no lock lapses early, while a steady clock may see up to a tick less.
    const std::uint32_t startTick = platform::current().tickCount();
    StartChild([this, &c](DEVHANDLE mine) {
      if (SKF_LockDev(mine, c.limitMs) != SAR_OK) _exit(3);
      board_->stage = 1;
      WaitFor(board_->stage, 2); // alive, holding, until told
    });
    ASSERT_TRUE(WaitFor(board_->stage, 1));
    if (c.kill) {
      kill(child_, SIGKILL);
      EXPECT_EQ(JoinChild(), 128 + SIGKILL);
    }
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(device_, &info), SAR_OK);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::uint32_t tookTicks = platform::current().tickCount() - startTick;
    // Not the 10 s after which a lock that does not lapse gives up.
    EXPECT_LT(took, std::chrono::seconds(5));
    if (!c.kill) {
      EXPECT_GE(tookTicks, 300u) << "held back until the limit";
      board_->stage = 2;
      EXPECT_EQ(JoinChild(), 0);
    }
    EXPECT_EQ(owner(), 0u);
    EXPECT_EQ(platform::current().lockProcess().load(), platform::kNoProcess);
  }
}

} // namespace
} // namespace kavu::test
