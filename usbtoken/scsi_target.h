// SPDX-License-Identifier: Apache-2.0
// The SCSI side of the USB token: its logical units answer the commands a host's disk and
// CD-ROM drivers send (INQUIRY, TEST UNIT READY, REQUEST SENSE, READ CAPACITY, MODE SENSE,
// READ(10), READ TOC, ...) and hand the vendor commands (EF 01, EF 02) to the software token's
// firmware. Anything else ends with CHECK CONDITION and fixed-format sense data, kept for the
// REQUEST SENSE that follows.
#pragma once

#include "medium.h"
#include "soft_token.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kavu::usbtoken {

enum class UnitKind {
  kCdRom, // a CD-ROM holding the token's CD area
  kDisk,  // a removable disk in memory
};

struct TargetOptions {
  std::string vendor = "Kavu"; // INQUIRY vendor identification, at most 8 characters
  std::vector<UnitKind> units{UnitKind::kCdRom};
  std::uint64_t diskBlocks = 2048; // 512-byte blocks of each disk unit
};

inline constexpr std::uint8_t kStatusGood = 0x00;
inline constexpr std::uint8_t kStatusCheckCondition = 0x02;

struct Sense {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  bool operator==(const Sense&) const = default;
};

// Sense keys and additional sense codes used here.
namespace sense {
inline constexpr Sense kNone{0x00, 0x00, 0x00};
inline constexpr Sense kMediumNotPresent{0x02, 0x3A, 0x00};
inline constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
inline constexpr Sense kLbaOutOfRange{0x05, 0x21, 0x00};
inline constexpr Sense kInvalidField{0x05, 0x24, 0x00};
inline constexpr Sense kLunNotSupported{0x05, 0x25, 0x00};
inline constexpr Sense kSavingNotSupported{0x05, 0x39, 0x00};
inline constexpr Sense kMediumChanged{0x06, 0x28, 0x00};
inline constexpr Sense kWriteProtected{0x07, 0x27, 0x00};
} // namespace sense

struct CommandResult {
  std::uint8_t status = kStatusGood;
  Bytes dataIn{}; // what the device sends, already cut to the CDB's allocation length
};

class ScsiTarget {
public:
  // Throws std::invalid_argument for a vendor string longer than 8 characters or no unit.
  ScsiTarget(softtoken::SoftToken& token, TargetOptions options);
  ~ScsiTarget();

  std::size_t unitCount() const { return units_.size(); }

  // How many bytes the device wants from the host for this command: the data-out phase it
  // intends (0 when it moves no data or sends data in). `hostLength` is what the host offers.
  std::uint32_t dataOutLength(std::uint8_t lun, std::span<const std::uint8_t> cdb,
                              std::uint32_t hostLength);
  // Runs one command. `dataOut` holds the data-out bytes (as many as dataOutLength asked for);
  // `hostLength` is the host's transfer length, the limit of the vendor receive command.
  CommandResult execute(std::uint8_t lun, std::span<const std::uint8_t> cdb,
                        std::span<const std::uint8_t> dataOut, std::uint32_t hostLength);

  // The sense data REQUEST SENSE would return now for `lun` (fixed format, 18 bytes).
  Bytes senseData(std::uint8_t lun) const;

private:
  struct Unit;
  CommandResult run(Unit& unit, std::span<const std::uint8_t> cdb,
                    std::span<const std::uint8_t> dataOut, std::uint32_t hostLength);
  CommandResult vendor(Unit& unit, std::span<const std::uint8_t> cdb,
                       std::span<const std::uint8_t> dataOut, std::uint32_t hostLength);
  CommandResult inquiry(Unit& unit, std::span<const std::uint8_t> cdb);
  CommandResult modeSense(Unit& unit, std::span<const std::uint8_t> cdb);
  CommandResult readToc(Unit& unit, std::span<const std::uint8_t> cdb);
  CommandResult getConfiguration(Unit& unit, std::span<const std::uint8_t> cdb);
  CommandResult eventStatus(Unit& unit, std::span<const std::uint8_t> cdb);
  CommandResult discInformation(Unit& unit, std::span<const std::uint8_t> cdb);
  CommandResult readWrite(Unit& unit, std::span<const std::uint8_t> cdb,
                          std::span<const std::uint8_t> dataOut);

  softtoken::SoftToken& token_;
  std::string vendor_;
  std::vector<std::unique_ptr<Unit>> units_;
};

} // namespace kavu::usbtoken
