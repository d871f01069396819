// The relay over a real named pipe: the Win32 backend with drive calls that refuse the open,
// so that opening by index switches to the relay, and a relay client program that answers
// from a script and checks the bytes of every request.
#include "frame/bytes.h"
#include "platform/win32/win32_platform.h"
#include "transport/exchange.h"
#include "transport/token_device.h"
#include "win_test.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavu {
namespace {

// Composes the relay's requests and replies as bytes, writes them to a script for a separate
// client process, and runs the library's open, exchange and free calls against that client.
// RefusedDrives makes direct access fail, which forces the switch to the relay. A test starts the
// client first, makes its library calls under FinishesWithin because a pipe wait can block, and
// then checks the client's exit code. The installed backend and the transport state outlive a test
// object, so the fixture sets and resets them around each test.
constexpr DWORD kGenerousMs = 60000;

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

} // namespace
} // namespace kavu
