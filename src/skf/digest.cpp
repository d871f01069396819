// SPDX-License-Identifier: Apache-2.0
// Digests: the token hashes. The library starts a digest on a device (for SM3 with a signer's
// public key and ID, the token does the signer preprocessing from both), feeds the data in
// pieces and fetches the result. The digest in progress is the token's; the hash handle only
// remembers the device and the algorithm.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/handle_record.h"
#include "transport/exchange.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace kavu::skf {
namespace {

using transport::ApduCommand;
using transport::TokenDevice;

constexpr std::size_t kPieceSize = 256;
constexpr std::uint16_t kDigestAnswerSize = 36;
constexpr std::uint32_t kDigestSize = 32;
// A public key's coordinates are read where a 256-bit value lies in its 64-byte field.
constexpr std::uint32_t kSignerKeyBits = 256;
constexpr std::size_t kCoordinateOffset = 32;
constexpr std::size_t kCoordinateSize = kSignerKeyBits / 8;
constexpr std::size_t kSignerKeyPart = 4 + 2 * kCoordinateSize;
constexpr std::size_t kIdLengthPart = 4;

ApduCommand digestInitCommand(std::uint32_t algId, std::span<const std::uint8_t> signerData) {
  ApduCommand command(0x80, 0xB4, 0x00, static_cast<std::uint8_t>(algId));
  command.data().raw(signerData);
  return command;
}

ApduCommand digestDataCommand(std::span<const std::uint8_t> piece) {
  ApduCommand command(0x80, 0xB8, 0x00, 0x00);
  command.data().raw(piece);
  return command;
}

ApduCommand digestFinalCommand() {
  return ApduCommand(0x80, 0xBA, 0x00, 0x00, kDigestAnswerSize);
}

// The signer data: the public key (BitLen and both coordinates) when one is given, then the ID
// length and the ID.
Bytes SignerData(const ECCPUBLICKEYBLOB* pubKey, const std::uint8_t* id, std::uint32_t idLen) {
  ByteWriter data;
  if (pubKey != nullptr) {
    data.u32(pubKey->BitLen)
        .raw(pubKey->XCoordinate + kCoordinateOffset, kCoordinateSize)
        .raw(pubKey->YCoordinate + kCoordinateOffset, kCoordinateSize);
  }
  data.u32(idLen).raw(id, idLen);
  return data.take();
}

// Whether the signer data of this key and ID fit one command.
bool SignerDataFits(const ECCPUBLICKEYBLOB* pubKey, std::uint32_t idLen) {
  std::size_t fixed = kIdLengthPart + (pubKey != nullptr ? kSignerKeyPart : 0);
  return idLen <= transport::kMaxCommandData - fixed;
}

// The input in pieces of 256 bytes, stopping at the first piece the token refuses.
std::uint32_t DigestData(TokenDevice* device, std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    std::span<const std::uint8_t> piece = input.first(std::min(input.size(), kPieceSize));
    std::uint32_t result = transport::ExchangeApdu(device, digestDataCommand(piece), nullptr);
    if (result != SAR_OK) return result;
    input = input.subspan(piece.size());
  }
  return SAR_OK;
}

// Fetches the digest. The answer is the length and 32 digest bytes; a length beyond 32 is not a
// digest of this layout, and nothing is written then.
std::uint32_t DigestFinal(TokenDevice* device, BYTE* output, ULONG* outputLen) {
  Bytes answer;
  std::uint32_t result = transport::ExchangeApdu(device, digestFinalCommand(), &answer);
  if (result != SAR_OK) return result;
  ByteReader reader(answer);
  std::uint32_t length = reader.u32();
  std::span<const std::uint8_t> digest = reader.take(kDigestSize);
  if (!reader.ok() || length > kDigestSize) return SAR_FAIL;
  if (outputLen != nullptr) *outputLen = length;
  std::memcpy(output, digest.data(), digest.size());
  return SAR_OK;
}

std::uint32_t DigestInit(TokenDevice* device, ULONG algId, const ECCPUBLICKEYBLOB* pubKey,
                         const std::uint8_t* id, ULONG idLen, HANDLE* phHash) {
  Bytes signerData;
  if (algId == SGD_SM3 && idLen != 0) {
    if (pubKey != nullptr && pubKey->BitLen != kSignerKeyBits) return SAR_INVALIDPARAMERR;
    if (!SignerDataFits(pubKey, idLen)) return SAR_INDATALENERR;
    signerData = SignerData(pubKey, id, idLen);
  }
  auto record = std::make_unique<HandleRecord>();
  record->algId = algId;
  record->device = device;
  // The handle is the caller's whatever the token answers: the init's result tells whether a
  // digest runs on it.
  HandleRecord* hash = record.release();
  if (phHash != nullptr) *phHash = hash;
  std::uint32_t result =
      transport::ExchangeApdu(device, digestInitCommand(algId, signerData), nullptr);
  // Without the out argument nobody can close the record.
  if (phHash == nullptr) delete hash;
  return result;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID,
                                            ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                                            ULONG ulIDLen, HANDLE* phHash) {
  KAVU_TRACE_EXPORT(SKF_DigestInit, hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash);
  return frame::RunExport([&]() -> ULONG {
    // An ID length without the ID would make the signer data read from nowhere.
    if (hDev == nullptr || (ulAlgID == SGD_SM3 && ulIDLen != 0 && pucID == nullptr)) {
      return frame::NullArgument("SKF_DigestInit");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::DigestInit(static_cast<transport::TokenDevice*>(hDev), ulAlgID, pPubKey, pucID,
                           ulIDLen, phHash);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen,
                                        BYTE* pbHashData, ULONG* pulHashLen) {
  KAVU_TRACE_EXPORT(SKF_Digest, hHash, pbData, ulDataLen, pbHashData, pulHashLen);
  return frame::RunExport([&]() -> ULONG {
    if (hHash == nullptr || pbData == nullptr) return frame::NullArgument("SKF_Digest");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    if (pbHashData == nullptr) {
      if (pulHashLen != nullptr) *pulHashLen = skf::kDigestSize;
      return SAR_OK;
    }
    auto* hash = static_cast<skf::HandleRecord*>(hHash);
    std::uint32_t result = skf::DigestData(hash->device, {pbData, ulDataLen});
    if (result != SAR_OK) return result;
    return skf::DigestFinal(hash->device, pbHashData, pulHashLen);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  KAVU_TRACE_EXPORT(SKF_DigestUpdate, hHash, pbData, ulDataLen);
  return frame::RunExport([&]() -> ULONG {
    if (hHash == nullptr || pbData == nullptr) return frame::NullArgument("SKF_DigestUpdate");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    auto* hash = static_cast<skf::HandleRecord*>(hHash);
    return skf::DigestData(hash->device, {pbData, ulDataLen});
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  KAVU_TRACE_EXPORT(SKF_DigestFinal, hHash, pHashData, pulHashLen);
  return frame::RunExport([&]() -> ULONG {
    if (hHash == nullptr) return frame::NullArgument("SKF_DigestFinal");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    if (pHashData == nullptr) {
      if (pulHashLen != nullptr) *pulHashLen = skf::kDigestSize;
      return SAR_OK;
    }
    auto* hash = static_cast<skf::HandleRecord*>(hHash);
    return skf::DigestFinal(hash->device, pHashData, pulHashLen);
  });
}

} // extern "C"
