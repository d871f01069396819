// SPDX-License-Identifier: Apache-2.0
// The demo's SM2 steps. Signing: an SM2 key pair made in a new container, a message digested
// with the SM2 signer preprocessing (public key and the default ID), the digest signed with the
// container's key, and the signature checked with the public key the generation returned, by
// the token and by OpenSSL (as `skf-tool sign` and `openssl pkeyutl -verify` would).
// Encryption: a message encrypted to a container's public key by the token and by OpenSSL, and
// both ciphertexts decrypted with the container's private key (as `skf-tool encrypt` and
// `decrypt` do).
#include "pki.h"
#include "tool.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace skftool {
namespace {

constexpr char kContainer[] = "demo-sm2";
constexpr char kMessage[] = "kavu-skf: signed with SM2 inside the token.";
constexpr char kSignerId[] = "1234567812345678";
constexpr char kEncryptionContainer[] = "demo-sm2-enc";
constexpr char kSecret[] = "kavu-skf: for the token's private key alone.";

bool DemoSm2(DemoContext& d) {
  if (d.application == nullptr) {
    d.note("no application to work in");
    return false;
  }
  if (!d.call("SKF_VerifyPIN(app, USER_TYPE, <the user PIN>, NULL)",
              SKF_VerifyPIN(d.application, USER_TYPE, d.userPin.data(), nullptr))) {
    return false;
  }
  d.cleanups.push_back([](DemoContext& c) { SKF_ClearSecureState(c.application); });
  HCONTAINER container = nullptr;
  if (!d.createContainer(kContainer, &container)) return false;

  ECCPUBLICKEYBLOB pub{};
  if (!d.call("SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &pub)",
              SKF_GenECCKeyPair(container, SGD_SM2_1, &pub))) {
    return false;
  }
  d.note("public key X " + Hex(pub.XCoordinate + 32, 32));
  d.note("           Y " + Hex(pub.YCoordinate + 32, 32));

  std::vector<BYTE> id(kSignerId, kSignerId + std::strlen(kSignerId));
  HANDLE hash = nullptr;
  if (!d.call("SKF_DigestInit(device, SGD_SM3, &pub, \"" + std::string(kSignerId) + "\", 16, &h)",
              SKF_DigestInit(d.device, SGD_SM3, &pub, id.data(), static_cast<ULONG>(id.size()),
                             &hash))) {
    return false;
  }
  std::vector<BYTE> message(kMessage, kMessage + std::strlen(kMessage));
  BYTE digest[32] = {};
  ULONG digestLen = sizeof digest;
  const ULONG digested =
      SKF_Digest(hash, message.data(), static_cast<ULONG>(message.size()), digest, &digestLen);
  SKF_CloseHandle(hash);
  if (!d.call("SKF_Digest(h, message, " + std::to_string(message.size()) + ", digest, &len)",
              digested)) {
    return false;
  }
  d.note("digest " + Hex(digest, digestLen));
  d.note("SM3 over Z (from the ID and the public key) and then the message: the SM2 signer");
  d.note("preprocessing, which OpenSSL applies too");

  ECCSIGNATUREBLOB sig{};
  if (!d.call("SKF_ECCSignData(hContainer, digest, 32, &sig)",
              SKF_ECCSignData(container, digest, digestLen, &sig))) {
    return false;
  }
  d.note("r " + Hex(sig.r + 32, 32));
  d.note("s " + Hex(sig.s + 32, 32));
  if (!d.call("SKF_ECCVerify(device, &pub, digest, 32, &sig)",
              SKF_ECCVerify(d.device, &pub, digest, digestLen, &sig))) {
    return false;
  }
  PKey key = KeyOfBlob(pub);
  const bool host =
      VerifyOnHost(key.get(), EVP_sm3(), kSignerId, message, EccSignatureDer(sig, 32));
  d.note(std::string("OpenSSL ") + (host ? "accepts" : "refuses") +
         " the signature as DER over the message, with the public key as SubjectPublicKeyInfo");
  if (!host) return false;
  // A changed digest must not verify.
  digest[0] ^= 0x01;
  const ULONG refused = SKF_ECCVerify(d.device, &pub, digest, digestLen, &sig);
  d.note(std::string("a changed digest is ") + (refused != SAR_OK ? "refused" : "accepted!"));
  return refused != SAR_OK;
}

// Decrypts `blob` with the container's signing pair; true when it gives `message`.
bool DecryptsTo(DemoContext& d, HCONTAINER container, CipherBlob& blob,
                const std::string& message) {
  BYTE plain[256] = {};
  ULONG length = sizeof plain;
  if (!d.call("SKFX_PriKeyDecrypt(hContainer, TRUE, &cipher, " + std::to_string(blob.size()) +
                  ", plain, &len)",
              SKFX_PriKeyDecrypt(container, TRUE, reinterpret_cast<BYTE*>(blob.get()), blob.size(),
                                 plain, &length))) {
    return false;
  }
  const std::string back(reinterpret_cast<const char*>(plain),
                         std::min<std::size_t>(length, sizeof plain));
  d.note("decrypted in the token: \"" + back + "\"");
  return back == message;
}

bool DemoSm2Encryption(DemoContext& d) {
  HCONTAINER container = nullptr;
  if (d.application == nullptr || !d.createContainer(kEncryptionContainer, &container)) {
    return false;
  }
  ECCPUBLICKEYBLOB pub{};
  if (!d.call("SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &pub)",
              SKF_GenECCKeyPair(container, SGD_SM2_1, &pub))) {
    return false;
  }
  const std::string message = kSecret;
  CipherBlob blob(message.size());
  Bytes plain(message.begin(), message.end());
  if (!d.call("SKF_ExtECCEncrypt(device, &pub, message, " + std::to_string(plain.size()) +
                  ", &cipher)",
              SKF_ExtECCEncrypt(d.device, &pub, plain.data(), static_cast<ULONG>(plain.size()),
                                blob.get()))) {
    return false;
  }
  d.note("a point, an SM3 hash and " + std::to_string(blob.get()->CipherLen) +
         " cipher bytes; as GM/T 0009 DER " + std::to_string(Sm2CipherDer(*blob.get()).size()) +
         " bytes, what `skf-tool encrypt` writes");
  d.note("TRUE below picks the signing pair, the one pair this container holds");
  if (!DecryptsTo(d, container, blob, message)) return false;

  PKey key = KeyOfBlob(pub);
  const Bytes fromOpenSsl = PublicEncrypt(key.get(), plain);
  d.note("OpenSSL encrypts the message to the public key too (as `openssl pkeyutl -encrypt`):");
  d.note(std::to_string(fromOpenSsl.size()) + " bytes of DER, read back into a cipher blob");
  CipherBlob parsed = Sm2CipherOf(fromOpenSsl, "OpenSSL's ciphertext");
  return DecryptsTo(d, container, parsed, message);
}

} // namespace

void AddEccDemoSteps(DemoSteps& steps) {
  steps.push_back({"Sign with SM2 and verify", DemoSm2});
  steps.push_back({"Encrypt with SM2 and decrypt in the token", DemoSm2Encryption});
}

} // namespace skftool
