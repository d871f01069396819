// SPDX-License-Identifier: Apache-2.0
// What the application, PIN and file families share: the application rows with their PINs, the
// verified state of each application's PINs, and the rights test. Container and key families
// use the same calls to decide whether a PIN has been verified.
#pragma once

#include "firmware.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavu::softtoken {

// Application statuses (GM/T 0016 codes in the low byte).
namespace status {
inline constexpr std::uint16_t kPinIncorrect = 0x0024;
inline constexpr std::uint16_t kPinLocked = 0x0025;
inline constexpr std::uint16_t kPinLengthRange = 0x0027;
inline constexpr std::uint16_t kUserTypeInvalid = 0x002A;
inline constexpr std::uint16_t kApplicationExists = 0x002C;
inline constexpr std::uint16_t kNotLoggedIn = 0x002D;
inline constexpr std::uint16_t kApplicationNotExists = 0x002E;
inline constexpr std::uint16_t kFileExists = 0x002F;
inline constexpr std::uint16_t kFileNotExists = 0x0031;
} // namespace status

inline constexpr std::uint8_t kAdminPin = 0;
inline constexpr std::uint8_t kUserPin = 1;
inline constexpr std::size_t kPinBlockSize = 16;
// Tries left travel in four bits of the status.
inline constexpr std::uint32_t kMaxPinRetries = 15;

struct PinRecord {
  Key key{}; // the first 16 bytes of SHA-1 over the PIN block; the PIN itself is not kept
  std::uint32_t maxRetries = 0;
  std::uint32_t remaining = 0;
  bool isDefault = true;
};

struct ApplicationRow {
  std::uint16_t id = 0; // the opaque identifier handed to the host
  Bytes name;
  std::uint32_t createFileRights = 0;
  std::array<PinRecord, 2> pins; // administrator, user
};

// The application's identifier as the host sends it in command data (least significant byte
// first), or nothing when the data are too short to hold it.
std::optional<std::uint16_t> IdentifierInData(std::span<const std::uint8_t> data);
// The identifier as the file commands carry it: P1 the high byte, P2 the low byte.
inline std::uint16_t IdentifierInParameters(const Command& command) {
  return static_cast<std::uint16_t>(command.p2 | (command.p1 << 8));
}

std::optional<ApplicationRow> FindApplication(Store& store, std::uint16_t id);
void SavePin(Store& store, std::uint16_t id, std::uint8_t type, const PinRecord& pin);

// A little-endian 32-bit number at `at`; the caller has checked the length.
std::uint32_t U32At(std::span<const std::uint8_t> data, std::size_t at);
// The list form of names: each followed by a NUL, and one more NUL after the last (an empty
// list is two NULs).
Bytes NameList(std::span<const Bytes> names);
// The same for the first column of every row of `rows`.
Bytes NameList(Statement& rows);

// Bytes as text for `show`, with anything unprintable as '?'.
std::string Printable(const Bytes& bytes);

// The PIN key of a 16-byte PIN block.
Key PinKeyOfBlock(std::span<const std::uint8_t> block);

// Verified PINs, per application; lost with power like a real token's RAM.
bool PinVerified(Context& ctx, std::uint16_t id, std::uint8_t type);
void SetPinVerified(Context& ctx, std::uint16_t id, std::uint8_t type, bool verified);
void ClearSecurityState(Context& ctx, std::uint16_t id);

// Whether the verified PINs of the application satisfy a GM/T 0016 rights value: anyone
// (0xFF), the administrator (bit 0x01), the user (bit 0x10); never for 0.
bool RightsSatisfied(Context& ctx, std::uint16_t id, std::uint32_t rights);

// Removes the application's files (the file family's rows).
void DeleteApplicationFiles(Store& store, std::uint16_t id);

} // namespace kavu::softtoken
