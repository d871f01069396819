// SPDX-License-Identifier: Apache-2.0
// Key verbs: keygen (a key pair made in the token), pubkey (a container's public key as
// SubjectPublicKeyInfo in PEM or DER), import-key (a private key from a PEM or DER file, as the
// container's encryption pair), and the demo's RSA step.
#include "io.h"
#include "pki.h"
#include "tool.h"

#include <cstring>
#include <iostream>
#include <openssl/core_names.h>

namespace skftool {
namespace {

// The state of the three key verbs, bound in RegisterKeyCommands and read by the callbacks. It
// sits in an unnamed namespace, as the Options of the file and PIN verbs do, so the equal names do
// not clash. type has no default because keygen requires it, and force serves both keygen and
// import-key.
struct Options {
  ContainerTarget target;
  std::string type;
  std::string usage = "sign";
  bool force = false;
  bool encryption = false;
  std::string out;
  bool der = false;
  std::string in;
} options;

// "a signing" or "an encryption".
std::string APair(bool signing) {
  return signing ? "a signing key pair" : "an encryption key pair";
}

// The container, created when it is not there yet; removed again when the verb fails, so that
// a failed keygen leaves nothing behind.
class TargetContainer {
public:
  // Opens first and creates only when the token answers that there is no such container; any other
  // result goes to Check. When the constructor throws, the destructor does not run, so nothing is
  // closed or deleted for a container that was not obtained.
  TargetContainer(OpenApplication& app, const std::string& name) : app_(app), name_(name) {
    std::string text = name;
    ULONG result = SKF_OpenContainer(app.handle(), text.data(), &handle_);
    if (result == SAR_FILE_NOT_EXIST) {
      Check("SKF_CreateContainer", SKF_CreateContainer(app.handle(), text.data(), &handle_));
      // Marks the container as this run's own. One that was there before keeps this false, and the
      // destructor leaves it on the token whatever happens.
      created_ = true;
      Note("created container " + name + " in " + app.name());
      return;
    }
    Check("SKF_OpenContainer", result);
  }
  // Closes the handle before deleting by name. The results are dropped, because this may run while
  // an exception is on its way and a destructor must not throw another.
  ~TargetContainer() {
    SKF_CloseContainer(handle_);
    if (created_ && !kept_) {
      std::string text = name_;
      SKF_DeleteContainer(app_.handle(), text.data());
    }
  }
  // Called once the pair is in the container. Until then, an exception that leaves Keygen takes a
  // newly created container with it.
  void keep() { kept_ = true; }
  HCONTAINER handle() const { return handle_; }

private:
  // A reference, used again in the destructor: the application has to outlive this object. Keygen
  // sees to that by declaring app before container.
  OpenApplication& app_;
  std::string name_;
  HCONTAINER handle_ = nullptr;
  bool created_ = false;
  bool kept_ = false;
};

// Refuses to replace a pair, or to mix kinds in one container, unless --force says so.
void CheckRoomFor(HCONTAINER container, KeyKind kind, bool signing) {
  std::optional<PublicKey> same = ContainerPublicKey(container, signing);
  std::optional<PublicKey> other = ContainerPublicKey(container, !signing);
  // --force lifts both refusals, the one for a pair of the same use and the one for mixed kinds.
  if (options.force) return;
  if (same) {
    throw ToolError("the container already holds " + APair(signing) + " (" + KindText(same->kind) +
                        "); --force replaces it, and it is lost",
                    kExitUsage);
  }
  const bool rsa = kind == KeyKind::kRsa;
  // Only RSA against the rest is compared. With an RSA signing pair present, an SM2 encryption
  // pair is refused (true != false), whereas SM2 and the 192-bit curve count as alike here.
  if (other && (other->kind == KeyKind::kRsa) != rsa) {
    throw ToolError("the container holds " + APair(!signing) + " of " + KindText(other->kind) +
                        "; a container holds pairs of one kind",
                    kExitUsage);
  }
}

// The signing pair an encryption pair is imported under.
PublicKey SigningKeyFor(HCONTAINER container, const std::string& name) {
  std::optional<PublicKey> signing = ContainerPublicKey(container, true);
  if (!signing) {
    throw ToolError("container " + name +
                        " has no signing key pair; an encryption pair is imported under it, so "
                        "make one first (skf-tool keygen --usage sign)",
                    kExitUsage);
  }
  // *signing is an lvalue, so without std::move the key would be copied out of the optional and
  // not moved.
  return std::move(*signing);
}

void Keygen() {
  struct Type {
    const char* name;
    KeyKind kind;
    ULONG bits;
  };
  // These names are also listed in the IsMember check of --type and in the message below; a new
  // type has to go into all three.
  static const Type kTypes[] = {{"sm2", KeyKind::kSm2, kSm2Bits},
                                {"ec192", KeyKind::kEcc192, kEcc192Bits},
                                {"rsa:1024", KeyKind::kRsa, 1024},
                                {"rsa:2048", KeyKind::kRsa, 2048}};
  const Type* type = nullptr;
  for (const Type& t : kTypes) {
    if (options.type == t.name) type = &t;
  }
  if (type == nullptr) throw ToolError("--type is sm2, ec192, rsa:1024 or rsa:2048", kExitUsage);
  const bool signing = options.usage == "sign";
  // Refused before the token is opened. The last branch of the generation below builds on this:
  // what reaches it can only be SM2.
  if (!signing && type->kind == KeyKind::kEcc192) {
    throw ToolError("the token keeps 192-bit curve keys as signing pairs only", kExitUsage);
  }

  auto app = OpenTargetApplication(options.target, Use::kChange, true);
  // From here to keep() each exception undoes a creation. For example, --usage enc on a missing
  // container creates it, finds no signing pair in SigningKeyFor, throws, and the container is
  // deleted again.
  TargetContainer container(*app, options.target.container);
  CheckRoomFor(container.handle(), type->kind, signing);

  if (type->kind == KeyKind::kRsa) {
    // The generating calls hand back the public key, which this verb does not use; pubkey reads it
    // from the container later.
    RSAPUBLICKEYBLOB pub{};
    if (signing) {
      Check("SKF_GenRSAKeyPair", SKF_GenRSAKeyPair(container.handle(), type->bits, &pub));
    } else {
      Check("SKF_GenRSAKeyPairQDRA",
            SKF_GenRSAKeyPairQDRA(container.handle(), type->bits, 0, &pub));
    }
  } else if (signing) {
    ECCPUBLICKEYBLOB pub{};
    // Both curves go through the same call, and the algorithm identifier alone tells them apart.
    const ULONG algId = type->kind == KeyKind::kSm2 ? SGD_SM2_1 : KAVU_ALG_ECC192;
    Check("SKF_GenECCKeyPair", SKF_GenECCKeyPair(container.handle(), algId, &pub));
  } else {
    // The token makes an SM2 encryption pair outside the container; it goes in enveloped under
    // the signing key, as an imported pair does.
    PublicKey signingKey = SigningKeyFor(container.handle(), options.target.container);
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB pri{};
    // SigningKeyFor has already succeeded at this point, so no private key comes out of the token
    // when there is no signing pair to import it under. From here on pri holds the private key in
    // this process's memory.
    Check("SKF_GenExtECCKeyPair", SKF_GenExtECCKeyPair(app->device(), SGD_SM2_1, &pub, &pri));
    try {
      // The private key stands at the end of its field, which is kEccField bytes wide, and an SM2
      // key takes the last 32 of them. With a field of 64 bytes the pointer skips the first 32.
      ImportSm2EncryptionPair(app->device(), container.handle(), signingKey.ecc, pub,
                              pri.PrivateKey + kEccField - 32);
    } catch (...) {
      // The plain private key is erased on this path as well as after a success, and the exception
      // then goes on so that the container is cleaned up too. OPENSSL_cleanse is used because a
      // compiler may drop a memset of memory that is not read again.
      OPENSSL_cleanse(&pri, sizeof pri);
      throw;
    }
    OPENSSL_cleanse(&pri, sizeof pri);
  }
  // Must stay behind the last step that can fail to put the pair in the container.
  container.keep();
  Say("Generated " + APair(signing) + " (" + type->name + ") in container " +
      options.target.container + ".");
}

void Pubkey() {
  auto app = OpenTargetApplication(options.target, Use::kRead, false);
  OpenContainer container(*app, options.target.container);
  // The flag asks for the signing pair, so --enc turns it off. The key is fetched before the
  // output is set up, so a container without that pair ends the verb first.
  std::optional<PublicKey> pub =
      RequiredPublicKey(container.handle(), container.name(), !options.encryption);
  OutputFile out(options.out);
  if (options.der) {
    out.write(PublicKeyDer(pub->key.get()));
  } else {
    out.write(PublicKeyPem(pub->key.get()));
  }
  out.commit();
}

void ImportKey() {
  // At most 65536 bytes are accepted as a key file.
  Bytes data = ReadWholeFile(options.in, 64 * 1024);
  PKey pair = ParsePrivateKey(data, options.in);
  // Once pair exists the encoded private key is not needed any more, so its bytes are wiped before
  // the token is opened.
  Wipe(data);
  const KeyKind kind = KindOf(pair.get());
  // The file is judged first, so an unsuitable key costs neither a token login nor a change to the
  // container.
  if (kind != KeyKind::kSm2 && kind != KeyKind::kRsa) {
    throw ToolError(options.in + " holds neither an SM2 nor an RSA key", kExitUsage);
  }
  auto app = OpenTargetApplication(options.target, Use::kChange, true);
  // Unlike keygen, this does not create the container: the import needs a signing pair, which a
  // new container would not have.
  OpenContainer container(*app, options.target.container);
  PublicKey signing = SigningKeyFor(container.handle(), container.name());
  // false stands for the encryption pair. An encryption pair already there is thus the "same" one,
  // and the signing pair is the one whose kind has to match.
  CheckRoomFor(container.handle(), kind, false);
  ImportEncryptionPair(app->device(), container.handle(), signing, pair.get());
  Say(std::string("Imported the ") + KindText(kind) + " key of " + options.in +
      " as the encryption key pair of container " + container.name() + ".");
}

// --- demo ---

bool DemoRsa(DemoContext& d) {
  HCONTAINER container = nullptr;
  // Needs the application that the demo context carries, and puts the RSA pair in a container of
  // its own.
  if (d.application == nullptr || !d.createContainer("demo-rsa", &container)) return false;
  RSAPUBLICKEYBLOB pub{};
  if (!d.call("SKF_GenRSAKeyPair(hContainer, 2048, &pub)",
              SKF_GenRSAKeyPair(container, 2048, &pub))) {
    return false;
  }
  d.note("modulus " + Hex(pub.Modulus, 8) + " ... exponent " + Hex(pub.PublicExponent, 4));
  BYTE exported[sizeof(RSAPUBLICKEYBLOB)] = {};
  ULONG length = sizeof exported;
  if (!d.call("SKF_ExportPublicKey(hContainer, TRUE, blob, &length)",
              SKF_ExportPublicKey(container, TRUE, exported, &length))) {
    return false;
  }
  // The whole structure is compared. Both buffers start as zeros, so bytes an export did not fill
  // show up as a difference. A mismatch does not stop the step here; it makes the final result
  // false.
  const bool same = std::memcmp(exported, &pub, sizeof pub) == 0;
  d.note(same ? "the blob the generation gave" : "another blob than the generation gave!");
  PKey key = KeyOfBlob(pub);
  d.note("as OpenSSL writes it (what `skf-tool pubkey` prints):");
  std::string pem = PublicKeyPem(key.get());
  d.note(pem.substr(0, pem.find('\n')) + " ...");

  // A PKCS #1 v1.5 signature over a DigestInfo of SHA-256, made on the token.
  const std::string message = "kavu-skf: signed with RSA inside the token.";
  Bytes digest(32);
  unsigned int size = 0;
  // Hashed on the host, because SKF_RSASignData signs the bytes it gets without hashing them.
  EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_sha256(), nullptr);
  Bytes info = DigestInfo(EVP_sha256(), digest);
  d.note("the token signs what it is given: here the SHA-256 digest of the message in a");
  d.note("DigestInfo, as PKCS #1 v1.5 wants (`skf-tool sign` hashes on the token)");
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes. sigLen goes in as the room
  // and comes back as the length used.
  BYTE signature[256] = {};
  ULONG sigLen = sizeof signature;
  if (!d.call("SKF_RSASignData(hContainer, DigestInfo, " + std::to_string(info.size()) +
                  ", sig, &len)",
              SKF_RSASignData(container, info.data(), static_cast<ULONG>(info.size()), signature,
                              &sigLen))) {
    return false;
  }
  // Checked through the device handle with the public key blob, so the container plays no part in
  // it.
  if (!d.call("SKF_RSAVerify(device, &pub, DigestInfo, " + std::to_string(info.size()) + ", sig, " +
                  std::to_string(sigLen) + ")",
              SKF_RSAVerify(d.device, &pub, info.data(), static_cast<ULONG>(info.size()), signature,
                            sigLen))) {
    return false;
  }
  // Takes the message and not the digest, so OpenSSL does its own hashing and a wrong DigestInfo
  // would be noticed as well.
  const bool host = VerifyOnHost(key.get(), EVP_sha256(), "", Bytes(message.begin(), message.end()),
                                 Bytes(signature, signature + sigLen));
  d.note(std::string("OpenSSL ") + (host ? "accepts" : "refuses") + " the signature too");
  return host && same;
}

} // namespace

void RegisterKeyCommands(CLI::App& app) {
  CLI::App* keygen = app.add_subcommand("keygen", "Make a key pair in a container");
  keygen->footer("The container is created when missing. Needs the user PIN.");
  AddContainerTarget(keygen, options.target);
  keygen->add_option("--type,-t", options.type, "sm2, ec192, rsa:1024 or rsa:2048")
      ->required()
      ->check(CLI::IsMember({"sm2", "ec192", "rsa:1024", "rsa:2048"}));
  keygen
      ->add_option("--usage", options.usage,
                   "sign (the signing pair, the default) or enc (the encryption pair; an SM2 one "
                   "is made outside the container and imported under the signing pair)")
      ->check(CLI::IsMember({"sign", "enc"}));
  keygen->add_flag("--force", options.force, "Replace a pair the container holds already");
  keygen->callback(Keygen);

  CLI::App* pubkey = app.add_subcommand(
      "pubkey", "Write a container's public key (SubjectPublicKeyInfo, PEM or DER)");
  AddContainerTarget(pubkey, options.target, false);
  pubkey->add_flag("--enc", options.encryption,
                   "The encryption pair's key (default: the signing pair's)");
  pubkey->add_option("--out,-o", options.out, "File to write (default: standard output)");
  pubkey->add_flag("--der", options.der, "DER instead of PEM");
  pubkey->callback(Pubkey);

  CLI::App* import =
      app.add_subcommand("import-key", "Import a private key as a container's encryption pair");
  import->footer("The key (SM2, or RSA of 1024 or 2048 bits, PEM or DER, not encrypted) goes to "
                 "the token wrapped under a fresh SM4 key that is itself encrypted under the "
                 "container's signing pair, as SKF_ImportECCKeyPair and SKF_ImportRSAKeyPair take "
                 "it. Needs the user PIN.");
  AddContainerTarget(import, options.target);
  import->add_option("--in,-i", options.in, "The private key file (- for standard input)")
      ->required();
  import->add_flag("--force", options.force, "Replace an encryption pair the container holds");
  import->callback(ImportKey);
}

void AddKeyDemoSteps(DemoSteps& steps) {
  // DemoRsa fails unless an application is in the context by the time it runs.
  steps.push_back({"Make an RSA key pair, export its public key, sign and verify", DemoRsa});
}

} // namespace skftool
