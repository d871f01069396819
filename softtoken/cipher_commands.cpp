// SPDX-License-Identifier: Apache-2.0
// Block cipher commands on a session key (SM4 in ECB, CBC, CFB and OFB, whole blocks only: the
// host pads) and the decryption with a container's SM2 private key.
#include "application_commands.h"
#include "container_store.h"
#include "ec_support.h"
#include "firmware.h"
#include "session_key_store.h"
#include "skf.h"

#include <cstring>
#include <memory>
#include <new>
#include <openssl/evp.h>

namespace kavu::softtoken {
namespace {

namespace cipher_status {
inline constexpr std::uint16_t kNotInitialized = 0x000C; // no stream of that kind on the key
inline constexpr std::uint16_t kInData = 0x0011;         // a ciphertext that does not decrypt
} // namespace cipher_status

constexpr std::uint8_t kInsSm2Decrypt = 0x7D;
constexpr std::uint8_t kInsEncryptInit = 0xA4;
constexpr std::uint8_t kInsEncryptData = 0xA8;
constexpr std::uint8_t kInsEncryptFinal = 0xAA;
constexpr std::uint8_t kInsDecryptInit = 0xAC;
constexpr std::uint8_t kInsDecryptData = 0xB0;
constexpr std::uint8_t kInsDecryptFinal = 0xB2;

constexpr std::size_t kBlockSize = 16;
// 64 blocks in one command; longer data go through the same stream in several commands.
constexpr std::size_t kMaxPiece = 1024;
// Key address, algorithm, then the 44-byte BLOCKCIPHERPARAM (IV 32, IVLen, PaddingType,
// FeedBitLen).
constexpr std::size_t kIvField = 32;
constexpr std::size_t kInitSize = kKeyAddressSize + 4 + sizeof(BLOCKCIPHERPARAM);
constexpr std::size_t kEncryptFinalSize = kKeyAddressSize + kBlockSize;
// The block and the six bytes after it are required by length but not read.
constexpr std::size_t kDecryptFinalSize = kKeyAddressSize + kBlockSize + 6;
// Container address, 0x04, X, Y, hash, then the cipher.
constexpr std::size_t kSm2Coordinate = 32;
// Beyond the container address this is 97 bytes: the point marker and three 32-byte fields.
constexpr std::size_t kSm2Fixed = kContainerAddressSize + 1 + 3 * kSm2Coordinate;
// An answer to a command with Le 0 carries at most this many bytes.
constexpr std::size_t kMaxPlainAnswer = 256;

// Lets unique_ptr release the OpenSSL context, with its key schedule, when the stream is ended or
// replaced.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// kNone means that no usable stream is running; data and final commands are refused until an init
// succeeds.
enum class Direction { kNone, kEncrypt, kDecrypt };

// The stream running on one key.
struct CipherOperation {
  Direction direction = Direction::kNone;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{};
};

// Returns null for any other algorithm, which Init turns into kNotSupportedYet. CFB is the
// full-block variant, which is why Init restricts the feedback width.
const EVP_CIPHER* CipherOf(std::uint32_t algId) {
  switch (algId) {
  case SGD_SM4_ECB:
    return EVP_sm4_ecb();
  case SGD_SM4_CBC:
    return EVP_sm4_cbc();
  case SGD_SM4_CFB:
    return EVP_sm4_cfb128();
  case SGD_SM4_OFB:
    return EVP_sm4_ofb();
  default:
    return nullptr;
  }
}

// The key pointer is set exactly when the status is kOk. It points to the session key found by the
// lookup and is not owned here.
struct KeyLookup {
  std::uint16_t status = status::kOk;
  SessionKey* key = nullptr;
};

KeyLookup KeyInData(Context& ctx, std::span<const std::uint8_t> data) {
  std::optional<KeyAddress> address = KeyAddressInData(data);
  if (!address) return {status::kDataLength, nullptr};
  SessionKey* key = FindSessionKey(ctx, *address);
  if (key == nullptr) return {status::kKeyNotFound, nullptr};
  return {status::kOk, key};
}

// Every check comes before the key's operation is touched, so a refused init leaves a stream
// already running on the key as it was. Past the checks the old stream is gone, even if the new
// one cannot be set up.
Response Init(Context& ctx, const Command& command, Direction direction) {
  // The exact length is what keeps the fixed-offset reads below inside the data.
  if (command.lc() != kInitSize) return Response::Error(status::kDataLength);
  KeyLookup found = KeyInData(ctx, command.data);
  if (found.status != status::kOk) return Response::Error(found.status);
  SessionKey& key = *found.key;
  std::uint32_t algId = U32At(command.data, kKeyAddressSize);
  // The key serves the algorithm it was brought in with, and a MAC key no cipher.
  if (algId != key.algId) return Response::Error(status::kKeyUsage);
  const EVP_CIPHER* cipher = CipherOf(algId);
  if (cipher == nullptr) return Response::Error(status::kNotSupportedYet);
  // EVP takes a bare pointer and reads 16 key bytes for SM4, so a shorter key must not get that
  // far.
  if (key.key.size() != kBlockSize) return Response::Error(status::kKeyUsage);

  const std::size_t param = kKeyAddressSize + 4;
  const std::uint8_t* iv = command.data.data() + param;
  // Within the parameter block the IV length stands at byte 32, the padding type at 36 and the
  // feedback width at 40. The padding type is skipped, as padding is the host's work.
  std::uint32_t ivLen = U32At(command.data, param + kIvField);
  std::uint32_t feedBits = U32At(command.data, param + kIvField + 8);
  // ECB has no chaining, so its IV and IV length are ignored; the other modes need all 16 bytes of
  // IV.
  const bool needsIv = algId != SGD_SM4_ECB;
  if (needsIv && ivLen != kBlockSize) return Response::Error(status::kInvalidParam);
  // Zero is accepted as full-block feedback, the same as 128. Narrower widths such as 8 would need
  // another cipher than the one CipherOf gives.
  if (algId == SGD_SM4_CFB && feedBits != 0 && feedBits != 128) {
    return Response::Error(status::kInvalidParam);
  }

  CipherOperation& op = key.operation<CipherOperation>();
  // Cleared first and set again only at the end, so a failure in between leaves the key without a
  // stream that Run would accept.
  op.direction = Direction::kNone;
  op.ctx.reset(EVP_CIPHER_CTX_new());
  if (!op.ctx) throw std::bad_alloc();
  const int encrypt = direction == Direction::kEncrypt ? 1 : 0;
  // Padding is switched off because OpenSSL would otherwise hold back the last block when
  // decrypting, and each answer would lag behind its input.
  if (EVP_CipherInit_ex(op.ctx.get(), cipher, nullptr, key.key.data(), needsIv ? iv : nullptr,
                        encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(op.ctx.get(), 0) != 1) {
    op.ctx.reset();
    return Response::Error(status::kFail);
  }
  op.direction = direction;
  return Response::Ok();
}

// Runs whole blocks through the key's stream; `end` closes the stream afterwards.
Response Run(Context& ctx, const Command& command, Direction direction, bool end) {
  // The callers check the length first; the subtraction below needs data at least as long as the
  // key address.
  KeyLookup found = KeyInData(ctx, command.data);
  if (found.status != status::kOk) return Response::Error(found.status);
  CipherOperation& op = found.key->operation<CipherOperation>();
  // Data for the other direction are refused and the running stream is kept, so one key carries
  // one stream at a time.
  if (op.direction != direction || !op.ctx) return Response::Error(cipher_status::kNotInitialized);

  std::span<const std::uint8_t> input(command.data.data() + kKeyAddressSize,
                                      command.data.size() - kKeyAddressSize);
  // A bad length is found before the cipher runs, so the chaining state is unchanged and the host
  // can send the piece again. For example, 32 bytes pass and 20 do not.
  if (input.size() % kBlockSize != 0 || input.size() > kMaxPiece) {
    return Response::Error(status::kDataLength);
  }
  // With padding off and whole blocks only, the output is exactly as long as the input.
  Bytes out(input.size());
  int n = 0;
  // Empty input skips the cipher call and gives an empty answer, since n stays 0.
  if (!input.empty() && EVP_CipherUpdate(op.ctx.get(), out.data(), &n, input.data(),
                                         static_cast<int>(input.size())) != 1) {
    // After a failed update the chaining state cannot be relied on, so the stream is dropped and
    // the host must start with a new init.
    found.key->endOperation<CipherOperation>();
    return Response::Error(status::kFail);
  }
  out.resize(static_cast<std::size_t>(n));
  // The output is already in its own buffer; `op` must not be used after this.
  if (end) found.key->endOperation<CipherOperation>();
  return Response::Ok(std::move(out));
}

Response EncryptInit(Context& ctx, const Command& command) {
  return Init(ctx, command, Direction::kEncrypt);
}
Response DecryptInit(Context& ctx, const Command& command) {
  return Init(ctx, command, Direction::kDecrypt);
}

Response EncryptData(Context& ctx, const Command& command) {
  if (command.lc() < kKeyAddressSize) return Response::Error(status::kDataLength);
  return Run(ctx, command, Direction::kEncrypt, false);
}
Response DecryptData(Context& ctx, const Command& command) {
  if (command.lc() < kKeyAddressSize) return Response::Error(status::kDataLength);
  return Run(ctx, command, Direction::kDecrypt, false);
}

// The last block, encrypted, and the stream ends.
Response EncryptFinal(Context& ctx, const Command& command) {
  // Exactly one block is accepted. No EVP final call is needed, because without padding nothing is
  // left in the context after whole blocks.
  if (command.lc() != kEncryptFinalSize) return Response::Error(status::kDataLength);
  return Run(ctx, command, Direction::kEncrypt, true);
}

// The host has decrypted its last block already; this only ends the stream.
Response DecryptFinal(Context& ctx, const Command& command) {
  if (command.lc() != kDecryptFinalSize) return Response::Error(status::kDataLength);
  KeyLookup found = KeyInData(ctx, command.data);
  if (found.status != status::kOk) return Response::Error(found.status);
  CipherOperation& op = found.key->operation<CipherOperation>();
  // A running encryption is not ended by this command; it is refused and stays open.
  if (op.direction != Direction::kDecrypt) return Response::Error(cipher_status::kNotInitialized);
  found.key->endOperation<CipherOperation>();
  return Response::Ok();
}

Response Sm2Decrypt(Context& ctx, const Command& command) {
  if (command.p1 > 1 || command.p2 != 0) return Response::Error(status::kInvalidParam);
  // The comparison also refuses a cipher of zero length, so at least one byte follows the fixed
  // fields.
  if (command.lc() <= kSm2Fixed) return Response::Error(status::kDataLength);
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  // The user PIN is tested before the key pair is loaded, so without it the host cannot tell
  // whether a pair exists.
  if (!UserPinVerified(ctx, found.container)) return Response::Error(status::kNotLoggedIn);
  const KeyUsage usage = command.p1 == 1 ? KeyUsage::kSignature : KeyUsage::kEncryption;
  PKey pair = ContainerKeyPair(ctx.store(), found.container, usage);
  if (!pair) return Response::Error(status::kNoKeyPair);
  // A container can also hold an RSA pair, which this command cannot use.
  if (!EVP_PKEY_is_a(pair.get(), "SM2")) return Response::Error(status::kKeyUsage);

  std::span<const std::uint8_t> data(command.data);
  std::size_t at = kContainerAddressSize;
  // Only an uncompressed point is accepted. The increment moves `at` on to X, and the offsets that
  // follow count from there.
  if (data[at++] != 0x04) return Response::Error(status::kInvalidParam);
  auto x = data.subspan(at, kSm2Coordinate);
  auto y = data.subspan(at + kSm2Coordinate, kSm2Coordinate);
  auto hash = data.subspan(at + 2 * kSm2Coordinate, kSm2Coordinate);
  auto cipher = data.subspan(kSm2Fixed);
  // The plaintext is as long as the cipher and must fit the answer.
  if (cipher.size() > kMaxPlainAnswer) return Response::Error(status::kDataLength);
  // The parts arrive as raw fields in the order X, Y, hash, cipher, while OpenSSL expects an SM2
  // ciphertext as a DER structure, so they are repacked first.
  std::optional<Bytes> plain = ec::Sm2Decrypt(pair.get(), ec::DerSm2Ciphertext(x, y, hash, cipher));
  if (!plain) return Response::Error(cipher_status::kInData);
  return Response::Ok(std::move(*plain));
}

const Handler kHandlers[] = {
    {.ins = kInsSm2Decrypt, .run = ec::Guarded<Sm2Decrypt>, .secrets = {.answer = "plaintext"}},
    {.ins = kInsEncryptInit, .run = EncryptInit},
    {.ins = kInsEncryptData, .run = EncryptData, .secrets = {.data = "plaintext", .from = 6}},
    {.ins = kInsEncryptFinal, .run = EncryptFinal, .secrets = {.data = "plaintext", .from = 6}},
    {.ins = kInsDecryptInit, .run = DecryptInit},
    {.ins = kInsDecryptData, .run = DecryptData, .secrets = {.answer = "plaintext"}},
    {.ins = kInsDecryptFinal, .run = DecryptFinal, .secrets = {.answer = "plaintext"}},
};

} // namespace

const Family& CipherFamily() {
  static const Family family{.name = "cipher", .handlers = kHandlers};
  return family;
}

} // namespace kavu::softtoken
