// SPDX-License-Identifier: Apache-2.0
// The token firmware: commands (APDUs) in, status and data out, dispatched on INS to one
// handler per command, grouped in families that mirror the library's (device, applications,
// PINs, files, containers, keys, ...).
//
// Adding a family
// ---------------
// 1. Write softtoken/<family>_family.cpp with a table of Handler entries and a function
//    returning its Family:
//
//        namespace kavu::softtoken {
//        namespace {
//        Response GetThing(Context& ctx, const Command& cmd) { ... }
//        const Handler kHandlers[] = {
//            {.ins = 0x30, .run = GetThing},
//            {.ins = 0x32, .run = PutThing, .access = Access::kMutating},
//        };
//        const char* const kSchema[] = {
//            "CREATE TABLE thing(id INTEGER PRIMARY KEY, body BLOB NOT NULL);",  // -> version 1
//        };
//        }  // namespace
//        const Family& ThingFamily() {
//          static const Family family{.name = "thing", .handlers = kHandlers, .schema = kSchema};
//          return family;
//        }
//        }  // namespace kavu::softtoken
//
// 2. Add one line `X(ThingFamily)` to KAVU_SOFTTOKEN_FAMILIES in softtoken/families.cpp.
//
// A handler reads the command (data already verified and decrypted when it came sealed), works
// on the store and the token's state through the Context, and returns a Response. A handler
// marked kMutating runs inside one store transaction, committed only when it returns status 0
// (a refusal or an exception leaves the store as it was). Keep volatile state (verified PINs,
// open sessions, digests in progress) in a struct reached with ctx.volatileState<T>(): it is
// lost when the token loses power, like a real token's RAM. Persistent state lives in the
// family's own tables, created by its schema scripts (append a script to change them; never
// edit a shipped one). Store PIN keys, never PIN text.
//
// Sealed commands (class bit 0x04): the dispatch verifies the MAC against the last challenge,
// removes it, decrypts the data according to the handler's layout and key, and encrypts the
// answer data under the same key (count first). A handler that must only be reached sealed
// sets .sealing = Sealing::kRequired; one whose key is not the transport key sets .sealKey (and
// the key it gives becomes the host's sealing key, VolatileState::hostSealKey).
#pragma once

#include "store.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavu::softtoken {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 16>;

// Answer statuses: the GM/T 0016 code in the low byte (the library reports 0x0A000000 + status).
namespace status {
inline constexpr std::uint16_t kOk = 0x0000;
inline constexpr std::uint16_t kFail = 0x0001;         // refused (device authentication, ...)
inline constexpr std::uint16_t kNotSupported = 0x0004; // unknown INS or class
inline constexpr std::uint16_t kInvalidParam = 0x0006; // P1/P2 or a field value out of range
inline constexpr std::uint16_t kWriteError = 0x0008;   // the store could not keep the change
inline constexpr std::uint16_t kNameLength = 0x0009;
inline constexpr std::uint16_t kNoCommand = 0x000C; // an answer asked for before any command
inline constexpr std::uint16_t kMemory = 0x000E;
inline constexpr std::uint16_t kNoChallenge = 0x000F; // no fresh challenge to verify against
inline constexpr std::uint16_t kDataLength = 0x0010;  // Lc wrong for the command or the data
inline constexpr std::uint16_t kBadMac = 0x001F;      // sealed command: MAC wrong or missing
inline constexpr std::uint16_t kNoRoom = 0x0030;
} // namespace status

// One command as the firmware sees it.
struct Command {
  std::uint8_t cla = 0x80;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::uint16_t le = 0;
  // The Lc data bytes; for a sealed command the verified and decrypted data without the MAC.
  Bytes data{};
  bool sealed = false;
  std::size_t lc() const { return data.size(); }
};

struct Response {
  std::uint16_t status = status::kOk;
  Bytes data{}; // only sent when status is 0

  static Response Ok(Bytes data = {}) { return Response{status::kOk, std::move(data)}; }
  static Response Error(std::uint16_t s) { return Response{s, {}}; }
};

// Field widths of the device information answer.
inline constexpr std::size_t kManufacturerSize = 64;
inline constexpr std::size_t kIssuerSize = 64;
inline constexpr std::size_t kLabelSize = 32;
inline constexpr std::size_t kSerialSize = 32;
inline constexpr std::size_t kDevInfoSize = 286;

// The token's persistent device record (table `device`, one row).
struct DeviceRecord {
  std::uint8_t version[2] = {1, 0};
  Bytes manufacturer{}; // at most the field width; padded with NULs in the answer
  Bytes issuer{};
  Bytes label{};
  Bytes serial{};
  std::uint8_t hwVersion[2] = {1, 0};
  std::uint8_t firmwareVersion[2] = {1, 0};
  std::uint32_t algSymCap = 0;
  std::uint32_t algAsymCap = 0;
  std::uint32_t algHashCap = 0;
  std::uint32_t devAuthAlgId = 0;
  std::uint32_t totalSpace = 0;
  std::uint32_t maxEccBufferSize = 0;
  std::uint32_t maxBufferSize = 0;
  Key devAuthKey{};
  Key transportKey{};
  Bytes initExtra{}; // the last 18 bytes of the initialisation record, kept as written
};

// State lost when the token loses power.
// The key of per-type state (a family's volatile state, an operation on a session key). Not
// typeid: libstdc++ compares type names, so under clang two types of one name in the anonymous
// namespaces of two files would share a slot. Each file's instantiation for its own type has a
// tag of its own.
using StateKey = const void*;
template <class T> StateKey StateKeyOf() {
  static char tag;
  return &tag;
}

struct VolatileState {
  // The challenge block (up to 16 bytes of the last challenge or random answer, then zeros),
  // until a command verifies against it.
  std::optional<Key> challenge{};
  bool devAuthPassed = false;
  // Set by a successful device authentication and used up by the next key change: every change
  // of the device-authentication key needs a proof of the current key of its own.
  bool keyChangeAllowed = false;
  // The key of the last sealed command that went under a key of its handler's choosing (PIN
  // change, unblock, key change). A host keeps sealing with that key afterwards, so commands
  // sealed under the transport key are taken under it too.
  std::optional<Key> hostSealKey{};
  std::unordered_map<StateKey, std::shared_ptr<void>> families{};
};

class Context {
public:
  Context(Store& store, VolatileState& state) : store_(store), state_(state) {}

  Store& store() { return store_; }
  VolatileState& state() { return state_; }

  DeviceRecord device();
  void saveDevice(const DeviceRecord& record);

  // Gives the challenge block and forgets it: each challenge is good for one verification.
  std::optional<Key> takeChallenge();
  bool devAuthPassed() const { return state_.devAuthPassed; }

  // Bytes from the system's random generator.
  Bytes random(std::size_t n);

  // Free space: the device's total less what the families report using.
  std::uint32_t freeSpace();

  // A family's volatile state, created on first use.
  template <class T> T& volatileState() {
    auto& slot = state_.families[StateKeyOf<T>()];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

private:
  Store& store_;
  VolatileState& state_;
};

enum class Access {
  kReadOnly, // no transaction
  kMutating, // one transaction, committed only on status 0
};

enum class Sealing {
  kOptional, // plain or sealed
  kRequired, // a plain command is refused with kBadMac
};

// Which bytes of a sealed command's data travel encrypted.
enum class SealLayout {
  kWhole,       // all data when their count is a multiple of 16, else none (raw pass-through)
  kSecretBlock, // bytes 2 to 17 (identifier in clear, then a 16-byte secret); at least 18
};

// The key a sealed command is verified and decrypted with; status non-zero refuses it.
struct SealKey {
  std::uint16_t status = status::kOk;
  Key key{};
};
// `command` holds the header and the data as received (still sealed, MAC included).
using SealKeyChooser = SealKey (*)(Context& ctx, const Command& command);

// What the token's trace (serve --trace) leaves out of a command: `length` bytes of its data
// from `from` (0: to the end) when P2 is `p2` (-1: any P2), and with `answer` all of the answer
// data; each as its length only. The data and answer of a sealed command are left out whole.
struct TraceSecrets {
  const char* data = nullptr; // what the secret bytes are; nullptr: none
  std::uint16_t from = 0;
  std::uint16_t length = 0;
  const char* answer = nullptr;
  std::int16_t p2 = -1;
};

struct Handler {
  std::uint8_t ins = 0;
  Response (*run)(Context& ctx, const Command& command) = nullptr;
  Access access = Access::kReadOnly;
  Sealing sealing = Sealing::kOptional;
  SealLayout layout = SealLayout::kWhole;
  SealKeyChooser sealKey = nullptr; // nullptr: the transport key
  TraceSecrets secrets{};
};

struct Family {
  const char* name = "";
  std::span<const Handler> handlers{};
  std::span<const char* const> schema{}; // migration scripts, see store.h
  // Prints the family's contents for `kavu-softtoken show` (names and sizes, never secrets).
  void (*show)(Store& store, std::ostream& out) = nullptr;
  // Adds the same to the object printed by `kavu-softtoken show --json`, under keys of its own
  // that stay stable (softtoken/README.md lists them).
  void (*describe)(Store& store, nlohmann::json& out) = nullptr;
  // Bytes of token storage the family's objects take (for FreeSpace).
  std::uint32_t (*usedSpace)(Store& store) = nullptr;
};

// Every family of this build, in the order of families.cpp.
std::span<const Family* const> AllFamilies();

// The device's total space less what the families of this build report using.
std::uint32_t FreeSpace(Store& store);

// One command the firmware answered, as the token's trace sees it.
struct Executed {
  const Command& command;   // unsealed when it came sealed and its MAC held
  const Handler* handler;   // nullptr: no handler for the INS
  const Family* family;     // the handler's family
  const Response& response; // the answer as it goes out (sealed when the command was)
  std::chrono::steady_clock::duration took;
};
using ExecutionObserver = std::function<void(const Executed&)>;

// Runs one command: the seal check, the handler (in a transaction when it mutates), the
// answer sealing. Never throws: failures become statuses.
class Firmware {
public:
  // Throws std::logic_error when two handlers claim the same INS.
  explicit Firmware(std::span<const Family* const> families = AllFamilies());

  // Called after every command (the token's trace, the tests' record of secrets).
  void observe(ExecutionObserver observer) { observer_ = std::move(observer); }

  // `apdu`: the 8-byte header (CLA INS P1 P2, Lc and Le least significant byte first) and the
  // data as carried. Returns the answer: status (least significant byte first), then data.
  Bytes execute(Store& store, VolatileState& state, std::span<const std::uint8_t> apdu) const;
  Response execute(Store& store, VolatileState& state, const Command& command) const;

  const Handler* handler(std::uint8_t ins) const { return table_[ins]; }

  // A test aid, off unless asked for: every successful answer that carries data of the named
  // family's commands leaves with the lowest bit of its last byte flipped, so that a client's
  // self-test can be shown to catch a token that answers wrongly. Throws std::invalid_argument
  // for a family this build does not have.
  void corruptAnswersOf(const std::string& family);
  // A test aid, off unless asked for: the command with this INS is taken (sealing checked as
  // usual) and answered with success, but its handler does not run, so that a client can be
  // shown to catch a token that reports work it has not done.
  void ignoreCommand(std::uint8_t ins) { ignored_[ins] = true; }

private:
  // The work of execute; `seen` receives the command as the handler saw it.
  Response run(Store& store, VolatileState& state, const Command& input, Command* seen) const;

  std::array<const Handler*, 256> table_{};
  std::array<const Family*, 256> families_{};
  ExecutionObserver observer_;
  const Family* corrupted_ = nullptr;
  std::array<bool, 256> ignored_{};
};

// SM4 with OpenSSL, for families that need it (single blocks and ECB runs; sizes multiple of 16).
Bytes Sm4EcbEncrypt(const Key& key, std::span<const std::uint8_t> data);
Bytes Sm4EcbDecrypt(const Key& key, std::span<const std::uint8_t> data);

} // namespace kavu::softtoken
