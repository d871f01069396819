#include "transport/exchange.h"

#include "frame/trace.h"
#include "transport/relay.h"
#include "transport/results.h"
#include "transport/scsi_commands.h"
#include "transport/secure_messaging.h"

#include <span>

namespace kavu::transport {

std::uint32_t lockTimeout = 0;
std::uint32_t lockStartTick = 0;

namespace {

constexpr std::uint8_t kInsGetDevInfo = 0x04;
constexpr std::uint32_t kDefaultLengthDevInfo = 288;
constexpr std::uint32_t kDefaultLength = 256;

// Clears the lock words once this process's lock has run past its time limit.
void ExpireLock() {
  platform::Platform& p = platform::current();
  if (lockTimeout != 0 && lockStartTick != 0 &&
      static_cast<std::uint32_t>(p.tickCount() - lockStartTick) >= lockTimeout) {
    p.lockOwner().store(0);
    lockTimeout = 0;
    lockStartTick = 0;
  }
}

// Waits while another device holds the lock. The callers hold the cross-process mutex that
// an unlock needs, so only the expiry can end the wait from here: it is tested on every poll,
// and a lock that does not lapse in time (another process's, whose limit lives there, or one
// without a limit) gives up the exchange after kLockWaitLimitMs instead of waiting forever.
bool WaitForLock(TokenDevice* device) {
  platform::Platform& p = platform::current();
  const auto self = reinterpret_cast<std::uintptr_t>(device);
  const std::uint32_t start = p.tickCount();
  for (;;) {
    const std::uintptr_t owner = p.lockOwner().load();
    if (owner == 0 || owner == self) return true;
    ExpireLock();
    if (p.lockOwner().load() == 0) return true;
    if (static_cast<std::uint32_t>(p.tickCount() - start) >= kLockWaitLimitMs) return false;
    p.sleepMs(1);
  }
}

// Holds exchangeBusy for its scope. Taken with compare-and-exchange so that two processes (or
// KAVU_Clear, which runs outside the mutex) never both see it free.
class BusyHold {
public:
  BusyHold() : busy_(platform::current().exchangeBusy()) {
    for (;;) {
      std::uint32_t expected = 0;
      if (busy_.compare_exchange_strong(expected, 1)) return;
      platform::current().sleepMs(1);
    }
  }
  ~BusyHold() { busy_.store(0); }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;

private:
  std::atomic<std::uint32_t>& busy_;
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
  if (relayMode == 0) {
    BusyHold busy;
    if (device->driveHandle == platform::kNoDriveHandle) return kTransportFailed;
    if (!ScsiSendCommand(device->driveHandle, SendCommandBlock(header), sendData.data(),
                         static_cast<std::uint32_t>(sendData.size()))) {
      return kTransportFailed;
    }
    if (!ScsiReceiveAnswer(device->driveHandle, ReceiveCommandBlock(), received->data(), &length)) {
      return kTransportFailed;
    }
  } else {
    BusyHold busy;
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
                       SealVariant variant) {
  if (answer != nullptr) answer->clear();
  if (command.payload().size() > 0xFFFF) return kTransportFailed;

  if (variant == SealVariant::kSealed) ExpireLock();
  if (!WaitForLock(device)) return kTimeOut;
  if (variant == SealVariant::kExchange) ExpireLock();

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
  return Exchange(device, command, answer, SealVariant::kExchange);
}

std::uint32_t ExchangeApduSealed(TokenDevice* device, const ApduCommand& command, Bytes* answer) {
  return Exchange(device, command, answer, SealVariant::kSealed);
}

} // namespace kavu::transport
