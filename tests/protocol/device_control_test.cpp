// SPDX-License-Identifier: Apache-2.0
// Device information, label, lock and raw commands on the wire, and the argument tests of every
// device call.
#include "device_fixture.h"
#include "transport/exchange.h"

#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <string>

namespace kavu::test {
namespace {

using ::testing::HasSubstr;

// Calls the library as an application would and compares its results with the commands that model
// tokens recorded. The first fixture connects to one token and then empties its command list, so
// its tests count only their own traffic. The lock fixture connects to two tokens and reads the
// lock state that the library shares between handles: owner, start tick and time limit. Time is
// the fake platform's virtual clock, moved by the tests themselves or by the library's sleeps, so
// waits can be checked to the millisecond.
std::string Warning(const std::string& name) {
  return name + ", warning!! input pointer parameter is NULL, return!! \n";
}

class ControlTest : public DeviceTest {
protected:
  void SetUp() override {
    token = AddToken('E', "AB", "old");
    device = Connect("AB");
    // Connecting already made the token answer commands, since its serial number had to be read to
    // match the name. Without this clear the size checks in the tests would count those too.
    token->commands.clear();
  }
  void TearDown() override { SKF_DisConnectDev(device); }

  std::shared_ptr<ModelToken> token;
  DEVHANDLE device = nullptr;
};

TEST_F(ControlTest, ArgumentTestsComeBeforeTheMutex) {
  char name[] = "AB";
  // 33 characters, one more than the longest label that SetLabelSendsTheBytesWithoutTerminator
  // gets accepted.
  char label33[] = "123456789012345678901234567890123";
  ULONG value = 7;
  DEVHANDLE handle = nullptr;
  DEVINFO info;
  BYTE bytes[32] = {};
  // The calls are wrapped in lambdas so that each runs inside the loop, after the debug messages
  // are cleared and the mutex count is read. The same warning is expected where no pointer is
  // null, as with the 33-character label and the key lengths 17, 24 and 4000.
  struct Case {
    const char* message;
    std::function<ULONG()> call;
  } cases[] = {
      {"SKF_ConnectDev", [&] { return SKF_ConnectDev(nullptr, &handle); }},
      {"SKF_ConnectDev", [&] { return SKF_ConnectDev(name, nullptr); }},
      {"SKF_ConnectSpecLabelDev", [&] { return SKF_ConnectSpecLabelDev(nullptr, &handle); }},
      {"SKF_DisConnectDev", [&] { return SKF_DisConnectDev(nullptr); }},
      {"SKF_GetDevState", [&] { return SKF_GetDevState(nullptr, &value); }},
      {"SKF_GetDevState", [&] { return SKF_GetDevState(name, nullptr); }},
      {"SKF_WaitForDevEvent", [&] { return SKF_WaitForDevEvent(name, &value, nullptr); }},
      {"SKF_GetDevInfo", [&] { return SKF_GetDevInfo(nullptr, &info); }},
      {"SKF_GetDevInfo", [&] { return SKF_GetDevInfo(device, nullptr); }},
      {"SKF_SetLabel", [&] { return SKF_SetLabel(device, nullptr); }},
      {"SKF_SetLabel", [&] { return SKF_SetLabel(device, label33); }},
      {"SKF_Transmit", [&] { return SKF_Transmit(device, nullptr, 8, bytes, &value); }},
      {"SKF_Transmit", [&] { return SKF_Transmit(nullptr, bytes, 8, bytes, &value); }},
      {"SKF_DevAuth", [&] { return SKF_DevAuth(device, nullptr, 16); }},
      {"SKF_DevAuth", [&] { return SKF_DevAuth(device, bytes, 24); }},
      {"SKF_DevAuth", [&] { return SKF_DevAuth(device, bytes, 4000); }},
      {"SKF_ChangeDevAuthKey", [&] { return SKF_ChangeDevAuthKey(device, nullptr, 16); }},
      {"SKF_ChangeDevAuthKey", [&] { return SKF_ChangeDevAuthKey(device, bytes, 17); }},
      {"DevInit", [&] { return DevInit(nullptr, bytes); }},
      {"DevInit", [&] { return DevInit(device, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake->debugMessages.clear();
    // An unchanged count after the call shows that the argument was refused before a mutex was
    // created.
    const int creates = fake->mutexCreates;
    value = 7;
    EXPECT_EQ(c.call(), SAR_INVALIDPARAMERR);
    EXPECT_THAT(fake->allDebug(), HasSubstr(Warning(c.message)));
    EXPECT_EQ(fake->mutexCreates, creates);
  }
  EXPECT_EQ(value, 7u); // SKF_GetDevState leaves the state unwritten
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(ControlTest, DevInfoFillsTheFirst286BytesOnly) {
  DEVINFO info;
  // The fill value marks bytes the library did not write; the check from offset 286 on relies on
  // it.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
  EXPECT_EQ(Bytes(bytes, bytes + 286), token->deviceInfo());
  EXPECT_EQ(Bytes(bytes + 286, bytes + 294), Bytes(8, 0xEE));
  ASSERT_EQ(token->commands.size(), 1u);
  // The last two header bytes are the expected answer size, low byte first: 0x1E, 0x01 is 0x011E,
  // or 286.
  EXPECT_EQ(token->commands[0].header,
            (std::array<std::uint8_t, 8>{0x80, 0x04, 0, 0, 0, 0, 0x1E, 0x01}));
}

TEST_F(ControlTest, DevInfoFailureLeavesTheStructureAlone) {
  // A token status comes back in the low 16 bits of the result, so 0x0305 becomes 0x0A000305. An
  // answer of 200 bytes instead of 286 gives 0x0A000003 although the token itself reported
  // success.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    ULONG result;
  } cases[] = {
      {"token refuses", [&] { token->refuse[0x04] = 0x0305; }, 0x0A000305},
      {"answer shorter than the structure", [&] { token->answerData[0x04] = Bytes(200, 0x41); },
       0x0A000003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The model looks at refuse before answerData, so a refusal left from the first case would
    // hide the short answer of the second.
    token->refuse.clear();
    token->answerData.clear();
    c.arrange();
    DEVINFO info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(SKF_GetDevInfo(device, &info), c.result);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
    // The whole structure is compared, so copying even the 200 bytes that did arrive would fail
    // here.
    EXPECT_EQ(Bytes(bytes, bytes + sizeof info), Bytes(sizeof info, 0xEE));
  }
}

TEST_F(ControlTest, SetLabelSendsTheBytesWithoutTerminator) {
  // The longest accepted label, a short one and the empty one. The empty label still sends a
  // command, with Lc 0 and no data.
  for (std::string label : {std::string(32, 'L'), std::string("demo"), std::string()}) {
    SCOPED_TRACE(label);
    token->commands.clear();
    ASSERT_EQ(SKF_SetLabel(device, label.data()), SAR_OK);
    ASSERT_EQ(token->commands.size(), 1u);
    const SentCommand& sent = token->commands[0];
    EXPECT_EQ(sent.header[0], 0x80);
    EXPECT_EQ(sent.ins(), 0x02);
    EXPECT_EQ(sent.lc(), label.size());
    EXPECT_EQ(sent.data, Bytes(label.begin(), label.end()));
  }
  token->refuse[0x02] = 0x0021;
  char label[] = "x";
  EXPECT_EQ(SKF_SetLabel(device, label), 0x0A000021u);
}

TEST_F(ControlTest, TransmitOfGetDeviceInfoReports286Bytes) {
  BYTE command[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x01};
  // 300 bytes leave room behind the 286 of the answer, so a write past the end shows up at index
  // 286.
  Bytes answer(300, 0xEE);
  ULONG length = 0;
  ASSERT_EQ(SKF_Transmit(device, command, sizeof command, answer.data(), &length), SAR_OK);
  EXPECT_EQ(length, 286u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 286), token->deviceInfo());
  EXPECT_EQ(answer[286], 0xEE);

  // Without a buffer only the length.
  length = 0;
  ASSERT_EQ(SKF_Transmit(device, command, sizeof command, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 286u);
}

TEST_F(ControlTest, TransmitSendsHeaderAndDataButNotTrailingBytes) {
  // A command with data and a trailing answer size of 8.
  BYTE command[] = {0x80, 0x50, 0x00, 0x00, 0x02, 0x00, 0x08, 0x00, 0xAA, 0xBB, 0x08, 0x00};
  BYTE answer[8] = {};
  ULONG length = 0;
  ASSERT_EQ(SKF_Transmit(device, command, sizeof command, answer, &length), SAR_OK);
  ASSERT_EQ(token->commands.size(), 1u);
  // The image has 12 bytes: 8 of header, Lc = 2 bytes of data, and 2 that repeat the answer size.
  // Only the data may reach the token.
  EXPECT_EQ(token->commands[0].data, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(Bytes(answer, answer + 8), token->challenge);
}

TEST_F(ControlTest, TransmitRefusesMalformedImagesAndOverlongAnswers) {
  // The first eight bytes form a valid header, so one buffer serves the bad lengths 7, 1 and 4001
  // as well as the well-formed 8-byte command at the end.
  BYTE buffer[4001] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x01};
  // Lc is 0x0010, which announces 16 data bytes, but only two follow the header.
  BYTE lcTooLarge[] = {0x80, 0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x41, 0x42};
  struct Case {
    const char* what;
    BYTE* image;
    ULONG length;
  } invalid[] = {
      {"shorter than a header", buffer, 7},
      {"one byte", buffer, 1},
      {"beyond the command area", buffer, 4001},
      {"Lc beyond the image", lcTooLarge, sizeof lcTooLarge},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.what);
    ULONG length = 9;
    EXPECT_EQ(SKF_Transmit(device, c.image, c.length, buffer, &length), SAR_INVALIDPARAMERR);
    // A malformed image leaves the caller's length alone, whereas a command that was sent and then
    // failed sets it to 0, as checked further down.
    EXPECT_EQ(length, 9u);
  }
  EXPECT_TRUE(token->commands.empty());

  // Le 0 asks the token for its default length while the image announces room for 16 bytes:
  // the 286 bytes that come are not copied.
  BYTE small[] = {0x80, 0x04, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00};
  Bytes answer(300, 0xEE);
  ULONG length = 9;
  EXPECT_EQ(SKF_Transmit(device, small, sizeof small, answer.data(), &length), 0x0A000003u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(answer, Bytes(300, 0xEE));
  // The same image succeeds without a buffer: nothing has to be copied, so the announced 16 bytes
  // do not matter and the real length is reported.
  ASSERT_EQ(SKF_Transmit(device, small, sizeof small, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 286u);

  // A refusal reports no data.
  token->refuse[0x04] = 0x6A82;
  length = 9;
  EXPECT_EQ(SKF_Transmit(device, buffer, 8, answer.data(), &length), 0x0A006A82u);
  EXPECT_EQ(length, 0u);
}

class LockTest : public DeviceTest {
protected:
  void SetUp() override {
    AddToken('F', "A");
    AddToken('E', "B");
    first = Connect("A");
    second = Connect("B");
  }
  void TearDown() override {
    fake->failMutexCreation = false; // a test's injected failure must not keep the devices open
    if (first != nullptr) SKF_DisConnectDev(first);
    if (second != nullptr) SKF_DisConnectDev(second);
  }
  std::uintptr_t owner() { return fake->lockOwner().load(); }

  DEVHANDLE first = nullptr;
  DEVHANDLE second = nullptr;
  DEVINFO info;
};

TEST_F(LockTest, LockHoldsOtherHandlesBackUntilAnyHandleUnlocks) {
  ASSERT_EQ(SKF_LockDev(first, 0), SAR_OK);
  EXPECT_EQ(owner(), reinterpret_cast<std::uintptr_t>(first));
  // The holder's own exchanges go ahead.
  const std::uint32_t start = fake->nowMs;
  ASSERT_EQ(SKF_GetDevInfo(first, &info), SAR_OK);
  EXPECT_EQ(fake->nowMs, start);

  // Another handle waits; the unlock comes from the waiting handle itself, 300 ms later.
  fake->onSleep = [this, start](std::uint32_t now) {
    if (now - start >= 300 && owner() != 0) SKF_UnlockDev(second);
  };
  ASSERT_EQ(SKF_GetDevInfo(second, &info), SAR_OK);
  EXPECT_EQ(fake->nowMs - start, 300u);
  EXPECT_EQ(owner(), 0u);
  EXPECT_EQ(fake->lockStartTick_.load(), 0u);
}

TEST_F(LockTest, TimeLimitLapsesAtTheNextExchange) {
  ASSERT_EQ(SKF_LockDev(first, 500), SAR_OK);
  EXPECT_EQ(fake->lockStartTick_.load(), fake->nowMs);
  EXPECT_EQ(fake->lockTimeout_.load(), 500u);
  EXPECT_EQ(fake->lockProcess_.load(), fake->self);
  fake->nowMs += 499;
  ASSERT_EQ(SKF_GetDevInfo(first, &info), SAR_OK);
  EXPECT_NE(owner(), 0u);
  fake->nowMs += 1;
  ASSERT_EQ(SKF_GetDevInfo(first, &info), SAR_OK);
  EXPECT_EQ(owner(), 0u);
  EXPECT_EQ(fake->lockTimeout_.load(), 0u);
  EXPECT_EQ(fake->lockProcess_.load(), platform::kNoProcess);

  // A waiting handle sees the lock lapse at its limit.
  ASSERT_EQ(SKF_LockDev(first, 500), SAR_OK);
  const std::uint32_t locked = fake->nowMs;
  ASSERT_EQ(SKF_GetDevInfo(second, &info), SAR_OK);
  EXPECT_EQ(fake->nowMs - locked, 500u);
}

// The lock as another process left it in the shared words: its limit holds here too, and the
// lock of a process that ended holds nothing back.
TEST_F(LockTest, AnotherProcesssLockLapsesAtItsLimitOrWithItsProcess) {
  const platform::ProcessId us = fake->self;
  constexpr platform::ProcessId kOther = 0x0002000000004321ull;
  const struct {
    const char* name;
    std::uint32_t timeout;
    bool ended;
    std::uint32_t waited;
    ULONG result;
  } cases[] = {
      {"live, 200 ms limit", 200, false, 200, SAR_OK},
      {"ended, no limit", 0, true, 0, SAR_OK},
      {"ended, 5 s limit", 5000, true, 0, SAR_OK},
      {"live, no limit", 0, false, transport::kLockWaitLimitMs, SAR_TIMEOUTERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other process locks a device whose address happens to be ours.
    fake->self = kOther;
    ASSERT_EQ(SKF_LockDev(first, c.timeout), SAR_OK);
    fake->self = us;
    if (c.ended) fake->endedProcesses.insert(kOther);
    const std::uint32_t start = fake->nowMs;
    EXPECT_EQ(SKF_GetDevInfo(first, &info), c.result);
    EXPECT_EQ(fake->nowMs - start, c.waited);
    EXPECT_EQ(owner() == 0, c.result == SAR_OK);
    fake->endedProcesses.clear();
    ASSERT_EQ(SKF_UnlockDev(nullptr), SAR_OK);
  }
}

TEST_F(LockTest, DisconnectingTheHolderEndsItsLockButNotAnotherHandles) {
  ASSERT_EQ(SKF_LockDev(second, 0), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(first), SAR_OK);
  first = nullptr;
  EXPECT_EQ(owner(), reinterpret_cast<std::uintptr_t>(second));

  ASSERT_EQ(SKF_LockDev(second, 900), SAR_OK);
  // The same address in another process is another device: its end ends nothing here.
  const platform::ProcessId us = fake->self;
  fake->self = us + 1;
  transport::EndLockOf(static_cast<transport::TokenDevice*>(second));
  fake->self = us;
  EXPECT_EQ(owner(), reinterpret_cast<std::uintptr_t>(second));
  ASSERT_EQ(SKF_DisConnectDev(second), SAR_OK);
  second = nullptr;
  EXPECT_EQ(owner(), 0u);
  EXPECT_EQ(fake->lockTimeout_.load(), 0u);
  EXPECT_EQ(fake->lockStartTick_.load(), 0u);

  // Nothing is left to wait for.
  DEVHANDLE again = Connect("A");
  const std::uint32_t start = fake->nowMs;
  ASSERT_EQ(SKF_GetDevInfo(again, &info), SAR_OK);
  EXPECT_EQ(fake->nowMs, start);
  SKF_DisConnectDev(again);
}

TEST_F(LockTest, SecondLockTakesOverAndUnlockKeepsTheLimit) {
  ASSERT_EQ(SKF_LockDev(first, 0), SAR_OK);
  ASSERT_EQ(SKF_LockDev(second, 700), SAR_OK);
  EXPECT_EQ(owner(), reinterpret_cast<std::uintptr_t>(second));
  ASSERT_EQ(SKF_UnlockDev(nullptr), SAR_OK);
  EXPECT_EQ(owner(), 0u);
  EXPECT_EQ(fake->lockTimeout_.load(), 700u);
  EXPECT_EQ(fake->lockStartTick_.load(), 0u);

  fake->failMutexCreation = true;
  EXPECT_EQ(SKF_LockDev(first, 0), SAR_MUTEX_FAILED);
  EXPECT_EQ(SKF_UnlockDev(first), SAR_MUTEX_FAILED);
  EXPECT_EQ(owner(), 0u);
}

} // namespace
} // namespace kavu::test
