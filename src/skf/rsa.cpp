// SPDX-License-Identifier: Apache-2.0
// RSA key generation and import. The token generates and keeps the keys; these calls turn the
// token's packed byte strings into the standard's blobs and back, checking that every answer
// holds what its layout promises before a blob is touched.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/container_record.h"
#include "skf/rsa_blob.h"
#include "transport/exchange.h"

#include <cstddef>
#include <cstring>
#include <span>

namespace kavu::skf {
namespace {

using transport::ApduCommand;

constexpr std::uint8_t kSigningPair = 1;
// An upper bound for Le, whatever the key length: the blob holds the packed values at their
// largest plus BitLen, so a packed key within kRsaMaxBits is shorter.
constexpr std::uint16_t kPackedPrivateKeyAnswer = sizeof(RSAPRIVATEKEYBLOB);
// The wrapped import is assembled in a 2048-byte command area.
constexpr std::size_t kMaxWrappedImport = 2048;

// Import parts: public key, private exponent, CRT values; 0 is the whole key in one command.
constexpr BYTE kPartWhole = 0;
constexpr BYTE kPartPublic = 1;
constexpr BYTE kPartPrivateExponent = 2;
constexpr BYTE kPartCrt = 3;

// Le covers the modulus and the exponent, 128 + 4 = 132 bytes for 1024 bits. The caller must have
// checked bits with RsaBitsFit, as the sizes simply follow it.
ApduCommand generateKeyPairCommand(const ContainerRecord& container, std::uint32_t bits,
                                   std::uint8_t flag) {
  ApduCommand command(0x80, 0x54, flag, 0x00,
                      static_cast<std::uint16_t>(RsaSizesOf(bits).n + kRsaExponentSize));
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u16(static_cast<std::uint16_t>(bits));
  return command;
}

// No container is named. Le is the fixed upper bound, so the answer may be shorter and the callers
// must judge its size themselves.
ApduCommand generateExternalKeyPairCommand(std::uint32_t bits) {
  ApduCommand command(0x80, 0x52, 0x00, 0x00, kPackedPrivateKeyAnswer);
  command.data().u16(static_cast<std::uint16_t>(bits));
  return command;
}

// Both parts go out as received, each behind a four-byte length. With the four-byte address and
// the four-byte algorithm id the fixed bytes come to 16, the figure SKF_ImportRSAKeyPair adds
// before it checks the limit.
ApduCommand importWrappedKeyPairCommand(const ContainerRecord& container, std::uint32_t algId,
                                        std::span<const std::uint8_t> wrappedKey,
                                        std::span<const std::uint8_t> encrypted) {
  ApduCommand command(0x80, 0x5E, 0x00, 0x00);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u32(algId);
  data.u32(static_cast<std::uint32_t>(wrappedKey.size())).raw(wrappedKey);
  data.u32(static_cast<std::uint32_t>(encrypted.size())).raw(encrypted);
  return command;
}

// The plain import recognises 1024 bits; every other length travels with the 2048-bit sizes.
RsaSizes ImportSizesOf(std::uint32_t bits) {
  // 1536 bits, say, gets n = 256 and h = 128, while the command still states 1536 as its length.
  // As only two size pairs are possible, BitLen from the caller's blob never sets how far the
  // fields are read, and the imports do without RsaBitsFit.
  return RsaSizesOf(bits == 1024 ? 1024 : 2048);
}

ApduCommand importPlainKeyCommand(const ContainerRecord& container, const RSAPRIVATEKEYBLOB& key,
                                  BYTE flag, BYTE part) {
  const BYTE p2 = part <= kPartCrt ? part : kPartWhole;
  ApduCommand command(0x80, 0xD8, flag, p2);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u16(static_cast<std::uint16_t>(key.BitLen));
  const RsaSizes s = ImportSizesOf(key.BitLen);
  // A key sent in parts has two zero bytes between the bit length and the values; the whole key
  // follows the length directly.
  if (part != kPartWhole) data.zeros(2);
  switch (part) {
  case kPartPublic:
    WriteRsaModulusAndExponent(data, key.Modulus, key.PublicExponent, s.n);
    break;
  case kPartPrivateExponent:
    data.rightAligned(key.PrivateExponent, kRsaModulusField, s.n);
    break;
  case kPartCrt:
    // The order is the one WriteRsaPrivateKey uses. For 1024 bits this comes to five values of 64
    // bytes, 320 in all.
    for (const BYTE* field :
         {key.Prime1, key.Prime2, key.Prime1Exponent, key.Prime2Exponent, key.Coefficient}) {
      data.rightAligned(field, kRsaPrimeField, s.h);
    }
    break;
  default:
    WriteRsaPrivateKey(data, key, s);
    break;
  }
  return command;
}

// A value of `n` bytes into the end of its field.
void PutRightAligned(BYTE* field, std::size_t fieldSize, std::span<const std::uint8_t> value) {
  // A 128-byte modulus in a 256-byte field lands at offset 128. The value must not be longer than
  // the field, or the subtraction wraps around. Bytes ahead of the value are not touched, so
  // callers zero the blob first. An empty span is skipped because its data pointer may be null,
  // which memcpy does not allow.
  if (!value.empty()) std::memcpy(field + (fieldSize - value.size()), value.data(), value.size());
}

// Shared body of the two container calls, which have checked both pointers and hold the mutex. The
// handle is taken as a ContainerRecord without a lookup. The blob is written only after the answer
// has proved long enough, so a failed call leaves it unchanged.
std::uint32_t GenerateKeyPair(HCONTAINER hContainer, ULONG bits, std::uint8_t flag,
                              RSAPUBLICKEYBLOB* blob) {
  const auto& container = *static_cast<const ContainerRecord*>(hContainer);
  if (!RsaBitsFit(bits)) return SAR_MODULUSLENERR;
  const RsaSizes s = RsaSizesOf(bits);

  Bytes answer;
  std::uint32_t result = transport::ExchangeApdu(
      container.device, generateKeyPairCommand(container, bits, flag), &answer);
  if (result != SAR_OK) return result;

  // The reader hands out views into answer, which must outlive the copies below. One ok() check
  // covers both takes.
  ByteReader in(answer);
  std::span<const std::uint8_t> modulus = in.take(s.n);
  std::span<const std::uint8_t> exponent = in.take(kRsaExponentSize);
  if (!in.ok()) return SAR_FAIL;
  std::memset(blob, 0, sizeof(*blob));
  blob->BitLen = bits;
  PutRightAligned(blob->Modulus, kRsaModulusField, modulus);
  std::memcpy(blob->PublicExponent, exponent.data(), kRsaExponentSize);
  return SAR_OK;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;
using kavu::skf::ContainerRecord;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                               RSAPUBLICKEYBLOB* pBlob) {
  KAVU_TRACE_EXPORT(SKF_GenRSAKeyPair, hContainer, ulBitsLen, pBlob);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr) return frame::NullArgument("SKF_GenRSAKeyPair");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::GenerateKeyPair(hContainer, ulBitsLen, skf::kSigningPair, pBlob);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenRSAKeyPairQDRA(HCONTAINER hContainer, ULONG ulBitsLen,
                                                   BYTE bKeyPairFlag, RSAPUBLICKEYBLOB* pBlob) {
  KAVU_TRACE_EXPORT(SKF_GenRSAKeyPairQDRA, hContainer, ulBitsLen, bKeyPairFlag, pBlob);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr) {
      return frame::NullArgument("SKF_GenRSAKeyPairQDRA");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::GenerateKeyPair(hContainer, ulBitsLen, bKeyPairFlag, pBlob);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen,
                                              RSAPRIVATEKEYBLOB* pBlob) {
  KAVU_TRACE_EXPORT(SKF_GenExtRSAKey, hDev, ulBitsLen, pBlob);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pBlob == nullptr) return frame::NullArgument("SKF_GenExtRSAKey");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    if (!skf::RsaBitsFit(ulBitsLen)) return SAR_MODULUSLENERR;
    const skf::RsaSizes s = skf::RsaSizesOf(ulBitsLen);

    Bytes answer;
    std::uint32_t result =
        transport::ExchangeApdu(static_cast<transport::TokenDevice*>(hDev),
                                skf::generateExternalKeyPairCommand(ulBitsLen), &answer);
    if (result != SAR_OK) return result;

    ByteReader in(answer);
    std::span<const std::uint8_t> modulus = in.take(s.n);
    std::span<const std::uint8_t> exponent = in.take(skf::kRsaExponentSize);
    std::span<const std::uint8_t> privateExponent = in.take(s.n);
    std::span<const std::uint8_t> crt[5];
    for (auto& value : crt)
      value = in.take(s.h);
    if (!in.ok()) return SAR_FAIL;

    RSAPRIVATEKEYBLOB& blob = *pBlob;
    std::memset(&blob, 0, sizeof(blob));
    blob.BitLen = ulBitsLen;
    skf::PutRightAligned(blob.Modulus, skf::kRsaModulusField, modulus);
    std::memcpy(blob.PublicExponent, exponent.data(), skf::kRsaExponentSize);
    skf::PutRightAligned(blob.PrivateExponent, skf::kRsaModulusField, privateExponent);
    BYTE* fields[] = {blob.Prime1, blob.Prime2, blob.Prime1Exponent, blob.Prime2Exponent,
                      blob.Coefficient};
    for (std::size_t i = 0; i < 5; ++i)
      skf::PutRightAligned(fields[i], skf::kRsaPrimeField, crt[i]);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI GenExtRSAKey_Raw(DEVHANDLE hDev, ULONG ulBitsLen, BYTE* pbBlob) {
  KAVU_TRACE_EXPORT(GenExtRSAKey_Raw, hDev, ulBitsLen, pbBlob);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pbBlob == nullptr) return frame::NullArgument("GenExtRSAKey_Raw");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;

    Bytes answer;
    std::uint32_t result =
        transport::ExchangeApdu(static_cast<transport::TokenDevice*>(hDev),
                                skf::generateExternalKeyPairCommand(ulBitsLen), &answer);
    if (result != SAR_OK) return result;
    // The exchange delivers no more than the command asked for, the size of a private blob.
    if (answer.size() > sizeof(RSAPRIVATEKEYBLOB)) return SAR_FAIL;
    if (!answer.empty()) std::memcpy(pbBlob, answer.data(), answer.size());
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                                  BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                                  BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  KAVU_TRACE_EXPORT(SKF_ImportRSAKeyPair, hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                    pbEncryptedData, ulEncryptedDataLen);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pbWrappedKey == nullptr || pbEncryptedData == nullptr) {
      return frame::NullArgument("SKF_ImportRSAKeyPair");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    // Address, algorithm and the two lengths come with the parts.
    if (16 + static_cast<std::size_t>(ulWrappedKeyLen) +
            static_cast<std::size_t>(ulEncryptedDataLen) >
        skf::kMaxWrappedImport) {
      return SAR_INDATALENERR;
    }
    return transport::ExchangeApdu(
        container.device,
        skf::importWrappedKeyPairCommand(container, ulSymAlgId, {pbWrappedKey, ulWrappedKeyLen},
                                         {pbEncryptedData, ulEncryptedDataLen}),
        nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportRSAKey(HCONTAINER hContainer, RSAPRIVATEKEYBLOB* pBlob,
                                              BYTE bKeyPairFlag) {
  KAVU_TRACE_EXPORT(SKF_ImportRSAKey, hContainer, pBlob, bKeyPairFlag);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr) return frame::NullArgument("SKF_ImportRSAKey");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    return transport::ExchangeApdu(
        container.device,
        skf::importPlainKeyCommand(container, *pBlob, bKeyPairFlag, skf::kPartWhole), nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportRSAKeySeparate(HCONTAINER hContainer,
                                                      RSAPRIVATEKEYBLOB* pBlob, BYTE bKeyPairFlag,
                                                      BYTE bPart) {
  KAVU_TRACE_EXPORT(SKF_ImportRSAKeySeparate, hContainer, pBlob, bKeyPairFlag, bPart);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr) {
      return frame::NullArgument("SKF_ImportRSAKeySeparate");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    return transport::ExchangeApdu(
        container.device, skf::importPlainKeyCommand(container, *pBlob, bKeyPairFlag, bPart),
        nullptr);
  });
}

} // extern "C"
