// SPDX-License-Identifier: Apache-2.0
// RSA operations: signing with a container's key, verification, a session key exported under a
// caller's public key, raw operations with caller keys and with a container's key. Hashing,
// padding and the arithmetic are the token's; these calls pack keys and data into commands and
// check every length the token sends before anything reaches a caller's buffer.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"
#include "skf/rsa_blob.h"
#include "transport/exchange.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace kavu::skf {
namespace {

using transport::ApduCommand;
using transport::TokenDevice;

// Room the callers give a signature or a raw container operation's output.
constexpr ULONG kSignatureRoom = 256;
// The answer opens with a 4-byte signature length, so 0x104 = 4 + 256 leaves exactly
// kSignatureRoom bytes for the signature.
constexpr std::uint16_t kSignAnswerSize = 0x104;
// Sizes of the fixed command areas the data are assembled in.
constexpr std::size_t kMaxSignData = 512 - 4;
// The 6 bytes taken off are the container address (4) and the field value, which goes out as two
// bytes; 2042 bytes stay for the caller's input.
constexpr std::size_t kMaxKeyOperationInput = 2048 - 6;

std::span<const std::uint8_t> Span(const BYTE* data, ULONG size) {
  return {data, static_cast<std::size_t>(size)};
}

bool FitsCommand(std::size_t size) {
  return size <= transport::kMaxCommandData;
}

// Nothing here knows the size of `to`, so the callers must have bounded `from` first. The empty
// test is needed because an empty span may carry a null pointer, which memcpy must not be given
// even for zero bytes.
void Put(std::uint8_t* to, std::span<const std::uint8_t> from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

// `s` must come from this key's own BitLen, since s.n decides how much of the modulus is taken
// from the blob. The size checks in the exports count this part as 8 + s.n bytes.
void WritePublicKey(ByteWriter& out, const RSAPUBLICKEYBLOB& key, RsaSizes s) {
  out.u32(key.BitLen);
  WriteRsaModulusAndExponent(out, key.Modulus, key.PublicExponent, s.n);
}

// No length goes before the data: they fill the rest of the command after the 4-byte container
// address, which is why kMaxSignData is 512 - 4.
ApduCommand signCommand(const ContainerRecord& container, std::span<const std::uint8_t> data) {
  ApduCommand command(0x80, 0x58, 0x00, 0x00, kSignAnswerSize);
  ByteWriter out = command.data();
  WriteContainerAddress(out, container);
  out.raw(data);
  return command;
}

ApduCommand exportSessionKeyCommand(const ContainerRecord& container, std::uint32_t algId,
                                    const RSAPUBLICKEYBLOB& key, RsaSizes s) {
  // Le covers the 2-byte key id and the s.n wrapped bytes that SKF_RSAExportSessionKey reads back,
  // for example 258 when s.n is 256.
  ApduCommand command(0x80, 0x5A, 0x00, 0x00, static_cast<std::uint16_t>(s.n + 2));
  ByteWriter out = command.data();
  WriteContainerAddress(out, container);
  out.u32(algId);
  WritePublicKey(out, key, s);
  return command;
}

// Field, P1 and P2 go to the token as the caller gave them. Le 0 names no exact output length, so
// whoever sends this command has to check the answer's size before copying it.
ApduCommand containerKeyOperationCommand(const ContainerRecord& container, BYTE field, BYTE p1,
                                         BYTE p2, std::span<const std::uint8_t> input) {
  ApduCommand command(0x80, 0x5C, p1, p2, 0);
  ByteWriter out = command.data();
  WriteContainerAddress(out, container);
  out.u16(field).raw(input);
  return command;
}

ApduCommand publicKeyOperationCommand(const RSAPUBLICKEYBLOB& key, RsaSizes s,
                                      std::span<const std::uint8_t> input) {
  ApduCommand command(0x80, 0xEA, 0x00, 0x00, static_cast<std::uint16_t>(s.n + 4));
  ByteWriter out = command.data();
  WritePublicKey(out, key, s);
  out.u32(static_cast<std::uint32_t>(input.size())).raw(input);
  return command;
}

// SKF_ExtRSAPriKeyOperation adds up the size of this layout before the command is built, so a
// change to the fields written here must reach that sum too.
ApduCommand privateKeyOperationCommand(const RSAPRIVATEKEYBLOB& key, RsaSizes s,
                                       std::span<const std::uint8_t> input) {
  ApduCommand command(0x80, 0xE8, 0x00, 0x00, static_cast<std::uint16_t>(s.n + 4));
  ByteWriter out = command.data();
  out.u32(key.BitLen);
  WriteRsaPrivateKey(out, key, s);
  out.u32(static_cast<std::uint32_t>(input.size())).raw(input);
  return command;
}

// Data and signature each follow their own 4-byte length, so that the token can tell where one
// ends and the other starts. No answer data are read; the exchange result is the verdict.
ApduCommand verifyCommand(const RSAPUBLICKEYBLOB& key, RsaSizes s,
                          std::span<const std::uint8_t> data,
                          std::span<const std::uint8_t> signature) {
  ApduCommand command(0x80, 0xEC, 0x00, 0x00, 0);
  ByteWriter out = command.data();
  WritePublicKey(out, key, s);
  out.u32(static_cast<std::uint32_t>(data.size())).raw(data);
  out.u32(static_cast<std::uint32_t>(signature.size())).raw(signature);
  return command;
}

// The answer of a raw operation with a caller's key: k (2), two bytes not used, k bytes. The
// caller's buffer holds n bytes, so a longer output is refused.
std::uint32_t ReadKeyOperationOutput(const Bytes& answer, std::size_t n,
                                     std::span<const std::uint8_t>* output) {
  // `output` views the bytes of `answer`, so it is valid only while that buffer lives unchanged.
  ByteReader in(answer);
  std::uint16_t k = in.u16();
  in.skip(2);
  *output = in.take(k);
  // *output is already set when this refuses, so it may be used only after SAR_OK. With n = 256, k
  // = 257 fails even if the answer really holds 257 bytes.
  if (!in.ok() || k > n) return SAR_FAIL;
  return SAR_OK;
}

// Sends a raw operation with a caller's key and delivers its output as the calls do.
std::uint32_t RunKeyOperation(DEVHANDLE hDev, const ApduCommand& command, std::size_t n,
                              BYTE* output, ULONG* outputLen) {
  Bytes answer;
  std::uint32_t result = transport::ExchangeApdu(static_cast<TokenDevice*>(hDev), command, &answer);
  if (result != SAR_OK) return result;
  std::span<const std::uint8_t> out;
  result = ReadKeyOperationOutput(answer, n, &out);
  if (result != SAR_OK) return result;
  // Without a buffer the operation has still run on the token and its output length is still
  // reported. The caller's capacity is not known here, so a buffer must hold n bytes.
  if (output != nullptr) Put(output, out);
  if (outputLen != nullptr) *outputLen = static_cast<ULONG>(out.size());
  return SAR_OK;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;
using kavu::skf::ContainerRecord;
using kavu::skf::HandleRecord;

extern "C" {

// A null pbSignature is a size query: it reports 256 and returns before any command is sent. The
// value the caller left in *pulSignLen is not read, so a real buffer must have room for 256 bytes.
KAVU_SKF_EXPORT ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                             BYTE* pbSignature, ULONG* pulSignLen) {
  KAVU_TRACE_EXPORT(SKF_RSASignData, hContainer, pbData, ulDataLen, pbSignature, pulSignLen);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pbData == nullptr) return frame::NullArgument("SKF_RSASignData");
    // The hold lasts to the end of the lambda, so the exchange and the copy into the caller's
    // buffer both happen under the mutex.
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    if (pbSignature == nullptr) {
      if (pulSignLen != nullptr) *pulSignLen = skf::kSignatureRoom;
      return SAR_OK;
    }
    if (ulDataLen > skf::kMaxSignData) return SAR_INDATALENERR;

    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(
        container.device, skf::signCommand(container, skf::Span(pbData, ulDataLen)), &answer);
    if (result != SAR_OK) return result;

    ByteReader in(answer);
    std::uint32_t m = in.u32();
    // The length is tested before it is used: m = 257 fails here, and m = 256 in an answer of
    // fewer than 260 bytes fails after take(). Only then is the caller's buffer touched.
    if (!in.ok() || m > skf::kSignatureRoom) return SAR_FAIL;
    std::span<const std::uint8_t> signature = in.take(m);
    if (!in.ok()) return SAR_FAIL;
    skf::Put(pbSignature, signature);
    if (pulSignLen != nullptr) *pulSignLen = m;
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                           BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                           ULONG ulSignLen) {
  KAVU_TRACE_EXPORT(SKF_RSAVerify, hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pRSAPubKeyBlob == nullptr || pbData == nullptr ||
        pbSignature == nullptr) {
      return frame::NullArgument("SKF_RSAVerify");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    // BitLen comes from the caller, so it is checked before a size is derived from it; the sizes
    // decide how many bytes are read from the blob.
    if (!skf::RsaBitsFit(pRSAPubKeyBlob->BitLen)) return SAR_MODULUSLENERR;
    const skf::RsaSizes s = skf::RsaSizesOf(pRSAPubKeyBlob->BitLen);
    // The 16 stands for four 4-byte values: bit length, exponent, data length and signature
    // length. With s.n = 256 and a 256-byte signature, 528 bytes are taken before the data are
    // counted.
    if (!skf::FitsCommand(16 + s.n + static_cast<std::size_t>(ulDataLen) +
                          static_cast<std::size_t>(ulSignLen))) {
      return SAR_INDATALENERR;
    }
    return transport::ExchangeApdu(static_cast<transport::TokenDevice*>(hDev),
                                   skf::verifyCommand(*pRSAPubKeyBlob, s,
                                                      skf::Span(pbData, ulDataLen),
                                                      skf::Span(pbSignature, ulSignLen)),
                                   nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                     RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                     ULONG* pulDataLen, HANDLE* phSessionKey) {
  KAVU_TRACE_EXPORT(SKF_RSAExportSessionKey, hContainer, ulAlgId, pPubKey, pbData, pulDataLen,
                    phSessionKey);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pPubKey == nullptr) {
      return frame::NullArgument("SKF_RSAExportSessionKey");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    // The size query needs the sizes this early and does not check BitLen; no command is built
    // from them until RsaBitsFit has passed.
    const skf::RsaSizes s = skf::RsaSizesOf(pPubKey->BitLen);
    // The size is also reported when the exchange fails or the answer is short, unlike in
    // SKF_RSASignData, which leaves the length alone on those paths.
    auto reportSize = [&] {
      if (pulDataLen != nullptr) *pulDataLen = static_cast<ULONG>(s.n);
    };
    if (pbData == nullptr) {
      reportSize();
      return SAR_OK;
    }
    if (!skf::RsaBitsFit(pPubKey->BitLen)) return SAR_MODULUSLENERR;

    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(
        container.device, skf::exportSessionKeyCommand(container, ulAlgId, *pPubKey, s), &answer);
    // The answer is parsed before the result is looked at. A short answer replaces the result only
    // when that was SAR_OK, so the error of a failed exchange survives and the parsed values are
    // dropped.
    ByteReader in(answer);
    std::uint16_t keyId = skf::ReadId(in);
    std::span<const std::uint8_t> wrapped = in.take(s.n);
    if (result == SAR_OK && !in.ok()) result = SAR_FAIL;
    if (result != SAR_OK) {
      reportSize();
      return result;
    }
    skf::Put(pbData, wrapped);
    reportSize();

    // The record holds no key bytes, just what is needed to address the key in the token, so its
    // ids must be those of the container the export command named.
    HandleRecord fields;
    fields.algId = ulAlgId;
    fields.keyId = keyId;
    fields.containerId = container.containerId;
    fields.applicationId = container.applicationId;
    fields.device = container.device;
    auto record = std::make_unique<HandleRecord>(fields);
    // release() hands the record to the caller, and SKF_CloseHandle later takes it back and
    // deletes it. With a null phSessionKey the unique_ptr frees it on return.
    if (phSessionKey != nullptr) *phSessionKey = record.release();
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev,
                                                       RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                       BYTE* pbInput, ULONG ulInputLen,
                                                       BYTE* pbOutput, ULONG* pulOutputLen) {
  KAVU_TRACE_EXPORT(SKF_ExtRSAPubKeyOperation, hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput,
                    pulOutputLen);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pRSAPubKeyBlob == nullptr || pbInput == nullptr) {
      return frame::NullArgument("SKF_ExtRSAPubKeyOperation");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    if (!skf::RsaBitsFit(pRSAPubKeyBlob->BitLen)) return SAR_MODULUSLENERR;
    const skf::RsaSizes s = skf::RsaSizesOf(pRSAPubKeyBlob->BitLen);
    // The 12 is the bit length, the exponent and the input length, 4 bytes each; s.n = 256 with
    // 256 bytes of input comes to 524.
    if (!skf::FitsCommand(12 + s.n + static_cast<std::size_t>(ulInputLen))) {
      return SAR_INDATALENERR;
    }
    return skf::RunKeyOperation(
        hDev, skf::publicKeyOperationCommand(*pRSAPubKeyBlob, s, skf::Span(pbInput, ulInputLen)),
        s.n, pbOutput, pulOutputLen);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev,
                                                       RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                                       BYTE* pbInput, ULONG ulInputLen,
                                                       BYTE* pbOutput, ULONG* pulOutputLen) {
  KAVU_TRACE_EXPORT(SKF_ExtRSAPriKeyOperation, hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput,
                    pulOutputLen);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pRSAPriKeyBlob == nullptr || pbInput == nullptr) {
      return frame::NullArgument("SKF_ExtRSAPriKeyOperation");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const skf::RsaSizes s = skf::RsaSizesOf(pRSAPriKeyBlob->BitLen);
    if (pbOutput == nullptr) {
      if (pulOutputLen != nullptr) *pulOutputLen = static_cast<ULONG>(s.n);
      return SAR_OK;
    }
    if (!skf::RsaBitsFit(pRSAPriKeyBlob->BitLen)) return SAR_MODULUSLENERR;
    // Besides 12 bytes of fixed values this counts two parts of s.n bytes and five of s.h: with
    // s.n = 256 and s.h = 128 that is 12 + 512 + 640 = 1164 bytes before the input.
    if (!skf::FitsCommand(12 + 2 * s.n + 5 * s.h + static_cast<std::size_t>(ulInputLen))) {
      return SAR_INDATALENERR;
    }
    return skf::RunKeyOperation(
        hDev, skf::privateKeyOperationCommand(*pRSAPriKeyBlob, s, skf::Span(pbInput, ulInputLen)),
        s.n, pbOutput, pulOutputLen);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtKeyOperation(HCONTAINER hContainer, BYTE bField, BYTE bP1,
                                                 BYTE bP2, BYTE* pbInput, ULONG ulInputLen,
                                                 BYTE* pbOutput, ULONG* pulOutputLen) {
  KAVU_TRACE_EXPORT(SKF_ExtKeyOperation, hContainer, bField, bP1, bP2, pbInput, ulInputLen,
                    pbOutput, pulOutputLen);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pbInput == nullptr) {
      return frame::NullArgument("SKF_ExtKeyOperation");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const ContainerRecord*>(hContainer);
    if (pbOutput == nullptr) {
      if (pulOutputLen != nullptr) *pulOutputLen = skf::kSignatureRoom;
      return SAR_OK;
    }
    if (ulInputLen > skf::kMaxKeyOperationInput) return SAR_INDATALENERR;

    Bytes answer;
    std::uint32_t result =
        transport::ExchangeApdu(container.device,
                                skf::containerKeyOperationCommand(container, bField, bP1, bP2,
                                                                  skf::Span(pbInput, ulInputLen)),
                                &answer);
    if (result != SAR_OK) return result;
    // Le 0 asks for at most 256 bytes, the room callers give the output.
    if (answer.size() > skf::kSignatureRoom) return SAR_FAIL;
    // The answer has no header here: all of it is output. An empty one copies nothing and sets the
    // length to 0.
    skf::Put(pbOutput, answer);
    if (pulOutputLen != nullptr) *pulOutputLen = static_cast<ULONG>(answer.size());
    return SAR_OK;
  });
}

} // extern "C"
