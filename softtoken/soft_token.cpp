// SPDX-License-Identifier: Apache-2.0
#include "soft_token.h"

#include "device_record.h"

#include <algorithm>
#include <kavu_settings.h>
#include <stdexcept>

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kOpVendor = 0xEF;
constexpr std::uint8_t kVendorSend = 0x01;
constexpr std::uint8_t kVendorReceive = 0x02;
constexpr std::size_t kVendorCdbSize = 10;
constexpr std::size_t kInquiryCdbSize = 6;

// Additional sense codes with sense key ILLEGAL REQUEST.
constexpr std::uint8_t kAscInvalidOpcode = 0x20;
constexpr std::uint8_t kAscInvalidField = 0x24;

ScsiResult CheckCondition(std::uint8_t asc) {
  ScsiResult r;
  r.success = false;
  r.scsiStatus = kScsiCheckCondition;
  r.sense.assign(18, 0);
  r.sense[0] = 0x70; // current error, fixed format
  r.sense[2] = 0x05; // ILLEGAL REQUEST
  // Counts the bytes after this one: 18 in all, less the first 8.
  r.sense[7] = 10;   // additional length
  r.sense[12] = asc;
  return r;
}

ScsiResult Good(Bytes data, std::uint32_t transferLength) {
  ScsiResult r;
  r.success = true;
  r.scsiStatus = kScsiGood;
  if (data.size() > transferLength) data.resize(transferLength);
  r.dataIn = std::move(data);
  return r;
}

// Cuts text longer than width and pads shorter text with spaces. It writes in place, so out must
// already hold offset + width bytes.
void PutText(Bytes& out, std::size_t offset, std::string_view text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
  }
}

Bytes ToBytes(const std::string& text, std::size_t limit, const char* what) {
  if (text.size() > limit) {
    throw std::invalid_argument(std::string(what) + " is longer than " + std::to_string(limit) +
                                " bytes");
  }
  return Bytes(text.begin(), text.end());
}

std::string RandomSerial(Context& ctx) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string serial;
  // Eight bytes give sixteen digits, high half first: 0x3F becomes "3F".
  for (std::uint8_t b : ctx.random(8)) {
    serial.push_back(kDigits[b >> 4]);
    serial.push_back(kDigits[b & 0xF]);
  }
  return serial;
}

} // namespace

SoftToken::SoftToken(TokenOptions options) {
  // A serial number names the token (clients pick a token by it): an empty one is a mistake,
  // refused before any store is made.
  if (options.serial && options.serial->empty()) {
    throw std::invalid_argument("the serial number is empty");
  }
  if (options.corruptFamily) firmware_.corruptAnswersOf(*options.corruptFamily);
  for (std::uint8_t ins : options.ignoredCommands)
    firmware_.ignoreCommand(ins);
  store_ = Store::Open(options.storePath, options.mode);
  for (const Family* family : AllFamilies())
    store_->migrate(family->name, family->schema);
  DeviceRecord existing;
  if (LoadDevice(*store_, &existing)) return;
  if (options.mode == Store::Mode::kReadOnly) throw StoreError("store holds no token");

  Context ctx(*store_, state_);
  DeviceRecord device = DefaultDevice();
  device.serial = ToBytes(options.serial ? *options.serial : RandomSerial(ctx), kSerialSize,
                          "the serial number");
  if (options.label) device.label = ToBytes(*options.label, kLabelSize, "the label");
  const auto& devAuth = settings::kDefaultDevAuthKey;
  std::copy(std::begin(devAuth), std::end(devAuth), device.devAuthKey.begin());
  if (options.devAuthKey) device.devAuthKey = *options.devAuthKey;
  const auto& transport = settings::kInitialTransportKey;
  std::copy(std::begin(transport), std::end(transport), device.transportKey.begin());
  Store::Transaction transaction(*store_);
  SaveDevice(*store_, device);
  transaction.commit();
  created_ = true;
}

ScsiResult SoftToken::execute(const ScsiRequest& request) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (request.cdb.empty()) return CheckCondition(kAscInvalidOpcode);
  switch (request.cdb[0]) {
  case kOpInquiry:
    return inquiry(request);
  case kOpVendor:
    // takeCommand() copies CDB bytes 2 to 9 without a check of its own, so shorter CDBs must stop
    // here.
    if (request.cdb.size() < kVendorCdbSize) return CheckCondition(kAscInvalidField);
    if (request.cdb[1] == kVendorSend) return takeCommand(request);
    if (request.cdb[1] == kVendorReceive) return giveAnswer(request);
    return CheckCondition(kAscInvalidField);
  default:
    return CheckCondition(kAscInvalidOpcode);
  }
}

ScsiResult SoftToken::inquiry(const ScsiRequest& request) {
  // Standard data only; vital product data pages are not offered.
  if (request.cdb.size() < kInquiryCdbSize || (request.cdb[1] & 0x01) != 0 ||
      request.direction != ScsiDirection::kDataIn) {
    return CheckCondition(kAscInvalidField);
  }
  Bytes data(36, 0);
  data[0] = 0x05; // CD-ROM, as the token's drive shows itself
  data[1] = 0x80; // removable medium
  data[2] = 0x05; // SPC-3
  data[3] = 0x02; // response data format
  // The additional length leaves out the first five bytes: 36 - 5 = 31. It stays 31 when the reply
  // is cut below.
  data[4] = static_cast<std::uint8_t>(data.size() - 5);
  PutText(data, 8, "Kavu", 8);
  PutText(data, 16, "SoftToken", 16);
  PutText(data, 32, "0100", 4);
  // The allocation length is big-endian: bytes 00 24 mean 36. Good() cuts again at the transfer
  // length, so the smaller of the two decides.
  std::size_t allocation = (request.cdb[3] << 8) | request.cdb[4];
  if (data.size() > allocation) data.resize(allocation);
  return Good(std::move(data), request.transferLength);
}

ScsiResult SoftToken::takeCommand(const ScsiRequest& request) {
  if (request.direction == ScsiDirection::kDataIn) return CheckCondition(kAscInvalidField);
  // The header as the CDB carries it, then the data-out bytes; the firmware answers a Lc that
  // disagrees with the data with a status of its own.
  Bytes apdu(request.cdb.begin() + 2, request.cdb.begin() + kVendorCdbSize);
  if (request.direction == ScsiDirection::kDataOut) {
    // The stated length may differ from the bytes supplied; the smaller one keeps the copy inside
    // dataOut.
    std::size_t n = std::min<std::size_t>(request.dataOut.size(), request.transferLength);
    apdu.insert(apdu.end(), request.dataOut.begin(), request.dataOut.begin() + n);
  }
  answer_ = firmware_.execute(*store_, state_, apdu);
  // GOOD means only that the command was taken. A refusal by the firmware is part of answer_ and
  // shows when the host fetches it.
  return Good({}, 0);
}

ScsiResult SoftToken::giveAnswer(const ScsiRequest& request) {
  if (request.direction != ScsiDirection::kDataIn) return CheckCondition(kAscInvalidField);
  if (!answer_) {
    Bytes refused = {static_cast<std::uint8_t>(status::kNoCommand),
                     static_cast<std::uint8_t>(status::kNoCommand >> 8)};
    return Good(std::move(refused), request.transferLength);
  }
  // The answer is copied, not used up, so a host can read it again with a larger transfer length
  // until the next command or a power cycle.
  return Good(*answer_, request.transferLength);
}

// Shares the store and volatile state with execute() but leaves answer_ alone, so a later EF 02
// still returns the last command sent through SCSI.
Bytes SoftToken::transmit(std::span<const std::uint8_t> apdu) {
  std::lock_guard<std::mutex> hold(mutex_);
  return firmware_.execute(*store_, state_, apdu);
}

void SoftToken::observe(ExecutionObserver observer) {
  std::lock_guard<std::mutex> hold(mutex_);
  firmware_.observe(std::move(observer));
}

void SoftToken::powerCycle() {
  std::lock_guard<std::mutex> hold(mutex_);
  state_ = VolatileState{};
  // Without this, EF 02 would return an answer from before the power loss instead of kNoCommand.
  answer_.reset();
}

DeviceRecord SoftToken::device() {
  std::lock_guard<std::mutex> hold(mutex_);
  DeviceRecord d;
  if (!LoadDevice(*store_, &d)) throw StoreError("store holds no device");
  return d;
}

} // namespace kavu::softtoken
