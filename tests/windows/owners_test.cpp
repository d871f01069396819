// SPDX-License-Identifier: Apache-2.0
// The owners of the busy flag and of the lock in the DLL's shared section, with real
// processes: a process terminated while it holds either holds nobody back, and a process is
// known by its id and its start.
#include "platform/pass_through_block.h"
#include "platform/win32/win32_platform.h"
#include "transport/exchange.h"
#include "win_test.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace kavu {
namespace {

using wintest::Process;
using wintest::StartChild;

constexpr DWORD kGenerousMs = 60000;

platform::Platform& Backend() {
  return platform::backend();
}

// The real shared section and processes, with a drive that answers every command at once.
class AnsweringDrive : public platform::win32::Win32Platform {
public:
  bool passThrough(platform::DriveHandle, std::uint8_t* raw) override {
    platform::PassThroughBlock block = platform::ReadBlock(raw);
    if (block.sptd.DataIn == platform::kDataIn) {
      std::memset(platform::DataBufferOf(block), 0, 2); // status 0, no data
      block.sptd.DataTransferLength = 2;
      platform::WriteBlock(block, raw);
    }
    return true;
  }
};

// Takes the busy flag as an exchange does, says so, and never lets go.
KAVU_CHILD_MODE(holdbusy) {
  if (args.size() != 1) return 90;
  HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, args[0].c_str());
  if (held == nullptr) return 91;
  platform::ProcessId none = platform::kNoProcess;
  if (!Backend().busyOwner().compare_exchange_strong(none, Backend().currentProcess())) return 92;
  Backend().exchangeBusy().store(1);
  SetEvent(held);
  Sleep(INFINITE);
  return 0;
}

constexpr std::uint32_t kLongLockMs = 600000;

// Takes the lock for longer than any test runs, says so, and never lets go.
KAVU_CHILD_MODE(holdlock) {
  if (args.size() != 1) return 90;
  HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, args[0].c_str());
  if (held == nullptr) return 91;
  static transport::TokenDevice device;
  transport::LockDevice(&device, kLongLockMs);
  SetEvent(held);
  Sleep(INFINITE);
  return 0;
}

TEST(Win32Owners, ATerminatedHolderOfTheBusyFlagOrTheLockHoldsNobodyBack) {
  for (const char* mode : {"holdbusy", "holdlock"}) {
    SCOPED_TRACE(mode);
    const std::string heldName =
        std::string("Local\\kavu-owner-") + mode + std::to_string(GetCurrentProcessId());
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, heldName.c_str());
    ASSERT_NE(held, nullptr);
    Process holder = StartChild(mode, {heldName});
    ASSERT_TRUE(holder);
    ASSERT_EQ(WaitForSingleObject(held, kGenerousMs), WAIT_OBJECT_0);
    const bool busy = std::string(mode) == "holdbusy";
    const platform::ProcessId owner =
        busy ? Backend().busyOwner().load() : Backend().lockProcess().load();
    EXPECT_EQ(static_cast<DWORD>(owner & 0xFFFFFFFFu), GetProcessId(holder.handle()));
    EXPECT_TRUE(Backend().processAlive(owner));
    if (!busy) {
      // The lock's limit and start are shared as well: every process can tell its lapse.
      EXPECT_EQ(Backend().lockTimeout().load(), kLongLockMs);
      EXPECT_LT(GetTickCount() - Backend().lockStartTick().load(), kGenerousMs);
    }

    holder.terminate();
    holder.wait(kGenerousMs);
    EXPECT_FALSE(Backend().processAlive(owner));

    AnsweringDrive drive;
    platform::install(&drive);
    transport::TokenDevice device;
    device.driveHandle = 1;
    std::uint32_t result = 0xFFFFFFFF;
    // A lock that held others back would give up only after 10 s, a busy flag not at all.
    EXPECT_TRUE(wintest::FinishesWithin(5000, [&] {
      result = transport::ExchangeApdu(&device, transport::ApduCommand(0x80, 0x10, 0, 0), nullptr);
    }));
    platform::install(nullptr);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Backend().busyOwner().load(), platform::kNoProcess);
    EXPECT_EQ(Backend().lockOwner().load(), 0u);
    Backend().exchangeBusy().store(0);
    CloseHandle(held);
  }
}

// Takes the mutex and sets the busy flag in the name of the process args[1] gives (in hex;
// "self" for this one), says so, and never lets go.
KAVU_CHILD_MODE(holdmutexbusy) {
  if (args.size() != 2) return 90;
  HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, args[0].c_str());
  platform::MutexHandle mutex = Backend().createNamedMutex();
  if (held == nullptr || mutex == nullptr) return 91;
  Backend().waitMutex(mutex);
  Backend().busyOwner().store(args[1] == "self" ? Backend().currentProcess()
                                                : std::stoull(args[1], nullptr, 16));
  Backend().exchangeBusy().store(1);
  SetEvent(held);
  Sleep(INFINITE);
  return 0;
}

// The owner of the mutex terminated while the busy flag is set: the abandoned mutex frees the
// flag when it names the terminated process, and keeps it when a live process holds it
// (KAVU_Clear runs outside the mutex).
TEST(Win32Owners, AnAbandonedMutexFreesOnlyTheBusyFlagOfTheDead) {
  const platform::ProcessId self = Backend().currentProcess();
  for (bool liveOwner : {false, true}) {
    SCOPED_TRACE(liveOwner);
    const std::string heldName = "Local\\kavu-abandoned-" + std::to_string(liveOwner) +
                                 std::to_string(GetCurrentProcessId());
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, heldName.c_str());
    ASSERT_NE(held, nullptr);
    char owner[17];
    std::snprintf(owner, sizeof owner, "%016llx", static_cast<unsigned long long>(self));
    Process holder = StartChild("holdmutexbusy", {heldName, liveOwner ? owner : "self"});
    ASSERT_TRUE(holder);
    ASSERT_EQ(WaitForSingleObject(held, kGenerousMs), WAIT_OBJECT_0);
    // Held open here, the mutex outlives its owner and is handed over abandoned (with no
    // handle left it would go, and the next call would make a new one).
    platform::MutexHandle mutex = Backend().createNamedMutex();
    ASSERT_NE(mutex, nullptr);
    holder.terminate();
    holder.wait(kGenerousMs);
    EXPECT_TRUE(wintest::FinishesWithin(kGenerousMs, [mutex] {
      Backend().waitMutex(mutex);
      Backend().releaseMutex(mutex);
    }));
    Backend().closeMutex(mutex);
    EXPECT_EQ(Backend().busyOwner().load(), liveOwner ? self : platform::kNoProcess);
    EXPECT_EQ(Backend().exchangeBusy().load(), liveOwner ? 1u : 0u);
    Backend().busyOwner().store(platform::kNoProcess);
    Backend().exchangeBusy().store(0);
    CloseHandle(held);
  }
}

TEST(Win32Owners, AProcessIsKnownByItsIdAndItsStart) {
  const platform::ProcessId self = Backend().currentProcess();
  EXPECT_EQ(static_cast<DWORD>(self & 0xFFFFFFFFu), GetCurrentProcessId());
  EXPECT_NE(self >> 32, 0u);
  EXPECT_TRUE(Backend().processAlive(self));
  EXPECT_FALSE(Backend().processAlive(self ^ (platform::ProcessId{1} << 40))) << "another start";
  EXPECT_FALSE(Backend().processAlive(platform::kNoProcess));
}

} // namespace
} // namespace kavu
