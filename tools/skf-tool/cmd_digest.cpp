// SPDX-License-Identifier: Apache-2.0
// Digests on the token (digest) and the demo's digest and MAC steps.
#include "io.h"
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace skftool {
namespace {

// Bytes read and handed to the library per update.
constexpr std::size_t kChunk = 64 * 1024;
// The longest digest among the three algorithms: SM3 and SHA-256 give 32 bytes, SHA-1 gives 20.
constexpr ULONG kDigestField = 32;
// One SM4 block, the length of a CBC-MAC.
constexpr ULONG kMacSize = 16;

struct Options {
  std::string algorithm = "sm3";
  std::string file;
} options;

// The names must match the IsMember list in RegisterDigestCommands: a name accepted there but
// absent here would make at() throw std::out_of_range.
const std::map<std::string, ULONG> kAlgorithms = {
    {"sm3", SGD_SM3}, {"sha1", SGD_SHA1}, {"sha256", SGD_SHA256}};

// Prints "<hex>  <name>" as sha256sum does; the data are read from the file, or from standard
// input when none is named or it is "-".
void Digest() {
  const bool fromStdin = options.file.empty() || options.file == "-";
  InputFile in(fromStdin ? "-" : options.file);
  Device device(Use::kRead);
  std::vector<BYTE> digest =
      DigestOnToken(device.handle(), kAlgorithms.at(options.algorithm), nullptr, "", in);
  std::cout << LowerHex(digest.data(), digest.size()) << "  " << (fromStdin ? "-" : options.file)
            << "\n";
}

// --- demo steps ---

const char kDemoMessage[] = "The quick brown fox jumps over the lazy dog, twice over: "
                            "the quick brown fox jumps over the lazy dog.";

bool DemoDigest(DemoContext& d) {
  // The library takes a non-const pointer; the cast holds only as long as it does not write to the
  // message.
  auto* message = reinterpret_cast<BYTE*>(const_cast<char*>(kDemoMessage));
  const auto size = static_cast<ULONG>(std::strlen(kDemoMessage));
  // Two separate hashes, each closed on every way out. The || chains below stop at the first call
  // that fails.
  Handle whole, parts;
  BYTE first[kDigestField] = {}, second[kDigestField] = {};
  ULONG length = 0;
  if (!d.call("SKF_DigestInit(device, SGD_SM3, NULL, NULL, 0, &hash)",
              SKF_DigestInit(d.device, SGD_SM3, nullptr, nullptr, 0, &whole.h)) ||
      !d.call("SKF_Digest(hash, message, " + std::to_string(size) + ", digest, &length)",
              SKF_Digest(whole.h, message, size, first, &length))) {
    return false;
  }
  d.note("SM3: " + LowerHex(first, length));
  // The message has 101 bytes, so the parts are 20 and 81. The first is shorter than SM3's 64-byte
  // block, so the library or the token has to carry it over to the next update.
  if (!d.call("SKF_DigestInit(device, SGD_SM3, NULL, NULL, 0, &hash)",
              SKF_DigestInit(d.device, SGD_SM3, nullptr, nullptr, 0, &parts.h)) ||
      !d.call("SKF_DigestUpdate(hash, message, 20)", SKF_DigestUpdate(parts.h, message, 20)) ||
      !d.call("SKF_DigestUpdate(hash, message + 20, " + std::to_string(size - 20) + ")",
              SKF_DigestUpdate(parts.h, message + 20, size - 20)) ||
      !d.call("SKF_DigestFinal(hash, digest, &length)",
              SKF_DigestFinal(parts.h, second, &length))) {
    return false;
  }
  const bool same = std::memcmp(first, second, sizeof first) == 0;
  d.note(same ? "the digest in parts is the same" : "the digest in parts differs!");
  return same;
}

bool DemoMac(DemoContext& d) {
  BYTE key[16];
  if (!d.call("SKF_GenRandom(device, key, 16)", SKF_GenRandom(d.device, key, sizeof key))) {
    return false;
  }
  // mac is declared after session, so on an early return it is destroyed first, which keeps the
  // order given further down.
  Handle session, mac;
  // The IV stays all zeros, the usual start of a CBC-MAC.
  BLOCKCIPHERPARAM param{};
  param.IVLen = 16;
  // Exactly two SM4 blocks, so the MAC needs no padding; the rest of the message is left out.
  BYTE block[32] = {};
  std::memcpy(block, kDemoMessage, sizeof block);
  BYTE first[kMacSize] = {}, second[kMacSize] = {};
  ULONG length = 0;
  if (!d.call("SKF_SetSymmKey(device, key, SGD_SM4_MAC, &key)",
              SKF_SetSymmKey(d.device, key, SGD_SM4_MAC, &session.h)) ||
      !d.call("SKF_MacInit(key, &param, &mac)", SKF_MacInit(session.h, &param, &mac.h)) ||
      !d.call("SKF_Mac(mac, message, 32, value, &length)",
              SKF_Mac(mac.h, block, sizeof block, first, &length))) {
    return false;
  }
  d.note("SM4 CBC-MAC under a random key: " + LowerHex(first, length));
  // The same handle is used again without a new SKF_MacInit. This relies on SKF_Mac leaving it
  // ready for another message under the same key; if it kept old state, the two values would
  // differ.
  if (!d.call("SKF_MacUpdate(mac, message, 16)", SKF_MacUpdate(mac.h, block, 16)) ||
      !d.call("SKF_MacUpdate(mac, message + 16, 16)", SKF_MacUpdate(mac.h, block + 16, 16)) ||
      !d.call("SKF_MacFinal(mac, value, &length)", SKF_MacFinal(mac.h, second, &length))) {
    return false;
  }
  // The MAC handle goes before its key.
  d.call("SKF_CloseHandle(mac)", SKF_CloseHandle(mac.h));
  // Cleared so that the destructor does not close the handle a second time. session is still
  // closed on return.
  mac.h = nullptr;
  const bool same = std::memcmp(first, second, sizeof first) == 0;
  d.note(same ? "the MAC in parts is the same" : "the MAC in parts differs!");
  return same;
}

} // namespace

std::vector<BYTE> DigestOnToken(DEVHANDLE device, ULONG algId, ECCPUBLICKEYBLOB* signer,
                                const std::string& id, InputFile& in) {
  Handle hash;
  std::vector<BYTE> idBytes(id.begin(), id.end());
  Check("SKF_DigestInit", SKF_DigestInit(device, algId, signer, idBytes.data(),
                                         static_cast<ULONG>(idBytes.size()), &hash.h));
  std::vector<BYTE> buffer(kChunk);
  Progress progress("Hashing " + in.path(), in.size());
  for (;;) {
    std::size_t n = in.read(buffer.data(), buffer.size());
    if (n > 0) {
      Check("SKF_DigestUpdate", SKF_DigestUpdate(hash.h, buffer.data(), static_cast<ULONG>(n)));
      progress.advance(n);
    }
    if (n < buffer.size()) break;
  }
  progress.finish();
  BYTE digest[kDigestField] = {};
  ULONG length = 0;
  Check("SKF_DigestFinal", SKF_DigestFinal(hash.h, digest, &length));
  if (length > kDigestField)
    throw ToolError("the token reported a digest of " + std::to_string(length) + " bytes");
  return std::vector<BYTE>(digest, digest + length);
}

void RegisterDigestCommands(CLI::App& app) {
  CLI::App* digest = app.add_subcommand("digest", "Hash a file (or standard input) on a token");
  digest->add_option("file", options.file, "The file to hash (default or '-': standard input)");
  digest->add_option("--alg,-a", options.algorithm, "sm3, sha1 or sha256 (default: sm3)")
      ->check(CLI::IsMember({"sm3", "sha1", "sha256"}));
  AddTokenOptions(digest);
  digest->callback(Digest);
}

// Both steps need only d.device, no application and no PIN.
void AddDigestDemoSteps(DemoSteps& steps) {
  steps.push_back({"Hash a message with SM3 on the token, whole and in parts", DemoDigest});
  steps.push_back({"MAC a message with SM4 under a session key, whole and in parts", DemoMac});
}

} // namespace skftool
