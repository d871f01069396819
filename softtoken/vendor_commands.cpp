// SPDX-License-Identifier: Apache-2.0
// Vendor commands: the CD area, clear, RandXN, prime generation, the chip serial number and the
// algorithm self-test. (Random bytes are the challenge command of the device family.)
#include "firmware.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <ostream>
#include <string_view>

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kInsGeneratePrime = 0x06;
constexpr std::uint8_t kInsClear = 0x07;
constexpr std::uint8_t kInsWriteDiscBlock = 0x0A;
constexpr std::uint8_t kInsRandXn = 0x0F;
constexpr std::uint8_t kInsChip = 0xEE;

constexpr std::uint8_t kChipSerial = 0x00; // P2 of the chip command
constexpr std::uint8_t kChipSelfTest = 0x02;

constexpr std::size_t kDiscBlockSize = 2048;
constexpr std::size_t kChipSerialSize = 32;
constexpr std::size_t kMaxCommandData = 3992;
// Primes up to 2048 bits: longer ones would keep the token busy for minutes.
constexpr std::uint16_t kMaxPrimeBytes = 256;

// The CD area keeps every block written, by number; blocks never written read as absent.
Response WriteDiscBlock(Context& ctx, const Command& command) {
  if (command.lc() != kDiscBlockSize) return Response::Error(status::kDataLength);
  const std::int64_t number = command.p1 << 8 | command.p2;
  ctx.store()
      .prepare("INSERT OR REPLACE INTO cd_block(number, data) VALUES(?1, ?2)")
      .bind(1, number)
      .bind(2, command.data)
      .run();
  return Response::Ok();
}

// Clear: the token forgets its security state, as at power-up (challenge, device
// authentication, verified PINs, open sessions). Every selector does the same. The host's
// sealing key is no security state but the host's own: it stays as the host keeps it.
Response Clear(Context& ctx, const Command& command) {
  if (command.lc() != 0) return Response::Error(status::kDataLength);
  std::optional<Key> hostSealKey = ctx.state().hostSealKey;
  ctx.state() = VolatileState{};
  ctx.state().hostSealKey = hostSealKey;
  return Response::Ok();
}

// RandXN: the data are mixed into the random generator, credited with no entropy, so that
// whatever the host sends can only add to it.
Response RandXn(Context&, const Command& command) {
  if (command.lc() > kMaxCommandData) return Response::Error(status::kDataLength);
  if (!command.data.empty()) {
    RAND_add(command.data.data(), static_cast<int>(command.data.size()), 0.0);
  }
  return Response::Ok();
}

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// A probable prime of exactly Le bytes (its top bit set), big-endian.
Response GeneratePrime(Context&, const Command& command) {
  if (command.lc() != 0) return Response::Error(status::kDataLength);
  if (command.le < 2 || command.le > kMaxPrimeBytes) return Response::Error(status::kInvalidParam);
  std::unique_ptr<BIGNUM, BnDeleter> prime(BN_new());
  if (!prime) return Response::Error(status::kMemory);
  if (BN_generate_prime_ex(prime.get(), command.le * 8, 0, nullptr, nullptr, nullptr) != 1) {
    return Response::Error(status::kFail);
  }
  Bytes out(command.le);
  if (BN_bn2binpad(prime.get(), out.data(), static_cast<int>(out.size())) < 0) {
    return Response::Error(status::kFail);
  }
  return Response::Ok(std::move(out));
}

Bytes ChipSerial(Store& store) {
  Statement q = store.prepare("SELECT serial FROM chip WHERE id = 1");
  if (!q.step()) throw StoreError("store holds no chip serial number");
  static const char kDigits[] = "0123456789ABCDEF";
  Bytes text;
  for (std::uint8_t b : q.blob(0)) {
    text.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
    text.push_back(static_cast<std::uint8_t>(kDigits[b & 0xF]));
  }
  text.resize(std::min(text.size(), kChipSerialSize));
  return text;
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

bool Same(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool DigestKnownAnswer(const char* name, std::string_view message, std::string_view digest) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr),
                                                     &EVP_MD_free);
  if (!md) return false;
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), out.data(), &size, md.get(), nullptr) != 1) {
    return false;
  }
  out.resize(size);
  return Same(out, FromHex(digest));
}

// The GB/T 32907 example: the key is also the plaintext.
bool Sm4KnownAnswer() {
  const Bytes plain = FromHex("0123456789abcdeffedcba9876543210");
  Key key{};
  std::copy(plain.begin(), plain.end(), key.begin());
  const Bytes cipher = Sm4EcbEncrypt(key, plain);
  return Same(cipher, FromHex("681edf34d206965e86b3e94f536e4246")) &&
         Same(Sm4EcbDecrypt(key, cipher), plain);
}

// Two draws of the generator must differ.
bool RandomHealth(Context& ctx) {
  return !Same(ctx.random(16), ctx.random(16));
}

Response SelfTest(Context& ctx) {
  const bool passed =
      Sm4KnownAnswer() &&
      DigestKnownAnswer("SM3", "abc",
                        "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0") &&
      DigestKnownAnswer("SHA1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d") &&
      DigestKnownAnswer("SHA256", "abc",
                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") &&
      RandomHealth(ctx);
  return passed ? Response::Ok() : Response::Error(status::kFail);
}

Response Chip(Context& ctx, const Command& command) {
  if (command.lc() != 0) return Response::Error(status::kDataLength);
  if (command.p1 != 0) return Response::Error(status::kInvalidParam);
  switch (command.p2) {
  case kChipSerial: {
    Bytes serial = ChipSerial(ctx.store());
    if (command.le != 0 && command.le < serial.size()) serial.resize(command.le);
    return Response::Ok(std::move(serial));
  }
  case kChipSelfTest:
    return SelfTest(ctx);
  default:
    return Response::Error(status::kInvalidParam);
  }
}

const Handler kHandlers[] = {
    {.ins = kInsGeneratePrime, .run = GeneratePrime},
    {.ins = kInsClear, .run = Clear},
    {.ins = kInsWriteDiscBlock, .run = WriteDiscBlock, .access = Access::kMutating},
    {.ins = kInsRandXn, .run = RandXn},
    {.ins = kInsChip, .run = Chip},
};

const char* const kSchema[] = {
    // version 1: the CD area, and the chip's serial number, made once with the store.
    "CREATE TABLE cd_block(number INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE chip(id INTEGER PRIMARY KEY CHECK (id = 1), serial BLOB NOT NULL);"
    "INSERT INTO chip(id, serial) VALUES(1, randomblob(16));",
};

struct CdArea {
  std::int64_t blocks = 0;
  std::int64_t highest = -1;
};

// Nothing when a store opened read-only from an older build does not have the tables yet.
std::optional<CdArea> CdAreaOf(Store& store) {
  if (store.schemaVersion("vendor") < 1) return std::nullopt;
  Statement q = store.prepare("SELECT count(*), coalesce(max(number), -1) FROM cd_block");
  q.step();
  return CdArea{q.integer(0), q.integer(1)};
}

void ShowVendor(Store& store, std::ostream& out) {
  const std::optional<CdArea> cd = CdAreaOf(store);
  if (!cd) {
    out << "CD area: none\n";
    return;
  }
  out << "CD area: " << cd->blocks << " blocks written (" << cd->blocks * kDiscBlockSize
      << " bytes)";
  if (cd->blocks > 0) out << ", highest block " << cd->highest;
  out << "\n";
  const Bytes serial = ChipSerial(store);
  out << "chip serial number: " << std::string(serial.begin(), serial.end()) << "\n";
}

void DescribeVendor(Store& store, nlohmann::json& out) {
  const std::optional<CdArea> cd = CdAreaOf(store);
  if (!cd) {
    out["cdArea"] = nullptr;
    out["chipSerialNumber"] = nullptr;
    return;
  }
  out["cdArea"] = {{"blocks", cd->blocks},
                   {"bytes", cd->blocks * static_cast<std::int64_t>(kDiscBlockSize)},
                   {"highestBlock", cd->blocks > 0 ? nlohmann::json(cd->highest) : nullptr}};
  const Bytes serial = ChipSerial(store);
  out["chipSerialNumber"] = std::string(serial.begin(), serial.end());
}

} // namespace

const Family& VendorFamily() {
  static const Family family{.name = "vendor",
                             .handlers = kHandlers,
                             .schema = kSchema,
                             .show = ShowVendor,
                             .describe = DescribeVendor};
  return family;
}

} // namespace kavu::softtoken
