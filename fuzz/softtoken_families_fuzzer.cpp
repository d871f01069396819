// SPDX-License-Identifier: Apache-2.0
// The software token's command families through its socket front, structure-aware: every
// command goes out as a well-made request frame (EF 01 with its header, then EF 02 for the
// answer), is cut into pieces, parsed, executed and answered as the daemon does, so that the
// handlers behind the frame parser see the input. The input is a byte for the size of the
// pieces the stream arrives in, then a list of operations:
//
//   0 command      INS from the token's command index, P1, P2, Le, data (below)
//   1 device auth  a right (or, by a flag, wrong) answer to a fresh challenge
//   2 verify PIN   application id, PIN type, the right PIN or not, over a fresh challenge
//   3 sealed       key choice, seal form, then a command as in 0, sealed with a valid MAC
//                  over a fresh challenge
//   4 raw frame    any bytes on the socket (the frame parser; may close the connection)
//   5 answer       EF 02 with a chosen length
//
// Command: INS (an index into the token's instructions), P1, P2, Le, a flag byte, then the
// data: bits 3 and 4 of the flags count two-byte slots at its front (an application, a
// container, a key), each an id when its bit (0 to 2) is set and two input bytes otherwise,
// then a length and the rest; bit 5 takes P1 and P2 from an id, bit 6 the same the other way
// round. An id is a selector byte: 0 takes
// the next two bytes of the input, any other value one of the last eight ids the token handed out
// (see IdHandedOut).
#include "fuzz_support.h"
#include "socket_protocol.h"
#include "softtoken_harness.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <kavu_settings.h>

namespace {

using kavu::fuzz::Bytes;
using kavu::fuzz::Check;
using kavu::fuzz::Input;
using kavu::fuzz::KeyOf;
using kavu::fuzz::kIdInParameters;
using kavu::fuzz::kSlotCountShift;
using kavu::fuzz::kSwappedIdInParameters;
using kavu::fuzz::PinKey;
using namespace kavu::softtoken;

constexpr std::uint8_t kReceiveCdb[10] = {0xEF, 0x02};

const char* const kPins[2] = {kavu::fuzz::kAdminPin, kavu::fuzz::kUserPin};

// One connection to the token as the daemon serves it.
class Connection {
public:
  // The first input byte sets the size of the pieces the stream delivers.
  explicit Connection(Input& in) : in_(in), piece_(1 + in.pick(64) * 16) {}

  bool open() const { return open_; }

  // One SCSI command as a request frame; the reply's data-in bytes (empty when it failed).
  Bytes scsi(const Bytes& cdb, ScsiDirection direction, std::uint32_t transfer, Bytes dataOut) {
    SocketRequest request{cdb, direction, transfer, std::move(dataOut)};
    return frames(EncodeRequest(request));
  }

  // Bytes on the socket, cut into pieces as a stream may deliver them; the data of the last
  // reply they produced.
  Bytes frames(const Bytes& bytes) {
    Bytes last;
    for (std::size_t at = 0; open_ && at < bytes.size(); at += piece_) {
      reader_.append(std::span(bytes).subspan(at, std::min(piece_, bytes.size() - at)));
      Bytes body;
      for (;;) {
        FrameReader::Next next = reader_.next(&body);
        if (next == FrameReader::Next::kNeedMore) break;
        SocketRequest request;
        if (next == FrameReader::Next::kBad || !ParseRequest(body, &request)) {
          open_ = false; // the daemon closes the connection
          break;
        }
        ScsiResult result = token_.execute(
            {request.cdb, request.direction, request.transferLength, request.dataOut});
        Bytes reply = EncodeReply(result, request);
        std::uint32_t dataLength = reply[40] | reply[41] << 8 | reply[42] << 16 | reply[43] << 24;
        Check(dataLength == reply.size() - 44);
        Check(dataLength <= request.transferLength);
        last.assign(reply.begin() + 44, reply.end());
      }
    }
    return last;
  }

  // A command and its answer (status first); ids in successful answers are kept.
  Bytes transmit(const Bytes& apdu) {
    Bytes cdb = {0xEF, 0x01};
    cdb.insert(cdb.end(), apdu.begin(), apdu.begin() + 8);
    scsi(cdb, ScsiDirection::kDataOut, static_cast<std::uint32_t>(apdu.size() - 8),
         Bytes(apdu.begin() + 8, apdu.end()));
    std::uint32_t le = apdu[6] | apdu[7] << 8;
    Bytes answer = scsi(Bytes(kReceiveCdb, kReceiveCdb + 10), ScsiDirection::kDataIn,
                        (le == 0 ? 288 : le) + 2 + 16, {});
    if (auto id = kavu::fuzz::IdHandedOut(apdu[1], answer)) {
      if (ids_.size() == 8) ids_.erase(ids_.begin());
      ids_.push_back(*id);
    }
    return answer;
  }

  Bytes challenge() {
    Bytes answer = transmit(kavu::test::Apdu(0x80, 0x50, 0, 0, {}, 8));
    Bytes block(16, 0);
    if (answer.size() >= 10) std::copy(answer.begin() + 2, answer.begin() + 10, block.begin());
    return block;
  }

  // A selector byte: 0 (or no id handed out yet) takes the next two input bytes, any other
  // value one of the ids handed out.
  std::array<std::uint8_t, 2> id() {
    std::uint8_t chosen = in_.u8();
    if (chosen == 0 || ids_.empty()) return {in_.u8(), in_.u8()};
    return ids_[(chosen - 1u) % ids_.size()];
  }

  // A plain command made from the input.
  Bytes command() {
    std::uint8_t ins =
        kavu::fuzz::kTokenInstructions[in_.pick(std::size(kavu::fuzz::kTokenInstructions))];
    std::uint8_t p1 = in_.u8(), p2 = in_.u8();
    std::uint16_t le = in_.u16();
    std::uint8_t flags = in_.u8();
    if ((flags & (kIdInParameters | kSwappedIdInParameters)) != 0) {
      auto chosen = id();
      const bool swapped = (flags & kSwappedIdInParameters) != 0;
      p1 = chosen[swapped ? 1 : 0];
      p2 = chosen[swapped ? 0 : 1];
    }
    Bytes data;
    for (unsigned slot = 0; slot < (flags >> kSlotCountShift & 3); ++slot) {
      std::array<std::uint8_t, 2> two{};
      if ((flags >> slot & 1) != 0) {
        two = id();
      } else {
        two = {in_.u8(), in_.u8()};
      }
      data.insert(data.end(), two.begin(), two.end());
    }
    Bytes rest = in_.bytes(3000);
    data.insert(data.end(), rest.begin(), rest.end());
    return kavu::test::Apdu(0x80, ins, p1, p2, data, le);
  }

private:
  Input& in_;
  std::size_t piece_;
  SoftToken token_{TokenOptions{.serial = "FUZZ"}};
  FrameReader reader_;
  std::vector<std::array<std::uint8_t, 2>> ids_;
  bool open_ = true;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Connection c(in);
  const Key transport = KeyOf(kavu::settings::kInitialTransportKey);
  const Key devAuth = KeyOf(kavu::settings::kDefaultDevAuthKey);
  for (int step = 0; step < 48 && c.open() && !in.empty(); ++step) {
    switch (in.pick(6)) {
    case 0:
      c.transmit(c.command());
      break;
    case 1: {
      Bytes block = c.challenge();
      Bytes response = Sm4EcbEncrypt(devAuth, block);
      if (in.flag()) response[in.pick(16)] ^= 1;
      c.transmit(kavu::test::Apdu(0x80, 0x10, 0, 0, response));
      break;
    }
    case 2: {
      auto app = c.id();
      std::uint8_t type = in.pick(3);
      Bytes block = c.challenge();
      Bytes response = Sm4EcbEncrypt(PinKey(kPins[type % 2]), block);
      if (in.flag()) response[in.pick(16)] ^= 1;
      Bytes payload(app.begin(), app.end());
      payload.insert(payload.end(), response.begin(), response.end());
      c.transmit(kavu::test::Apdu(0x80, 0x18, 0, type, payload));
      break;
    }
    case 3: {
      std::size_t keyChoice = in.pick(4);
      bool secretBlock = in.flag();
      Key key = keyChoice == 0   ? transport
                : keyChoice == 1 ? devAuth
                                 : PinKey(kPins[keyChoice - 2]);
      Bytes apdu = c.command();
      apdu[0] |= 0x04;
      Bytes block = c.challenge();
      c.transmit(kavu::test::SealApdu(apdu, key, std::span(block).first(8), secretBlock));
      break;
    }
    case 4:
      c.frames(in.bytes(4096));
      break;
    default:
      c.scsi(Bytes(kReceiveCdb, kReceiveCdb + 10), ScsiDirection::kDataIn, in.u16(), {});
    }
  }
  return 0;
}
