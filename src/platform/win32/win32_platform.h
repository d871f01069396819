// SPDX-License-Identifier: Apache-2.0
// The Win32 backend: every Platform operation over the Win32 call it stands for. The class is
// open so that a test can replace the drive calls alone (driveType, openDrive, passThrough,
// closeDrive) and keep the real mutex, shared words and relay pipe.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>

namespace kavu::platform::win32 {

class Win32Platform : public Platform {
public:
  bool convertSecurityDescriptor() override;
  MutexHandle createNamedMutex() override;
  void waitMutex(MutexHandle mutex) override;
  void releaseMutex(MutexHandle mutex) override;
  void closeMutex(MutexHandle mutex) override;

  std::atomic<std::uint32_t>& exchangeBusy() override;
  std::atomic<std::uintptr_t>& lockOwner() override;
  std::atomic<ProcessId>& busyOwner() override;
  std::atomic<ProcessId>& lockProcess() override;
  std::atomic<std::uint32_t>& lockStartTick() override;
  std::atomic<std::uint32_t>& lockTimeout() override;

  ProcessId currentProcess() override;
  bool processAlive(ProcessId process) override;

  void outputDebugString(const char* text) override;

  void writeTrace(const std::string& destination, std::string_view line) override;
  std::uint32_t processId() override;
  std::uint64_t threadId() override;
  std::int64_t wallClockMicros() override;
  std::uint64_t monotonicMicros() override;
  std::string describeDrive(DriveHandle handle) override;
  std::string describeRelay() override;

  std::uint32_t tickCount() override;
  void sleepMs(std::uint32_t ms) override;
  bool localTime(std::time_t when, std::tm* out) override;

  std::string logFilePath() override;
  bool getEnvironment(const char* name, std::string* value) override;

  std::uint32_t driveType(char letter) override;
  DriveOpen openDrive(char letter, DriveHandle* handle) override;
  bool passThrough(DriveHandle handle, std::uint8_t* block) override;
  void closeDrive(DriveHandle handle) override;

  PipeHandle createRelayPipe() override;
  PipeConnect connectRelayPipe(PipeHandle pipe) override;
  bool writeRelayPipe(PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t* written) override;
  bool readRelayPipe(PipeHandle pipe, std::uint8_t* data, std::uint32_t capacity,
                     std::uint32_t* read) override;
  bool disconnectRelayPipe(PipeHandle pipe) override;
  std::uintptr_t pipeHandleValue(PipeHandle pipe) override;

  std::uint32_t lastError() override;

private:
  // The tick (GetTickCount64) at which the relay conversation in progress reaches the I/O
  // limit, set when the relay has connected; 0 when the limit is off.
  std::uint64_t relayConversationEnd_ = 0;
};

// The log file's path for a system of the given major version and the given profile folder;
// empty when there is no profile or the path would not fit the system's 260-byte path buffer
// (a cut path would name another file).
std::string LogPathFor(unsigned long majorVersion, const std::string& profile);

// Whether the process at the client end of a connected relay pipe may be served: it runs as
// the same user as this process, as an administrator, or as LocalSystem.
bool RelayPeerAllowed(void* pipe);

// The letter a drive handle was opened for, kept for the trace while the handle is open.
void RememberDriveLetter(DriveHandle handle, char letter);
void ForgetDriveLetter(DriveHandle handle);

} // namespace kavu::platform::win32
