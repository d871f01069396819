// SPDX-License-Identifier: Apache-2.0
#include "firmware.h"

#include "device_record.h"

#include <algorithm>
#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavu::softtoken {
namespace {

// Turns command bytes into answer bytes by way of the one handler registered for the INS. The byte
// form of execute parses the header and calls the Command form, which calls run. There Unseal
// opens a sealed command, RunHandler does the work and SealAnswer encrypts the answer under the
// key that verified the command. The constructor fills the tables indexed by INS, and execution
// only reads them. What lasts between commands is in the store and the VolatileState, where a
// challenge must be waiting before a sealed command can pass.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMacSize = 4;

// Gives exactly as many bytes as it gets. Empty input returns before OpenSSL is called, and a
// length that is not a multiple of 16 throws.
Bytes Sm4Ecb(const Key& key, std::span<const std::uint8_t> data, bool encrypt) {
  if (data.size() % 16 != 0) throw std::invalid_argument("SM4 input is not whole blocks");
  Bytes out(data.size());
  if (data.empty()) return out;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  int n = 0;
  int tail = 0;
  // The chain stops at the first failure but still reaches the free below. Padding is off because
  // OpenSSL would otherwise add a block when encrypting and expect one when decrypting.
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SM4 failed");
  return out;
}

// The 4-byte MAC of a sealed command: SM4 CBC-MAC from the challenge block over the header
// (with Lc as sent) and the data before the MAC, then 0x80 and zeros, over as many blocks as
// the header and data take.
std::array<std::uint8_t, kMacSize> SealMac(const Key& key, const Key& challenge,
                                           std::span<const std::uint8_t> header,
                                           std::span<const std::uint8_t> data) {
  Bytes input(header.begin(), header.end());
  input.insert(input.end(), data.begin(), data.end());
  // The 8 header bytes plus the data, rounded up to blocks: no data gives 23 / 16 = 1 and 9 bytes
  // give 32 / 16 = 2. With 8 bytes the one block is already full, so the resize below cuts the
  // 0x80 off again.
  std::size_t blocks = (data.size() + 23) / 16;
  input.push_back(0x80);
  input.resize(blocks * 16, 0);
  Key state = challenge;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < 16; ++i)
      state[i] ^= input[b * 16 + i];
    Bytes next = Sm4Ecb(key, state, true);
    std::copy(next.begin(), next.end(), state.begin());
  }
  std::array<std::uint8_t, kMacSize> mac{};
  std::copy(state.begin(), state.begin() + kMacSize, mac.begin());
  return mac;
}

// Verifies and opens a sealed command in place; a non-zero status refuses it.
std::uint16_t Unseal(Context& ctx, const Handler& handler, Command& command, Key* answerKey) {
  // Every sealed attempt uses up the challenge, so a refused one cannot be replayed or retried
  // against the same challenge.
  std::optional<Key> challenge = ctx.takeChallenge();
  // The keys the MAC may be under: the handler's own; or the transport key, and the keys a host
  // goes on sealing with after a key change (the default device key, a setting like the
  // transport key) and after its last PIN change or unblock on this token.
  std::vector<Key> keys;
  // Keeps each key once, so that a key present in two roles is tried only once.
  auto add = [&keys](const Key& k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  if (handler.sealKey != nullptr) {
    SealKey choice = handler.sealKey(ctx, command);
    // The chooser's refusal comes before the test for a challenge, so its status wins when both
    // apply.
    if (choice.status != status::kOk) return choice.status;
    add(choice.key);
  } else {
    add(ctx.device().transportKey);
    add(DefaultDevAuthKey());
    if (ctx.state().hostSealKey) add(*ctx.state().hostSealKey);
  }
  if (!challenge) return status::kNoChallenge;
  if (command.data.size() < kMacSize) return status::kBadMac;

  // The data holds at least the MAC here, so this cannot wrap. The MAC covers the length as sent:
  // 16 bytes of data with their MAC go into the header as 20, not 16.
  std::size_t lc = command.data.size() - kMacSize;
  std::uint16_t lcSent = static_cast<std::uint16_t>(command.data.size());
  const std::uint8_t header[kHeaderSize] = {command.cla,
                                            command.ins,
                                            command.p1,
                                            command.p2,
                                            static_cast<std::uint8_t>(lcSent),
                                            static_cast<std::uint8_t>(lcSent >> 8),
                                            static_cast<std::uint8_t>(command.le),
                                            static_cast<std::uint8_t>(command.le >> 8)};
  std::span<const std::uint8_t> body(command.data.data(), lc);
  auto matches = [&](const Key& k) {
    auto expected = SealMac(k, *challenge, header, body);
    // The comparison takes the same time wherever the bytes differ, so timing does not show how
    // much of a MAC was right.
    return CRYPTO_memcmp(expected.data(), command.data.data() + lc, kMacSize) == 0;
  };
  auto found = std::find_if(keys.begin(), keys.end(), matches);
  if (found == keys.end()) return status::kBadMac;
  const Key key = *found;
  // Remembered only once the MAC has matched, so a command that fails the check cannot change the
  // key later ones are tried with.
  if (handler.sealKey != nullptr) ctx.state().hostSealKey = key;
  // Drops the MAC after the comparison has read it, so the lengths below count data alone.
  command.data.resize(lc);

  if (handler.layout == SealLayout::kSecretBlock) {
    // Two clear bytes and one 16-byte block make 18; fewer would put the subspan below out of
    // range.
    if (lc < 18) return status::kDataLength;
    Bytes secret = Sm4Ecb(key, std::span(command.data).subspan(2, 16), false);
    std::copy(secret.begin(), secret.end(), command.data.begin() + 2);
  } else if (lc % 16 == 0) {
    command.data = Sm4Ecb(key, command.data, false);
  }
  command.sealed = true;
  *answerKey = key;
  return status::kOk;
}

// A sealed answer: count (including its own two bytes), data, zeros to whole blocks, encrypted.
Bytes SealAnswer(const Key& key, const Bytes& data) {
  // The count includes itself: 14 bytes of data give 16 and fill one block, 15 give 17 and take
  // two. The two count bytes can hold at most 65535, so the data may have up to 65533 bytes.
  std::size_t count = data.size() + 2;
  if (count > 0xFFFF) throw std::length_error("sealed answer too long");
  Bytes plain;
  plain.reserve(count + 16);
  plain.push_back(static_cast<std::uint8_t>(count));
  plain.push_back(static_cast<std::uint8_t>(count >> 8));
  plain.insert(plain.end(), data.begin(), data.end());
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  return Sm4Ecb(key, plain, true);
}

// The transaction is a local object, so a handler that throws also leaves without reaching the
// commit.
Response RunHandler(Context& ctx, const Handler& handler, const Command& command) {
  if (handler.access == Access::kReadOnly) return handler.run(ctx, command);
  Store::Transaction transaction(ctx.store());
  Response response = handler.run(ctx, command);
  if (response.status == status::kOk) transaction.commit();
  return response;
}

} // namespace

Bytes Sm4EcbEncrypt(const Key& key, std::span<const std::uint8_t> data) {
  return Sm4Ecb(key, data, true);
}

Bytes Sm4EcbDecrypt(const Key& key, std::span<const std::uint8_t> data) {
  return Sm4Ecb(key, data, false);
}

// A second call gives no value until a new challenge has been set.
std::optional<Key> Context::takeChallenge() {
  std::optional<Key> challenge = state_.challenge;
  state_.challenge.reset();
  return challenge;
}

// Throws when the generator fails, so a caller never gets a buffer of zeros in place of random
// bytes.
Bytes Context::random(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

// Adds up in 64 bits so that several 32-bit totals cannot wrap. Use above the total gives 0: with
// 1000 in total and 1200 used, the plain difference would wrap to a huge number.
std::uint32_t FreeSpace(Store& store) {
  std::uint64_t used = 0;
  for (const Family* family : AllFamilies()) {
    if (family->usedSpace != nullptr) used += family->usedSpace(store);
  }
  DeviceRecord device;
  if (!LoadDevice(store, &device)) throw StoreError("store holds no device");
  std::uint32_t total = device.totalSpace;
  return used >= total ? 0 : static_cast<std::uint32_t>(total - used);
}

std::uint32_t Context::freeSpace() {
  return FreeSpace(store_);
}

// Stores addresses, not copies, so the families and their handler arrays must outlive the
// Firmware.
Firmware::Firmware(std::span<const Family* const> families) {
  for (const Family* family : families) {
    for (const Handler& handler : family->handlers) {
      if (table_[handler.ins] != nullptr) {
        throw std::logic_error("two handlers for INS " + std::to_string(handler.ins) + " (family " +
                               family->name + ")");
      }
      table_[handler.ins] = &handler;
      families_[handler.ins] = family;
    }
  }
}

// Searches the INS table, so a family is found only if it has a handler. A second call replaces
// the family chosen before.
void Firmware::corruptAnswersOf(const std::string& family) {
  for (const Family* f : families_) {
    if (f != nullptr && family == f->name) {
      corrupted_ = f;
      return;
    }
  }
  throw std::invalid_argument("no command family named \"" + family + "\"");
}

Response Firmware::execute(Store& store, VolatileState& state, const Command& input) const {
  if (!observer_) return run(store, state, input, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // Starts as the command received and is replaced only after a successful unseal, so the observer
  // sees a refused sealed command still sealed.
  Command seen = input;
  Response response = run(store, state, input, &seen);
  observer_(Executed{seen, table_[input.ins], families_[input.ins], response,
                     std::chrono::steady_clock::now() - start});
  return response;
}

Response Firmware::run(Store& store, VolatileState& state, const Command& input,
                       Command* seen) const {
  try {
    // Clearing the seal bit leaves 0x80 for both 0x80 and 0x84; other classes are refused before
    // the tables are consulted.
    if ((input.cla & ~0x04) != 0x80) return Response::Error(status::kNotSupported);
    const Handler* handler = table_[input.ins];
    if (handler == nullptr || handler->run == nullptr) {
      return Response::Error(status::kNotSupported);
    }
    Context ctx(store, state);
    // A copy, because Unseal changes the data in place while the caller's command is const.
    Command command = input;
    Key sealKey{};
    bool sealed = (command.cla & 0x04) != 0;
    if (sealed) {
      std::uint16_t s = Unseal(ctx, *handler, command, &sealKey);
      if (s != status::kOk) return Response::Error(s);
      if (seen != nullptr) *seen = command;
    } else if (handler->sealing == Sealing::kRequired) {
      return Response::Error(status::kBadMac);
    }
    // Placed after the seal check, so an ignored command still uses up its challenge and can still
    // be refused for a bad MAC.
    if (ignored_[input.ins]) return Response::Ok();
    Response response = RunHandler(ctx, *handler, command);
    // Cleared before the steps below, so an error is neither corrupted nor sealed and goes out as
    // a bare status.
    if (response.status != status::kOk) response.data.clear();
    if (corrupted_ != nullptr && families_[input.ins] == corrupted_ && !response.data.empty()) {
      // Flipped before sealing, so a sealed answer still decrypts to a valid count and only its
      // last data byte is wrong.
      response.data.back() ^= 0x01;
    }
    if (sealed && !response.data.empty()) response.data = SealAnswer(sealKey, response.data);
    return response;
  } catch (const StoreError&) {
    // Failed reads end here too, such as a file row that has vanished, not only failed writes.
    return Response::Error(status::kWriteError);
  } catch (const std::bad_alloc&) {
    return Response::Error(status::kMemory);
  } catch (...) {
    return Response::Error(status::kFail);
  }
}

Bytes Firmware::execute(Store& store, VolatileState& state,
                        std::span<const std::uint8_t> apdu) const {
  Response response;
  if (apdu.size() < kHeaderSize) {
    response = Response::Error(status::kDataLength);
  } else {
    Command command;
    command.cla = apdu[0];
    command.ins = apdu[1];
    command.p1 = apdu[2];
    command.p2 = apdu[3];
    std::size_t lc = apdu[4] | (apdu[5] << 8);
    command.le = static_cast<std::uint16_t>(apdu[6] | (apdu[7] << 8));
    // Lc must match exactly, so missing and surplus bytes are both refused. Such a command never
    // reaches the other execute, and the observer is not told of it.
    if (apdu.size() - kHeaderSize != lc) {
      response = Response::Error(status::kDataLength);
    } else {
      command.data.assign(apdu.begin() + kHeaderSize, apdu.end());
      response = execute(store, state, command);
    }
  }
  Bytes answer;
  answer.reserve(2 + response.data.size());
  // Low byte first: kDataLength, 0x0010, goes out as 10 00.
  answer.push_back(static_cast<std::uint8_t>(response.status));
  answer.push_back(static_cast<std::uint8_t>(response.status >> 8));
  answer.insert(answer.end(), response.data.begin(), response.data.end());
  return answer;
}

} // namespace kavu::softtoken
