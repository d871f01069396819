// SPDX-License-Identifier: Apache-2.0
// The relay client over the POSIX backend's real relay socket, with a test client playing the
// relay process; the fake platform keeps the clock and the drives.
#include "frame/bytes.h"
#include "posix_test_support.h"
#include "relay_test_client.h"
#include "transport/exchange.h"
#include "transport/relay.h"
#include "transport/token_device.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavu::test {
namespace {

using transport::ApduCommand;
using transport::TokenDevice;

constexpr std::uint32_t kFail = 0x0A000001;
constexpr std::uint32_t kTransportFailed = 0x0A000003;

Bytes OpenReply(std::uint32_t id, std::uint32_t success) {
  Bytes r;
  ByteWriter(&r).u8(0xA2).zeros(3).u32(id).u32(success).zeros(4);
  return r;
}

Bytes CommandReply(const Bytes& answer) {
  Bytes r;
  ByteWriter(&r)
      .u8(0xA3)
      .zeros(7)
      .u32(1)
      .u32(static_cast<std::uint32_t>(answer.size()))
      .raw(answer);
  return r;
}

class RelaySocketTest : public ::testing::Test {
protected:
  RelaySocketTest() {
    platform::install(&platform_);
    transport::ResetTransportState();
  }
  ~RelaySocketTest() override {
    transport::ResetTransportState();
    platform::install(nullptr);
  }

  RelaySocketDir dir_;
  RealRelayPlatform platform_;
  RelayTestClient client_{dir_.socketPath()};
};

TEST_F(RelaySocketTest, OpenCommandsAndClose) {
  Bytes seventeen = CommandReply({0x00, 0x00});
  seventeen.pop_back();
  client_.Serve({
      OpenReply(0x00C0FFEE, 1),
      CommandReply({0x00, 0x00}),                         // 18 bytes, n = 2
      seventeen,                                          // too short
      CommandReply({0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}), // more than the capacity
      {0xA4},                                             // close: not looked at
  });

  TokenDevice* device = nullptr;
  ASSERT_EQ(transport::PIPE_OpenUDisk(2, &device), 0u);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->driveHandle, 0x00C0FFEEu);
  transport::relayMode = 1;

  ApduCommand command(0x80, 0x36, 0x01, 0x00);
  command.setData(Bytes{'a', 'b', 'c'});
  Bytes answer{0xEE};
  EXPECT_EQ(transport::ExchangeApdu(device, command, &answer), 0u);
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(transport::ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0, 4), &answer),
            kTransportFailed);
  EXPECT_EQ(transport::ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0, 4), &answer), 0u);
  EXPECT_EQ(answer, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(transport::FreeTokenDevice(device), 1);

  std::vector<RelayBytes> requests = client_.Finish();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0], (Bytes{0xC2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(requests[1], (Bytes{0xC3, 0, 0,    0,    0xEE, 0xFF, 0xC0, 0, 0, 0, 0,   0,   11, 0,
                                0,    0, 0x80, 0x36, 0x01, 0x00, 3,    0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(requests[4], (Bytes{0xC4, 0, 0, 0, 0xEE, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(platform_.relayDisconnects, 5);
}

// Releasing a relayed device sends one close request, and no second one follows.
TEST_F(RelaySocketTest, OneCloseRequestPerReleasedDevice) {
  client_.Serve({OpenReply(7, 1), {0xA4}, {0xA4}}, std::chrono::milliseconds(300));
  TokenDevice* device = nullptr;
  ASSERT_EQ(transport::PIPE_OpenUDisk(0, &device), 0u);
  transport::relayMode = 1;
  transport::FreeTokenDevice(device);
  std::vector<RelayBytes> requests = client_.Finish();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1][0], 0xC4);
  EXPECT_EQ(requests[1][4], 7);
}

// A drive that refuses us sends the open to the relay; a relay that opens nothing is asked once
// more after 200 ms (virtual), and then the process is back in direct mode.
TEST_F(RelaySocketTest, ZeroSuccessOpenRetriedOnceThenDirectMode) {
  platform_.drives['G'] = {platform::kDriveRemovable, platform::DriveOpen::kAccessDenied, {}};
  client_.Serve({OpenReply(7, 0), OpenReply(7, 0)});
  TokenDevice* device = nullptr;
  EXPECT_EQ(transport::OpenTokenWithRetry(4, &device), 0);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(transport::relayMode, 0u);
  EXPECT_EQ(platform_.sleeps, std::vector<std::uint32_t>{200});
  std::vector<RelayBytes> requests = client_.Finish();
  ASSERT_EQ(requests.size(), 2u);
  for (const RelayBytes& r : requests) {
    EXPECT_EQ(r, (Bytes{0xC2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// A relay that takes the command and then says nothing fails it at the I/O limit, as a
// transport failure, with the busy flag free again.
TEST_F(RelaySocketTest, SilentRelayFailsTheCommandAtTheLimit) {
  ScopedEnv limit("KAVU_SKF_IO_TIMEOUT_MS", "200");
  std::atomic<bool> done{false};
  std::thread silent([&] {
    int fd = ConnectRelaySocket(dir_.socketPath(), std::chrono::seconds(10));
    if (fd < 0) return;
    ReadRelayRequest(fd);
    while (!done)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    close(fd);
  });
  TokenDevice device;
  device.driveHandle = 9;
  transport::relayMode = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transport::ExchangeApdu(&device, ApduCommand(0x80, 0x10, 0, 0, 4), nullptr),
            kTransportFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  silent.join();
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(platform_.exchangeBusy_.load(), 0u);
  EXPECT_EQ(platform_.busyOwner_.load(), 0u);
  EXPECT_EQ(platform_.relayDisconnects, 1);
}

// Without a relay process the wait for one ends at the I/O limit: the open fails as a relay
// that cannot be reached, and so does a command, each with the busy flag free again.
TEST_F(RelaySocketTest, NoRelayProcessFailsAtTheLimit) {
  ScopedEnv limit("KAVU_SKF_IO_TIMEOUT_MS", "200");
  const auto start = std::chrono::steady_clock::now();
  TokenDevice* opened = nullptr;
  EXPECT_EQ(transport::PIPE_OpenUDisk(0, &opened), kFail);
  EXPECT_EQ(opened, nullptr);
  TokenDevice device;
  device.driveHandle = 9;
  transport::relayMode = 1;
  EXPECT_EQ(transport::ExchangeApdu(&device, ApduCommand(0x80, 0x10, 0, 0, 4), nullptr),
            kTransportFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(platform_.exchangeBusy_.load(), 0u);
  EXPECT_EQ(platform_.busyOwner_.load(), 0u);
}

// A relay peer could forge every token answer: one of another user is hung up on before it is
// sent anything, and the next conversation goes on as usual.
TEST_F(RelaySocketTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  std::atomic<bool> fallbackUsed{false};
  auto other = std::async(std::launch::async, [&] {
    PeerOutcome outcome = ConnectAsUser(dir_.socketPath(), 65534, std::chrono::seconds(10));
    if (outcome == PeerOutcome::kNoConnection) {
      // Let the waiting open go rather than hang the test.
      fallbackUsed = true;
      int fd = ConnectRelaySocket(dir_.socketPath(), std::chrono::seconds(10));
      if (fd >= 0) {
        ReadRelayRequest(fd);
        Bytes reply = OpenReply(1, 0);
        (void)!write(fd, reply.data(), reply.size());
        close(fd);
      }
    }
    return outcome;
  });
  TokenDevice* device = nullptr;
  EXPECT_EQ(transport::PIPE_OpenUDisk(0, &device), kFail);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(other.get(), PeerOutcome::kRefused);
  EXPECT_FALSE(fallbackUsed);
  EXPECT_EQ(platform_.relayRequests.size(), 0u); // nothing was written to it

  client_.Serve({OpenReply(3, 1)});
  ASSERT_EQ(transport::PIPE_OpenUDisk(0, &device), 0u);
  EXPECT_EQ(device->driveHandle, 3u);
  delete device;
  EXPECT_EQ(client_.Finish().size(), 1u);
}

} // namespace
} // namespace kavu::test
