// SPDX-License-Identifier: Apache-2.0
// Insertion and removal events of the token at index 0, and their cancellation, on the fake
// platform's virtual clock.
#include "device_fixture.h"

#include <condition_variable>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <mutex>
#include <thread>

namespace kavu::test {
namespace {

class EventTest : public DeviceTest {
protected:
  struct Outcome {
    ULONG result = 0xFFFFFFFF;
    ULONG event = 0xEE;
    ULONG length = 0;
    std::string name;
  };

  Outcome Wait() {
    Outcome out;
    char name[64];
    std::memset(name, 'x', sizeof name);
    out.length = 7;
    out.result = SKF_WaitForDevEvent(name, &out.length, &out.event);
    out.name.assign(name, strnlen(name, sizeof name));
    return out;
  }

  // Runs `change` once, the first time the virtual clock passes `atMs` from now.
  void At(std::uint32_t atMs, std::function<void()> change) {
    fake->runOnceAfter(atMs, std::move(change));
  }
};

TEST_F(EventTest, RemovalReportsTheNameReadBeforeTheTokenWent) {
  AddToken('E', "AB");
  At(1000, [this] { fake->drives.erase('E'); });
  Outcome out = Wait();
  EXPECT_EQ(out.result, SAR_OK);
  EXPECT_EQ(out.event, DEV_EVENT_REMOVED);
  EXPECT_EQ(out.name, "AB");
  EXPECT_EQ(out.length, 2u);
  EXPECT_TRUE(fake->openDrives.empty());
  EXPECT_THAT(fake->allDebug(), ::testing::HasSubstr("SKF_WaitForDevEvent"));
}

TEST_F(EventTest, InsertionReportsTheNewTokenAndAnEarlierCancelHasNoEffect) {
  ASSERT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  At(2000, [this] { AddToken('E', "CD"); });
  Outcome out = Wait();
  EXPECT_EQ(out.result, SAR_OK);
  EXPECT_EQ(out.event, DEV_EVENT_INSERTED);
  EXPECT_EQ(out.name, "CD");
  EXPECT_EQ(out.length, 2u);
  EXPECT_TRUE(fake->openDrives.empty());
}

TEST_F(EventTest, UnreadableNameOfAnInsertedTokenIsReportedEmpty) {
  At(500, [this] { AddToken('E', "CD")->refuse[0x04] = 0x6A82; });
  Outcome out = Wait();
  EXPECT_EQ(out.result, SAR_OK);
  EXPECT_EQ(out.event, DEV_EVENT_INSERTED);
  EXPECT_EQ(out.name, "");
  EXPECT_EQ(out.length, 0u);
}

TEST_F(EventTest, CancelFromAnotherThreadEndsTheWaitWithFail) {
  // The waiter signals from its pause between polls (the mutex is free then) and goes on only
  // once the other thread has cancelled.
  std::mutex m;
  std::condition_variable cv;
  bool pausing = false, cancelled = false;
  fake->onSleep = [&](std::uint32_t) {
    if (fake->sleeps.back() != 100) return;
    std::unique_lock<std::mutex> lock(m);
    pausing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return cancelled; });
  };
  ULONG cancelResult = 0xFFFFFFFF;
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return pausing; });
    cancelResult = SKF_CancelWaitForDevEvent();
    cancelled = true;
    cv.notify_all();
  });

  Outcome out = Wait();
  canceller.join();
  EXPECT_EQ(cancelResult, SAR_OK);
  EXPECT_EQ(out.result, SAR_FAIL);
  EXPECT_EQ(out.event, 0xEEu);
  EXPECT_EQ(out.name, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(out.length, 128u);
}

} // namespace
} // namespace kavu::test
