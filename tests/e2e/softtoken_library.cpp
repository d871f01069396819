// SPDX-License-Identifier: Apache-2.0
// The library's device calls against in-process software tokens on the fake platform: the
// token checks what the library sends, so a mistake on either side shows here.
#include "fake_platform.h"
#include "softtoken_harness.h"

#include <array>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <kavu_settings.h>
#include <openssl/evp.h>
#include <skf.h>
#include <string>
#include <vector>

namespace kavu::test {
namespace {

using softtoken::Bytes;

constexpr ULONG kTokenStatus = 0x0A000000;

std::string SerialOf(DEVHANDLE dev) {
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
  return std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
}

Bytes InitRecord(const std::string& serial) {
  Bytes record(228, 0);
  std::memcpy(record.data() + 2, "Kavu Test", 9);
  std::memcpy(record.data() + 130, "initialised", 11);
  std::memcpy(record.data() + 162, serial.data(), serial.size());
  return record;
}

bool IsSend(const ScsiRequest& r, std::uint8_t ins) {
  return r.cdb.size() >= 4 && r.cdb[0] == 0xEF && r.cdb[1] == 0x01 && r.cdb[3] == ins;
}

class LibraryOnSoftToken : public ::testing::Test {
protected:
  void SetUp() override {
    tokens.insert('E');
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("SOFT-E"), &dev), SAR_OK);
  }
  void TearDown() override {
    if (dev != nullptr) SKF_DisConnectDev(dev);
  }

  // Puts `filter` in front of the token at E: it may change a request or answer it itself.
  void intercept(std::function<std::optional<ScsiReply>(ScsiRequest&)> filter) {
    Responder inner = fake->drives['E'].responder;
    fake->drives['E'].responder = [inner, filter](const ScsiRequest& request) {
      ScsiRequest changed = request;
      if (auto reply = filter(changed)) return *reply;
      return inner(changed);
    };
  }

  FakePlatformScope fake;
  SoftTokenHarness tokens{*fake};
  DEVHANDLE dev = nullptr;
};

TEST_F(LibraryOnSoftToken, DeviceInformationAndLabel) {
  EXPECT_EQ(SerialOf(dev), "SOFT-E");
  EXPECT_EQ(SKF_SetLabel(dev, const_cast<char*>("desk")), SAR_OK);
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
  EXPECT_STREQ(info.Label, "desk");
  DEVHANDLE byLabel = nullptr;
  EXPECT_EQ(SKF_ConnectSpecLabelDev(const_cast<char*>("desk1"), &byLabel), SAR_OK);
  if (byLabel != nullptr) SKF_DisConnectDev(byLabel);
}

TEST_F(LibraryOnSoftToken, SealedInitialisationIsAcceptedOnlyIntact) {
  Bytes record = InitRecord("INIT-0001");
  ASSERT_EQ(ExterAuth(dev, nullptr), 1);
  ASSERT_EQ(DevInit(dev, record.data()), SAR_OK);
  EXPECT_EQ(SerialOf(dev), "INIT-0001");

  bool flip = true;
  intercept([&flip](ScsiRequest& r) -> std::optional<ScsiReply> {
    if (flip && IsSend(r, 0xE4)) r.dataOut.back() ^= 0x01; // one bit of the MAC
    return std::nullopt;
  });
  Bytes again = InitRecord("INIT-0002");
  EXPECT_EQ(DevInit(dev, again.data()), kTokenStatus + softtoken::status::kBadMac);
  EXPECT_EQ(SerialOf(dev), "INIT-0001");

  // The challenge never reaches the token: the library seals over zeros, the token has none.
  flip = false;
  intercept([](ScsiRequest& r) -> std::optional<ScsiReply> {
    if (IsSend(r, 0x50)) return ScsiReply{false, 0, {}};
    return std::nullopt;
  });
  EXPECT_EQ(DevInit(dev, again.data()), kTokenStatus + softtoken::status::kNoChallenge);
  EXPECT_EQ(SerialOf(dev), "INIT-0001");
}

// Device authentication on the token's random bytes: `length` of them (16 as standard clients
// take, or the 8 of the challenge), zeros to a block, SM4 under the key. Encrypted here rather
// than on the token as those clients do (tests/interop runs that): the response is a secret
// that the suite's trace must not show, and the token's cipher answers show in it.
ULONG DevAuthOnRandom(DEVHANDLE dev, const BYTE* key, ULONG length) {
  BYTE block[16] = {};
  if (ULONG rc = SKF_GenRandom(dev, block, length); rc != SAR_OK) return rc;
  BYTE auth[16];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, auth, &n, block, sizeof block);
  EVP_CIPHER_CTX_free(ctx);
  return SKF_DevAuth(dev, auth, sizeof auth);
}

TEST_F(LibraryOnSoftToken, DeviceKeyChangesAgainAndAgainEachAfterAFreshAuthentication) {
  BYTE defaultKey[16], k1[16], k2[16];
  std::memcpy(defaultKey, settings::kDefaultDevAuthKey, 16);
  for (int i = 0; i < 16; ++i) {
    k1[i] = static_cast<BYTE>(0x30 + i);
    k2[i] = static_cast<BYTE>(0xC5 ^ (7 * i));
  }
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev, k1, 16), SAR_FAIL) << "no device authentication yet";
  EXPECT_EQ(ExterAuth(dev, nullptr), 1) << "the key is still the default one";

  struct Step {
    BYTE* from;
    BYTE* to;
    bool randomAuth; // 16 random bytes encrypted by the caller instead of ExterAuth
  } steps[] = {{defaultKey, k1, false}, {k1, k2, true}, {k2, defaultKey, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.to == k1 ? "to k1" : step.to == k2 ? "to k2" : "back to the default");
    if (step.randomAuth) {
      ASSERT_EQ(DevAuthOnRandom(dev, step.from, 16), SAR_OK);
    } else {
      ASSERT_EQ(ExterAuth(dev, step.from), 1);
    }
    ASSERT_EQ(SKF_ChangeDevAuthKey(dev, step.to, 16), SAR_OK);
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, step.from, 16), SAR_FAIL)
        << "a second change needs an authentication of its own";
    EXPECT_EQ(ExterAuth(dev, step.to), 1);
    EXPECT_EQ(ExterAuth(dev, step.from), 0);
    EXPECT_EQ(DevAuthOnRandom(dev, step.to, 16), SAR_OK);
    EXPECT_EQ(DevAuthOnRandom(dev, step.from, 16), SAR_FAIL);
  }
  EXPECT_EQ(ExterAuth(dev, nullptr), 1);

  // The 8-byte challenge with 8 zeros, as before.
  EXPECT_EQ(DevAuthOnRandom(dev, defaultKey, 8), SAR_OK);
  EXPECT_TRUE(tokens.token('E').state().devAuthPassed);
}

// The library seals the initialisation with the last key it installed: the built-in transport
// key, the default device key after a key change, a PIN key after a PIN change or an unblock.
// Every order of those calls leaves the initialisation working.
TEST_F(LibraryOnSoftToken, SealedInitialisationWorksAfterEveryKeyTheLibraryInstalls) {
  BYTE next[16];
  for (int i = 0; i < 16; ++i)
    next[i] = static_cast<BYTE>(0x60 + i);
  char admin[] = "admin-pin", user[] = "user-pin", user2[] = "user-pin-2", user3[] = "user-3";
  HAPPLICATION app = nullptr;
  ULONG retry = 0;
  int serial = 0;
  // Initialisation needs the device key; the authentication leaves the library's sealing key
  // as the steps left it.
  const BYTE* deviceKey = settings::kDefaultDevAuthKey;
  auto initialise = [&] {
    ASSERT_EQ(ExterAuth(dev, const_cast<BYTE*>(deviceKey)), 1);
    Bytes record = InitRecord("SEQ-" + std::to_string(++serial));
    EXPECT_EQ(DevInit(dev, record.data()), SAR_OK) << "initialisation " << serial;
    EXPECT_EQ(SerialOf(dev), "SEQ-" + std::to_string(serial));
  };
  const std::function<void()> steps[] = {
      [&] {},
      [&] {
        ASSERT_EQ(ExterAuth(dev, nullptr), 1);
        ASSERT_EQ(SKF_ChangeDevAuthKey(dev, next, 16), SAR_OK);
        deviceKey = next;
      },
      [&] {
        ASSERT_EQ(ExterAuth(dev, next), 1);
        ASSERT_EQ(SKF_CreateApplication(dev, const_cast<char*>("seq"), admin, 5, user, 5,
                                        SECURE_ANYONE_ACCOUNT, &app),
                  SAR_OK);
        ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, user, user2, &retry), SAR_OK);
      },
      [&] { ASSERT_EQ(SKF_UnblockPIN(app, admin, user3, &retry), SAR_OK); },
      [&] { ASSERT_EQ(KAVU_Clear(dev, 0), SAR_OK); },
      [&] {
        ASSERT_EQ(ExterAuth(dev, next), 1);
        ASSERT_EQ(SKF_ChangeDevAuthKey(dev, const_cast<BYTE*>(settings::kDefaultDevAuthKey), 16),
                  SAR_OK);
        deviceKey = settings::kDefaultDevAuthKey;
        ASSERT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, admin, user, &retry), SAR_OK);
      },
  };
  for (const auto& step : steps) {
    step();
    initialise();
    initialise();
  }
  if (app != nullptr) SKF_CloseApplication(app);
}

// A client that does not know the device key neither initialises the token nor changes its
// key, whatever it seals with: the build's transport and default device keys, or the PIN key it
// installed itself by changing a PIN, and whatever the owner did before (authenticate, change
// the key, Clear).
TEST_F(LibraryOnSoftToken, NoInitialisationOrKeyChangeWithoutTheDeviceKey) {
  BYTE owners[16], mine[16];
  for (int i = 0; i < 16; ++i) {
    owners[i] = static_cast<BYTE>(0x91 + 3 * i);
    mine[i] = static_cast<BYTE>(0x11 * (i + 1));
  }
  char admin[] = "admin-pin", user[] = "user-pin", user2[] = "user-pin-2";
  HAPPLICATION app = nullptr;
  ULONG retry = 0;
  // The owner changes the key, makes an application, and leaves the token reset.
  ASSERT_EQ(ExterAuth(dev, nullptr), 1);
  ASSERT_EQ(SKF_ChangeDevAuthKey(dev, owners, 16), SAR_OK);
  ASSERT_EQ(ExterAuth(dev, owners), 1);
  ASSERT_EQ(SKF_CreateApplication(dev, const_cast<char*>("user's"), admin, 5, user, 5,
                                  SECURE_ANYONE_ACCOUNT, &app),
            SAR_OK);
  ASSERT_EQ(KAVU_Clear(dev, 0), SAR_OK);

  Bytes record = InitRecord("TAKEN");
  auto refused = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(DevInit(dev, record.data()), SAR_FAIL);
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, mine, 16), SAR_FAIL);
    EXPECT_EQ(SerialOf(dev), "SOFT-E");
  };
  refused("sealed under the default device key, as after a key change");
  EXPECT_EQ(ExterAuth(dev, nullptr), 0);
  refused("after a failed authentication with the default key");
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, user, &retry), SAR_OK);
  ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, user, user2, &retry), SAR_OK);
  refused("sealed under the user PIN key the token checked last");
  EXPECT_EQ(tokens.token('E').device().devAuthKey, softtoken::Key(std::to_array(owners)));

  // The owner's key still works, and then so does the initialisation.
  ASSERT_EQ(ExterAuth(dev, owners), 1);
  EXPECT_EQ(DevInit(dev, record.data()), SAR_OK);
  EXPECT_EQ(SerialOf(dev), "TAKEN");
  SKF_CloseApplication(app);
}

TEST_F(LibraryOnSoftToken, InsertionAndRemovalAreSeen) {
  tokens.insert('F');
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  std::vector<char> names(size);
  ASSERT_EQ(SKF_EnumDev(TRUE, names.data(), &size), SAR_OK);
  EXPECT_EQ(std::string(names.data(), size), std::string("SOFT-F\0SOFT-E\0\0", 15));

  auto pulled = tokens.remove('E');
  DEVINFO info{};
  EXPECT_NE(SKF_GetDevInfo(dev, &info), SAR_OK) << "the open handle's token is gone";
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 8u) << "SOFT-F only";

  tokens.insert('G', pulled);
  DEVHANDLE moved = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("SOFT-E"), &moved), SAR_OK);
  EXPECT_EQ(ExterAuth(moved, nullptr), 1);
  SKF_DisConnectDev(moved);
}

} // namespace
} // namespace kavu::test
