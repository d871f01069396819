// SPDX-License-Identifier: Apache-2.0
// Application calls on the wire: the create record, open and delete with their names, the
// two modes of the list, and what happens before anything is sent.
#include "app_fixture.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ApplicationWireTest : public AppWireTest {};

TEST_F(ApplicationWireTest, CreateSendsTheRecordThenOpensTheNewApplication) {
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(device, const_cast<char*>("WALLET"), const_cast<char*>("admin1"),
                                  5, const_cast<char*>("user22"), 7, SECURE_USER_ACCOUNT, &app),
            SAR_OK);
  ASSERT_NE(app, nullptr);
  // One export call makes two commands: 0x20 creates, then 0x26 opens, which is where the returned
  // handle gets its identifier.
  ASSERT_THAT(token->insSent(), ElementsAre(0x20, 0x26));

  const WireCommand& create = token->commands[0];
  // The length fields are sent low byte first, so 0x60, 0x00 announces the 96 bytes of the record
  // and the last two bytes ask for no answer data.
  EXPECT_EQ(Bytes(create.header.begin(), create.header.end()),
            (Bytes{0x80, 0x20, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00}));
  // The record starts as zeros, so every byte not set below, padding after the texts included, is
  // checked to be zero. The name has bytes 0 to 47, the PINs 16 bytes each from 48 and 68, and
  // each retry count follows its PIN at 64 and 84.
  Bytes expected(96, 0);
  std::memcpy(expected.data(), "WALLET", 6);
  std::memcpy(expected.data() + 48, "admin1", 6);
  expected[64] = 5;
  std::memcpy(expected.data() + 68, "user22", 6);
  expected[84] = 7;
  // SECURE_USER_ACCOUNT appears as 0x10 at byte 88, and the three bytes from 92 hold 0x10 as well;
  // byte 95 stays zero.
  expected[88] = 0x10;
  expected[92] = 0x10;
  expected[93] = 0x10;
  expected[94] = 0x10;
  EXPECT_EQ(create.data, expected);

  const WireCommand& open = token->commands[1];
  // The name's length, 6, goes out without a terminator, and 0x0A asks for ten answer bytes: eight
  // in front and the two of the identifier.
  EXPECT_EQ(Bytes(open.header.begin(), open.header.end()),
            (Bytes{0x80, 0x26, 0x00, 0x00, 0x06, 0x00, 0x0A, 0x00}));
  EXPECT_EQ(open.data, Bytes({'W', 'A', 'L', 'L', 'E', 'T'}));

  // The handle is registered and carries the identifier in the order received.
  auto* record = skf::LookupApplication(app);
  ASSERT_NE(record, nullptr);
  // The first byte received is the low one: 0x34, 0x12 becomes 0x1234.
  EXPECT_EQ(record->applicationId & 0xFF, kAppId[0]);
  EXPECT_EQ(record->applicationId >> 8, kAppId[1]);
  EXPECT_EQ(record->device, device);
  // This handle did not come from the fixture's Open, so the destructor does not know it and the
  // test has to close it.
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

TEST_F(ApplicationWireTest, CreateRefusesTextsItsFieldsCannotHoldWithoutSendingAnything) {
  // Each pair sits on either side of a limit. A 48-byte name field holds 47 characters and a
  // terminator, and a 16-byte PIN field holds 15 and a terminator.
  const std::string name47(47, 'n'), name48(48, 'n'), pin15(15, 'p'), pin16(16, 'p');
  struct Case {
    std::string name, admin, user;
    ULONG result;
  } cases[] = {
      {name48, "admin", "user", SAR_INVALIDPARAMERR},
      {"A", pin16, "user", SAR_PIN_LEN_RANGE},
      {"A", "admin", pin16, SAR_PIN_LEN_RANGE},
      {name47, pin15, pin15, SAR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    ClearCommands();
    // Counted afresh for each case, since ClearCommands leaves the mutex counter alone and an
    // accepted create would raise it.
    const int mutexesBefore = fake->mutexCreates;
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(
                  device, const_cast<char*>(c.name.c_str()), const_cast<char*>(c.admin.c_str()), 3,
                  const_cast<char*>(c.user.c_str()), 3, SECURE_ANYONE_ACCOUNT, &app),
              c.result);
    if (c.result != SAR_OK) {
      // The lengths are checked before the mutex is created, so a refusal leaves no trace on the
      // wire or in the mutex count.
      EXPECT_TRUE(token->commands.empty());
      EXPECT_EQ(fake->mutexCreates, mutexesBefore);
      EXPECT_EQ(app, nullptr);
    } else {
      // The longest texts keep their terminators in the record.
      ASSERT_EQ(token->withIns(0x20).size(), 1u);
      const Bytes data = token->withIns(0x20)[0].data;
      // With 47 characters the name ends at byte 46, so byte 47 must be its NUL; likewise the
      // 15-character PINs end just before bytes 63 and 83.
      EXPECT_EQ(data[47], 0);
      EXPECT_EQ(data[48 + 15], 0);
      EXPECT_EQ(data[68 + 15], 0);
      EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
    }
  }
}

TEST_F(ApplicationWireTest, RefusedCreateOpensNothing) {
  // Every command gets this status, so an open sent after the refused create would show up in the
  // list of instructions below.
  token->answer = [](const WireCommand&) { return Answer(0x002C); };
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(device, const_cast<char*>("A"), const_cast<char*>("1"), 3,
                                  const_cast<char*>("2"), 3, 0xFF, &app),
            SAR_APPLICATION_EXISTS);
  EXPECT_THAT(token->insSent(), ElementsAre(0x20));
  EXPECT_EQ(app, nullptr);
}

TEST_F(ApplicationWireTest, OpenAndDeleteRefuseAnEmptyNameAfterTakingTheMutex) {
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_OpenApplication(device, const_cast<char*>(""), &app), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteApplication(device, const_cast<char*>("")), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(token->commands.empty());
  EXPECT_EQ(app, nullptr);
  // One mutex for each of the two calls: an empty name is refused later than a null one, which
  // never gets this far. No handle may remain open on this early return.
  EXPECT_EQ(fake->mutexCreates, 2);
  EXPECT_EQ(fake->openMutexHandles(), 0);
  // The warning about null pointers belongs to null arguments; an empty name is refused silently.
  EXPECT_TRUE(fake->debugMessages.empty());
}

TEST_F(ApplicationWireTest, NullArgumentsGiveTheMessageAndTakeNoMutex) {
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_OpenApplication(device, nullptr, &app), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteApplication(nullptr, const_cast<char*>("A")), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EnumApplication(nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
  // Only the administrator PIN is null here, so one missing text among valid arguments is enough
  // for the refusal.
  EXPECT_EQ(SKF_CreateApplication(device, const_cast<char*>("A"), nullptr, 3,
                                  const_cast<char*>("2"), 3, 0xFF, &app),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CloseApplication(nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(fake->mutexCreates, 0);
  EXPECT_TRUE(token->commands.empty());
  const std::string debug = fake->allDebug();
  for (const char* name : {"SKF_OpenApplication", "SKF_DeleteApplication", "SKF_EnumApplication",
                           "SKF_CreateApplication", "SKF_CloseApplication"}) {
    // The text is compared to its last character, including the space before the newline.
    EXPECT_THAT(debug, HasSubstr(std::string(name) +
                                 ", warning!! input pointer parameter is NULL, return!! \n"));
  }
}

TEST_F(ApplicationWireTest, RefusedOrShortOpenProducesNoHandle) {
  // The second answer reports success but carries nine data bytes instead of ten, so half of the
  // identifier is missing and the open must fail.
  struct Case {
    Bytes answer;
    ULONG result;
  } cases[] = {
      {Answer(0x002E), SAR_APPLICATION_NOT_EXISTS},
      {Answer(0, {0, 0, 0, 0, 0, 0, 0, 0, 0x34}), SAR_FAIL},
  };
  for (const Case& c : cases) {
    token->answer = [&](const WireCommand&) { return c.answer; };
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(device, const_cast<char*>("A"), &app), c.result);
    EXPECT_EQ(app, nullptr);
  }
  // Neither failure may leave a registration behind, or a later lookup could find a record that
  // was never handed out.
  for (const skf::ApplicationSlot& slot : skf::applicationTable)
    EXPECT_EQ(slot.handle, nullptr);
}

TEST_F(ApplicationWireTest, DeleteSendsTheNameWithoutTerminator) {
  EXPECT_EQ(SKF_DeleteApplication(device, const_cast<char*>("OLD")), SAR_OK);
  ASSERT_EQ(token->commands.size(), 1u);
  // Length 3 covers just the letters of OLD; a terminator would make it 4.
  EXPECT_EQ(Bytes(token->commands[0].header.begin(), token->commands[0].header.end()),
            (Bytes{0x80, 0x24, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(token->commands[0].data, Bytes({'O', 'L', 'D'}));
}

TEST_F(ApplicationWireTest, CloseTracesItsEntryAndFreesTheSlot) {
  HAPPLICATION app = Open();
  // The test closes the handle itself, so the fixture must not do so again.
  Forget(app);
  ClearCommands();
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
  // ClearCommands emptied the messages after the open, so the first one here comes from the close.
  EXPECT_EQ(fake->debugMessages.front(), "SKF_CloseApplication\n");
  EXPECT_TRUE(token->commands.empty());
  EXPECT_EQ(skf::LookupApplication(app), nullptr);
}

// The list modes: the size given in chooses between reporting the size and copying.
TEST_F(ApplicationWireTest, EnumReportsTheSizeOrCopiesTheList) {
  // Two names, AB and C, each with its NUL, and one more NUL to end the list: six bytes, the size
  // most cases report.
  const Bytes list = {'A', 'B', 0, 'C', 0, 0};
  // A size of 0, or one from 2048 up, asks for the size alone and leaves even a supplied buffer
  // untouched. The other sizes here ask for a copy, where a null buffer still gets the size. A
  // refusal by the token counts as an empty list in size mode but as SAR_FAIL in copy mode.
  struct Case {
    const char* what;
    Bytes answer;
    ULONG sizeIn;
    bool buffer;
    ULONG result;
    ULONG sizeOut;
    Bytes copied; // the buffer's first bytes afterwards
  } cases[] = {
      {"size mode", Answer(0, list), 0, true, SAR_OK, 6, {0xEE, 0xEE}},
      {"size mode from 2048 up", Answer(0, list), 2048, true, SAR_OK, 6, {0xEE, 0xEE}},
      {"size mode, refused", Answer(0x0001), 0, false, SAR_OK, 0, {0xEE}},
      {"size mode, two bytes count as none", Answer(0, {'A', 0}), 0, false, SAR_OK, 0, {0xEE}},
      {"size mode, final NUL missing", Answer(0, {'A', 'B', 0}), 0, true, SAR_OK, 4, {0xEE}},
      {"copy mode without a buffer, final NULs missing",
       Answer(0, {'A', 'B', 0, 'C'}),
       1,
       false,
       SAR_OK,
       6,
       {0xEE}},
      {"copy mode", Answer(0, list), 100, true, SAR_OK, 6, list},
      {"copy mode, bytes after the double NUL",
       Answer(0, {'A', 0, 0, 'Z'}),
       100,
       true,
       SAR_OK,
       3,
       {'A', 0, 0, 'Z'}},
      {"copy mode, no buffer", Answer(0, list), 1, false, SAR_OK, 6, {0xEE}},
      {"copy mode, refused", Answer(0x0001), 100, true, SAR_FAIL, 0, {0xEE}},
      {"copy mode, empty list", Answer(0), 100, true, SAR_OK, 2, {0, 0, 0xEE}},
      {"copy mode, final NUL missing",
       Answer(0, {'A', 'B', 0}),
       100,
       true,
       SAR_OK,
       4,
       {'A', 'B', 0, 0, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearCommands();
    token->answer = [&](const WireCommand&) { return c.answer; };
    // The 0xEE filling shows which bytes were written: an expected 0xEE after the copied bytes
    // proves that the copy stopped there.
    Bytes buffer(1024, 0xEE);
    ULONG size = c.sizeIn;
    EXPECT_EQ(SKF_EnumApplication(
                  device, c.buffer ? reinterpret_cast<char*>(buffer.data()) : nullptr, &size),
              c.result);
    EXPECT_EQ(size, c.sizeOut);
    // This may reach past the reported size. For A, NUL, NUL, Z the size is 3, yet the fourth byte
    // arrives in the buffer too.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.copied.size()), c.copied);
    ASSERT_EQ(token->commands.size(), 1u);
    // The request is the same in both modes: no data, and 0x0400, or 1024, answer bytes wanted.
    // The size the caller gives never reaches the wire.
    EXPECT_EQ(Bytes(token->commands[0].header.begin(), token->commands[0].header.end()),
              (Bytes{0x80, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}));
  }
}

// A list answer of `size` bytes: names of nine letters with single NULs between them, and
// `finalNuls` (0, 1 or 2) NUL bytes at its end, the first pair of NULs being there if anywhere.
Bytes ListOf(std::size_t size, int finalNuls) {
  // Needs a size of at least 3, because the last three bytes are set by index from the end.
  Bytes list(size);
  for (std::size_t i = 0; i < size; ++i)
    list[i] = i % 10 == 9 ? 0 : static_cast<std::uint8_t>('a' + i % 26);
  list[size - 1] = finalNuls >= 1 ? 0 : 'z';
  list[size - 2] = finalNuls >= 2 ? 0 : 'y';
  // A letter here keeps a separator from landing right before the final NULs and forming a pair
  // too early. In a list of 1022 bytes, index 1019 would otherwise be a separator.
  list[size - 3] = 'x';
  return list;
}

// Whatever the answer lacks at its end, the caller's buffer gets a list with its double NUL and
// never more than the 1024 bytes it holds; the size reported reaches to the double NUL.
TEST_F(ApplicationWireTest, EnumHandsOutTheListWithItsDoubleNulWithinTheBuffer) {
  // The sizes surround the limit of 1024. A list without final NULs needs two more bytes, so 1022
  // just fits and 1023 would need 1025 and is refused. With one NUL present, 1023 still fits and
  // 1024 does not.
  struct Case {
    std::size_t size;
    int finalNuls;
    ULONG result;
    ULONG sizeOut; // after the call; 100 (the size given in) when the call writes nothing
  } cases[] = {
      {1024, 2, SAR_OK, 1024}, {1024, 1, SAR_FAIL, 100}, {1024, 0, SAR_FAIL, 100},
      {1023, 2, SAR_OK, 1023}, {1023, 1, SAR_OK, 1024},  {1023, 0, SAR_FAIL, 100},
      {1022, 1, SAR_OK, 1023}, {1022, 0, SAR_OK, 1024},  {3, 0, SAR_OK, 5},
      {4, 1, SAR_OK, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.finalNuls << " final NULs");
    const Bytes list = ListOf(c.size, c.finalNuls);
    token->answer = [&](const WireCommand&) { return Answer(0, list); };
    // Longer than the 1024 bytes the call may fill, so that a write beyond them lands in bytes the
    // test can inspect.
    Bytes buffer(1100, 0xEE);
    // 100 selects copy mode, and on a refusal it must still be there afterwards.
    ULONG size = 100;
    EXPECT_EQ(SKF_EnumApplication(device, reinterpret_cast<char*>(buffer.data()), &size), c.result);
    EXPECT_EQ(size, c.sizeOut);
    if (c.result != SAR_OK) {
      EXPECT_EQ(buffer, Bytes(1100, 0xEE)) << "a refused answer writes nothing";
      continue;
    }
    Bytes expected = list;
    // Growing the list with zeros adds just the NULs the answer lacked: two for 1022 bytes without
    // any, none when both were sent.
    expected.resize(c.sizeOut, 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.sizeOut), expected);
    EXPECT_EQ(buffer[c.sizeOut - 2], 0);
    EXPECT_EQ(buffer[c.sizeOut - 1], 0);
    // The 76 bytes past the limit must keep their filling.
    EXPECT_EQ(Bytes(buffer.begin() + 1024, buffer.end()), Bytes(76, 0xEE));

    // As standard clients call it: the size first, then a buffer of exactly that size, which
    // the copy, NULs added, stays inside.
    ULONG asked = 0;
    ASSERT_EQ(SKF_EnumApplication(device, nullptr, &asked), SAR_OK);
    EXPECT_EQ(asked, c.sizeOut);
    // Eight guard bytes follow the size that was asked for, so even one NUL added beyond it would
    // be seen.
    Bytes exact(asked + 8, 0xEE);
    ULONG given = asked;
    // The size from the first call, between 5 and 1024 in these cases, selects copy mode, and both
    // calls must agree on it.
    ASSERT_EQ(SKF_EnumApplication(device, reinterpret_cast<char*>(exact.data()), &given), SAR_OK);
    EXPECT_EQ(given, c.sizeOut);
    EXPECT_EQ(Bytes(exact.begin() + asked, exact.end()), Bytes(8, 0xEE));
  }
}

} // namespace
} // namespace kavu::test
