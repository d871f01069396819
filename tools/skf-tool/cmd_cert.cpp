// SPDX-License-Identifier: Apache-2.0
// Certificate verbs: import (PEM or DER, refused unless the certificate's public key is the
// container's key of that usage), export (PEM or DER, the bytes as stored) and delete, and the
// demo's certificate step.
#include "io.h"
#include "pki.h"
#include "tool.h"

#include <algorithm>

namespace skftool {
namespace {

// The export length and the chunk offsets are 16-bit.
constexpr std::size_t kMaxCertificate = 65535;

// Shared by the three verbs and filled by CLI11 before the chosen callback runs. The encryption
// flag picks the key pair and certificate slot for all of them, through Usage in the messages and
// SignFlag in the library calls.
struct Options {
  ContainerTarget target;
  bool encryption = false;
  std::string in;
  std::string out;
  bool der = false;
  bool force = false;
} options;

// Gives the word for the messages, from the same flag that SignFlag reads, so what is reported and
// what is done cannot drift apart.
const char* Usage() {
  return options.encryption ? "encryption" : "signing";
}

// The library's flag is TRUE for the signing pair, the reverse of options.encryption.
BOOL SignFlag() {
  return options.encryption ? FALSE : TRUE;
}

// Reads, converts and parses the file before the token is opened, so a bad file costs no PIN
// entry. Then it logs in, compares the certificate's public key with the container's key of the
// chosen usage, and stores the DER bytes.
void Import() {
  Bytes der = CertificateBytes(ReadWholeFile(options.in, kMaxCertificateFile), options.in);
  // The size that counts is that of the DER bytes, not of the file: a PEM file is about a third
  // larger than what it carries.
  if (der.size() > kMaxCertificate) {
    throw ToolError("a certificate on the token has at most 65535 bytes", kExitUsage);
  }
  Certificate cert = ParseCertificate(der, options.in);
  auto app = OpenTargetApplication(options.target, Use::kChange, true);
  OpenContainer container(*app, options.target.container);

  // Empty when the container has no key pair of this usage. That is an error without --force,
  // because there is nothing to compare the certificate with.
  std::optional<PublicKey> key = ContainerPublicKey(container.handle(), !options.encryption);
  if (!options.force) {
    if (!key) {
      throw ToolError("container " + container.name() + " has no " + Usage() +
                      " key pair for the certificate to match; --force imports it anyway");
    }
    // The pointer is borrowed from the certificate and must not be freed; cert has to stay alive
    // while it is used.
    EVP_PKEY* certKey = X509_get0_pubkey(cert.get());
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and negative values for keys of
    // different types or ones it cannot compare. Testing for 1 refuses all the others, where a
    // plain truth test would let the negative ones pass.
    if (certKey == nullptr || EVP_PKEY_eq(certKey, key->key.get()) != 1) {
      throw ToolError("the certificate's public key is not the " + std::string(Usage()) +
                      " key of container " + container.name() + "; --force imports it anyway");
    }
  }
  // The cast cannot cut the length, which was limited to 65535 above.
  Check("SKF_ImportCertificate", SKF_ImportCertificate(container.handle(), SignFlag(), der.data(),
                                                       static_cast<ULONG>(der.size())));
  Say("Imported the " + std::string(Usage()) + " certificate of container " + container.name() +
      " (" + std::to_string(der.size()) + " bytes).");
}

// The length of the stored certificate of the usage asked for; 0 when there is none.
ULONG StoredLength(HCONTAINER container) {
  // A null buffer asks for the length alone. The not-found code becomes 0 here, so callers can
  // test for absence without an exception; other errors still throw.
  ULONG length = 0;
  ULONG result = SKF_ExportCertificate(container, SignFlag(), nullptr, &length);
  if (result == SAR_CERTNOTFOUNTERR) return 0;
  Check("SKF_ExportCertificate", result);
  return length;
}

// Asks for the length first, then fetches into a buffer of that size. Absence is thrown as a
// not-found error, so a caller that gets a result has at least one byte asked for.
Bytes Stored(HCONTAINER container, const std::string& name) {
  const ULONG length = StoredLength(container);
  if (length == 0) {
    throw ToolError("container " + name + " holds no " + Usage() + " certificate", kExitNotFound);
  }
  Bytes der(length);
  // Carries the room of the buffer in and the number of bytes written out, and is kept apart from
  // length for that reason.
  ULONG got = length;
  Check("SKF_ExportCertificate", SKF_ExportCertificate(container, SignFlag(), der.data(), &got));
  der.resize(std::min<std::size_t>(got, der.size()));
  return der;
}

// Needs no PIN, as reading a certificate takes no login. The certificate is fetched before the
// output is set up, so a missing one is reported without starting an output file.
void Export() {
  auto app = OpenTargetApplication(options.target, Use::kRead, false);
  OpenContainer container(*app, options.target.container);
  Bytes der = Stored(container.handle(), container.name());
  OutputFile out(options.out);
  if (options.der) {
    out.write(der);
  } else {
    out.write(CertificatePem(der));
  }
  // Comes last, after the write has gone through; an exception on the way leaves the output
  // uncommitted.
  out.commit();
}

// Works in two steps: the removal itself, then a fresh length query that must find nothing.
// Success is reported only after the second.
void Delete() {
  auto app = OpenTargetApplication(options.target, Use::kChange, true);
  OpenContainer container(*app, options.target.container);
  // There is no call of its own: an import of no bytes asks the token to remove it.
  BYTE none = 0;
  // The length of 0 is what asks for the removal. The pointer is still a valid one, to a byte that
  // carries no meaning.
  ULONG result = SKF_ImportCertificate(container.handle(), SignFlag(), &none, 0);
  if (result == SAR_CERTNOTFOUNTERR) {
    throw ToolError("container " + container.name() + " holds no " + Usage() + " certificate",
                    kExitNotFound);
  }
  Check("SKF_ImportCertificate (no bytes, to remove it)", result);
  // The removal rides on an import, whose success a token may report without removing
  // anything: the certificate must be gone afterwards.
  if (StoredLength(container.handle()) != 0) {
    throw ToolError("the token reported the " + std::string(Usage()) +
                    " certificate of container " + container.name() +
                    " removed, but it is still there");
  }
  Say("Deleted the " + std::string(Usage()) + " certificate of container " + container.name() +
      ".");
}

// Used by all three verbs, so --enc means the same in each and is off unless given.
void AddUsage(CLI::App* command) {
  command->add_flag("--enc", options.encryption,
                    "The encryption pair's certificate (default: the signing pair's)");
}

// --- demo ---

bool DemoCertificate(DemoContext& d) {
  HCONTAINER container = nullptr;
  if (d.application == nullptr || !d.createContainer("demo-cert", &container)) return false;
  ECCPUBLICKEYBLOB pub{};
  if (!d.call("SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &pub)",
              SKF_GenECCKeyPair(container, SGD_SM2_1, &pub))) {
    return false;
  }
  // The private key stays in the token: a stand-in authority signs the certificate.
  PKey key = KeyOfBlob(pub);
  // The issuer's key exists only in this process and has nothing to do with the token. It is
  // needed because the certificate must be signed and the container's private key cannot be used
  // by OpenSSL.
  PKey authority(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!authority) throw ToolError("OpenSSL could not make a key");
  const Bytes der = CertificateFor(key.get(), authority.get(), "kavu demo signer");
  d.note("OpenSSL made a certificate of " + std::to_string(der.size()) +
         " bytes for the public key, issued by a stand-in authority");
  // The library call takes a non-const pointer, so it gets a copy, and der stays as the reference
  // for the comparison at the end.
  Bytes input = der;
  if (!d.call(
          "SKF_ImportCertificate(hContainer, TRUE, cert, " + std::to_string(der.size()) + ")",
          SKF_ImportCertificate(container, TRUE, input.data(), static_cast<ULONG>(input.size())))) {
    return false;
  }
  d.note("`skf-tool cert import` checks first that the certificate is for the container's key");
  // The first export fills this with the stored length, which sizes the buffer; the second takes
  // it as the room available and sets it to the bytes written.
  ULONG length = 0;
  if (!d.call("SKF_ExportCertificate(hContainer, TRUE, NULL, &length)",
              SKF_ExportCertificate(container, TRUE, nullptr, &length))) {
    return false;
  }
  Bytes back(length);
  if (!d.call("SKF_ExportCertificate(hContainer, TRUE, buffer, &length)",
              SKF_ExportCertificate(container, TRUE, back.data(), &length))) {
    return false;
  }
  back.resize(std::min<std::size_t>(length, back.size()));
  // Vectors compare by size first and then by content, so a shortened certificate counts as
  // different too.
  const bool same = back == der;
  d.note(same ? "the same " + std::to_string(length) + " bytes came back"
              : "other bytes came back!");
  return same;
}

} // namespace

void AddCertificateDemoSteps(DemoSteps& steps) {
  steps.push_back({"Keep a certificate for a key pair and read it back", DemoCertificate});
}

// All verbs write into the same options object. Export leaves the PIN option out, since it does
// not log in; import and delete change the container and need it.
void RegisterCertificateCommands(CLI::App& app) {
  CLI::App* group =
      app.add_subcommand("cert", "Import, export or delete a container's certificates");
  group->require_subcommand(1);

  CLI::App* import = group->add_subcommand(
      "import", "Import a certificate (PEM or DER) for the container's key (needs the user PIN)");
  AddContainerTarget(import, options.target);
  AddUsage(import);
  import->add_option("--in,-i", options.in, "The certificate file (- for standard input)")
      ->required();
  import->add_flag("--force", options.force,
                   "Import even when the certificate's key is not the container's");
  import->callback(Import);

  CLI::App* exportCert = group->add_subcommand("export", "Write a certificate as PEM or DER");
  AddContainerTarget(exportCert, options.target, false);
  AddUsage(exportCert);
  exportCert->add_option("--out,-o", options.out, "File to write (default: standard output)");
  exportCert->add_flag("--der", options.der, "DER instead of PEM");
  exportCert->callback(Export);

  CLI::App* remove =
      group->add_subcommand("delete", "Delete a certificate from a container (needs the user PIN)");
  AddContainerTarget(remove, options.target);
  AddUsage(remove);
  remove->callback(Delete);
}

} // namespace skftool
