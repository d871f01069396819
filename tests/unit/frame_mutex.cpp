// SPDX-License-Identifier: Apache-2.0
// The call frame: getMutexHandle and its descriptor conversion, the mutex held and given back
// on every way out, the NULL-argument message, and no exception crossing an export.
#include "fake_platform.h"
#include "frame/frame.h"
#include "skf.h"

#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using kavu::test::FakePlatformScope;
namespace frame = kavu::frame;

class FrameTest : public ::testing::Test {
protected:
  // The descriptor is kept between calls, so each test has to start without one for its conversion
  // counts to hold.
  void SetUp() override { frame::ForgetSecurityDescriptor(); }
  FakePlatformScope fake;
};

TEST_F(FrameTest, DescriptorIsConvertedOnceThenEveryCallOpensTheMutex) {
  for (int i = 0; i < 3; ++i) {
    kavu::platform::MutexHandle handle = frame::getMutexHandle();
    ASSERT_NE(handle, nullptr);
    // The caller owns the handle that getMutexHandle returns and has to close it.
    fake->closeMutex(handle);
  }
  EXPECT_EQ(fake->convertCalls, 1);
  EXPECT_EQ(fake->mutexCreates, 3);
}

TEST_F(FrameTest, FailedConversionGivesMutexFailedAndIsTriedAgainOnTheNextCall) {
  fake->failDescriptorConversion = true;
  char text[64];
  EXPECT_EQ(KAVU_GetErrorString(SAR_OK, text), SAR_MUTEX_FAILED);
  EXPECT_EQ(KV_OpenDev(), 0u); // even without a mutex
  EXPECT_EQ(frame::getMutexHandle(), nullptr);
  // One attempt each for KAVU_GetErrorString, KV_OpenDev and the direct call: a failure is not
  // remembered.
  EXPECT_EQ(fake->convertCalls, 3);
  EXPECT_EQ(fake->mutexCreates, 0);

  fake->failDescriptorConversion = false;
  EXPECT_EQ(KAVU_GetErrorString(SAR_OK, text), SAR_OK);
  EXPECT_EQ(KV_OpenDev(), 0u);
  EXPECT_EQ(fake->convertCalls, 4); // converted once more, then kept
  EXPECT_EQ(fake->mutexCreates, 2);
  EXPECT_EQ(fake->openMutexHandles(), 0);
}

TEST_F(FrameTest, FailedCreationGivesNoHandleAndKeepsTheDescriptor) {
  fake->failMutexCreation = true;
  EXPECT_EQ(frame::getMutexHandle(), nullptr);
  EXPECT_EQ(KV_OpenDev(), 0u);
  // Two attempts, one conversion: the descriptor from the first is kept although no mutex came of
  // it.
  EXPECT_EQ(fake->convertCalls, 1);
  // Without a handle there is neither a wait nor a release; the hold must not give back what it
  // never took.
  EXPECT_EQ(fake->mutexWaits, 0);
  EXPECT_EQ(fake->mutexReleases, 0);
}

TEST_F(FrameTest, KvOpenDevWaitsReleasesAndCloses) {
  EXPECT_EQ(KV_OpenDev(), 0u);
  EXPECT_EQ(fake->mutexCreates, 1);
  EXPECT_EQ(fake->mutexWaits, 1);
  EXPECT_EQ(fake->mutexReleases, 1);
  EXPECT_EQ(fake->mutexCloses, 1);
  // Despite its name the call sends nothing to a drive; it only passes through the mutex.
  EXPECT_TRUE(fake->requests.empty());
}

TEST_F(FrameTest, ExceptionsBecomeResultCodesAndTheMutexIsStillGivenBack) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*body)();
    std::uint32_t result;
  };
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, SAR_MEMORYERR},
      {"runtime_error", [] { throw std::runtime_error("boom"); }, SAR_FAIL},
      {"int", [] { throw 42; }, SAR_FAIL},
  };
  for (const Case& c : cases) {
    std::uint32_t result = frame::RunExport([&]() -> std::uint32_t {
      // The hold lives inside the callable, so stack unwinding destroys it and gives the mutex
      // back on the way out to RunExport, which yields the result code.
      frame::MutexHold hold;
      // Confirms that the mutex is really held when the body throws; otherwise the counts below
      // would prove nothing about unwinding.
      EXPECT_TRUE(hold);
      c.body();
      return SAR_OK;
    });
    EXPECT_EQ(result, c.result) << c.what;
  }
  EXPECT_EQ(fake->mutexWaits, 3);
  EXPECT_EQ(fake->mutexReleases, 3);
  EXPECT_EQ(fake->openMutexHandles(), 0);
}

TEST_F(FrameTest, NullArgumentMessageAndResult) {
  EXPECT_EQ(frame::NullArgument("SKF_ConnectDev"), SAR_INVALIDPARAMERR);
  ASSERT_EQ(fake->debugMessages.size(), 1u);
  EXPECT_EQ(fake->debugMessages[0],
            "SKF_ConnectDev, warning!! input pointer parameter is NULL, return!! \n");
}

TEST_F(FrameTest, DebugMessageIsFormattedAndCutWithoutOverrun) {
  frame::DebugMessage("CMD = %d , len = %d\n", 0, 48);
  std::string longName(3000, 'x');
  frame::DebugMessage("%s", longName.c_str());
  ASSERT_EQ(fake->debugMessages.size(), 2u);
  EXPECT_EQ(fake->debugMessages[0], "CMD = 0 , len = 48\n");
  // At most 1023 characters get through, so 1977 of the 3000 are dropped without an error.
  EXPECT_EQ(fake->debugMessages[1], std::string(1023, 'x'));
}

} // namespace
