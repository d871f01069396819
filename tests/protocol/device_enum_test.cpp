// SPDX-License-Identifier: Apache-2.0
// Enumeration, connection and presence against model tokens on the fake platform.
#include "device_fixture.h"

#include <algorithm>
#include <cstring>
#include <gmock/gmock.h>
#include <string>

namespace kavu::test {
namespace {

using ::testing::HasSubstr;

// Places model tokens on drive letters, where the highest letter is index 0, and checks which of
// them the library lists, connects to or reports as present. An enumeration with flag 1 scans the
// indices and records the tokens it finds in devicePresent; one with flag 0 visits only the
// recorded ones, so a test has to run the first kind before the second. Lists are compared as raw
// bytes of a given size because they contain NUL characters. Many tests also check that no drive
// stays open after the call.
std::string ListBytes(const char* list, ULONG size) {
  return std::string(list, size);
}

class EnumTest : public DeviceTest {};

TEST_F(EnumTest, ListsNamesInScanOrderWithSizeAndSizeOnlyCall) {
  AddToken('F', "AB"); // index 0
  AddToken('E', "C");  // index 1

  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  // Each name takes its length plus a terminator and the list ends with one more NUL: 3 for AB, 2
  // for C and 1 make 6.
  EXPECT_EQ(size, 6u);
  EXPECT_TRUE(skf::devicePresent[0] && skf::devicePresent[1]);
  EXPECT_FALSE(skf::devicePresent[2]);
  EXPECT_TRUE(fake->openDrives.empty());

  char list[16];
  std::memset(list, 'x', sizeof list);
  // The size goes in as 0 and the list is still written in full, so it does not act as the
  // capacity of the buffer.
  size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
  EXPECT_EQ(size, 6u);
  // Seven bytes are compared for a list of six; the last must still be the fill character.
  EXPECT_EQ(ListBytes(list, 7), std::string("AB\0C\0\0x", 7));
}

TEST_F(EnumTest, NothingToListFailsWithSize256AndBufferUntouched) {
  struct Case {
    const char* what;
    BOOL present;
    bool attachToken;
  } cases[] = {
      {"no token attached", TRUE, false},
      {"flag 0 before any flag-1 enumeration", FALSE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the presence flags of the case before, so that the flag-0 case really starts with
    // none set.
    ResetState();
    fake->drives.clear();
    if (c.attachToken) AddToken('E', "AB");
    char list[8];
    std::memset(list, 'x', sizeof list);
    ULONG size = 7;
    EXPECT_EQ(SKF_EnumDev(c.present, list, &size), SAR_FAIL);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(ListBytes(list, 8), "xxxxxxxx");
  }
}

TEST_F(EnumTest, FlagZeroListsOnlyTokensStillThereAndForgetsTheRest) {
  AddToken('F', "AB");
  AddToken('E', "C");
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);

  fake->drives.erase('E');
  char list[16] = {};
  ASSERT_EQ(SKF_EnumDev(FALSE, list, &size), SAR_OK);
  EXPECT_EQ(ListBytes(list, size), std::string("AB\0\0", 4));
  EXPECT_FALSE(skf::devicePresent[1]);

  // A token attached again is not visited by flag-0 enumerations any more.
  AddToken('E', "C");
  ASSERT_EQ(SKF_EnumDev(FALSE, list, &size), SAR_OK);
  EXPECT_EQ(ListBytes(list, size), std::string("AB\0\0", 4));
}

TEST_F(EnumTest, FailedNameQueryStopsAFullEnumerationButIsSkippedInAPresenceOne) {
  AddToken('G', "A");
  auto second = AddToken('F', "B");
  auto third = AddToken('E', "C");
  char list[16] = {};
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
  // Three one-letter names: 3 * 2 + 1 = 7.
  ASSERT_EQ(size, 7u);

  // Flag 0: the token that will not give its name is left out, the one after it listed, and
  // its flag stays because it still opens.
  second->refuse[0x04] = 0x6A82;
  ASSERT_EQ(SKF_EnumDev(FALSE, list, &size), SAR_OK);
  EXPECT_EQ(ListBytes(list, size), std::string("A\0C\0\0", 5));
  EXPECT_TRUE(skf::devicePresent[1]);

  // Flag 1: the list ends before it and later indices are not visited.
  second->answerData[0x04] = Bytes(100, 0x41); // too short to hold the serial number
  // A refusal takes precedence over answerData in the model, so it has to go before the short
  // answer can be given.
  second->refuse.clear();
  const std::size_t thirdSeen = third->commands.size();
  // The call still returns SAR_OK; a caller cannot tell from the result that the list was cut
  // short.
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
  EXPECT_EQ(ListBytes(list, size), std::string("A\0\0", 3));
  EXPECT_EQ(third->commands.size(), thirdSeen);
  EXPECT_TRUE(fake->openDrives.empty());
}

TEST_F(EnumTest, MutexFailureLeavesSize256) {
  AddToken('E', "AB");
  fake->failMutexCreation = true;
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_MUTEX_FAILED);
  // The size is already 256 when the mutex fails, and no request has reached a drive.
  EXPECT_EQ(size, 256u);
  EXPECT_TRUE(fake->requests.empty());
}

TEST_F(EnumTest, FullThirtyTwoCharacterNamesFillTheLongestList) {
  const std::string name(32, 'N');
  // Ten letters, Z down to Q, occupy all ten indices that the library visits.
  for (char letter = 'Z'; letter > 'Z' - 10; --letter)
    AddToken(letter, name);
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  // 10 * (32 + 1) + 1 = 331, which also gives the 11 NULs counted below.
  EXPECT_EQ(size, 331u);
  std::string list(331, 'x');
  ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\0'), 11);
  EXPECT_EQ(list.substr(0, 33), name + '\0');
}

class ConnectTest : public DeviceTest {};

TEST_F(ConnectTest, NameMatchIsExactAndClearsPinRefusals) {
  AddToken('F', "AB");
  AddToken('E', "Cd");
  skf::pinFailure.admin = {true, 3};
  skf::pinFailure.user = {true, 5};

  // A recognisable non-null value, to show that a failed connect does not write the handle.
  DEVHANDLE device = reinterpret_cast<DEVHANDLE>(0x1);
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("cd"), &device), SAR_UNKNOWNERR);
  EXPECT_EQ(device, reinterpret_cast<DEVHANDLE>(0x1));
  EXPECT_TRUE(fake->openDrives.empty());
  // The failed attempt leaves the recorded PIN refusals alone; only the successful connect below
  // clears them.
  EXPECT_TRUE(skf::pinFailure.admin.failed);

  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("Cd"), &device), SAR_OK);
  // One open drive remains, that of the match. The token at index 0 was opened first and must have
  // been closed again when its name differed.
  ASSERT_EQ(fake->openDrives.size(), 1u);
  EXPECT_EQ(fake->openDrives.begin()->second, 'E');
  EXPECT_FALSE(skf::pinFailure.admin.failed);
  EXPECT_FALSE(skf::pinFailure.user.failed);
  // Only the failed marks are cleared; the retry counts keep their values.
  EXPECT_EQ(skf::pinFailure.admin.retries, 3u);
  EXPECT_EQ(skf::pinFailure.user.retries, 5u);
  EXPECT_THAT(fake->allDebug(), HasSubstr("SKF_ConnectDev"));

  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
  EXPECT_TRUE(fake->openDrives.empty());
}

TEST_F(ConnectTest, ConnectStopsAtTheFirstIndexThatDoesNotOpen) {
  AddToken('F', "AB");
  DEVHANDLE device = nullptr;
  fake->sleeps.clear();
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("XY"), &device), SAR_UNKNOWNERR);
  // Index 1 is tried twice with one pause; index 2 is never tried.
  EXPECT_EQ(fake->sleeps, std::vector<std::uint32_t>{200});
}

TEST_F(ConnectTest, LabelNameCarriesTheOneBasedIndex) {
  // Both tokens carry the same label, so only the appended index tells them apart: ABC1 is index 0
  // and ABC2 is index 1. The bare label matches neither.
  AddToken('F', "first", "ABC");
  AddToken('E', "second", "ABC");
  skf::pinFailure.user = {true, 2};

  DEVHANDLE device = nullptr;
  EXPECT_EQ(SKF_ConnectSpecLabelDev(const_cast<char*>("ABC"), &device), SAR_UNKNOWNERR);
  ASSERT_EQ(SKF_ConnectSpecLabelDev(const_cast<char*>("ABC2"), &device), SAR_OK);
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
  // The serial number field has 32 bytes and need not end in a NUL, so it is copied with its size
  // first and then cut at the first NUL.
  EXPECT_STREQ(std::string(info.SerialNumber, 32).c_str(), "second");
  // Connecting by label keeps the recorded PIN refusal, unlike SKF_ConnectDev.
  EXPECT_TRUE(skf::pinFailure.user.failed);
  SKF_DisConnectDev(device);

  ASSERT_EQ(SKF_ConnectSpecLabelDev(const_cast<char*>("ABC1"), &device), SAR_OK);
  ASSERT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
  EXPECT_STREQ(std::string(info.SerialNumber, 32).c_str(), "first");
  SKF_DisConnectDev(device);
}

TEST_F(ConnectTest, ThirtyTwoByteNameWithoutTerminatorMatches) {
  // 32 characters fill the serial number field completely, so the comparison cannot rely on a
  // terminator in the token's answer.
  const std::string name(32, 'Q');
  AddToken('E', name);
  DEVHANDLE device = Connect(name.c_str());
  SKF_DisConnectDev(device);
}

class DevStateTest : public DeviceTest {};

TEST_F(DevStateTest, PresentAfterDeviceAuthenticationWithTheDefaultKey) {
  auto token = AddToken('E', "AB");
  ULONG state = 99;
  ASSERT_EQ(SKF_GetDevState(const_cast<char*>("AB"), &state), SAR_OK);
  EXPECT_EQ(state, DEV_PRESENT_STATE);
  ASSERT_EQ(token->withIns(0x10).size(), 1u);
  // The model's key is the library's default, so this proves both the key used and the block built
  // from the token's challenge.
  EXPECT_EQ(token->withIns(0x10)[0].data, token->expectedAuth(token->devAuthKey));
  EXPECT_TRUE(fake->openDrives.empty());
}

TEST_F(DevStateTest, UnknownNameVisitsAllTenIndicesAndIsAbsent) {
  auto token = AddToken('E', "AB");
  ULONG state = 99;
  fake->sleeps.clear();
  ASSERT_EQ(SKF_GetDevState(const_cast<char*>("XY"), &state), SAR_OK);
  EXPECT_EQ(state, DEV_ABSENT_STATE);
  // The token was authenticated to and asked for its name once each before the search moved on to
  // the empty indices.
  EXPECT_EQ(token->withIns(0x10).size(), 1u);
  EXPECT_EQ(token->withIns(0x04).size(), 1u);
  // Nine empty indices, two attempts and one pause each.
  EXPECT_EQ(std::count(fake->sleeps.begin(), fake->sleeps.end(), 200u), 9);
}

TEST_F(DevStateTest, TokenWithAnotherAuthenticationKeyReportsAbsent) {
  auto token = AddToken('E', "AB");
  // With another key the model answers the authentication command with a status. The query itself
  // still succeeds, reports the token as absent and never asks for its name.
  token->devAuthKey = Bytes(16, 0x5A);
  ULONG state = 99;
  ASSERT_EQ(SKF_GetDevState(const_cast<char*>("AB"), &state), SAR_OK);
  EXPECT_EQ(state, DEV_ABSENT_STATE);
  EXPECT_TRUE(token->withIns(0x04).empty());
}

TEST_F(DevStateTest, MutexFailureLeavesStateUnknown) {
  fake->failMutexCreation = true;
  ULONG state = 99;
  EXPECT_EQ(SKF_GetDevState(const_cast<char*>("AB"), &state), SAR_MUTEX_FAILED);
  // The 99 is gone: the state is set to unknown before the mutex is tried, so a failed call does
  // not leave the caller's old value.
  EXPECT_EQ(state, DEV_UNKNOW_STATE);
}

} // namespace
} // namespace kavu::test
