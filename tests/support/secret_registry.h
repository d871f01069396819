// SPDX-License-Identifier: Apache-2.0
// The secrets a run of the suite hands over, for the check that the call trace shows none of
// them (tests/trace). Recording is on only while KAVU_TEST_SECRETS names a file: each secret is
// appended to it as a line "S pid:test hex" (the test that used it; each test's start is marked
// in the traces as "#test pid:test"). Bytes a test hands over in the clear go in as
// "P pid:test hex": a test that digests the bytes it also encrypts has not kept them secret.
// Shorter runs than kMinSecret bytes (kMinTextSecret for a text) are left out: in a trace they
// could not be told from other bytes.
//
// What is secret in a command comes from the command formats, written here for the test on
// its own: the library's and the token's trace tables are what it checks.
#pragma once

#include "firmware.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace kavu::test {

inline constexpr std::size_t kMinSecret = 6;
inline constexpr std::size_t kMinTextSecret = 5;

bool RecordingSecrets();
// A binary secret: its runs between zero bytes, each of at least kMinSecret bytes.
void RecordSecret(std::span<const std::uint8_t> secret);
void RecordSecret(std::string_view text);
// A PIN: its text and the key derived from it (the first 16 bytes of the SHA-1 of its 16-byte
// block).
void RecordPin(std::string_view pin);
// What a tool's command line hands over: the values of its PIN and key options (a key also as
// the bytes its hexadecimal stands for).
void RecordToolSecrets(std::string_view command);
// The secrets of one command the software token executed, and of its answer.
void RecordSecretsOf(const softtoken::Executed& executed);
// For the in-process tokens of a traced run of the suite: records their secrets while
// KAVU_TEST_SECRETS is set and traces them like `serve --trace` while KAVU_SOFTTOKEN_TRACE is;
// nullptr when neither is.
softtoken::ExecutionObserver SuiteObserver();

} // namespace kavu::test
