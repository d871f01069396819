// SPDX-License-Identifier: Apache-2.0
// Encryption verbs: encrypt and decrypt with a container's key pair (SM2 ciphertexts in the
// GM/T 0009 DER form, RSA PKCS #1 v1.5 blocks) or with a session key (SM4 in ECB or CBC, files
// of any size streamed through the token in pieces), and mac (the SM4 CBC-MAC of a file).
#include "io.h"
#include "pki.h"
#include "tool.h"

#include <cstring>
#include <iostream>

namespace skftool {
namespace {

// The SM4 block size. The key and the IV are 16 bytes long as well, so the same constant checks
// them.
constexpr std::size_t kBlock = 16;
// Bytes read and handed to the library per update: memory stays small whatever the file.
constexpr std::size_t kPiece = 64 * 1024;
// A MAC update carries its input in one command of at most 3986 bytes after the key address.
constexpr std::size_t kMacPiece = 3984;
// What the token hands back of a private-key decryption.
constexpr std::size_t kMaxPlain = 256;
// Bounds the input of a container decryption. It is only a limit on reading; the exact size is
// checked later for the kind of key.
constexpr std::size_t kMaxCiphertextFile = 4096;

// Shared by encrypt, decrypt and mac. An empty string means that the option was not given, which
// is how ContainerMode tells the two ways of working apart.
struct Options {
  ContainerTarget target;
  bool encryption = false;
  std::string in = "-";
  std::string out;
  std::string key;
  std::string keyEnv;
  std::string alg;
  std::string iv;
  bool noPad = false;
} options;

// Decides between a key pair and a session key, and refuses options that belong to the other one.
// It looks at the options alone, so contradictions are reported before a token or a file is
// opened.
bool ContainerMode() {
  const bool container = !options.target.container.empty();
  const bool session = !options.key.empty() || !options.keyEnv.empty();
  // Equal values cover two mistakes at once: no key named at all, and both kinds named together.
  if (container == session) {
    throw ToolError("name the key with --container (a key pair) or --key/--key-env (a session key)",
                    kExitUsage);
  }
  if (container) {
    if (options.target.app.empty()) throw ToolError("--container needs --app", kExitUsage);
    if (!options.alg.empty() || !options.iv.empty() || options.noPad) {
      throw ToolError("--alg, --iv and --no-pad belong to session keys", kExitUsage);
    }
  } else if (options.encryption) {
    throw ToolError("--enc belongs to a container's key pairs", kExitUsage);
  }
  return container;
}

// Fetches the public key of the pair that --enc selects and throws if the container has none.
// Callers may rely on the kind being SM2 or RSA, so a test for one leaves the other.
PublicKey PairOf(HCONTAINER container, const std::string& name) {
  PublicKey key = RequiredPublicKey(container, name, !options.encryption);
  if (key.kind != KeyKind::kSm2 && key.kind != KeyKind::kRsa) {
    throw ToolError("container encryption takes SM2 and RSA keys", kExitUsage);
  }
  return key;
}

// RSA PKCS #1 v1.5 encryption: 00 02, at least eight non-zero random bytes, 00, the message;
// the raw operation with the public key on the token.
Bytes RsaEncrypt(DEVHANDLE device, RSAPUBLICKEYBLOB& pub, const Bytes& plain) {
  // The modulus length in bytes. The caller must keep the message to n - 11 bytes at most, or the
  // subtraction below gives too little padding or wraps around.
  const std::size_t n = pub.BitLen / 8;
  Bytes block(n, 0);
  block[1] = 0x02;
  // Three bytes go to the leading 00 02 and the 00 before the message. With n = 256 and a message
  // of 10 bytes there are 243 padding bytes, and 2 + 243 + 1 + 10 makes 256.
  Bytes padding = RandomBytes(n - 3 - plain.size());
  // The first zero byte after 00 02 marks where the message starts, so a zero drawn at random is
  // drawn again until it is something else.
  for (BYTE& b : padding) {
    while (b == 0)
      b = RandomBytes(1)[0];
  }
  std::copy(padding.begin(), padding.end(), block.begin() + 2);
  // Placed from the end of the block, which leaves exactly one zero between padding and message
  // from the initial fill.
  std::copy(plain.begin(), plain.end(), block.end() - static_cast<std::ptrdiff_t>(plain.size()));
  Bytes out(n, 0);
  ULONG length = static_cast<ULONG>(out.size());
  Check("SKF_ExtRSAPubKeyOperation",
        SKF_ExtRSAPubKeyOperation(device, &pub, block.data(), static_cast<ULONG>(n), out.data(),
                                  &length));
  Wipe(block);
  if (length > n) throw ToolError("the token gave an RSA block of " + std::to_string(length));
  // A result with leading zero bytes is still n bytes long.
  out.resize(length);
  // Puts back leading zeros that the token left out: with n = 256 and length 255, one zero goes in
  // front. Without it ContainerDecrypt would refuse the block for its size.
  out.insert(out.begin(), n - length, 0);
  return out;
}

// Uses the public key only, so it neither logs in nor asks for a PIN. The input is read after the
// key is known, because the size limit depends on it.
void ContainerEncrypt() {
  auto app = OpenTargetApplication(options.target, Use::kRead, false);
  OpenContainer container(*app, options.target.container);
  PublicKey key = PairOf(container.handle(), container.name());
  // PKCS #1 v1.5 needs 11 bytes of the block for itself, so a 2048-bit key takes 256 - 11 = 245
  // bytes. For SM2 the limit is what the token can hand back on decryption.
  const std::size_t limit = key.kind == KeyKind::kSm2 ? kMaxPlain : key.bits / 8 - 11;
  const Bytes plain = ReadWholeFile(options.in, limit);
  OutputFile out(options.out);
  if (key.kind == KeyKind::kSm2) {
    if (plain.empty()) throw ToolError("SM2 encrypts at least one byte", kExitUsage);
    CipherBlob blob(plain.size());
    Bytes data = plain;
    Check("SKF_ExtECCEncrypt", SKF_ExtECCEncrypt(app->device(), &key.ecc, data.data(),
                                                 static_cast<ULONG>(data.size()), blob.get()));
    // The library's blob is turned into DER before it is written; ContainerDecrypt reads the same
    // form back through Sm2CipherOf.
    out.write(Sm2CipherDer(*blob.get()));
  } else {
    out.write(RsaEncrypt(app->device(), key.rsa, plain));
  }
  out.commit();
}

// Reads the input and sets up the output first, then opens the token with a login, since the
// private key needs the user PIN. The output is committed only after the token has decrypted and
// everything is written.
void ContainerDecrypt() {
  const Bytes input = ReadWholeFile(options.in, kMaxCiphertextFile);
  OutputFile out(options.out);
  auto app = OpenTargetApplication(options.target, Use::kChange, true);
  OpenContainer container(*app, options.target.container);
  PublicKey key = PairOf(container.handle(), container.name());
  Bytes plain(kMaxPlain, 0);
  ULONG length = static_cast<ULONG>(plain.size());
  // Selects the same pair as PairOf does, so the public key checked here belongs to the private
  // key used below.
  const BOOL signFlag = options.encryption ? FALSE : TRUE;
  if (key.kind == KeyKind::kSm2) {
    CipherBlob blob = Sm2CipherOf(input, options.in);
    if (blob.get()->CipherLen > kMaxPlain) {
      throw ToolError("the token decrypts at most 256 bytes of SM2 ciphertext", kExitUsage);
    }
    Check("SKFX_PriKeyDecrypt",
          SKFX_PriKeyDecrypt(container.handle(), signFlag, reinterpret_cast<BYTE*>(blob.get()),
                             blob.size(), plain.data(), &length));
  } else {
    // An RSA ciphertext is exactly as long as the modulus, for example 256 bytes for 2048 bits.
    // Anything else is refused before the private key is used.
    if (input.size() != key.bits / 8) {
      throw ToolError(options.in + " is not an RSA block of " + std::to_string(key.bits / 8) +
                          " bytes",
                      kExitUsage);
    }
    Bytes data = input;
    Check("SKFX_PriKeyDecrypt",
          SKFX_PriKeyDecrypt(container.handle(), signFlag, data.data(),
                             static_cast<ULONG>(data.size()), plain.data(), &length));
  }
  // The token's length is capped at the buffer before the unused tail is cut away.
  plain.resize(std::min<std::size_t>(length, plain.size()));
  out.write(plain);
  Wipe(plain);
  out.commit();
}

// --- session keys ---

// Session key bytes, wiped when they go.
struct KeyBytes {
  Bytes bytes;
  ~KeyBytes() { Wipe(bytes); }
};

// The session key of --key or --key-env, checked before the token is looked for.
KeyBytes SessionKeyBytes() {
  KeyBytes key{HexFromOptionOrEnv(options.key, options.keyEnv, "--key")};
  if (key.bytes.size() != kBlock) {
    throw ToolError("an SM4 key has 16 bytes (32 hex digits), not " +
                        std::to_string(key.bytes.size()),
                    kExitUsage);
  }
  return key;
}

// The key handle ends up in the caller's Handle, and the algorithm given here fixes what it can be
// used for.
void SetSessionKey(DEVHANDLE device, ULONG algId, KeyBytes& bytes, Handle& key) {
  Check("SKF_SetSymmKey", SKF_SetSymmKey(device, bytes.bytes.data(), algId, &key.h));
}

// The IV of --iv: 16 bytes for CBC, none for ECB.
BLOCKCIPHERPARAM CipherParam(bool cbc, ULONG padding) {
  // Starts zeroed, so for ECB the IV length stays 0.
  BLOCKCIPHERPARAM param{};
  param.PaddingType = padding;
  if (!cbc) {
    // An IV that would have no effect is refused, not ignored, as it hints at a mistaken --alg.
    if (!options.iv.empty()) throw ToolError("SM4-ECB takes no IV", kExitUsage);
    return param;
  }
  if (options.iv.empty()) throw ToolError("SM4-CBC needs --iv (32 hex digits)", kExitUsage);
  Bytes iv = ParseHex(options.iv, "--iv");
  if (iv.size() != kBlock) {
    throw ToolError("an SM4 IV has 16 bytes (32 hex digits), not " + std::to_string(iv.size()),
                    kExitUsage);
  }
  std::memcpy(param.IV, iv.data(), kBlock);
  param.IVLen = kBlock;
  return param;
}

bool Cbc() {
  // The parser admits two values only, so once the option is known to be there, whatever is not
  // sm4-cbc is sm4-ecb.
  if (options.alg.empty()) throw ToolError("--key needs --alg sm4-ecb or sm4-cbc", kExitUsage);
  return options.alg == "sm4-cbc";
}

// Streams the input through the token in pieces of 64 KiB. Algorithm, IV and key are checked
// first, then the files and the device are opened. The library can hold back a block between
// updates, which the final call delivers; on decryption that block carries the padding, so it is
// checked before it is written.
void SessionCrypt(bool encrypt) {
  const bool cbc = Cbc();
  const bool pad = !options.noPad;
  // Decryption unpads on the host, where the whole padding is checked.
  const BLOCKCIPHERPARAM param = CipherParam(cbc, encrypt && pad ? PKCS5_PADDING : NO_PADDING);
  KeyBytes keyBytes = SessionKeyBytes();
  InputFile in(options.in);
  OutputFile out(options.out);
  Device device(Use::kRead);
  Handle key;
  SetSessionKey(device.handle(), cbc ? SGD_SM4_CBC : SGD_SM4_ECB, keyBytes, key);
  if (encrypt) {
    Check("SKF_EncryptInit", SKF_EncryptInit(key.h, param));
  } else {
    Check("SKF_DecryptInit", SKF_DecryptInit(key.h, param));
  }

  Progress progress(std::string(encrypt ? "Encrypting " : "Decrypting ") + in.path(), in.size());
  // The two extra blocks leave room for an update that returns more than it was given, such as a
  // block held from the piece before.
  Bytes buffer(kPiece), output(kPiece + 2 * kBlock);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = in.read(buffer.data(), buffer.size());
    total += n;
    // Only an encryption with padding may end in a partial block. For an input of 65541 bytes the
    // second piece has 5 bytes: with padding the library fills it up, otherwise it is refused
    // here.
    if (n % kBlock != 0 && (!encrypt || !pad)) {
      throw ToolError(std::string(encrypt ? "the input" : "the ciphertext") +
                      " is not a whole number of 16-byte blocks" +
                      (encrypt ? " (leave out --no-pad to pad it)" : ""));
    }
    if (n > 0) {
      // Goes in as the room in output and comes back as the bytes produced, so it has to be set
      // again for each piece.
      ULONG length = static_cast<ULONG>(output.size());
      const ULONG result = encrypt ? SKF_EncryptUpdate(key.h, buffer.data(), static_cast<ULONG>(n),
                                                       output.data(), &length)
                                   : SKF_DecryptUpdate(key.h, buffer.data(), static_cast<ULONG>(n),
                                                       output.data(), &length);
      Check(encrypt ? "SKF_EncryptUpdate" : "SKF_DecryptUpdate", result);
      out.write(output.data(), std::min<std::size_t>(length, output.size()));
      progress.advance(n);
    }
    // A short read is taken as the end of the input. A file of exactly 65536 bytes fills the first
    // read, and a second read of 0 bytes ends the loop.
    if (n < buffer.size()) break;
  }

  // PKCS #7 adds at least one byte even to an empty message, so padded ciphertext cannot be empty.
  // Without padding, empty input is valid and gives empty output.
  if (!encrypt && pad && total == 0) {
    throw ToolError("no ciphertext: a padded one has a block at least");
  }
  // Without padding an empty input is an empty output; the held block would be made up.
  if (total > 0 || (encrypt && pad)) {
    BYTE last[kBlock] = {};
    ULONG length = kBlock;
    Check(encrypt ? "SKF_EncryptFinal" : "SKF_DecryptFinal",
          encrypt ? SKF_EncryptFinal(key.h, last, &length)
                  : SKF_DecryptFinal(key.h, last, &length));
    length = std::min<ULONG>(length, kBlock);
    if (!encrypt && pad) {
      // The last byte tells how many padding bytes there are. If the block ends in 03 03 03, p is
      // 3, bytes 13 to 15 must all be 3, and 13 bytes of data remain.
      const BYTE p = last[kBlock - 1];
      bool good = p >= 1 && p <= kBlock && length == kBlock;
      // With p out of range the loop starts at 16 and does nothing, so kBlock - p is not formed
      // from a value above 16.
      for (std::size_t i = kBlock - (good ? p : 0); i < kBlock; ++i)
        good = good && last[i] == p;
      if (!good) throw ToolError("bad padding: the key, the IV or the ciphertext is wrong");
      length = kBlock - p;
    }
    out.write(last, length);
    OPENSSL_cleanse(last, sizeof last);
  }
  progress.finish();
  // Reached only after the final block and its padding have passed; an exception before this
  // leaves the output uncommitted.
  out.commit();
}

void Encrypt() {
  if (ContainerMode()) {
    ContainerEncrypt();
  } else {
    SessionCrypt(true);
  }
}

void Decrypt() {
  if (ContainerMode()) {
    ContainerDecrypt();
  } else {
    SessionCrypt(false);
  }
}

// Streams the file through the token and prints the MAC in lower-case hex. The host does the
// padding itself, so every update is a whole number of blocks. Container options do not exist for
// this verb, so it checks for the key on its own.
void Mac() {
  if (options.key.empty() && options.keyEnv.empty()) {
    throw ToolError("give the session key with --key or --key-env", kExitUsage);
  }
  const bool pad = !options.noPad;
  BLOCKCIPHERPARAM param{};
  // The IV is optional here, unlike for CBC encryption. When given it goes through the CBC checks,
  // which demand 16 bytes; when absent the IV length stays 0.
  if (!options.iv.empty()) param = CipherParam(true, NO_PADDING);
  param.PaddingType = NO_PADDING; // the host pads, so that a file of any length goes in parts
  KeyBytes keyBytes = SessionKeyBytes();
  InputFile in(options.in);
  Device device(Use::kRead);
  // Declared in this order so that mac is destroyed before key if something below throws.
  Handle key, mac;
  SetSessionKey(device.handle(), SGD_SM4_MAC, keyBytes, key);
  Check("SKF_MacInit", SKF_MacInit(key.h, &param, &mac.h));
  Bytes buffer(kMacPiece + kBlock);
  std::uint64_t total = 0;
  for (;;) {
    std::size_t n = in.read(buffer.data(), kMacPiece);
    total += n;
    const bool last = n < kMacPiece;
    if (last) {
      if (pad) {
        // Always 1 to 16: a last piece of 5 bytes gets 11 bytes of value 11, and one that ends on
        // a block boundary gets a whole block of 16s. The padded piece cannot pass 3984 bytes,
        // since a last piece is shorter than that and 3984 is 249 whole blocks.
        const std::size_t fill = kBlock - n % kBlock;
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n),
                  buffer.begin() + static_cast<std::ptrdiff_t>(n + fill), static_cast<BYTE>(fill));
        n += fill;
      } else if (n % kBlock != 0 || total == 0) {
        throw ToolError("without padding the data must be whole 16-byte blocks, at least one");
      }
    }
    // False only when an unpadded input ended exactly with the piece before, so there is nothing
    // left to send.
    if (n > 0) {
      Check("SKF_MacUpdate", SKF_MacUpdate(mac.h, buffer.data(), static_cast<ULONG>(n)));
    }
    if (last) break;
  }
  BYTE value[kBlock] = {};
  ULONG length = kBlock;
  Check("SKF_MacFinal", SKF_MacFinal(mac.h, value, &length));
  // The MAC handle goes before its key.
  SKF_CloseHandle(mac.h);
  // Cleared because the handle has just been closed by hand and mac is still to be destroyed at
  // the end of the function.
  mac.h = nullptr;
  std::cout << LowerHex(value, std::min<ULONG>(length, kBlock)) << "\n";
}

void AddSessionKeyOptions(CLI::App* command, bool withAlg) {
  CLI::Option* key = command->add_option(
      "--key", options.key,
      "Session key, 32 hex digits (other local users can see a command line; prefer --key-env)");
  CLI::Option* env =
      command->add_option("--key-env", options.keyEnv, "Environment variable with the session key");
  // Naming both sources of the key is refused by the parser, so the code that reads them need not
  // pick one.
  key->excludes(env);
  env->excludes(key);
  // The mac verb leaves --alg out, as its algorithm is fixed.
  if (withAlg) {
    command->add_option("--alg", options.alg, "sm4-ecb or sm4-cbc (with a session key)")
        ->check(CLI::IsMember({"sm4-ecb", "sm4-cbc"}));
  }
  command->add_option("--iv", options.iv, "IV, 32 hex digits (SM4-CBC)");
  command->add_flag("--no-pad", options.noPad,
                    "No PKCS #7 padding: the data are whole 16-byte blocks");
}

// Unlike AddContainerTarget, it leaves --app and --container optional, because a session key needs
// neither; ContainerMode checks the combination afterwards. PIN options exist for decrypt alone,
// since encrypting uses the public key.
void AddCryptOptions(CLI::App* command, bool decrypt) {
  AddTokenOptions(command);
  command->add_option("--app,-a", options.target.app, "Application of --container");
  command->add_option("--container,-c", options.target.container,
                      "Use this container's key pair (SM2 or RSA)");
  command->add_flag("--enc", options.encryption,
                    "The container's encryption pair (default: its signing pair)");
  if (decrypt) AddPinOptions(command, options.target.pin, "pin", "user PIN (container keys)");
  AddSessionKeyOptions(command, true);
  command->add_option("--in,-i", options.in, "Input file (default: standard input)");
  command->add_option("--out,-o", options.out, "Output file (default: standard output)");
}

} // namespace

// These verbs sit directly under the program, not in a group. They share one options object, where
// the input defaults to a dash for standard input.
void RegisterCryptCommands(CLI::App& app) {
  CLI::App* encrypt =
      app.add_subcommand("encrypt", "Encrypt with a container's public key or a session key");
  encrypt->footer("With a container's key: SM2 ciphertexts in the GM/T 0009 DER form, RSA "
                  "PKCS #1 v1.5 blocks; at most 256 bytes. With a session key: SM4-ECB or "
                  "SM4-CBC with PKCS #7 padding (as openssl enc), files of any size.");
  AddCryptOptions(encrypt, false);
  encrypt->callback(Encrypt);

  CLI::App* decrypt =
      app.add_subcommand("decrypt", "Decrypt with a container's private key or a session key");
  decrypt->footer("A container's private key needs the user PIN. The padding of a session-key "
                  "decryption is checked whole.");
  AddCryptOptions(decrypt, true);
  decrypt->callback(Decrypt);

  CLI::App* mac =
      app.add_subcommand("mac", "The SM4 CBC-MAC of a file under a session key, in hex");
  AddTokenOptions(mac);
  AddSessionKeyOptions(mac, false);
  mac->add_option("--in,-i", options.in, "Input file (default: standard input)");
  mac->callback(Mac);
}

} // namespace skftool
