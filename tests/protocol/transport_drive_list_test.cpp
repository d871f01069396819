// SPDX-License-Identifier: Apache-2.0
// The two exports that work on drive letters, in their frame.
#include "skf.h"
#include "transport_fixture.h"

#include <gtest/gtest.h>

namespace kavu::test {
namespace {

using platform::DriveOpen;

class DriveListTest : public TransportTest {
protected:
  DriveListTest() {
    fake->drives['E'] = {platform::kDriveRemovable, DriveOpen::kOk, InquiryOnly("Kavu    ")};
    fake->drives['F'] = {platform::kDriveCdRom, DriveOpen::kOk, InquiryOnly("Kavu    ")};
    fake->drives['G'] = {platform::kDriveRemovable, DriveOpen::kAccessDenied, {}};
  }
};

TEST_F(DriveListTest, ListsTokenLettersAndSkipsARefusedDrive) {
  ULONG letters[23];
  std::fill(std::begin(letters), std::end(letters), 0xAAAAAAAAu);
  EXPECT_EQ(SKF_GetUkeyDriverList(letters), 2u);
  EXPECT_EQ(letters[0], ULONG{'E'});
  EXPECT_EQ(letters[1], ULONG{'F'});
  EXPECT_EQ(letters[2], 0xAAAAAAAAu); // nothing written past the count
  EXPECT_EQ(fake->relayConnects, 0);
  EXPECT_EQ(fake->openMutexHandles(), 0);
  EXPECT_EQ(fake->mutexWaits, 1);
}

// The handle is the record's full address: a 32-bit store would leave the high half of the
// caller's variable as it was.
TEST_F(DriveListTest, OpenUKeyHandsOutThePointerWideRecord) {
  DEVHANDLE handle = reinterpret_cast<DEVHANDLE>(~std::uintptr_t{0} - 0x5555);
  ASSERT_EQ(SKF_OpenUKey('F', &handle), SAR_OK);
  auto* device = static_cast<transport::TokenDevice*>(handle);
  EXPECT_EQ(device->recordTag, 1u);
  EXPECT_EQ(fake->openDrives.at(device->driveHandle), 'F');
  transport::FreeTokenDevice(device);
  EXPECT_TRUE(fake->openDrives.empty());
}

TEST_F(DriveListTest, OpenUKeyFailures) {
  fake->drives['A'] = {platform::kDriveRemovable, DriveOpen::kOk, InquiryOnly("Kavu    ")};
  const struct {
    ULONG letter;
    ULONG result;
  } cases[] = {
      {'G', SAR_FAIL},            // refused open: no relay here
      {'H', SAR_FAIL},            // no such drive
      {'e', SAR_INVALIDPARAMERR}, // lower case
      {'@', SAR_INVALIDPARAMERR}, // below 'A'
      {'[', SAR_INVALIDPARAMERR}, // above 'Z'
      {'E' + 0x100, SAR_INVALIDPARAMERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter);
    DEVHANDLE handle = nullptr;
    EXPECT_EQ(SKF_OpenUKey(c.letter, &handle), c.result);
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(fake->relayConnects, 0);
  EXPECT_TRUE(fake->openDrives.empty());
  EXPECT_TRUE(fake->debugMessages.empty()); // bad arguments are refused without a message

  DEVHANDLE a = nullptr;
  ASSERT_EQ(SKF_OpenUKey('A', &a), SAR_OK); // A: counts when it is a removable token
  transport::FreeTokenDevice(static_cast<transport::TokenDevice*>(a));
}

TEST_F(DriveListTest, ArgumentAndMutexFailures) {
  EXPECT_EQ(SKF_GetUkeyDriverList(nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_OpenUKey('E', nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(fake->mutexCreates, 0);
  EXPECT_TRUE(fake->debugMessages.empty());

  fake->failMutexCreation = true;
  ULONG letters[23] = {};
  DEVHANDLE handle = nullptr;
  EXPECT_EQ(SKF_GetUkeyDriverList(letters), SAR_MUTEX_FAILED);
  EXPECT_EQ(SKF_OpenUKey('E', &handle), SAR_MUTEX_FAILED);
  EXPECT_EQ(fake->driveOpens, 0);
}

} // namespace
} // namespace kavu::test
