// SPDX-License-Identifier: Apache-2.0
// unix: drives: the client side of the software token's socket protocol, against a test server
// that answers with chosen bytes, well-formed or hostile.
#include "frame/bytes.h"
#include "platform/posix/pass_through.h"
#include "posix_test_support.h"
#include "process_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kavu::test {
namespace {

using platform::DriveHandle;
using platform::DriveOpen;
using platform::PassThroughBlock;
using platform::ReadBlock;
using platform::posix::ConnectSocketDrive;
using platform::posix::SocketPassThrough;

// A SCSI INQUIRY of six bytes; its allocation length 0x40 equals the 64-byte buffers the data-in
// tests pass, so command and transfer length agree.
const ByteString kInquiryCdb = {0x12, 0, 0, 0, 0x40, 0};
const ByteString kSendCdb = {0xEF, 0x01, 0x80, 0x50, 0, 0, 0, 0, 8, 0};

// The value depends on the position, so a shifted, repeated or missing byte shows up in a
// comparison. Answer(36) runs 0x10 to 0x33; the cast keeps the low eight bits if a longer run
// passes 0xFF.
ByteString Answer(std::size_t n, std::uint8_t first = 0x10) {
  ByteString out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A connection to a server that gives every request the same reply.
class SocketDriveTest : public ::testing::Test {
protected:
  void SetUp() override {
    int error = 0;
    ASSERT_EQ(ConnectSocketDrive(server_.path(), &fd_, &error), DriveOpen::kOk) << error;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  // The block is changed in place on success, so a test that reuses one has to rebuild it or allow
  // for the fields the last run wrote.
  bool Run(ByteString& block, bool* broken, int* error) {
    return SocketPassThrough(fd_, block.data(), broken, error);
  }

  // Declared before server_, so it is built before and destroyed after the server whose callback
  // reads it. The callback copies it at each request, which lets a test choose its reply after
  // SetUp has already connected.
  ByteString reply_ = SocketReply(1, 0, {}, {});
  SocketTestServer server_{[this](const ByteString&) { return reply_; }};
  int fd_ = -1;
};

TEST_F(SocketDriveTest, DataInRequestAndReply) {
  reply_ = SocketReply(1, 0, {}, Answer(36));
  std::uint8_t buffer[64];
  // The fill differs from every byte the reply carries, so an untouched position can be told from
  // a written one.
  std::memset(buffer, 0xEE, sizeof buffer);
  ByteString block = MakeBlock({kInquiryCdb, 1, 64, buffer, 24, 60, 200});
  // Starts as the opposite of the expected result: the later check passes only if the call itself
  // stores false.
  bool broken = true;
  int error = 0;
  ASSERT_TRUE(Run(block, &broken, &error)) << error;
  EXPECT_FALSE(broken);

  ByteString expected;
  // The request header is 23 bytes: version, CDB length, the CDB padded with zeros to 16,
  // direction, then the transfer length. Here 6 CDB bytes and 10 zeros fill the 16.
  ByteWriter(&expected).u8(1).u8(6).raw(kInquiryCdb).zeros(10).u8(1).u32(64);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0], expected);

  PassThroughBlock out = ReadBlock(block.data());
  EXPECT_EQ(out.sptd.ScsiStatus, 0);
  // The block asked for 64 bytes; after a data-in command the field holds the count that arrived.
  EXPECT_EQ(out.sptd.DataTransferLength, 36u);
  EXPECT_EQ(out.sptd.SenseInfoLength, 0);
  EXPECT_EQ(ByteString(buffer, buffer + 36), Answer(36));
  EXPECT_EQ(buffer[36], 0xEE); // nothing past what arrived
}

TEST_F(SocketDriveTest, DataOutCarriesTheBytesAndKeepsItsLength) {
  std::uint8_t data[8] = {0x80, 0x50, 0, 0, 0, 0, 8, 0};
  ByteString block = MakeBlock({kSendCdb, 0, 8, data, 0, 60, 10000});
  bool broken = true;
  int error = 0;
  ASSERT_TRUE(Run(block, &broken, &error));

  ByteString expected;
  // A ten-byte CDB leaves six zeros of padding. The data follow the header directly, giving a
  // request of 23 + 8 = 31 bytes.
  ByteWriter(&expected).u8(1).u8(10).raw(kSendCdb).zeros(6).u8(0).u32(8).raw(data, 8);
  EXPECT_EQ(server_.requests().at(0), expected);
  // The reply carries no data, yet the length must not drop to 0: for data-out it stands for what
  // was sent.
  EXPECT_EQ(ReadBlock(block.data()).sptd.DataTransferLength, 8u);

  // A command without data moves nothing either way; several requests share a connection.
  block = MakeBlock({kSendCdb, 0, 0, nullptr, 0, 60, 10000});
  // Uses the same descriptor as the first run, so this also shows that the first exchange left no
  // unread bytes to be taken for this reply.
  ASSERT_TRUE(Run(block, &broken, &error));
  ByteString bare;
  ByteWriter(&bare).u8(1).u8(10).raw(kSendCdb).zeros(6).u8(0).u32(0);
  EXPECT_EQ(server_.requests().at(1), bare);
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(SocketDriveTest, SenseIsBoundedByTheSenseArea) {
  const ByteString sense = Answer(32, 0x70);
  // The server sends all 32 sense bytes in every case; what reaches the block is limited by the
  // length the block itself gives.
  reply_ = SocketReply(1, 0x02, sense, {});
  struct Case {
    const char* name;
    std::uint8_t senseLength;
    std::uint32_t senseOffset;
    std::size_t expected;
  };
  // The last case sits exactly on the edge: offset 92 plus 4 bytes ends at 96, the size of the
  // block.
  const Case cases[] = {
      {"room for 24", 24, 60, 24},
      {"room for all", 32, 60, 32},
      {"no sense asked for", 0, 60, 0},
      {"an area at the end of the block", 4, 92, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t buffer[64] = {};
    ByteString block = MakeBlock({kInquiryCdb, 1, 64, buffer, c.senseLength, c.senseOffset, 200});
    const ByteString before = block;
    bool broken = false;
    int error = 0;
    ASSERT_TRUE(Run(block, &broken, &error));
    PassThroughBlock out = ReadBlock(block.data());
    EXPECT_EQ(out.sptd.ScsiStatus, 0x02);
    EXPECT_EQ(out.sptd.SenseInfoLength, c.expected);
    // Walks the whole 96-byte block. Outside the sense area only ScsiStatus (byte 2),
    // SenseInfoLength (byte 7) and DataTransferLength (bytes 12 to 15) may differ from the copy
    // taken before the call.
    for (std::size_t i = 0; i < 96; ++i) {
      bool inSense = i >= c.senseOffset && i < c.senseOffset + c.expected;
      if (inSense) {
        EXPECT_EQ(block[i], sense[i - c.senseOffset]) << i;
      } else if (i != 2 && i != 7 && (i < 12 || i > 15)) {
        EXPECT_EQ(block[i], before[i]) << i;
      }
    }
  }
}

TEST_F(SocketDriveTest, FailedCommandLeavesBlockAndBufferAlone) {
  // The leading 0 marks the command as failed. The reply still carries a status and 18 sense
  // bytes, and neither may reach the block.
  reply_ = SocketReply(0, 0x02, Answer(18), {});
  std::uint8_t buffer[64];
  std::memset(buffer, 0xEE, sizeof buffer);
  ByteString block = MakeBlock({kInquiryCdb, 1, 64, buffer, 24, 60, 200});
  const ByteString before = block;
  bool broken = true;
  int error = 0;
  EXPECT_FALSE(Run(block, &broken, &error));
  EXPECT_FALSE(broken); // a well-formed refusal keeps the connection in step
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(block, before);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(SocketDriveTest, HostileRepliesAreRefusedWithoutWritingAnything) {
  // Overwrites the frame's length prefix, low byte first, without changing how many bytes are
  // sent. The frame is taken by value, so the original can serve for further cases.
  auto withLength = [](ByteString frame, std::uint32_t length) {
    for (int i = 0; i < 4; ++i)
      frame[i] = static_cast<std::uint8_t>(length >> (8 * i));
    return frame;
  };
  // The data length sits at byte 40: the 4-byte prefix plus 36 bytes of the fixed part. That part
  // is 40 bytes in all, so the data start at byte 44.
  auto withDataLength = [](ByteString frame, std::uint32_t length) {
    for (int i = 0; i < 4; ++i)
      frame[40 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return frame;
  };
  // A valid frame of 4 + 40 + 16 = 60 bytes, from which most cases differ in one respect, so that
  // each refusal has one cause.
  ByteString good = SocketReply(1, 0, {}, Answer(16));
  ByteString badSense = good;
  // Byte 7 holds the sense length; 33 is one more than the frame's sense area can hold.
  badSense[7] = 33;
  // The bounds are tried one step off: 65 bytes for a buffer of 64, 17 and 15 for 16 data bytes, a
  // body of 39 for a fixed part of 40. The huge length plus 40 would wrap to 24 in 32 bits and so
  // look small to a check that adds first.
  const std::pair<const char*, ByteString> cases[] = {
      {"more data than asked for", SocketReply(1, 0, {}, Answer(65))},
      {"wrong version", SocketReply(1, 0, {}, Answer(16), 2)},
      {"data length larger than the frame", withDataLength(good, 17)},
      {"data length smaller than the frame", withDataLength(good, 15)},
      {"huge data length", withDataLength(good, 0xFFFFFFF0u)},
      {"frame shorter than the fixed part", withLength(ByteString(4 + 39, 0), 39)},
      {"frame over 1 MiB", withLength(good, (1u << 20) + 1)},
      {"sense longer than 32", badSense},
      {"frame cut short", ByteString(good.begin(), good.begin() + 30)},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    // Each case needs a connection of its own, since a broken one can't carry another exchange.
    SocketTestServer server([&](const ByteString&) { return reply; });
    // The close ends the stream after the frame that is cut at 30 of its 60 bytes; without it the
    // client would go on waiting for the rest.
    server.closeAfterReply = true;
    int fd = -1;
    int error = 0;
    ASSERT_EQ(ConnectSocketDrive(server.path(), &fd, &error), DriveOpen::kOk);
    std::uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    ByteString block = MakeBlock({kInquiryCdb, 1, 64, buffer, 24, 60, 200});
    const ByteString before = block;
    bool broken = false;
    EXPECT_FALSE(SocketPassThrough(fd, block.data(), &broken, &error));
    EXPECT_TRUE(broken);
    EXPECT_EQ(block, before);
    EXPECT_EQ(buffer[0], 0xEE);
    // Both ends of the buffer are looked at, so a write that starts late or runs to the end is
    // noticed as well.
    EXPECT_EQ(buffer[63], 0xEE);
    close(fd);
  }
}

TEST_F(SocketDriveTest, DataOnACommandWithoutDataInIsRefused) {
  // Four bytes would fit into the 8-byte buffer, so the refusal has to come from the direction and
  // not from the size. They start at 0x10, so a write over the zeros would show.
  reply_ = SocketReply(1, 0, {}, Answer(4));
  std::uint8_t data[8] = {};
  ByteString block = MakeBlock({kSendCdb, 0, 8, data, 0, 60, 10000});
  bool broken = false;
  int error = 0;
  EXPECT_FALSE(Run(block, &broken, &error));
  EXPECT_TRUE(broken);
  EXPECT_EQ(ByteString(data, data + 8), ByteString(8, 0));
}

TEST_F(SocketDriveTest, RefusedBlocksSendNothing) {
  std::uint8_t buffer[64] = {};
  // Sense at 80 + 24 ends at 104, beyond the 96-byte block. The data-out case claims 1 MiB, which
  // with the 23-byte header exceeds the frame limit; the buffer really has 64 bytes, so the
  // refusal must come before any data are read.
  const std::pair<const char*, BlockSpec> cases[] = {
      {"sense past the block", {kInquiryCdb, 1, 64, buffer, 24, 80, 200}},
      {"no CDB", {{}, 1, 64, buffer, 0, 60, 200}},
      {"data-out beyond a frame", {kSendCdb, 0, 1u << 20, buffer, 0, 60, 200}},
  };
  for (const auto& [name, spec] : cases) {
    SCOPED_TRACE(name);
    ByteString block = MakeBlock(spec);
    bool broken = true;
    int error = 0;
    EXPECT_FALSE(Run(block, &broken, &error));
    EXPECT_EQ(error, EINVAL);
    // Nothing went out, so the connection is still in step and must not be given up.
    EXPECT_FALSE(broken);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(PosixSocketDrive, ClosedConnectionFails) {
  // The callback gives no reply, so the client waits for a frame that never starts; it must report
  // this as ECONNRESET and mark the connection broken.
  SocketTestServer server([](const ByteString&) { return std::nullopt; });
  int fd = -1;
  int error = 0;
  ASSERT_EQ(ConnectSocketDrive(server.path(), &fd, &error), DriveOpen::kOk);
  std::uint8_t buffer[64] = {};
  ByteString block = MakeBlock({kInquiryCdb, 1, 64, buffer, 24, 60, 200});
  bool broken = false;
  EXPECT_FALSE(SocketPassThrough(fd, block.data(), &broken, &error));
  EXPECT_TRUE(broken);
  EXPECT_EQ(error, ECONNRESET);
  close(fd);
}

// Through the backend: KAVU_SKF_DRIVES names the socket.
TEST(PosixSocketDrive, BackendDriveLifecycle) {
  int replies = 0;
  SocketTestServer server([&](const ByteString&) -> std::optional<ByteString> {
    // The second reply breaks the protocol; the handle must stay failed after it.
    return ++replies == 2 ? SocketReply(9, 0, {}, {}, 7) : SocketReply(1, 0, {}, Answer(8));
  });
  // Three kinds of entry: a plain device path, a live socket and a socket path that doesn't exist,
  // which is used at the end for the failing open.
  std::string list = "E=/dev/null,F=unix:" + server.path() + ",G=unix:/nonexistent/t.sock";
  ScopedEnv drives("KAVU_SKF_DRIVES", list.c_str());
  platform::Platform& p = platform::backend();
  EXPECT_EQ(p.driveType('F'), platform::kDriveRemovable);

  DriveHandle handle = platform::kNoDriveHandle;
  ASSERT_EQ(p.openDrive('F', &handle), DriveOpen::kOk);
  std::uint8_t buffer[64] = {};
  ByteString block = MakeBlock({kInquiryCdb, 1, 64, buffer, 24, 60, 200});
  ASSERT_TRUE(p.passThrough(handle, block.data()));
  EXPECT_EQ(ReadBlock(block.data()).sptd.DataTransferLength, 8u);

  // Rebuilt because the first run changed the transfer length from 64 to 8.
  block = MakeBlock({kInquiryCdb, 1, 64, buffer, 24, 60, 200});
  EXPECT_FALSE(p.passThrough(handle, block.data()));
  EXPECT_EQ(p.lastError(), static_cast<std::uint32_t>(EPROTO));
  // The handle is still open but its connection is given up, so the error changes from EPROTO to
  // ENOTCONN and no third request reaches the server.
  EXPECT_FALSE(p.passThrough(handle, block.data()));
  EXPECT_EQ(p.lastError(), static_cast<std::uint32_t>(ENOTCONN));
  EXPECT_EQ(server.requests().size(), 2u);
  p.closeDrive(handle);

  // Each open is a connection of its own, closed with the handle.
  ASSERT_EQ(p.openDrive('F', &handle), DriveOpen::kOk);
  p.closeDrive(handle);
  // The server may notice the close only after closeDrive has returned, so this waits in steps of
  // 1 ms, about 2 seconds at the least before giving up.
  for (int i = 0; i < 2000 && server.closedConnections() < 2; ++i)
    usleep(1000);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.closedConnections(), 2);

  EXPECT_EQ(p.openDrive('G', &handle), DriveOpen::kFailed);
  EXPECT_EQ(p.lastError(), static_cast<std::uint32_t>(ENOENT));
}

// The I/O limit is one deadline for the request and its whole reply: a silent peer and one that
// drips its bytes (each well within the limit, the whole reply far beyond it) both fail at it.
TEST(PosixSocketDrive, SilentAndDrippingPeersAreHeldToOneDeadline) {
  // Has to equal the value put into KAVU_SKF_IO_TIMEOUT_MS below, as the lower bound on the time
  // taken is checked against it.
  constexpr auto kLimit = std::chrono::milliseconds(200);
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {"silent", std::chrono::milliseconds(0)},
      {"a byte every 20 ms of 52", std::chrono::milliseconds(20)},
  };
  ScopedEnv limit("KAVU_SKF_IO_TIMEOUT_MS", "200");
  const ByteString kReceiveCdb = {0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& [name, drip] : cases) {
    SCOPED_TRACE(name);
    HangingPeer peer(drip);
    ScopedEnv drives("KAVU_SKF_DRIVES", peer.drives('F').c_str());
    platform::Platform& p = platform::backend();
    DriveHandle handle = platform::kNoDriveHandle;
    ASSERT_EQ(p.openDrive('F', &handle), DriveOpen::kOk);
    std::uint8_t buffer[64] = {};
    ByteString block = MakeBlock({kReceiveCdb, 1, 64, buffer, 0, 60, 10000});
    // Taken after the open, so the time covers the pass-through alone.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.passThrough(handle, block.data()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(p.lastError(), static_cast<std::uint32_t>(ETIMEDOUT));
    EXPECT_GE(took, kLimit);
    // A limit that restarted with each byte would never run out at 20 ms a byte, and the reply
    // would complete after 52 * 20 = 1040 ms. The bound of 900 tells that apart and still leaves a
    // slow machine 700 ms beyond the limit.
    EXPECT_LT(took, std::chrono::milliseconds(900)) << "the whole drip takes 1040 ms";
    p.closeDrive(handle);
  }
}

// Counts the socket calls of a pass-through.
class CountingCalls : public platform::posix::SocketCalls {
public:
  // Counts, then hands on to the base class, so the exchange still runs over the real socket.
  ssize_t sendmsg(int fd, const msghdr* message, int flags) override {
    ++sends;
    return SocketCalls::sendmsg(fd, message, flags);
  }
  ssize_t recv(int fd, void* data, std::size_t size, int flags) override {
    ++receives;
    // Without MSG_DONTWAIT the read may sleep in the kernel; such reads are counted apart from the
    // total.
    if ((flags & MSG_DONTWAIT) == 0) ++blockingReceives;
    return SocketCalls::recv(fd, data, size, flags);
  }
  int poll(pollfd* fds, nfds_t count, int timeoutMs) override {
    ++polls;
    return SocketCalls::poll(fds, count, timeoutMs);
  }
  int sends = 0, receives = 0, blockingReceives = 0, polls = 0;
};

// A command goes out in one call and its reply (the daemon writes it whole) comes back in one
// blocking read: two system calls for each of the two pass-throughs of a command.
TEST(PosixSocketDrive, ARequestAndItsReplyTakeOneCallEach) {
  // The reply has to follow the direction, because data in answer to a data-out command break the
  // connection.
  SocketTestServer server([](const ByteString& request) -> std::optional<ByteString> {
    return request.at(18) == platform::kDataOut // direction, after version, CDB length and CDB
               ? SocketReply(1, 0, {}, {})
               : SocketReply(1, 0, {}, Answer(10));
  });
  platform::posix::SocketDrive drive;
  int error = 0;
  ASSERT_EQ(ConnectSocketDrive(server.path(), &drive, &error), DriveOpen::kOk);
  // This test sets no limit of its own, so connecting must fill in the default.
  EXPECT_EQ(drive.receiveTimeoutMs, platform::kDefaultIoTimeoutMs);

  std::uint8_t command[12] = {0x80, 0x50, 0, 0, 4, 0, 8, 0, 1, 2, 3, 4};
  std::uint8_t answer[10] = {};
  const ByteString kReceiveCdb = {0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Step {
    const char* name;
    ByteString block;
  } steps[] = {
      {"send", MakeBlock({kSendCdb, platform::kDataOut, 12, command, 0, 60, 10000})},
      {"receive", MakeBlock({kReceiveCdb, platform::kDataIn, 10, answer, 0, 60, 10000})},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A new counter for each step, so the counts below belong to a single pass-through.
    CountingCalls calls;
    bool broken = false;
    ASSERT_TRUE(SocketPassThrough(drive, step.block.data(), &broken, &error, calls)) << error;
    EXPECT_EQ(calls.sends, 1);
    // Reading the 4-byte length prefix separately from the body would make this 2, and waiting for
    // readiness first would show up in the poll count.
    EXPECT_EQ(calls.receives, 1);
    EXPECT_EQ(calls.blockingReceives, 1);
    EXPECT_EQ(calls.polls, 0);
  }
  EXPECT_EQ(ByteString(answer, answer + 10), Answer(10));
  EXPECT_EQ(server.requests().at(0).size(), 23u + 12u) << "header and data in one frame";
  close(drive.fd);
}

TEST(PosixSocketDrive, RefusedConnectIsAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  SocketTestServer server([](const ByteString&) { return SocketReply(1, 0, {}, {}); });
  // Leaves the socket to its owner, root: connecting to a Unix socket path takes write permission
  // on it.
  ASSERT_EQ(chmod(server.path().c_str(), 0600), 0);
  std::string list = "F=unix:" + server.path();
  ScopedEnv drives("KAVU_SKF_DRIVES", list.c_str());
  // The change of user happens in a child process, so the test process keeps root for the tests
  // after it. The exit codes tell a failed change of user (10) from a wrong result of the open
  // (11).
  int code = RunInChild([] {
    if (!BecomeUser(kNobody)) return 10;
    DriveHandle handle = platform::kNoDriveHandle;
    platform::Platform& p = platform::backend();
    return p.openDrive('F', &handle) == DriveOpen::kAccessDenied ? 0 : 11;
  });
  EXPECT_EQ(code, 0);
}

} // namespace
} // namespace kavu::test
