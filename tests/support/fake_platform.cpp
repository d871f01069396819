// SPDX-License-Identifier: Apache-2.0
#include "fake_platform.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kavu::test {

using platform::DriveHandle;
using platform::PipeHandle;

// Answers platform calls from fields that a test sets, and counts or records what was asked. A
// drive request goes from handle to letter through openDrives, then from letter to responder
// through drives. A relay conversation is taken from relayScript on connect, steers the writes and
// reads that follow, and is dropped on disconnect. Time is virtual: sleepMs advances nowMs and
// returns without waiting.
FakePlatform::FakePlatform() = default;

bool FakePlatform::convertSecurityDescriptor() {
  ++convertCalls;
  return !failDescriptorConversion;
}

platform::MutexHandle FakePlatform::createNamedMutex() {
  // A failed creation is not counted, because no close will follow it and openMutexHandles() would
  // never return to zero.
  if (failMutexCreation) return nullptr;
  ++mutexCreates;
  return &mutex_;
}

void FakePlatform::waitMutex(platform::MutexHandle) {
  ++mutexWaits;
  // The mutex is recursive: the thread that holds it can wait again without blocking, but needs
  // one release for each wait.
  mutex_.lock();
}

void FakePlatform::releaseMutex(platform::MutexHandle) {
  ++mutexReleases;
  mutex_.unlock();
}

void FakePlatform::closeMutex(platform::MutexHandle) {
  ++mutexCloses;
}

void FakePlatform::outputDebugString(const char* text) {
  debugMessages.emplace_back(text);
}

void FakePlatform::sleepMs(std::uint32_t ms) {
  sleeps.push_back(ms);
  nowMs += ms;
  if (onSleep) onSleep(nowMs);
}

bool FakePlatform::localTime(std::time_t when, std::tm* out) {
  return gmtime_r(&when, out) != nullptr; // tests compare against UTC
}

bool FakePlatform::getEnvironment(const char* name, std::string* value) {
  // An entry in the map counts as set even if its value is empty. Other names are reported as
  // unset, so the real environment can't change a test's result, except for the trace variables.
  auto it = environment.find(name);
  if (it == environment.end()) {
    return std::string_view(name).starts_with("KAVU_SKF_TRACE") &&
           platform::backend().getEnvironment(name, value);
  }
  *value = it->second;
  return true;
}

void FakePlatform::writeTrace(const std::string& destination, std::string_view line) {
  if (captureTrace) {
    traceLines.emplace_back(line);
  } else {
    platform::backend().writeTrace(destination, line);
  }
}

std::string FakePlatform::describeDrive(DriveHandle handle) {
  auto open = openDrives.find(handle);
  return open == openDrives.end() ? "closed drive" : std::string("fake:") + open->second;
}

std::uint32_t FakePlatform::driveType(char letter) {
  auto it = drives.find(letter);
  return it == drives.end() ? platform::kDriveNoRootDir : it->second.type;
}

platform::DriveOpen FakePlatform::openDrive(char letter, DriveHandle* handle) {
  auto it = drives.find(letter);
  if (it == drives.end()) return platform::DriveOpen::kFailed;
  // A drive scripted to fail leaves *handle untouched and is not counted, so driveOpens holds
  // successful opens only.
  if (it->second.open != platform::DriveOpen::kOk) return it->second.open;
  ++driveOpens;
  *handle = nextHandle_++;
  // Each open gets its own number, 0x1000 and then 0x1001, so one letter can be open twice and
  // closing one handle leaves the other working.
  openDrives[*handle] = letter;
  return platform::DriveOpen::kOk;
}

bool FakePlatform::passThrough(DriveHandle handle, std::uint8_t* raw) {
  auto open = openDrives.find(handle);
  // A request on a closed or unknown handle fails here, before it is recorded.
  if (open == openDrives.end()) return false;
  // The work is done on a copy of the block; the caller's block changes only at WriteBlock, so a
  // refused request leaves it as it was.
  platform::PassThroughBlock block = platform::ReadBlock(raw);
  ScsiRequest request;
  request.letter = open->second;
  request.rawBlock.assign(raw, raw + platform::kPassThroughBlockSize);
  // The length comes from the caller and may exceed the CDB field, so a value of 200 still copies
  // only 16 bytes.
  std::uint8_t cdbLength = std::min<std::uint8_t>(block.sptd.CdbLength, 16);
  request.cdb.assign(block.sptd.Cdb, block.sptd.Cdb + cdbLength);
  request.dataIn = block.sptd.DataIn;
  request.transferLength = block.sptd.DataTransferLength;
  request.timeOut = block.sptd.TimeOutValue;
  request.senseInfoLength = block.sptd.SenseInfoLength;
  request.senseInfoOffset = block.sptd.SenseInfoOffset;
  request.pathId = block.sptd.PathId;
  request.targetId = block.sptd.TargetId;
  request.lun = block.sptd.Lun;
  std::uint8_t* data = platform::DataBufferOf(block);
  if (request.dataIn == platform::kDataOut && data != nullptr) {
    request.dataOut.assign(data, data + request.transferLength);
  }
  // Recording comes before the responder runs, so refused requests are in the list too.
  requests.push_back(request);

  const Responder& responder = drives[open->second].responder;
  ScsiReply reply = responder ? responder(request) : ScsiReply{false, 0, {}};
  if (!reply.ok) return false;
  block.sptd.ScsiStatus = reply.scsiStatus;
  if (request.dataIn == platform::kDataIn) {
    // The shorter side wins: 64 bytes answered to a request for 36 deliver 36, and 2 bytes
    // answered deliver 2. The caller learns the count from DataTransferLength.
    std::uint32_t n = std::min<std::uint32_t>(request.transferLength,
                                              static_cast<std::uint32_t>(reply.dataIn.size()));
    if (n > 0 && data != nullptr) std::memcpy(data, reply.dataIn.data(), n);
    block.sptd.DataTransferLength = n;
  }
  platform::WriteBlock(block, raw);
  return true;
}

void FakePlatform::closeDrive(DriveHandle handle) {
  // erase returns 0 for a handle that is not open, so a second close is not counted.
  if (openDrives.erase(handle) > 0) ++driveCloses;
}

PipeHandle FakePlatform::createRelayPipe() {
  if (failRelayPipeCreation) {
    lastError_ = 231; // ERROR_PIPE_BUSY
    return nullptr;
  }
  return &pipeToken_;
}

platform::PipeConnect FakePlatform::connectRelayPipe(PipeHandle) {
  ++relayConnects;
  if (relayScript.empty()) {
    lastError_ = 109; // ERROR_BROKEN_PIPE: nobody is going to connect
    // Dropping the previous conversation makes later writes and reads fail instead of using its
    // old reply.
    conversation_.reset();
    return platform::PipeConnect::kFailed;
  }
  conversation_ = relayScript.front();
  relayScript.pop_front();
  // A scripted failure uses up its entry as well, so the next connect moves on to the following
  // one.
  if (conversation_->connect == platform::PipeConnect::kFailed) lastError_ = 109;
  return conversation_->connect;
}

bool FakePlatform::writeRelayPipe(PipeHandle, const std::uint8_t* data, std::uint32_t size,
                                  std::uint32_t* written) {
  // The bytes are kept before the outcome is decided, so relayRequests also shows writes that were
  // scripted to fail.
  relayRequests.emplace_back(data, data + size);
  if (!conversation_ || !conversation_->writeOk) {
    lastError_ = 232;
    return false;
  }
  *written = size;
  return true;
}

bool FakePlatform::readRelayPipe(PipeHandle, std::uint8_t* data, std::uint32_t capacity,
                                 std::uint32_t* read) {
  if (!conversation_ || !conversation_->readOk) {
    lastError_ = 109;
    return false;
  }
  // A reply longer than the capacity is cut. Nothing is consumed, so a second read in the same
  // conversation starts again at the first byte.
  std::uint32_t n =
      std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(conversation_->reply.size()));
  if (n > 0) std::memcpy(data, conversation_->reply.data(), n);
  *read = n;
  return true;
}

bool FakePlatform::disconnectRelayPipe(PipeHandle) {
  ++relayDisconnects;
  conversation_.reset();
  return true;
}

std::uintptr_t FakePlatform::pipeHandleValue(PipeHandle) {
  return 0x7C;
}

std::vector<ScsiRequest> FakePlatform::requestsWithOpcode(std::uint8_t opcode) const {
  std::vector<ScsiRequest> out;
  for (const auto& r : requests) {
    if (!r.cdb.empty() && r.cdb[0] == opcode) out.push_back(r);
  }
  return out;
}

std::string FakePlatform::allDebug() const {
  std::string out;
  for (const auto& m : debugMessages)
    out += m;
  return out;
}

Responder InquiryOnly(const std::string& vendor) {
  return [vendor](const ScsiRequest& request) {
    if (request.cdb.empty() || request.cdb[0] != 0x12) return ScsiReply{false, 0, {}};
    std::vector<std::uint8_t> data(64, 0);
    data[0] = 0x00;
    // INQUIRY data holds the vendor identification in bytes 8 to 15: a longer name is cut to 8,
    // and a shorter one is followed by zeros.
    std::memcpy(data.data() + 8, vendor.data(), std::min<std::size_t>(vendor.size(), 8));
    return ScsiReply{true, 0, data};
  };
}

FakePlatformScope::FakePlatformScope() {
  platform::install(&fake_);
}
// The body runs before fake_ is destroyed, so the installed pointer never outlives the object.
FakePlatformScope::~FakePlatformScope() {
  platform::install(nullptr);
}

void FakePlatform::runOnceAfter(std::uint32_t afterMs, std::function<void()> change) {
  // With the clock at 100000 and afterMs 500, when is 100500; sleeps of 200 ms trigger the change
  // at 100600, the first tick at or past it. This replaces any onSleep set earlier.
  const std::uint32_t when = nowMs + afterMs;
  // The flag is shared, so copies of the callback agree on whether the change has run. It is set
  // before change() so that a sleep inside change() does not run it again.
  auto done = std::make_shared<bool>(false);
  onSleep = [when, done, change](std::uint32_t now) {
    if (!*done && now >= when) {
      *done = true;
      change();
    }
  };
}

} // namespace kavu::test
