// SPDX-License-Identifier: Apache-2.0
// Helpers for the Windows test programs: child modes of the same program (for tests that need
// a second process), starting programs, and a guard against calls that never return.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format on

namespace kavu::wintest {

// A child mode: `program --child <name> args...` runs it instead of the tests; its result is
// the process's exit code.
using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildMode {
  ChildMode(const char* name, ChildMain main);
};

#define KAVU_CHILD_MODE(name)                                                                      \
  static int ChildMode_##name(const std::vector<std::string>& args);                               \
  static const ::kavu::wintest::ChildMode childModeRegistration_##name(#name, &ChildMode_##name);  \
  static int ChildMode_##name([[maybe_unused]] const std::vector<std::string>& args)

// The folder of the running program, with a trailing backslash.
std::string ProgramDir();

// A started process; the handle is closed with the object.
class Process {
public:
  Process() = default;
  explicit Process(HANDLE handle) : handle_(handle) {}
  ~Process();
  Process(Process&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Process& operator=(Process&& other) noexcept;
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE handle() const { return handle_; }
  // The exit code, or kStillRunning when it has not ended within `timeoutMs`.
  DWORD wait(DWORD timeoutMs);
  void terminate();

  static constexpr DWORD kStillRunning = 0xFFFFFFFF;

private:
  HANDLE handle_ = nullptr;
};

// Starts this program in a child mode.
Process StartChild(const std::string& mode, const std::vector<std::string>& args = {});
// Starts a program from this program's folder, its output going to `outputFile` when given.
Process StartProgram(const std::string& exeName, const std::vector<std::string>& args,
                     const std::string& outputFile = {});

// Runs `body` on a thread of its own and gives whether it finished within `timeoutMs`; an
// unfinished body is left running (the test has failed and its process ends soon).
bool FinishesWithin(DWORD timeoutMs, std::function<void()> body);

// A fresh folder under the system's temporary folder, with a trailing backslash.
std::string FreshTempDir(const std::string& tag);

// The whole content of a file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* content);
bool WriteWholeFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// Creates a folder and every missing folder above it.
bool CreateFolders(const std::string& path);

} // namespace kavu::wintest
