// SPDX-License-Identifier: Apache-2.0
// Hostile token answers for ECC (SM2 and the 192-bit curve): key pairs generated, handed out
// and imported enveloped, signatures and verification, encryption and decryption, session-key
// export, key agreement in both roles, ECDH and public-key export. Public and private keys the
// token hands out are kept for the calls that follow. See fuzz_support.h for the input.
#include "fuzz_support.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

using kavu::fuzz::Action;
using kavu::fuzz::Bytes;
using kavu::fuzz::Session;

constexpr int kPublicSlot = 1;
constexpr int kPrivateSlot = 2;
constexpr std::size_t kCipherFixed = offsetof(ECCCIPHERBLOB, Cipher);

ULONG Curve(Session& s) {
  switch (s.in().pick(5)) {
  case 0:
    return KAVU_ALG_ECC192;
  case 1:
    return kavu::fuzz::AsymmetricAlg(s.in());
  default:
    return SGD_SM2_1;
  }
}

template <typename Blob> Blob Kept(Session& s, int slot, Blob (*fresh)(kavu::fuzz::Input&)) {
  auto kept = s.blobs.find(slot);
  if (kept != s.blobs.end() && s.in().pick(4) != 0) {
    Blob blob;
    std::memcpy(&blob, kept->second.data(), sizeof blob);
    return blob;
  }
  return fresh(s.in());
}

template <typename Blob> void Keep(Session& s, int slot, const Blob& blob) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&blob);
  s.blobs[slot].assign(p, p + sizeof blob);
}

ECCPUBLICKEYBLOB Public(Session& s) {
  return Kept(s, kPublicSlot, kavu::fuzz::EccPublicKey);
}
ECCPRIVATEKEYBLOB Private(Session& s) {
  return Kept(s, kPrivateSlot, kavu::fuzz::EccPrivateKey);
}

// A ciphertext blob whose CipherLen agrees with the bytes that follow it, as callers pass them.
std::vector<std::uint8_t> CipherBlob(Session& s) {
  Bytes head = s.in().take(kCipherFixed - 4);
  Bytes body = s.in().bytes(400);
  std::vector<std::uint8_t> blob(kCipherFixed + body.size() + 1);
  std::copy(head.begin(), head.end(), blob.begin());
  auto len = static_cast<ULONG>(body.size());
  std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &len, sizeof len);
  std::copy(body.begin(), body.end(), blob.begin() + kCipherFixed);
  return blob;
}

const Action kActions[] = {
    [](Session& s) { // a pair in the container, its public key kept
      if (s.container() == nullptr) return;
      ECCPUBLICKEYBLOB blob{};
      if (SKF_GenECCKeyPair(s.container(), Curve(s), &blob) == SAR_OK) Keep(s, kPublicSlot, blob);
    },
    [](Session& s) { // a pair handed out whole, both halves kept
      if (s.dev() == nullptr) return;
      ECCPUBLICKEYBLOB pub{};
      ECCPRIVATEKEYBLOB pri{};
      if (SKF_GenExtECCKeyPair(s.dev(), Curve(s), &pub, &pri) == SAR_OK) {
        Keep(s, kPublicSlot, pub);
        Keep(s, kPrivateSlot, pri);
      }
    },
    [](Session& s) { // an enveloped pair in
      if (s.container() == nullptr) return;
      std::vector<std::uint8_t> cipher = CipherBlob(s);
      std::vector<std::uint8_t> envelope(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + cipher.size());
      Bytes head = s.in().take(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
      std::copy(head.begin(), head.end(), envelope.begin());
      std::copy(cipher.begin(), cipher.end(),
                envelope.begin() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
      auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data());
      if (s.in().flag()) blob->PubKey = Public(s);
      SKF_ImportECCKeyPair(s.container(), blob);
    },
    [](Session& s) { // a signature by the container's key, verified with the kept key
      if (s.container() == nullptr) return;
      s.verifyUser();
      Bytes digest = s.in().flag() ? Bytes(32, 0x5A) : s.in().bytes(80);
      digest.resize(digest.size() + 1);
      ECCSIGNATUREBLOB signature{};
      if (SKF_ECCSignData(s.container(), digest.data(), static_cast<ULONG>(digest.size() - 1),
                          &signature) != SAR_OK) {
        return;
      }
      ECCPUBLICKEYBLOB key = Public(s);
      SKF_ECCVerify(s.dev(), &key, digest.data(), static_cast<ULONG>(digest.size() - 1),
                    &signature);
    },
    [](Session& s) { // a signature by a key handed in, and its verification
      if (s.dev() == nullptr) return;
      ECCPRIVATEKEYBLOB key = Private(s);
      Bytes digest = s.in().bytes(80);
      digest.resize(digest.size() + 1);
      ECCSIGNATUREBLOB signature{};
      SKF_ExtECCSign(s.dev(), &key, digest.data(), static_cast<ULONG>(digest.size() - 1),
                     &signature);
      ECCPUBLICKEYBLOB pub = Public(s);
      if (s.in().flag()) {
        Bytes raw = s.in().take(sizeof signature);
        std::memcpy(&signature, raw.data(), raw.size());
      }
      SKF_ExtECCVerify(s.dev(), &pub, digest.data(), static_cast<ULONG>(digest.size() - 1),
                       &signature);
    },
    [](Session& s) { // encryption to a public key, then decryption with the kept private key
      if (s.dev() == nullptr) return;
      ECCPUBLICKEYBLOB key = Public(s);
      Bytes plain = s.in().bytes(300);
      if (key.BitLen == 192 && s.in().flag()) plain.resize(48);
      plain.resize(plain.size() + 1);
      std::vector<std::uint8_t> blob(kCipherFixed + plain.size());
      auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
      if (SKF_ExtECCEncrypt(s.dev(), &key, plain.data(), static_cast<ULONG>(plain.size() - 1),
                            cipher) != SAR_OK) {
        return;
      }
      ECCPRIVATEKEYBLOB pri = Private(s);
      std::vector<std::uint8_t> out(cipher->CipherLen + 1);
      ULONG len = static_cast<ULONG>(out.size());
      SKF_ExtECCDecrypt(s.dev(), &pri, cipher, out.data(), &len);
    },
    [](Session& s) { // decryption of a hostile ciphertext, size asked first
      if (s.dev() == nullptr) return;
      ECCPRIVATEKEYBLOB pri = Private(s);
      std::vector<std::uint8_t> blob = CipherBlob(s);
      auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
      ULONG len = 0;
      SKF_ExtECCDecrypt(s.dev(), &pri, cipher, nullptr, &len);
      std::vector<std::uint8_t> out(len + 1);
      SKF_ExtECCDecrypt(s.dev(), &pri, cipher, out.data(), &len);
    },
    [](Session& s) { // the private-key decryption of the container's SM2 pair
      if (s.container() == nullptr) return;
      s.verifyUser();
      std::vector<std::uint8_t> blob = CipherBlob(s);
      std::vector<std::uint8_t> out(blob.size() + 256);
      ULONG len = static_cast<ULONG>(out.size());
      SKFX_PriKeyDecrypt(s.container(), s.in().flag(), blob.data(),
                         static_cast<ULONG>(blob.size() - 1), out.data(), &len);
    },
    [](Session& s) { // a session key wrapped for a public key
      if (s.container() == nullptr) return;
      ECCPUBLICKEYBLOB key = Public(s);
      // The wrapped key takes at most 48 bytes (twice the 192-bit curve's values).
      std::vector<std::uint8_t> blob(kCipherFixed + 48);
      HANDLE session = nullptr;
      if (SKF_ECCExportSessionKey(s.container(), kavu::fuzz::SymmetricAlg(s.in()), &key,
                                  reinterpret_cast<ECCCIPHERBLOB*>(blob.data()),
                                  &session) == SAR_OK) {
        s.keep(session);
      }
    },
    [](Session& s) { // agreement as the sponsor, then the key from the responder's data
      if (s.container() == nullptr) return;
      ECCPUBLICKEYBLOB temp{};
      Bytes id = s.in().flag() ? Bytes(16, '1') : s.in().bytes(64);
      id.resize(id.size() + 1);
      HANDLE agreement = nullptr;
      if (SKF_GenerateAgreementDataWithECC(s.container(), SGD_SM2_3, &temp, id.data(),
                                           static_cast<ULONG>(id.size() - 1),
                                           &agreement) != SAR_OK) {
        return;
      }
      s.keep(agreement);
      ECCPUBLICKEYBLOB peer = Public(s), peerTemp = s.in().flag() ? temp : Public(s);
      HANDLE key = nullptr;
      if (SKF_GenerateKeyWithECC(agreement, &peer, &peerTemp, id.data(),
                                 static_cast<ULONG>(id.size() - 1), &key) == SAR_OK) {
        s.keep(key);
      }
    },
    [](Session& s) { // agreement as the responder
      if (s.container() == nullptr) return;
      ECCPUBLICKEYBLOB sponsor = Public(s), sponsorTemp = Public(s), temp{};
      Bytes id = s.in().bytes(64), sponsorId = s.in().bytes(64);
      id.resize(id.size() + 1);
      sponsorId.resize(sponsorId.size() + 1);
      HANDLE key = nullptr;
      if (SKF_GenerateAgreementDataAndKeyWithECC(
              s.container(), SGD_SM2_3, &sponsor, &sponsorTemp, &temp, id.data(),
              static_cast<ULONG>(id.size() - 1), sponsorId.data(),
              static_cast<ULONG>(sponsorId.size() - 1), &key) == SAR_OK) {
        s.keep(key);
      }
    },
    [](Session& s) { // Diffie-Hellman on the 192-bit curve
      if (s.dev() == nullptr) return;
      ECCPUBLICKEYBLOB pub = Public(s);
      ECCPRIVATEKEYBLOB pri = Private(s);
      BYTE point[48];
      ULONG len = sizeof point;
      SKF_GenECDHKey(s.dev(), &pub, nullptr, 0, &pri, point, &len);
    },
    [](Session& s) { // the container's public keys out
      if (s.container() == nullptr) return;
      std::vector<std::uint8_t> blob(sizeof(RSAPUBLICKEYBLOB));
      ULONG len = static_cast<ULONG>(blob.size());
      SKF_ExportPublicKey(s.container(), s.in().flag(), blob.data(), &len);
    },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavu::fuzz::RunAnswerTarget(data, size, kActions);
}
