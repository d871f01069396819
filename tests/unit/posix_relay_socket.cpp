// SPDX-License-Identifier: Apache-2.0
// The relay pipe's server end on POSIX, with real relay clients: threads of this process and
// child processes acting as another user.
#include "platform/platform.h"
#include "platform/posix/relay_socket.h"
#include "posix_test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavu::test {
namespace {

using platform::PipeConnect;
using platform::PipeHandle;

using platform::posix::FindRendezvous;
using platform::posix::Rendezvous;

std::vector<Rendezvous> RendezvousOf(const std::string& path) {
  std::vector<Rendezvous> found;
  int error = 0;
  EXPECT_TRUE(FindRendezvous(path, &found, &error)) << error;
  return found;
}

// Connects once the library listens at a rendezvous of `path`; -errno on a refusal other
// than "not yet".
int ConnectWhenListening(const std::string& path) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    for (const Rendezvous& place : RendezvousOf(path)) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, place.path.c_str(), sizeof address.sun_path - 1);
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return s;
      int error = errno;
      close(s);
      if (error != ENOENT && error != ECONNREFUSED) return -error;
    }
    usleep(1000);
  }
  return -ETIMEDOUT;
}

// The first rendezvous of `path` to appear; empty when none does.
std::string WaitForPath(const std::string& path) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (auto found = RendezvousOf(path); !found.empty()) return found.front().path;
    usleep(1000);
  }
  return {};
}

// Loops because a stream may deliver its bytes in pieces. End of stream or an error ends it early,
// so the tests ask for one byte and take an empty result as the server having closed.
ByteString ReadSome(int fd, std::size_t n) {
  ByteString out(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Whether any rendezvous of `path` (or the path itself) is there.
bool Listening(const std::string& path) {
  return Exists(path) || !RendezvousOf(path).empty();
}

// The variable has to be set before createRelayPipe(), which settles the path. Hence env_ is a
// member, built before SetUp() runs, and path_ comes before env_.
class RelaySocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    chmod(dir_.path().c_str(), 0755); // other users may reach the folder, not the socket
    pipe_ = p_.createRelayPipe();
    ASSERT_NE(pipe_, nullptr);
  }

  TempDir dir_;
  std::string path_ = dir_ / "relay.sock";
  ScopedEnv env_{"KAVU_SKF_RELAY_SOCKET", path_.c_str()};
  platform::Platform& p_ = platform::backend();
  PipeHandle pipe_ = nullptr;
};

TEST_F(RelaySocketTest, OneConversation) {
  const ByteString request = {0xC2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const ByteString reply = {0xA2, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB};
  ByteString seen;
  mode_t mode = 0;
  bool closedByServer = false;
  std::string rendezvous;
  std::thread relay([&] {
    rendezvous = WaitForPath(path_);
    if (rendezvous.empty()) return;
    struct stat st {};
    if (lstat(rendezvous.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) mode = st.st_mode & 07777;
    int fd = ConnectWhenListening(path_);
    if (fd < 0) return;
    seen = ReadSome(fd, request.size());
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    closedByServer = ReadSome(fd, 1).empty();
    close(fd);
  });

  ASSERT_EQ(p_.connectRelayPipe(pipe_), PipeConnect::kConnected);
  EXPECT_FALSE(Listening(path_)); // listening stops with the accepted client
  std::uint32_t count = 0;
  ASSERT_TRUE(p_.writeRelayPipe(pipe_, request.data(), request.size(), &count));
  EXPECT_EQ(count, request.size());
  std::uint8_t buffer[3072];
  ASSERT_TRUE(p_.readRelayPipe(pipe_, buffer, sizeof buffer, &count));
  EXPECT_EQ(ByteString(buffer, buffer + count), reply);
  EXPECT_TRUE(p_.disconnectRelayPipe(pipe_));
  relay.join();
  EXPECT_EQ(seen, request);
  EXPECT_EQ(mode, 0600u);
  // Named after the configured path and this process.
  EXPECT_EQ(rendezvous.rfind(path_ + "." + std::to_string(getpid()) + ".", 0), 0u) << rendezvous;
  EXPECT_TRUE(closedByServer);
  EXPECT_TRUE(p_.disconnectRelayPipe(pipe_)); // nothing left to disconnect
}

// Ten bytes are sent. The first read asks for 4 and gets 4, the second asks for 16 and returns the
// 6 that are left instead of waiting for more.
TEST_F(RelaySocketTest, ReadsAreSingleAndBounded) {
  std::thread relay([&] {
    int fd = ConnectWhenListening(path_);
    if (fd < 0) return;
    const std::uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    send(fd, ten, sizeof ten, MSG_NOSIGNAL);
    // Holds the connection open, so that the short second read cannot be explained by the client
    // having gone.
    ReadSome(fd, 1); // until told to go
    close(fd);
  });
  ASSERT_EQ(p_.connectRelayPipe(pipe_), PipeConnect::kConnected);
  std::uint8_t buffer[16] = {};
  std::uint32_t count = 0;
  ASSERT_TRUE(p_.readRelayPipe(pipe_, buffer, 4, &count));
  EXPECT_EQ(count, 4u);
  // The byte after the four requested is untouched.
  EXPECT_EQ(buffer[4], 0);
  ASSERT_TRUE(p_.readRelayPipe(pipe_, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(buffer[0], 4);
  std::uint8_t go = 1;
  ASSERT_TRUE(p_.writeRelayPipe(pipe_, &go, 1, &count));
  // Once the thread has ended its socket is closed, so the next read is certain to meet the end of
  // the stream.
  relay.join();
  // The relay process is gone: the read fails instead of giving zero bytes.
  EXPECT_FALSE(p_.readRelayPipe(pipe_, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(p_.lastError(), static_cast<std::uint32_t>(EPIPE));
  EXPECT_TRUE(p_.disconnectRelayPipe(pipe_));
}

TEST_F(RelaySocketTest, EachConversationListensAfresh) {
  std::set<std::string> places;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::thread relay([&] {
      places.insert(WaitForPath(path_));
      int fd = ConnectWhenListening(path_);
      if (fd >= 0) close(fd);
    });
    ASSERT_EQ(p_.connectRelayPipe(pipe_), PipeConnect::kConnected);
    // Not disconnected yet: the client counts as there already.
    EXPECT_EQ(p_.connectRelayPipe(pipe_), PipeConnect::kAlreadyConnected);
    EXPECT_TRUE(p_.disconnectRelayPipe(pipe_));
    relay.join();
    EXPECT_FALSE(Listening(path_));
  }
  EXPECT_EQ(places.size(), 2u) << "a rendezvous of its own for each conversation";
}

// A local user who sees one rendezvous name in the folder cannot foretell the next and put a
// file of its own there first: that would fail the conversation (a place that is not our
// socket is never taken), and every later one as well.
TEST_F(RelaySocketTest, TheNextRendezvousCannotBeForetold) {
  std::string seen;
  std::thread relay([&] {
    seen = WaitForPath(path_);
    int fd = ConnectWhenListening(path_);
    if (fd >= 0) close(fd);
  });
  ASSERT_EQ(p_.connectRelayPipe(pipe_), PipeConnect::kConnected);
  EXPECT_TRUE(p_.disconnectRelayPipe(pipe_));
  relay.join();
  const std::size_t dot = seen.rfind('.');
  ASSERT_NE(dot, std::string::npos) << seen;
  const auto number = static_cast<std::uint32_t>(std::stoul(seen.substr(dot + 1), nullptr, 16));
  // Files where the next names would be if each followed from the one before.
  std::vector<std::string> planted;
  for (std::uint32_t step : {1u, 0x9E3779B9u}) {
    planted.push_back(platform::posix::RendezvousPath(path_, getpid(), number + step));
    std::ofstream(planted.back()) << "a trap";
  }

  std::thread next([&] {
    int fd = ConnectWhenListening(path_);
    if (fd >= 0) close(fd);
  });
  EXPECT_EQ(p_.connectRelayPipe(pipe_), PipeConnect::kConnected);
  // A failed connect leaves the relay thread waiting: let it find a listener.
  if (p_.lastError() == EEXIST) {
    for (const std::string& path : planted)
      unlink(path.c_str());
    p_.connectRelayPipe(pipe_);
  }
  EXPECT_TRUE(p_.disconnectRelayPipe(pipe_));
  next.join();
  for (const std::string& path : planted)
    unlink(path.c_str());
}

// The relay removes a rendezvous that refuses it and whose process it cannot find (a process
// of another pid namespace is one it cannot find): so a rendezvous takes connections from the
// moment its name appears. The relay here is woken by the name itself (inotify), on the same
// processor as the library and before it, so that it comes as early as it can.
TEST_F(RelaySocketTest, ARendezvousTakesConnectionsFromTheMomentItAppears) {
  cpu_set_t before, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  int refused = 0;
  for (int round = 0; round < 1000; ++round) {
    std::thread relay([&] {
      alignas(inotify_event) char events[4096];
      for (;;) {
        const ssize_t n = read(watch, events, sizeof events);
        if (n <= 0) return;
        for (char* at = events; at < events + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          at += sizeof(inotify_event) + event->len;
          const std::string place = dir_ / event->name;
          const std::vector<Rendezvous> now = RendezvousOf(path_);
          if (std::none_of(now.begin(), now.end(),
                           [&](const Rendezvous& r) { return r.path == place; })) {
            continue; // not a rendezvous name
          }
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          std::strncpy(address.sun_path, place.c_str(), sizeof address.sun_path - 1);
          for (;;) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            const int error = errno;
            close(fd);
            if (rc == 0 || error != ECONNREFUSED) return;
            ++refused; // a relay would take it for abandoned
          }
        }
      }
    });
    // The library's side yields to the relay whenever the relay can run.
    sched_param idle{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    const PipeConnect connected = p_.connectRelayPipe(pipe_);
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &idle);
    ASSERT_EQ(connected, PipeConnect::kConnected);
    EXPECT_TRUE(p_.disconnectRelayPipe(pipe_));
    relay.join();
  }
  close(watch);
  sched_setaffinity(0, sizeof before, &before);
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(RendezvousOf(path_).empty());
}

// What others left at the configured path or at their own rendezvous is never taken.
TEST_F(RelaySocketTest, OthersPlacesAreLeftAlone) {
  std::ofstream(path_) << "not ours";
  const std::string theirs = path_ + ".1.0badf00d";
  {
    // Another process's live listener.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, theirs.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(s, 1), 0);
    std::thread relay([&] {
      for (int attempt = 0; attempt < 10000; ++attempt) {
        for (const Rendezvous& place : RendezvousOf(path_)) {
          if (place.path == theirs) continue;
          sockaddr_un mine{};
          mine.sun_family = AF_UNIX;
          std::strncpy(mine.sun_path, place.path.c_str(), sizeof mine.sun_path - 1);
          int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (connect(fd, reinterpret_cast<const sockaddr*>(&mine), sizeof mine) == 0) {
            close(fd);
            return;
          }
          close(fd);
        }
        usleep(1000);
      }
    });
    EXPECT_EQ(p_.connectRelayPipe(pipe_), PipeConnect::kConnected);
    relay.join();
    EXPECT_TRUE(p_.disconnectRelayPipe(pipe_));
    EXPECT_TRUE(Exists(theirs));
    close(s);
  }
  std::string content;
  std::getline(std::ifstream(path_), content);
  EXPECT_EQ(content, "not ours");
  unlink(theirs.c_str());
}

TEST(PosixRelaySocket, RendezvousNames) {
  TempDir dir;
  const std::string base = dir / "relay.sock";
  EXPECT_EQ(platform::posix::RendezvousPath(base, 4321, 0xAB), base + ".4321.000000ab");
  for (const char* name :
       {"relay.sock.12.0000abcd", "relay.sock.2147483647.ffffffff",
        // not ours: no pid, a pid too large, wrong digits, another base
        "relay.sock..0000abcd", "relay.sock.2147483648.00000000", "relay.sock.12.0000ABCD",
        "relay.sock.12.abcd", "relay.sock", "relay.sockx.12.0000abcd", "other.12.0000abcd"}) {
    std::ofstream(dir / name) << "";
  }
  std::vector<Rendezvous> found;
  int error = 0;
  ASSERT_TRUE(FindRendezvous(base, &found, &error));
  std::set<std::pair<std::string, pid_t>> seen;
  for (const Rendezvous& r : found)
    seen.insert({r.path, r.pid});
  EXPECT_EQ(seen, (std::set<std::pair<std::string, pid_t>>{
                      {base + ".12.0000abcd", 12}, {base + ".2147483647.ffffffff", 2147483647}}));
  EXPECT_TRUE(FindRendezvous(dir / "missing/relay.sock", &found, &error));
  EXPECT_TRUE(found.empty());
}

TEST_F(RelaySocketTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Forked from this thread, with no other running: the child inherits no lock held.
  const pid_t child = StartChild([&] {
    // Another user that still gets past the socket's mode, so that only the credential
    // check stands between it and the library.
    if (setresuid(kNobody, kNobody, 0) != 0) return 20;
    setfsuid(0);
    int fd = ConnectWhenListening(path_);
    if (fd < 0) return 21;
    const std::uint8_t forged[18] = {0xA3};
    send(fd, forged, sizeof forged, MSG_NOSIGNAL);
    return ReadSome(fd, 1).empty() ? 0 : 22; // closed without a word
  });
  EXPECT_EQ(p_.connectRelayPipe(pipe_), PipeConnect::kFailed);
  EXPECT_EQ(p_.lastError(), static_cast<std::uint32_t>(EACCES));
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_FALSE(Listening(path_));
  std::uint8_t buffer[32];
  std::uint32_t count = 0;
  EXPECT_FALSE(p_.readRelayPipe(pipe_, buffer, sizeof buffer, &count));
}

TEST_F(RelaySocketTest, SocketModeKeepsOtherUsersOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int childCode = -1;
  int accepted = -1;
  // The child is forked before the helper thread starts: it inherits no lock held.
  const pid_t child = StartChild([&] {
    if (!BecomeUser(kNobody)) return 30;
    if (WaitForPath(path_).empty()) return 31;
    return ConnectWhenListening(path_) == -EACCES ? 0 : 32;
  });
  std::thread helper([&] {
    childCode = WaitChild(child);
    accepted = ConnectWhenListening(path_); // our own user comes next and is heard
  });
  EXPECT_EQ(p_.connectRelayPipe(pipe_), PipeConnect::kConnected);
  helper.join();
  EXPECT_EQ(childCode, 0);
  EXPECT_GE(accepted, 0);
  EXPECT_TRUE(p_.disconnectRelayPipe(pipe_));
  if (accepted >= 0) close(accepted);
}

TEST(PosixRelaySocket, PathAndPeerRules) {
  {
    ScopedEnv unset("KAVU_SKF_RELAY_SOCKET", nullptr);
    PipeHandle pipe = platform::backend().createRelayPipe();
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(static_cast<platform::posix::RelaySocket*>(pipe)->path, "/tmp/DunekServerCommPipe");
    EXPECT_NE(platform::backend().pipeHandleValue(pipe), 0u);
    EXPECT_EQ(platform::backend().pipeHandleValue(pipe), platform::backend().pipeHandleValue(pipe));
  }
  // The rendezvous names must fit a socket address: the path and 20 bytes behind it.
  const std::size_t longest = sizeof(sockaddr_un{}.sun_path) - 1 - 20;
  for (std::size_t length : {longest, longest + 1}) {
    SCOPED_TRACE(length);
    std::string path = "/tmp/" + std::string(length - 5, 'x');
    ScopedEnv env("KAVU_SKF_RELAY_SOCKET", path.c_str());
    PipeHandle pipe = platform::backend().createRelayPipe();
    EXPECT_EQ(pipe != nullptr, length == longest);
    if (pipe == nullptr) {
      EXPECT_EQ(platform::backend().lastError(), static_cast<std::uint32_t>(ENAMETOOLONG));
    }
    delete static_cast<platform::posix::RelaySocket*>(pipe);
  }

  using platform::posix::RelayPeerAllowed;
  EXPECT_TRUE(RelayPeerAllowed(0, 1000));
  EXPECT_TRUE(RelayPeerAllowed(1000, 1000));
  EXPECT_FALSE(RelayPeerAllowed(1001, 1000));
  EXPECT_FALSE(RelayPeerAllowed(kNobody, 0));
}

} // namespace
} // namespace kavu::test
