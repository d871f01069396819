// SPDX-License-Identifier: Apache-2.0
// The seam between the portable core and the operating system. Everything the library needs
// from the system goes through one Platform object, installed process-wide: the build's
// backend by default, a fake in tests. No code outside src/platform calls the system itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kavu::platform {

// A drive's volume handle (Windows HANDLE, or the backend's own number). Pointer-wide, like
// the handle fields of TokenDevice; the all-ones value stands for no handle.
using DriveHandle = std::uintptr_t;
inline constexpr DriveHandle kNoDriveHandle = ~static_cast<DriveHandle>(0);

// Handle of the cross-process mutex as handed out by CreateNamedMutex; nullptr is "no handle".
using MutexHandle = void*;

// Handle of the relay pipe's server end; nullptr is "no pipe".
using PipeHandle = void*;

// A process as the shared state names it: its id in the low 32 bits and a stamp of its start
// in the high 32, so that an id the system has given to a new process is not taken for the one
// that ended. 0 names no process.
using ProcessId = std::uint64_t;
inline constexpr ProcessId kNoProcess = 0;

// The bounded wait of socket drives and the relay (and of a wait for the busy flag): the
// setting's name and its default in milliseconds. 0 sets no limit.
inline constexpr const char* kIoTimeoutVariable = "KAVU_SKF_IO_TIMEOUT_MS";
inline constexpr std::uint32_t kDefaultIoTimeoutMs = 30000;
// The setting's value from its text (nullptr when unset): the default unless it is a decimal
// number of milliseconds.
std::uint32_t ParseIoTimeoutMs(const char* text);

// GetDriveTypeA values the core looks at.
inline constexpr std::uint32_t kDriveUnknown = 0;
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;
inline constexpr std::uint32_t kDriveCdRom = 5;

enum class DriveOpen {
  kOk,
  kAccessDenied, // the system refused the open (ERROR_ACCESS_DENIED, EACCES/EPERM)
  kFailed,       // any other failure
};

// Outcome of waiting for the relay process to connect to the pipe.
enum class PipeConnect {
  kConnected,
  kAlreadyConnected, // ERROR_PIPE_CONNECTED: the client was there first
  kNoData,           // ERROR_NO_DATA: the client connected and already closed its end
  kFailed,           // anything else; lastError() tells why
};

// The byte size of the pass-through request block (the 64-bit Windows
// SCSI_PASS_THROUGH_DIRECT, filler, sense area, tail).
inline constexpr std::size_t kPassThroughBlockSize = 96;

class Platform {
public:
  virtual ~Platform() = default;

  // --- cross-process mutex (re-entrant for its owning thread, taken over when abandoned) ---
  // Turns the access rules into the system's security descriptor; false when that fails.
  // The core calls it until it has succeeded once, then never again.
  virtual bool convertSecurityDescriptor() = 0;
  // Creates the named mutex or opens it when it exists; nullptr on failure. Every handle is
  // closed by closeMutex.
  virtual MutexHandle createNamedMutex() = 0;
  // Waits without a time limit. An abandoned mutex is taken over like a released one.
  virtual void waitMutex(MutexHandle mutex) = 0;
  virtual void releaseMutex(MutexHandle mutex) = 0;
  virtual void closeMutex(MutexHandle mutex) = 0;

  // --- the two words shared by every process that loads the library ---
  virtual std::atomic<std::uint32_t>& exchangeBusy() = 0;
  virtual std::atomic<std::uintptr_t>& lockOwner() = 0;
  // Shared beside them: the process holding exchangeBusy, and the process that holds the lock
  // with the lock's start tick and time limit, so that every process can tell a dead owner
  // or a lapsed lock.
  virtual std::atomic<ProcessId>& busyOwner() = 0;
  virtual std::atomic<ProcessId>& lockProcess() = 0;
  virtual std::atomic<std::uint32_t>& lockStartTick() = 0;
  virtual std::atomic<std::uint32_t>& lockTimeout() = 0;

  // --- processes ---
  virtual ProcessId currentProcess() = 0;
  // False once the process has ended (also when its id now belongs to another process).
  virtual bool processAlive(ProcessId process) = 0;

  // --- debugger channel ---
  virtual void outputDebugString(const char* text) = 0;

  // --- call trace output ---
  // Appends one whole line (its line end included) to `destination`: "stderr", "debug" (the
  // debugger channel on Windows, standard error elsewhere) or a file path, opened for
  // appending on first use and kept open. One write per line, so that a crash leaves every
  // line written whole and lines of several threads or processes never interleave.
  virtual void writeTrace(const std::string& destination, std::string_view line) = 0;
  virtual std::uint32_t processId() = 0;
  virtual std::uint64_t threadId() = 0;
  // Wall-clock time, microseconds since 1970-01-01 UTC (for trace timestamps).
  virtual std::int64_t wallClockMicros() = 0;
  // A monotonic clock in microseconds (for the durations in the trace).
  virtual std::uint64_t monotonicMicros() = 0;
  // How an open drive reaches its token ("/dev/sg2", "unix:/run/kavu/t0.sock", "\\.\E:").
  virtual std::string describeDrive(DriveHandle handle) = 0;
  // Where the relay listens ("/tmp/DunekServerCommPipe", "\\.\pipe\DunekServerCommPipe").
  virtual std::string describeRelay() = 0;

  // --- time ---
  // Milliseconds since some fixed start, truncated to 32 bits (GetTickCount).
  virtual std::uint32_t tickCount() = 0;
  virtual void sleepMs(std::uint32_t ms) = 0;
  // Local broken-down time; false when the conversion fails.
  virtual bool localTime(std::time_t when, std::tm* out) = 0;
  // The current calendar time (for log records). Backends keep the default; the fake sets it.
  virtual std::time_t currentTime() { return std::time(nullptr); }

  // --- start-up: where the diagnostic log lives ---
  // The full path of the log file chosen at load (empty when there is none to be had).
  virtual std::string logFilePath() = 0;
  // Environment variable; false when it is not set.
  virtual bool getEnvironment(const char* name, std::string* value) = 0;

  // --- drives, by letter 'A' to 'Z' ---
  virtual std::uint32_t driveType(char letter) = 0;
  virtual DriveOpen openDrive(char letter, DriveHandle* handle) = 0;
  // Carries out one pass-through request. `block` is the 96-byte request block exactly as a
  // Windows driver receives it (its DataBuffer field points at the data); on return it holds
  // what the system wrote back (ScsiStatus, DataTransferLength, sense). False when the system
  // refused the request (DeviceIoControl failing).
  virtual bool passThrough(DriveHandle handle, std::uint8_t* block) = 0;
  virtual void closeDrive(DriveHandle handle) = 0;

  // --- relay pipe, server end ---
  // Creates the server end; nullptr on failure, with lastError() set.
  virtual PipeHandle createRelayPipe() = 0;
  // Waits for the relay process to connect, at most for the I/O limit in force
  // (kIoTimeoutVariable); the reads and writes of the conversation that follows share one more
  // such limit, counted from the connect. A wait that reaches its limit fails.
  virtual PipeConnect connectRelayPipe(PipeHandle pipe) = 0;
  virtual bool writeRelayPipe(PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                              std::uint32_t* written) = 0;
  // One read of at most `capacity` bytes.
  virtual bool readRelayPipe(PipeHandle pipe, std::uint8_t* data, std::uint32_t capacity,
                             std::uint32_t* read) = 0;
  virtual bool disconnectRelayPipe(PipeHandle pipe) = 0;
  // Numeric value of a pipe handle, for the relay's debug messages.
  virtual std::uintptr_t pipeHandleValue(PipeHandle pipe) = 0;

  // The system error code of the last failed call on this thread (GetLastError, errno).
  virtual std::uint32_t lastError() = 0;
};

// The platform in force: the build's backend unless a test installed another.
Platform& current();

// Installs `platform` process-wide (nullptr restores the build's backend). Not thread-safe:
// tests install before any call and keep the object alive while it is installed.
void install(Platform* platform);

// The build's backend (defined in posix/ or win32/).
Platform& backend();

} // namespace kavu::platform
