// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: a front-to-back reader of the input, and for the targets that
// answer the library's commands, an in-memory software token behind drive E whose answers the
// input may replace, and a session of library handles that is opened on demand and closed at
// the end of every input.
//
// Input of the answer targets: two bytes (least significant first) give the length of the
// script, the part that chooses the exports and their arguments; the rest chooses, answer by
// answer, whether the token's own answer goes back or one made or spoilt from the input. Once
// the answer part is used up, the token answers for itself, so a script alone runs as a
// program against a real token would.
#pragma once

#include "fake_platform.h"
#include "skf.h"
#include "soft_token.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavu::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Reads the input front to back; past its end every read gives zeros.
class Input {
public:
  Input() = default;
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit Input(std::span<const std::uint8_t> bytes) : Input(bytes.data(), bytes.size()) {}

  bool empty() const { return pos_ >= size_; }
  std::size_t remaining() const { return empty() ? 0 : size_ - pos_; }
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
  bool flag() { return (u8() & 1) != 0; }
  // 0 to n - 1 (n at most 256).
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : u8() % n; }
  // Up to n bytes, fewer when the input ends first.
  Bytes take(std::size_t n);
  // A length (0 to max) then that many bytes.
  Bytes bytes(std::size_t max) { return take(u16() % (max + 1)); }
  // A NUL-terminated text of up to max characters (NULs inside it are left in).
  std::vector<char> text(std::size_t max);
  // The rest of the input.
  Bytes rest() { return take(remaining()); }

private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
};

// Splits an answer target's input into its script and its answers.
struct ScriptedInput {
  ScriptedInput(const std::uint8_t* data, std::size_t size);
  Input script;
  Input answers;
};

// The answer the token would give, or another made from the input: cut, extended, a byte
// changed, a refusal status, hostile data of any length, a failed pass-through.
kavu::test::ScsiReply SpoilAnswer(Input& in, kavu::test::ScsiReply real,
                                  const kavu::test::ScsiRequest& request);

// Clears the library's process-wide state (transport key, relay mode, lock, application
// table, PIN failure memory), so that every input starts alike.
void ResetLibraryState();

// The fake platform with a software token in memory behind drive E (serial "FUZZ"). Every
// INQUIRY and EF 01 goes to the token; every EF 02 answer passes SpoilAnswer first.
class ScriptedToken {
public:
  explicit ScriptedToken(Input& answers);
  ~ScriptedToken();
  ScriptedToken(const ScriptedToken&) = delete;
  ScriptedToken& operator=(const ScriptedToken&) = delete;

  kavu::test::FakePlatform& fake() { return *fake_; }
  softtoken::SoftToken& token() { return *token_; }

private:
  kavu::test::FakePlatformScope fake_;
  std::shared_ptr<softtoken::SoftToken> token_;
};

inline constexpr char kAdminPin[] = "admin-1234";
inline constexpr char kUserPin[] = "user-5678";

// The library handles one input works with: the device, an application "APP", a container
// "CON" and the key, hash, MAC and agreement handles made on the way. Each is opened the first
// time it is asked for (a failed open is tried again at the next ask); all are closed by the
// destructor in the right order.
class Session {
public:
  explicit Session(Input& script);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Input& in() { return in_; }
  DEVHANDLE dev();        // SKF_ConnectDev("FUZZ")
  HAPPLICATION app();     // device authentication, create or open "APP"
  HCONTAINER container(); // the user PIN verified, create or open "CON"
  void verifyUser();      // SKF_VerifyPIN with the user PIN
  // Keeps a handle of SKF_CloseHandle's kind until the end; nullptr is ignored.
  void keep(HANDLE handle);
  // One of the kept handles, chosen by the input (nullptr when there is none).
  HANDLE handle();
  // Takes one of the kept handles out of the session (the caller closes it).
  HANDLE release();
  // Lets go of an application (the caller closes it); the container goes with it.
  void dropApp();
  void dropContainer();

  // Blobs a target keeps from one export for the next (key pairs, public keys), by slot.
  std::map<int, Bytes> blobs;

private:
  Input& in_;
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
  HCONTAINER container_ = nullptr;
  std::vector<HANDLE> handles_;
};

// An action of an answer target: one export or a short sequence of them.
using Action = std::function<void(Session&)>;

// Runs up to `maxSteps` actions chosen by the script (one byte each, modulo the table size).
void RunActions(Session& session, std::span<const Action> actions, int maxSteps = 24);

// The whole of an answer target: a scripted token, a session, the actions.
int RunAnswerTarget(const std::uint8_t* data, std::size_t size, std::span<const Action> actions);

// Aborts (a finding) when `ok` is false.
void Check(bool ok);

// The instruction bytes of the token's command index, and two it does not know.
extern const std::uint8_t kTokenInstructions[78];

// The flags of a command of the families target (see softtoken_families_fuzzer.cpp).
inline constexpr std::uint8_t kIdInParameters = 0x20;
inline constexpr std::uint8_t kSwappedIdInParameters = 0x40;
inline constexpr unsigned kSlotCountShift = 3;

// The id the token hands out in an answer (status first) to a command of instruction `ins`,
// if any: an application's (bytes 8 and 9 of the answer to Open application), or the first two
// data bytes of another success of 2 to 12 data bytes (containers, keys), Get challenge aside.
std::optional<std::array<std::uint8_t, 2>> IdHandedOut(std::uint8_t ins, const Bytes& answer);

// The 16 bytes at `bytes` as a key; the PIN key the host derives (SHA-1 of the PIN block).
softtoken::Key KeyOf(const std::uint8_t* bytes);
softtoken::Key PinKey(const char* pin);

// Arguments the targets choose often.
ULONG SymmetricAlg(Input& in);  // an SGD_ block-cipher identifier, now and then any value
ULONG AsymmetricAlg(Input& in); // SGD_RSA, SGD_SM2_x, the 192-bit curve, any value
ULONG DigestAlg(Input& in);     // SGD_SM3, SGD_SHA1, SGD_SHA256, any value
BLOCKCIPHERPARAM CipherParam(Input& in);
ECCPUBLICKEYBLOB EccPublicKey(Input& in); // bits and coordinates from the input
ECCPRIVATEKEYBLOB EccPrivateKey(Input& in);
RSAPUBLICKEYBLOB RsaPublicKey(Input& in);

} // namespace kavu::fuzz
