// SPDX-License-Identifier: Apache-2.0
// The call trace's output on Windows: OutputDebugStringA, standard error, or a file opened
// once for appending (FILE_APPEND_DATA, so that every WriteFile lands whole at the end).
#include "platform/win32/win32_platform.h"

#include <map>
#include <mutex>

// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format on

namespace kavu::platform::win32 {
namespace {

std::mutex traceMutex;
// Kept until the process ends: the handles of the trace files and the letters of open drives.
std::map<std::string, HANDLE>* traceFiles = nullptr;
std::map<DriveHandle, char>* driveLetters = nullptr;

HANDLE TraceFile(const std::string& destination) {
  std::lock_guard<std::mutex> hold(traceMutex);
  if (traceFiles == nullptr) traceFiles = new std::map<std::string, HANDLE>;
  auto it = traceFiles->find(destination);
  if (it != traceFiles->end()) return it->second;
  HANDLE file = CreateFileA(destination.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  traceFiles->emplace(destination, file);
  return file;
}

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

} // namespace

void RememberDriveLetter(DriveHandle handle, char letter) {
  std::lock_guard<std::mutex> hold(traceMutex);
  if (driveLetters == nullptr) driveLetters = new std::map<DriveHandle, char>;
  (*driveLetters)[handle] = letter;
}

void ForgetDriveLetter(DriveHandle handle) {
  std::lock_guard<std::mutex> hold(traceMutex);
  if (driveLetters != nullptr) driveLetters->erase(handle);
}

void Win32Platform::writeTrace(const std::string& destination, std::string_view line) {
  if (destination == "debug") {
    OutputDebugStringA(std::string(line).c_str());
    return;
  }
  HANDLE out = destination == "stderr" ? GetStdHandle(STD_ERROR_HANDLE) : TraceFile(destination);
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return;
  DWORD written = 0;
  WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::uint32_t Win32Platform::processId() {
  return GetCurrentProcessId();
}

std::uint64_t Win32Platform::threadId() {
  return GetCurrentThreadId();
}

std::int64_t Win32Platform::wallClockMicros() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<std::int64_t>((ticks - kUnixEpochInFileTime) / 10);
}

std::uint64_t Win32Platform::monotonicMicros() {
  LARGE_INTEGER frequency{};
  LARGE_INTEGER counter{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  if (frequency.QuadPart <= 0) return static_cast<std::uint64_t>(GetTickCount64()) * 1000;
  const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
  const auto c = static_cast<std::uint64_t>(counter.QuadPart);
  return c / f * 1000000 + c % f * 1000000 / f;
}

std::string Win32Platform::describeDrive(DriveHandle handle) {
  std::lock_guard<std::mutex> hold(traceMutex);
  if (driveLetters != nullptr) {
    auto it = driveLetters->find(handle);
    if (it != driveLetters->end()) return std::string("\\\\.\\") + it->second + ":";
  }
  return "closed drive";
}

} // namespace kavu::platform::win32
