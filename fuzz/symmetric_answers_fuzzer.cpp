// SPDX-License-Identifier: Apache-2.0
// Hostile token answers for session keys, block encryption and decryption (one shot and in
// pieces, with and without padding), digests (with the SM3 signer preprocessing) and MACs.
// See fuzz_support.h for the input.
#include "fuzz_support.h"

#include <vector>

namespace {

using kavu::fuzz::Action;
using kavu::fuzz::Bytes;
using kavu::fuzz::Session;

// A key handle kept in the session, or a new one set by value.
HANDLE Key(Session& s) {
  HANDLE key = s.in().pick(4) != 0 ? s.handle() : nullptr;
  if (key != nullptr || s.dev() == nullptr) return key;
  Bytes value = s.in().take(16);
  value.resize(16);
  if (SKF_SetSymmKey(s.dev(), value.data(), kavu::fuzz::SymmetricAlg(s.in()), &key) != SAR_OK) {
    return nullptr;
  }
  s.keep(key);
  return key;
}

// Input bytes, one more allocated so that an empty piece still has an address.
Bytes Data(Session& s, std::size_t max) {
  Bytes data = s.in().bytes(max);
  if (s.in().flag()) data.resize(data.size() / 16 * 16);
  data.reserve(data.size() + 1);
  return data;
}

BYTE* Ptr(Bytes& data) {
  return data.data() != nullptr ? data.data() : reinterpret_cast<BYTE*>(&data);
}

// A stream in pieces, perhaps without its init, sizes asked now and then instead of output.
void Pieces(Session& s, ULONG (*init)(HANDLE, BLOCKCIPHERPARAM),
            ULONG (*update)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*),
            ULONG (*final)(HANDLE, BYTE*, ULONG*)) {
  HANDLE key = Key(s);
  if (key == nullptr) return;
  if (s.in().flag()) init(key, kavu::fuzz::CipherParam(s.in()));
  for (int piece = static_cast<int>(s.in().pick(4)); piece > 0; --piece) {
    Bytes data = Data(s, 1200);
    std::vector<std::uint8_t> out(data.size() + 32);
    ULONG len = static_cast<ULONG>(out.size());
    update(key, Ptr(data), static_cast<ULONG>(data.size()), s.in().flag() ? nullptr : out.data(),
           &len);
  }
  BYTE last[32];
  ULONG len = sizeof last;
  final(key, s.in().flag() ? nullptr : last, &len);
}

const Action kActions[] = {
    [](Session& s) { // a key set by value
      if (s.dev() == nullptr) return;
      Bytes value = s.in().take(16);
      value.resize(16);
      HANDLE key = nullptr;
      if (SKF_SetSymmKey(s.dev(), value.data(), kavu::fuzz::SymmetricAlg(s.in()), &key) == SAR_OK) {
        s.keep(key);
      }
    },
    [](Session& s) { // a key imported wrapped
      if (s.container() == nullptr) return;
      Bytes wrapped = s.in().bytes(600);
      wrapped.resize(wrapped.size() + 1);
      HANDLE key = nullptr;
      if (SKF_ImportSessionKey(s.container(), kavu::fuzz::SymmetricAlg(s.in()), wrapped.data(),
                               static_cast<ULONG>(wrapped.size() - 1), &key) == SAR_OK) {
        s.keep(key);
      }
    },
    [](Session& s) { // one-shot encryption
      HANDLE key = Key(s);
      if (key == nullptr) return;
      SKF_EncryptInit(key, kavu::fuzz::CipherParam(s.in()));
      Bytes data = Data(s, 3000);
      std::vector<std::uint8_t> out(data.size() + 32);
      ULONG len = static_cast<ULONG>(out.size());
      SKF_Encrypt(key, Ptr(data), static_cast<ULONG>(data.size()), out.data(), &len);
    },
    [](Session& s) { Pieces(s, SKF_EncryptInit, SKF_EncryptUpdate, SKF_EncryptFinal); },
    [](Session& s) { // one-shot decryption
      HANDLE key = Key(s);
      if (key == nullptr) return;
      SKF_DecryptInit(key, kavu::fuzz::CipherParam(s.in()));
      Bytes data = Data(s, 3000);
      std::vector<std::uint8_t> out(data.size() + 16);
      ULONG len = static_cast<ULONG>(out.size());
      SKF_Decrypt(key, Ptr(data), static_cast<ULONG>(data.size()), out.data(), &len);
    },
    [](Session& s) { Pieces(s, SKF_DecryptInit, SKF_DecryptUpdate, SKF_DecryptFinal); },
    [](Session& s) { // a digest, perhaps with the signer's key and ID
      if (s.dev() == nullptr) return;
      ULONG alg = kavu::fuzz::DigestAlg(s.in());
      ECCPUBLICKEYBLOB key = kavu::fuzz::EccPublicKey(s.in());
      Bytes id = s.in().bytes(64);
      id.resize(id.size() + 1);
      bool signer = s.in().flag();
      HANDLE hash = nullptr;
      SKF_DigestInit(s.dev(), alg, signer ? &key : nullptr, signer ? id.data() : nullptr,
                     signer ? static_cast<ULONG>(id.size() - 1) : 0, &hash);
      s.keep(hash);
      if (hash == nullptr) return;
      BYTE digest[64];
      ULONG len = sizeof digest;
      if (s.in().flag()) {
        Bytes data = Data(s, 3000);
        SKF_Digest(hash, Ptr(data), static_cast<ULONG>(data.size()), digest, &len);
        return;
      }
      for (int piece = s.in().pick(4); piece > 0; --piece) {
        Bytes data = Data(s, 1200);
        SKF_DigestUpdate(hash, Ptr(data), static_cast<ULONG>(data.size()));
      }
      SKF_DigestFinal(hash, s.in().flag() ? nullptr : digest, &len);
    },
    [](Session& s) { // a MAC, one shot or in pieces
      HANDLE key = Key(s);
      if (key == nullptr) return;
      BLOCKCIPHERPARAM param = kavu::fuzz::CipherParam(s.in());
      HANDLE mac = nullptr;
      if (SKF_MacInit(key, &param, &mac) != SAR_OK || mac == nullptr) return;
      s.keep(mac);
      BYTE out[32];
      ULONG len = sizeof out;
      if (s.in().flag()) {
        Bytes data = Data(s, 3000);
        SKF_Mac(mac, Ptr(data), static_cast<ULONG>(data.size()), out, &len);
        return;
      }
      for (int piece = s.in().pick(4); piece > 0; --piece) {
        Bytes data = Data(s, 1200);
        SKF_MacUpdate(mac, Ptr(data), static_cast<ULONG>(data.size()));
      }
      SKF_MacFinal(mac, s.in().flag() ? nullptr : out, &len);
    },
    [](Session& s) { // a handle closed early
      HANDLE handle = s.release();
      if (handle != nullptr) SKF_CloseHandle(handle);
    },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavu::fuzz::RunAnswerTarget(data, size, kActions);
}
