// SPDX-License-Identifier: Apache-2.0
#include "transport/relay.h"

#include "frame/bytes.h"
#include "frame/frame.h"
#include "transport/results.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace kavu::transport {

platform::PipeHandle relayPipe = nullptr;

namespace {

// The debug texts of one operation's conversation.
struct ConversationTexts {
  const char* alreadyConnected;
  const char* noData; // nullptr: a client that already left is a connect error
  const char* connectError;
  const char* disconnectError;
};

constexpr ConversationTexts kOpenTexts = {
    "Dunekdll: PIPE_OpenUDisk(), NamedPipe: 0x%x, already connect ok \n",
    nullptr,
    "Dunekdll: PIPE_OpenUDisk(), connect NamedPipe: 0x%x, error %d\n",
    "Dunekdll: PIPE_OpenUDisk(), disconnect NamedPipe:0x%x, error:%d\n",
};
constexpr ConversationTexts kCommandTexts = {
    "Dunekdll: PIPE_APDUInterface, NamedPipe: 0x%x, already connect ok \n",
    "Dunekdll: PIPE_APDUInterface, NamedPipe: 0x%x, already connect, no data \n",
    "Dunekdll: PIPE_APDUInterface, connect NamedPipe: 0x%x, error %d\n",
    "Dunekdll: PIPE_APDUInterface, disconnect NamedPipe:0x%x, error:%d\n",
};
constexpr ConversationTexts kCloseTexts = {
    "Dunekdll: PIPE_CloseHandle(),NamedPipe: 0x%x, already connect ok \n",
    nullptr,
    "Dunekdll: PIPE_CloseHandle(),connect NamedPipe: 0x%x, error %d\n",
    "Dunekdll: PIPE_CloseHandle(),disconnect NamedPipe:0x%x, error:%d\n",
};

// The pipe handle as the messages print it (the low 32 bits, as %x shows a handle).
unsigned PipeValue(platform::PipeHandle pipe) {
  return static_cast<unsigned>(platform::current().pipeHandleValue(pipe));
}

// The process has one server end: threads take turns with it (KAVU_Clear, outside the
// machine-wide mutex, may meet another thread's relayed open or close).
std::mutex conversationTurn;

// One request and its reply with the relay process. begin() takes this process's turn,
// creates the pipe when needed and waits for the client; the destructor disconnects on every
// way out after a connect.
class Conversation {
public:
  explicit Conversation(const ConversationTexts& texts)
      : texts_(texts), turn_(conversationTurn, std::defer_lock) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation() {
    if (!connected_) return;
    if (!platform::current().disconnectRelayPipe(relayPipe) && succeeded_) {
      frame::DebugMessage(texts_.disconnectError, PipeValue(relayPipe),
                          static_cast<int>(platform::current().lastError()));
    }
  }

  // 0 when the relay process is connected, else SAR_FAIL.
  std::uint32_t begin() {
    turn_.lock();
    if (relayPipe == nullptr) relayPipe = createPipe();
    if (relayPipe == nullptr) return kFail;
    platform::Platform& p = platform::current();
    switch (p.connectRelayPipe(relayPipe)) {
    case platform::PipeConnect::kConnected:
      break;
    case platform::PipeConnect::kAlreadyConnected:
      frame::DebugMessage(texts_.alreadyConnected, PipeValue(relayPipe));
      break;
    case platform::PipeConnect::kNoData:
      if (texts_.noData != nullptr) {
        frame::DebugMessage(texts_.noData, PipeValue(relayPipe));
        break;
      }
      [[fallthrough]];
    case platform::PipeConnect::kFailed:
      frame::DebugMessage(texts_.connectError, PipeValue(relayPipe),
                          static_cast<int>(p.lastError()));
      return kFail;
    }
    connected_ = true;
    return kOk;
  }

  // Sends the whole request in one write.
  bool write(const Bytes& request) {
    std::uint32_t written = 0;
    bool ok = platform::current().writeRelayPipe(
        relayPipe, request.data(), static_cast<std::uint32_t>(request.size()), &written);
    return ok && written == request.size();
  }

  // One read of at most a message buffer; a read that claims more than that is refused.
  bool read(Bytes* reply) {
    // The read fills this full-size buffer directly. The check on got must come before the final
    // resize, which would otherwise lengthen the reply with zeros that were never received.
    reply->assign(kRelayMessageSize, 0);
    std::uint32_t got = 0;
    if (!platform::current().readRelayPipe(relayPipe, reply->data(), kRelayMessageSize, &got) ||
        got > kRelayMessageSize) {
      reply->clear();
      return false;
    }
    reply->resize(got);
    return true;
  }

  void succeeded() { succeeded_ = true; }

private:
  const ConversationTexts& texts_;
  std::unique_lock<std::mutex> turn_;
  bool connected_ = false;
  bool succeeded_ = false;
};

// In a record opened through the relay, driveHandle holds the 32-bit number that PIPE_OpenUDisk
// took from the reply, so the narrowing loses nothing.
std::uint32_t RelayDeviceId(const TokenDevice* device) {
  return static_cast<std::uint32_t>(device->driveHandle);
}

} // namespace

platform::PipeHandle createPipe() {
  platform::Platform& p = platform::current();
  frame::DebugMessage("Dunekdll: createPipe, create NamedPipe \n");
  platform::PipeHandle pipe = p.createRelayPipe();
  if (pipe == nullptr) {
    frame::DebugMessage("Dunekdll: createPipe,create NamedPipe err: 0x%x \n", p.lastError());
    return nullptr;
  }
  frame::DebugMessage("Dunekdll: createPipe, create NamedPipe: 0x%x \n", PipeValue(pipe));
  return pipe;
}

std::uint32_t PIPE_OpenUDisk(std::uint32_t index, TokenDevice** device) {
  Conversation talk(kOpenTexts);
  if (talk.begin() != kOk) return kFail;
  // Until record.release() the unique_ptr owns the new record, so each failing return below frees
  // it and leaves *device untouched.
  auto record = std::make_unique<TokenDevice>();

  Bytes request;
  ByteWriter(&request).u8(kRelayOpenRequest).zeros(3).u32(index).zeros(8);
  if (!talk.write(request)) {
    frame::DebugMessage(
        "Dunekdll: PIPE_OpenUDisk(),NamedPipe: 0x%x, WritePipeFile Fail, error %d\n",
        PipeValue(relayPipe), static_cast<int>(platform::current().lastError()));
    return kFail;
  }
  Bytes reply;
  if (!talk.read(&reply)) {
    frame::DebugMessage("Dunekdll: PIPE_OpenUDisk(),NamedPipe: 0x%x, ReadPipeFile Fail, error %d\n",
                        PipeValue(relayPipe), static_cast<int>(platform::current().lastError()));
    return kFail;
  }

  ByteReader in(reply);
  std::uint8_t tag = in.u8();
  in.skip(3);
  std::uint32_t relayDeviceId = in.u32();
  std::uint32_t success = in.u32();
  // The fields read end at byte 12, yet a reply under 16 bytes is refused too, as is another tag
  // or a zero success field.
  if (!in.ok() || reply.size() < 16 || tag != kRelayOpenReply || success == 0) return kFail;

  record->driveHandle = relayDeviceId;
  *device = record.release();
  talk.succeeded();
  return kOk;
}

std::uint32_t PIPE_APDUInterface(TokenDevice* device, const std::array<std::uint8_t, 8>& header,
                                 const std::uint8_t* data, std::uint8_t* answer,
                                 std::uint32_t* length) {
  // Lc is stored low byte first: header[4] = 0x10 and header[5] = 0x01 give 0x110, or 272. The
  // limit below is 3072 - 24 = 3048 bytes.
  const std::uint32_t lc = header[4] | (header[5] << 8);
  // A request must fit one message; refused before the relay is even asked.
  if (lc > kRelayMaxCommandData) return kTransportFailed;

  Conversation talk(kCommandTexts);
  if (talk.begin() != kOk) return kFail;

  Bytes request;
  request.reserve(kRelayCommandHeaderSize + lc);
  // The part before the data is 1 + 3 + 4 + 4 + 4 + 8 = 24 bytes, which is
  // kRelayCommandHeaderSize. The length field counts command header and data together: with lc =
  // 16 it holds 24, and the request is 40 bytes.
  ByteWriter(&request)
      .u8(kRelayCommandRequest)
      .zeros(3)
      .u32(RelayDeviceId(device))
      .zeros(4)
      .u32(lc + 8)
      .raw(header)
      .raw(data, lc);
  Bytes reply;
  if (!talk.write(request) || !talk.read(&reply)) return kTransportFailed;

  // The part before the answer is 1 + 7 + 4 + 4 = 16 bytes, so the 18-byte minimum demands at
  // least two bytes after it.
  ByteReader in(reply);
  std::uint8_t tag = in.u8();
  in.skip(7);
  std::uint32_t success = in.u32();
  std::uint32_t n = in.u32();
  // The answer must be in the reply: a count beyond the bytes read is refused.
  if (!in.ok() || reply.size() < 18 || tag != kRelayCommandReply || success == 0 ||
      n > in.remaining()) {
    return kTransportFailed;
  }
  // A longer answer is cut to the caller's room and still succeeds: n = 18 with *length = 10
  // delivers 10 bytes and leaves *length at 10.
  std::uint32_t delivered = std::min(n, *length);
  in.copy(answer, delivered);
  *length = delivered;
  talk.succeeded();
  return kOk;
}

std::uint32_t PIPE_CloseHandle(TokenDevice* device) {
  Conversation talk(kCloseTexts);
  if (talk.begin() != kOk) return kFail;
  Bytes request;
  ByteWriter(&request).u8(kRelayCloseRequest).zeros(3).u32(RelayDeviceId(device)).zeros(8);
  Bytes reply;
  // A completed read is enough for kOk; the bytes of the reply are not examined.
  if (!talk.write(request) || !talk.read(&reply)) return kTransportFailed;
  talk.succeeded();
  return kOk;
}

} // namespace kavu::transport
