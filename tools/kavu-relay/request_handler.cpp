// SPDX-License-Identifier: Apache-2.0
#include "request_handler.h"

#include "platform/platform.h"
#include "transport/results.h"
#include "transport/scsi_commands.h"

#include <array>
#include <limits>

namespace kavu::relay {
namespace {

constexpr std::size_t kApduHeaderSize = 8;
constexpr std::size_t kCommandHeaderSize = kRequestHeaderSize + kApduHeaderSize;

// A reply that says the request was not carried out. Its first byte echoes the kind of reply
// the request expects, or stays 0 for a request of no known kind.
Bytes Refusal(std::uint8_t tag) {
  Bytes reply;
  ByteWriter(&reply).u8(tag).zeros(kReplyHeaderSize - 1);
  return reply;
}

} // namespace

void RequestHandler::Release::operator()(transport::TokenDevice* device) const {
  // The relay never switches itself to the relay (it opens by index only), so relayMode is 0
  // here and the drive handle is closed rather than passed on.
  transport::FreeTokenDevice(device);
}

RequestHandler::~RequestHandler() = default;

std::size_t RequestHandler::expectedSize(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < kRequestHeaderSize || prefix[0] != kCommandRequest) {
    return kRequestHeaderSize;
  }
  ByteReader in(prefix);
  in.skip(12);
  const std::uint32_t length = in.u32();
  if (length < kApduHeaderSize || length > kMessageSize - kRequestHeaderSize) {
    return kRequestHeaderSize;
  }
  return kRequestHeaderSize + length;
}

Bytes RequestHandler::handle(std::span<const std::uint8_t> request) {
  ByteReader in(request);
  const std::uint8_t kind = in.u8();
  in.skip(3);
  switch (kind) {
  case kOpenRequest:
    return open(in);
  case kCommandRequest:
    return command(in);
  case kCloseRequest:
    return close(in);
  default:
    return Refusal(0);
  }
}

// The next free id: counting up from 1, skipping 0 and the all-ones value (the library keeps
// the id in a handle slot where either would read as no handle) and ids still open.
std::uint32_t RequestHandler::takeId() {
  for (;;) {
    const std::uint32_t id = nextId_++;
    if (id == 0 || id == std::numeric_limits<std::uint32_t>::max()) continue;
    if (devices_.count(id) == 0) return id;
  }
}

Bytes RequestHandler::open(ByteReader& in) {
  const std::uint32_t index = in.u32();
  in.skip(8);
  if (!in.ok()) return Refusal(kOpenReply);

  // The drives only: a refused drive is a failed open here, never a request to ourselves.
  transport::TokenDevice* opened = nullptr;
  if (transport::OpenTokenByIndex(index, &opened) != transport::kOk || opened == nullptr) {
    return Refusal(kOpenReply);
  }
  Device device(opened);
  const std::uint32_t id = takeId();
  devices_.emplace(id, std::move(device));

  Bytes reply;
  ByteWriter(&reply).u8(kOpenReply).zeros(3).u32(id).u32(1).zeros(4);
  return reply;
}

Bytes RequestHandler::command(ByteReader& in) {
  const std::uint32_t id = in.u32();
  in.skip(4);
  const std::uint32_t length = in.u32();
  std::array<std::uint8_t, kApduHeaderSize> header{};
  in.copy(header.data(), header.size());
  if (!in.ok()) return Refusal(kCommandReply);
  const std::uint32_t lc = header[4] | (header[5] << 8);
  // The length field must describe exactly the header and Lc bytes, all of them present.
  if (length != kApduHeaderSize + lc || in.remaining() < lc) return Refusal(kCommandReply);
  Bytes sendData;
  sendData.reserve(lc + 1);
  const auto data = in.take(lc);
  sendData.assign(data.begin(), data.end());

  const auto found = devices_.find(id);
  if (found == devices_.end()) return Refusal(kCommandReply);
  const platform::DriveHandle drive = found->second->driveHandle;

  // No cross-process mutex and no exchangeBusy here, unlike a direct exchange: the library
  // process that sent this request holds both while it waits for our reply, so taking either
  // would wait for that process forever. Its hold serialises this command against every other
  // process's exchanges just as well.
  if (!transport::ScsiSendCommand(drive, transport::SendCommandBlock(header), sendData.data(),
                                  lc)) {
    return Refusal(kCommandReply);
  }
  Bytes answer(kMaxAnswer, 0);
  std::uint32_t received = kMaxAnswer;
  if (!transport::ScsiReceiveAnswer(drive, transport::ReceiveCommandBlock(), answer.data(),
                                    &received) ||
      received > kMaxAnswer) {
    return Refusal(kCommandReply);
  }

  Bytes reply;
  reply.reserve(kReplyHeaderSize + received);
  ByteWriter(&reply).u8(kCommandReply).zeros(7).u32(1).u32(received).raw(answer.data(), received);
  return reply;
}

Bytes RequestHandler::close(ByteReader& in) {
  const std::uint32_t id = in.u32();
  in.skip(8);
  if (!in.ok()) return Refusal(kCloseReply);
  const auto found = devices_.find(id);
  const bool known = found != devices_.end();
  if (known) devices_.erase(found);

  Bytes reply;
  ByteWriter(&reply).u8(kCloseReply).zeros(3).u32(id).u32(known ? 1 : 0).zeros(4);
  return reply;
}

} // namespace kavu::relay
