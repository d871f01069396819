// SPDX-License-Identifier: Apache-2.0
// One command out and its answer back: the pass-through blocks, the requested lengths, the
// status, the bounds on what the token sends, the busy flag and the device lock.
#include "platform/pass_through_block.h"
#include "transport_fixture.h"

#include <gtest/gtest.h>

namespace kavu::test {
namespace {

using transport::ApduCommand;
using transport::ExchangeApdu;

// Exchange failures with no usable token status share one code. Token statuses are added to the
// same 0x0A000000 base, as the 6A82 case further down shows.
constexpr std::uint32_t kTransportFailed = 0x0A000003;
constexpr std::uint32_t kTimeOut = 0x0A00000F;

class ExchangeTest : public TransportTest {};

TEST_F(ExchangeTest, GetChallengeBlocksOnTheWire) {
  transport::TokenDevice* device = OpenScripted();
  // Scripted answers start with the two status bytes, low byte first; the eight bytes after them
  // are the data that ExchangeApdu must hand on without the status.
  token->answer({0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});

  Bytes answer;
  ASSERT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0x50, 0x00, 0x00, 8), &answer), 0u);
  EXPECT_EQ(answer, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  ASSERT_EQ(fake->requests.size(), 2u);
  const ScsiRequest& send = fake->requests[0];
  // 0xEF 0x01 marks the send half, then come the four command bytes, the data length and Le, both
  // 16-bit with the low byte first. Here there are no data, and Le is 8.
  EXPECT_EQ(send.cdb, (Bytes{0xEF, 0x01, 0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}));
  EXPECT_EQ(send.dataIn, platform::kDataOut);
  EXPECT_EQ(send.transferLength, 0u);
  EXPECT_TRUE(send.dataOut.empty());
  const ScsiRequest& receive = fake->requests[1];
  EXPECT_EQ(receive.cdb, (Bytes{0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(receive.dataIn, platform::kDataIn);
  // Le 8 plus the two status bytes.
  EXPECT_EQ(receive.transferLength, 10u);

  // Send and receive differ only in CDB, direction, length and data, so the rest of the block is
  // checked alike for both.
  for (const ScsiRequest* r : {&send, &receive}) {
    EXPECT_EQ(r->timeOut, 10000u);
    EXPECT_EQ(r->senseInfoLength, 0u);
    // The sense buffer starts four bytes after the 56-byte sptd, even though its length is given
    // as 0.
    EXPECT_EQ(r->senseInfoOffset, 60u);
    EXPECT_EQ(r->pathId, 0u);
    EXPECT_EQ(r->targetId, 1u);
    EXPECT_EQ(r->lun, 0u);
    platform::PassThroughBlock block = platform::ReadBlock(r->rawBlock.data());
    EXPECT_EQ(block.sptd.Length, 56u);
    EXPECT_EQ(block.sptd.CdbLength, 10u);
    EXPECT_EQ(block.filler, 0u);
    EXPECT_EQ(Bytes(block.sense, block.sense + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(block.tail, block.tail + 4), Bytes(4, 0));
  }
}

TEST_F(ExchangeTest, InquiryBlock) {
  OpenScripted(); // its INQUIRY went out before the requests were cleared
  fake->requests.clear();
  std::int32_t letters[23];
  transport::ListTokenDrives(letters);
  ASSERT_EQ(fake->requests.size(), 1u);
  const ScsiRequest& inquiry = fake->requests[0];
  // The 0x40 in the CDB is the allocation length and must agree with the 64-byte transfer length
  // below.
  EXPECT_EQ(inquiry.cdb, (Bytes{0x12, 0x00, 0x00, 0x00, 0x40, 0x00}));
  EXPECT_EQ(inquiry.dataIn, platform::kDataIn);
  EXPECT_EQ(inquiry.transferLength, 64u);
  // The inquiry uses a far shorter time limit than the 10000 of an exchange and, unlike it, offers
  // room for sense data.
  EXPECT_EQ(inquiry.timeOut, 200u);
  EXPECT_EQ(inquiry.senseInfoLength, 24u);
  EXPECT_EQ(inquiry.senseInfoOffset, 60u);
  EXPECT_EQ(inquiry.targetId, 1u);
}

TEST_F(ExchangeTest, CommandDataGoOutAsTheyAre) {
  transport::TokenDevice* device = OpenScripted();
  token->answer({0x00, 0x00});
  // Le has two different bytes, so swapped byte order would show in the CDB.
  ApduCommand command(0x80, 0x32, 0x01, 0x02, 0x0123);
  // u16 appends the low byte first, so 0x0201 goes out as 01 02. One, two and three bytes make the
  // data length of 6 seen in the CDB.
  command.data().u8(0xAA).u16(0x0201).text("xyz");
  // Filled beforehand, so an empty result proves that the exchange clears old contents when only a
  // status comes back.
  Bytes answer{9};
  ASSERT_EQ(ExchangeApdu(device, command, &answer), 0u);
  EXPECT_TRUE(answer.empty());
  const ScsiRequest& send = fake->requests[0];
  EXPECT_EQ(send.cdb, (Bytes{0xEF, 0x01, 0x80, 0x32, 0x01, 0x02, 0x06, 0x00, 0x23, 0x01}));
  EXPECT_EQ(send.transferLength, 6u);
  EXPECT_EQ(send.dataOut, (Bytes{0xAA, 0x01, 0x02, 'x', 'y', 'z'}));
  EXPECT_EQ(fake->requests[1].transferLength, 0x0125u);
}

TEST_F(ExchangeTest, RequestedLengthForLeZero) {
  const struct {
    std::uint8_t ins;
    std::uint16_t le;
    std::uint32_t requested;
  } cases[] = {{0x04, 0, 290}, {0x02, 0, 258}, {0x50, 0, 258}, {0x04, 16, 18}, {0x02, 1, 3}};
  transport::TokenDevice* device = OpenScripted();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "INS " << int{c.ins} << " Le " << c.le);
    fake->requests.clear();
    token->answer({0x00, 0x00});
    ASSERT_EQ(ExchangeApdu(device, ApduCommand(0x80, c.ins, 0, 0, c.le), nullptr), 0u);
    EXPECT_EQ(fake->requests.at(1).transferLength, c.requested);
  }
}

// The leading status decides the result; data are delivered only with status 0, and the token
// cannot hand over more than was asked for or less than a status.
TEST_F(ExchangeTest, AnswerToResult) {
  const struct {
    const char* name;
    ScsiReply reply;
    std::uint32_t result;
    Bytes delivered;
  } cases[] = {
      {"status only", {true, 0, {0x00, 0x00}}, 0, {}},
      {"status 0 and data", {true, 0, {0x00, 0x00, 0xFF, 0xFF, 0x01}}, 0, {0xFF, 0xFF, 0x01}},
      {"status 6A82", {true, 0, {0x82, 0x6A, 1, 2}}, 0x0A006A82, {}},
      {"status 0324", {true, 0, {0x24, 0x03}}, 0x0A000324, {}},
      {"status 0001", {true, 0, {0x01, 0x00}}, 0x0A000001, {}},
      {"one byte", {true, 0, {0x00}}, kTransportFailed, {}},
      {"nothing", {true, 0, {}}, kTransportFailed, {}},
      {"receive refused", {false, 0, {0x00, 0x00}}, kTransportFailed, {}},
      {"SCSI status not looked at", {true, 2, {0x00, 0x00, 7}}, 0, {7}},
  };
  transport::TokenDevice* device = OpenScripted();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole reply is queued, not just its bytes, so a case can also set the refusal and the
    // SCSI status.
    token->answers.push_back(c.reply);
    // The marker byte must vanish in the failing cases too: the caller never keeps stale data next
    // to an error.
    Bytes answer{0xEE};
    EXPECT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0, 8), &answer), c.result);
    EXPECT_EQ(answer, c.delivered);
    // A flag left set after a failed exchange would make the next one wait.
    EXPECT_EQ(fake->exchangeBusy_.load(), 0u);
  }
}

TEST_F(ExchangeTest, AnswerDataWithoutABufferAreDropped) {
  transport::TokenDevice* device = OpenScripted();
  token->answer({0x00, 0x00, 1, 2, 3});
  EXPECT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0, 8), nullptr), 0u);
}

TEST_F(ExchangeTest, RefusedSendFetchesNoAnswer) {
  transport::TokenDevice* device = OpenScripted();
  // Replaced only after the open, whose own INQUIRY needs a working responder. The send is then
  // the first request refused, and a count of 1 shows that no receive followed.
  fake->drives['E'].responder = [](const ScsiRequest&) { return ScsiReply{false, 0, {}}; };
  Bytes answer;
  EXPECT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0), &answer), kTransportFailed);
  EXPECT_EQ(fake->requests.size(), 1u);
  EXPECT_EQ(fake->exchangeBusy_.load(), 0u);
}

TEST_F(ExchangeTest, ClosedDeviceFailsWithoutScsiTraffic) {
  transport::TokenDevice closed; // all handle slots empty
  Bytes answer;
  EXPECT_EQ(ExchangeApdu(&closed, ApduCommand(0x80, 0x50, 0, 0, 8), &answer), kTransportFailed);
  EXPECT_EQ(ExchangeApdu(&closed, ApduCommand(0x84, 0x50, 0, 0, 8), &answer), kTransportFailed);
  EXPECT_TRUE(fake->requests.empty());
  EXPECT_EQ(fake->exchangeBusy_.load(), 0u);
}

// A system that claims to have transferred more than was asked for is not believed.
class OverlongReceivePlatform : public FakePlatform {
public:
  bool passThrough(platform::DriveHandle handle, std::uint8_t* raw) override {
    if (!FakePlatform::passThrough(handle, raw)) return false;
    platform::PassThroughBlock block = platform::ReadBlock(raw);
    // Only the receive half is altered. The INQUIRY also reads data, and has to stay intact for
    // the open to succeed.
    if (block.sptd.DataIn == platform::kDataIn && block.sptd.Cdb[0] == 0xEF) {
      // Le 2 asks for 4 bytes, so 16 extra exceed the request whatever length the fake reported.
      block.sptd.DataTransferLength += 16;
      // ReadBlock returned a separate block, so the change reaches the caller only when written
      // back into the raw bytes.
      platform::WriteBlock(block, raw);
    }
    return true;
  }
};

TEST(ExchangeBounds, MoreThanRequestedIsRefused) {
  OverlongReceivePlatform overlong;
  platform::install(&overlong);
  transport::ResetTransportState();
  auto token = std::make_shared<ScriptedToken>();
  overlong.drives['E'] = {platform::kDriveRemovable, platform::DriveOpen::kOk,
                          ScriptedResponder(token)};
  transport::TokenDevice* device = nullptr;
  ASSERT_EQ(transport::OpenTokenByLetter('E', &device), 0u);
  token->answer({0x00, 0x00, 1, 2});
  Bytes answer;
  EXPECT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0, 2), &answer), kTransportFailed);
  EXPECT_TRUE(answer.empty());
  // The device is freed while the platform that opened its drive is still installed. The platform
  // is a local object, so it must be uninstalled before it goes out of scope.
  transport::FreeTokenDevice(device);
  platform::install(nullptr);
}

// The busy flag names its owner process: a live owner is waited for (within the I/O limit,
// after which the exchange fails as a transport failure without touching the token), an owner
// that ended is taken over at once.
TEST_F(ExchangeTest, BusyFlag) {
  transport::TokenDevice* device = OpenScripted();
  constexpr platform::ProcessId kOther = 0x0003000000000777ull;
  const struct {
    const char* name;
    bool ended;
    std::size_t freedAfter; // sleeps until the owner lets go; 0: never
    const char* limit;      // KAVU_SKF_IO_TIMEOUT_MS; nullptr: unset
    std::uint32_t result;
    std::size_t sleeps;
  } cases[] = {
      {"live owner lets go", false, 3, nullptr, 0, 3},
      {"owner ended", true, 0, nullptr, 0, 0},
      {"live owner past the default limit", false, 0, nullptr, kTransportFailed, 30000},
      {"live owner past a short limit", false, 0, "250", kTransportFailed, 250},
      {"not a number: the default", false, 0, "1s", kTransportFailed, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->environment.clear();
    if (c.limit != nullptr) fake->environment[platform::kIoTimeoutVariable] = c.limit;
    fake->endedProcesses.clear();
    if (c.ended) fake->endedProcesses.insert(kOther);
    fake->busyOwner_ = kOther;
    fake->exchangeBusy_ = 1;
    fake->sleeps.clear();
    fake->requests.clear();
    token->answers.clear();
    token->answer({0x00, 0x00});
    fake->onSleep = [this, &c](std::uint32_t) {
      if (fake->sleeps.size() == c.freedAfter) {
        fake->busyOwner_ = 0;
        fake->exchangeBusy_ = 0;
      }
    };
    EXPECT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0), nullptr), c.result);
    EXPECT_EQ(fake->sleeps.size(), c.sleeps);
    EXPECT_EQ(fake->requests.size(), c.result == 0 ? 2u : 0u);
    if (c.result == 0) {
      EXPECT_EQ(fake->busyOwner_.load(), 0u);
      EXPECT_EQ(fake->exchangeBusy_.load(), 0u);
    } else {
      EXPECT_EQ(fake->busyOwner_.load(), kOther) << "a live owner's flag stays its own";
    }
  }
  fake->onSleep = nullptr;
}

// While the exchange runs the flag is 1 and names this process.
TEST_F(ExchangeTest, BusyFlagNamesItsOwnerDuringTheExchange) {
  transport::TokenDevice* device = OpenScripted();
  std::vector<std::pair<std::uint32_t, platform::ProcessId>> seen;
  fake->drives['E'].responder = [this, &seen](const ScsiRequest&) {
    seen.emplace_back(fake->exchangeBusy_.load(), fake->busyOwner_.load());
    return ScsiReply{true, 0, {0x00, 0x00}};
  };
  EXPECT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0), nullptr), 0u);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [busy, owner] : seen) {
    EXPECT_EQ(busy, 1u);
    EXPECT_EQ(owner, fake->self);
  }
  EXPECT_EQ(fake->busyOwner_.load(), 0u);
}

// The lock of SKF_LockDev: no wait for its owner, a lapse once its time limit has run out
// (also while waiting, and whoever locked), the lock of an ended process dropped, and a
// bounded wait for a lock that does not lapse.
TEST_F(ExchangeTest, DeviceLock) {
  transport::TokenDevice* device = OpenScripted();
  const auto self = reinterpret_cast<std::uintptr_t>(device);
  constexpr std::uintptr_t kOther = 0x7777;
  const platform::ProcessId us = fake->self;
  constexpr platform::ProcessId kThem = 0x0004000000000999ull;
  constexpr platform::ProcessId kGone = 0x0005000000000998ull;
  fake->endedProcesses = {kGone};
  const struct {
    const char* name;
    std::uintptr_t owner;
    platform::ProcessId process;
    std::uint32_t timeout;
    std::uint32_t startAgo; // lockStartTick this many ms ago; 0: none
    std::uint32_t result;
    std::size_t sleeps;
    bool cleared;
  } cases[] = {
      {"no lock", 0, 0, 0, 0, 0, 0, false},
      {"own lock", self, us, 0, 0, 0, 0, false},
      {"own lock, limit not reached", self, us, 5000, 100, 0, 0, false},
      {"own lock past its limit", self, us, 5000, 6000, 0, 0, true},
      {"other device past the limit", kOther, us, 5000, 6000, 0, 0, true},
      {"other device, lapses while waiting", kOther, us, 50, 10, 0, 40, true},
      {"other process, lapses while waiting", kOther, kThem, 200, 10, 0, 190, true},
      {"same address in another process", self, kThem, 100, 1, 0, 99, true},
      {"ended process, no limit", kOther, kGone, 0, 10, 0, 0, true},
      {"other device without a limit", kOther, us, 0, 10, kTimeOut, transport::kLockWaitLimitMs,
       false},
      {"other process without a limit", kOther, kThem, 0, 0, kTimeOut, transport::kLockWaitLimitMs,
       false},
      {"no process named, no limit", kOther, 0, 0, 0, kTimeOut, transport::kLockWaitLimitMs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->lockOwner_ = c.owner;
    fake->lockProcess_ = c.process;
    fake->lockTimeout_ = c.timeout;
    fake->lockStartTick_ = c.startAgo == 0 ? 0 : fake->nowMs - c.startAgo;
    fake->sleeps.clear();
    fake->requests.clear();
    token->answers.clear();
    token->answer({0x00, 0x00});
    EXPECT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0), nullptr), c.result);
    EXPECT_EQ(fake->sleeps.size(), c.sleeps);
    EXPECT_EQ(fake->requests.size(), c.result == 0 ? 2u : 0u);
    if (c.cleared) {
      EXPECT_EQ(fake->lockOwner_.load(), 0u);
      EXPECT_EQ(fake->lockProcess_.load(), 0u);
      EXPECT_EQ(fake->lockTimeout_.load(), 0u);
      EXPECT_EQ(fake->lockStartTick_.load(), 0u);
    } else {
      EXPECT_EQ(fake->lockOwner_.load(), c.owner);
    }
  }
}

// Outside the mutex (KAVU_Clear) a lapsed or orphaned lock is looked past, not cleared: the
// words belong to those who hold the mutex.
TEST_F(ExchangeTest, OutsideTheMutexTheLockWordsStay) {
  transport::TokenDevice* device = OpenScripted();
  constexpr platform::ProcessId kGone = 0x0005000000000998ull;
  fake->endedProcesses = {kGone};
  fake->lockOwner_ = 0x7777;
  fake->lockProcess_ = kGone;
  token->answer({0x00, 0x00});
  EXPECT_EQ(transport::ExchangeApduOutsideMutex(device, ApduCommand(0x80, 0x07, 0, 0), nullptr),
            0u);
  EXPECT_TRUE(fake->sleeps.empty());
  EXPECT_EQ(fake->lockOwner_.load(), 0x7777u);
  EXPECT_EQ(fake->lockProcess_.load(), kGone);
}

// KAVU_Clear runs outside the mutex, so the lock may be released while it waits.
TEST_F(ExchangeTest, LockReleasedDuringTheWait) {
  transport::TokenDevice* device = OpenScripted();
  token->answer({0x00, 0x00});
  fake->lockOwner_ = 0x7777;
  fake->onSleep = [this](std::uint32_t) {
    if (fake->sleeps.size() == 5) fake->lockOwner_ = 0;
  };
  // The owner is read again after each sleep, so the exchange goes ahead right after the fifth
  // instead of waiting out the limit.
  EXPECT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0xEE, 0, 0), nullptr), 0u);
  EXPECT_EQ(fake->sleeps.size(), 5u);
}

// The tick count comes round to 0 every 49.7 days: a lock's limit and the waits' own limits
// count on across it.
TEST_F(ExchangeTest, TimeLimitsCountAcrossTheWrapOfTheTickCount) {
  transport::TokenDevice* device = OpenScripted();
  constexpr platform::ProcessId kThem = 0x0004000000000999ull;
  const struct {
    const char* name;
    std::uint32_t lockTimeout; // a lock of another process taken 20 ms ago; 0: no lock
    bool lockLimited;
    bool busy; // another live process holds the busy flag throughout
    std::uint32_t result;
    std::size_t sleeps;
  } cases[] = {
      {"lock of 50 ms taken before the wrap", 50, true, false, 0, 30},
      {"lock without a limit", 1, false, false, kTimeOut, transport::kLockWaitLimitMs},
      {"busy flag past the I/O limit", 0, false, true, kTransportFailed, 500},
  };
  fake->environment[platform::kIoTimeoutVariable] = "500";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->nowMs = 0xFFFFFFF0u; // 16 ms before the wrap
    fake->lockOwner_ = c.lockTimeout != 0 ? 0x7777 : 0;
    fake->lockProcess_ = kThem;
    fake->lockTimeout_ = c.lockLimited ? c.lockTimeout : 0;
    fake->lockStartTick_ = fake->nowMs - 20;
    fake->busyOwner_ = c.busy ? kThem : platform::kNoProcess;
    fake->sleeps.clear();
    token->answers.clear();
    token->answer({0x00, 0x00});
    EXPECT_EQ(ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0), nullptr), c.result);
    EXPECT_EQ(fake->sleeps.size(), c.sleeps);
    EXPECT_LT(fake->nowMs, 0x80000000u) << "the count came round";
  }
  fake->busyOwner_ = platform::kNoProcess;
  fake->lockOwner_ = 0;
}

TEST_F(ExchangeTest, CommandLongerThanLcCanCountIsRefused) {
  transport::TokenDevice* device = OpenScripted();
  ApduCommand command(0x80, 0x36, 0, 0);
  // 0x10000 is one more than the 16-bit length field can hold; cut to 16 bits it would read as 0,
  // so the command is refused before any request.
  command.setData(Bytes(0x10000, 0x5A));
  EXPECT_EQ(ExchangeApdu(device, command, nullptr), kTransportFailed);
  EXPECT_TRUE(fake->requests.empty());
}

} // namespace
} // namespace kavu::test
