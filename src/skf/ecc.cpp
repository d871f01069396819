// SPDX-License-Identifier: Apache-2.0
// ECC keys and signatures: SM2 and a 192-bit curve, named to the token by P2 (0 and 1). The
// token does all the arithmetic; the blobs keep each big-endian value right-aligned in its
// 64-byte field, while commands and answers carry only the value bytes.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/container_record.h"
#include "skf/ecc_value.h"
#include "transport/exchange.h"

#include <cstring>
#include <optional>
#include <span>

namespace kavu::skf {
namespace {

using transport::ApduCommand;

constexpr std::size_t kField = kEccField; // every coordinate, scalar and signature value field
constexpr std::size_t kHashSize = 32;
constexpr std::uint32_t kSm2Bits = 256;
constexpr std::uint32_t kEcc192Bits = 192;
constexpr std::uint8_t kSm2Curve = 0;
constexpr std::uint8_t kOtherCurve = 1;
// The generation calls refuse an unknown algorithm with all bits set.
constexpr std::uint32_t kUnknownAlgorithm = 0xFFFFFFFF;

constexpr std::uint16_t kGenSm2AnswerSize = 0x40;
constexpr std::uint16_t kGen192AnswerSize = 0x34;
constexpr std::uint16_t kGenExtSm2AnswerSize = 0xC4;
constexpr std::uint16_t kGenExt192AnswerSize = 0x4C;
constexpr std::uint16_t kSignAnswerSize = 0x44;
constexpr std::uint16_t kExtSignAnswerSize = 0x40;
// The leading answer bytes of the generation commands that the token fills for itself.
constexpr std::size_t kGenSkippedBytes = 4;

// The token builds the import and the container signing in 512-byte command buffers.
constexpr std::size_t kImportCommandLimit = 512;
constexpr std::size_t kSignCommandLimit = 512;
constexpr std::size_t kMaxExtSignData = 3800;
// Where a signature answer's bit length stops being believable.
constexpr std::uint32_t kMaxSignatureBits = 512;
// An SM2 container's values sit from byte 32 of each field, which holds 32 bytes at most.
constexpr std::size_t kType2MaxValue = 32;

constexpr std::uint8_t kSignWithContainerKeyP1 = 2;
constexpr std::uint8_t kInsVerify = 0x76;
constexpr std::uint8_t kInsExtVerify = 0x7F;

struct Curve {
  std::uint8_t p2 = kSm2Curve;
  std::uint32_t bits = kSm2Bits;
  std::size_t n = 32; // bytes per value
};

// SM2 by its signature identifier or by the identifier of SM2 as a whole: the token makes the
// same key pair for both.
std::optional<Curve> CurveOfAlgorithm(ULONG algId) {
  if (algId == SGD_SM2_1 || algId == SGD_SM2) return Curve{kSm2Curve, kSm2Bits, kSm2Bits / 8};
  if (algId == KAVU_ALG_ECC192) return Curve{kOtherCurve, kEcc192Bits, kEcc192Bits / 8};
  return std::nullopt;
}

// A caller's blob names its curve by its bit length: 256 is SM2, anything else the other one.
Curve CurveOfBitLen(ULONG bitLen) {
  return Curve{bitLen == kSm2Bits ? kSm2Curve : kOtherCurve, bitLen, bitLen / 8};
}

ApduCommand generateKeyPairCommand(const ContainerRecord& container, const Curve& curve) {
  ApduCommand command(0x80, 0x70, 0x00, curve.p2,
                      curve.p2 == kSm2Curve ? kGenSm2AnswerSize : kGen192AnswerSize);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u32(curve.bits);
  return command;
}

ApduCommand generateExternalKeyPairCommand(const Curve& curve) {
  ApduCommand command(0x80, 0xE0, 0x00, curve.p2,
                      curve.p2 == kSm2Curve ? kGenExtSm2AnswerSize : kGenExt192AnswerSize);
  command.data().u32(curve.bits);
  return command;
}

// Both layouts take the values right-aligned; an SM2 container's layout adds the cipher's
// HASH and CipherLen.
ApduCommand importEnvelopedKeyPairCommand(const ContainerRecord& container,
                                          const ENVELOPEDKEYBLOB& blob, std::size_t n,
                                          bool sm2Container) {
  const ECCCIPHERBLOB& cipher = blob.ECCCipherBlob;
  ApduCommand command(0x80, 0x72, 0x00, 0x00);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u32(blob.Version).u32(blob.ulSymmAlgID).u32(blob.ulBits);
  data.raw(blob.cbEncryptedPriKey, sizeof blob.cbEncryptedPriKey);
  data.rightAligned(blob.PubKey.XCoordinate, kField, n)
      .rightAligned(blob.PubKey.YCoordinate, kField, n)
      .rightAligned(cipher.XCoordinate, kField, n)
      .rightAligned(cipher.YCoordinate, kField, n);
  if (sm2Container) data.raw(cipher.HASH, kHashSize).u32(cipher.CipherLen);
  data.raw(cipher.Cipher, cipher.CipherLen);
  return command;
}

ApduCommand signWithContainerKeyCommand(const ContainerRecord& container,
                                        std::span<const std::uint8_t> digest) {
  ApduCommand command(0x80, 0x74, kSignWithContainerKeyP1, kSm2Curve, kSignAnswerSize);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.raw(digest);
  return command;
}

ApduCommand verifyCommand(std::uint8_t ins, const ECCPUBLICKEYBLOB& key,
                          std::span<const std::uint8_t> digest, const ECCSIGNATUREBLOB& signature) {
  Curve curve = CurveOfBitLen(key.BitLen);
  ApduCommand command(0x80, ins, 0x00, curve.p2);
  command.data()
      .u32(key.BitLen)
      .rightAligned(key.XCoordinate, kField, curve.n)
      .rightAligned(key.YCoordinate, kField, curve.n)
      .u32(static_cast<std::uint32_t>(digest.size()))
      .raw(digest)
      .rightAligned(signature.r, kField, curve.n)
      .rightAligned(signature.s, kField, curve.n);
  return command;
}

ApduCommand signWithExternalKeyCommand(const ECCPRIVATEKEYBLOB& key,
                                       std::span<const std::uint8_t> digest) {
  Curve curve = CurveOfBitLen(key.BitLen);
  ApduCommand command(0x80, 0x7E, 0x00, curve.p2, kExtSignAnswerSize);
  command.data()
      .u32(key.BitLen)
      .rightAligned(key.PrivateKey, kField, curve.n)
      .u32(static_cast<std::uint32_t>(digest.size()))
      .raw(digest);
  return command;
}

// Both verifications; they differ only in INS. A bit length whose values would not fit their
// fields is refused rather than read past them.
std::uint32_t Verify(std::uint8_t ins, DEVHANDLE hDev, const ECCPUBLICKEYBLOB& key,
                     std::span<const std::uint8_t> digest, const ECCSIGNATUREBLOB& signature) {
  Curve curve = CurveOfBitLen(key.BitLen);
  if (curve.n > kField) return SAR_INVALIDPARAMERR;
  if (8 + 4 * curve.n + digest.size() > transport::kMaxCommandData) return SAR_INDATALENERR;
  return transport::ExchangeApdu(static_cast<transport::TokenDevice*>(hDev),
                                 verifyCommand(ins, key, digest, signature), nullptr);
}

} // namespace
} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pBlob) {
  KAVU_TRACE_EXPORT(SKF_GenECCKeyPair, hContainer, ulAlgId, pBlob);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr) {
      return frame::NullArgument("SKF_GenECCKeyPair");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    std::optional<skf::Curve> curve = skf::CurveOfAlgorithm(ulAlgId);
    if (!curve) return skf::kUnknownAlgorithm;
    const auto& container = *static_cast<const skf::ContainerRecord*>(hContainer);

    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(
        container.device, skf::generateKeyPairCommand(container, *curve), &answer);
    if (result != SAR_OK) return result;
    ByteReader reader(answer);
    if (curve->p2 != skf::kSm2Curve) reader.skip(skf::kGenSkippedBytes);
    std::span<const std::uint8_t> x = reader.take(curve->n);
    std::span<const std::uint8_t> y = reader.take(curve->n);
    if (!reader.ok()) return SAR_FAIL;

    std::memset(pBlob, 0, sizeof *pBlob);
    pBlob->BitLen = curve->bits;
    skf::PutEccValueRightAligned(pBlob->XCoordinate, x);
    skf::PutEccValueRightAligned(pBlob->YCoordinate, y);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenExtECCKeyPair(DEVHANDLE hDev, ULONG ulAlgId,
                                                  ECCPUBLICKEYBLOB* pPubBlob,
                                                  ECCPRIVATEKEYBLOB* pPriBlob) {
  KAVU_TRACE_EXPORT(SKF_GenExtECCKeyPair, hDev, ulAlgId, pPubBlob, pPriBlob);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pPubBlob == nullptr || pPriBlob == nullptr) {
      return frame::NullArgument("SKF_GenExtECCKeyPair");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    std::optional<skf::Curve> curve = skf::CurveOfAlgorithm(ulAlgId);
    if (!curve) return skf::kUnknownAlgorithm;

    Bytes answer;
    std::uint32_t result =
        transport::ExchangeApdu(static_cast<transport::TokenDevice*>(hDev),
                                skf::generateExternalKeyPairCommand(*curve), &answer);
    if (result != SAR_OK) return result;
    ByteReader reader(answer);
    reader.skip(skf::kGenSkippedBytes);
    std::span<const std::uint8_t> x = reader.take(curve->n);
    std::span<const std::uint8_t> y = reader.take(curve->n);
    std::span<const std::uint8_t> d = reader.take(curve->n);
    if (!reader.ok()) return SAR_FAIL;

    std::memset(pPubBlob, 0, sizeof *pPubBlob);
    std::memset(pPriBlob, 0, sizeof *pPriBlob);
    pPubBlob->BitLen = curve->bits;
    pPriBlob->BitLen = curve->bits;
    skf::PutEccValueRightAligned(pPubBlob->XCoordinate, x);
    skf::PutEccValueRightAligned(pPubBlob->YCoordinate, y);
    skf::PutEccValueRightAligned(pPriBlob->PrivateKey, d);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                                  PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  KAVU_TRACE_EXPORT(SKF_ImportECCKeyPair, hContainer, pEnvelopedKeyBlob);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pEnvelopedKeyBlob == nullptr) {
      return frame::NullArgument("SKF_ImportECCKeyPair");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const ENVELOPEDKEYBLOB& blob = *pEnvelopedKeyBlob;
    std::size_t n = blob.ulBits / 8;

    ULONG type = 0;
    std::uint32_t result = skf::SKF_GetContainerType_Mutex(hContainer, &type);
    if (result != SAR_OK) return result;
    bool sm2Container = type == skf::kContainerSm2;

    // The values must lie inside their fields and the command inside the token's buffer;
    // the length test comes before the cipher bytes are read.
    if (n > (sm2Container ? skf::kType2MaxValue : skf::kField)) return SAR_INVALIDPARAMERR;
    std::size_t fixed = 80 + 4 * n + (sm2Container ? skf::kHashSize + 4 : 0);
    if (blob.ECCCipherBlob.CipherLen > skf::kImportCommandLimit - fixed) return SAR_INDATALENERR;

    const auto& container = *static_cast<const skf::ContainerRecord*>(hContainer);
    return transport::ExchangeApdu(
        container.device, skf::importEnvelopedKeyPairCommand(container, blob, n, sm2Container),
        nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                             PECCSIGNATUREBLOB pSignature) {
  KAVU_TRACE_EXPORT(SKF_ECCSignData, hContainer, pbData, ulDataLen, pSignature);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pbData == nullptr || pSignature == nullptr) {
      return frame::NullArgument("SKF_ECCSignData");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    if (ulDataLen > skf::kSignCommandLimit - 4) return SAR_INDATALENERR;

    // An SM2 container's values go from byte 32 of each field, which is the right-aligned
    // place of the 256-bit values it holds. The token types its 192-bit containers 2 as well;
    // their values are right-aligned too (from byte 40), so that r and s are the signature's
    // numbers and the verifications, which read the last 24 bytes, take the blob as it is.
    ULONG type = 0;
    std::uint32_t result = skf::SKF_GetContainerType_Mutex(hContainer, &type);
    if (result != SAR_OK) return result;

    const auto& container = *static_cast<const skf::ContainerRecord*>(hContainer);
    Bytes answer;
    result = transport::ExchangeApdu(
        container.device, skf::signWithContainerKeyCommand(container, std::span(pbData, ulDataLen)),
        &answer);
    if (result != SAR_OK) return result;
    ByteReader reader(answer);
    std::uint32_t bits = reader.u32();
    if (!reader.ok()) return SAR_FAIL;
    if (bits > skf::kMaxSignatureBits) return SAR_INVALIDPARAMERR;
    std::span<const std::uint8_t> r = reader.take(bits / 8);
    std::span<const std::uint8_t> s = reader.take(bits / 8);
    if (!reader.ok() || r.empty()) return SAR_FAIL;

    skf::PutEccValueRightAligned(pSignature->r, r);
    skf::PutEccValueRightAligned(pSignature->s, s);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                           BYTE* pbData, ULONG ulDataLen,
                                           PECCSIGNATUREBLOB pSignature) {
  KAVU_TRACE_EXPORT(SKF_ECCVerify, hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pECCPubKeyBlob == nullptr || pbData == nullptr ||
        pSignature == nullptr) {
      return frame::NullArgument("SKF_ECCVerify");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::Verify(skf::kInsVerify, hDev, *pECCPubKeyBlob, std::span(pbData, ulDataLen),
                       *pSignature);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                            BYTE* pbData, ULONG ulDataLen,
                                            PECCSIGNATUREBLOB pSignature) {
  KAVU_TRACE_EXPORT(SKF_ExtECCSign, hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pECCPriKeyBlob == nullptr || pbData == nullptr ||
        pSignature == nullptr) {
      return frame::NullArgument("SKF_ExtECCSign");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    if (ulDataLen > skf::kMaxExtSignData) return SAR_INVALIDPARAMERR;
    skf::Curve curve = skf::CurveOfBitLen(pECCPriKeyBlob->BitLen);
    if (curve.n > skf::kField) return SAR_INVALIDPARAMERR;

    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(
        static_cast<transport::TokenDevice*>(hDev),
        skf::signWithExternalKeyCommand(*pECCPriKeyBlob, std::span(pbData, ulDataLen)), &answer);
    if (result != SAR_OK) return result;
    ByteReader reader(answer);
    std::span<const std::uint8_t> r = reader.take(curve.n);
    std::span<const std::uint8_t> s = reader.take(curve.n);
    if (!reader.ok() || r.empty()) return SAR_FAIL;

    skf::PutEccValueRightAligned(pSignature->r, r);
    skf::PutEccValueRightAligned(pSignature->s, s);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                              BYTE* pbData, ULONG ulDataLen,
                                              PECCSIGNATUREBLOB pSignature) {
  KAVU_TRACE_EXPORT(SKF_ExtECCVerify, hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pECCPubKeyBlob == nullptr || pbData == nullptr ||
        pSignature == nullptr) {
      return frame::NullArgument("SKF_ExtECCVerify");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::Verify(skf::kInsExtVerify, hDev, *pECCPubKeyBlob, std::span(pbData, ulDataLen),
                       *pSignature);
  });
}

} // extern "C"
