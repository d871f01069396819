// The library's device calls against in-process software tokens on the fake platform: the
// token checks what the library sends, so a mistake on either side shows here.
#include "fake_platform.h"
#include "softtoken_harness.h"

#include <cstring>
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

TEST_F(LibraryOnSoftToken, DeviceAuthenticationKeyChange) {
  EXPECT_EQ(ExterAuth(dev, nullptr), 1);
  BYTE next[16];
  for (int i = 0; i < 16; ++i)
    next[i] = static_cast<BYTE>(0x30 + i);
  ASSERT_EQ(SKF_ChangeDevAuthKey(dev, next, sizeof next), SAR_OK);
  EXPECT_EQ(ExterAuth(dev, nullptr), 0) << "the default key no longer fits";
  EXPECT_EQ(ExterAuth(dev, next), 1);

  // The caller-computed form: a challenge from the random command, encrypted by the caller.
  BYTE challenge[16] = {};
  ASSERT_EQ(SKF_GenRandom(dev, challenge, 8), SAR_OK);
  BYTE auth[16];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, next, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, auth, &n, challenge, 16);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(SKF_DevAuth(dev, auth, sizeof auth), SAR_OK);
  EXPECT_EQ(SKF_DevAuth(dev, auth, sizeof auth), SAR_FAIL) << "its challenge is used up";
  EXPECT_FALSE(tokens.token('E').state().devAuthPassed);

  // The key change left the library sealing with the default device key, which the token does
  // not take for initialisation unless the two settings are the same.
  if (std::memcmp(settings::kDefaultDevAuthKey, settings::kInitialTransportKey, 16) != 0) {
    Bytes record = InitRecord("AFTER-CHANGE");
    EXPECT_EQ(DevInit(dev, record.data()), kTokenStatus + softtoken::status::kBadMac);
  }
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
