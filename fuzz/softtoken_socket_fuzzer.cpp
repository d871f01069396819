// SPDX-License-Identifier: Apache-2.0
// Hostile bytes on the software token's socket: whatever arrives is cut into frames, parsed,
// executed and answered; a reply always agrees with its own length fields and the request.
#include "socket_protocol.h"
#include "soft_token.h"

#include <cstdint>
#include <cstdlib>

using namespace kavu::softtoken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SoftToken token(TokenOptions{.serial = "FUZZ"});
  FrameReader reader;
  // Arrives in pieces whose sizes the input's first byte sets.
  std::size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
  Bytes body;
  for (std::size_t at = 0; at < size; at += piece) {
    reader.append(std::span(data + at, std::min(piece, size - at)));
    for (;;) {
      FrameReader::Next next = reader.next(&body);
      if (next == FrameReader::Next::kBad) return 0; // the connection would be closed
      if (next == FrameReader::Next::kNeedMore) break;
      SocketRequest request;
      if (!ParseRequest(body, &request)) return 0;
      ScsiResult result =
          token.execute({request.cdb, request.direction, request.transferLength, request.dataOut});
      Bytes reply = EncodeReply(result, request);
      std::uint32_t frame = reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24;
      std::uint32_t dataLength = reply[40] | reply[41] << 8 | reply[42] << 16 | reply[43] << 24;
      if (frame != reply.size() - 4 || dataLength != reply.size() - 44) std::abort();
      if (request.direction != ScsiDirection::kDataIn && dataLength != 0) std::abort();
      if (dataLength > request.transferLength) std::abort();
    }
  }
  return 0;
}
