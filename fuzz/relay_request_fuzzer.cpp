// SPDX-License-Identifier: Apache-2.0
// Hostile requests for kavu-relay's request handler: open, command and close requests made
// well from the input (ids of tokens it opened, length fields that agree) and then perhaps
// spoilt, or bytes of any kind. The drives behind it are a software token whose answers the
// input may spoil too. Every reply must fit one message, and expectedSize must never ask for
// more than a message. Input: as for the answer targets (fuzz_support.h): the script makes the
// requests, the answer part spoils the token's answers.
#include "frame/bytes.h"
#include "fuzz_support.h"
#include "request_handler.h"

#include <cstdlib>
#include <cstring>

namespace {

using kavu::fuzz::Bytes;
using kavu::fuzz::Check;
using kavu::fuzz::Input;
namespace relay = kavu::relay;

Bytes MakeRequest(Input& in, const std::vector<std::uint32_t>& ids) {
  Bytes request;
  kavu::ByteWriter out(&request);
  std::uint32_t id = ids.empty() || in.pick(4) == 0 ? in.u32() : ids[in.pick(ids.size())];
  switch (in.pick(5)) {
  case 0:
    out.u8(relay::kOpenRequest).zeros(3).u32(in.pick(4)).zeros(8);
    break;
  case 1: // a command whose length field agrees with its header and data
  {
    Bytes header = in.take(8);
    header.resize(8);
    header[0] = 0x80;
    Bytes data = in.bytes(relay::kMessageSize);
    header[4] = static_cast<std::uint8_t>(data.size());
    header[5] = static_cast<std::uint8_t>(data.size() >> 8);
    out.u8(relay::kCommandRequest)
        .zeros(3)
        .u32(id)
        .zeros(4)
        .u32(static_cast<std::uint32_t>(8 + data.size()));
    out.raw(header.data(), header.size()).raw(data.data(), data.size());
    break;
  }
  case 2:
    out.u8(relay::kCloseRequest).zeros(3).u32(id).zeros(8);
    break;
  default:
    return in.bytes(relay::kMessageSize + 64);
  }
  // Now and then one byte of a well-made request changed.
  if (in.pick(4) == 0 && !request.empty()) request[in.u16() % request.size()] ^= in.u8() | 1;
  return request;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavu::fuzz::ScriptedInput input(data, size);
  kavu::fuzz::ScriptedToken token(input.answers);
  Input& in = input.script;
  std::vector<std::uint32_t> ids;
  relay::RequestHandler handler;
  for (int step = 0; step < 32 && !in.empty(); ++step) {
    Bytes request = MakeRequest(in, ids);
    std::size_t expected = relay::RequestHandler::expectedSize(request);
    Check(expected >= relay::kRequestHeaderSize && expected <= relay::kMessageSize);
    // The loop reads into one message buffer, perhaps more than expected in one read.
    if (request.size() > relay::kMessageSize) request.resize(relay::kMessageSize);
    Bytes reply = handler.handle(request);
    Check(reply.size() >= relay::kReplyHeaderSize && reply.size() <= relay::kMessageSize);
    if (reply[0] == relay::kOpenReply && reply[8] == 1) {
      std::uint32_t id = 0;
      std::memcpy(&id, reply.data() + 4, sizeof id);
      ids.push_back(id);
    }
    if (reply[0] == relay::kCommandReply) {
      std::uint32_t n = 0;
      std::memcpy(&n, reply.data() + 12, sizeof n);
      Check(n == reply.size() - relay::kReplyHeaderSize);
    }
  }
  return 0;
}
