// SPDX-License-Identifier: Apache-2.0
// The relay client side against the fake's scripted relay process: every request layout, the
// checks on every reply, the messages, and how the exchange and the open use it.
#include "transport/relay.h"
#include "transport_fixture.h"

#include <gtest/gtest.h>

namespace kavu::test {
namespace {

using platform::PipeConnect;
using transport::ApduCommand;
using transport::TokenDevice;

// The relay calls give kFail when no client connects, and the open gives it for every failure
// tested here. A command or close that fails after connecting gives kTransportFailed. ExchangeApdu
// reports kTransportFailed for the failed connect as well.
constexpr std::uint32_t kFail = 0x0A000001;
constexpr std::uint32_t kTransportFailed = 0x0A000003;

// The fields fill 12 bytes: tag, three zeros, id at offset 4 and success at offset 8, both low
// byte first. The resize then pads to 16 or cuts, so a size of 15 makes a reply one byte too
// short.
Bytes OpenReply(std::uint32_t id, std::uint32_t success, std::size_t size = 16) {
  Bytes r;
  ByteWriter(&r).u8(0xA2).zeros(3).u32(id).u32(success);
  r.resize(size, 0);
  return r;
}

// A command reply carrying `answer` (status first) with its own count.
Bytes CommandReply(const Bytes& answer, std::uint32_t success = 1) {
  // The header is 16 bytes, with success at offset 8 and the count at offset 12. The count
  // includes the two status bytes, so an answer of {0, 0} makes an 18-byte reply with a count of
  // 2.
  Bytes r;
  ByteWriter(&r)
      .u8(0xA3)
      .zeros(7)
      .u32(success)
      .u32(static_cast<std::uint32_t>(answer.size()))
      .raw(answer);
  return r;
}

// Each scripted entry plays one conversation, in the order queued. With nothing queued the connect
// itself fails, which some tests use on purpose.
class RelayTest : public TransportTest {
protected:
  void Script(Bytes reply, PipeConnect connect = PipeConnect::kConnected, bool writeOk = true,
              bool readOk = true) {
    fake->relayScript.push_back({connect, writeOk, readOk, std::move(reply)});
  }
  // A device as the relay's open leaves it, with the process in relay mode.
  TokenDevice* Relayed(std::uint32_t id = 0x51) {
    // The mode is a global of the transport, not a property of the device. ExchangeApdu and
    // FreeTokenDevice go by it, while the PIPE_ functions are also called here without it.
    transport::relayMode = 1;
    // The relay's id stands where a direct device keeps its drive handle, and the requests carry
    // it back at offset 4.
    relayed_.driveHandle = id;
    return &relayed_;
  }

private:
  // The fixture owns this device, so a test must not delete what Relayed returns. Devices made by
  // PIPE_OpenUDisk are on the heap and the test has to release them.
  TokenDevice relayed_;
};

TEST_F(RelayTest, OpenRequestAndReply) {
  // The id has its top bit set, so a sign-extending conversion to the wider handle would show up
  // as 0xFFFFFFFFCAFE0001. The 40-byte reply shows that bytes after the first 16 are accepted.
  Script(OpenReply(0xCAFE0001, 1, 40));
  TokenDevice* device = nullptr;
  ASSERT_EQ(transport::PIPE_OpenUDisk(3, &device), 0u);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->recordTag, 1u);
  EXPECT_EQ(device->driveHandle, 0xCAFE0001u); // zero-extended
  EXPECT_EQ(device->spareHandle1, platform::kNoDriveHandle);
  EXPECT_EQ(device->spareHandle2, platform::kNoDriveHandle);
  ASSERT_EQ(fake->relayRequests.size(), 1u);
  // The request has a fixed length of 16 bytes: the tag, three zeros, the caller's number 3 low
  // byte first, and eight zero bytes.
  EXPECT_EQ(fake->relayRequests[0], (Bytes{0xC2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fake->relayDisconnects, 1);
  EXPECT_EQ(
      fake->allDebug(),
      "Dunekdll: createPipe, create NamedPipe \nDunekdll: createPipe, create NamedPipe: 0x7c \n");

  // The pipe is kept: the next operation does not create it again.
  fake->debugMessages.clear();
  Script({0xA4});
  EXPECT_EQ(transport::PIPE_CloseHandle(device), 0u);
  EXPECT_EQ(fake->allDebug(), "");
  // PIPE_CloseHandle only tells the relay and leaves the object alone, so the memory is still the
  // caller's to free.
  delete device;
}

TEST_F(RelayTest, OpenFailures) {
  const struct {
    const char* name;
    RelayConversation conversation;
    std::uint32_t result;
    // A conversation that got as far as connected is ended with one disconnect, even when the
    // write, the read or the reply fails. A connect that fails or finds no data is followed by
    // none.
    int disconnects;
    // An empty text matches anything, so those rows check no message. The row for a client already
    // gone stops before the error number and leaves that value open.
    const char* message;
  } cases[] = {
      {"15-byte reply", {PipeConnect::kConnected, true, true, OpenReply(1, 1, 15)}, kFail, 1, ""},
      {"wrong tag", {PipeConnect::kConnected, true, true, CommandReply({0, 0})}, kFail, 1, ""},
      {"zero success", {PipeConnect::kConnected, true, true, OpenReply(1, 0)}, kFail, 1, ""},
      {"write fails",
       {PipeConnect::kConnected, false, true, {}},
       kFail,
       1,
       "Dunekdll: PIPE_OpenUDisk(),NamedPipe: 0x7c, WritePipeFile Fail, error 232\n"},
      {"read fails",
       {PipeConnect::kConnected, true, false, {}},
       kFail,
       1,
       "Dunekdll: PIPE_OpenUDisk(),NamedPipe: 0x7c, ReadPipeFile Fail, error 109\n"},
      {"connect fails",
       {PipeConnect::kFailed, true, true, {}},
       kFail,
       0,
       "Dunekdll: PIPE_OpenUDisk(), connect NamedPipe: 0x7c, error 109\n"},
      {"client already gone",
       {PipeConnect::kNoData, true, true, OpenReply(1, 1)},
       kFail,
       0,
       "Dunekdll: PIPE_OpenUDisk(), connect NamedPipe: 0x7c, error "},
      {"client already there",
       {PipeConnect::kAlreadyConnected, true, true, OpenReply(1, 1)},
       0,
       1,
       "Dunekdll: PIPE_OpenUDisk(), NamedPipe: 0x7c, already connect ok \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->relayDisconnects = 0;
    // The fake keeps adding to its counters and messages, so both are cleared to let each row see
    // only its own conversation.
    fake->debugMessages.clear();
    fake->relayScript.push_back(c.conversation);
    TokenDevice* device = nullptr;
    EXPECT_EQ(transport::PIPE_OpenUDisk(0, &device), c.result);
    // The output is set only on success. On a failure it stays null, and the delete below does
    // nothing.
    EXPECT_EQ(device != nullptr, c.result == 0);
    EXPECT_EQ(fake->relayDisconnects, c.disconnects);
    EXPECT_THAT(fake->allDebug(), testing::HasSubstr(c.message));
    delete device;
  }
}

TEST_F(RelayTest, PipeThatCannotBeCreatedIsTriedAgain) {
  fake->failRelayPipeCreation = true;
  TokenDevice* device = nullptr;
  EXPECT_EQ(transport::PIPE_OpenUDisk(0, &device), kFail);
  // Without a pipe there is nothing to connect to, so the open gives up before it reaches the
  // script.
  EXPECT_EQ(fake->relayConnects, 0);
  EXPECT_EQ(fake->allDebug(), "Dunekdll: createPipe, create NamedPipe \nDunekdll: "
                              "createPipe,create NamedPipe err: 0xe7 \n");

  // The failure must not be remembered: the next open has to create the pipe afresh, or one bad
  // moment would block the relay for the rest of the process.
  fake->failRelayPipeCreation = false;
  Script(OpenReply(9, 1));
  ASSERT_EQ(transport::PIPE_OpenUDisk(0, &device), 0u);
  EXPECT_EQ(device->driveHandle, 9u);
  delete device;
}

TEST_F(RelayTest, CommandRequestLayout) {
  // Four different bytes in the id make its order visible: it must appear in the request as 04 03
  // 02 01.
  TokenDevice* device = Relayed(0x01020304);
  Script(CommandReply({0x00, 0x00}));
  ApduCommand command(0x80, 0x36, 0x00, 0x00);
  command.setData(Bytes(1030, 0x5A));
  // The answer starts with one byte in it, so finding it empty afterwards proves the exchange
  // cleared it.
  Bytes answer{1};
  ASSERT_EQ(transport::ExchangeApdu(device, command, &answer), 0u);
  EXPECT_TRUE(answer.empty());
  EXPECT_TRUE(fake->requests.empty()); // no SCSI in relay mode

  ASSERT_EQ(fake->relayRequests.size(), 1u);
  const Bytes& request = fake->relayRequests[0];
  ASSERT_EQ(request.size(), 1054u);
  // The count at offset 12 covers the command header and the data: 8 + 1030 = 1038 = 0x040E. The
  // header ends with the data length 0x0406 and an expected length of 0, each in two bytes, low
  // byte first. With the 16 bytes in front the whole is 1054.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 24),
            (Bytes{0xC3, 0,    0,    0,    0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0x0E, 0x04, 0, 0, //
                   0x80, 0x36, 0x00, 0x00, 0x06, 0x04, 0x00, 0x00}));
  EXPECT_EQ(Bytes(request.begin() + 24, request.end()), Bytes(1030, 0x5A));
  EXPECT_EQ(fake->relayDisconnects, 1);
  EXPECT_EQ(fake->exchangeBusy_.load(), 0u);
}

TEST_F(RelayTest, CommandReplies) {
  Bytes seventeen = CommandReply({0x00, 0x00});
  // The count still says 2 but only one status byte is left, so the reply is below the 18-byte
  // minimum.
  seventeen.pop_back();
  Bytes shortOfItsCount = CommandReply({0x00, 0x00, 1, 2});
  // Offset 12 is the low byte of the count. It now claims 10 bytes where 4 follow, and trusting it
  // would read past the reply.
  shortOfItsCount[12] = 10;
  const struct {
    const char* name;
    // The wrong-tag row pads its reply to 18 bytes so that it passes the length check and fails on
    // the tag alone. A client already gone still counts as success here if its reply can be read,
    // unlike in the open.
    RelayConversation conversation;
    // The token's status is read low byte first and added to 0x0A000000, so 24 03 becomes
    // 0x0A000324.
    std::uint32_t result;
    Bytes delivered;
  } cases[] = {
      {"18 bytes, n = 2", {PipeConnect::kConnected, true, true, CommandReply({0x00, 0x00})}, 0, {}},
      {"17 bytes", {PipeConnect::kConnected, true, true, seventeen}, kTransportFailed, {}},
      {"wrong tag",
       {PipeConnect::kConnected, true, true, OpenReply(0, 1, 18)},
       kTransportFailed,
       {}},
      {"zero success",
       {PipeConnect::kConnected, true, true, CommandReply({0x00, 0x00}, 0)},
       kTransportFailed,
       {}},
      {"count beyond the reply",
       {PipeConnect::kConnected, true, true, shortOfItsCount},
       kTransportFailed,
       {}},
      {"more than the capacity is cut",
       {PipeConnect::kConnected, true, true, CommandReply({0, 0, 1, 2, 3, 4, 5, 6, 7, 8})},
       0,
       {1, 2, 3, 4}},
      {"token status",
       {PipeConnect::kConnected, true, true, CommandReply({0x24, 0x03})},
       0x0A000324,
       {}},
      {"write fails", {PipeConnect::kConnected, false, true, {}}, kTransportFailed, {}},
      {"read fails", {PipeConnect::kConnected, true, false, {}}, kTransportFailed, {}},
      {"connect fails", {PipeConnect::kFailed, true, true, {}}, kTransportFailed, {}},
      {"client already gone", {PipeConnect::kNoData, true, true, CommandReply({0, 0, 9})}, 0, {9}},
  };
  TokenDevice* device = Relayed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->relayScript.push_back(c.conversation);
    Bytes answer{0xEE};
    // The expected length of 4 gives room for 6 bytes with the status. A 10-byte answer is cut to
    // those 6, and 1, 2, 3, 4 remain once the status is taken off.
    EXPECT_EQ(transport::ExchangeApdu(device, ApduCommand(0x80, 0x10, 0, 0, 4), &answer), c.result);
    EXPECT_EQ(answer, c.delivered);
    EXPECT_EQ(fake->exchangeBusy_.load(), 0u);
  }
  // The messages were not cleared between rows, so the log still holds those of the two connect
  // cases.
  EXPECT_THAT(fake->allDebug(),
              testing::HasSubstr(
                  "Dunekdll: PIPE_APDUInterface, NamedPipe: 0x7c, already connect, no data \n"));
  EXPECT_THAT(
      fake->allDebug(),
      testing::HasSubstr("Dunekdll: PIPE_APDUInterface, connect NamedPipe: 0x7c, error 109\n"));
}

TEST_F(RelayTest, DirectCallResults) {
  TokenDevice* device = Relayed();
  const std::array<std::uint8_t, 8> header = {0x80, 0x10, 0, 0, 0, 0, 0, 0};
  std::uint8_t buffer[4] = {};
  std::uint32_t length = sizeof buffer;
  // Nothing is scripted, so the connect fails. Called directly the function shows kFail, which
  // ExchangeApdu would turn into kTransportFailed.
  EXPECT_EQ(transport::PIPE_APDUInterface(device, header, nullptr, buffer, &length), kFail);
  Script({}, PipeConnect::kConnected, true, false);
  EXPECT_EQ(transport::PIPE_APDUInterface(device, header, nullptr, buffer, &length),
            kTransportFailed);
  Script(CommandReply({0, 0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(transport::PIPE_APDUInterface(device, header, nullptr, buffer, &length), 0u);
  // The length goes in as the room and comes out as the bytes delivered. It is not set again
  // between the calls, so the two failures must have left it at 4. The status bytes count towards
  // it, as the buffer shows.
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0, 0, 1, 2}));
}

// A request must fit one 3072-byte message: 3048 data bytes at most.
TEST_F(RelayTest, OversizedRequestIsRefusedBeforeSending) {
  TokenDevice* device = Relayed();
  ApduCommand fits(0x80, 0x36, 0, 0);
  fits.setData(Bytes(3048, 1));
  Script(CommandReply({0x00, 0x00}));
  EXPECT_EQ(transport::ExchangeApdu(device, fits, nullptr), 0u);
  ASSERT_EQ(fake->relayRequests.size(), 1u);
  // 16 bytes of relay header, 8 of command header and 3048 of data fill the message exactly.
  EXPECT_EQ(fake->relayRequests[0].size(), 3072u);

  ApduCommand tooLong(0x80, 0x36, 0, 0);
  tooLong.setData(Bytes(3049, 1));
  Script(CommandReply({0x00, 0x00}));
  EXPECT_EQ(transport::ExchangeApdu(device, tooLong, nullptr), kTransportFailed);
  // The count is still the one from the first command, so the long one was refused before any
  // connect and its scripted reply was never used.
  EXPECT_EQ(fake->relayConnects, 1);
  EXPECT_EQ(fake->exchangeBusy_.load(), 0u);
}

// Sealed through the relay: the challenge is relayed first, the request carries the sealed
// data, and the answer is cut at the rounded capacity (274 bytes for a sealed command with Le
// 0) before it is decrypted.
TEST_F(RelayTest, SealedCommandThroughTheRelay) {
  TokenDevice* device = Relayed();
  Bytes plain(272, 0x33);
  plain[0] = 0x10; // count 0x0110 = 272
  plain[1] = 0x01;
  Script(CommandReply({0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The reply holds 2 + 272 + 16 = 290 bytes. The cut at 274 drops the 16 trailing bytes and
  // leaves 272 of ciphertext, which is 17 whole SM4 blocks. Without the cut the tail would be
  // decrypted too.
  Script(CommandReply(Concat({{0x00, 0x00}, Sm4EcbEncrypt(plain), Bytes(16, 0x77)})));
  ApduCommand command(0x84, 0x18, 0x00, 0x01);
  command.setData(Bytes(18, 0x42));
  Bytes answer;
  ASSERT_EQ(transport::ExchangeApduSealed(device, command, &answer), 0u);
  EXPECT_EQ(answer, plain);

  ASSERT_EQ(fake->relayRequests.size(), 2u);
  // The challenge command has no data, so its count is just the 8 header bytes, and the last two
  // fields are a data length of 0 and an expected length of 8.
  EXPECT_EQ(Bytes(fake->relayRequests[0].begin() + 12, fake->relayRequests[0].end()),
            (Bytes{8, 0, 0, 0, 0x80, 0x50, 0, 0, 0, 0, 8, 0}));
  const Bytes& sealed = fake->relayRequests[1];
  // Sealing makes the 18 data bytes 22, and both the data length and the count of 8 + 22 = 30 must
  // follow the sealed size. The first two data bytes stay readable.
  ASSERT_EQ(sealed.size(), 24u + 22u);
  EXPECT_EQ(Bytes(sealed.begin() + 12, sealed.begin() + 24),
            (Bytes{30, 0, 0, 0, 0x84, 0x18, 0x00, 0x01, 22, 0, 0, 0}));
  EXPECT_EQ(sealed[24], 0x42);
  EXPECT_EQ(sealed[25], 0x42);
  EXPECT_NE(sealed[26], 0x42); // the secret travels encrypted
}

TEST_F(RelayTest, ReleaseSendsOneCloseRequest) {
  Script(OpenReply(0x0000BEEF, 1));
  TokenDevice* device = nullptr;
  ASSERT_EQ(transport::PIPE_OpenUDisk(0, &device), 0u);
  // The open does not need the mode, but the release chooses its path by it. In direct mode it
  // would close a drive instead of writing to the pipe.
  transport::relayMode = 1;
  fake->relayRequests.clear();
  Script({});
  EXPECT_EQ(transport::FreeTokenDevice(device), 1);
  ASSERT_EQ(fake->relayRequests.size(), 1u);
  EXPECT_EQ(fake->relayRequests[0],
            (Bytes{0xC4, 0, 0, 0, 0xEF, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fake->driveCloses, 0);
}

TEST_F(RelayTest, CloseResults) {
  TokenDevice* device = Relayed();
  EXPECT_EQ(transport::PIPE_CloseHandle(device), kFail);
  EXPECT_THAT(
      fake->allDebug(),
      testing::HasSubstr("Dunekdll: PIPE_CloseHandle(),connect NamedPipe: 0x7c, error 109\n"));
  Script({}, PipeConnect::kConnected, false);
  EXPECT_EQ(transport::PIPE_CloseHandle(device), kTransportFailed);
  // The empty reply still gives success: the close needs the read to work but does not look at
  // what came back.
  Script({}, PipeConnect::kAlreadyConnected);
  EXPECT_EQ(transport::PIPE_CloseHandle(device), 0u);
  EXPECT_THAT(
      fake->allDebug(),
      testing::HasSubstr("Dunekdll: PIPE_CloseHandle(),NamedPipe: 0x7c, already connect ok \n"));
}

// A refused drive sends the open to the relay; a relay that opens nothing is asked once more
// after 200 ms, and then the process goes back to direct mode.
TEST_F(RelayTest, RelayedOpenRetriedOnceThenDirectModeAgain) {
  fake->drives['E'] = {platform::kDriveRemovable, platform::DriveOpen::kOk, InquiryOnly("Kavu")};
  // The denied drive is what turns the open to the relay. Drive E can be opened, and the last
  // check makes sure its handle is not left open.
  fake->drives['G'] = {platform::kDriveRemovable, platform::DriveOpen::kAccessDenied, {}};
  Script(OpenReply(7, 0));
  Script(OpenReply(7, 0));
  TokenDevice* device = nullptr;
  // Here 0 means that no token was opened, unlike the PIPE_ calls, where 0 is success.
  EXPECT_EQ(transport::OpenTokenWithRetry(0, &device), 0);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(fake->relayRequests.size(), 2u);
  EXPECT_EQ(fake->sleeps, std::vector<std::uint32_t>{200});
  EXPECT_EQ(transport::relayMode, 0u);
  EXPECT_TRUE(fake->openDrives.empty());
}

} // namespace
} // namespace kavu::test
