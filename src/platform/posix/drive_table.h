// SPDX-License-Identifier: Apache-2.0
// Which drive letters exist on POSIX: KAVU_SKF_DRIVES ("E=/dev/sg2,F=unix:/run/kavu/t0.sock")
// when it is set, otherwise the removable and CD-ROM SCSI generic devices that sysfs lists,
// lettered from D in order. Read afresh on every look-up, since tokens come and go.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::platform::posix {

enum class DriveKind {
  kDeviceNode, // a SCSI generic node, driven with SG_IO
  kSocket,     // the software token's socket ("unix:" entries)
};

struct DriveEntry {
  char letter = 0; // 'A' to 'Z'
  DriveKind kind = DriveKind::kDeviceNode;
  std::string path;
  bool cdRom = false; // reported as a CD-ROM drive rather than a removable one
};

inline constexpr const char* kDrivesVariable = "KAVU_SKF_DRIVES";
inline constexpr const char* kScsiGenericClass = "/sys/class/scsi_generic";

// Parses the variable's value. Malformed entries (no single letter before '=', nothing after
// it) and later entries for a letter already given are skipped.
std::vector<DriveEntry> ParseDriveList(std::string_view text);

// The removable and CD-ROM devices under `classDir` (a sysfs scsi_generic class folder), in the
// order of their sg numbers, as device nodes under `devDir`, lettered from D.
std::vector<DriveEntry> ScanScsiGeneric(const std::string& classDir,
                                        const std::string& devDir = "/dev");

// The table in force now: the variable when set (an empty value lists no drive), else sysfs.
std::vector<DriveEntry> CurrentDriveTable();

std::optional<DriveEntry> FindDrive(const std::vector<DriveEntry>& table, char letter);

} // namespace kavu::platform::posix
