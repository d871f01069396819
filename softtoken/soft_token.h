// SPDX-License-Identifier: Apache-2.0
// A software token behind the SCSI commands a token drive answers: a standard INQUIRY (vendor
// "Kavu"), EF 01 to take a command (header in the CDB, data from the data-out phase) and EF 02
// to return the status (least significant byte first) and data of the command taken last.
// Anything else fails like an unknown SCSI command. Safe to call from several threads: one
// command runs at a time.
#pragma once

#include "firmware.h"
#include "store.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavu::softtoken {

enum class ScsiDirection : std::uint8_t { kDataOut = 0, kDataIn = 1, kNone = 2 };

struct ScsiRequest {
  std::span<const std::uint8_t> cdb{};
  ScsiDirection direction = ScsiDirection::kNone;
  std::uint32_t transferLength = 0;        // requested (data-in) or carried (data-out)
  std::span<const std::uint8_t> dataOut{}; // the data-out bytes
};

struct ScsiResult {
  bool success = false;        // false: refused like an unknown or malformed SCSI command
  std::uint8_t scsiStatus = 0; // 0 GOOD, 2 CHECK CONDITION
  Bytes sense{};               // fixed-format sense data with CHECK CONDITION
  Bytes dataIn{};              // at most the transfer length
};

inline constexpr std::uint8_t kScsiGood = 0x00;
inline constexpr std::uint8_t kScsiCheckCondition = 0x02;

struct TokenOptions {
  std::string storePath{}; // empty: the token lives in memory
  Store::Mode mode = Store::Mode::kCreateOrOpen;
  // Used only when the store holds no token yet.
  std::optional<std::string> serial{}; // default: 16 random hex digits
  std::optional<std::string> label{};
  std::optional<Key> devAuthKey{}; // default: the build's default device-authentication key
  // A test aid: the family whose answers come out wrong (Firmware::corruptAnswersOf).
  std::optional<std::string> corruptFamily{};
  // A test aid: commands answered with success but not carried out (Firmware::ignoreCommand).
  std::vector<std::uint8_t> ignoredCommands{};
};

class SoftToken {
public:
  // Throws StoreError when the store cannot be opened, std::invalid_argument for an empty
  // serial number or a serial number or label longer than its field.
  explicit SoftToken(TokenOptions options = {});

  ScsiResult execute(const ScsiRequest& request);
  // The firmware alone: header and data in, status and data out.
  Bytes transmit(std::span<const std::uint8_t> apdu);
  // The token loses power: challenge, authentication, sessions and the pending answer go.
  void powerCycle();
  // Called after every command the firmware answers (see Firmware::observe).
  void observe(ExecutionObserver observer);

  // True when this token's device record was created by the constructor.
  bool created() const { return created_; }
  DeviceRecord device();
  Store& store() { return *store_; }
  // The volatile state; lock with lock() when another thread may run commands meanwhile.
  VolatileState& state() { return state_; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

private:
  ScsiResult inquiry(const ScsiRequest& request);
  ScsiResult takeCommand(const ScsiRequest& request);
  ScsiResult giveAnswer(const ScsiRequest& request);

  std::mutex mutex_;
  std::unique_ptr<Store> store_;
  Firmware firmware_;
  VolatileState state_;
  std::optional<Bytes> answer_; // status and data of the command taken last
  bool created_ = false;
};

} // namespace kavu::softtoken
