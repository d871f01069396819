// SPDX-License-Identifier: Apache-2.0
// Block encryption and decryption with a session key the token holds. The token runs the
// cipher; the library streams the caller's data through it in pieces, pads and unpads itself,
// and keeps back the bytes that must wait for the final call. One stream per process, shared
// by every key, every thread, and encryption and decryption alike. Also the decryption with a
// container's private key.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "frame/logger.h"
#include "skf.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"
#include "transport/exchange.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

namespace kavu::skf {
namespace {

using transport::ApduCommand;

// The cipher's block length. It is also the size of the held block and the answer size that
// encryptFinalCommand and decryptFinalCommand ask for.
constexpr std::uint32_t kBlockSize = 16;
// Cipher input carried by one data command.
constexpr std::size_t kPieceSize = 1024;
// Zero bytes that decryptFinalCommand puts after the held block, so that its data holds 16 + 6 =
// 22 bytes behind the key address.
constexpr std::size_t kDecryptFinalFiller = 6;
// A longer RSA input gets SAR_INDATALENERR before the decrypt command is built. The container type
// has been asked from the token by then.
constexpr std::size_t kRsaInputLimit = 256;
// The SM2 command's fixed part: container address, 0x04, X, Y, hash.
constexpr std::size_t kSm2CommandFixed = 4 + 1 + 32 + 32 + 32;
// Width of a coordinate field in the caller's blob. It is derived from the X limit but used for Y
// as well, so the two fields must stay equally wide.
constexpr std::size_t kEccCoordinateField = ECC_MAX_XCOORDINATE_BITS_LEN / 8;
constexpr std::size_t kSm2Coordinate = 32;
constexpr std::size_t kEccHashField = 32;

static_assert(sizeof(CipherStream::heldBlock) == kBlockSize);

// Chooses the command and the hold-back rule. It is not kept in the stream; the export that is
// called decides it anew for each Init and Update.
enum class Direction { kEncrypt, kDecrypt };

// Shared body of the two init commands, which differ in the instruction byte alone. The padding
// type is passed on to the token although the padding bytes are added and removed in this file.
ApduCommand cipherInitCommand(std::uint8_t ins, const HandleRecord& key,
                              const BLOCKCIPHERPARAM& param) {
  ApduCommand command(0x80, ins, 0x00, 0x00);
  ByteWriter data = command.data();
  WriteKeyAddress(data, key);
  // The IV field goes out at its full size whatever IVLen says, so the three 32-bit values after
  // it keep their positions.
  data.u32(key.algId).raw(param.IV, sizeof(param.IV));
  data.u32(param.IVLen).u32(param.PaddingType).u32(param.FeedBitLen);
  return command;
}

ApduCommand encryptInitCommand(const HandleRecord& key, const BLOCKCIPHERPARAM& param) {
  return cipherInitCommand(0xA4, key, param);
}
ApduCommand decryptInitCommand(const HandleRecord& key, const BLOCKCIPHERPARAM& param) {
  return cipherInitCommand(0xAC, key, param);
}

// Le equals the piece size because the cipher gives back as many bytes as it takes; CipherUpdate
// and DecryptFinal check the answer against that. The cast to 16 bits loses nothing, as pieces are
// at most 1024 bytes long.
ApduCommand cipherDataCommand(std::uint8_t ins, const HandleRecord& key,
                              std::span<const std::uint8_t> piece) {
  ApduCommand command(0x80, ins, 0x00, 0x00, static_cast<std::uint16_t>(piece.size()));
  ByteWriter data = command.data();
  WriteKeyAddress(data, key);
  data.raw(piece);
  return command;
}

ApduCommand encryptDataCommand(const HandleRecord& key, std::span<const std::uint8_t> piece) {
  return cipherDataCommand(0xA8, key, piece);
}
ApduCommand decryptDataCommand(const HandleRecord& key, std::span<const std::uint8_t> piece) {
  return cipherDataCommand(0xB0, key, piece);
}

// Sends all 16 bytes of heldBlock, whatever heldCount says, so EncryptFinal has to write the
// padding into the block before it calls this.
ApduCommand encryptFinalCommand(const HandleRecord& key, const CipherStream& stream) {
  ApduCommand command(0x80, 0xAA, 0x00, 0x00, kBlockSize);
  ByteWriter data = command.data();
  WriteKeyAddress(data, key);
  data.raw(stream.heldBlock);
  return command;
}

// Closes the token's side of a decryption. The block it carries has already been decrypted through
// decryptDataCommand, and DecryptFinal asks for no answer bytes from this command.
ApduCommand decryptFinalCommand(const HandleRecord& key, const CipherStream& stream) {
  ApduCommand command(0x80, 0xB2, 0x00, 0x00, kBlockSize);
  ByteWriter data = command.data();
  WriteKeyAddress(data, key);
  data.raw(stream.heldBlock).zeros(kDecryptFinalFiller);
  return command;
}

// The sign flag travels in P1, and two zero bytes separate the container address from the input.
ApduCommand rsaPriKeyDecryptCommand(const ContainerRecord& container, std::uint8_t signFlag,
                                    std::span<const std::uint8_t> input) {
  ApduCommand command(0x80, 0x5C, signFlag, 0x00);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.zeros(2).raw(input);
  return command;
}

// `blob` is the caller's ECCCIPHERBLOB, `cipherLen` its own cipher length.
ApduCommand sm2PriKeyDecryptCommand(const ContainerRecord& container, std::uint8_t signFlag,
                                    const BYTE* blob, std::size_t cipherLen) {
  // The blob is read by field offsets from a byte pointer and never cast to the struct, so the
  // caller's buffer need not be aligned for it. The fixed part comes to 4 + 1 + 32 + 32 + 32 = 101
  // bytes, and the ciphertext follows as the last field, its length being whatever remains.
  ApduCommand command(0x80, 0x7D, signFlag, 0x00);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u8(0x04)
      .rightAligned(blob + offsetof(ECCCIPHERBLOB, XCoordinate), kEccCoordinateField,
                    kSm2Coordinate)
      .rightAligned(blob + offsetof(ECCCIPHERBLOB, YCoordinate), kEccCoordinateField,
                    kSm2Coordinate)
      .raw(blob + offsetof(ECCCIPHERBLOB, HASH), kEccHashField)
      .raw(blob + offsetof(ECCCIPHERBLOB, Cipher), cipherLen);
  return command;
}

std::uint32_t CipherInit(Direction direction, HANDLE hKey, const BLOCKCIPHERPARAM& param) {
  auto* key = static_cast<HandleRecord*>(hKey);
  // The new stream replaces whatever was in progress on this key, also when the token refuses
  // it.
  CipherStream& stream = key->cipherStream;
  stream.paddingOn = param.PaddingType;
  stream.heldBlock.fill(0);
  stream.heldCount = 0;
  ApduCommand command = direction == Direction::kEncrypt ? encryptInitCommand(*key, param)
                                                         : decryptInitCommand(*key, param);
  return transport::ExchangeApdu(key->device, command, nullptr);
}

// Copies `count` bytes from position `from` of the stream made of the held bytes followed by
// the caller's input.
void CopyFromStream(std::span<const std::uint8_t> held, const std::uint8_t* input,
                    std::uint64_t from, std::uint64_t count, std::uint8_t* out) {
  // With 5 bytes held, from = 3 and count = 10, the loop takes held bytes 3 and 4 and leaves from
  // = 5 and count = 8.
  while (count > 0 && from < held.size()) {
    *out++ = held[static_cast<std::size_t>(from++)];
    --count;
  }
  // A nonzero count here means the held bytes are used up, so from is at least held.size() and the
  // subtraction cannot wrap. In the example above, 8 bytes are copied from input + 0.
  if (count > 0) std::memcpy(out, input + (from - held.size()), static_cast<std::size_t>(count));
}

std::uint32_t CipherUpdate(Direction direction, HANDLE hKey, const BYTE* input, ULONG inputLen,
                           BYTE* output, ULONG* outputLen) {
  auto* key = static_cast<HandleRecord*>(hKey);
  CipherStream& stream = key->cipherStream;
  const bool padding = stream.paddingOn != 0;
  if (direction == Direction::kEncrypt && !padding && inputLen % kBlockSize != 0) {
    return SAR_FAIL;
  }
  const std::uint64_t total = std::uint64_t{stream.heldCount} + inputLen;
  std::uint64_t keep = kBlockSize;
  if (padding) {
    keep = total % kBlockSize;
    if (direction == Direction::kDecrypt && keep == 0) keep = kBlockSize;
  }
  // With fewer bytes than a held block, everything waits for more input or the final call.
  keep = std::min(keep, total);
  const std::uint64_t processLen = total - keep;
  if (processLen > std::numeric_limits<ULONG>::max()) return SAR_INDATALENERR;

  if (outputLen != nullptr) *outputLen = static_cast<ULONG>(processLen);
  if (output == nullptr) return SAR_OK;

  Bytes process(static_cast<std::size_t>(processLen));
  std::array<std::uint8_t, kBlockSize> held = stream.heldBlock;
  std::span<const std::uint8_t> heldBytes(held.data(), stream.heldCount);
  CopyFromStream(heldBytes, input, 0, processLen, process.data());
  std::array<std::uint8_t, kBlockSize> newHeld{};
  CopyFromStream(heldBytes, input, processLen, keep, newHeld.data());
  // The stream moves on now: the caller's bytes are accounted for whatever the token says.
  std::copy(newHeld.begin(), newHeld.begin() + static_cast<std::ptrdiff_t>(keep),
            stream.heldBlock.begin());
  stream.heldCount = static_cast<std::uint32_t>(keep);

  for (std::size_t at = 0; at < process.size(); at += kPieceSize) {
    const std::size_t size = std::min(kPieceSize, process.size() - at);
    std::span<const std::uint8_t> piece(process.data() + at, size);
    ApduCommand command = direction == Direction::kEncrypt ? encryptDataCommand(*key, piece)
                                                           : decryptDataCommand(*key, piece);
    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(key->device, command, &answer);
    if (result != SAR_OK) return result;
    // The output has room for exactly the bytes of this piece.
    if (answer.size() != size) return SAR_FAIL;
    std::memcpy(output + at, answer.data(), size);
  }
  return SAR_OK;
}

std::uint32_t EncryptFinal(HANDLE hKey, BYTE* output, ULONG* outputLen) {
  auto* key = static_cast<HandleRecord*>(hKey);
  CipherStream& stream = key->cipherStream;
  if (outputLen != nullptr) *outputLen = kBlockSize;
  if (output == nullptr) return SAR_OK;

  const bool padding = stream.paddingOn != 0;
  if (padding) {
    const auto pad = static_cast<std::uint8_t>(kBlockSize - stream.heldCount);
    std::fill(stream.heldBlock.begin() + stream.heldCount, stream.heldBlock.end(), pad);
  }
  // Without padding a stream that holds nothing has no last block: the token is still told
  // that the stream ends, but its answer is no part of the ciphertext.
  const ULONG produced = (padding || stream.heldCount != 0) ? kBlockSize : 0;

  Bytes answer;
  std::uint32_t result =
      transport::ExchangeApdu(key->device, encryptFinalCommand(*key, stream), &answer);
  if (result == SAR_OK && answer.size() != kBlockSize) result = SAR_FAIL;
  if (result == SAR_OK) std::memcpy(output, answer.data(), produced);
  stream.heldCount = 0;
  stream.paddingOn = 0;
  if (outputLen != nullptr) *outputLen = result == SAR_OK ? produced : kBlockSize;
  return result;
}

std::uint32_t DecryptFinal(HANDLE hKey, BYTE* output, ULONG* outputLen) {
  auto* key = static_cast<HandleRecord*>(hKey);
  CipherStream& stream = key->cipherStream;
  if (outputLen != nullptr) *outputLen = kBlockSize;
  if (output == nullptr) return SAR_OK;
  if (stream.heldCount != kBlockSize) return SAR_FAIL;

  Bytes plain;
  std::uint32_t result =
      transport::ExchangeApdu(key->device, decryptDataCommand(*key, stream.heldBlock), &plain);
  if (result != SAR_OK) return result;
  if (plain.size() != kBlockSize) return SAR_FAIL;

  std::uint32_t produced = kBlockSize;
  if (stream.paddingOn != 0) {
    const std::uint8_t pad = plain[kBlockSize - 1];
    if (pad > kBlockSize) return SAR_FAIL;
    produced = kBlockSize - pad;
  }
  if (outputLen != nullptr) *outputLen = produced;
  std::memcpy(output, plain.data(), produced);

  result = transport::ExchangeApdu(key->device, decryptFinalCommand(*key, stream), nullptr);
  stream.heldCount = 0;
  stream.paddingOn = 0;
  return result;
}

std::uint32_t PriKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, const BYTE* input,
                            ULONG inputLen, BYTE* output, ULONG* outputLen) {
  auto* container = static_cast<ContainerRecord*>(hContainer);
  ULONG type = 0;
  std::uint32_t result = SKF_GetContainerType_Mutex(hContainer, &type);
  if (result != SAR_OK) return result;
  const std::uint8_t signFlag = bSignFlag != 0 ? 1 : 0;

  Bytes answer;
  if (type == kContainerRsa) {
    if (inputLen > kRsaInputLimit) return SAR_INDATALENERR;
    result = transport::ExchangeApdu(
        container->device, rsaPriKeyDecryptCommand(*container, signFlag, {input, inputLen}),
        &answer);
  } else if (type == kContainerSm2) {
    // The blob's head and its cipher must lie inside the caller's input: its own length is
    // read only from there, and the cipher is not read past the input's end.
    constexpr std::size_t kCipherOffset = offsetof(ECCCIPHERBLOB, Cipher);
    if (inputLen < kCipherOffset) return SAR_INDATALENERR;
    ULONG cipherLen = 0;
    std::memcpy(&cipherLen, input + offsetof(ECCCIPHERBLOB, CipherLen), sizeof(cipherLen));
    if (cipherLen > inputLen - kCipherOffset) return SAR_INDATALENERR;
    // The whole command must fit one command's data.
    if (cipherLen > transport::kMaxCommandData - kSm2CommandFixed) return SAR_INDATALENERR;
    result = transport::ExchangeApdu(
        container->device, sm2PriKeyDecryptCommand(*container, signFlag, input, cipherLen),
        &answer);
    if (result == SAR_OK) {
      frame::DebugMessage("CMD_ExtRSAKeyOperation = %d , tmpLen = %d\n", 0,
                          static_cast<int>(answer.size()));
    }
  } else {
    return SAR_NOTSUPPORTYETERR;
  }
  if (result != SAR_OK) return result;
  // An answer to a command with Le 0 carries at most 256 bytes (the exchange refuses more).
  if (!answer.empty()) std::memcpy(output, answer.data(), answer.size());
  if (outputLen != nullptr) *outputLen = static_cast<ULONG>(answer.size());
  return SAR_OK;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  KAVU_TRACE_EXPORT(SKF_EncryptInit, hKey, EncryptParam);
  return frame::RunExport([&]() -> ULONG {
    if (hKey == nullptr) return frame::NullArgument("SKF_EncryptInit");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::CipherInit(skf::Direction::kEncrypt, hKey, EncryptParam);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                               BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  KAVU_TRACE_EXPORT(SKF_EncryptUpdate, hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  return frame::RunExport([&]() -> ULONG {
    if (hKey == nullptr || pbData == nullptr) return frame::NullArgument("SKF_EncryptUpdate");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::CipherUpdate(skf::Direction::kEncrypt, hKey, pbData, ulDataLen, pbEncryptedData,
                             pulEncryptedLen);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData,
                                              ULONG* pulEncryptedDataLen) {
  KAVU_TRACE_EXPORT(SKF_EncryptFinal, hKey, pbEncryptedData, pulEncryptedDataLen);
  return frame::RunExport([&]() -> ULONG {
    if (hKey == nullptr) return frame::NullArgument("SKF_EncryptFinal");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::EncryptFinal(hKey, pbEncryptedData, pulEncryptedDataLen);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                         BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  KAVU_TRACE_EXPORT(SKF_Encrypt, hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  return frame::RunExport([&]() -> ULONG {
    ULONG updateLen = 0;
    ULONG result = SKF_EncryptUpdate(hKey, pbData, ulDataLen, pbEncryptedData, &updateLen);
    if (result != SAR_OK) return result;
    ULONG finalLen = 0;
    result =
        SKF_EncryptFinal(hKey, pbEncryptedData ? pbEncryptedData + updateLen : nullptr, &finalLen);
    if (pulEncryptedLen != nullptr) *pulEncryptedLen = updateLen + finalLen;
    return result;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  KAVU_TRACE_EXPORT(SKF_DecryptInit, hKey, DecryptParam);
  return frame::RunExport([&]() -> ULONG {
    if (hKey == nullptr) return frame::NullArgument("SKF_DecryptInit");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::CipherInit(skf::Direction::kDecrypt, hKey, DecryptParam);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData,
                                               ULONG ulEncryptedLen, BYTE* pbData,
                                               ULONG* pulDataLen) {
  KAVU_TRACE_EXPORT(SKF_DecryptUpdate, hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  return frame::RunExport([&]() -> ULONG {
    if (hKey == nullptr || pbEncryptedData == nullptr) {
      return frame::NullArgument("SKF_DecryptUpdate");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::CipherUpdate(skf::Direction::kDecrypt, hKey, pbEncryptedData, ulEncryptedLen,
                             pbData, pulDataLen);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData,
                                              ULONG* pulDecryptedDataLen) {
  KAVU_TRACE_EXPORT(SKF_DecryptFinal, hKey, pbDecryptedData, pulDecryptedDataLen);
  return frame::RunExport([&]() -> ULONG {
    if (hKey == nullptr) return frame::NullArgument("SKF_DecryptFinal");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::DecryptFinal(hKey, pbDecryptedData, pulDecryptedDataLen);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                         BYTE* pbData, ULONG* pulDataLen) {
  KAVU_TRACE_EXPORT(SKF_Decrypt, hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  return frame::RunExport([&]() -> ULONG {
    char message[128];
    ULONG updateLen = 0;
    ULONG result = SKF_DecryptUpdate(hKey, pbEncryptedData, ulEncryptedLen, pbData, &updateLen);
    if (result != SAR_OK) {
      std::snprintf(message, sizeof(message), "SKF_DecryptUpdate = %d", static_cast<int>(result));
      frame::LogRecord(6791, message);
      return result;
    }
    ULONG finalLen = 0;
    result = SKF_DecryptFinal(hKey, pbData ? pbData + updateLen : nullptr, &finalLen);
    if (pulDataLen != nullptr) *pulDataLen = updateLen + finalLen;
    if (result != SAR_OK) {
      std::snprintf(message, sizeof(message), "SKF_DecryptFinal = %d, tmpLen1+tmpLen2 = %d",
                    static_cast<int>(result), static_cast<int>(updateLen + finalLen));
      frame::LogRecord(6813, message);
    }
    return result;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKFX_PriKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag,
                                                BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                ULONG* pulOutputLen) {
  KAVU_TRACE_EXPORT(SKFX_PriKeyDecrypt, hContainer, bSignFlag, pbInput, ulInputLen, pbOutput,
                    pulOutputLen);
  return frame::RunExport([&]() -> ULONG {
    frame::DebugMessage("SKFX_PriKeyDecrypt, bSignFlag = %d\n", static_cast<int>(bSignFlag));
    // The input is read as well, so a missing one is refused like the other pointers.
    if (hContainer == nullptr || pbOutput == nullptr || pbInput == nullptr) {
      return frame::NullArgument("SKFX_PriKeyDecrypt");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::PriKeyDecrypt(hContainer, bSignFlag, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

} // extern "C"
