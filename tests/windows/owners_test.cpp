// The owners of the busy flag and of the lock in the DLL's shared section, with real
// processes: a process terminated while it holds either holds nobody back, and a process is
// known by its id and its start.
#include "platform/pass_through_block.h"
#include "platform/win32/win32_platform.h"
#include "transport/exchange.h"
#include "win_test.h"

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

// Takes the lock without a time limit, says so, and never lets go.
KAVU_CHILD_MODE(holdlock) {
  if (args.size() != 1) return 90;
  HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, args[0].c_str());
  if (held == nullptr) return 91;
  static transport::TokenDevice device;
  transport::LockDevice(&device, 0);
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
