// The lock of SKF_LockDev across real processes: the POSIX backend's shared words and mutex,
// with a software token served on a Unix socket by a thread of the test process. Children are
// forked after the parent connected, so their device records never share its address.
#include "platform/platform.h"
#include "posix_test_support.h"
#include "skf.h"
#include "socket_server.h"
#include "soft_token.h"

#include <atomic>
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

    softtoken::TokenOptions options;
    options.serial = kSerial;
    token_ = std::make_unique<softtoken::SoftToken>(options);
    server_ = std::make_unique<softtoken::SocketServer>(*token_, dir_ / "token.sock");
    serving_ = std::thread([this] { server_->run(); });
    drives_ = std::make_unique<ScopedEnv>("KAVU_SKF_DRIVES", ("E=unix:" + server_->path()).c_str());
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
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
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

  TempDir dir_;
  Board* board_ = nullptr;
  std::unique_ptr<softtoken::SoftToken> token_;
  std::unique_ptr<softtoken::SocketServer> server_;
  std::thread serving_;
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

} // namespace
} // namespace kavu::test
