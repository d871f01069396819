// SPDX-License-Identifier: Apache-2.0
// Signing verbs: sign (with a container's signing key; SM2 over the SM3 digest with the signer
// preprocessing, RSA PKCS #1 v1.5 over a DigestInfo, ECDSA on the 192-bit curve) and verify
// (with a container's key, a public key file or a certificate). The digests are made on the
// token; the signatures are in the forms OpenSSL reads: DER for ECC (or raw r and s), the raw
// block for RSA.
#include "io.h"
#include "pki.h"
#include "tool.h"

#include <map>

namespace skftool {
namespace {

// The signer ID of the SM2 preprocessing when none is given.
constexpr char kDefaultSm2Id[] = "1234567812345678";
// Far above what a key here needs: an RSA signature with a 2048-bit key is 256 bytes. It keeps a
// wrong path from being read whole into memory.
constexpr std::size_t kMaxSignatureFile = 4096;

// One hash under its two names: the identifier the token takes and the OpenSSL getter, which
// DigestInfo needs for RSA.
struct Hash {
  ULONG algId;
  const EVP_MD* (*md)();
};
// The keys must stay the same as the names accepted by --hash in AddDigestOptions, because HashFor
// looks them up with at(), which throws on an unknown name.
const std::map<std::string, Hash> kHashes = {{"sm3", {SGD_SM3, EVP_sm3}},
                                             {"sha1", {SGD_SHA1, EVP_sha1}},
                                             {"sha256", {SGD_SHA256, EVP_sha256}}};

// Shared by sign and verify, which bind many of the same fields. The callbacks read it after
// parsing.
struct Options {
  ContainerTarget target;
  std::string in;
  std::string out;
  std::string signature;
  std::string hash;
  std::string id;
  // Tells an --id that was given empty, which SignerId refuses, from one that was not given, which
  // means the default.
  bool idGiven = false;
  std::string format;
  std::string publicKey;
  std::string certificate;
} options;

// The hash for a key: SM2 signs SM3 digests only; the others default to SHA-256.
const Hash& HashFor(KeyKind kind) {
  std::string name = options.hash;
  if (name.empty()) name = kind == KeyKind::kSm2 ? "sm3" : "sha256";
  if (kind == KeyKind::kSm2 && name != "sm3") {
    throw ToolError("SM2 signatures are made over SM3 digests only", kExitUsage);
  }
  return kHashes.at(name);
}

// Returns the ID for SM2 and doubles as the check on --id for the other kinds, where the result is
// ignored.
std::string SignerId(KeyKind kind) {
  if (options.idGiven && kind != KeyKind::kSm2) {
    throw ToolError("--id belongs to SM2 signatures only", kExitUsage);
  }
  // The library takes an empty ID for a plain SM3 digest, which no SM2 verifier would check.
  if (options.idGiven && options.id.empty()) {
    throw ToolError("--id: an SM2 signer ID has at least one byte", kExitUsage);
  }
  return options.idGiven ? options.id : kDefaultSm2Id;
}

// Needs the kind of the key, so it can run only once the key has been read and not while the
// options are parsed. An empty format passes for every kind.
void CheckFormat(KeyKind kind) {
  if (kind == KeyKind::kRsa && options.format == "der") {
    throw ToolError("an RSA signature is a raw block; --format der is for ECC signatures",
                    kExitUsage);
  }
}

// The digest the token signs or verifies, with what goes around it for RSA.
Bytes SignedDigest(DEVHANDLE device, PublicKey& key, InputFile& in) {
  // Looked up for SM2 as well, although that branch names SM3 itself: the lookup is what refuses
  // an SM2 key with --hash sha256.
  const Hash& hash = HashFor(key.kind);
  if (key.kind == KeyKind::kSm2) {
    // The public key and the ID go into the SM2 preprocessing, so signer and verifier must use the
    // same two or the digests differ.
    return DigestOnToken(device, SGD_SM3, &key.ecc, SignerId(key.kind), in);
  }
  SignerId(key.kind); // refuses --id
  Bytes digest = DigestOnToken(device, hash.algId, nullptr, "", in);
  // The RSA calls pad the data they get but do not name the hash, so the DigestInfo is put around
  // the digest here: for SHA-256, 32 bytes become 51. ECDSA signs the bare digest.
  return key.kind == KeyKind::kRsa ? DigestInfo(hash.md(), digest) : digest;
}

// The order is files, application, container, public key, digest, signature. The public key is
// read even though the private one signs: its kind selects the hash and the call, its size the
// signature length, and for SM2 it is part of the digest.
void Sign() {
  InputFile in(options.in);
  OutputFile out(options.out);
  auto app = OpenTargetApplication(options.target, Use::kChange, true);
  OpenContainer container(*app, options.target.container);
  std::optional<PublicKey> key = RequiredPublicKey(container.handle(), container.name(), true);
  CheckFormat(key->kind);
  Bytes data = SignedDigest(app->device(), *key, in);
  if (key->kind == KeyKind::kRsa) {
    Bytes signature(MAX_RSA_MODULUS_LEN);
    // In: the room in the buffer. Out: the length of the signature.
    ULONG length = static_cast<ULONG>(signature.size());
    Check("SKF_RSASignData",
          SKF_RSASignData(container.handle(), data.data(), static_cast<ULONG>(data.size()),
                          signature.data(), &length));
    // An RSA signature is exactly as long as the modulus, 256 bytes for 2048 bits; with another
    // length the file would not verify elsewhere.
    if (length != key->bits / 8) {
      throw ToolError("the token gave a signature of " + std::to_string(length) + " bytes");
    }
    signature.resize(length);
    out.write(signature);
  } else {
    ECCSIGNATUREBLOB signature{};
    Check("SKF_ECCSignData", SKF_ECCSignData(container.handle(), data.data(),
                                             static_cast<ULONG>(data.size()), &signature));
    // The length of r and of s in bytes: 32 for a 256-bit key, 24 on the 192-bit curve. A raw
    // signature is twice that.
    const std::size_t n = key->bits / 8;
    out.write(options.format == "raw" ? EccSignatureRaw(signature, n)
                                      : EccSignatureDer(signature, n));
  }
  // Comes last, so a failure in any step above leaves the output uncommitted.
  out.commit();
}

// Finds the key in one of three places, then rebuilds the same digest as Sign and lets the token
// compare. A token is needed even for a key from a file, because it does both the hashing and the
// verification.
void Verify() {
  // Counts the sources named, so that none and more than one are refused by the same test.
  const int keySources = (options.target.container.empty() ? 0 : 1) +
                         (options.publicKey.empty() ? 0 : 1) +
                         (options.certificate.empty() ? 0 : 1);
  if (keySources != 1) {
    throw ToolError("name the key with one of --container, --pubkey or --cert", kExitUsage);
  }
  if (!options.target.container.empty() && options.target.app.empty()) {
    throw ToolError("--container needs --app", kExitUsage);
  }
  InputFile in(options.in);
  const Bytes signature = ReadWholeFile(options.signature, kMaxSignatureFile);

  // Declared outside the branch because its device is used further down, after the container has
  // been closed.
  std::unique_ptr<OpenApplication> app;
  std::optional<PublicKey> key;
  if (!options.target.container.empty()) {
    app = OpenTargetApplication(options.target, Use::kRead, false);
    OpenContainer container(*app, options.target.container);
    key = RequiredPublicKey(container.handle(), container.name(), true);
  } else if (!options.publicKey.empty()) {
    // The parsed key is destroyed at the end of this statement; only what PublicKeyOf returns
    // lives on.
    key = PublicKeyOf(
        ParsePublicKey(ReadWholeFile(options.publicKey, kMaxCertificateFile), options.publicKey)
            .get());
  } else {
    Certificate cert =
        ParseCertificate(CertificateBytes(ReadWholeFile(options.certificate, kMaxCertificateFile),
                                          options.certificate),
                         options.certificate);
    // A get0 function lends its result: the certificate still owns the key, so it must not be
    // freed here and must not be used after cert is gone.
    EVP_PKEY* certKey = X509_get0_pubkey(cert.get());
    if (certKey == nullptr) throw ToolError(options.certificate + " has no usable public key");
    key = PublicKeyOf(certKey);
  }
  CheckFormat(key->kind);
  // Holds the device only when no application was opened. It must stay in this scope, since the
  // bare handle below depends on it.
  std::unique_ptr<Device> own;
  DEVHANDLE device = nullptr;
  if (app) {
    device = app->device();
  } else {
    own = std::make_unique<Device>(Use::kRead);
    device = own->handle();
  }

  Bytes data = SignedDigest(device, *key, in);
  ULONG result = SAR_OK;
  if (key->kind == KeyKind::kRsa) {
    // A copy, because signature is const and the library takes a non-const pointer.
    Bytes sig = signature;
    result = SKF_RSAVerify(device, &key->rsa, data.data(), static_cast<ULONG>(data.size()),
                           sig.data(), static_cast<ULONG>(sig.size()));
  } else {
    ECCSIGNATUREBLOB blob{};
    // With --format raw the length must be exactly r and s, 64 bytes for a 256-bit key, before the
    // bytes are parsed. In the other cases EccSignatureOf decides alone.
    bool parsed = options.format == "raw" ? signature.size() == 2 * (key->bits / 8) &&
                                                EccSignatureOf(signature, key->bits / 8, &blob)
                                          : EccSignatureOf(signature, key->bits / 8, &blob);
    if (!parsed) {
      throw ToolError(options.signature + " is not an ECC signature (DER, or raw r and s)",
                      kExitUsage);
    }
    result = SKF_ECCVerify(device, &key->ecc, data.data(), static_cast<ULONG>(data.size()), &blob);
  }
  // Every result but SAR_OK ends here; the text of the code tells a wrong signature from trouble
  // with the token.
  if (result != SAR_OK) {
    throw ToolError("the signature does not verify: " + ResultText(result));
  }
  Say("Signature verified.");
}

void AddDigestOptions(CLI::App* command) {
  command->add_option("--in,-i", options.in, "The signed data (- for standard input)")->required();
  command
      ->add_option("--hash", options.hash,
                   "sm3, sha1 or sha256 (default: sm3 for SM2 keys, sha256 for the others)")
      ->check(CLI::IsMember({"sm3", "sha1", "sha256"}));
  // The each() hook runs when a value is parsed, which is how idGiven learns of an empty one.
  command
      ->add_option("--id", options.id,
                   std::string("Signer ID of the SM2 preprocessing (default: ") + kDefaultSm2Id +
                       ")")
      ->each([](const std::string&) { options.idGiven = true; });
  command
      ->add_option("--format", options.format,
                   "der (the default for ECC) or raw (r and s) signatures; RSA signatures are "
                   "raw blocks")
      ->check(CLI::IsMember({"der", "raw"}));
}

} // namespace

void RegisterSignCommands(CLI::App& app) {
  CLI::App* sign =
      app.add_subcommand("sign", "Sign a file with a container's signing key (needs the user PIN)");
  AddContainerTarget(sign, options.target);
  AddDigestOptions(sign);
  sign->add_option("--out,-o", options.out, "Signature file (default: standard output)");
  sign->callback(Sign);

  CLI::App* verify = app.add_subcommand(
      "verify", "Verify a signature with a container's key, a public key or a certificate");
  AddTokenOptions(verify);
  // Not added through AddContainerTarget as for sign, because here a container is just one of
  // three key sources; Verify checks the combination itself.
  verify->add_option("--app,-a", options.target.app, "Application of --container");
  verify->add_option("--container,-c", options.target.container,
                     "Verify with this container's signing key");
  verify->add_option("--pubkey", options.publicKey,
                     "Verify with this public key (PEM or DER SubjectPublicKeyInfo)");
  verify->add_option("--cert", options.certificate,
                     "Verify with this certificate's key (PEM or DER)");
  AddDigestOptions(verify);
  verify->add_option("--sig,-s", options.signature, "The signature file")->required();
  verify->callback(Verify);
}

} // namespace skftool
