// SPDX-License-Identifier: Apache-2.0
// The device calls against in-process software tokens on the fake platform (virtual clock), the
// way a program uses them.
#include "fake_platform.h"
#include "frame/bytes.h"
#include "kavu_settings.h"
#include "openssl_reference.h"
#include "skf.h"
#include "skf/device_state.h"
#include "skf/pin_failure.h"
#include "softtoken_harness.h"
#include "transport/token_device.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <string>
#include <thread>

namespace kavu::test {
namespace {

// Drives the device calls against software tokens plugged into a fake platform, and checks the
// results as well as the library state behind them. The fixture joins the platform with its
// virtual clock, the token harness built on it, and the library's process-wide transport and
// device state. That state outlives a test object, so it is reset before and after each test.
// Tests insert tokens under a letter, open them by name or label, and compare what the calls
// report with raw commands, recorded sleeps or answers computed outside the token.
class DeviceE2eTest : public ::testing::Test {
protected:
  DeviceE2eTest() : tokens(*fake) { ResetState(); }
  ~DeviceE2eTest() override {
    // Runs in the destructor body, while the token harness and the fake platform still exist;
    // members are destroyed after it.
    for (DEVHANDLE device : connected_)
      SKF_DisConnectDev(device);
    ResetState();
  }
  static void ResetState() {
    transport::ResetTransportState();
    skf::devicePresent.fill(false);
    skf::waitCancel.store(false);
    skf::pinFailure = {};
  }

  softtoken::SoftToken& Insert(char letter, const std::string& serial,
                               const std::string& label = "") {
    softtoken::TokenOptions options;
    options.serial = serial;
    if (!label.empty()) options.label = label;
    return tokens.insert(letter, options);
  }

  DEVHANDLE Connect(const char* name) {
    DEVHANDLE device = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(name), &device), SAR_OK) << name;
    if (device != nullptr) connected_.push_back(device);
    return device;
  }

  std::string Serial(DEVHANDLE device) {
    DEVINFO info{};
    EXPECT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
    // A serial number of 32 characters fills the field with no terminator, so the read is bounded
    // by the field width.
    return std::string(info.SerialNumber, strnlen(info.SerialNumber, 32));
  }

  // The token's challenge through a raw Get challenge command.
  Bytes Challenge(DEVHANDLE device) {
    // The last two bytes are the expected answer length, low byte first: 0x08 + 0x00 * 256 = 8.
    BYTE command[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00};
    Bytes challenge(8);
    ULONG length = 0;
    EXPECT_EQ(SKF_Transmit(device, command, sizeof command, challenge.data(), &length), SAR_OK);
    EXPECT_EQ(length, 8u);
    return challenge;
  }

  // Runs `change` once, the first time the virtual clock passes `afterMs` from now.
  void After(std::uint32_t afterMs, std::function<void()> change) {
    fake->runOnceAfter(afterMs, std::move(change));
  }

  // Declared before tokens, whose constructor is given the platform; swapping the two would use it
  // before it exists.
  FakePlatformScope fake;
  SoftTokenHarness tokens;

private:
  std::vector<DEVHANDLE> connected_;
};

TEST_F(DeviceE2eTest, EnumerationListsNamesAndForgetsATokenThatWent) {
  Insert('F', "AB"); // index 0
  Insert('E', "C");  // index 1

  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  // Each name ends in a zero and the list in one more: 3 for AB, 2 for C and 1 make 6.
  EXPECT_EQ(size, 6u);
  char list[8];
  std::memset(list, 'x', sizeof list);
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
  // The seventh byte still holds the filler, so the call wrote no further than the 6 bytes it
  // reported.
  EXPECT_EQ(std::string(list, 7), std::string("AB\0C\0\0x", 7));

  tokens.remove('E');
  ASSERT_EQ(SKF_EnumDev(FALSE, list, &size), SAR_OK);
  EXPECT_EQ(std::string(list, size), std::string("AB\0\0", 4));
  EXPECT_FALSE(skf::devicePresent[1]);
}

TEST_F(DeviceE2eTest, ConnectByExactNameOrByLabelNameWithItsPlace) {
  Insert('F', "Token-1", "Desk");
  Insert('E', "Token-2", "Desk");

  DEVHANDLE device = nullptr;
  // Names match by case: the lower-case spelling finds no token.
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("token-2"), &device), SAR_UNKNOWNERR);
  EXPECT_EQ(Serial(Connect("Token-2")), "Token-2");

  // Both labels are Desk, so the digit picks the place in index order: 1 is the token at F, 2 the
  // one at E, and 3 finds none.
  ASSERT_EQ(SKF_ConnectSpecLabelDev(const_cast<char*>("Desk2"), &device), SAR_OK);
  EXPECT_EQ(Serial(device), "Token-2");
  SKF_DisConnectDev(device);
  ASSERT_EQ(SKF_ConnectSpecLabelDev(const_cast<char*>("Desk1"), &device), SAR_OK);
  EXPECT_EQ(Serial(device), "Token-1");
  SKF_DisConnectDev(device);
  EXPECT_EQ(SKF_ConnectSpecLabelDev(const_cast<char*>("Desk3"), &device), SAR_UNKNOWNERR);
}

TEST_F(DeviceE2eTest, DevStatePresentOrAbsentAfterAllTenIndices) {
  Insert('E', "AB");
  ULONG state = 9;
  ASSERT_EQ(SKF_GetDevState(const_cast<char*>("AB"), &state), SAR_OK);
  EXPECT_EQ(state, DEV_PRESENT_STATE);

  fake->sleeps.clear();
  ASSERT_EQ(SKF_GetDevState(const_cast<char*>("XY"), &state), SAR_OK);
  EXPECT_EQ(state, DEV_ABSENT_STATE);
  // Ten indices are tried with a 200 ms pause between them, which makes 10 - 1 = 9 pauses.
  EXPECT_EQ(std::count(fake->sleeps.begin(), fake->sleeps.end(), 200u), 9);
}

TEST_F(DeviceE2eTest, WaitReportsInsertionAndRemovalWithTheName) {
  char name[64] = {};
  ULONG length = 0, event = 0;
  // The insertion is only scheduled here; it happens inside the wait below, once the virtual clock
  // has moved 1500 ms.
  After(1500, [this] { Insert('E', "NEW-TOKEN"); });
  ASSERT_EQ(SKF_WaitForDevEvent(name, &length, &event), SAR_OK);
  EXPECT_EQ(event, DEV_EVENT_INSERTED);
  EXPECT_STREQ(name, "NEW-TOKEN");
  EXPECT_EQ(length, 9u);

  std::memset(name, 0, sizeof name);
  After(800, [this] { tokens.remove('E'); });
  ASSERT_EQ(SKF_WaitForDevEvent(name, &length, &event), SAR_OK);
  EXPECT_EQ(event, DEV_EVENT_REMOVED);
  EXPECT_STREQ(name, "NEW-TOKEN");
  EXPECT_EQ(length, 9u);
}

TEST_F(DeviceE2eTest, CancelFromAnotherThreadEndsAWait) {
  Insert('E', "AB");
  std::mutex m;
  std::condition_variable cv;
  bool pausing = false, cancelled = false;
  // The waiter holds still in a pause between polls until the other thread has cancelled.
  fake->onSleep = [&](std::uint32_t) {
    // Other sleep lengths pass straight through; the handshake hangs on the 100 ms pause alone.
    if (fake->sleeps.back() != 100) return;
    std::unique_lock<std::mutex> lock(m);
    pausing = true;
    cv.notify_all();
    // Waiting frees the mutex for the canceller. Once cancelled is set, later pauses return at
    // once.
    cv.wait(lock, [&] { return cancelled; });
  };
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return pausing; });
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    cancelled = true;
    cv.notify_all();
  });
  char name[64] = {};
  ULONG length = 0, event = 0;
  EXPECT_EQ(SKF_WaitForDevEvent(name, &length, &event), SAR_FAIL);
  canceller.join();
  EXPECT_EQ(event, 0u);
  EXPECT_EQ(length, 128u);
}

TEST_F(DeviceE2eTest, DevInfoLabelAndTransmit) {
  Insert('E', "AB", "before");
  DEVHANDLE device = Connect("AB");

  DEVINFO info;
  // The filler shows which bytes the call leaves alone: the last 8 of Reserved.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
  EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)), "before");
  EXPECT_EQ(Bytes(info.Reserved + 56, info.Reserved + 64), Bytes(8, 0xEE));

  std::string label32(32, 'L');
  std::string label33(33, 'L');
  EXPECT_EQ(SKF_SetLabel(device, label33.data()), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_SetLabel(device, label32.data()), SAR_OK);
  ASSERT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
  EXPECT_EQ(std::string(info.Label, 32), label32);

  // Expected length, low byte first: 0x1E + 0x01 * 256 = 30 + 256 = 286.
  BYTE command[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x01};
  Bytes answer(286);
  ULONG length = 0;
  ASSERT_EQ(SKF_Transmit(device, command, sizeof command, answer.data(), &length), SAR_OK);
  EXPECT_EQ(length, 286u);
  EXPECT_EQ(std::memcmp(answer.data(), &info, 286), 0);
}

TEST_F(DeviceE2eTest, DeviceAuthenticationKeyChange) {
  Insert('E', "AB");
  DEVHANDLE device = Connect("AB");
  // ExterAuth answers 1 for success and 0 for failure, unlike the SAR codes; a null key stands for
  // the default device key.
  EXPECT_EQ(ExterAuth(device, nullptr), 1);

  Bytes newKey(16);
  for (int i = 0; i < 16; ++i)
    newKey[i] = static_cast<std::uint8_t>(0x90 + 3 * i);
  ASSERT_EQ(SKF_ChangeDevAuthKey(device, newKey.data(), 16), SAR_OK);
  EXPECT_EQ(ExterAuth(device, nullptr), 0);
  ULONG state = 9;
  ASSERT_EQ(SKF_GetDevState(const_cast<char*>("AB"), &state), SAR_OK);
  // The token is still plugged in and its handle still works, yet with a changed key it is
  // reported as absent.
  EXPECT_EQ(state, DEV_ABSENT_STATE);

  // The caller computes the answer itself: SM4 of challenge || 8 zeros under the new key.
  auto answerUnder = [&](const Bytes& key) {
    Bytes block = Challenge(device);
    block.resize(16, 0);
    return Sm4EcbEncrypt(key.data(), block);
  };
  const Bytes defaultKey(settings::kDefaultDevAuthKey, settings::kDefaultDevAuthKey + 16);
  Bytes wrong = answerUnder(defaultKey);
  EXPECT_EQ(SKF_DevAuth(device, wrong.data(), 16), SAR_FAIL);
  Bytes right = answerUnder(newKey);
  EXPECT_EQ(SKF_DevAuth(device, right.data(), 16), SAR_OK);
  EXPECT_EQ(ExterAuth(device, newKey.data()), 1);
}

TEST_F(DeviceE2eTest, DevInitWritesTheRecordWithVersionOneZero) {
  Insert('E', "AB");
  DEVHANDLE device = Connect("AB");
  // Fixed offsets: 2 version bytes, then two 64-byte fields up to 130, a 32-byte label up to 162,
  // and then the serial number.
  std::array<BYTE, 228> record{};
  record[0] = 7; // replaced by the version 1.0
  record[1] = 7;
  std::memcpy(record.data() + 2, "Maker", 5);
  std::memcpy(record.data() + 130, "fresh", 5);
  std::memcpy(record.data() + 162, "INIT-1", 6);
  const std::array<BYTE, 228> original = record;

  ASSERT_EQ(ExterAuth(device, nullptr), 1) << "initialisation needs the device key";
  ASSERT_EQ(DevInit(device, record.data()), SAR_OK);
  // The version is replaced in what the token gets, not in the caller's buffer.
  EXPECT_EQ(record, original);
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
  EXPECT_EQ(info.Version.major, 1);
  EXPECT_EQ(info.Version.minor, 0);
  EXPECT_STREQ(std::string(info.Manufacturer, 64).c_str(), "Maker");
  EXPECT_STREQ(std::string(info.SerialNumber, 32).c_str(), "INIT-1");
  EXPECT_STREQ(std::string(info.Label, 32).c_str(), "fresh");
}

} // namespace
} // namespace kavu::test
