// SPDX-License-Identifier: Apache-2.0
#include "scsi_target.h"

#include <algorithm>
#include <stdexcept>

namespace kavu::usbtoken {
namespace {

namespace op {
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kPreventAllowRemoval = 0x1E;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kSynchronizeCache10 = 0x35;
constexpr std::uint8_t kReadToc = 0x43;
constexpr std::uint8_t kGetConfiguration = 0x46;
constexpr std::uint8_t kGetEventStatus = 0x4A;
constexpr std::uint8_t kReadDiscInformation = 0x51;
constexpr std::uint8_t kModeSense10 = 0x5A;
constexpr std::uint8_t kVendor = 0xEF;
} // namespace op

constexpr std::uint8_t kVendorSend = 0x01;
constexpr std::uint32_t kMaxVendorData = 0xFFFF;
constexpr std::uint8_t kInsWriteDiscBlock = 0x0A;
constexpr std::size_t kInquirySize = 36;
constexpr std::size_t kSenseSize = 18;
constexpr std::uint8_t kLeadOut = 0xAA;
constexpr std::uint8_t kDataTrackControl = 0x14; // ADR 1, data track
constexpr std::uint16_t kProfileCdRom = 0x0008;
constexpr std::uint8_t kPageCaching = 0x08;
constexpr std::uint8_t kPageCapabilities = 0x2A;
constexpr std::uint8_t kAllPages = 0x3F;

// The length a CDB of this operation code has, by its group; vendor groups have 10 bytes.
std::size_t CdbSize(std::uint8_t opcode) {
  switch (opcode >> 5) {
  case 0:
    return 6;
  case 1:
  case 2:
    return 10;
  case 4:
    return 16;
  case 5:
    return 12;
  default:
    return 10;
  }
}

std::uint32_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 8 | b[at + 1];
}
std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void PutBe16(Bytes& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void PutBe32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void Append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes);
}
void PutText(Bytes& out, std::size_t at, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

Bytes FixedSense(const Sense& s) {
  Bytes out(kSenseSize, 0);
  out[0] = 0x70; // current error, fixed format
  out[2] = s.key;
  out[7] = kSenseSize - 8;
  out[12] = s.asc;
  out[13] = s.ascq;
  return out;
}

CommandResult Good(Bytes data, std::size_t allocation) {
  if (data.size() > allocation) data.resize(allocation);
  return {kStatusGood, std::move(data)};
}

// A TOC address: a logical block or, with MSF, minute, second and frame after the 2 s
// pre-gap.
void PutAddress(Bytes& out, std::size_t at, std::uint64_t lba, bool msf) {
  if (!msf) {
    PutBe32(out, at, static_cast<std::uint32_t>(lba));
    return;
  }
  std::uint64_t frames = lba + 150;
  out[at] = 0;
  out[at + 1] = static_cast<std::uint8_t>(frames / (75 * 60));
  out[at + 2] = static_cast<std::uint8_t>(frames / 75 % 60);
  out[at + 3] = static_cast<std::uint8_t>(frames % 75);
}

} // namespace

struct ScsiTarget::Unit {
  UnitKind kind;
  std::unique_ptr<Medium> medium;
  Sense sense{};              // of the last command that failed, until REQUEST SENSE
  bool attention = false;     // the medium changed: UNIT ATTENTION for the next medium command
  bool newMediaEvent = false; // ... and a new-media event for GET EVENT STATUS NOTIFICATION

  bool cdRom() const { return kind == UnitKind::kCdRom; }
  bool present() { return medium->blockCount() > 0; }
  CommandResult fail(const Sense& s) {
    sense = s;
    return {kStatusCheckCondition, {}};
  }
};

ScsiTarget::ScsiTarget(softtoken::SoftToken& token, TargetOptions options)
    : token_(token), vendor_(std::move(options.vendor)) {
  if (vendor_.size() > 8) throw std::invalid_argument("the vendor string has at most 8 characters");
  if (options.units.empty() || options.units.size() > 16) {
    throw std::invalid_argument("a token has 1 to 16 units");
  }
  for (UnitKind kind : options.units) {
    auto unit = std::make_unique<Unit>();
    unit->kind = kind;
    if (kind == UnitKind::kCdRom) {
      unit->medium = std::make_unique<CdArea>(token_);
    } else {
      unit->medium = std::make_unique<MemoryDisk>(options.diskBlocks);
    }
    units_.push_back(std::move(unit));
  }
}

ScsiTarget::~ScsiTarget() = default;

std::uint32_t ScsiTarget::dataOutLength(std::uint8_t lun, std::span<const std::uint8_t> cdb,
                                        std::uint32_t hostLength) {
  if (lun >= units_.size() || cdb.empty() || cdb.size() < CdbSize(cdb[0])) return 0;
  Unit& unit = *units_[lun];
  // The firmware takes whatever the host sends, up to what a 16-bit Lc can describe.
  if (cdb[0] == op::kVendor && cdb[1] == kVendorSend) return std::min(hostLength, kMaxVendorData);
  if (cdb[0] == op::kWrite10 && !unit.cdRom() && !unit.attention) {
    const std::uint64_t lba = Be32(cdb, 2), count = Be16(cdb, 7);
    if (lba + count > unit.medium->blockCount()) return 0;
    return static_cast<std::uint32_t>(count * unit.medium->blockSize());
  }
  return 0;
}

CommandResult ScsiTarget::execute(std::uint8_t lun, std::span<const std::uint8_t> cdb,
                                  std::span<const std::uint8_t> dataOut, std::uint32_t hostLength) {
  if (lun >= units_.size()) {
    // No such unit: INQUIRY says so with its peripheral qualifier, everything else fails.
    if (!cdb.empty() && cdb[0] == op::kInquiry) {
      Bytes data(kInquirySize, 0);
      data[0] = 0x7F;
      std::size_t allocation = cdb.size() >= 5 ? Be16(cdb, 3) : 0;
      return Good(std::move(data), allocation);
    }
    if (!cdb.empty() && cdb[0] == op::kRequestSense) {
      return Good(FixedSense(sense::kLunNotSupported), cdb.size() >= 5 ? cdb[4] : 0);
    }
    return {kStatusCheckCondition, {}};
  }
  Unit& unit = *units_[lun];
  if (cdb.empty()) return unit.fail(sense::kInvalidOpcode);
  if (cdb.size() < CdbSize(cdb[0])) return unit.fail(sense::kInvalidField);
  // Sense data describe the command that failed last; any later command but REQUEST SENSE
  // replaces them.
  if (cdb[0] != op::kRequestSense) unit.sense = sense::kNone;
  return run(unit, cdb, dataOut, hostLength);
}

Bytes ScsiTarget::senseData(std::uint8_t lun) const {
  if (lun >= units_.size()) return FixedSense(sense::kLunNotSupported);
  return FixedSense(units_[lun]->sense);
}

CommandResult ScsiTarget::run(Unit& unit, std::span<const std::uint8_t> cdb,
                              std::span<const std::uint8_t> dataOut, std::uint32_t hostLength) {
  const std::uint8_t opcode = cdb[0];
  // Commands that report the state of the device rather than use its medium go ahead of a
  // pending medium change; the rest report the change first.
  switch (opcode) {
  case op::kInquiry:
    return inquiry(unit, cdb);
  case op::kRequestSense: {
    if ((cdb[1] & 0x01) != 0) return unit.fail(sense::kInvalidField); // descriptor format
    Bytes data = FixedSense(unit.sense);
    unit.sense = sense::kNone;
    return Good(std::move(data), cdb[4]);
  }
  case op::kVendor:
    return vendor(unit, cdb, dataOut, hostLength);
  case op::kGetConfiguration:
    if (unit.cdRom()) return getConfiguration(unit, cdb);
    break;
  case op::kGetEventStatus:
    if (unit.cdRom()) return eventStatus(unit, cdb);
    break;
  default:
    break;
  }

  const bool known =
      opcode == op::kTestUnitReady || opcode == op::kModeSense6 || opcode == op::kModeSense10 ||
      opcode == op::kStartStopUnit || opcode == op::kPreventAllowRemoval ||
      opcode == op::kReadCapacity10 || opcode == op::kRead10 || opcode == op::kSynchronizeCache10 ||
      (!unit.cdRom() && opcode == op::kWrite10) ||
      (unit.cdRom() && (opcode == op::kReadToc || opcode == op::kReadDiscInformation));
  if (!known) return unit.fail(sense::kInvalidOpcode);
  if (unit.attention) {
    unit.attention = false;
    return unit.fail(sense::kMediumChanged);
  }

  switch (opcode) {
  case op::kTestUnitReady:
    if (!unit.present()) return unit.fail(sense::kMediumNotPresent);
    return {};
  case op::kModeSense6:
  case op::kModeSense10:
    return modeSense(unit, cdb);
  case op::kStartStopUnit:
  case op::kPreventAllowRemoval:
  case op::kSynchronizeCache10:
    // Nothing to load, eject, lock or flush: the medium cannot leave the token.
    return {};
  case op::kReadCapacity10: {
    if (!unit.present()) return unit.fail(sense::kMediumNotPresent);
    Bytes data(8, 0);
    const std::uint64_t last = unit.medium->blockCount() - 1;
    PutBe32(data, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFu)));
    PutBe32(data, 4, unit.medium->blockSize());
    return Good(std::move(data), data.size());
  }
  case op::kRead10:
  case op::kWrite10:
    return readWrite(unit, cdb, dataOut);
  case op::kReadToc:
    return readToc(unit, cdb);
  case op::kReadDiscInformation:
    return discInformation(unit, cdb);
  default:
    return unit.fail(sense::kInvalidOpcode);
  }
}

CommandResult ScsiTarget::vendor(Unit& unit, std::span<const std::uint8_t> cdb,
                                 std::span<const std::uint8_t> dataOut, std::uint32_t hostLength) {
  softtoken::ScsiRequest request;
  request.cdb = cdb;
  if (cdb[1] == kVendorSend) {
    request.direction =
        hostLength != 0 ? softtoken::ScsiDirection::kDataOut : softtoken::ScsiDirection::kNone;
    request.transferLength = static_cast<std::uint32_t>(dataOut.size());
    request.dataOut = dataOut;
  } else {
    request.direction = softtoken::ScsiDirection::kDataIn;
    request.transferLength = hostLength;
  }
  softtoken::ScsiResult result = token_.execute(request);
  // The firmware writes the CD area with this command: the CD-ROM units see a new medium.
  if (cdb[1] == kVendorSend && cdb[3] == kInsWriteDiscBlock) {
    for (auto& cd : units_) {
      if (!cd->cdRom()) continue;
      cd->attention = true;
      cd->newMediaEvent = true;
    }
  }
  if (result.scsiStatus != softtoken::kScsiGood || !result.success) {
    Sense s = sense::kInvalidField;
    if (result.sense.size() >= 14) s = {result.sense[2], result.sense[12], result.sense[13]};
    return unit.fail(s);
  }
  return {kStatusGood, std::move(result.dataIn)};
}

CommandResult ScsiTarget::inquiry(Unit& unit, std::span<const std::uint8_t> cdb) {
  // Standard data only: vital product data pages are not offered.
  if ((cdb[1] & 0x01) != 0 || cdb[2] != 0) return unit.fail(sense::kInvalidField);
  Bytes data(kInquirySize, 0);
  data[0] = unit.cdRom() ? 0x05 : 0x00;
  data[1] = 0x80; // removable medium
  data[2] = 0x05; // SPC-3
  data[3] = 0x02; // response data format
  data[4] = kInquirySize - 5;
  PutText(data, 8, vendor_, 8);
  PutText(data, 16, unit.cdRom() ? "USB Token CD" : "USB Token Disk", 16);
  PutText(data, 32, "0100", 4);
  return Good(std::move(data), Be16(cdb, 3));
}

CommandResult ScsiTarget::modeSense(Unit& unit, std::span<const std::uint8_t> cdb) {
  const bool ten = cdb[0] == op::kModeSense10;
  const std::uint8_t control = cdb[2] >> 6; // current, changeable, default, saved
  const std::uint8_t page = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  if (control == 3) return unit.fail(sense::kSavingNotSupported);
  if (subpage != 0 && !(page == kAllPages && subpage == 0xFF)) {
    return unit.fail(sense::kInvalidField);
  }
  const std::uint8_t ownPage = unit.cdRom() ? kPageCapabilities : kPageCaching;
  if (page != ownPage && page != kAllPages) return unit.fail(sense::kInvalidField);

  Bytes pages;
  if (unit.cdRom()) {
    // Capabilities: reads CD-ROM only; a tray that locks and ejects.
    pages = Bytes(22, 0);
    pages[0] = kPageCapabilities;
    pages[1] = 20;
    if (control != 1) {
      pages[6] = 0x29;
      PutBe16(pages, 8, 706); // 4x, in kB/s
      PutBe16(pages, 14, 706);
    }
  } else {
    pages = Bytes(20, 0); // caching: no write cache, no read cache disabled
    pages[0] = kPageCaching;
    pages[1] = 18;
  }
  const std::uint8_t deviceSpecific = unit.medium->writable() || unit.cdRom() ? 0x00 : 0x80;
  Bytes data;
  if (ten) {
    data = Bytes(8, 0);
    PutBe16(data, 0, static_cast<std::uint32_t>(6 + pages.size()));
    data[3] = deviceSpecific;
  } else {
    data = Bytes(4, 0);
    data[0] = static_cast<std::uint8_t>(3 + pages.size());
    data[2] = deviceSpecific;
  }
  data.insert(data.end(), pages.begin(), pages.end());
  return Good(std::move(data), ten ? Be16(cdb, 7) : cdb[4]);
}

CommandResult ScsiTarget::readWrite(Unit& unit, std::span<const std::uint8_t> cdb,
                                    std::span<const std::uint8_t> dataOut) {
  if (!unit.present()) return unit.fail(sense::kMediumNotPresent);
  const std::uint64_t lba = Be32(cdb, 2);
  const std::uint32_t count = Be16(cdb, 7);
  if (lba + count > unit.medium->blockCount()) return unit.fail(sense::kLbaOutOfRange);
  if (cdb[0] == op::kRead10) return Good(unit.medium->read(lba, count), SIZE_MAX);
  if (!unit.medium->writable()) return unit.fail(sense::kWriteProtected);
  if (dataOut.size() != std::uint64_t{count} * unit.medium->blockSize()) {
    return unit.fail(sense::kInvalidField);
  }
  unit.medium->write(lba, dataOut.data(), count);
  return {};
}

CommandResult ScsiTarget::readToc(Unit& unit, std::span<const std::uint8_t> cdb) {
  if (!unit.present()) return unit.fail(sense::kMediumNotPresent);
  const bool msf = (cdb[1] & 0x02) != 0;
  std::uint8_t format = cdb[2] & 0x0F;
  if (format == 0) format = cdb[9] >> 6; // the older place of the format, in the control byte
  const std::uint8_t track = cdb[6];
  const std::uint64_t blocks = unit.medium->blockCount();

  Bytes data = {0, 0, 1, 1};
  if (format == 0) {
    // One data track from block 0, then the lead-out.
    if (track > 1 && track != kLeadOut) return unit.fail(sense::kInvalidField);
    auto descriptor = [&](std::uint8_t number, std::uint64_t lba) {
      const std::size_t at = data.size();
      Append(data, {0, kDataTrackControl, number, 0, 0, 0, 0, 0});
      PutAddress(data, at + 4, lba, msf);
    };
    if (track <= 1) descriptor(1, 0);
    descriptor(kLeadOut, blocks);
  } else if (format == 1) {
    // Session information: one session, its first track at block 0.
    Append(data, {0, kDataTrackControl, 1, 0, 0, 0, 0, 0});
    PutAddress(data, 8, 0, msf);
  } else {
    return unit.fail(sense::kInvalidField);
  }
  PutBe16(data, 0, static_cast<std::uint32_t>(data.size() - 2));
  return Good(std::move(data), Be16(cdb, 7));
}

CommandResult ScsiTarget::getConfiguration(Unit& unit, std::span<const std::uint8_t> cdb) {
  const std::uint8_t requestType = cdb[1] & 0x03;
  const std::uint32_t start = Be16(cdb, 2);
  if (requestType == 3) return unit.fail(sense::kInvalidField);
  const bool present = unit.present();

  struct Feature {
    std::uint16_t code;
    bool current;
    Bytes body; // the version, persistent and current bits and the length are added below
    std::uint8_t version;
    bool persistent = true; // always current
  };
  const Feature features[] = {
      // the profile list: CD-ROM, current when a medium is there
      {0x0000, true, {0, kProfileCdRom, static_cast<std::uint8_t>(present ? 1 : 0), 0}, 0},
      {0x0001, true, {0, 0, 0, 0x08, 0, 0, 0, 0}, 2}, // core: USB
      {0x0003, true, {0x29, 0, 0, 0}, 0},             // removable medium: tray, eject, lock
      {0x001E, present, {0, 0, 0, 0}, 2, false},      // CD read, with a medium only
  };
  Bytes data(8, 0);
  PutBe16(data, 6, present ? kProfileCdRom : 0);
  for (const Feature& f : features) {
    if (f.code < start) continue;
    if (requestType == 1 && !f.current) continue;
    if (requestType == 2 && f.code != start) continue;
    const Bytes& body = f.body;
    Append(data, {static_cast<std::uint8_t>(f.code >> 8), static_cast<std::uint8_t>(f.code),
                  static_cast<std::uint8_t>(f.version << 2 | (f.persistent ? 0x02 : 0) |
                                            (f.current ? 0x01 : 0)),
                  static_cast<std::uint8_t>(body.size())});
    data.insert(data.end(), body.begin(), body.end());
  }
  PutBe32(data, 0, static_cast<std::uint32_t>(data.size() - 4));
  return Good(std::move(data), Be16(cdb, 7));
}

CommandResult ScsiTarget::eventStatus(Unit& unit, std::span<const std::uint8_t> cdb) {
  if ((cdb[1] & 0x01) == 0) return unit.fail(sense::kInvalidField); // only polled operation
  constexpr std::uint8_t kMediaClass = 0x10;
  Bytes data;
  if ((cdb[4] & kMediaClass) == 0) {
    data = {0, 2, 0x80, kMediaClass}; // no event of the classes asked for
  } else {
    const std::uint8_t code = unit.newMediaEvent ? 2 : 0;
    unit.newMediaEvent = false;
    data = {0, 6, 0x04, kMediaClass, code, static_cast<std::uint8_t>(unit.present() ? 0x02 : 0),
            0, 0};
  }
  return Good(std::move(data), Be16(cdb, 7));
}

CommandResult ScsiTarget::discInformation(Unit& unit, std::span<const std::uint8_t> cdb) {
  if ((cdb[1] & 0x07) != 0) return unit.fail(sense::kInvalidField); // standard information only
  if (!unit.present()) return unit.fail(sense::kMediumNotPresent);
  Bytes data(34, 0);
  PutBe16(data, 0, 32);
  data[2] = 0x0E;                 // last session complete, disc complete, not erasable
  data[3] = 1;                    // first track
  data[4] = 1;                    // sessions
  data[5] = 1;                    // first track of the last session
  data[6] = 1;                    // last track of the last session
  PutBe32(data, 16, 0xFFFFFFFFu); // no lead-in or lead-out to write
  PutBe32(data, 20, 0xFFFFFFFFu);
  return Good(std::move(data), Be16(cdb, 7));
}

} // namespace kavu::usbtoken
