// SPDX-License-Identifier: Apache-2.0
// The relay's socket loop against a stand-in for the library's server end: it waits while
// nobody listens, reads a request however the stream cuts it, answers in one piece and goes on
// after a library that hung up on it.
#include "fake_platform.h"
#include "frame/bytes.h"
#include "posix_test_support.h"
#include "relay_loop.h"
#include "request_handler.h"
#include "transport/token_device.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kavu::test {
namespace {

using relay::LoopOptions;
using relay::RelayError;
using relay::RequestHandler;
using relay::RunRelay;

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Listens at `path` for one client the way the library does: bind, accept one, stop listening
// and remove the path again. -1 when no client came within `wait` (without it, none is given).
int AcceptOne(const std::string& path,
              std::chrono::milliseconds wait = std::chrono::milliseconds(-1)) {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = AddressOf(path);
  int client = -1;
  pollfd ready{listener, POLLIN, 0};
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      listen(listener, 1) == 0 && poll(&ready, 1, static_cast<int>(wait.count())) == 1) {
    client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  unlink(path.c_str());
  close(listener);
  return client;
}

// Options for a relay on `dir`/relay.sock that looks for listeners every millisecond.
LoopOptions OptionsIn(const TempDir& dir) {
  LoopOptions options;
  options.socketPath = dir / "relay.sock";
  options.pollMs = 1;
  return options;
}

void SendPiece(int fd, const Bytes& all, std::size_t from, std::size_t to) {
  // Sends the half-open range from..to. MSG_NOSIGNAL turns a closed peer into a failed send
  // instead of a SIGPIPE that would end the test program.
  ASSERT_EQ(send(fd, all.data() + from, to - from, MSG_NOSIGNAL), static_cast<ssize_t>(to - from));
  // The pause gives the relay time to read this piece on its own before the next one joins it in
  // the socket buffer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Reads a command reply whole: 16 bytes, then the count it announces.
Bytes ReadReply(int fd) {
  Bytes reply;
  std::uint8_t buffer[4096];
  for (;;) {
    // The count sits at offset 12 and can be read only once the whole 16-byte header is there. A
    // count of 4, for example, makes the reply complete at 20 bytes.
    if (reply.size() >= 16) {
      ByteReader in(reply);
      in.skip(12);
      if (reply.size() >= 16 + in.u32()) return reply;
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // On a hang-up or an error the partial reply is returned, and the caller's size check then
    // fails.
    if (n <= 0) return reply;
    reply.insert(reply.end(), buffer, buffer + n);
  }
}

TEST(RelayLoop, WaitsForTheLibraryAndReadsARequestCutIntoPieces) {
  FakePlatformScope fake;
  transport::ResetTransportState();
  Responder inquiry = InquiryOnly("Kavu    ");
  std::vector<Bytes> sent;
  fake->drives['E'] = FakeDrive{platform::kDriveRemovable, platform::DriveOpen::kOk,
                                [&](const ScsiRequest& request) -> ScsiReply {
                                  if (request.cdb[0] == 0x12) return inquiry(request);
                                  if (request.cdb[1] == 0x01) {
                                    sent.push_back(request.dataOut);
                                    return ScsiReply{true, 0, {}};
                                  }
                                  return ScsiReply{true, 0, {0x00, 0x00, 0xAB, 0xCD}};
                                }};
  RequestHandler handler;
  Bytes opened;
  {
    Bytes open;
    ByteWriter(&open).u8(0xC2).zeros(15);
    opened = handler.handle(open);
  }
  ASSERT_EQ(opened[8], 1);

  TempDir dir;
  LoopOptions options = OptionsIn(dir);
  options.once = true;
  std::thread relay([&] { RunRelay(options, handler); });

  // Nobody listens at first; the relay keeps trying.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // A library that hangs up without a request does not end the relay.
  int first = AcceptOne(options.socketPath);
  ASSERT_GE(first, 0);
  close(first);

  int fd = AcceptOne(options.socketPath);
  ASSERT_GE(fd, 0);
  Bytes data(40);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(0x30 + i);
  Bytes request;
  ByteWriter(&request)
      .u8(0xC3)
      .zeros(3)
      .raw(opened.data() + 4, 4)
      .zeros(4)
      .u32(8 + 40)
      .raw(Bytes{0x80, 0x12, 0, 0, 40, 0, 2, 0})
      .raw(data);
  SendPiece(fd, request, 0, 10);
  SendPiece(fd, request, 10, 30);
  SendPiece(fd, request, 30, request.size());
  Bytes reply = ReadReply(fd);
  close(fd);
  relay.join();

  ASSERT_EQ(reply.size(), 20u);
  EXPECT_EQ(reply[0], 0xA3);
  EXPECT_EQ(reply[8], 1) << "carried out";
  EXPECT_EQ(Bytes(reply.begin() + 16, reply.end()), (Bytes{0x00, 0x00, 0xAB, 0xCD}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], data) << "the data as a whole, from all three pieces";
}

// Every process waits at a rendezvous of its own: the relay serves each of them, and removes a
// rendezvous whose process ended while it waited (a live process's is left alone).
TEST(RelayLoop, ServesEveryRendezvousAndClearsAbandonedOnes) {
  FakePlatformScope fake;
  transport::ResetTransportState();
  RequestHandler handler;
  TempDir dir;
  LoopOptions options = OptionsIn(dir);

  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  auto bindOnly = [](const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(s); // the socket file stays, nobody listening
  };
  const std::string abandoned = options.socketPath + "." + std::to_string(gone) + ".00000001";
  const std::string settingUp = options.socketPath + "." + std::to_string(getpid()) + ".00000002";
  bindOnly(abandoned);
  bindOnly(settingUp);

  std::thread relay([&] { RunRelay(options, handler); });
  Bytes replies[3];
  std::vector<std::thread> libraries;
  for (int i = 0; i < 3; ++i) {
    libraries.emplace_back([&, i] {
      const std::string mine =
          options.socketPath + "." + std::to_string(getpid()) + ".0000001" + std::to_string(i);
      int fd = AcceptOne(mine);
      if (fd < 0) return;
      Bytes close;
      ByteWriter(&close).u8(0xC4).zeros(3).u32(100 + i).zeros(8);
      send(fd, close.data(), close.size(), MSG_NOSIGNAL);
      std::uint8_t buffer[64];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) replies[i].assign(buffer, buffer + n);
      ::close(fd);
    });
  }
  for (std::thread& t : libraries)
    t.join();
  for (int i = 0; i < 200; ++i) {
    struct stat st {};
    if (lstat(abandoned.c_str(), &st) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  relay::RequestStop();
  relay.join();
  relay::RequestStop(false);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].size(), 16u);
    EXPECT_EQ(replies[i][0], 0xA4);
    EXPECT_EQ(replies[i][4], 100 + i);
  }
  struct stat st {};
  EXPECT_NE(lstat(abandoned.c_str(), &st), 0) << "left by a process that is gone";
  EXPECT_EQ(lstat(settingUp.c_str(), &st), 0) << "its process lives";
}

// A socket whose queue of connections is full takes no more until its process accepts: a
// library process stopped while it waits, or a listener that never accepts. The relay passes
// it by and goes on serving the others.
TEST(RelayLoop, AListenerThatTakesNoConnectionsHoldsNobodyBack) {
  FakePlatformScope fake;
  transport::ResetTransportState();
  RequestHandler handler;
  TempDir dir;
  LoopOptions options = OptionsIn(dir);
  options.ioTimeoutMs = 100;

  const std::string stuck = options.socketPath + "." + std::to_string(getpid()) + ".0000000a";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = AddressOf(stuck);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  // The one connection its queue holds.
  int queued = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(connect(queued, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  std::thread relay([&] { RunRelay(options, handler); });
  // Two conversations one after the other: the relay comes round to the full socket in between.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string mine =
        options.socketPath + "." + std::to_string(getpid()) + ".0000002" + std::to_string(i);
    int fd = AcceptOne(mine, std::chrono::seconds(5));
    EXPECT_GE(fd, 0) << "the relay did not come";
    if (fd < 0) break;
    Bytes request;
    ByteWriter(&request).u8(0xC4).zeros(3).u32(7).zeros(8);
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), 16);
    std::uint8_t reply[64];
    EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 16);
    close(fd);
  }
  // Closing it frees a relay that waits to connect there.
  close(queued);
  close(listener);
  unlink(stuck.c_str());
  relay::RequestStop();
  relay.join();
  relay::RequestStop(false);
}

TEST(RelayLoop, StopsWhileWaitingForTheLibrary) {
  FakePlatformScope fake;
  RequestHandler handler;
  TempDir dir;
  LoopOptions options = OptionsIn(dir);
  std::thread relay([&] { RunRelay(options, handler); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  relay::RequestStop();
  relay.join();
  EXPECT_TRUE(relay::StopRequested());
  relay::RequestStop(false);
}

TEST(RelayLoop, SocketPathsThatCannotWorkEndTheRelay) {
  FakePlatformScope fake;
  RequestHandler handler;
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // A Linux socket address has room for 108 bytes of path, so the 120 characters of the name alone
  // are too many.
  const std::string tooLong = dir.path() + "/" + std::string(120, 'r');
  struct Case {
    const char* what;
    std::string path;
    std::string message;
  };
  // A path where nobody listens yet is waited for, as the tests above show. These paths can never
  // come to work, so RunRelay has to throw instead of polling forever.
  const Case cases[] = {
      {"empty", "", "empty"},
      {"longer than a socket address", tooLong, "too long"},
      {"below a plain file", dir / "file/relay.sock", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopOptions options;
    options.socketPath = c.path;
    options.pollMs = 1;
    try {
      RunRelay(options, handler);
      // Reached only if RunRelay returns normally.
      ADD_FAILURE() << "no error";
    } catch (const RelayError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

} // namespace
} // namespace kavu::test
