// SPDX-License-Identifier: Apache-2.0
// kavuskf.dll as a Windows program sees it: loaded with LoadLibraryA, reached with
// GetProcAddress. Nothing of the library is linked in.
#include "skf.h"
#include "win_test.h"

#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace kavu {
namespace {

using wintest::StartChild;

constexpr DWORD kGenerousMs = 60000;

template <class Fn> Fn Resolve(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

struct MessageCase {
  ULONG code;
  const char* gbk; // the message bytes, NUL excluded
};

TEST(LoadedDll, ErrorStringsComeInGbkThroughGetProcAddress) {
  HMODULE dll = LoadLibraryA("kavuskf.dll");
  ASSERT_NE(dll, nullptr) << "LoadLibraryA failed, error " << GetLastError();
  auto getErrorString = Resolve<decltype(&KAVU_GetErrorString)>(dll, "KAVU_GetErrorString");
  ASSERT_NE(getErrorString, nullptr);

  const MessageCase cases[] = {
      {0x00000000, "\xC3\xFC\xC1\xEE\xB3\xC9\xB9\xA6\x21"},                 // command succeeded!
      {0x0A00000F, "\xB3\xAC\xCA\xB1\x21"},                                 // time-out!
      {0x0A000004, "\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\xB7\xFE\xCE\xF1\x21"}, // not supported!
      {0x0A000024, "PIN\xB2\xBB\xD5\xFD\xC8\xB7\x21"},                      // PIN incorrect!
      {0x0A000003, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"},                     // unknown error
      {0x0A000324, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"},
  };
  for (const MessageCase& c : cases) {
    char text[80];
    std::memset(text, 0x5A, sizeof text);
    ASSERT_EQ(getErrorString(c.code, text), 0u) << std::hex << c.code;
    std::size_t length = std::strlen(c.gbk);
    EXPECT_EQ(std::string(text, length + 1), std::string(c.gbk, length + 1)) << std::hex << c.code;
    // Nothing behind the terminating NUL is touched.
    EXPECT_EQ(std::string(text + length + 1, sizeof text - length - 1),
              std::string(sizeof text - length - 1, '\x5A'))
        << std::hex << c.code;
  }
  FreeLibrary(dll);
}

// The log folder for the system's version under `profile`.
std::string LogFolder(const std::string& profile) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  return profile +
         (version.dwMajorVersion == 5 ? "Application Data\\" : "appData\\locallow\\tesk\\");
}

// Loads the DLL with USERPROFILE set to args[0] (no trailing backslash); with a second
// argument, then makes SKF_EnumDev miss the mutex that many times, which logs a record each.
KAVU_CHILD_MODE(load) {
  if (args.empty() || !SetEnvironmentVariableA("USERPROFILE", args[0].c_str())) return 90;
  HMODULE dll = LoadLibraryA("kavuskf.dll");
  if (dll == nullptr) return 91;
  if (args.size() < 2) return 0;
  auto enumDev = Resolve<decltype(&SKF_EnumDev)>(dll, "SKF_EnumDev");
  if (enumDev == nullptr) return 92;
  // An object of another type under the mutex's name makes every open of the mutex fail.
  HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, "Global\\KAVU_UMS_KEY_MUTEX");
  if (squatter == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 93;
  int times = std::stoi(args[1]);
  for (int i = 0; i < times; ++i) {
    ULONG size = 0;
    if (enumDev(TRUE, nullptr, &size) != 0x0C00000A) return 94; // SAR_MUTEX_FAILED
  }
  CloseHandle(squatter);
  return 0;
}

std::string WithoutTrailingBackslash(const std::string& dir) {
  return dir.substr(0, dir.size() - 1);
}

TEST(LoadedDll, TheLogFileIsCreatedAtLoadWhenItsFolderExists) {
  std::string profile = wintest::FreshTempDir("profile");
  std::string folder = LogFolder(profile);
  ASSERT_TRUE(wintest::CreateFolders(folder));

  EXPECT_EQ(StartChild("load", {WithoutTrailingBackslash(profile)}).wait(kGenerousMs), 0u);
  std::string content = "not read";
  ASSERT_TRUE(wintest::ReadWholeFile(folder + "VARNEL_LIB.txt", &content))
      << "no log file at " << folder;
  EXPECT_EQ(content, "");
}

TEST(LoadedDll, WithoutTheFolderTheDllLoadsAndCreatesNothing) {
  std::string profile = wintest::FreshTempDir("profile");
  EXPECT_EQ(StartChild("load", {WithoutTrailingBackslash(profile), "1"}).wait(kGenerousMs), 0u);
  EXPECT_FALSE(wintest::FileExists(LogFolder(profile)));
  EXPECT_FALSE(wintest::FileExists(profile + "appData"));
}

TEST(LoadedDll, RecordsAreAppendedWithCarriageReturnLineFeed) {
  std::string profile = wintest::FreshTempDir("profile");
  std::string folder = LogFolder(profile);
  ASSERT_TRUE(wintest::CreateFolders(folder));
  ASSERT_TRUE(wintest::WriteWholeFile(folder + "VARNEL_LIB.txt", "earlier\r\n"));

  ASSERT_EQ(StartChild("load", {WithoutTrailingBackslash(profile), "2"}).wait(kGenerousMs), 0u);
  std::string content;
  ASSERT_TRUE(wintest::ReadWholeFile(folder + "VARNEL_LIB.txt", &content));
  const std::string record =
      R"(\.\\Protocol \[615\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]: getMutexHandle\(\) failed!\r\n)";
  EXPECT_TRUE(std::regex_match(content, std::regex("earlier\r\n" + record + record)))
      << "log file content: " << content;
}

} // namespace
} // namespace kavu
