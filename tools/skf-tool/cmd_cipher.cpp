// SPDX-License-Identifier: Apache-2.0
// The demo's block-cipher step: a session key the token draws, a message encrypted with SM4 in
// CBC mode with padding in one call, and decrypted back.
#include "tool.h"

#include <cstring>
#include <string>
#include <vector>

namespace skftool {
namespace {

// The text is 48 bytes long without its NUL, exactly three SM4 blocks. PKCS padding then adds a
// whole block of its own, so the ciphertext has 64 bytes.
constexpr char kMessage[] = "kavu-skf: SM4 in the token, padding on the host.";

// Runs a full round trip on one key handle: draw key and IV, set the key, encrypt, decrypt,
// compare. Each failed call ends the step with false.
bool DemoSm4(DemoContext& d) {
  // The key and IV come from the token's generator; the key is never printed.
  BYTE keyBytes[16], iv[16];
  if (!d.call("SKF_GenRandom(device, key, 16)", SKF_GenRandom(d.device, keyBytes, 16))) {
    return false;
  }
  if (!d.call("SKF_GenRandom(device, iv, 16)", SKF_GenRandom(d.device, iv, 16))) return false;
  HANDLE key = nullptr;
  const ULONG set = SKF_SetSymmKey(d.device, keyBytes, SGD_SM4_CBC, &key);
  std::memset(keyBytes, 0, sizeof keyBytes);
  if (!d.call("SKF_SetSymmKey(device, key, SGD_SM4_CBC, &hKey)", set)) return false;
  // The handle is captured by value because the local is gone when the cleanups run. It is
  // registered as soon as the key exists, so the early returns below leave it to be closed as
  // well.
  d.cleanups.push_back([key](DemoContext&) { SKF_CloseHandle(key); });

  BLOCKCIPHERPARAM param{};
  std::memcpy(param.IV, iv, sizeof iv);
  param.IVLen = sizeof iv;
  param.PaddingType = PKCS5_PADDING;

  // strlen leaves out the terminating NUL, so it is not encrypted.
  std::vector<BYTE> plain(kMessage, kMessage + std::strlen(kMessage));
  const auto plainLen = static_cast<ULONG>(plain.size());
  if (!d.call("SKF_EncryptInit(hKey, CBC, PKCS5_PADDING)", SKF_EncryptInit(key, param))) {
    return false;
  }
  ULONG cipherLen = 0;
  // The null output asks only for the length, padding included; the call after it does the
  // encryption.
  if (!d.call("SKF_Encrypt(hKey, message, " + std::to_string(plainLen) + ", NULL, &len)",
              SKF_Encrypt(key, plain.data(), plainLen, nullptr, &cipherLen))) {
    return false;
  }
  std::vector<BYTE> cipher(cipherLen);
  if (!d.call("SKF_Encrypt(hKey, message, " + std::to_string(plainLen) + ", buffer, &len)",
              SKF_Encrypt(key, plain.data(), plainLen, cipher.data(), &cipherLen))) {
    return false;
  }
  d.note(std::to_string(cipherLen) + " bytes: " + Hex(cipher.data(), cipherLen));

  // Takes the same parameters as the encryption: with another IV the first block would come out
  // wrong.
  if (!d.call("SKF_DecryptInit(hKey, CBC, PKCS5_PADDING)", SKF_DecryptInit(key, param))) {
    return false;
  }
  std::vector<BYTE> back(cipherLen);
  ULONG backLen = 0;
  if (!d.call("SKF_Decrypt(hKey, ciphertext, " + std::to_string(cipherLen) + ", buffer, &len)",
              SKF_Decrypt(key, cipher.data(), cipherLen, back.data(), &backLen))) {
    return false;
  }
  // The lengths are compared first, so memcmp runs only when both buffers hold plainLen bytes.
  const bool same = backLen == plainLen && std::memcmp(back.data(), plain.data(), plainLen) == 0;
  d.note(same ? "decrypted back to \"" + std::string(kMessage) + "\""
              : "the decryption differs from the message!");
  return same;
}

} // namespace

void AddCipherDemoSteps(DemoSteps& steps) {
  steps.push_back({"Encrypt and decrypt with SM4", DemoSm4});
}

} // namespace skftool
