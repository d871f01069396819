// SPDX-License-Identifier: Apache-2.0
// Elliptic-curve encryption with caller keys, session keys exported under a caller's public key,
// the SM2 key agreement on both sides, Diffie-Hellman on the 192-bit curve and the export of a
// container's public key. The token does the arithmetic; these calls pack the standard's blobs
// into commands and unpack the answers, checking every length the token sends before copying.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/container_record.h"
#include "skf/ecc_value.h"
#include "skf/handle_record.h"
#include "transport/exchange.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace kavu::skf {
namespace {

using transport::ApduCommand;
using transport::TokenDevice;

constexpr std::size_t kField = kEccField; // 64-byte value field
// Taken from the blob's own array, so the bytes copied to and from HASH can't drift from the size
// of that field.
constexpr std::size_t kHashSize = sizeof(ECCCIPHERBLOB{}.HASH);
constexpr std::size_t kSm2ValueSize = 32;
constexpr std::uint32_t kSm2Bits = 256;
// SM2 values sit from byte 32 of each field, which is the right-aligned place for 32 bytes.
constexpr std::size_t kSm2ValueOffset = kField - kSm2ValueSize;
// Point-format byte, X, Y, HASH ahead of the cipher in an SM2 ciphertext.
constexpr std::size_t kSm2CipherOverhead = 1 + 2 * kSm2ValueSize + kHashSize;
// The only length test made on an SM2 plaintext before encryptCommand. At the limit the answer is
// 3900 + 97 = 3997 bytes, so the 16-bit answer length there doesn't wrap.
constexpr std::size_t kMaxSm2Plaintext = 3900;
constexpr std::size_t kEcdhValueSize = 24;
constexpr std::uint32_t kEcdhBits = 192;
// X and Y of the shared point, 2 * 24 = 48 bytes.
constexpr std::size_t kEcdhPointSize = 2 * kEcdhValueSize;
constexpr std::size_t kEccPublicBlobSize = sizeof(ECCPUBLICKEYBLOB);
constexpr std::size_t kRsaPublicBlobSize = sizeof(RSAPUBLICKEYBLOB);
constexpr std::size_t kRsaExponentSize = MAX_RSA_EXPONENT_LEN;
constexpr std::size_t kRsaModulusField = MAX_RSA_MODULUS_LEN;
// Bit length (4), X and Y of 32 bytes each, then the agreement id (4): 72 bytes for a 256-bit
// temporary key.
constexpr std::uint16_t kAgreementAnswerSize = 0x48;
constexpr std::uint16_t kKeyFromAgreementAnswerSize = 4;
// Four leading bytes, which SKF_GenECDHKey passes over, and the 48-byte point: 52 in all.
constexpr std::uint16_t kEcdhAnswerSize = 0x34;

// Where the values of a caller's key go: SM2 (BitLen 256) or the 192-bit curve for any other
// BitLen, with n = BitLen / 8 bytes right-aligned in each field.
struct Curve {
  // Goes out as P2 of the command: 0 for SM2, 1 for the 192-bit curve.
  std::uint8_t p2 = 0;
  // The caller's BitLen unchanged, as the token is told it; n is the rounded-down byte count.
  std::uint32_t bits = 0;
  std::size_t n = 0;
  std::size_t offset = 0; // of the n value bytes inside a 64-byte field

  // Goes by p2 and not by n: a BitLen of 257 also gives n = 32 but counts as the other curve. A
  // default Curve answers true with n = 0, so use one only after CurveOf has returned true.
  bool sm2() const { return p2 == 0; }
};

// The curve of a blob's BitLen, or false when its values could not fit a 64-byte field.
bool CurveOf(std::uint32_t bitLen, Curve* curve) {
  // Only exactly 256 selects SM2. Everything else falls through to the computed size and offset.
  if (bitLen == kSm2Bits) {
    *curve = Curve{0, bitLen, kSm2ValueSize, kSm2ValueOffset};
    return true;
  }
  // BitLen 192 gives n = 24 and offset 40, so the values fill bytes 40 to 63. BitLen 520 gives n =
  // 65 and is refused; without that test kField - n would wrap to a huge offset.
  std::size_t n = bitLen / 8;
  if (n > kField) return false;
  *curve = Curve{1, bitLen, n, kField - n};
  return true;
}

// The agreement calls take and put n values from byte 32 whatever the curve, so n may not pass
// the end of the field from there.
bool AgreementValueSize(const ECCPUBLICKEYBLOB& key, std::size_t* n) {
  *n = key.BitLen / 8;
  // 256 bits give 32 and pass; 264 bits give 33 and fail. *n is set in both cases, so the result
  // has to be tested before n is used.
  return *n <= kField - kSm2ValueOffset;
}

// Needs offset + n to be at most 64, or the read runs past the coordinate field. CurveOf and
// AgreementValueSize establish that for the callers, so one of them must have succeeded first.
void WriteValues(ByteWriter& out, const ECCPUBLICKEYBLOB& key, std::size_t offset, std::size_t n) {
  out.raw(key.XCoordinate + offset, n).raw(key.YCoordinate + offset, n);
}

// Takes 4 + 2n bytes of command data. The size sums ahead of the agreement commands count on this,
// so a change to the layout has to be made there too.
void WritePublicKey(ByteWriter& out, const ECCPUBLICKEYBLOB& key, std::size_t offset,
                    std::size_t n) {
  out.u32(key.BitLen);
  WriteValues(out, key, offset, n);
}

// Meant to be asked before the command is built, since building it already reads the caller's
// buffers over the lengths given. The size is that of the command data alone.
bool FitsCommand(std::size_t size) {
  return size <= transport::kMaxCommandData;
}

// The session key itself isn't in the command: it carries the container, the public key to encrypt
// under and the algorithm, and the key comes back as a ciphertext with an id.
ApduCommand exportSessionKeyCommand(const ContainerRecord& container, const Curve& curve,
                                    const ECCPUBLICKEYBLOB& key, std::uint32_t algId) {
  ApduCommand command(0x80, 0x78, 0x00, curve.p2, curve.sm2() ? 0x87 : 0x88);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u32(curve.bits);
  WriteValues(data, key, curve.offset, curve.n);
  data.u32(algId);
  return command;
}

ApduCommand encryptCommand(const Curve& curve, const ECCPUBLICKEYBLOB& key,
                           std::span<const std::uint8_t> plain) {
  // The expected answer length. SM2 adds 97 bytes to the plaintext. On the other curve the
  // plaintext is exactly 2n bytes and the answer is X, Y and a cipher of 2n, so 4n, twice the
  // plaintext: 48 bytes in, 96 out for 192 bits.
  std::size_t le = curve.sm2() ? plain.size() + kSm2CipherOverhead : 2 * plain.size();
  ApduCommand command(0x80, 0x7A, 0x00, curve.p2, static_cast<std::uint16_t>(le));
  ByteWriter data = command.data();
  WritePublicKey(data, key, curve.offset, curve.n);
  data.u32(static_cast<std::uint32_t>(plain.size())).raw(plain);
  return command;
}

ApduCommand decryptCommand(const Curve& curve, const ECCPRIVATEKEYBLOB& key,
                           const ECCCIPHERBLOB& cipher) {
  // The answer is a 4-byte length and then at most CipherLen bytes of plaintext, hence the 4. The
  // cast keeps 16 bits, so CipherLen must have been bounded by the caller of this function.
  ApduCommand command(0x80, 0x7C, 0x00, curve.p2, static_cast<std::uint16_t>(cipher.CipherLen + 4));
  ByteWriter data = command.data();
  data.u32(curve.bits).raw(key.PrivateKey + curve.offset, curve.n);
  data.raw(cipher.XCoordinate + curve.offset, curve.n)
      .raw(cipher.YCoordinate + curve.offset, curve.n);
  // Only SM2 sends HASH and a cipher length. For the other curve the cipher is the last item and
  // its size follows from the length of the command.
  if (curve.sm2()) data.raw(cipher.HASH, kHashSize).u32(cipher.CipherLen);
  data.raw(cipher.Cipher, cipher.CipherLen);
  return command;
}

// The ID goes last, behind its own length; the 12 bytes ahead of it are what the caller adds in
// its size test.
ApduCommand generateAgreementDataCommand(const ContainerRecord& container, std::uint32_t algId,
                                         std::span<const std::uint8_t> id) {
  ApduCommand command(0x80, 0x82, 0x00, 0x00, kAgreementAnswerSize);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u32(algId).u32(static_cast<std::uint32_t>(id.size())).raw(id);
  return command;
}

// One party's long-term and temporary public keys, with the bytes per value of each: n goes with
// key, m with temporary. The members are references, so the blobs must outlive the command's
// construction; the exports build this in the call's argument list, where that holds.
struct AgreementKeys {
  const ECCPUBLICKEYBLOB& key;
  std::size_t n;
  const ECCPUBLICKEYBLOB& temporary;
  std::size_t m;
};

// The initiator's data comes before our own: both its keys, its ID, then ownId. The export takes
// the two IDs in the opposite order, so take care to keep them apart when editing the call; both
// are plain byte spans and the compiler won't notice a swap.
ApduCommand generateAgreementDataAndKeyCommand(const ContainerRecord& container,
                                               std::uint32_t algId, const AgreementKeys& initiator,
                                               std::span<const std::uint8_t> initiatorId,
                                               std::span<const std::uint8_t> ownId) {
  ApduCommand command(0x80, 0x84, 0x00, 0x00, kAgreementAnswerSize);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u32(algId);
  WritePublicKey(data, initiator.key, kSm2ValueOffset, initiator.n);
  WritePublicKey(data, initiator.temporary, kSm2ValueOffset, initiator.m);
  data.u32(static_cast<std::uint32_t>(initiatorId.size())).raw(initiatorId);
  data.u32(static_cast<std::uint32_t>(ownId.size())).raw(ownId);
  return command;
}

// The last step on the initiator's side. agreementId points the token at the state it made in the
// first step, so the record must come from SKF_GenerateAgreementDataWithECC.
ApduCommand generateKeyFromAgreementCommand(const HandleRecord& agreement,
                                            const AgreementKeys& responder,
                                            std::span<const std::uint8_t> responderId) {
  ApduCommand command(0x80, 0x86, 0x00, 0x00, kKeyFromAgreementAnswerSize);
  ByteWriter data = command.data();
  // The handle record carries the container's ids rather than a container, so one is put together
  // here just for WriteContainerAddress.
  ContainerRecord container{agreement.containerId, agreement.applicationId, agreement.device};
  WriteContainerAddress(data, container);
  data.u32(agreement.agreementId);
  WritePublicKey(data, responder.key, kSm2ValueOffset, responder.n);
  WritePublicKey(data, responder.temporary, kSm2ValueOffset, responder.m);
  data.u32(static_cast<std::uint32_t>(responderId.size())).raw(responderId);
  return command;
}

ApduCommand ecdhCommand(const ECCPUBLICKEYBLOB& publicKey, const ECCPRIVATEKEYBLOB& privateKey) {
  // Shares INS 0x86 with generateKeyFromAgreementCommand; P2 = 1 tells the two apart.
  ApduCommand command(0x80, 0x86, 0x00, 0x01, kEcdhAnswerSize);
  ByteWriter data = command.data();
  data.u32(kEcdhBits)
      .rightAligned(publicKey.XCoordinate, kField, kEcdhValueSize)
      .rightAligned(publicKey.YCoordinate, kField, kEcdhValueSize)
      .u32(kEcdhBits)
      .rightAligned(privateKey.PrivateKey, kField, kEcdhValueSize);
  return command;
}

// The expected answer length is the size of the caller-side blob for the container's type.
ApduCommand exportPublicKeyCommand(const ContainerRecord& container, BOOL signFlag,
                                   std::uint16_t size) {
  ApduCommand command(0x80, 0x88, static_cast<std::uint8_t>(signFlag), 0x00, size);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  return command;
}

// A handle for a key or agreement the token accepted.
HANDLE MakeHandle(const HandleRecord& fields) {
  // Ownership leaves with the returned pointer: the handle is the record's address, and nothing
  // here keeps another copy of it. Call this only once the answer has been fully checked, or the
  // record leaks on the error return.
  return std::make_unique<HandleRecord>(fields).release();
}

// What the key and agreement handles have in common. The caller still has to set keyId or
// agreementId, whichever the token has just given.
HandleRecord ContainerHandleFields(const ContainerRecord& container, std::uint32_t algId) {
  HandleRecord fields;
  fields.algId = algId;
  fields.containerId = container.containerId;
  fields.applicationId = container.applicationId;
  fields.device = container.device;
  return fields;
}

// Copies answer bytes that have been checked to fit (an empty span may have no data pointer).
void Put(std::uint8_t* to, std::span<const std::uint8_t> from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

// An ECC ciphertext as it will go into the caller's blob, read whole from the answer before
// anything is written.
struct Ciphertext {
  // Views into the answer buffer, not copies, so the answer has to live until StoreCiphertext is
  // done. hash stays empty for the 192-bit curve.
  std::span<const std::uint8_t> x, y, hash, cipher;
};

void StoreCiphertext(const Ciphertext& c, std::size_t offset, ECCCIPHERBLOB* blob) {
  PutEccValue(blob->XCoordinate, offset, c.x);
  PutEccValue(blob->YCoordinate, offset, c.y);
  if (c.hash.empty()) {
    std::memset(blob->HASH, 0, kHashSize);
  } else {
    Put(blob->HASH, c.hash);
  }
  blob->CipherLen = static_cast<ULONG>(c.cipher.size());
  Put(blob->Cipher, c.cipher);
}

// Point-format byte, X, Y, HASH and `cipherLen` cipher bytes of an SM2 ciphertext.
bool ReadSm2Ciphertext(ByteReader& in, std::size_t cipherLen, Ciphertext* c) {
  // The blob has no place for the point-format byte, so it is passed over without being looked at.
  in.skip(1);
  c->x = in.take(kSm2ValueSize);
  c->y = in.take(kSm2ValueSize);
  c->hash = in.take(kHashSize);
  c->cipher = in.take(cipherLen);
  // A single test after the last read covers the ones before it; c must not be used when this is
  // false.
  return in.ok();
}

// A temporary public key from an agreement answer: b, then X and Y of b / 8 bytes each, which
// go from byte 32 of their fields and so may be at most 256 bits.
struct TemporaryKey {
  std::uint32_t bits = 0;
  std::span<const std::uint8_t> x, y;
};

// Leaves the reader just behind Y, where the caller goes on with the agreement id or the key id.
// With 256 bits that is 4 + 32 + 32 = 68 bytes in.
std::uint32_t ReadTemporaryKey(ByteReader& in, TemporaryKey* key) {
  key->bits = in.u32();
  if (!in.ok()) return SAR_FAIL;
  std::size_t n = key->bits / 8;
  // Has to come before the values are stored: they go to byte 32 of a 64-byte field, so 33 bytes
  // would run over its end. A size that is too large gets a different code from an answer that is
  // too short.
  if (n > kField - kSm2ValueOffset) return SAR_INDATALENERR;
  key->x = in.take(n);
  key->y = in.take(n);
  return in.ok() ? SAR_OK : SAR_FAIL;
}

void StoreTemporaryKey(const TemporaryKey& key, ECCPUBLICKEYBLOB* blob) {
  blob->BitLen = key.bits;
  PutEccValue(blob->XCoordinate, kSm2ValueOffset, key.x);
  PutEccValue(blob->YCoordinate, kSm2ValueOffset, key.y);
}

std::span<const std::uint8_t> Span(const BYTE* data, ULONG size) {
  return {data, static_cast<std::size_t>(size)};
}

} // namespace
} // namespace kavu::skf

using namespace kavu;
using kavu::skf::ContainerRecord;
using kavu::skf::HandleRecord;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                     ECCPUBLICKEYBLOB* pPubKey,
                                                     PECCCIPHERBLOB pData, HANDLE* phSessionKey) {
  KAVU_TRACE_EXPORT(SKF_ECCExportSessionKey, hContainer, ulAlgId, pPubKey, pData, phSessionKey);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pPubKey == nullptr || pData == nullptr ||
        phSessionKey == nullptr) {
      return frame::NullArgument("SKF_ECCExportSessionKey");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    skf::Curve curve;
    if (!skf::CurveOf(pPubKey->BitLen, &curve)) return SAR_INVALIDPARAMERR;

    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(
        container.device, skf::exportSessionKeyCommand(container, curve, *pPubKey, ulAlgId),
        &answer);
    if (result != SAR_OK) return result;

    ByteReader in(answer);
    std::uint16_t keyId = skf::ReadId(in);
    skf::Ciphertext cipher;
    if (curve.sm2()) {
      std::uint32_t total = in.u32();
      if (!in.ok() || total < skf::kSm2CipherOverhead) return SAR_FAIL;
      if (!skf::ReadSm2Ciphertext(in, total - skf::kSm2CipherOverhead, &cipher)) return SAR_FAIL;
    } else {
      in.skip(6);
      cipher.x = in.take(curve.n);
      cipher.y = in.take(curve.n);
      cipher.cipher = in.take(2 * curve.n);
      if (!in.ok()) return SAR_FAIL;
    }
    skf::StoreCiphertext(cipher, curve.offset, pData);

    HandleRecord fields = skf::ContainerHandleFields(container, ulAlgId);
    fields.keyId = keyId;
    *phSessionKey = skf::MakeHandle(fields);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                               BYTE* pbPlainText, ULONG ulPlainTextLen,
                                               PECCCIPHERBLOB pCipherText) {
  KAVU_TRACE_EXPORT(SKF_ExtECCEncrypt, hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen,
                    pCipherText);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pECCPubKeyBlob == nullptr || pbPlainText == nullptr ||
        pCipherText == nullptr) {
      return frame::NullArgument("SKF_ExtECCEncrypt");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::Curve curve;
    if (!skf::CurveOf(pECCPubKeyBlob->BitLen, &curve)) return SAR_INVALIDPARAMERR;
    if (curve.sm2() ? ulPlainTextLen > skf::kMaxSm2Plaintext : ulPlainTextLen != 2 * curve.n) {
      return SAR_INVALIDPARAMERR;
    }
    auto plain = skf::Span(pbPlainText, ulPlainTextLen);

    Bytes answer;
    std::uint32_t result =
        transport::ExchangeApdu(static_cast<transport::TokenDevice*>(hDev),
                                skf::encryptCommand(curve, *pECCPubKeyBlob, plain), &answer);
    if (result != SAR_OK) return result;

    ByteReader in(answer);
    skf::Ciphertext cipher;
    if (curve.sm2()) {
      if (!skf::ReadSm2Ciphertext(in, plain.size(), &cipher)) return SAR_FAIL;
    } else {
      cipher.x = in.take(curve.n);
      cipher.y = in.take(curve.n);
      cipher.cipher = in.take(plain.size());
      if (!in.ok()) return SAR_FAIL;
    }
    skf::StoreCiphertext(cipher, curve.offset, pCipherText);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                               PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                               ULONG* pulPlainTextLen) {
  KAVU_TRACE_EXPORT(SKF_ExtECCDecrypt, hDev, pECCPriKeyBlob, pCipherText, pbPlainText,
                    pulPlainTextLen);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pECCPriKeyBlob == nullptr || pCipherText == nullptr) {
      return frame::NullArgument("SKF_ExtECCDecrypt");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const std::size_t cipherLen = pCipherText->CipherLen;
    if (pbPlainText == nullptr) {
      if (pulPlainTextLen != nullptr) *pulPlainTextLen = pCipherText->CipherLen;
      return SAR_OK;
    }
    skf::Curve curve;
    if (!skf::CurveOf(pECCPriKeyBlob->BitLen, &curve)) return SAR_INVALIDPARAMERR;
    // BitLen, D, X, Y (and for SM2 HASH and the length) before the cipher.
    std::size_t header = 4 + 3 * curve.n + (curve.sm2() ? skf::kHashSize + 4 : 0);
    if (!skf::FitsCommand(header + cipherLen)) return SAR_INDATALENERR;

    Bytes answer;
    std::uint32_t result =
        transport::ExchangeApdu(static_cast<transport::TokenDevice*>(hDev),
                                skf::decryptCommand(curve, *pECCPriKeyBlob, *pCipherText), &answer);
    if (result != SAR_OK) return result;

    ByteReader in(answer);
    std::span<const std::uint8_t> plain;
    if (curve.sm2()) {
      std::uint32_t length = in.u32();
      // The caller's buffer holds CipherLen bytes, and SM2 plaintext is never longer.
      if (!in.ok() || length > cipherLen) return SAR_FAIL;
      plain = in.take(length);
    } else {
      in.skip(4);
      plain = in.take(cipherLen);
    }
    if (!in.ok()) return SAR_FAIL;
    skf::Put(pbPlainText, plain);
    if (pulPlainTextLen != nullptr) *pulPlainTextLen = static_cast<ULONG>(plain.size());
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                              BYTE* pbID, ULONG ulIDLen,
                                                              HANDLE* phAgreementHandle) {
  KAVU_TRACE_EXPORT(SKF_GenerateAgreementDataWithECC, hContainer, ulAlgId, pTempECCPubKeyBlob, pbID,
                    ulIDLen, phAgreementHandle);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pTempECCPubKeyBlob == nullptr || pbID == nullptr ||
        phAgreementHandle == nullptr) {
      return frame::NullArgument("SKF_GenerateAgreementDataWithECC");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    // Address, algorithm and the ID's length come first.
    if (!skf::FitsCommand(12 + static_cast<std::size_t>(ulIDLen))) return SAR_INDATALENERR;

    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(
        container.device,
        skf::generateAgreementDataCommand(container, ulAlgId, skf::Span(pbID, ulIDLen)), &answer);
    if (result != SAR_OK) return result;

    ByteReader in(answer);
    skf::TemporaryKey temporary;
    result = skf::ReadTemporaryKey(in, &temporary);
    if (result != SAR_OK) return result;
    std::uint32_t agreementId = in.u32();
    if (!in.ok()) return SAR_FAIL;
    skf::StoreTemporaryKey(temporary, pTempECCPubKeyBlob);

    HandleRecord fields = skf::ContainerHandleFields(container, ulAlgId);
    fields.agreementId = agreementId;
    *phAgreementHandle = skf::MakeHandle(fields);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
    ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  KAVU_TRACE_EXPORT(SKF_GenerateAgreementDataAndKeyWithECC, hContainer, ulAlgId,
                    pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID,
                    ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pSponsorECCPubKeyBlob == nullptr ||
        pSponsorTempECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr || pbID == nullptr ||
        pbSponsorID == nullptr || phKeyHandle == nullptr) {
      return frame::NullArgument("SKF_GenerateAgreementDataAndKeyWithECC");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    std::size_t n = 0, m = 0;
    if (!skf::AgreementValueSize(*pSponsorECCPubKeyBlob, &n) ||
        !skf::AgreementValueSize(*pSponsorTempECCPubKeyBlob, &m)) {
      return SAR_INVALIDPARAMERR;
    }
    if (!skf::FitsCommand(24 + 2 * n + 2 * m + static_cast<std::size_t>(ulSponsorIDLen) +
                          static_cast<std::size_t>(ulIDLen))) {
      return SAR_INDATALENERR;
    }

    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(
        container.device,
        skf::generateAgreementDataAndKeyCommand(
            container, ulAlgId, {*pSponsorECCPubKeyBlob, n, *pSponsorTempECCPubKeyBlob, m},
            skf::Span(pbSponsorID, ulSponsorIDLen), skf::Span(pbID, ulIDLen)),
        &answer);
    if (result != SAR_OK) return result;

    ByteReader in(answer);
    skf::TemporaryKey temporary;
    result = skf::ReadTemporaryKey(in, &temporary);
    if (result != SAR_OK) return result;
    std::uint16_t keyId = skf::ReadId(in);
    if (!in.ok()) return SAR_FAIL;
    skf::StoreTemporaryKey(temporary, pTempECCPubKeyBlob);

    HandleRecord fields = skf::ContainerHandleFields(container, ulAlgId);
    fields.keyId = keyId;
    *phKeyHandle = skf::MakeHandle(fields);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                                    ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                    BYTE* pbID, ULONG ulIDLen,
                                                    HANDLE* phKeyHandle) {
  KAVU_TRACE_EXPORT(SKF_GenerateKeyWithECC, hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob,
                    pbID, ulIDLen, phKeyHandle);
  return frame::RunExport([&]() -> ULONG {
    if (hAgreementHandle == nullptr || pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr ||
        pbID == nullptr || phKeyHandle == nullptr) {
      return frame::NullArgument("SKF_GenerateKeyWithECC");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& agreement = *static_cast<const HandleRecord*>(hAgreementHandle);
    std::size_t n = 0, m = 0;
    if (!skf::AgreementValueSize(*pECCPubKeyBlob, &n) ||
        !skf::AgreementValueSize(*pTempECCPubKeyBlob, &m)) {
      return SAR_INVALIDPARAMERR;
    }
    if (!skf::FitsCommand(20 + 2 * n + 2 * m + static_cast<std::size_t>(ulIDLen))) {
      return SAR_INDATALENERR;
    }

    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(
        agreement.device,
        skf::generateKeyFromAgreementCommand(
            agreement, {*pECCPubKeyBlob, n, *pTempECCPubKeyBlob, m}, skf::Span(pbID, ulIDLen)),
        &answer);
    if (result != SAR_OK) return result;

    ByteReader in(answer);
    std::uint16_t keyId = skf::ReadId(in);
    if (!in.ok()) return SAR_FAIL;
    HandleRecord fields;
    fields.algId = agreement.algId;
    fields.keyId = keyId;
    fields.containerId = agreement.containerId;
    fields.applicationId = agreement.applicationId;
    fields.device = agreement.device;
    *phKeyHandle = skf::MakeHandle(fields);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenECDHKey(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                            BYTE* pbReserved, ULONG ulReserved,
                                            ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbPoint,
                                            ULONG* pulPointLen) {
  (void)pbReserved;
  (void)ulReserved;
  KAVU_TRACE_EXPORT(SKF_GenECDHKey, hDev, pECCPubKeyBlob, pbReserved, ulReserved, pECCPriKeyBlob,
                    pbPoint, pulPointLen);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pulPointLen == nullptr || pECCPubKeyBlob == nullptr ||
        pECCPriKeyBlob == nullptr) {
      return frame::NullArgument("SKF_GenECDHKey");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    if (pECCPubKeyBlob->BitLen != skf::kEcdhBits) return SAR_NOTSUPPORTYETERR;
    if (pbPoint == nullptr) {
      *pulPointLen = skf::kEcdhPointSize;
      return SAR_OK;
    }
    if (*pulPointLen < skf::kEcdhPointSize) return SAR_INVALIDPARAMERR;
    if (pECCPriKeyBlob->BitLen != skf::kEcdhBits) return SAR_NOTSUPPORTYETERR;

    Bytes answer;
    std::uint32_t result =
        transport::ExchangeApdu(static_cast<transport::TokenDevice*>(hDev),
                                skf::ecdhCommand(*pECCPubKeyBlob, *pECCPriKeyBlob), &answer);
    if (result != SAR_OK) return result;

    ByteReader in(answer);
    in.skip(4);
    std::span<const std::uint8_t> point = in.take(skf::kEcdhPointSize);
    if (!in.ok()) return SAR_FAIL;
    skf::Put(pbPoint, point);
    *pulPointLen = skf::kEcdhPointSize;
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag,
                                                 BYTE* pbBlob, ULONG* pulBlobLen) {
  KAVU_TRACE_EXPORT(SKF_ExportPublicKey, hContainer, bSignFlag, pbBlob, pulBlobLen);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr) return frame::NullArgument("SKF_ExportPublicKey");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    ULONG type = 0;
    std::uint32_t result = skf::SKF_GetContainerType_Mutex(hContainer, &type);
    if (result != SAR_OK) return result;

    const std::size_t size =
        type == skf::kContainerSm2 ? skf::kEccPublicBlobSize : skf::kRsaPublicBlobSize;
    auto reportSize = [&] {
      if (pulBlobLen != nullptr) *pulBlobLen = static_cast<ULONG>(size);
    };
    if (pbBlob == nullptr) {
      reportSize();
      return SAR_OK;
    }

    Bytes answer;
    result = transport::ExchangeApdu(
        container.device,
        skf::exportPublicKeyCommand(container, bSignFlag, static_cast<std::uint16_t>(size)),
        &answer);
    if (result != SAR_OK) {
      reportSize();
      return result;
    }

    ByteReader in(answer);
    if (type == skf::kContainerRsa) {
      std::uint16_t bits = in.u16();
      std::span<const std::uint8_t> exponent = in.take(skf::kRsaExponentSize);
      if (!in.ok() || bits / 8u > skf::kRsaModulusField) return SAR_FAIL;
      std::span<const std::uint8_t> modulus = in.take(bits / 8u);
      if (!in.ok()) return SAR_FAIL;

      RSAPUBLICKEYBLOB blob{};
      blob.BitLen = bits;
      skf::Put(blob.PublicExponent, exponent);
      skf::Put(blob.Modulus + (skf::kRsaModulusField - modulus.size()), modulus);
      std::memcpy(pbBlob, &blob, sizeof(blob));
      if (pulBlobLen != nullptr) *pulBlobLen = sizeof(blob);
      return SAR_OK;
    }

    std::uint32_t bits = in.u32();
    std::size_t n = bits / 8u;
    // Values right-aligned, as the generation calls give them and the verifications take them:
    // byte 32 for the 256-bit keys of an ECC container, byte 40 for its 192-bit keys. An ECC
    // container holds nothing wider than 256 bits.
    std::size_t room =
        type == skf::kContainerSm2 ? skf::kField - skf::kSm2ValueOffset : skf::kField;
    if (!in.ok() || n > room) return SAR_FAIL;
    std::size_t offset = skf::kField - n;
    std::span<const std::uint8_t> x = in.take(n);
    std::span<const std::uint8_t> y = in.take(n);
    if (!in.ok()) return SAR_FAIL;

    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = bits;
    skf::Put(blob.XCoordinate + offset, x);
    skf::Put(blob.YCoordinate + offset, y);
    std::memcpy(pbBlob, &blob, sizeof(blob));
    if (pulBlobLen != nullptr) *pulBlobLen = sizeof(blob);
    return SAR_OK;
  });
}

} // extern "C"
