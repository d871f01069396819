// SPDX-License-Identifier: Apache-2.0
// A platform for tests: a virtual clock, drives defined per letter, a recording responder, a
// scripted relay client, injectable failures and a capture of debug messages. Install it with
// FakePlatformScope; it is restored on scope exit.
#pragma once

#include "platform/pass_through_block.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavu::test {

// One pass-through request as the fake saw it.
struct ScsiRequest {
  char letter = 0;
  std::vector<std::uint8_t> cdb; // CdbLength bytes
  std::uint8_t dataIn = 0;
  std::uint32_t transferLength = 0;
  std::uint32_t timeOut = 0;
  std::uint8_t senseInfoLength = 0;
  std::uint32_t senseInfoOffset = 0;
  std::uint8_t pathId = 0, targetId = 0, lun = 0;
  std::vector<std::uint8_t> dataOut;  // transferLength bytes for data-out requests
  std::vector<std::uint8_t> rawBlock; // the 96 bytes as handed in
};

// What a responder answers.
struct ScsiReply {
  bool ok = true; // false: the system refuses the request
  std::uint8_t scsiStatus = 0;
  std::vector<std::uint8_t> dataIn; // clipped to the requested length
};

using Responder = std::function<ScsiReply(const ScsiRequest&)>;

struct FakeDrive {
  std::uint32_t type = platform::kDriveRemovable;
  platform::DriveOpen open = platform::DriveOpen::kOk;
  Responder responder; // answers every request on this drive
};

// The scripted relay client: one entry per conversation.
struct RelayConversation {
  platform::PipeConnect connect = platform::PipeConnect::kConnected;
  bool writeOk = true;
  bool readOk = true;
  std::vector<std::uint8_t> reply;
};

class FakePlatform : public platform::Platform {
public:
  FakePlatform();

  // --- configuration ---
  std::map<char, FakeDrive> drives;
  bool failDescriptorConversion = false;
  bool failMutexCreation = false;
  bool failRelayPipeCreation = false;
  std::string logPath; // what logFilePath() returns
  std::map<std::string, std::string> environment;
  std::deque<RelayConversation> relayScript; // consumed front to back
  // Called on every sleep, after the clock advanced (lets a test change drives over time).
  std::function<void(std::uint32_t nowMs)> onSleep;
  // The process this one plays, and the processes that have ended (every other one is alive).
  platform::ProcessId self = 0x0001E24000001234ull;
  std::set<platform::ProcessId> endedProcesses;
  // The call trace: without capture its lines go where the process's environment says
  // (KAVU_SKF_TRACE, which getEnvironment passes through when the map does not set it), so that
  // a whole suite can be traced; with capture they are kept in traceLines.
  bool captureTrace = false;
  std::vector<std::string> traceLines;
  // Sets onSleep to run `change` once, the first time the clock passes `afterMs` from now.
  void runOnceAfter(std::uint32_t afterMs, std::function<void()> change);

  // --- observation ---
  std::vector<ScsiRequest> requests;                    // every pass-through, in order
  std::vector<std::string> debugMessages;               // every outputDebugString
  std::vector<std::vector<std::uint8_t>> relayRequests; // every pipe write
  std::vector<std::uint32_t> sleeps;                    // every sleep, in ms
  int convertCalls = 0;
  int mutexCreates = 0;
  int mutexWaits = 0;
  int mutexReleases = 0;
  int mutexCloses = 0;
  int openMutexHandles() const { return mutexCreates - mutexCloses; }
  std::map<platform::DriveHandle, char> openDrives; // handle -> letter, while open
  int driveOpens = 0;
  int driveCloses = 0;
  int relayConnects = 0;
  int relayDisconnects = 0;
  std::uint32_t nowMs = 100000; // the virtual clock
  std::time_t calendarTime = 0; // what currentTime() returns (localTime() reads it as UTC)

  // --- Platform ---
  bool convertSecurityDescriptor() override;
  platform::MutexHandle createNamedMutex() override;
  void waitMutex(platform::MutexHandle mutex) override;
  void releaseMutex(platform::MutexHandle mutex) override;
  void closeMutex(platform::MutexHandle mutex) override;
  std::atomic<std::uint32_t>& exchangeBusy() override { return exchangeBusy_; }
  std::atomic<std::uintptr_t>& lockOwner() override { return lockOwner_; }
  std::atomic<platform::ProcessId>& busyOwner() override { return busyOwner_; }
  std::atomic<platform::ProcessId>& lockProcess() override { return lockProcess_; }
  std::atomic<std::uint32_t>& lockStartTick() override { return lockStartTick_; }
  std::atomic<std::uint32_t>& lockTimeout() override { return lockTimeout_; }
  platform::ProcessId currentProcess() override { return self; }
  bool processAlive(platform::ProcessId process) override {
    return process != platform::kNoProcess && endedProcesses.count(process) == 0;
  }
  void outputDebugString(const char* text) override;
  std::uint32_t tickCount() override { return nowMs; }
  void sleepMs(std::uint32_t ms) override;
  bool localTime(std::time_t when, std::tm* out) override;
  std::time_t currentTime() override { return calendarTime; }
  void writeTrace(const std::string& destination, std::string_view line) override;
  std::uint32_t processId() override { return platform::backend().processId(); }
  std::uint64_t threadId() override { return platform::backend().threadId(); }
  std::int64_t wallClockMicros() override { return platform::backend().wallClockMicros(); }
  std::uint64_t monotonicMicros() override { return platform::backend().monotonicMicros(); }
  std::string describeDrive(platform::DriveHandle handle) override;
  std::string describeRelay() override { return "fake relay"; }
  std::string logFilePath() override { return logPath; }
  bool getEnvironment(const char* name, std::string* value) override;
  std::uint32_t driveType(char letter) override;
  platform::DriveOpen openDrive(char letter, platform::DriveHandle* handle) override;
  bool passThrough(platform::DriveHandle handle, std::uint8_t* block) override;
  void closeDrive(platform::DriveHandle handle) override;
  platform::PipeHandle createRelayPipe() override;
  platform::PipeConnect connectRelayPipe(platform::PipeHandle pipe) override;
  bool writeRelayPipe(platform::PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t* written) override;
  bool readRelayPipe(platform::PipeHandle pipe, std::uint8_t* data, std::uint32_t capacity,
                     std::uint32_t* read) override;
  bool disconnectRelayPipe(platform::PipeHandle pipe) override;
  std::uintptr_t pipeHandleValue(platform::PipeHandle pipe) override;
  std::uint32_t lastError() override { return lastError_; }

  // Requests whose CDB starts with `opcode` (0x12 INQUIRY, 0xEF vendor).
  std::vector<ScsiRequest> requestsWithOpcode(std::uint8_t opcode) const;
  // Debug messages joined, for EXPECT_THAT(..., HasSubstr(...)).
  std::string allDebug() const;

  std::atomic<std::uint32_t> exchangeBusy_{0};
  std::atomic<std::uintptr_t> lockOwner_{0};
  std::atomic<platform::ProcessId> busyOwner_{0};
  std::atomic<platform::ProcessId> lockProcess_{0};
  std::atomic<std::uint32_t> lockStartTick_{0};
  std::atomic<std::uint32_t> lockTimeout_{0};
  std::uint32_t lastError_ = 0;

private:
  std::recursive_mutex mutex_; // stands in for the named mutex within one process
  platform::DriveHandle nextHandle_ = 0x1000;
  std::optional<RelayConversation> conversation_;
  int pipeToken_ = 0;
};

// The fake without its record of requests, which would grow with every call (benchmarks).
class QuietFakePlatform : public FakePlatform {
public:
  bool passThrough(platform::DriveHandle handle, std::uint8_t* block) override {
    const bool ok = FakePlatform::passThrough(handle, block);
    requests.clear();
    return ok;
  }
};

// A responder for a drive that answers INQUIRY with the given vendor identification and
// refuses everything else.
Responder InquiryOnly(const std::string& vendor);

// Installs a FakePlatform for the lifetime of the scope.
class FakePlatformScope {
public:
  FakePlatformScope();
  ~FakePlatformScope();
  FakePlatformScope(const FakePlatformScope&) = delete;
  FakePlatformScope& operator=(const FakePlatformScope&) = delete;
  FakePlatform& operator*() { return fake_; }
  FakePlatform* operator->() { return &fake_; }

private:
  FakePlatform fake_;
};

} // namespace kavu::test
