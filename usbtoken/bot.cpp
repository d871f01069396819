// SPDX-License-Identifier: Apache-2.0
#include "bot.h"

#include <algorithm>

namespace kavu::usbtoken {
namespace {

std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
void PutLe32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

CswStatus StatusOf(const CommandResult& result) {
  return result.status == kStatusGood ? CswStatus::kPassed : CswStatus::kFailed;
}

} // namespace

std::optional<Cbw> ParseCbw(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kCbwSize || Le32(bytes, 0) != kCbwSignature) return std::nullopt;
  const std::uint8_t flags = bytes[12], lun = bytes[13], length = bytes[14];
  if ((flags & 0x7F) != 0 || (lun & 0xF0) != 0 || length < 1 || length > 16) return std::nullopt;
  Cbw cbw;
  cbw.tag = Le32(bytes, 4);
  cbw.transferLength = Le32(bytes, 8);
  cbw.dataIn = (flags & 0x80) != 0;
  cbw.lun = lun;
  cbw.cdb.assign(bytes.begin() + 15, bytes.begin() + 15 + length);
  return cbw;
}

Bytes MakeCsw(std::uint32_t tag, std::uint32_t residue, CswStatus status) {
  Bytes csw(kCswSize, 0);
  PutLe32(csw, 0, kCswSignature);
  PutLe32(csw, 4, tag);
  PutLe32(csw, 8, residue);
  csw[12] = static_cast<std::uint8_t>(status);
  return csw;
}

Bytes MakeCbw(const Cbw& cbw) {
  Bytes out(kCbwSize, 0);
  const std::size_t length = std::min<std::size_t>(cbw.cdb.size(), 16);
  PutLe32(out, 0, kCbwSignature);
  PutLe32(out, 4, cbw.tag);
  PutLe32(out, 8, cbw.transferLength);
  out[12] = cbw.dataIn ? 0x80 : 0x00;
  out[13] = cbw.lun;
  out[14] = static_cast<std::uint8_t>(length);
  std::copy_n(cbw.cdb.begin(), length, out.begin() + 15);
  return out;
}

PipeResult BulkOnlyTransport::serveOne(BulkPipe& pipe) {
  Bytes block;
  // A whole packet, so that a CBW of the wrong size shows as such.
  if (pipe.receive(std::max<std::size_t>(pipe.packetSize(), kCbwSize), &block) != PipeResult::kOk) {
    return PipeResult::kGone;
  }
  std::optional<Cbw> cbw = needsReset_.load() ? std::nullopt : ParseCbw(block);
  if (!cbw) {
    // Until the host resets the interface, every pipe stays stalled and nothing is carried out.
    needsReset_.store(true);
    pipe.stallIn();
    pipe.stallOut();
    return PipeResult::kOk;
  }
  const std::uint32_t wanted = target_.dataOutLength(cbw->lun, cbw->cdb, cbw->transferLength);
  if (wanted > 0) return dataOut(pipe, *cbw, wanted);
  return dataIn(pipe, *cbw);
}

// The device wants data from the host (cases 3, 8 or 10 ... 13).
PipeResult BulkOnlyTransport::dataOut(BulkPipe& pipe, const Cbw& cbw, std::uint32_t wanted) {
  const std::uint32_t offered = cbw.transferLength;
  if (offered == 0) return status(pipe, cbw, 0, CswStatus::kPhaseError); // Hn < Do
  if (cbw.dataIn) {                                                      // Hi <> Do
    pipe.stallIn();
    return status(pipe, cbw, offered, CswStatus::kPhaseError);
  }
  if (offered < wanted) { // Ho < Do
    pipe.stallOut();
    return status(pipe, cbw, offered, CswStatus::kPhaseError);
  }
  // Ho >= Do: everything the host sends is taken, in pieces of bounded size, since the host's
  // length may be anything; what the device did not want is dropped.
  Bytes data, part;
  std::uint32_t received = 0;
  while (received < offered) {
    const std::size_t ask = std::min<std::size_t>(offered - received, kMaxReceive);
    if (pipe.receive(ask, &part) != PipeResult::kOk) return PipeResult::kGone;
    const std::size_t got = std::min(part.size(), ask);
    received += static_cast<std::uint32_t>(got);
    const std::size_t keep = std::min<std::size_t>(got, wanted - data.size());
    data.insert(data.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(keep));
    if (got == 0 || got % pipe.packetSize() != 0) break; // short packet
  }
  if (data.size() < wanted) {
    // The host ended its transfer early: the command cannot run.
    return status(pipe, cbw, offered - received, CswStatus::kPhaseError);
  }
  CommandResult result = target_.execute(cbw.lun, cbw.cdb, data, cbw.transferLength);
  return status(pipe, cbw, offered - wanted, StatusOf(result));
}

// The device sends data or none (cases 1, 2, 4 ... 7, 9, 10).
PipeResult BulkOnlyTransport::dataIn(BulkPipe& pipe, const Cbw& cbw) {
  CommandResult result = target_.execute(cbw.lun, cbw.cdb, {}, cbw.transferLength);
  const std::size_t intended = result.dataIn.size();
  const std::uint32_t hostLength = cbw.transferLength;
  if (hostLength == 0) { // Hn: passed (case 1) or Hn < Di (case 2)
    return status(pipe, cbw, 0, intended == 0 ? StatusOf(result) : CswStatus::kPhaseError);
  }
  if (!cbw.dataIn) { // Ho > Dn (case 9), Ho <> Di (case 10)
    pipe.stallOut();
    return status(pipe, cbw, hostLength, intended == 0 ? StatusOf(result) : CswStatus::kPhaseError);
  }
  if (intended > hostLength) { // Hi < Di (case 7): as much as the host takes, then phase error
    if (pipe.send(std::span(result.dataIn).first(hostLength)) != PipeResult::kOk) {
      return PipeResult::kGone;
    }
    return status(pipe, cbw, 0, CswStatus::kPhaseError);
  }
  if (intended > 0 && pipe.send(result.dataIn) != PipeResult::kOk) return PipeResult::kGone;
  // Hi > Di (cases 4, 5): a transfer that did not end in a short packet is ended by a stall.
  if (intended < hostLength && intended % pipe.packetSize() == 0) pipe.stallIn();
  return status(pipe, cbw, hostLength - static_cast<std::uint32_t>(intended), StatusOf(result));
}

PipeResult BulkOnlyTransport::status(BulkPipe& pipe, const Cbw& cbw, std::uint32_t residue,
                                     CswStatus csw) {
  return pipe.send(MakeCsw(cbw.tag, residue, csw));
}

} // namespace kavu::usbtoken
