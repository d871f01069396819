// SPDX-License-Identifier: Apache-2.0
// The table of open applications: free slots first, then the slot whose age has run out, and
// what a displaced handle can still do.
#include "app_fixture.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;

// An unused slot reads as age 0. The default count covers the whole table, and a smaller one keeps
// an expected list short.
std::vector<int> Ages(std::size_t count = skf::kApplicationSlots) {
  std::vector<int> ages;
  for (std::size_t i = 0; i < count; ++i)
    ages.push_back(skf::applicationTable[i].age);
  return ages;
}

class ApplicationTableTest : public ::testing::Test {
protected:
  // The table is global and holds pointers into records, so it is emptied before and after each
  // test; otherwise entries would outlive the array they point to.
  ApplicationTableTest() { skf::ResetApplicationTable(); }
  ~ApplicationTableTest() override { skf::ResetApplicationTable(); }
  // Sixteen records fill the table and four more push earlier ones out. Their addresses serve as
  // the handles.
  std::array<skf::ApplicationRecord, 20> records{};
};

TEST_F(ApplicationTableTest, ARegistrationAgesTheSlotsItPassesOnTheWayToAFreeOne) {
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(skf::RegisterApplication(&records[i]), i);
  // A new entry starts at 16 and each later registration takes one from every occupied slot it
  // passes, so slot 0, passed three times, is at 13.
  EXPECT_THAT(Ages(5), ElementsAre(13, 14, 15, 16, 0));

  skf::UnregisterApplication(&records[1]);
  EXPECT_EQ(skf::RegisterApplication(&records[4]), 1);
  // The search stops at freed slot 1: slot 0 drops from 13 to 12, while slots 2 and 3 are not
  // reached and keep 15 and 16.
  EXPECT_THAT(Ages(5), ElementsAre(12, 16, 15, 16, 0));
  EXPECT_EQ(skf::LookupApplication(&records[1]), nullptr);
  EXPECT_EQ(skf::LookupApplication(&records[4]), &records[4]);
}

TEST_F(ApplicationTableTest, AFullTableGivesTheOldestSlotAway) {
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(skf::RegisterApplication(&records[i]), i);
  // In steady use every open ages every slot, so the slots give way in the order filled.
  for (int i = 16; i < 20; ++i) {
    // After sixteen registrations slot i has age i + 1. The seventeenth brings slot 0 from 1 to 0
    // and takes it, leaving slot 1 at 1 for the next.
    EXPECT_EQ(skf::RegisterApplication(&records[i]), i - 16);
    EXPECT_EQ(skf::LookupApplication(&records[i - 16]), nullptr);
    EXPECT_EQ(skf::LookupApplication(&records[i]), &records[i]);
  }
}

TEST_F(ApplicationTableTest, WithoutAnAgedSlotTheNewHandleStaysUnregistered) {
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(skf::RegisterApplication(&records[i]), i);
  for (skf::ApplicationSlot& slot : skf::applicationTable)
    slot.age = 5;
  // The failed search still ages what it passes, so all sixteen slots go from 5 to 4.
  EXPECT_EQ(skf::RegisterApplication(&records[16]), -1);
  EXPECT_EQ(skf::LookupApplication(&records[16]), nullptr);
  EXPECT_THAT(Ages(), ::testing::Each(4));
}

class DisplacementTest : public AppWireTest {};

TEST_F(DisplacementTest, TheSeventeenthOpenDisplacesTheFirstHandle) {
  std::vector<HAPPLICATION> handles;
  for (int i = 0; i < 17; ++i)
    handles.push_back(Open());
  EXPECT_EQ(skf::applicationTable[0].handle, handles[16]);
  EXPECT_EQ(skf::LookupApplication(handles[0]), nullptr);
  for (int i = 1; i < 17; ++i)
    EXPECT_NE(skf::LookupApplication(handles[i]), nullptr);

  ClearCommands();
  // 99 is a marker: the refused call must leave the caller's retry count as it was.
  ULONG retries = 99;
  EXPECT_EQ(SKF_VerifyPIN(handles[0], USER_TYPE, const_cast<char*>("1234"), &retries), 0x0A00002Bu);
  EXPECT_EQ(retries, 99u);
  EXPECT_TRUE(token->commands.empty());

  // Logging out and closing need no table entry.
  EXPECT_EQ(SKF_ClearSecureState(handles[0]), SAR_OK);
  ASSERT_EQ(token->commands.size(), 1u);
  EXPECT_EQ(Bytes(token->commands[0].header.begin(), token->commands[0].header.end()),
            (Bytes{0x80, 0x1C, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(token->commands[0].data, kAppId);

  // Taken off the fixture's list first, because the destructor would otherwise close the same
  // handle again.
  Forget(handles[0]);
  EXPECT_EQ(SKF_CloseApplication(handles[0]), SAR_OK);
  // Slot 0 now belongs to the seventeenth handle, so closing the displaced one must not clear it.
  EXPECT_EQ(skf::applicationTable[0].handle, handles[16]);
}

} // namespace
} // namespace kavu::test
