// SPDX-License-Identifier: Apache-2.0
// PIN calls on the wire: the challenge-response, the tries left in a refusal, the fallback of
// the PIN information, and the change and unblock sealed with the verified PIN's key.
#include "app_fixture.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Opens an application on the scripted token and then empties the command log, so token->commands
// starts at index 0 with the first command of the call under test.
class PinWireTest : public AppWireTest {
protected:
  PinWireTest() {
    app = Open();
    ClearCommands();
  }

  // Answers Verify PIN with `status`, everything else as the default token does.
  void RefuseVerify(std::uint16_t status) {
    // The present handler is copied before it is replaced; calling token->answer from inside the
    // new one would call itself without end. Repeated calls nest: the newest status answers 0x18,
    // and other instructions pass down the chain to the first handler.
    auto fallback = token->answer;
    token->answer = [fallback, status](const WireCommand& c) {
      return c.ins() == 0x18 ? Answer(status) : fallback(c);
    };
  }

  HAPPLICATION app = nullptr;
};

TEST_F(PinWireTest, VerifySendsTheChallengeEncryptedUnderThePinKey) {
  // 99 is a marker: on success the count of tries stays as the caller left it.
  ULONG retries = 99;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("123456"), &retries), SAR_OK);
  EXPECT_EQ(retries, 99u);
  // 0x50 fetches the challenge and 0x18 carries the response. The order matters because the
  // response is made from the challenge.
  ASSERT_THAT(token->insSent(), ElementsAre(0x50, 0x18));
  const WireCommand& challenge = token->commands[0];
  // The last four header bytes are two little-endian lengths, data sent and then answer wanted:
  // here 0 and 8.
  EXPECT_EQ(Bytes(challenge.header.begin(), challenge.header.end()),
            (Bytes{0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}));
  const WireCommand& verify = token->commands[1];
  // P2 is 1 for the user and 0 for the administrator. The data length 0x12 is 18: the 2-byte
  // application id and a 16-byte response.
  EXPECT_EQ(Bytes(verify.header.begin(), verify.header.end()),
            (Bytes{0x80, 0x18, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00}));
  Bytes expected = kAppId;
  Bytes response = ReferencePinResponse("123456");
  expected.insert(expected.end(), response.begin(), response.end());
  EXPECT_EQ(verify.data, expected);
}

TEST_F(PinWireTest, OnlyTheFirstSixteenCharactersOfAPinCount) {
  const std::string first16 = "ABCDEFGHIJKLMNOP";
  // The 20-character PIN and its first 16 characters must give the same data. ReferencePinResponse
  // takes no challenge, so the comparison also counts on the token giving the same challenge both
  // times.
  ASSERT_EQ(SKF_VerifyPIN(app, ADMIN_TYPE, const_cast<char*>((first16 + "QRST").c_str()), nullptr),
            SAR_OK);
  ASSERT_EQ(SKF_VerifyPIN(app, ADMIN_TYPE, const_cast<char*>(first16.c_str()), nullptr), SAR_OK);
  auto verifies = token->withIns(0x18);
  ASSERT_EQ(verifies.size(), 2u);
  EXPECT_EQ(verifies[0].p2(), 0);
  EXPECT_EQ(verifies[0].data, verifies[1].data);
  EXPECT_EQ(Bytes(verifies[0].data.begin() + 2, verifies[0].data.end()),
            ReferencePinResponse(first16));
}

TEST_F(PinWireTest, ARefusalGivesTheErrorCodeAndTheTriesLeft) {
  struct Case {
    ULONG type;
    // In a 0x24 status the high byte is the number of tries left: 0x0224 gives 2 and 0x0F24 gives
    // 15. 0x0025 is a locked PIN and reports 0.
    std::uint16_t status;
    ULONG result;
    ULONG triesLeft;
  } cases[] = {
      {USER_TYPE, 0x0224, SAR_PIN_INCORRECT, 2},
      {ADMIN_TYPE, 0x0F24, SAR_PIN_INCORRECT, 15},
      {USER_TYPE, 0x0025, SAR_PIN_LOCKED, 0},
      {7, 0x0124, SAR_PIN_INCORRECT, 1}, // any type but 0 is remembered as the user's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // skf::pinFailure outlives a call, so it is emptied for each row; otherwise the user's flag
    // from the first row would break the check of the other entry in the administrator's row.
    skf::pinFailure = {};
    RefuseVerify(c.status);
    ULONG retries = 99;
    EXPECT_EQ(SKF_VerifyPIN(app, c.type, const_cast<char*>("0000"), &retries), c.result);
    EXPECT_EQ(retries, c.triesLeft);
    const skf::PinFailureEntry& entry =
        c.type == ADMIN_TYPE ? skf::pinFailure.admin : skf::pinFailure.user;
    const skf::PinFailureEntry& other =
        c.type == ADMIN_TYPE ? skf::pinFailure.user : skf::pinFailure.admin;
    EXPECT_TRUE(entry.failed);
    EXPECT_EQ(entry.retries, c.triesLeft);
    EXPECT_FALSE(other.failed);
  }
}

TEST_F(PinWireTest, ASuccessfulVerificationClearsTheFlagAndKeepsTheCount) {
  RefuseVerify(0x0324);
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("bad"), nullptr), SAR_PIN_INCORRECT);
  // The default handler takes over from the refusing one, so the second verification is accepted.
  token->answer = WireToken().answer;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("good"), nullptr), SAR_OK);
  EXPECT_FALSE(skf::pinFailure.user.failed);
  // 3 comes from the high byte of 0x0324. Success clears the flag but not this number, so a reader
  // must look at failed before using retries.
  EXPECT_EQ(skf::pinFailure.user.retries, 3u);
}

TEST_F(PinWireTest, AFailedChallengeIsReturnedUnmaskedAndRemembersNothing) {
  // Every command fails here, the challenge first. The whole status goes into the result,
  // 0x0A000000 + 0x6A82, with no part of it read as a count of tries.
  token->answer = [](const WireCommand&) { return Answer(0x6A82); };
  ULONG retries = 99;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("1"), &retries), 0x0A006A82u);
  EXPECT_EQ(retries, 99u);
  EXPECT_FALSE(skf::pinFailure.user.failed);
  EXPECT_THAT(token->insSent(), ElementsAre(0x50));
}

TEST_F(PinWireTest, AChallengeOfTheWrongLengthIsRefusedBeforeVerifying) {
  // Four bytes come back with a good status where the challenge request asks for 8, so the length
  // alone causes the refusal.
  token->answer = [](const WireCommand&) { return Answer(0, {1, 2, 3, 4}); };
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("1"), nullptr), SAR_FAIL);
  EXPECT_THAT(token->insSent(), ElementsAre(0x50));
}

TEST_F(PinWireTest, PinInfoWidensTheAnswerBytes) {
  // One byte per value, in the order of the output parameters: maximum 10, remaining 7, default
  // flag 1.
  token->answer = [](const WireCommand&) { return Answer(0, {10, 7, 1}); };
  ULONG maxRetries = 0, remaining = 0;
  BOOL isDefault = 0;
  EXPECT_EQ(SKF_GetPINInfo(app, ADMIN_TYPE, &maxRetries, &remaining, &isDefault), SAR_OK);
  EXPECT_EQ(maxRetries, 10u);
  EXPECT_EQ(remaining, 7u);
  EXPECT_EQ(isDefault, 1);
  ASSERT_EQ(token->commands.size(), 1u);
  // P2 is 0 for the administrator; 2 bytes of application id go out and 3 bytes are wanted back.
  EXPECT_EQ(Bytes(token->commands[0].header.begin(), token->commands[0].header.end()),
            (Bytes{0x80, 0x14, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00}));
  EXPECT_EQ(token->commands[0].data, kAppId);
}

TEST_F(PinWireTest, PinInfoFallsBackOnTheRememberedRefusal) {
  // A real refusal fills the user's entry with 2 tries, which the first row below reads back. The
  // administrator's entry must still be empty for the second row.
  RefuseVerify(0x0224);
  ULONG retries = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("bad"), &retries), SAR_PIN_INCORRECT);

  struct Case {
    const char* what;
    ULONG type;
    // With 0x002D the user gets 10, the remembered 2 and 0 with SAR_OK, while the administrator,
    // with nothing remembered, gets SAR_OK and unwritten outputs. Status 0x0001 gives SAR_FAIL,
    // yet still writes 10, 0 and 0.
    std::uint16_t status;
    ULONG result;
    ULONG maxRetries, remaining;
    BOOL isDefault;
  } cases[] = {
      {"user, refused before", USER_TYPE, 0x002D, SAR_OK, 10, 2, 0},
      {"administrator, never refused", ADMIN_TYPE, 0x002D, SAR_OK, 77, 77, 77},
      {"any other failure", USER_TYPE, 0x0001, SAR_FAIL, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    token->answer = [&](const WireCommand&) { return Answer(c.status); };
    // 77 tells an output that was not written from one set to 0.
    ULONG maxRetries = 77, remaining = 77;
    BOOL isDefault = 77;
    EXPECT_EQ(SKF_GetPINInfo(app, c.type, &maxRetries, &remaining, &isDefault), c.result);
    EXPECT_EQ(maxRetries, c.maxRetries);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(isDefault, c.isDefault);
  }
}

TEST_F(PinWireTest, ChangeSealsTheNewPinBlockUnderTheOldPinsKey) {
  ULONG retries = 99;
  ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>("old-pin"),
                          const_cast<char*>("new-pin"), &retries),
            SAR_OK);
  // Verification, then the sealing's own challenge, then the sealed command.
  ASSERT_THAT(token->insSent(), ElementsAre(0x50, 0x18, 0x50, 0x16));
  const WireCommand& change = token->commands[3];
  // Class 0x84 marks the sealed form. 0x16 is 22 data bytes: 2 of application id in clear, the
  // 16-byte encrypted PIN block, and 4 more that this test does not compare.
  EXPECT_EQ(Bytes(change.header.begin(), change.header.end()),
            (Bytes{0x84, 0x16, 0x00, 0x01, 0x16, 0x00, 0x00, 0x00}));
  ASSERT_EQ(change.data.size(), 22u);
  EXPECT_EQ(Bytes(change.data.begin(), change.data.begin() + 2), kAppId);
  Bytes key = ReferencePinKey("old-pin");
  // false selects decryption, so the block must open under the old PIN's key and not the new
  // one's.
  EXPECT_EQ(ReferenceSm4(key, Bytes(change.data.begin() + 2, change.data.begin() + 18), false),
            ReferencePinBlock("new-pin"));
  EXPECT_EQ(CurrentTransportKey(), key);
}

TEST_F(PinWireTest, UnblockVerifiesTheAdministratorThenSealsTheNewUserPin) {
  ASSERT_EQ(
      SKF_UnblockPIN(app, const_cast<char*>("admin-pin"), const_cast<char*>("fresh"), nullptr),
      SAR_OK);
  ASSERT_THAT(token->insSent(), ElementsAre(0x50, 0x18, 0x50, 0x1A));
  // P2 is 0 because the verification is the administrator's, even though the PIN being set is the
  // user's.
  EXPECT_EQ(token->commands[1].p2(), 0);
  EXPECT_EQ(Bytes(token->commands[1].data.begin() + 2, token->commands[1].data.end()),
            ReferencePinResponse("admin-pin"));
  const WireCommand& unblock = token->commands[3];
  EXPECT_EQ(Bytes(unblock.header.begin(), unblock.header.end()),
            (Bytes{0x84, 0x1A, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00}));
  Bytes key = ReferencePinKey("admin-pin");
  EXPECT_EQ(ReferenceSm4(key, Bytes(unblock.data.begin() + 2, unblock.data.begin() + 18), false),
            ReferencePinBlock("fresh"));
  EXPECT_EQ(CurrentTransportKey(), key);
}

TEST_F(PinWireTest, AFailedVerificationStopsChangeAndUnblockWithTheKeyUnchanged) {
  RefuseVerify(0x0424);
  // Taken before any verification, to show below that a refused PIN does not install its key.
  const Bytes initialKey = CurrentTransportKey();
  ULONG retries = 99;
  EXPECT_EQ(
      SKF_ChangePIN(app, ADMIN_TYPE, const_cast<char*>("x"), const_cast<char*>("y"), &retries),
      SAR_PIN_INCORRECT);
  EXPECT_EQ(retries, 4u);
  // Set back to the marker so that the 4 below must come from SKF_UnblockPIN itself.
  retries = 99;
  EXPECT_EQ(SKF_UnblockPIN(app, const_cast<char*>("x"), const_cast<char*>("y"), &retries),
            SAR_PIN_INCORRECT);
  EXPECT_EQ(retries, 4u);
  EXPECT_TRUE(token->withIns(0x16).empty());
  EXPECT_TRUE(token->withIns(0x1A).empty());
  EXPECT_EQ(CurrentTransportKey(), initialKey);
}

TEST_F(PinWireTest, ARefusedChangeHasAlreadyReplacedTheKey) {
  token->answer = [](const WireCommand& c) {
    // The verification and both challenges succeed; the change command alone is refused.
    if (c.ins() == 0x16) return Answer(0x001F);
    return WireToken().answer(c);
  };
  ULONG retries = 0;
  EXPECT_EQ(
      SKF_ChangePIN(app, USER_TYPE, const_cast<char*>("old"), const_cast<char*>("new"), &retries),
      0x0A00001Fu);
  // The verified PIN's key is installed before the sealed command goes out, and a refusal does not
  // put the former one back. A caller cannot take a failed change to mean an unchanged key.
  EXPECT_EQ(CurrentTransportKey(), ReferencePinKey("old"));
}

TEST_F(PinWireTest, ArgumentTestsComeFirst) {
  // An unchanged count at the end shows that the pointer tests come before the mutex is even
  // created.
  const int mutexesBefore = fake->mutexCreates;
  // SKF_ChangePIN needs the pointer for the tries; SKF_VerifyPIN and SKF_UnblockPIN accept null
  // there, as the tests above show.
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>("a"), const_cast<char*>("b"), nullptr),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_UnblockPIN(app, const_cast<char*>("a"), nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetPINInfo(nullptr, USER_TYPE, nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ClearSecureState(nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(token->commands.empty());
  EXPECT_EQ(fake->mutexCreates, mutexesBefore);
  const std::string debug = fake->allDebug();
  for (const char* name : {"SKF_ChangePIN", "SKF_VerifyPIN", "SKF_UnblockPIN", "SKF_GetPINInfo",
                           "SKF_ClearSecureState"}) {
    EXPECT_THAT(debug,
                HasSubstr(std::string(name) + ", warning!! input pointer parameter is NULL"));
  }
}

TEST_F(PinWireTest, UnregisteredHandlesAreRefusedBeforeAnythingIsSent) {
  // app stays non-null, so the null test passes and the missing table entry is what refuses the
  // handle.
  skf::ResetApplicationTable();
  ULONG value = 0;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("a"), &value), 0x0A00002Bu);
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>("a"), const_cast<char*>("b"), &value),
            0x0A00002Bu);
  EXPECT_EQ(SKF_UnblockPIN(app, const_cast<char*>("a"), const_cast<char*>("b"), &value),
            0x0A00002Bu);
  // The null pointer for the default flag does not turn this into SAR_INVALIDPARAMERR: the handle
  // is what gets refused.
  EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &value, &value, nullptr), 0x0A00002Bu);
  EXPECT_TRUE(token->commands.empty());
}

} // namespace
} // namespace kavu::test
