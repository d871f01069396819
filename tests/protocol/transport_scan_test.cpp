// SPDX-License-Identifier: Apache-2.0
// Finding tokens among the drives: the ascending driver list, the descending open by index, the
// retry and the switch to the relay when a drive refuses us.
#include "frame/frame.h"
#include "transport/relay.h"
#include "transport_fixture.h"

#include <gtest/gtest.h>

namespace kavu::test {
namespace {

using platform::DriveOpen;
using transport::TokenDevice;

constexpr std::uint32_t kFail = 0x0A000001;

class ScanTest : public TransportTest {
protected:
  // Tokens on E: and F:, a plain USB stick on G:.
  ScanTest() {
    fake->drives['E'] = {platform::kDriveRemovable, DriveOpen::kOk, InquiryOnly("Kavu    ")};
    fake->drives['F'] = {platform::kDriveCdRom, DriveOpen::kOk, InquiryOnly("Kavu    ")};
    fake->drives['G'] = {platform::kDriveRemovable, DriveOpen::kOk, InquiryOnly("SanDisk ")};
  }

  char LetterOf(const TokenDevice* device) { return fake->openDrives.at(device->driveHandle); }
  std::size_t InquiriesOn(char letter) {
    std::size_t n = 0;
    for (const ScsiRequest& r : fake->requestsWithOpcode(0x12))
      n += r.letter == letter;
    return n;
  }
};

TEST_F(ScanTest, DriverListIsAscendingAndClosesEveryDrive) {
  std::int32_t letters[23] = {};
  EXPECT_EQ(transport::ListTokenDrives(letters), 2u);
  EXPECT_EQ(letters[0], 'E');
  EXPECT_EQ(letters[1], 'F');
  EXPECT_EQ(letters[2], 0);
  EXPECT_EQ(InquiriesOn('G'), 1u);
  EXPECT_TRUE(fake->openDrives.empty());
  EXPECT_EQ(fake->driveOpens, 3);
}

TEST_F(ScanTest, IndexCountsFromZDownAndFreeClosesTheDrive) {
  const struct {
    std::uint32_t index;
    char letter;
  } cases[] = {{0, 'F'}, {1, 'E'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    TokenDevice* device = nullptr;
    ASSERT_EQ(transport::OpenTokenByIndex(c.index, &device), 0u);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->recordTag, 1u);
    EXPECT_EQ(LetterOf(device), c.letter);
    EXPECT_EQ(fake->openDrives.size(), 1u); // the drives passed over are closed again
    EXPECT_EQ(transport::FreeTokenDevice(device), 1);
    EXPECT_TRUE(fake->openDrives.empty());
  }
  EXPECT_EQ(InquiriesOn('G'), 2u);
}

TEST_F(ScanTest, NoTokenAtTheIndexFailsAfterTwoAttempts200MsApart) {
  TokenDevice* device = nullptr;
  EXPECT_EQ(transport::OpenTokenByIndex(2, &device), kFail);
  fake->requests.clear();
  fake->sleeps.clear();

  EXPECT_EQ(transport::OpenTokenWithRetry(2, &device), 0);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(fake->sleeps, std::vector<std::uint32_t>{200});
  EXPECT_EQ(InquiriesOn('G'), 2u);
  EXPECT_TRUE(fake->openDrives.empty());
  EXPECT_EQ(transport::relayMode, 0u);
  EXPECT_EQ(fake->relayConnects, 0);
}

TEST_F(ScanTest, RetryOpensWhenTheTokenAppearsDuringThePause) {
  fake->drives.erase('E');
  fake->drives.erase('F');
  fake->onSleep = [this](std::uint32_t) {
    fake->drives['E'] = {platform::kDriveRemovable, DriveOpen::kOk, InquiryOnly("Kavu    ")};
  };
  TokenDevice* device = nullptr;
  ASSERT_EQ(transport::OpenTokenWithRetry(0, &device), 1);
  EXPECT_EQ(LetterOf(device), 'E');
  EXPECT_EQ(fake->sleeps, std::vector<std::uint32_t>{200});
  transport::FreeTokenDevice(device);
}

// Only removable and CD-ROM drives whose vendor identification starts with "Kavu" are tokens.
TEST_F(ScanTest, WhatCountsAsAToken) {
  const struct {
    const char* name;
    std::uint32_t type;
    Responder responder;
    bool token;
  } cases[] = {
      {"vendor Kavu with more after it", platform::kDriveRemovable, InquiryOnly("KavuXYZW"), true},
      {"lower case", platform::kDriveRemovable, InquiryOnly("kavu    "), false},
      {"upper case", platform::kDriveRemovable, InquiryOnly("KAVU    "), false},
      {"failed INQUIRY", platform::kDriveRemovable,
       [](const ScsiRequest&) {
         return ScsiReply{false, 0, {}};
       },
       false},
      {"fixed disk", platform::kDriveFixed, InquiryOnly("Kavu    "), false},
      {"network drive", platform::kDriveRemote, InquiryOnly("Kavu    "), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->drives.clear();
    fake->driveOpens = 0;
    fake->drives['H'] = {c.type, DriveOpen::kOk, c.responder};
    std::int32_t letters[23] = {};
    EXPECT_EQ(transport::ListTokenDrives(letters), c.token ? 1u : 0u);
    TokenDevice* device = nullptr;
    EXPECT_EQ(transport::OpenTokenByLetter('H', &device), c.token ? 0u : kFail);
    if (c.token) transport::FreeTokenDevice(device);
    EXPECT_TRUE(fake->openDrives.empty());
    const bool candidate = c.type == platform::kDriveRemovable;
    EXPECT_EQ(fake->driveOpens, candidate ? 2 : 0); // fixed and remote drives are never opened
  }
}

TEST_F(ScanTest, AccessDeniedSwitchesTheIndexOpenToTheRelay) {
  fake->drives['G'].open = DriveOpen::kAccessDenied;

  // G: comes first going down from Z, so E: and F: are not even tried.
  TokenDevice* device = nullptr;
  EXPECT_EQ(transport::OpenTokenByIndex(1, &device), frame::kDeviceAccessDenied);
  EXPECT_EQ(fake->driveOpens, 0);

  Bytes openReply;
  ByteWriter(&openReply).u8(0xA2).zeros(3).u32(0x51).u32(1).zeros(4);
  fake->relayScript.push_back({platform::PipeConnect::kConnected, true, true, openReply});
  ASSERT_EQ(transport::OpenTokenWithRetry(1, &device), 1);
  EXPECT_EQ(transport::relayMode, 1u);
  EXPECT_EQ(device->driveHandle, 0x51u);
  ASSERT_EQ(fake->relayRequests.size(), 1u);
  EXPECT_EQ(fake->relayRequests[0], (Bytes{0xC2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The letter operations never use the relay: they skip or fail on G:.
  std::int32_t letters[23] = {};
  EXPECT_EQ(transport::ListTokenDrives(letters), 2u);
  TokenDevice* byLetter = nullptr;
  EXPECT_EQ(transport::OpenTokenByLetter('G', &byLetter), kFail);
  EXPECT_EQ(fake->relayConnects, 1);

  fake->relayScript.push_back({platform::PipeConnect::kConnected, true, true, {0xA4}});
  transport::FreeTokenDevice(device);
}

// A first attempt refused by a drive and failed by the relay, then a direct second attempt:
// the process is back in direct mode, as the record it hands out needs.
TEST_F(ScanTest, DirectSecondAttemptAfterRelayedFirstLeavesDirectMode) {
  fake->drives['G'].open = DriveOpen::kAccessDenied;
  fake->onSleep = [this](std::uint32_t) { fake->drives['G'].open = DriveOpen::kOk; };
  TokenDevice* device = nullptr;
  ASSERT_EQ(transport::OpenTokenWithRetry(0, &device), 1); // no relay client: its open fails
  EXPECT_EQ(LetterOf(device), 'F');
  EXPECT_EQ(transport::relayMode, 0u);

  // Released as a drive, not through the relay.
  transport::FreeTokenDevice(device);
  EXPECT_TRUE(fake->openDrives.empty());
  EXPECT_EQ(fake->relayConnects, 1);
}

TEST_F(ScanTest, FreeOfNoRecordDoesNothing) {
  EXPECT_EQ(transport::FreeTokenDevice(nullptr), 1);
  EXPECT_EQ(transport::FreeTokenDevice(reinterpret_cast<TokenDevice*>(platform::kNoDriveHandle)),
            1);
  EXPECT_EQ(fake->driveCloses, 0);
}

} // namespace
} // namespace kavu::test
