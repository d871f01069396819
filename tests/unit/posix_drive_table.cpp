// SPDX-License-Identifier: Apache-2.0
// Which letters exist: the KAVU_SKF_DRIVES list and the sysfs scan of SCSI generic devices.
#include "platform/platform.h"
#include "platform/posix/drive_table.h"
#include "posix_test_support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavu::test {
namespace {

using platform::posix::DriveEntry;
using platform::posix::DriveKind;
using platform::posix::ParseDriveList;
using platform::posix::ScanScsiGeneric;

// "E:node:/dev/sg2" style summary of a table, for compact expectations.
std::vector<std::string> Summary(const std::vector<DriveEntry>& table) {
  std::vector<std::string> out;
  for (const auto& e : table) {
    out.push_back(std::string(1, e.letter) +
                  (e.kind == DriveKind::kSocket ? ":socket:" : ":node:") + e.path +
                  (e.cdRom ? ":cdrom" : ""));
  }
  return out;
}

TEST(PosixDriveList, Parses) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"E=/dev/sg2,F=unix:/run/kavu/t0.sock", {"E:node:/dev/sg2", "F:socket:/run/kavu/t0.sock"}},
      {"", {}},
      {" E = /dev/sg2 , f=/dev/sg3,", {"E:node:/dev/sg2", "F:node:/dev/sg3"}},
      {"E=/dev/sg2,E=/dev/sg3", {"E:node:/dev/sg2"}},
      // Malformed entries are skipped, the good ones around them kept.
      {"E,=/dev/x,EF=/dev/x,1=/dev/x,G=,H=unix:,I=/dev/sg4", {"I:node:/dev/sg4"}},
      {",,,", {}},
      {"J=unix:relative.sock", {"J:socket:relative.sock"}},
      {"K=/path/with=equals", {"K:node:/path/with=equals"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Summary(ParseDriveList(text)), expected);
  }
}

// A fake /sys/class/scsi_generic tree.
class SysfsTree {
public:
  // type: the SCSI peripheral type; removable: "" for no attribute, else the value;
  // blockRemovable: the same for device/block/<disk>/removable.
  void add(const std::string& name, const char* type, const char* removable = "",
           const char* blockRemovable = "") {
    std::filesystem::path device = std::filesystem::path(dir_.path()) / name / "device";
    std::filesystem::create_directories(device);
    if (type != nullptr) std::ofstream(device / "type") << type << "\n";
    if (*removable != '\0') std::ofstream(device / "removable") << removable << "\n";
    if (*blockRemovable != '\0') {
      std::filesystem::create_directories(device / "block" / "sdq");
      std::ofstream(device / "block" / "sdq" / "removable") << blockRemovable << "\n";
    }
  }
  const std::string& path() const { return dir_.path(); }

private:
  TempDir dir_;
};

TEST(PosixSysfsScan, ListsRemovableAndCdRomDevicesInOrder) {
  SysfsTree sys;
  sys.add("sg0", "0");           // a fixed disk
  sys.add("sg1", "5");           // CD-ROM
  sys.add("sg10", "0", "1");     // removable, shown on the SCSI device
  sys.add("sg2", "0", "", "1");  // removable, shown on its block device
  sys.add("sg3", nullptr);       // no type: skipped
  sys.add("sg4", "0", "0", "0"); // fixed
  sys.add("sgx", "5");           // not an sg node
  sys.add("bsg1", "5");
  EXPECT_EQ(
      Summary(ScanScsiGeneric(sys.path(), "/dev")),
      (std::vector<std::string>{"D:node:/dev/sg1:cdrom", "E:node:/dev/sg2", "F:node:/dev/sg10"}));
  EXPECT_TRUE(ScanScsiGeneric(sys.path() + "/missing").empty());
}

TEST(PosixSysfsScan, LettersStopAtZ) {
  SysfsTree sys;
  for (int i = 0; i < 30; ++i)
    sys.add("sg" + std::to_string(i), "5");
  auto table = ScanScsiGeneric(sys.path(), "/dev");
  ASSERT_EQ(table.size(), 23u);
  EXPECT_EQ(table.front().letter, 'D');
  EXPECT_EQ(table.back().letter, 'Z');
  EXPECT_EQ(table.back().path, "/dev/sg22");
}

TEST(PosixDriveTable, BackendReadsTheListOnEveryLookUp) {
  platform::Platform& p = platform::backend();
  {
    ScopedEnv drives("KAVU_SKF_DRIVES", "E=/dev/sg2");
    EXPECT_EQ(p.driveType('E'), platform::kDriveRemovable);
    EXPECT_EQ(p.driveType('F'), platform::kDriveNoRootDir);
    ScopedEnv more("KAVU_SKF_DRIVES", "F=unix:/run/t.sock");
    EXPECT_EQ(p.driveType('E'), platform::kDriveNoRootDir);
    EXPECT_EQ(p.driveType('F'), platform::kDriveRemovable);
  }
  // Set but empty: no drive at all, whatever sysfs shows.
  ScopedEnv none("KAVU_SKF_DRIVES", "");
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    EXPECT_EQ(p.driveType(letter), platform::kDriveNoRootDir) << letter;
  }
}

} // namespace
} // namespace kavu::test
