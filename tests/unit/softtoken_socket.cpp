// SPDX-License-Identifier: Apache-2.0
// The socket protocol's frames and the server that speaks it.
#include "posix_test_support.h"
#include "socket_protocol.h"
#include "socket_server.h"
#include "softtoken_harness.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kavu::softtoken {
namespace {

using test::TempDir;
using Client = test::SocketClient;

// Checks the socket protocol from the token's side, first the frame functions on plain bytes, then
// a running server with real clients. A frame is a four-byte length, low byte first, and a body; a
// request body has 23 fixed bytes before its data, a reply body 40. The server runs on a thread of
// its own after start(), and is ended by stop, join and destruction, in that order. The INQUIRY
// request built here is the usual probe, because its reply is easy to recognise.
SocketRequest Inquiry() {
  return SocketRequest{{0x12, 0, 0, 0, 64, 0}, ScsiDirection::kDataIn, 64, {}};
}

Bytes BodyOf(const Bytes& frame) {
  return Bytes(frame.begin() + 4, frame.end());
}

TEST(SoftTokenSocketFrames, RequestsThatDisagreeWithThemselvesAreRefused) {
  SocketRequest send{
      {0xEF, 1, 0x80, 0x02, 0, 0, 3, 0, 0, 0}, ScsiDirection::kDataOut, 3, {'a', 'b', 'c'}};
  Bytes good = BodyOf(EncodeRequest(send));
  SocketRequest parsed;
  ASSERT_TRUE(ParseRequest(good, &parsed));
  EXPECT_EQ(parsed.cdb, send.cdb);
  EXPECT_EQ(parsed.dataOut, send.dataOut);
  EXPECT_EQ(parsed.transferLength, 3u);

  // Each edit spoils one byte of the good body: version at 0, CDB length at 1, direction at 18,
  // after the 16-byte CDB field, and the low byte of the transfer length at 19. Lengths 0 and 17
  // lie just outside what that field can hold.
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  } edits[] = {
      {"version 2", 0, 2},    {"CDB length 0", 1, 0},        {"CDB length 17", 1, 17},
      {"direction 3", 18, 3}, {"transfer 4, data 3", 19, 4},
  };
  for (const Case& e : edits) {
    SCOPED_TRACE(e.what);
    Bytes body = good;
    body[e.at] = e.value;
    EXPECT_FALSE(ParseRequest(body, &parsed));
  }
  // Ten bytes end inside the CDB field, before direction and length.
  Bytes truncated(good.begin(), good.begin() + 10);
  EXPECT_FALSE(ParseRequest(truncated, &parsed));
  Bytes dataIn = BodyOf(EncodeRequest(Inquiry()));
  dataIn.push_back(0);
  EXPECT_FALSE(ParseRequest(dataIn, &parsed)) << "data-in requests carry no data";
}

TEST(SoftTokenSocketFrames, ReaderCutsFramesWhereverTheBytesBreak) {
  Bytes stream = EncodeRequest(Inquiry());
  Bytes second = EncodeRequest(Inquiry());
  stream.insert(stream.end(), second.begin(), second.end());
  FrameReader reader;
  Bytes body;
  int frames = 0;
  for (std::uint8_t b : stream) {
    // Single bytes break the stream at every possible place, even inside a length prefix; the loop
    // then takes out whatever is complete.
    reader.append(std::span(&b, 1));
    while (reader.next(&body) == FrameReader::Next::kFrame)
      ++frames;
  }
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(reader.buffered(), 0u);

  FrameReader huge;
  Bytes length = {0x01, 0x00, 0x10, 0x00}; // 1 MiB + 1
  huge.append(length);
  // Refused on the length alone, before a byte of the body has come.
  EXPECT_EQ(huge.next(&body), FrameReader::Next::kBad);
}

TEST(SoftTokenSocketFrames, ReplyIsClippedToTheRequest) {
  ScsiResult result{true, kScsiGood, {}, Bytes(100, 7)};
  SocketRequest request = Inquiry();
  // The CDB still allows 64 bytes, so it is the transfer length that cuts 100 bytes to 10. The
  // frame length becomes 40 + 10 = 50.
  request.transferLength = 10;
  Bytes reply = EncodeReply(result, request);
  ASSERT_EQ(reply.size(), 4u + 40u + 10u);
  EXPECT_EQ(reply[0], 50);
  EXPECT_EQ(reply[4 + 36], 10) << "data length";
}

class SoftTokenSocketServer : public ::testing::Test {
protected:
  // The server is constructed before its thread starts. Tests look at the socket and connect as
  // soon as start() returns, so the constructor must already have created it.
  void start(mode_t mode = 0600) {
    server = std::make_unique<SocketServer>(token, path, mode);
    thread = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    // A test that stopped the server itself has reset the pointer, and the thread must not be
    // joined twice.
    if (server) {
      server->stop();
      thread.join();
      server.reset();
    }
  }
  static bool IsInquiryReply(const Bytes& reply) {
    // Prefix, fixed part and 36 data bytes make 80. Byte 5 is success; the data starts at 44, with
    // the first letter of the vendor name at its offset 8.
    return reply.size() == 4 + 40 + 36 && reply[5] == 1 && reply[44 + 8] == 'K';
  }

  TempDir dir;
  std::string path = dir / "token.sock";
  SoftToken token{TokenOptions{.serial = "SOCK-1"}};
  std::unique_ptr<SocketServer> server;
  std::thread thread;
};

TEST_F(SoftTokenSocketServer, ServesClientsInOrderAndRemovesItsSocket) {
  start();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Client a(path), b(path);
  ASSERT_TRUE(a.connected() && b.connected());
  // Two requests in one write are answered one after the other.
  Bytes two = EncodeRequest(Inquiry());
  Bytes second = EncodeRequest(SocketRequest{{0x00, 0, 0, 0, 0, 0}, ScsiDirection::kNone, 0, {}});
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(a.send(two));
  ASSERT_TRUE(b.send(EncodeRequest(Inquiry())));
  EXPECT_TRUE(IsInquiryReply(a.reply()));
  Bytes refused = a.reply();
  // A reply without data is the prefix and the fixed part alone, 4 + 40.
  ASSERT_EQ(refused.size(), 44u);
  EXPECT_EQ(refused[5], 0) << "TEST UNIT READY fails like an unknown command";
  EXPECT_EQ(refused[6], kScsiCheckCondition);
  EXPECT_TRUE(IsInquiryReply(b.reply()));

  // Ended here and not in TearDown, so that the path can be checked once the server is gone.
  server->stop();
  thread.join();
  server.reset();
  EXPECT_NE(stat(path.c_str(), &st), 0) << "socket removed on stop";
}

TEST_F(SoftTokenSocketServer, BrokenFrameClosesOnlyItsConnection) {
  start();
  // good connects before the bad frames go out and is used after them, which shows that it
  // outlived their connections.
  Client bad(path), good(path);
  Bytes frame = EncodeRequest(Inquiry());
  frame[4] = 9; // version
  ASSERT_TRUE(bad.send(frame));
  EXPECT_TRUE(bad.reply().empty());
  Client huge(path);
  // Announces 0x7FFFFFFF bytes and sends none of them; the server has to close on the prefix.
  ASSERT_TRUE(huge.send(Bytes{0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_TRUE(huge.reply().empty());
  ASSERT_TRUE(good.send(EncodeRequest(Inquiry())));
  EXPECT_TRUE(IsInquiryReply(good.reply()));
}

TEST_F(SoftTokenSocketServer, SocketModeAndLeftovers) {
  // A socket file left by a server that died is replaced.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy stops one byte short of the field, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound socket does not remove its file, which leaves what a dead server would.
    close(fd);
  }
  start(0660);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_THROW(SocketServer(token, path), std::runtime_error) << "a live socket is not taken over";

  std::string plain = dir / "plain.txt";
  std::ofstream(plain) << "keep me";
  EXPECT_THROW(SocketServer(token, plain), std::runtime_error);
  EXPECT_EQ(stat(plain.c_str(), &st), 0) << "a file that is not a socket stays";
  // 120 characters do not fit sun_path, which holds 108 bytes on Linux.
  EXPECT_THROW(SocketServer(token, dir / std::string(120, 'x')), std::runtime_error);
}

} // namespace
} // namespace kavu::softtoken
