// SPDX-License-Identifier: Apache-2.0
// Built only where the software token is (the test support library links it when it exists).
#if __has_include("soft_token.h")

#include "secret_registry.h"

#include "trace.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <openssl/sha.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kavu::test {
namespace {

using Span = std::span<const std::uint8_t>;

std::mutex fileMutex;

const char* SecretsFile() {
  const char* path = std::getenv("KAVU_TEST_SECRETS");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

// The test a secret belongs to: its process and its name.
std::string CurrentTest() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                     : std::string("-");
  return std::to_string(getpid()) + ":" + name;
}

void AppendLine(const char* path, const std::string& line) {
  std::lock_guard<std::mutex> hold(fileMutex);
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// "S test hex" for a secret, "P test hex" for bytes the test also hands over as plain data.
void Append(Span run, std::size_t least, char kind = 'S') {
  const char* path = SecretsFile();
  if (path == nullptr || run.size() < least) return;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string line = std::string(1, kind) + " " + CurrentTest() + " ";
  for (std::uint8_t b : run) {
    line += kDigits[b >> 4];
    line += kDigits[b & 0x0F];
  }
  line += '\n';
  AppendLine(path, line);
}

// Marks where each test starts in the traces of a recorded run, so that a secret is looked
// for in the lines of its own test: tests share data that one of them keeps secret and
// another hands over in the clear.
class TestMarks : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    if (SecretsFile() == nullptr) return;
    for (const char* variable : {"KAVU_SKF_TRACE", "KAVU_SOFTTOKEN_TRACE"}) {
      const char* path = std::getenv(variable);
      if (path != nullptr && path[0] == '/') AppendLine(path, "#test " + CurrentTest() + "\n");
    }
  }
};

const bool marksAdded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestMarks);
  return true;
}();

// Bytes [from, from + n) of `data`, or as many of them as there are.
Span Field(Span data, std::size_t from, std::size_t n = SIZE_MAX) {
  if (from >= data.size()) return {};
  return data.subspan(from, std::min(n, data.size() - from));
}

// The PIN key of a 16-byte PIN block: what the host encrypts the challenge under and what seals
// a PIN change.
void RecordPinKey(Span block) {
  if (block.size() != 16) return;
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(block.data(), block.size(), digest.data());
  RecordSecret(Span(digest.data(), 16));
}

std::uint32_t U32At(Span data, std::size_t at) {
  if (at + 4 > data.size()) return 0;
  return data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
         static_cast<std::uint32_t>(data[at + 3]) << 24;
}

} // namespace

bool RecordingSecrets() {
  return SecretsFile() != nullptr;
}

softtoken::ExecutionObserver SuiteObserver() {
  const char* to = std::getenv("KAVU_SOFTTOKEN_TRACE");
  // One trace for every token of the process, as one daemon has.
  static const std::shared_ptr<softtoken::TokenTrace> trace =
      to != nullptr && *to != '\0' ? std::make_shared<softtoken::TokenTrace>(to) : nullptr;
  const bool recording = RecordingSecrets();
  if (!recording && !trace) return nullptr;
  return [recording](const softtoken::Executed& e) {
    if (recording) RecordSecretsOf(e);
    if (trace) (*trace)(e);
  };
}

void RecordSecret(Span secret) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= secret.size(); ++i) {
    if (i == secret.size() || secret[i] == 0) {
      Append(secret.subspan(start, i - start), kMinSecret);
      start = i + 1;
    }
  }
}

void RecordSecret(std::string_view text) {
  Append(Span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kMinTextSecret);
}

void RecordPin(std::string_view pin) {
  if (!RecordingSecrets()) return;
  RecordSecret(pin);
  std::array<std::uint8_t, 16> block{};
  std::copy_n(pin.begin(), std::min(pin.size(), block.size()), block.begin());
  RecordPinKey(block);
}

void RecordToolSecrets(std::string_view command) {
  if (!RecordingSecrets()) return;
  std::istringstream words{std::string(command)};
  std::string option;
  for (std::string word; words >> word;) {
    std::erase(word, '\'');
    const std::size_t equals = word.find('=');
    std::string value;
    if (word.starts_with("--") && equals != std::string::npos) {
      value = word.substr(equals + 1);
      word.resize(equals);
    } else if (!option.empty()) {
      value = word;
    }
    if (!value.empty()) {
      if (option == "--key" || word == "--key") {
        if (value.size() == 32 &&
            value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
          std::array<std::uint8_t, 16> key{};
          for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(std::stoi(value.substr(2 * i, 2), nullptr, 16));
          RecordSecret(key);
        }
      } else {
        RecordPin(value);
      }
      option.clear();
      continue;
    }
    const bool secretOption = word == "--pin" || word == "--new-pin" || word == "--admin-pin" ||
                              word == "--user-pin" || word == "--key";
    option = secretOption ? word : std::string();
  }
}

void RecordSecretsOf(const softtoken::Executed& e) {
  const Span data(e.command.data);
  const Span answer(e.response.data);
  // An RSA key's sizes from its bit length: the modulus, and each CRT value.
  auto rsaN = [](std::uint32_t bits) { return static_cast<std::size_t>(bits / 8); };
  // What holds no secret is plain data: the same bytes elsewhere are not a leak.
  bool secretData = true;
  bool secretAnswer = true;
  switch (e.command.ins) {
  case 0x10: // device authentication: the response to the challenge
    RecordSecret(data);
    break;
  case 0x16: // change PIN: identifier, the new PIN's block
  case 0x1A: // unblock PIN: identifier, the new user PIN's block
    RecordPinKey(Field(data, 2, 16));
    [[fallthrough]];
  case 0x12: // new device-authentication key, after two zero bytes
  case 0x18: // verify PIN: identifier, the response
    RecordSecret(Field(data, 2, 16));
    break;
  case 0xE4: // device initialisation: two zero bytes, the record; its transport key at 194
    RecordSecret(Field(data, 2 + 194, 16));
    break;
  case 0x20: // create application: name (48), administrator PIN (16), retries, user PIN (16)
    for (std::size_t at : {48, 68}) {
      RecordSecret(Field(data, at, 16));
      RecordPinKey(Field(data, at, 16));
    }
    break;
  case 0xA2: // set session key: the key, then the algorithm
    RecordSecret(Field(data, 0, 16));
    break;
  case 0xA0: // import session key: address, algorithm, length, the wrapped key
    RecordSecret(Field(data, 12));
    break;
  case 0xA8: // encrypt, encrypt final: key address (6), the plaintext
  case 0xAA:
    RecordSecret(Field(data, 6));
    break;
  case 0x5E: { // import wrapped RSA pair: address, algorithm, then two length-counted blobs
    const std::uint32_t wrapped = U32At(data, 8);
    RecordSecret(Field(data, 12, wrapped));
    RecordSecret(Field(data, 12 + wrapped + 4));
    break;
  }
  case 0x72: // import enveloped ECC pair: address, version, algorithm, bits, the private key
    RecordSecret(Field(data, 16, 64));
    break;
  case 0x7A: { // ECC encrypt: bits, X, Y, length, the plaintext
    const std::size_t n = U32At(data, 0) / 8;
    RecordSecret(Field(data, 4 + 2 * n + 4));
    break;
  }
  case 0x7C: // ECC decrypt and sign with an external key: bits, then the private key
  case 0x7E:
    RecordSecret(Field(data, 4, U32At(data, 0) / 8));
    break;
  case 0x86: // with P2 1, Diffie-Hellman: public X, Y (24 each, after the bits), the private key
    secretData = e.command.p2 == 1;
    if (secretData) RecordSecret(Field(data, 56, 24));
    break;
  case 0xD8: { // plain RSA import: address, bits, (two zero bytes,) the values or one part
    const std::size_t n = rsaN(data.size() >= 6 ? data[4] | data[5] << 8 : 0);
    if (e.command.p2 == 0) {
      const std::size_t at = data.size() > 6 && data[6] == 0 && data[7] == 0 ? 8 : 6;
      RecordSecret(Field(data, at + n + 4)); // after the modulus and the exponent
    } else if (e.command.p2 >= 2) {
      RecordSecret(Field(data, 8)); // the private exponent, or the CRT values
    }
    break;
  }
  case 0xE8: { // RSA with an external private key: bits, n, e, d, CRT values, length, input
    const std::size_t n = rsaN(U32At(data, 0));
    const std::size_t key = n + 5 * (n / 2);
    RecordSecret(Field(data, 4 + n + 4, key));
    RecordSecret(Field(data, 4 + n + 4 + key + 4)); // the input may be a plaintext
    break;
  }
  case 0xEA: { // RSA with an external public key: bits, n, e, length, the input
    const std::size_t n = rsaN(U32At(data, 0));
    RecordSecret(Field(data, 4 + n + 4 + 4));
    break;
  }
  default:
    secretData = false;
    break;
  }
  if (!secretData) Append(data, kMinSecret, 'P');
  if (e.response.status != 0) return;
  switch (e.command.ins) {
  case 0x52: { // external RSA pair: n, e, then d and the CRT values
    const std::size_t n = rsaN(data.size() >= 2 ? data[0] | data[1] << 8 : 0);
    RecordSecret(Field(answer, n + 4));
    break;
  }
  case 0xE0: { // external ECC pair: bits, X, Y, the private key
    const std::size_t n = U32At(answer, 0) / 8;
    RecordSecret(Field(answer, 4 + 2 * n, n));
    break;
  }
  case 0x5A: // session keys wrapped for another key
  case 0x78:
  case 0x5C: // plaintexts and private-key results
  case 0x7C:
  case 0x7D:
  case 0xB0:
  case 0xB2:
  case 0xE8:
    RecordSecret(answer);
    break;
  case 0x86:
    secretAnswer = e.command.p2 == 1;
    if (secretAnswer) RecordSecret(answer); // the shared point
    break;
  case 0x50: // random bytes (a challenge, or what becomes a session key) and primes are not
  case 0x06: // plain data: a key made of them is looked for wherever it appears
    break;
  default:
    secretAnswer = false;
    break;
  }
  if (!secretAnswer) Append(answer, kMinSecret, 'P');
}

} // namespace kavu::test

#endif
