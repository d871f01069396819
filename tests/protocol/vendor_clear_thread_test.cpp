// SPDX-License-Identifier: Apache-2.0
// KAVU_Clear runs outside the mutex: only the busy flag keeps its exchange from splitting
// another thread's send from its receive.
#include "fake_platform.h"
#include "skf.h"
#include "transport/token_device.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace kavu::test {
namespace {

// The fake with the calls that both threads make guarded; a busy poll yields to the other
// thread instead of spinning on the virtual clock.
class ThreadedFake : public FakePlatform {
public:
  void sleepMs(std::uint32_t ms) override {
    {
      std::lock_guard lock(guard_);
      nowMs += ms;
    }
    std::this_thread::yield();
  }
  std::uint32_t tickCount() override {
    std::lock_guard lock(guard_);
    return nowMs;
  }
  bool passThrough(platform::DriveHandle handle, std::uint8_t* block) override {
    bool ok;
    {
      std::lock_guard lock(guard_);
      ok = FakePlatform::passThrough(handle, block);
    }
    // Give the other thread every chance to slip in between a send and its receive.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    return ok;
  }

private:
  std::mutex guard_;
};

// A token that notices a send arriving before the previous command's answer was fetched.
struct PairCheckingToken {
  bool pending = false;
  std::uint8_t ins = 0;
  std::uint16_t le = 0;
  int violations = 0;

  ScsiReply operator()(const ScsiRequest& request) {
    if (request.cdb.size() != 10 || request.cdb[0] != 0xEF) return ScsiReply{false, 0, {}};
    if (request.cdb[1] == 0x01) {
      if (pending) ++violations;
      pending = true;
      ins = request.cdb[3];
      le = static_cast<std::uint16_t>(request.cdb[8] | request.cdb[9] << 8);
      return ScsiReply{true, 0, {}};
    }
    if (!pending) ++violations;
    pending = false;
    std::vector<std::uint8_t> answer{0, 0};
    if (ins == 0x50) answer.resize(2 + le, 0x5A);
    return ScsiReply{true, 0, answer};
  }
};

TEST(ClearThreads, ClearNeverSplitsAnotherExchange) {
  ThreadedFake fake;
  // The virtual clock runs as fast as the threads poll: no limit on the wait for the busy
  // flag, or a slow turn of the other thread would look like a holder that never lets go.
  fake.environment[platform::kIoTimeoutVariable] = "0";
  platform::install(&fake);
  auto token = std::make_shared<PairCheckingToken>();
  fake.drives['E'] = FakeDrive{platform::kDriveRemovable, platform::DriveOpen::kOk,
                               [token](const ScsiRequest& r) { return (*token)(r); }};
  transport::TokenDevice device;
  ASSERT_EQ(fake.openDrive('E', &device.driveHandle), platform::DriveOpen::kOk);

  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  auto startTogether = [&] {
    ++ready;
    while (ready.load() < 2)
      std::this_thread::yield();
  };
  std::thread clearer([&] {
    startTogether();
    for (int i = 0; i < kRounds; ++i) {
      if (KAVU_Clear(&device, static_cast<ULONG>(i)) != SAR_OK) ++failures;
    }
  });
  std::thread generator([&] {
    startTogether();
    BYTE out[16];
    for (int i = 0; i < kRounds; ++i) {
      if (SKF_GenRandom(&device, out, sizeof out) != SAR_OK) ++failures;
    }
  });
  clearer.join();
  generator.join();
  platform::install(nullptr);

  EXPECT_EQ(token->violations, 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake.requests.size(), 4u * kRounds);
  EXPECT_EQ(fake.exchangeBusy_.load(), 0u);
}

} // namespace
} // namespace kavu::test
