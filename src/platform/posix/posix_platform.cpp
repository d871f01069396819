// SPDX-License-Identifier: Apache-2.0
// The POSIX backend of the platform seam.
#include "platform/platform.h"
#include "platform/posix/settings.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/pass_through.h"
#include "platform/posix/process_identity.h"
#include "platform/posix/relay_socket.h"
#include "platform/posix/shared_area.h"
#include "platform/posix/trace_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>

namespace kavu::platform {
namespace {

using posix::DriveKind;
using posix::SharedLayout;

// Each thread sees only its own last failure. Successful calls do not reset it, so it means
// something only right after a call that reported failure.
thread_local std::uint32_t threadLastError = 0;

void SetError(int error) {
  threadLastError = static_cast<std::uint32_t>(error);
}

// What a MutexHandle points to. Deleting it frees this small object only; the mapping belongs to
// the platform object and stays, so further handles go on locking the same mutex.
struct MutexRef {
  SharedLayout* area;
};

struct OpenDriveState {
  DriveKind kind;
  int fd;
  std::uint32_t receiveTimeoutMs; // socket drives: the time-out the socket was given
  std::string path; // as the drive table gives it, for the trace
};

class PosixPlatform final : public Platform {
public:
  // --- cross-process mutex ---
  bool convertSecurityDescriptor() override { return true; } // the shared object's mode is all

  MutexHandle createNamedMutex() override {
    SharedLayout* shared = area();
    if (shared == nullptr) return nullptr;
    auto* ref = new (std::nothrow) MutexRef{shared};
    if (ref == nullptr) SetError(ENOMEM);
    return ref;
  }
  void waitMutex(MutexHandle mutex) override {
    if (mutex == nullptr) return;
    // Waits without a time limit. The interface returns nothing here, so a failed lock shows only
    // in lastError.
    if (!posix::LockSharedArea(static_cast<MutexRef*>(mutex)->area)) SetError(ENOTRECOVERABLE);
  }
  void releaseMutex(MutexHandle mutex) override {
    if (mutex == nullptr) return;
    if (!posix::UnlockSharedArea(static_cast<MutexRef*>(mutex)->area)) SetError(EPERM);
  }
  void closeMutex(MutexHandle mutex) override { delete static_cast<MutexRef*>(mutex); }

  // Without the shared object the words stay usable within the process.
  std::atomic<std::uint32_t>& exchangeBusy() override {
    return word(&SharedLayout::exchangeBusy, localExchangeBusy_);
  }
  std::atomic<std::uintptr_t>& lockOwner() override {
    return word(&SharedLayout::lockOwner, localLockOwner_);
  }
  std::atomic<ProcessId>& busyOwner() override {
    return word(&SharedLayout::busyOwner, localBusyOwner_);
  }
  std::atomic<ProcessId>& lockProcess() override {
    return word(&SharedLayout::lockProcess, localLockProcess_);
  }
  std::atomic<std::uint32_t>& lockStartTick() override {
    return word(&SharedLayout::lockStartTick, localLockStartTick_);
  }
  std::atomic<std::uint32_t>& lockTimeout() override {
    return word(&SharedLayout::lockTimeout, localLockTimeout_);
  }

  ProcessId currentProcess() override { return posix::CurrentProcess(); }
  bool processAlive(ProcessId process) override { return posix::ProcessAlive(process); }

  // --- debugger channel ---
  // A message without a line end gets one, so that messages on a terminal or in a log stay
  // one a line; the text itself goes out as it is.
  void outputDebugString(const char* text) override {
    if (text == nullptr || *text == '\0' || posix::Setting("KAVU_SKF_DEBUG") == nullptr) return;
    std::string line(text);
    if (line.back() != '\n') line += '\n';
    posix::WriteTraceLine("stderr", line);
  }

  // --- call trace output ---
  void writeTrace(const std::string& destination, std::string_view line) override {
    posix::WriteTraceLine(destination, line);
  }
  std::uint32_t processId() override { return static_cast<std::uint32_t>(getpid()); }
  std::uint64_t threadId() override { return posix::CurrentThreadId(); }
  std::int64_t wallClockMicros() override { return posix::WallClockMicros(); }
  std::uint64_t monotonicMicros() override { return posix::MonotonicMicros(); }
  std::string describeDrive(DriveHandle handle) override {
    std::shared_ptr<OpenDriveState> drive = findDrive(handle);
    if (!drive) return "closed drive";
    return drive->kind == DriveKind::kSocket ? "unix:" + drive->path : drive->path;
  }
  std::string describeRelay() override {
    const char* configured = posix::Setting(posix::kRelaySocketVariable);
    return configured != nullptr && *configured != '\0' ? configured : posix::kDefaultRelaySocket;
  }

  // --- time ---
  std::uint32_t tickCount() override {
    timespec now{};
    // The monotonic clock does not jump when the system time is set.
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                       static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days. Unsigned subtraction
    // of two readings still gives the right interval across one wrap.
    return static_cast<std::uint32_t>(ms);
  }
  void sleepMs(std::uint32_t ms) override {
    // The nanosecond part must stay below one billion, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // When a signal interrupts the sleep, nanosleep stores the time that remains in the same
    // variable, so the next round sleeps only for the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  bool localTime(std::time_t when, std::tm* out) override {
    return localtime_r(&when, out) != nullptr;
  }

  // --- start-up ---
  std::string logFilePath() override {
    // XDG paths must be absolute; a relative one is ignored.
    const char* state = posix::Setting("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/tesk/VARNEL_LIB.txt";
    const char* home = posix::Setting("HOME");
    if (home != nullptr && home[0] != '\0') {
      return std::string(home) + "/.local/state/tesk/VARNEL_LIB.txt";
    }
    return {};
  }
  bool getEnvironment(const char* name, std::string* value) override {
    const char* found = posix::Setting(name);
    if (found == nullptr) return false;
    *value = found;
    return true;
  }

  // --- drives ---
  std::uint32_t driveType(char letter) override {
    auto entry = posix::FindDrive(posix::CurrentDriveTable(), letter);
    if (!entry) return kDriveNoRootDir;
    // Entries from the environment variable never have the CD-ROM flag set, so they report as
    // removable, sockets included.
    return entry->cdRom ? kDriveCdRom : kDriveRemovable;
  }

  DriveOpen openDrive(char letter, DriveHandle* handle) override {
    auto entry = posix::FindDrive(posix::CurrentDriveTable(), letter);
    if (!entry) {
      SetError(ENOENT);
      return DriveOpen::kFailed;
    }
    int fd = -1;
    std::uint32_t receiveTimeoutMs = 0;
    if (entry->kind == DriveKind::kSocket) {
      int error = 0;
      posix::SocketDrive socket;
      DriveOpen result = posix::ConnectSocketDrive(entry->path, &socket, &error);
      if (result != DriveOpen::kOk) {
        SetError(error);
        return result;
      }
      fd = socket.fd;
      receiveTimeoutMs = socket.receiveTimeoutMs;
    } else {
      // Non-blocking open so that a node held exclusively elsewhere fails instead of hanging
      // every process behind our mutex; SG_IO itself still waits for the command.
      fd = open(entry->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        SetError(errno);
        return (errno == EACCES || errno == EPERM) ? DriveOpen::kAccessDenied : DriveOpen::kFailed;
      }
    }
    std::lock_guard<std::mutex> hold(drivesMutex_);
    DriveHandle number = nextDriveHandle_++;
    if (nextDriveHandle_ == kNoDriveHandle) nextDriveHandle_ = 1;
    openDrives_[number] = std::make_shared<OpenDriveState>(
        OpenDriveState{entry->kind, fd, receiveTimeoutMs, entry->path});
    *handle = number;
    return DriveOpen::kOk;
  }

  bool passThrough(DriveHandle handle, std::uint8_t* block) override {
    std::shared_ptr<OpenDriveState> drive = findDrive(handle);
    if (!drive) {
      SetError(EBADF);
      return false;
    }
    int error = 0;
    bool ok;
    if (drive->kind == DriveKind::kDeviceNode) {
      ok = posix::SgPassThrough(drive->fd, block, posix::SystemSgIoctl, &error);
    } else if (drive->fd < 0) {
      ok = false;
      error = ENOTCONN;
    } else {
      bool broken = false;
      ok = posix::SocketPassThrough(posix::SocketDrive{drive->fd, drive->receiveTimeoutMs}, block,
                                    &broken, &error);
      if (broken) {
        // Out of step with the daemon: every later request on this handle fails.
        close(drive->fd);
        drive->fd = -1;
      }
    }
    if (!ok) SetError(error);
    return ok;
  }

  void closeDrive(DriveHandle handle) override {
    std::shared_ptr<OpenDriveState> drive;
    {
      std::lock_guard<std::mutex> hold(drivesMutex_);
      auto it = openDrives_.find(handle);
      if (it == openDrives_.end()) return;
      // Taken out of the map under the lock and closed after it, so a second close of the same
      // handle finds nothing and returns.
      drive = std::move(it->second);
      openDrives_.erase(it);
    }
    if (drive->fd >= 0) close(drive->fd);
  }

  // --- relay pipe ---
  PipeHandle createRelayPipe() override {
    int error = 0;
    // This settles the path and a serial number only; the socket itself is made when
    // connectRelayPipe is called.
    posix::RelaySocket* pipe = posix::CreateRelaySocket(&error);
    if (pipe == nullptr) SetError(error);
    return pipe;
  }
  PipeConnect connectRelayPipe(PipeHandle pipe) override {
    if (pipe == nullptr) {
      SetError(EBADF);
      return PipeConnect::kFailed;
    }
    int error = 0;
    // Blocks until a client arrives. An existing connection is reported as such and leaves the
    // last error alone.
    PipeConnect result = posix::AcceptRelayClient(static_cast<posix::RelaySocket*>(pipe), &error);
    if (result == PipeConnect::kFailed) SetError(error);
    return result;
  }
  bool writeRelayPipe(PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t* written) override {
    int error = 0;
    std::uint32_t count = 0;
    bool ok = pipe != nullptr && posix::WriteRelayClient(static_cast<posix::RelaySocket*>(pipe),
                                                         data, size, &count, &error);
    // Set on failure too: a write that breaks off part-way reports the bytes already sent, and a
    // null pipe reports 0.
    if (written != nullptr) *written = count;
    if (!ok) SetError(pipe == nullptr ? EBADF : error);
    return ok;
  }
  bool readRelayPipe(PipeHandle pipe, std::uint8_t* data, std::uint32_t capacity,
                     std::uint32_t* read) override {
    int error = 0;
    std::uint32_t count = 0;
    bool ok = pipe != nullptr && posix::ReadRelayClient(static_cast<posix::RelaySocket*>(pipe),
                                                        data, capacity, &count, &error);
    if (read != nullptr) *read = count;
    if (!ok) SetError(pipe == nullptr ? EBADF : error);
    return ok;
  }
  bool disconnectRelayPipe(PipeHandle pipe) override {
    int error = 0;
    bool ok = pipe != nullptr &&
              posix::DisconnectRelayClient(static_cast<posix::RelaySocket*>(pipe), &error);
    // With a null pipe the helper never ran and its error is still 0, so EBADF is supplied here.
    if (!ok) SetError(pipe == nullptr ? EBADF : error);
    return ok;
  }
  std::uintptr_t pipeHandleValue(PipeHandle pipe) override {
    // Serials start at 1, so 0 stands for no pipe.
    return pipe != nullptr ? static_cast<posix::RelaySocket*>(pipe)->serial : 0;
  }

  std::uint32_t lastError() override { return threadLastError; }

private:
  // The shared object, mapped on first use and kept; tried again while it cannot be had.
  SharedLayout* area() {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished mapping, and needs no lock.
    SharedLayout* shared = area_.load(std::memory_order_acquire);
    if (shared != nullptr) return shared;
    std::lock_guard<std::mutex> hold(areaMutex_);
    // Another thread may have mapped the object while this one waited for the mutex; without this
    // second look it would be mapped twice.
    shared = area_.load(std::memory_order_acquire);
    if (shared != nullptr) return shared;
    int error = 0;
    shared = posix::MapSharedArea(posix::kSharedAreaName, &error);
    if (shared == nullptr) {
      SetError(error);
      return nullptr;
    }
    area_.store(shared, std::memory_order_release);
    return shared;
  }

  // The words are polled every millisecond: a failed mapping is not tried again here, only by
  // the next mutex creation.
  SharedLayout* wordsArea() {
    SharedLayout* shared = area_.load(std::memory_order_acquire);
    // The exchange returns the earlier value, so only the first caller without a mapping goes on
    // to try one. createNamedMutex calls area() directly and is not held back by this flag.
    if (shared != nullptr || mapTried_.exchange(true)) return shared;
    return area();
  }

  template <class T>
  std::atomic<T>& word(std::atomic<T> SharedLayout::*member, std::atomic<T>& local) {
    SharedLayout* shared = wordsArea();
    return shared != nullptr ? shared->*member : local;
  }

  std::shared_ptr<OpenDriveState> findDrive(DriveHandle handle) {
    std::lock_guard<std::mutex> hold(drivesMutex_);
    auto it = openDrives_.find(handle);
    return it == openDrives_.end() ? nullptr : it->second;
  }

  std::mutex areaMutex_;
  std::atomic<SharedLayout*> area_{nullptr};
  std::atomic<bool> mapTried_{false};
  std::atomic<std::uint32_t> localExchangeBusy_{0};
  std::atomic<std::uintptr_t> localLockOwner_{0};
  std::atomic<ProcessId> localBusyOwner_{0};
  std::atomic<ProcessId> localLockProcess_{0};
  std::atomic<std::uint32_t> localLockStartTick_{0};
  std::atomic<std::uint32_t> localLockTimeout_{0};

  std::mutex drivesMutex_;
  std::map<DriveHandle, std::shared_ptr<OpenDriveState>> openDrives_;
  DriveHandle nextDriveHandle_ = 1;
};

} // namespace

// The language guarantees that the static is set up once even when several threads arrive
// together, so they share one object and its state.
Platform& backend() {
  // Never destroyed: exports may still run while the process's static objects go away.
  static PosixPlatform* const instance = new PosixPlatform;
  return *instance;
}

} // namespace kavu::platform
