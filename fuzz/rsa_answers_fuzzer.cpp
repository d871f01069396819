// SPDX-License-Identifier: Apache-2.0
// Hostile token answers for RSA: key pairs generated in a container or handed out, imports
// whole, wrapped and in parts, signatures, verification, session-key export and the raw key
// operations. Keys handed out by the token are kept for the imports and the operations that
// follow. See fuzz_support.h for the input.
#include "fuzz_support.h"

#include <cstring>
#include <vector>

namespace {

using kavu::fuzz::Action;
using kavu::fuzz::Bytes;
using kavu::fuzz::Session;

constexpr int kPrivateSlot = 1;

// 1024 bits mostly (generation is slow enough), 2048 now and then, sometimes any length.
ULONG Bits(Session& s) {
  switch (s.in().pick(8)) {
  case 0:
    return 2048;
  case 1:
    return s.in().u16();
  default:
    return 1024;
  }
}

// The private key kept from a generation, or one made of input bytes.
RSAPRIVATEKEYBLOB PrivateKey(Session& s) {
  RSAPRIVATEKEYBLOB blob{};
  auto kept = s.blobs.find(kPrivateSlot);
  if (kept != s.blobs.end() && s.in().pick(4) != 0) {
    std::memcpy(&blob, kept->second.data(), sizeof blob);
    return blob;
  }
  blob.AlgID = SGD_RSA;
  blob.BitLen = Bits(s);
  Bytes raw = s.in().take(sizeof blob - 8);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&blob) + 8, raw.data(), raw.size());
  return blob;
}

RSAPUBLICKEYBLOB PublicOf(const RSAPRIVATEKEYBLOB& key) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = key.AlgID;
  blob.BitLen = key.BitLen;
  std::memcpy(blob.Modulus, key.Modulus, sizeof blob.Modulus);
  std::memcpy(blob.PublicExponent, key.PublicExponent, sizeof blob.PublicExponent);
  return blob;
}

RSAPUBLICKEYBLOB PublicKey(Session& s) {
  if (s.in().flag()) return PublicOf(PrivateKey(s));
  return kavu::fuzz::RsaPublicKey(s.in());
}

// Output of the size the size query reports, as callers allocate it.
template <typename Query> std::vector<std::uint8_t> Sized(Query query) {
  ULONG len = 0;
  query(&len);
  return std::vector<std::uint8_t>(len == 0 ? 1 : len);
}

const Action kActions[] = {
    [](Session& s) { // a pair generated in the container
      if (s.container() == nullptr) return;
      RSAPUBLICKEYBLOB blob;
      if (s.in().flag()) {
        SKF_GenRSAKeyPair(s.container(), Bits(s), &blob);
      } else {
        SKF_GenRSAKeyPairQDRA(s.container(), Bits(s), s.in().u8(), &blob);
      }
    },
    [](Session& s) { // a pair handed out whole, kept for later
      if (s.dev() == nullptr) return;
      RSAPRIVATEKEYBLOB blob{};
      if (SKF_GenExtRSAKey(s.dev(), Bits(s), &blob) == SAR_OK) {
        s.blobs[kPrivateSlot].assign(reinterpret_cast<std::uint8_t*>(&blob),
                                     reinterpret_cast<std::uint8_t*>(&blob) + sizeof blob);
      }
    },
    [](Session& s) { // the same, as the token packs it
      if (s.dev() == nullptr) return;
      std::vector<std::uint8_t> raw(sizeof(RSAPRIVATEKEYBLOB));
      GenExtRSAKey_Raw(s.dev(), Bits(s), raw.data());
    },
    [](Session& s) { // a plain import, whole or one part
      if (s.container() == nullptr) return;
      RSAPRIVATEKEYBLOB key = PrivateKey(s);
      if (s.in().flag()) {
        SKF_ImportRSAKey(s.container(), &key, s.in().u8());
      } else {
        SKF_ImportRSAKeySeparate(s.container(), &key, s.in().u8(), s.in().pick(5));
      }
    },
    [](Session& s) { // a wrapped import of hostile parts
      if (s.container() == nullptr) return;
      Bytes wrapped = s.in().bytes(600);
      Bytes encrypted = s.in().bytes(2500);
      wrapped.resize(wrapped.size() + 1);
      encrypted.resize(encrypted.size() + 1);
      SKF_ImportRSAKeyPair(s.container(), kavu::fuzz::SymmetricAlg(s.in()), wrapped.data(),
                           static_cast<ULONG>(wrapped.size() - 1), encrypted.data(),
                           static_cast<ULONG>(encrypted.size() - 1));
    },
    [](Session& s) { // a signature by the container's key
      if (s.container() == nullptr) return;
      s.verifyUser();
      Bytes data = s.in().bytes(300);
      data.resize(data.size() + 1);
      auto signature =
          Sized([&](ULONG* len) { SKF_RSASignData(s.container(), data.data(), 1, nullptr, len); });
      ULONG len = static_cast<ULONG>(signature.size());
      SKF_RSASignData(s.container(), data.data(), static_cast<ULONG>(data.size() - 1),
                      signature.data(), &len);
    },
    [](Session& s) { // a verification with a public key
      if (s.dev() == nullptr) return;
      RSAPUBLICKEYBLOB key = PublicKey(s);
      Bytes data = s.in().bytes(300), signature = s.in().bytes(300);
      data.resize(data.size() + 1);
      signature.resize(signature.size() + 1);
      SKF_RSAVerify(s.dev(), &key, data.data(), static_cast<ULONG>(data.size() - 1),
                    signature.data(), static_cast<ULONG>(signature.size() - 1));
    },
    [](Session& s) { // a session key wrapped for a public key
      if (s.container() == nullptr) return;
      RSAPUBLICKEYBLOB key = PublicKey(s);
      ULONG alg = kavu::fuzz::SymmetricAlg(s.in());
      auto wrapped = Sized([&](ULONG* len) {
        SKF_RSAExportSessionKey(s.container(), alg, &key, nullptr, len, nullptr);
      });
      ULONG len = static_cast<ULONG>(wrapped.size());
      HANDLE session = nullptr;
      if (SKF_RSAExportSessionKey(s.container(), alg, &key, wrapped.data(), &len, &session) ==
          SAR_OK) {
        s.keep(session);
      }
    },
    [](Session& s) { // the raw public-key operation
      if (s.dev() == nullptr) return;
      RSAPUBLICKEYBLOB key = PublicKey(s);
      Bytes input = s.in().bytes(300);
      input.resize(input.size() + 1);
      std::vector<std::uint8_t> out(key.BitLen / 8 + 1);
      ULONG len = static_cast<ULONG>(out.size());
      SKF_ExtRSAPubKeyOperation(s.dev(), &key, input.data(), static_cast<ULONG>(input.size() - 1),
                                out.data(), &len);
    },
    [](Session& s) { // the raw private-key operation
      if (s.dev() == nullptr) return;
      RSAPRIVATEKEYBLOB key = PrivateKey(s);
      Bytes input = s.in().bytes(300);
      input.resize(input.size() + 1);
      auto out = Sized([&](ULONG* len) {
        SKF_ExtRSAPriKeyOperation(s.dev(), &key, input.data(), 1, nullptr, len);
      });
      ULONG len = static_cast<ULONG>(out.size());
      SKF_ExtRSAPriKeyOperation(s.dev(), &key, input.data(), static_cast<ULONG>(input.size() - 1),
                                out.data(), &len);
    },
    [](Session& s) { // the container's key with chosen field and parameters
      if (s.container() == nullptr) return;
      s.verifyUser();
      Bytes input = s.in().bytes(300);
      input.resize(input.size() + 1);
      BYTE field = s.in().u8(), p1 = s.in().u8(), p2 = s.in().u8();
      auto out = Sized([&](ULONG* len) {
        SKF_ExtKeyOperation(s.container(), field, p1, p2, input.data(), 1, nullptr, len);
      });
      ULONG len = static_cast<ULONG>(out.size());
      SKF_ExtKeyOperation(s.container(), field, p1, p2, input.data(),
                          static_cast<ULONG>(input.size() - 1), out.data(), &len);
    },
    [](Session& s) { // the private-key decryption of the container's pair
      if (s.container() == nullptr) return;
      s.verifyUser();
      Bytes input = s.in().bytes(600);
      input.resize(input.size() + 1);
      std::vector<std::uint8_t> out(input.size() + 256);
      ULONG len = static_cast<ULONG>(out.size());
      SKFX_PriKeyDecrypt(s.container(), s.in().flag(), input.data(),
                         static_cast<ULONG>(input.size() - 1), out.data(), &len);
    },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavu::fuzz::RunAnswerTarget(data, size, kActions);
}
