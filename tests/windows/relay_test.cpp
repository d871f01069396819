// SPDX-License-Identifier: Apache-2.0
// The relay over a real named pipe: the Win32 backend with drive calls that refuse the open,
// so that opening by index switches to the relay, and a relay client program that answers
// from a script and checks the bytes of every request.
#include "frame/bytes.h"
#include "platform/win32/win32_platform.h"
#include "transport/exchange.h"
#include "transport/relay.h"
#include "transport/results.h"
#include "transport/token_device.h"
#include "win_test.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavu {
namespace {

constexpr DWORD kGenerousMs = 60000;
// How long a call given a 200 ms I/O limit may take before the test calls it a hang.
constexpr DWORD kWatchdogMs = 10000;

// Sets the I/O limit of the relay's waits for one test.
class ScopedIoLimit {
public:
  explicit ScopedIoLimit(const char* ms) {
    SetEnvironmentVariableA(platform::kIoTimeoutVariable, ms);
  }
  ~ScopedIoLimit() { SetEnvironmentVariableA(platform::kIoTimeoutVariable, nullptr); }
  ScopedIoLimit(const ScopedIoLimit&) = delete;
  ScopedIoLimit& operator=(const ScopedIoLimit&) = delete;
};

// Runs `call` under the watchdog; its result and how long it took, in milliseconds.
struct TimedResult {
  bool finished = false;
  std::uint32_t result = 0;
  ULONGLONG tookMs = 0;
};
TimedResult TimeCall(const std::function<std::uint32_t()>& call) {
  auto outcome = std::make_shared<TimedResult>();
  outcome->finished = wintest::FinishesWithin(kWatchdogMs, [outcome, call] {
    const ULONGLONG start = GetTickCount64();
    outcome->result = call();
    outcome->tookMs = GetTickCount64() - start;
  });
  return *outcome;
}

// A call given the 200 ms limit ended with `expected` at the limit, the busy flag free again.
void ExpectFailedAtTheLimit(const TimedResult& call, std::uint32_t expected) {
  EXPECT_EQ(call.result, expected);
  EXPECT_GE(call.tookMs, 200u);
  EXPECT_LT(call.tookMs, 5000u);
  EXPECT_EQ(platform::current().exchangeBusy().load(), 0u);
  EXPECT_EQ(platform::current().busyOwner().load(), platform::kNoProcess);
}

// Every drive but G: is absent, and G: refuses the open with access denied.
class RefusedDrives : public platform::win32::Win32Platform {
public:
  std::uint32_t driveType(char letter) override {
    return letter == 'G' ? platform::kDriveRemovable : platform::kDriveNoRootDir;
  }
  platform::DriveOpen openDrive(char, platform::DriveHandle* handle) override {
    *handle = platform::kNoDriveHandle;
    // Sets the same cause that the return value names, for code that asks GetLastError.
    SetLastError(ERROR_ACCESS_DENIED);
    return platform::DriveOpen::kAccessDenied;
  }
  bool passThrough(platform::DriveHandle, std::uint8_t*) override {
    // A command sent directly to the drive would be counted here and then fail, so 0 shows that
    // the pipe carried them.
    ++passThroughs;
    return false;
  }
  void closeDrive(platform::DriveHandle) override {}

  int passThroughs = 0;
};

std::string Hex(const Bytes& bytes) {
  std::string out;
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

// Request and reply of one conversation.
struct Conversation {
  Bytes request;
  Bytes reply;
};

// 16 bytes, with the index at offset 4.
Bytes OpenRequest(std::uint32_t index) {
  Bytes b;
  ByteWriter(&b).u8(0xC2).zeros(3).u32(index).zeros(8);
  return b;
}

// 16 bytes: the device id at offset 4 and the success word at offset 8.
Bytes OpenReply(std::uint32_t deviceId, std::uint32_t success) {
  Bytes b;
  ByteWriter(&b).u8(0xA2).zeros(3).u32(deviceId).u32(success).zeros(4);
  return b;
}

// A 16-byte prefix, then the 8-byte command header and the payload. The length at offset 12 covers
// header and payload: 1030 payload bytes give 1038, and 1054 for the whole request.
Bytes CommandRequest(std::uint32_t deviceId, const transport::ApduCommand& command) {
  Bytes b;
  auto header = command.header();
  ByteWriter(&b)
      .u8(0xC3)
      .zeros(3)
      .u32(deviceId)
      .zeros(4)
      .u32(command.lc() + 8u)
      .raw(header.data(), header.size())
      .raw(command.payload().data(), command.payload().size());
  return b;
}

// The answer follows a 16-byte prefix that holds the success word at offset 8 and the answer's
// size at offset 12. A two-byte answer makes 18 bytes.
Bytes CommandReply(const Bytes& answer) {
  Bytes b;
  ByteWriter(&b)
      .u8(0xA3)
      .zeros(7)
      .u32(1)
      .u32(static_cast<std::uint32_t>(answer.size()))
      .raw(answer.data(), answer.size());
  return b;
}

Bytes CloseRequest(std::uint32_t deviceId) {
  Bytes b;
  ByteWriter(&b).u8(0xC4).zeros(3).u32(deviceId).zeros(8);
  return b;
}

class RelayOverPipe : public ::testing::Test {
protected:
  void SetUp() override {
    platform::install(&drives_);
    transport::ResetTransportState();
    dir_ = wintest::FreshTempDir("relay");
  }
  void TearDown() override {
    if (relay_) relay_.terminate();
    transport::ResetTransportState();
    // drives_ is a member of the fixture, so it must not stay installed once the fixture is
    // destroyed.
    platform::install(nullptr);
  }

  // Starts the relay client with one scripted conversation per entry.
  void StartRelay(const std::vector<Conversation>& conversations) {
    std::string script;
    for (const Conversation& c : conversations) {
      // The client splits a line at the blank and rejects one with a single field, so an empty
      // reply needs the "-".
      script += Hex(c.request) + " " + (c.reply.empty() ? "-" : Hex(c.reply)) + "\n";
    }
    ASSERT_TRUE(wintest::WriteWholeFile(dir_ + "script.txt", script));
    relay_ =
        wintest::StartProgram("kavu_relay_script.exe", {dir_ + "script.txt"}, dir_ + "relay.log");
    ASSERT_TRUE(relay_) << "cannot start the relay client, error " << GetLastError();
  }

  // The relay client's verdict: every request as scripted.
  void ExpectRelayContent() {
    // Waiting for the exit first means that the log is complete when it is read.
    DWORD code = relay_.wait(kGenerousMs);
    std::string log;
    wintest::ReadWholeFile(dir_ + "relay.log", &log);
    EXPECT_EQ(code, 0u) << log;
  }

  RefusedDrives drives_;
  std::string dir_;
  wintest::Process relay_;
};

TEST_F(RelayOverPipe, OpenCommandsAndCloseGoThroughTheRelayWhenTheDriveIsRefused) {
  constexpr std::uint32_t kDeviceId = 0x2A;
  transport::ApduCommand challenge(0x80, 0x50, 0x00, 0x00, 8);
  transport::ApduCommand refused(0x80, 0xCA, 0x01, 0x02);
  refused.setData({'A', 'B', 'C'});
  // A request of more than a kilobyte goes in one write and is read in one piece.
  transport::ApduCommand large(0x80, 0xD6, 0x00, 0x00);
  Bytes largeData(1030);
  for (std::size_t i = 0; i < largeData.size(); ++i)
    largeData[i] = static_cast<std::uint8_t>(i);
  large.setData(largeData);
  ASSERT_EQ(CommandRequest(kDeviceId, large).size(), 1054u);

  // The first two bytes are the status; ExchangeApdu hands back only the eight after them.
  const Bytes challengeAnswer{0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // The client takes the lines strictly in order, one connection for each, so the library calls
  // below have to follow the same order.
  StartRelay({
      {OpenRequest(0), OpenReply(kDeviceId, 1)},
      {CommandRequest(kDeviceId, challenge), CommandReply(challengeAnswer)},
      {CommandRequest(kDeviceId, refused), CommandReply({0x24, 0x03})},
      {CommandRequest(kDeviceId, large), CommandReply({0x00, 0x00})},
      {CloseRequest(kDeviceId), Bytes(16, 0)},
  });

  int opened = 0;
  // The starting values are the opposite of what is expected, so a call that never ran or left its
  // output alone shows up.
  std::uint32_t challengeResult = 1, refusedResult = 0, largeResult = 1;
  Bytes challengeData, refusedData{0xEE}, largeAnswer{0xEE};
  std::uintptr_t driveHandle = 0;
  std::uint32_t modeAfterOpen = 0;
  ASSERT_TRUE(wintest::FinishesWithin(kGenerousMs, [&] {
    transport::TokenDevice* device = nullptr;
    opened = transport::OpenTokenWithRetry(0, &device);
    if (opened != 1) return;
    modeAfterOpen = transport::relayMode;
    driveHandle = device->driveHandle;
    challengeResult = transport::ExchangeApdu(device, challenge, &challengeData);
    refusedResult = transport::ExchangeApdu(device, refused, &refusedData);
    largeResult = transport::ExchangeApdu(device, large, &largeAnswer);
    // Sends the close request, the fifth conversation. Without it the client would keep trying to
    // connect and exit with 3.
    transport::FreeTokenDevice(device);
  })) << "the library waited for the relay without end";

  ExpectRelayContent();
  ASSERT_EQ(opened, 1);
  EXPECT_EQ(modeAfterOpen, 1u);
  // In relay mode the handle field carries the device id from the open reply.
  EXPECT_EQ(driveHandle, kDeviceId);
  EXPECT_EQ(challengeResult, 0u);
  EXPECT_EQ(challengeData, Bytes(challengeAnswer.begin() + 2, challengeAnswer.end()));
  // The answer 0x24 0x03 is status 0x0324, which comes back added to 0x0A000000.
  EXPECT_EQ(refusedResult, 0x0A000324u);
  EXPECT_TRUE(refusedData.empty());
  EXPECT_EQ(largeResult, 0u);
  EXPECT_TRUE(largeAnswer.empty());
  EXPECT_EQ(drives_.passThroughs, 0);
}

TEST_F(RelayOverPipe, ARefusedRelayOpenIsTriedTwiceAndDirectModeComesBack) {
  // The replies carry a nonzero device id with success 0, so the refusal must be read from the
  // success word. With two lines in the script, a single attempt would leave the client waiting
  // and its exit code would not be 0.
  StartRelay({
      {OpenRequest(3), OpenReply(0x77, 0)},
      {OpenRequest(3), OpenReply(0x77, 0)},
  });
  // Differs from 0, the result expected for a failed open, so a call that never returned a result
  // is noticed.
  int opened = -1;
  ASSERT_TRUE(wintest::FinishesWithin(kGenerousMs, [&] {
    transport::TokenDevice* device = nullptr;
    opened = transport::OpenTokenWithRetry(3, &device);
  }));
  ExpectRelayContent();
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(transport::relayMode, 0u);
}

// Without a relay process the wait for one ends at the I/O limit: the open fails with SAR_FAIL
// and a command with 0x0A000003, each with the busy flag free again, and the pipe still serves
// the relay process that comes afterwards.
TEST_F(RelayOverPipe, NoRelayProcessFailsAtTheLimitAndALaterRelayIsServed) {
  ScopedIoLimit limit("200");
  transport::TokenDevice* opened = nullptr;
  TimedResult open = TimeCall([&] { return transport::PIPE_OpenUDisk(0, &opened); });
  ASSERT_TRUE(open.finished) << "the open waited for a relay process without end";
  ExpectFailedAtTheLimit(open, transport::kFail);
  EXPECT_EQ(opened, nullptr);

  transport::TokenDevice device;
  device.driveHandle = 9;
  transport::relayMode = 1;
  TimedResult command = TimeCall([&] {
    return transport::ExchangeApdu(&device, transport::ApduCommand(0x80, 0x10, 0, 0, 4), nullptr);
  });
  ASSERT_TRUE(command.finished) << "the command waited for a relay process without end";
  ExpectFailedAtTheLimit(command, transport::kTransportFailed);

  // The cancelled waits left the pipe able to take the next client (given time to start).
  ScopedIoLimit generous("60000");
  constexpr std::uint32_t kDeviceId = 0x2A;
  StartRelay({{OpenRequest(0), OpenReply(kDeviceId, 1)}, {CloseRequest(kDeviceId), Bytes(16, 0)}});
  ASSERT_TRUE(wintest::FinishesWithin(kGenerousMs, [&] {
    if (transport::PIPE_OpenUDisk(0, &opened) != 0) return;
    EXPECT_EQ(opened->driveHandle, kDeviceId);
    transport::FreeTokenDevice(opened);
  }));
  ExpectRelayContent();
  EXPECT_NE(opened, nullptr);
}

// A relay process that reads the request and never answers fails the command with 0x0A000003
// at the I/O limit, with the busy flag free; the pipe is disconnected, so that the relay's next
// conversation is served as usual.
TEST_F(RelayOverPipe, SilentRelayFailsTheCommandAtTheLimit) {
  ScopedIoLimit limit("200");
  constexpr std::uint32_t kDeviceId = 9;
  transport::ApduCommand challenge(0x80, 0x50, 0x00, 0x00, 8);
  // The silent client connects before the command starts, so that the limit falls on the
  // reply alone: it reads the request and says nothing.
  transport::relayPipe = transport::createPipe();
  ASSERT_NE(transport::relayPipe, nullptr);
  HANDLE silent = CreateFileA(platform::current().describeRelay().c_str(),
                              GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  // Reads until the library hangs up.
  auto request = std::make_shared<Bytes>();
  std::thread reader([silent, request] {
    std::uint8_t buffer[512];
    DWORD count = 0;
    while (ReadFile(silent, buffer, sizeof buffer, &count, nullptr) && count > 0)
      request->insert(request->end(), buffer, buffer + count);
  });

  transport::TokenDevice device;
  device.driveHandle = kDeviceId;
  transport::relayMode = 1;
  Bytes data{0xEE};
  TimedResult unanswered =
      TimeCall([&] { return transport::ExchangeApdu(&device, challenge, &data); });
  if (!unanswered.finished) reader.detach();
  ASSERT_TRUE(unanswered.finished) << "the command waited for the relay's reply without end";
  reader.join();
  CloseHandle(silent);
  EXPECT_EQ(*request, CommandRequest(kDeviceId, challenge));
  ExpectFailedAtTheLimit(unanswered, transport::kTransportFailed);

  // A relay process that answers is served on the same pipe afterwards.
  ScopedIoLimit generous("60000");
  const Bytes answer{0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  StartRelay({{CommandRequest(kDeviceId, challenge), CommandReply(answer)}});
  std::uint32_t answered = 1;
  ASSERT_TRUE(wintest::FinishesWithin(
      kGenerousMs, [&] { answered = transport::ExchangeApdu(&device, challenge, &data); }));
  ExpectRelayContent();
  EXPECT_EQ(answered, 0u);
  EXPECT_EQ(data, Bytes(answer.begin() + 2, answer.end()));
}

} // namespace
} // namespace kavu
