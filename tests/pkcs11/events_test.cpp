// SPDX-License-Identifier: Apache-2.0
// The slot list follows devices as they come and go, C_WaitForSlotEvent reports it with and
// without CKF_DONT_BLOCK, and a token pulled out in the middle of a session ends the session.
#include "pkcs11_fixture.h"

#include <future>

namespace kavu::test {
namespace {

// Checks that the slot list, the slot flags and C_WaitForSlotEvent tell the same story while the
// daemons behind the drives start and stop. The fixture adds a drive F that is empty until a test
// starts its token, so an insertion happens exactly when the test wants one. Slot IDs taken from
// events and lists are fed back into later calls to show that a slot outlives its token. The
// blocking waits run in a second thread, so that the test's own thread can cause what ends them.
class EventsTest : public Pkcs11Test {
protected:
  void SetUp() override {
    Pkcs11Test::SetUp();
    // A skip in the base class returns only from its own SetUp, so this one has to stop by itself.
    if (IsSkipped()) return;
    // Drive F has no daemon yet: no token there.
    useDrives("F=unix:" + socketPath('F'));
  }
  std::vector<CK_SLOT_ID> slotList(CK_BBOOL present) {
    CK_ULONG n = 0;
    EXPECT_EQ(module->C_GetSlotList(present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> slots(n);
    EXPECT_EQ(module->C_GetSlotList(present, slots.data(), &n), CKR_OK);
    // The second call writes back how many slots it filled in, which may be fewer than the first
    // call counted.
    slots.resize(n);
    return slots;
  }
  CK_FLAGS slotFlags(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    EXPECT_EQ(module->C_GetSlotInfo(slot, &info), CKR_OK);
    return info.flags;
  }
  CK_RV waitNow(CK_SLOT_ID* slot) {
    return module->C_WaitForSlotEvent(CKF_DONT_BLOCK, slot, nullptr);
  }
};

TEST_F(EventsTest, TheSlotListFollowsDevicesAndTheWaitReportsThem) {
  ASSERT_EQ(initialize(), CKR_OK);
  const std::vector<CK_SLOT_ID> first = slotList(CK_TRUE);
  ASSERT_EQ(first.size(), 1u);
  CK_SLOT_ID event = CK_UNAVAILABLE_INFORMATION;
  EXPECT_EQ(waitNow(&event), CKR_NO_EVENT) << "what was there at the start is no event";

  ASSERT_TRUE(startToken('F'));
  ASSERT_EQ(waitNow(&event), CKR_OK);
  EXPECT_NE(event, first[0]);
  const CK_SLOT_ID inserted = event;
  EXPECT_EQ(slotList(CK_TRUE).size(), 2u);
  EXPECT_TRUE(slotFlags(inserted) & CKF_TOKEN_PRESENT);
  // The insertion was used up by the poll above. With nothing pending, the blocking wait below can
  // only be ended by the removal.
  EXPECT_EQ(waitNow(&event), CKR_NO_EVENT);

  // A blocking wait sees the removal.
  auto removal = std::async(std::launch::async, [&] {
    CK_SLOT_ID slot = CK_UNAVAILABLE_INFORMATION;
    const CK_RV rv = module->C_WaitForSlotEvent(0, &slot, nullptr);
    return std::make_pair(rv, slot);
  });
  // Daemons are indexed by drive letter counted from E, so F is 1. The stop may come before or
  // after the thread has entered its wait, and the removal is expected either way.
  daemons['F' - 'E']->stop();
  const auto [rv, removed] = removal.get();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(removed, inserted);
  EXPECT_FALSE(slotFlags(inserted) & CKF_TOKEN_PRESENT);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(module->C_GetTokenInfo(inserted, &info), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(slotList(CK_TRUE), first);
  EXPECT_EQ(slotList(CK_FALSE).size(), 2u) << "the slot stays, empty";

  // The same device again is the same slot.
  ASSERT_TRUE(startToken('F'));
  ASSERT_EQ(waitNow(&event), CKR_OK);
  EXPECT_EQ(event, inserted);
}

TEST_F(EventsTest, FinalizeEndsABlockingWait) {
  ASSERT_EQ(initialize(), CKR_OK);
  auto wait = std::async(std::launch::async, [&] {
    CK_SLOT_ID slot = 0;
    return module->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  // No result after 300 ms shows that the call blocks and doesn't return at once.
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  finalize();
  EXPECT_EQ(wait.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(EventsTest, ATokenPulledOutEndsItsSessions) {
  createApplication("app");
  ASSERT_EQ(initialize(), CKR_OK);
  const CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE session = userSession();
  CK_OBJECT_HANDLE priv, pub;
  generateKeyPair(session, CKM_EC_KEY_PAIR_GEN, "ec", &priv, &pub);
  CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
  // Started while the token is alive, so that C_Sign is the call that meets the loss.
  ASSERT_EQ(module->C_SignInit(session, &m, priv), CKR_OK);

  daemons[0]->stop(SIGKILL);
  Bytes digest(20, 1), signature(48);
  CK_ULONG size = signature.size();
  EXPECT_EQ(module->C_Sign(session, digest.data(), digest.size(), signature.data(), &size),
            CKR_DEVICE_REMOVED);
  CK_SESSION_INFO info{};
  EXPECT_EQ(module->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE other = CK_INVALID_HANDLE;
  EXPECT_EQ(module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
            CKR_TOKEN_NOT_PRESENT);
  CK_TOKEN_INFO token{};
  EXPECT_EQ(module->C_GetTokenInfo(slot, &token), CKR_TOKEN_NOT_PRESENT);
  // Drive F was never started here, so with the first token gone no slot has one.
  EXPECT_TRUE(slotList(CK_TRUE).empty());
}

} // namespace
} // namespace kavu::test
