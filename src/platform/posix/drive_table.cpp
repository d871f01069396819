// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/drive_table.h"
#include "platform/posix/settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kavu::platform::posix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSocketPrefix = "unix:";
constexpr int kScsiTypeCdRom = 5;

// The result is a view into the caller's text, so it must not outlive that text. A string of
// nothing but blanks becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The first line of a small sysfs attribute, or nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return std::string(Trim(line));
}

bool AttributeIsOne(const fs::path& file) {
  auto value = ReadAttribute(file);
  return value && *value == "1";
}

// The removable flag sits on the block device of a disk (device/block/sdX/removable); some
// kernels also show it on the SCSI device itself.
bool Removable(const fs::path& device) {
  if (AttributeIsOne(device / "removable")) return true;
  std::error_code ec;
  // The error_code forms keep a missing or vanishing block folder from throwing; it just ends the
  // loop and the device counts as not removable.
  for (fs::directory_iterator it(device / "block", ec), end; !ec && it != end; it.increment(ec)) {
    if (AttributeIsOne(it->path() / "removable")) return true;
  }
  return false;
}

// "sg12" -> 12; nothing for other names.
std::optional<unsigned long> SgNumber(const std::string& name) {
  if (name.size() < 3 || name.compare(0, 2, "sg") != 0) return std::nullopt;
  // Checked before strtoul, which would stop quietly at the first bad character and turn "sg1a"
  // into 1.
  if (!std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::strtoul(name.c_str() + 2, nullptr, 10);
}

} // namespace

std::vector<DriveEntry> ParseDriveList(std::string_view text) {
  std::vector<DriveEntry> table;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = Trim(text.substr(0, comma));
    // The last item has no comma, so the rest becomes empty and the loop ends.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);

    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = Trim(item.substr(0, equals));
    std::string_view target = Trim(item.substr(equals + 1));
    if (name.size() != 1) continue;
    char letter = name[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') continue;
    // The first entry for a letter wins: "E=/dev/sg2,e=/dev/sg3" keeps /dev/sg2, because the case
    // was folded above.
    if (FindDrive(table, letter)) continue;

    DriveEntry entry;
    entry.letter = letter;
    if (target.substr(0, kSocketPrefix.size()) == kSocketPrefix) {
      entry.kind = DriveKind::kSocket;
      target.remove_prefix(kSocketPrefix.size());
    }
    // Tested after the prefix is cut off, so a bare "unix:" is dropped too. The letter stays free
    // for a later entry.
    if (target.empty()) continue;
    entry.path = std::string(target);
    table.push_back(std::move(entry));
  }
  return table;
}

std::vector<DriveEntry> ScanScsiGeneric(const std::string& classDir, const std::string& devDir) {
  struct Found {
    unsigned long number;
    std::string name;
    bool cdRom;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto number = SgNumber(name);
    if (!number) continue;
    fs::path device = it->path() / "device";
    auto type = ReadAttribute(device / "type");
    if (!type) continue;
    bool cdRom = *type == std::to_string(kScsiTypeCdRom);
    if (!cdRom && !Removable(device)) continue;
    found.push_back({*number, name, cdRom});
  }
  // Directory order is unspecified, and sorting by name would put sg10 before sg2.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.number < b.number; });

  std::vector<DriveEntry> table;
  char letter = 'D';
  for (const Found& f : found) {
    // D to Z gives room for 23 devices; those with higher numbers get no letter.
    if (letter > 'Z') break;
    table.push_back(
        {letter++, DriveKind::kDeviceNode, (fs::path(devDir) / f.name).string(), f.cdRom});
  }
  return table;
}

std::vector<DriveEntry> CurrentDriveTable() {
  if (const char* list = Setting(kDrivesVariable)) return ParseDriveList(list);
  return ScanScsiGeneric(kScsiGenericClass);
}

std::optional<DriveEntry> FindDrive(const std::vector<DriveEntry>& table, char letter) {
  for (const DriveEntry& entry : table) {
    if (entry.letter == letter) return entry;
  }
  return std::nullopt;
}

} // namespace kavu::platform::posix
