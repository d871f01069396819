// SPDX-License-Identifier: Apache-2.0
// USB mass storage Bulk-Only Transport, the device's side: a command block wrapper (CBW) in,
// the data phase the host and the device agree on, a command status wrapper (CSW) out. Where
// the host's transfer and the device's intention differ (the thirteen cases of the transport),
// the device stalls the pipe the host is using or answers a phase error; a CBW that is not valid
// stalls both pipes until the host's Bulk-Only Mass Storage Reset.
//
// The endpoints are behind BulkPipe so that the state machine runs without a USB controller.
#pragma once

#include "scsi_target.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kavu::usbtoken {

inline constexpr std::size_t kCbwSize = 31;
inline constexpr std::size_t kCswSize = 13;
inline constexpr std::uint32_t kCbwSignature = 0x43425355; // "USBC"
inline constexpr std::uint32_t kCswSignature = 0x53425355; // "USBS"
// The most the device asks of the host in one transfer: a multiple of every packet size.
inline constexpr std::size_t kMaxReceive = 64 * 1024;

enum class CswStatus : std::uint8_t { kPassed = 0, kFailed = 1, kPhaseError = 2 };

struct Cbw {
  std::uint32_t tag = 0;
  std::uint32_t transferLength = 0;
  bool dataIn = false;
  std::uint8_t lun = 0;
  Bytes cdb{};
};

// The CBW in `bytes`, or nothing when it is not valid (size, signature) or not meaningful
// (reserved bits set, a CDB length outside 1 to 16).
std::optional<Cbw> ParseCbw(std::span<const std::uint8_t> bytes);
Bytes MakeCsw(std::uint32_t tag, std::uint32_t residue, CswStatus status);
// The 31 bytes a host sends for `cbw` (at most 16 bytes of its CDB): the host's side, for tests.
Bytes MakeCbw(const Cbw& cbw);

enum class PipeResult {
  kOk,
  kGone, // the host went away or reset the link: the command is abandoned
};

class BulkPipe {
public:
  virtual ~BulkPipe() = default;
  // One transfer from the host of at most `capacity` bytes; ends early at a short packet.
  virtual PipeResult receive(std::size_t capacity, Bytes* data) = 0;
  // Bytes to the host; a length that is not a multiple of the packet size ends in a short
  // packet.
  virtual PipeResult send(std::span<const std::uint8_t> data) = 0;
  virtual void stallIn() = 0;
  virtual void stallOut() = 0;
  // The bulk endpoints' packet size at the speed in use.
  virtual std::size_t packetSize() = 0;
};

class BulkOnlyTransport {
public:
  explicit BulkOnlyTransport(ScsiTarget& target) : target_(target) {}

  // Waits for one CBW and carries the command through to its CSW.
  PipeResult serveOne(BulkPipe& pipe);

  // The class requests. Reset may come from another thread while a command runs.
  void reset() { needsReset_.store(false); }
  std::uint8_t maxLun() const { return static_cast<std::uint8_t>(target_.unitCount() - 1); }
  bool needsReset() const { return needsReset_.load(); }

private:
  PipeResult dataOut(BulkPipe& pipe, const Cbw& cbw, std::uint32_t wanted);
  PipeResult dataIn(BulkPipe& pipe, const Cbw& cbw);
  PipeResult status(BulkPipe& pipe, const Cbw& cbw, std::uint32_t residue, CswStatus status);

  ScsiTarget& target_;
  std::atomic<bool> needsReset_{false};
};

} // namespace kavu::usbtoken
