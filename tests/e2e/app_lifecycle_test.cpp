// SPDX-License-Identifier: Apache-2.0
// Applications against the software token: create, list, open, delete and close, the
// device authentication that creation and deletion need, and handles displaced from the table.
#include "app_e2e_fixture.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ApplicationLifecycleTest : public TokenE2eTest {
protected:
  std::vector<std::string> List() {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(device, nullptr, &size), SAR_OK);
    std::vector<char> buffer(1024, '\x7F');
    ULONG copied = 1; // asks for the copy
    EXPECT_EQ(SKF_EnumApplication(device, buffer.data(), &copied), SAR_OK);
    // An empty list has no size but is copied as its two NULs.
    EXPECT_EQ(copied, size == 0 ? 2 : size);
    return Names(buffer.data(), copied);
  }
};

TEST_F(ApplicationLifecycleTest, CreateListOpenDeleteAndClose) {
  EXPECT_THAT(List(), IsEmpty());
  HAPPLICATION first = Create("FIRST");
  HAPPLICATION second = Create("SECOND");
  EXPECT_THAT(List(), ElementsAre("FIRST", "SECOND"));

  // Size mode reports the list with its double NUL: "FIRST\0SECOND\0\0".
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumApplication(device, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 14u);

  // Another open of the same application is another handle on the same identifier.
  HAPPLICATION again = Open("FIRST");
  EXPECT_NE(again, first);
  EXPECT_EQ(skf::LookupApplication(again)->applicationId,
            skf::LookupApplication(first)->applicationId);
  EXPECT_NE(skf::LookupApplication(second)->applicationId,
            skf::LookupApplication(first)->applicationId);

  EXPECT_EQ(SKF_DeleteApplication(device, const_cast<char*>("FIRST")), SAR_OK);
  EXPECT_THAT(List(), ElementsAre("SECOND"));
  HAPPLICATION gone = nullptr;
  EXPECT_EQ(SKF_OpenApplication(device, const_cast<char*>("FIRST"), &gone),
            SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(gone, nullptr);
  // A handle left open on the deleted application reaches a token that no longer knows it.
  EXPECT_EQ(Verify(first, USER_TYPE, kUserPin), SAR_APPLICATION_NOT_EXISTS);

  for (HAPPLICATION app : {first, second, again}) {
    Forget(app);
    EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
  }
  for (const skf::ApplicationSlot& slot : skf::applicationTable)
    EXPECT_EQ(slot.handle, nullptr);
}

TEST_F(ApplicationLifecycleTest, TheTokenRefusesWhatItCannotKeep) {
  Create("TAKEN");
  HAPPLICATION app = nullptr;
  struct Case {
    const char* what;
    const char* name;
    ULONG retries;
    ULONG result;
  } cases[] = {
      {"a name in use", "TAKEN", 3, SAR_APPLICATION_EXISTS},
      {"no retries", "NEW", 0, SAR_INVALIDPARAMERR},
      {"more retries than a status reports", "NEW", 16, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SKF_CreateApplication(device, const_cast<char*>(c.name), const_cast<char*>(kAdminPin),
                                    c.retries, const_cast<char*>(kUserPin), 3,
                                    SECURE_ANYONE_ACCOUNT, &app),
              c.result);
    EXPECT_EQ(app, nullptr);
  }
  EXPECT_EQ(SKF_CreateApplication(device, const_cast<char*>("NEW"), const_cast<char*>(""), 3,
                                  const_cast<char*>(kUserPin), 3, SECURE_ANYONE_ACCOUNT, &app),
            SAR_PIN_LEN_RANGE);
}

TEST_F(ApplicationLifecycleTest, CreationAndDeletionNeedDeviceAuthentication) {
  Create("KEEP");
  // A new connection after the token lost power: no device authentication yet.
  SKF_DisConnectDev(device);
  tokens.insert('E', tokens.remove('E'));
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("SOFT-E"), &device), SAR_OK);

  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(device, const_cast<char*>("NEW"), const_cast<char*>(kAdminPin), 3,
                                  const_cast<char*>(kUserPin), 3, SECURE_ANYONE_ACCOUNT, &app),
            SAR_FAIL);
  EXPECT_EQ(app, nullptr);
  EXPECT_EQ(SKF_DeleteApplication(device, const_cast<char*>("KEEP")), SAR_FAIL);
  // Opening needs no authentication.
  Open("KEEP");

  ASSERT_EQ(ExterAuth(device, nullptr), 1);
  EXPECT_EQ(SKF_DeleteApplication(device, const_cast<char*>("KEEP")), SAR_OK);
}

TEST_F(ApplicationLifecycleTest, SeventeenOpensDisplaceTheFirstHandle) {
  HAPPLICATION created = Create("APP");
  std::vector<HAPPLICATION> opened;
  for (int i = 0; i < 16; ++i)
    opened.push_back(Open("APP"));
  // The seventeenth handle took the first one's slot.
  EXPECT_EQ(skf::applicationTable[0].handle, opened.back());

  ULONG retries = 99;
  EXPECT_EQ(Verify(created, USER_TYPE, kUserPin, &retries), 0x0A00002Bu);
  EXPECT_EQ(retries, 99u);
  EXPECT_EQ(Verify(opened.front(), USER_TYPE, kUserPin), SAR_OK);
  EXPECT_EQ(Verify(opened.back(), USER_TYPE, kUserPin), SAR_OK);

  Forget(created);
  EXPECT_EQ(SKF_CloseApplication(created), SAR_OK);
  EXPECT_EQ(skf::applicationTable[0].handle, opened.back());
}

} // namespace
} // namespace kavu::test
