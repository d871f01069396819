// SPDX-License-Identifier: Apache-2.0
#include "transport/exchange.h"

#include "frame/trace.h"
#include "transport/relay.h"
#include "transport/results.h"
#include "transport/scsi_commands.h"
#include "transport/secure_messaging.h"

#include <span>
#include <string>

namespace kavu::transport {

namespace {

constexpr std::uint8_t kInsGetDevInfo = 0x04;
constexpr std::uint32_t kDefaultLengthDevInfo = 288;
constexpr std::uint32_t kDefaultLength = 256;

// The wait for a busy flag held by a live process ends with the I/O limit: the holder's own
// socket or relay exchange ends by then, unless it is stuck where nothing can free it.
std::uint32_t BusyWaitLimitMs(platform::Platform& p) {
  std::string text;
  return platform::ParseIoTimeoutMs(
      p.getEnvironment(platform::kIoTimeoutVariable, &text) ? text.c_str() : nullptr);
}

// Holds exchangeBusy for its scope. The flag is taken with compare-and-exchange on the word
// that names its owner process, so that two processes (or KAVU_Clear, which runs outside the
// mutex) never both see it free, and so that a waiter takes it over from an owner that ended
// while holding it. Test with operator bool: false when a live owner kept it past the limit.
class BusyHold {
public:
  BusyHold() : p_(platform::current()), self_(p_.currentProcess()) {
    platform::ProcessId owner = platform::kNoProcess;
    if (!p_.busyOwner().compare_exchange_strong(owner, self_)) {
      const std::uint32_t limit = BusyWaitLimitMs(p_);
      const std::uint32_t start = p_.tickCount();
      for (;;) {
        if (owner == platform::kNoProcess || !p_.processAlive(owner)) {
          if (p_.busyOwner().compare_exchange_strong(owner, self_)) break;
          continue; // taken or freed meanwhile: look again at once
        }
        if (limit != 0 && static_cast<std::uint32_t>(p_.tickCount() - start) >= limit) return;
        p_.sleepMs(1);
        owner = p_.busyOwner().load();
      }
    }
    p_.exchangeBusy().store(1);
    held_ = true;
  }
  ~BusyHold() {
    if (!held_) return;
    p_.exchangeBusy().store(0);
    platform::ProcessId self = self_;
    p_.busyOwner().compare_exchange_strong(self, platform::kNoProcess);
  }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  explicit operator bool() const { return held_; }

private:
  platform::Platform& p_;
  platform::ProcessId self_;
  bool held_ = false;
};

// Bytes asked for after the status: Le, or the default for the instruction.
std::uint32_t RequestedLength(const ApduCommand& command, SealVariant variant) {
  std::uint32_t n = command.le();
  if (n == 0) {
    const std::uint8_t ins = command.ins();
    if (ins == kInsGetDevInfo) {
      n = kDefaultLengthDevInfo;
    } else if (variant == SealVariant::kExchange || relayMode != 0 || ins == 0x22 || ins == 0x46) {
      n = kDefaultLength;
    }
  }
  // A sealed answer comes in whole blocks holding its count and the data.
  if (command.sealed()) n = (n + 17) & ~std::uint32_t{0xF};
  return n;
}

// Carries the command bytes as they are sent and fills `received` with the whole answer.
std::uint32_t Carry(TokenDevice* device, const std::array<std::uint8_t, 8>& header,
                    const Bytes& sendData, std::uint32_t capacity, Bytes* received) {
  received->assign(capacity, 0);
  std::uint32_t length = capacity;
  BusyHold busy;
  if (!busy) return kTransportFailed;
  if (relayMode == 0) {
    if (device->driveHandle == platform::kNoDriveHandle) return kTransportFailed;
    if (!ScsiSendCommand(device->driveHandle, SendCommandBlock(header), sendData.data(),
                         static_cast<std::uint32_t>(sendData.size()))) {
      return kTransportFailed;
    }
    if (!ScsiReceiveAnswer(device->driveHandle, ReceiveCommandBlock(), received->data(), &length)) {
      return kTransportFailed;
    }
  } else {
    if (PIPE_APDUInterface(device, header, sendData.data(), received->data(), &length) != kOk) {
      return kTransportFailed;
    }
  }
  // More than was asked for cannot have come honestly.
  if (length > capacity) return kTransportFailed;
  received->resize(length);
  return kOk;
}

std::uint32_t Exchange(TokenDevice* device, const ApduCommand& command, Bytes* answer,
                       SealVariant variant, bool underMutex) {
  if (answer != nullptr) answer->clear();
  if (command.payload().size() > 0xFFFF) return kTransportFailed;

  if (!WaitForLock(device, underMutex)) return kTimeOut;

  std::array<std::uint8_t, 8> header = command.header();
  Bytes sendData;
  sendData.reserve(command.payload().size() + 64); // room for the MAC
  sendData = command.payload();
  if (command.sealed() && !SealCommand(device, variant, &header, &sendData)) {
    return kTransportFailed;
  }

  const std::uint32_t capacity = RequestedLength(command, variant) + 2;
  Bytes received;
  const frame::trace::Carriage traced =
      frame::trace::CommandSent(header, sendData, relayMode != 0, device->driveHandle);
  const std::uint32_t carried = Carry(device, header, sendData, capacity, &received);
  frame::trace::AnswerReceived(traced, carried, received);
  if (carried != kOk) return carried;

  ByteReader in(received);
  const std::uint16_t status = in.u16();
  if (!in.ok()) return kTransportFailed; // not even a status
  if (status != 0) return kStatusBase + status;

  std::span<std::uint8_t> data(received.data() + 2, received.size() - 2);
  if (data.empty()) return kOk;
  if (command.sealed()) {
    Bytes unsealed;
    if (!UnsealAnswer(data, &unsealed)) return kTransportFailed;
    if (answer != nullptr) *answer = std::move(unsealed);
  } else if (answer != nullptr) {
    answer->assign(data.begin(), data.end());
  }
  return kOk;
}

} // namespace

std::uint32_t ExchangeApdu(TokenDevice* device, const ApduCommand& command, Bytes* answer) {
  return Exchange(device, command, answer, SealVariant::kExchange, true);
}

std::uint32_t ExchangeApduOutsideMutex(TokenDevice* device, const ApduCommand& command,
                                       Bytes* answer) {
  return Exchange(device, command, answer, SealVariant::kExchange, false);
}

std::uint32_t ExchangeApduSealed(TokenDevice* device, const ApduCommand& command, Bytes* answer) {
  return Exchange(device, command, answer, SealVariant::kSealed, true);
}

} // namespace kavu::transport
