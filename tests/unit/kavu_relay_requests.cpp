// SPDX-License-Identifier: Apache-2.0
// The relay's request handling on the fake platform: the bytes of every reply, the commands it
// puts on the drives, and the requests it refuses.
#include "fake_platform.h"
#include "frame/bytes.h"
#include "platform/pass_through_block.h"
#include "request_handler.h"
#include "softtoken_harness.h"
#include "transport/token_device.h"

#include <cstring>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kavu::test {
namespace {

using relay::RequestHandler;
using ::testing::ElementsAreArray;

// A 16-byte request with the tag at offset 0 and the token's index, not an id, at offset 4.
Bytes OpenRequest(std::uint32_t index) {
  Bytes r;
  ByteWriter(&r).u8(0xC2).zeros(3).u32(index).zeros(8);
  return r;
}

// Same shape as an open request, but offset 4 carries the id that the open reply handed out.
Bytes CloseRequest(std::uint32_t id) {
  Bytes r;
  ByteWriter(&r).u8(0xC4).zeros(3).u32(id).zeros(8);
  return r;
}

// A command request as the library writes one: header with Lc from the data.
Bytes CommandRequest(std::uint32_t id, std::array<std::uint8_t, 4> head, const Bytes& data,
                     std::uint16_t le) {
  // Offsets: id at 4, length at 12, command header at 16, Lc at 20, Le at 22, data from 24. The
  // length counts the 8-byte command header and the data, so 1030 data bytes give 1038 there and
  // 1054 bytes in all.
  Bytes r;
  ByteWriter(&r)
      .u8(0xC3)
      .zeros(3)
      .u32(id)
      .zeros(4)
      .u32(static_cast<std::uint32_t>(8 + data.size()))
      .raw(head.data(), head.size())
      .u16(static_cast<std::uint16_t>(data.size()))
      .u16(le)
      .raw(data);
  return r;
}

// Reads a reply field: offset 4 is the id, 8 the success flag and 12 the number of bytes after the
// header. The message must reach at least four bytes past the offset.
std::uint32_t U32At(const Bytes& b, std::size_t at) {
  ByteReader in(b);
  in.skip(at);
  return in.u32();
}

// A token that answers INQUIRY with "Kavu", records every EF 01 and answers each EF 02 with
// the next scripted answer.
struct Token {
  // Taken from the front, one for each EF 02. When the queue is empty the receive is refused,
  // which tests use to provoke a failed receive.
  std::deque<ScsiReply> answers;
  bool refuseSend = false;

  Responder responder() {
    Responder inquiry = InquiryOnly("Kavu    ");
    // The responder keeps a pointer to this Token, so the Token must outlive the requests sent to
    // its drive and must not be moved meanwhile.
    return [this, inquiry](const ScsiRequest& request) -> ScsiReply {
      if (request.cdb.empty()) return ScsiReply{false, 0, {}};
      if (request.cdb[0] == 0x12) return inquiry(request);
      if (request.cdb[0] == 0xEF && request.cdb[1] == 0x01) return ScsiReply{!refuseSend, 0, {}};
      if (request.cdb[0] == 0xEF && request.cdb[1] == 0x02 && !answers.empty()) {
        ScsiReply reply = answers.front();
        answers.pop_front();
        return reply;
      }
      return ScsiReply{false, 0, {}};
    };
  }
  void answer(Bytes bytes) { answers.push_back(ScsiReply{true, 0, std::move(bytes)}); }
};

// Transport state is global, so it is reset on both sides of a test. The usual course is to put a
// Token on a drive letter, open it through the handler, and compare the reply with the requests
// the fake recorded.
class RelayRequests : public ::testing::Test {
protected:
  RelayRequests() { transport::ResetTransportState(); }
  ~RelayRequests() override { transport::ResetTransportState(); }

  void AddToken(char letter, Token& token) {
    fake->drives[letter] =
        FakeDrive{platform::kDriveRemovable, platform::DriveOpen::kOk, token.responder()};
  }
  // Opens the index-th token and gives its relayDeviceId.
  std::uint32_t Open(std::uint32_t index) {
    Bytes reply = handler->handle(OpenRequest(index));
    EXPECT_EQ(reply.size(), 16u);
    EXPECT_EQ(U32At(reply, 8), 1u) << "open of index " << index;
    return U32At(reply, 4);
  }
  // Leaves out the INQUIRY requests that looking for a token causes, so only sends and receives
  // are counted.
  std::vector<ScsiRequest> Vendor() { return fake->requestsWithOpcode(0xEF); }

  FakePlatformScope fake;
  // Declared after fake and therefore destroyed before it: the handler closes its open drives as
  // it goes and needs the platform for that.
  std::unique_ptr<RequestHandler> handler = std::make_unique<RequestHandler>();
};

TEST_F(RelayRequests, OpenCommandAndCloseSpeakTheLibrarysLayouts) {
  Token token;
  AddToken('E', token);

  Bytes opened = handler->handle(OpenRequest(0));
  EXPECT_THAT(opened,
              ElementsAreArray<std::uint8_t>({0xA2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

  // Get challenge: no data, 8 bytes asked for.
  token.answer({0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
  // Forgets what the open put on the drive, so that only this command's traffic is looked at.
  fake->requests.clear();
  Bytes reply = handler->handle(CommandRequest(1, {0x80, 0x50, 0x00, 0x00}, {}, 8));
  EXPECT_THAT(reply,
              ElementsAreArray<std::uint8_t>({0xA3, 0, 0, 0,    0,    0, 0, 0, 1, 0, 0, 0, 10,
                                              0,    0, 0, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
  std::vector<ScsiRequest> sent = Vendor();
  // One command becomes two transfers: EF 01 carries the header and data out, EF 02 fetches the
  // answer.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0].cdb, ElementsAreArray<std::uint8_t>(
                               {0xEF, 0x01, 0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}));
  EXPECT_EQ(sent[0].dataIn, platform::kDataOut);
  // A command without data still goes out as a data-out transfer, of length 0.
  EXPECT_EQ(sent[0].transferLength, 0u);
  EXPECT_THAT(sent[1].cdb, ElementsAreArray<std::uint8_t>({0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sent[1].dataIn, platform::kDataIn);
  // The size comes from the 3072-byte message less its 16-byte header. The Le of 8 travels in the
  // first CDB and does not limit the receive.
  EXPECT_EQ(sent[1].transferLength, 3056u) << "as much as a reply can carry";

  EXPECT_EQ(fake->openDrives.size(), 1u);
  Bytes closed = handler->handle(CloseRequest(1));
  EXPECT_THAT(closed,
              ElementsAreArray<std::uint8_t>({0xA4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(fake->openDrives.empty()) << "the drive is closed with its record";
  EXPECT_EQ(handler->openCount(), 0u);
}

TEST_F(RelayRequests, CommandHeaderAndDataGoToTheDriveAsReceived) {
  Token token;
  AddToken('E', token);
  const std::uint32_t id = Open(0);
  // A sealed command whose Lc already counts its MAC: the relay passes it on untouched.
  Bytes data(1030);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7);
  token.answer({0x00, 0x00});
  fake->requests.clear();
  Bytes request = CommandRequest(id, {0x84, 0xD6, 0x01, 0x02}, data, 0);
  // 16 bytes of header, 8 of command header and 1030 of data.
  ASSERT_EQ(request.size(), 1054u);
  Bytes reply = handler->handle(request);
  EXPECT_EQ(U32At(reply, 8), 1u);
  EXPECT_EQ(U32At(reply, 12), 2u);

  std::vector<ScsiRequest> sent = Vendor();
  ASSERT_EQ(sent.size(), 2u);
  // Lc 1030 is 0x0406 and appears low byte first, as 06 04, just as it stood in the request.
  EXPECT_THAT(sent[0].cdb, ElementsAreArray<std::uint8_t>(
                               {0xEF, 0x01, 0x84, 0xD6, 0x01, 0x02, 0x06, 0x04, 0x00, 0x00}));
  EXPECT_EQ(sent[0].dataOut, data);
}

TEST_F(RelayRequests, IdsCountUpAndAreNotReusedWhileTheCounterRuns) {
  Token e, f;
  AddToken('E', e);
  AddToken('F', f);
  EXPECT_EQ(Open(0), 1u);
  EXPECT_EQ(Open(1), 2u);
  // Closes the F: token, which was index 0, so the next Open(0) finds it again and shows that the
  // id moves on to 3 instead of returning to 1.
  handler->handle(CloseRequest(1));
  EXPECT_EQ(Open(0), 3u) << "a closed id is not handed out again";

  // Each id reaches its own drive: index 1 counts from Z down, so it is E:.
  e.answer({0x00, 0x00, 0xEE});
  fake->requests.clear();
  // Only the E: token has an answer scripted; a command sent to F: by mistake would be refused.
  Bytes reply = handler->handle(CommandRequest(2, {0x80, 0x04, 0, 0}, {}, 0));
  EXPECT_EQ(U32At(reply, 8), 1u);
  ASSERT_FALSE(Vendor().empty());
  EXPECT_EQ(Vendor()[0].letter, 'E');
  EXPECT_EQ(reply.back(), 0xEE);
}

TEST_F(RelayRequests, FailedOpensSayNoAndNeverTurnToARelay) {
  struct Case {
    const char* what;
    platform::DriveOpen open;
    std::uint32_t index;
  };
  const Case cases[] = {
      {"no token at that index", platform::DriveOpen::kOk, 1},
      {"the drive refuses us", platform::DriveOpen::kAccessDenied, 0},
      {"the drive fails to open", platform::DriveOpen::kFailed, 0},
  };
  Token token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the drive for each case, so only the open result changes while the token behind it
    // stays the same.
    fake->drives['E'] = FakeDrive{platform::kDriveRemovable, c.open, token.responder()};
    Bytes reply = handler->handle(OpenRequest(c.index));
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(reply[0], 0xA2);
    EXPECT_EQ(U32At(reply, 8), 0u);
    EXPECT_EQ(handler->openCount(), 0u);
    EXPECT_TRUE(fake->openDrives.empty());
  }
  // A refused drive has to be reported as a failed open. The handler is itself the relay's end, so
  // passing the open on to a relay would be wrong even for kAccessDenied.
  EXPECT_EQ(fake->relayConnects, 0);
  EXPECT_TRUE(fake->relayRequests.empty());
  EXPECT_EQ(transport::relayMode, 0u);
}

TEST_F(RelayRequests, MalformedAndUnknownRequestsAreRefusedWithoutTouchingTheToken) {
  Token token;
  AddToken('E', token);
  const std::uint32_t id = Open(0);
  // The one answer stays queued through all the refusals below. A bad request that got as far as a
  // receive would use it up, and the good command at the end would then fail.
  token.answer({0x00, 0x00});

  // The valid base for the altered requests: Lc 4, length 12, 28 bytes in all.
  Bytes good = CommandRequest(id, {0x80, 0x10, 0, 0}, {1, 2, 3, 4}, 0);
  // Changes only the length field at offset 12, leaving Lc and the real size alone, so the three
  // can disagree one at a time.
  auto withLength = [&](std::uint32_t length) {
    Bytes b = good;
    b[12] = static_cast<std::uint8_t>(length);
    b[13] = static_cast<std::uint8_t>(length >> 8);
    b[14] = static_cast<std::uint8_t>(length >> 16);
    b[15] = static_cast<std::uint8_t>(length >> 24);
    return b;
  };
  auto withLc = [&](std::uint16_t lc) {
    Bytes b = good;
    b[20] = static_cast<std::uint8_t>(lc);
    b[21] = static_cast<std::uint8_t>(lc >> 8);
    return b;
  };
  auto cut = [](Bytes b, std::size_t size) {
    b.resize(size);
    return b;
  };
  // Both fields agree on 3000 data bytes, which would fit a message, but only four follow.
  // Comparing the fields with each other is not enough; the bytes received must be counted too.
  Bytes bigLc = withLength(8 + 3000);
  bigLc[20] = static_cast<std::uint8_t>(3000);
  bigLc[21] = static_cast<std::uint8_t>(3000 >> 8);

  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t tag;
  };
  // The tag is what the refusal must begin with: the matching reply type when the first byte is a
  // known request, otherwise 0. The length 0xFFFFFFF0 is chosen so that adding the 16-byte header
  // in 32 bits gives 0, which a careless size check would accept.
  const Case cases[] = {
      {"command for an id never handed out", CommandRequest(id + 7, {0x80, 0x10, 0, 0}, {}, 0),
       0xA3},
      {"command for id 0", CommandRequest(0, {0x80, 0x10, 0, 0}, {}, 0), 0xA3},
      {"length field short of 8 + Lc", withLength(8 + 3), 0xA3},
      {"length field beyond 8 + Lc", withLength(8 + 5), 0xA3},
      {"length field far beyond the message", withLength(0xFFFFFFF0u), 0xA3},
      {"Lc beyond the length field", withLc(5), 0xA3},
      {"Lc and length agree, data missing", bigLc, 0xA3},
      {"command cut inside its data", cut(good, good.size() - 1), 0xA3},
      {"command cut inside its header", cut(good, 20), 0xA3},
      {"open shorter than 16 bytes", cut(OpenRequest(0), 8), 0xA2},
      {"close shorter than 16 bytes", cut(CloseRequest(id), 6), 0xA4},
      {"close of an unknown id", CloseRequest(id + 1), 0xA4},
      {"unknown request type", Bytes{0xC5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x00},
      {"reply type sent as a request", Bytes{0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0x00},
      {"empty request", Bytes{}, 0x00},
  };
  fake->requests.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes reply = handler->handle(c.request);
    // Even an empty request is answered with a full header, so the success field can be read in
    // every case.
    ASSERT_GE(reply.size(), 16u);
    EXPECT_EQ(reply[0], c.tag);
    EXPECT_EQ(U32At(reply, 8), 0u) << "success field";
  }
  EXPECT_TRUE(Vendor().empty());
  EXPECT_EQ(handler->openCount(), 1u) << "the open token stays open";

  // And it still works.
  Bytes reply = handler->handle(good);
  EXPECT_EQ(U32At(reply, 8), 1u);
}

TEST_F(RelayRequests, AnswersLongerThanAReplyAreClippedToIt) {
  Token token;
  AddToken('E', token);
  const std::uint32_t id = Open(0);
  Bytes big(4000);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i);
  token.answer(big);
  // Le asks for 65535 and the token offers 4000 bytes; the reply carries the first 3056 and the
  // other 944 are lost.
  Bytes reply = handler->handle(CommandRequest(id, {0x80, 0xB0, 0, 0}, {}, 0xFFFF));
  ASSERT_EQ(reply.size(), 3072u) << "one message, never more";
  EXPECT_EQ(U32At(reply, 12), 3056u);
  EXPECT_TRUE(std::equal(reply.begin() + 16, reply.end(), big.begin()));
}

TEST_F(RelayRequests, RefusedSendOrReceiveIsAFailedCommand) {
  Token token;
  AddToken('E', token);
  const std::uint32_t id = Open(0);
  const Bytes request = CommandRequest(id, {0x80, 0x50, 0, 0}, {}, 8);

  token.refuseSend = true;
  Bytes reply = handler->handle(request);
  EXPECT_EQ(reply[0], 0xA3);
  EXPECT_EQ(U32At(reply, 8), 0u) << "send refused";
  token.refuseSend = false;

  reply = handler->handle(request); // no answer scripted: the receive is refused
  EXPECT_EQ(U32At(reply, 8), 0u) << "receive refused";

  // A failed command means that the transfer did not work. A status other than zero from the token
  // is still an answer, so the success field is 1 and the two status bytes travel as data.
  token.answer({0x24, 0x03});
  reply = handler->handle(request);
  EXPECT_EQ(U32At(reply, 8), 1u) << "a token error status is carried, not judged";
  EXPECT_EQ(U32At(reply, 12), 2u);
  EXPECT_EQ(reply[16], 0x24);
}

// A driver that claims to have delivered more than it was asked for.
class OverclaimingPlatform : public FakePlatform {
public:
  // The base class does the transfer first; then the reported length is raised by 100, only for EF
  // data-in transfers, so the INQUIRY during the open stays believable.
  bool passThrough(platform::DriveHandle handle, std::uint8_t* raw) override {
    if (!FakePlatform::passThrough(handle, raw)) return false;
    platform::PassThroughBlock block = platform::ReadBlock(raw);
    if (block.sptd.DataIn == platform::kDataIn && block.sptd.Cdb[0] == 0xEF) {
      block.sptd.DataTransferLength += 100;
      // The block was read out of raw as a separate value, so the raised length reaches the caller
      // only when it is written back.
      platform::WriteBlock(block, raw);
    }
    return true;
  }
};

TEST(RelayRequestsOverclaim, ATransferLongerThanAskedForIsRefused) {
  OverclaimingPlatform fake;
  // Installed by hand because the fixture's scope would install a plain FakePlatform. The inner
  // braces destroy the handler, which still closes its drive, before the platform is taken away
  // again.
  platform::install(&fake);
  transport::ResetTransportState();
  {
    Token token;
    fake.drives['E'] =
        FakeDrive{platform::kDriveRemovable, platform::DriveOpen::kOk, token.responder()};
    RequestHandler handler;
    Bytes opened = handler.handle(OpenRequest(0));
    ASSERT_EQ(U32At(opened, 8), 1u);
    // The answer fills the 3056 bytes asked for, so the driver claims 3156. Believing that count
    // would mean copying 100 bytes that were never received.
    token.answer(Bytes(3056, 0));
    Bytes reply = handler.handle(CommandRequest(U32At(opened, 4), {0x80, 0xB0, 0, 0}, {}, 0));
    // Only the header comes back; no part of the doubtful answer is passed on.
    EXPECT_EQ(reply.size(), 16u);
    EXPECT_EQ(U32At(reply, 8), 0u);
  }
  platform::install(nullptr);
}

TEST_F(RelayRequests, TokensStillOpenAreClosedWhenTheRelayEnds) {
  Token e, f;
  AddToken('E', e);
  AddToken('F', f);
  Open(0);
  Open(1);
  EXPECT_EQ(fake->openDrives.size(), 2u);
  // Destroying the handler stands for the end of the relay; no close request was sent for either
  // id.
  handler.reset();
  EXPECT_TRUE(fake->openDrives.empty());
}

TEST_F(RelayRequests, CarriesASoftwareTokensCommands) {
  SoftTokenHarness tokens(*fake);
  tokens.insert('E');
  const std::uint32_t id = Open(0);
  // Get challenge, then Get device info with its default length.
  Bytes challenge = handler->handle(CommandRequest(id, {0x80, 0x50, 0, 0}, {}, 8));
  ASSERT_EQ(U32At(challenge, 8), 1u);
  // Two status bytes and the 8 challenge bytes.
  EXPECT_EQ(U32At(challenge, 12), 10u);
  EXPECT_EQ(challenge[16], 0x00);
  EXPECT_EQ(challenge[17], 0x00);

  Bytes info = handler->handle(CommandRequest(id, {0x80, 0x04, 0, 0}, {}, 0));
  ASSERT_EQ(U32At(info, 8), 1u);
  // More than the two status bytes, so there is text to search below.
  ASSERT_GT(U32At(info, 12), 2u);
  EXPECT_EQ(info[16] | (info[17] << 8), 0) << "status first";
  // The answer's text begins at 18, behind the 16-byte reply header and the two status bytes.
  const std::string text(info.begin() + 18, info.end());
  EXPECT_NE(text.find("SOFT-E"), std::string::npos) << "the serial number is in the answer";
  handler->handle(CloseRequest(id));
}

TEST(RelayRequestSize, ReadsWhatTheHeaderAnnouncesAndNoMore) {
  auto command = [](std::uint32_t length) {
    Bytes b;
    // Tag, 11 zeros and the length make exactly the 16-byte header; the size is worked out before
    // any of the rest arrives.
    ByteWriter(&b).u8(0xC3).zeros(11).u32(length);
    return b;
  };
  struct Case {
    const char* what;
    Bytes prefix;
    std::size_t expected;
  };
  // A length from 8 to 3056 gives 16 plus that length, so 3056 gives 3072. Outside that range the
  // answer is 16, as for an incomplete header: no more is read for a request that cannot be valid.
  // In the last case 0xFFFFFFF8 + 16 would wrap to 8 in 32 bits, less than the header itself.
  const Case cases[] = {
      {"nothing yet", {}, 16},
      {"part of a header", {0xC3, 0, 0}, 16},
      {"an open request", OpenRequest(0), 16},
      {"a close request", CloseRequest(3), 16},
      {"a command without data", command(8), 24},
      {"a command filling the message", command(3056), 3072},
      {"a command whose length is too short for a header", command(7), 16},
      {"a command whose length exceeds the message", command(3057), 16},
      {"a command whose length wraps", command(0xFFFFFFF8u), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RequestHandler::expectedSize(c.prefix), c.expected);
  }
}

} // namespace
} // namespace kavu::test
