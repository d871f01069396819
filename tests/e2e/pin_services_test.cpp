// SPDX-License-Identifier: Apache-2.0
// PINs against the software token: tries counting down to a lock, the PIN information and its
// fallback, change and unblock under secure messaging, long PINs and logging out.
#include "app_e2e_fixture.h"

namespace kavu::test {
namespace {

struct PinInfo {
  ULONG maxRetries = 77;
  ULONG remaining = 77;
  BOOL isDefault = 77;
  bool operator==(const PinInfo&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PinInfo& info) {
  return out << "{max " << info.maxRetries << ", left " << info.remaining << ", default "
             << info.isDefault << "}";
}

class PinServicesTest : public TokenE2eTest {
protected:
  PinServicesTest() { app = Create("APP", 5, 3); }

  PinInfo Info(ULONG type, ULONG expected = SAR_OK) {
    PinInfo info;
    EXPECT_EQ(SKF_GetPINInfo(app, type, &info.maxRetries, &info.remaining, &info.isDefault),
              expected);
    return info;
  }

  HAPPLICATION app = nullptr;
};

TEST_F(PinServicesTest, WrongPinsCountDownToALock) {
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 3, TRUE}));
  ULONG retries = 99;
  EXPECT_EQ(Verify(app, USER_TYPE, "wrong", &retries), SAR_PIN_INCORRECT);
  EXPECT_EQ(retries, 2u);
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 2, TRUE}));
  EXPECT_EQ(Verify(app, USER_TYPE, "wrong", &retries), SAR_PIN_INCORRECT);
  EXPECT_EQ(retries, 1u);
  EXPECT_EQ(Verify(app, USER_TYPE, "wrong", &retries), SAR_PIN_LOCKED);
  EXPECT_EQ(retries, 0u);
  // Locked: even the right PIN is refused.
  EXPECT_EQ(Verify(app, USER_TYPE, kUserPin, &retries), SAR_PIN_LOCKED);
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 0, TRUE}));
}

TEST_F(PinServicesTest, ARightPinRestoresTheTries) {
  ULONG retries = 0;
  EXPECT_EQ(Verify(app, USER_TYPE, "wrong", &retries), SAR_PIN_INCORRECT);
  EXPECT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 3, TRUE}));
  EXPECT_FALSE(skf::pinFailure.user.failed);
}

// The token keeps the administrator's counters to itself until device authentication or the
// administrator's login; the library then reports what the last refusal said.
TEST_F(PinServicesTest, AdministratorInfoFallsBackOnTheRememberedRefusal) {
  ULONG retries = 0;
  ASSERT_EQ(Verify(app, ADMIN_TYPE, "wrong", &retries), SAR_PIN_INCORRECT);
  ASSERT_EQ(retries, 4u);
  // Device authentication lasts until the token loses power.
  tokens.token('E').powerCycle();
  EXPECT_EQ(Info(ADMIN_TYPE), (PinInfo{10, 4, FALSE}));
  // The user PIN's counters are the token's own answer.
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 3, TRUE}));

  // Connecting forgets the refusal: the outputs are then left as they were.
  DEVHANDLE second = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("SOFT-E"), &second), SAR_OK);
  EXPECT_EQ(Info(ADMIN_TYPE), PinInfo{});
  SKF_DisConnectDev(second);

  // After the administrator's login the token tells.
  ASSERT_EQ(Verify(app, ADMIN_TYPE, kAdminPin), SAR_OK);
  EXPECT_EQ(Info(ADMIN_TYPE), (PinInfo{5, 5, TRUE}));
}

TEST_F(PinServicesTest, ChangeMakesTheNewPinTheOneThatVerifies) {
  ULONG retries = 0;
  ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kUserPin),
                          const_cast<char*>("brand-new"), &retries),
            SAR_OK);
  EXPECT_EQ(Verify(app, USER_TYPE, "brand-new"), SAR_OK);
  EXPECT_EQ(Verify(app, USER_TYPE, kUserPin, &retries), SAR_PIN_INCORRECT);
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 2, FALSE}));

  // A wrong old PIN costs a try and changes nothing.
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>("not-it"), const_cast<char*>("other"),
                          &retries),
            SAR_PIN_INCORRECT);
  EXPECT_EQ(retries, 1u);
  EXPECT_EQ(Verify(app, USER_TYPE, "brand-new"), SAR_OK);

  // The administrator PIN changes the same way, and later sealed commands use its key.
  ASSERT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, const_cast<char*>(kAdminPin),
                          const_cast<char*>("admin-new"), &retries),
            SAR_OK);
  EXPECT_EQ(Verify(app, ADMIN_TYPE, "admin-new"), SAR_OK);
}

TEST_F(PinServicesTest, UnblockSetsANewUserPinWithTheAdministratorPin) {
  ULONG retries = 0;
  for (int i = 0; i < 3; ++i)
    Verify(app, USER_TYPE, "wrong", &retries);
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_PIN_LOCKED);

  EXPECT_EQ(SKF_UnblockPIN(app, const_cast<char*>("not-admin"), const_cast<char*>("x"), &retries),
            SAR_PIN_INCORRECT);
  EXPECT_EQ(retries, 4u);
  ASSERT_EQ(
      SKF_UnblockPIN(app, const_cast<char*>(kAdminPin), const_cast<char*>("unblocked"), &retries),
      SAR_OK);
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 3, TRUE}));
  EXPECT_EQ(Verify(app, USER_TYPE, "unblocked"), SAR_OK);
  EXPECT_EQ(Verify(app, USER_TYPE, kUserPin, &retries), SAR_PIN_INCORRECT);
}

TEST_F(PinServicesTest, APinOfTwentyCharactersVerifiesLikeItsFirstSixteen) {
  const std::string twenty = "0123456789abcdefWXYZ";
  ULONG retries = 0;
  ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kUserPin),
                          const_cast<char*>(twenty.c_str()), &retries),
            SAR_OK);
  EXPECT_EQ(Verify(app, USER_TYPE, twenty), SAR_OK);
  EXPECT_EQ(Verify(app, USER_TYPE, twenty.substr(0, 16)), SAR_OK);
  EXPECT_EQ(Verify(app, USER_TYPE, "0123456789abcdef-other-tail"), SAR_OK);
  EXPECT_EQ(Verify(app, USER_TYPE, twenty.substr(0, 15), &retries), SAR_PIN_INCORRECT);
}

TEST_F(PinServicesTest, ClearSecureStateLogsOut) {
  char name[] = "secret";
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(app, name, 16, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  BYTE data[16];
  ULONG length = 0;
  EXPECT_EQ(SKF_ReadFile(app, name, 0, 16, data, &length), SAR_OK);

  EXPECT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(SKF_ReadFile(app, name, 0, 16, data, &length), SAR_USER_NOT_LOGGED_IN);
  // Changing a PIN needs its verification first, which the call makes itself.
  ULONG retries = 0;
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kUserPin),
                          const_cast<char*>("after-clear"), &retries),
            SAR_OK);
}

} // namespace
} // namespace kavu::test
