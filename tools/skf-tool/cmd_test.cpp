// SPDX-License-Identifier: Apache-2.0
// The self-test, in the manner of `pkcs11-tool --test`: on a scratch application and scratch
// containers it exercises every family of calls and checks each answer against OpenSSL on the
// host (or a published vector), one line per check; it removes what it made and ends with exit
// code 1 naming the checks that failed.
#include "io.h"
#include "pki.h"
#include "tool.h"

#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace skftool {
namespace {

// Filled by the parser and read by the checks, the report and the clean-up alike.
struct Options {
  std::string authKeyEnv;
  bool json = false;
} options;

// SM3("abc"), the published example.
const char kSm3Abc[] = "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0";
// Used by the token when it hashes for SM2 and by OpenSSL when it verifies; the two must agree or
// a good signature is refused.
constexpr char kSignerId[] = "1234567812345678";

// The reference value for the digest checks. The buffer starts at the largest size OpenSSL can
// return and is cut to the real one, 20 bytes for SHA-1 and 32 for SM3.
Bytes HostDigest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
    throw ToolError("OpenSSL could not hash");
  }
  out.resize(size);
  return out;
}

// Takes ownership of the key and turns OpenSSL's null on failure into an exception, so callers
// never hold a null PKey.
PKey HostKey(EVP_PKEY* key) {
  if (key == nullptr) throw ToolError("OpenSSL could not make a key");
  return PKey(key);
}
PKey NewSm2Key() {
  return HostKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}
// EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t. The parameter must keep that
// type, as nothing converts an argument passed this way.
PKey NewRsaKey(std::size_t bits) {
  return HostKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
}

// What the checks share: the token, the scratch application and containers.
class SelfTest {
public:
  // Keeps a reference, so the device must outlive the test object.
  explicit SelfTest(Device& device) : device_(device) {}

  // Runs one check; a check that throws or returns a complaint fails. A check whose `needs`
  // failed is skipped.
  bool check(const std::string& name, const std::function<std::string()>& run,
             std::initializer_list<const char*> needs = {}) {
    // A skipped check has not passed either, so skipping spreads: if "SM2 key generation" fails,
    // "SM2 key import" is skipped, and then "key agreement", which needs the import.
    for (const char* need : needs) {
      if (!passed(need)) return record(name, "skipped", std::string("needs ") + need);
    }
    std::string complaint;
    // An exception counts as the check's complaint and the run goes on with the next check. Only
    // what does not derive from std::exception gets past this to RunSelfTest.
    try {
      complaint = run();
    } catch (const std::exception& e) {
      complaint = e.what();
    }
    return record(name, complaint.empty() ? "ok" : "FAILED", complaint);
  }

  // Looks for the exact name, and a name not recorded counts as not passed. A check must therefore
  // come after those it needs, and a renamed check must be renamed in the lists too.
  bool passed(const std::string& name) const {
    for (const auto& r : results_) {
      if (r.name == name) return r.result == "ok";
    }
    return false;
  }

  // Failure is reported by throwing, with the names of the failed checks. Skipped ones are not
  // counted as failed, but each goes back to a failed one, so a run with skips does not end as
  // passed.
  int finish() {
    std::size_t failed = 0;
    Json::Array checks;
    std::string names;
    for (const auto& r : results_) {
      checks.push_back(Json::Object{{"name", r.name}, {"result", r.result}, {"detail", r.detail}});
      if (r.result == "FAILED") {
        ++failed;
        names += (names.empty() ? "" : ", ") + r.name;
      }
    }
    // Printed before the throw below, so the JSON report is complete for a failed run too.
    if (options.json) {
      PrintJson(Json::Object{
          {"token", device_.name()}, {"checks", std::move(checks)}, {"failed", failed}});
    }
    if (failed > 0) {
      throw ToolError(std::to_string(failed) + " of " + std::to_string(results_.size()) +
                      " checks failed: " + names);
    }
    if (!options.json) {
      std::cout << "All " << results_.size() << " checks passed on " << device_.name() << ".\n";
    }
    return kExitOk;
  }

  DEVHANDLE device() const { return device_.handle(); }

  // The scratch application and its user PIN.
  HAPPLICATION app = nullptr;
  // Plain strings and not const, because the library takes pointers to writable characters. They
  // are set by the "application and PIN" check; CleanUp needs the name again to delete the
  // application.
  std::string appName;
  std::string userPin;
  // The containers that were really created, in order, for CleanUp to delete.
  std::vector<std::string> containers;

private:
  struct Result {
    std::string name, result, detail;
  };
  // The column is 7 wide to fit "skipped". The flush puts each line on the screen before the next
  // check starts, which matters when a key generation takes long.
  bool record(const std::string& name, const std::string& result, const std::string& detail) {
    results_.push_back({name, result, detail});
    if (!options.json) {
      std::cout << "  " << std::left << std::setw(7) << result << "  " << name
                << (detail.empty() ? "" : ": " + detail) << "\n"
                << std::flush;
    }
    return result == "ok";
  }

  Device& device_;
  std::vector<Result> results_;
};

// Up to 32 bytes in hex, the start of longer values.
std::string Shown(const Bytes& bytes) {
  // A value of 48 bytes shows as its first 32 hex digits followed by "... (48 bytes)".
  if (bytes.size() <= 32) return LowerHex(bytes.data(), bytes.size());
  return LowerHex(bytes.data(), 16) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

// Follows the convention of the checks: empty means equal, and other text is the complaint. The
// result can be returned from a check as it is.
std::string Differs(const Bytes& got, const Bytes& want, const std::string& what) {
  if (got == want) return {};
  return what + " is " + Shown(got) + ", expected " + Shown(want);
}

// Without a signer this is the plain hash. With one, the token first takes in the signer's ID and
// public key, as SM2 signatures require.
Bytes TokenDigest(DEVHANDLE device, ULONG algId, const Bytes& data, ECCPUBLICKEYBLOB* signer) {
  Handle hash;
  Bytes id(kSignerId, kSignerId + std::strlen(kSignerId));
  Check("SKF_DigestInit", SKF_DigestInit(device, algId, signer, signer ? id.data() : nullptr,
                                         signer ? static_cast<ULONG>(id.size()) : 0, &hash.h));
  Bytes input = data;
  // Enough for the longest hash tested here, 32 bytes; SHA-1 fills 20 and the length cuts the
  // rest.
  BYTE digest[32] = {};
  ULONG length = sizeof digest;
  // In two parts, so that both the update and the final are exercised.
  const ULONG half = static_cast<ULONG>(input.size() / 2);
  // Skipped for inputs of 0 or 1 bytes, where the first half is empty. "abc" goes in as 1 byte and
  // then 2.
  if (half > 0) Check("SKF_DigestUpdate", SKF_DigestUpdate(hash.h, input.data(), half));
  Check("SKF_DigestUpdate",
        SKF_DigestUpdate(hash.h, input.data() + half, static_cast<ULONG>(input.size()) - half));
  Check("SKF_DigestFinal", SKF_DigestFinal(hash.h, digest, &length));
  // The reported length is capped at the buffer, so a wrong answer from the token cannot cause a
  // read past the end.
  return Bytes(digest, digest + std::min<ULONG>(length, sizeof digest));
}

// Encrypts or decrypts `data` in one call with a session key.
Bytes TokenCipher(HANDLE key, const BLOCKCIPHERPARAM& param, const Bytes& data, bool encrypt) {
  Bytes input = data;
  // Each call starts a new operation, so the same key handle can serve to encrypt and then to
  // decrypt.
  Check(encrypt ? "SKF_EncryptInit" : "SKF_DecryptInit",
        encrypt ? SKF_EncryptInit(key, param) : SKF_DecryptInit(key, param));
  // Room for padding, which adds at most one block of 16 bytes.
  Bytes out(data.size() + 32);
  ULONG length = static_cast<ULONG>(out.size());
  Check(
      encrypt ? "SKF_Encrypt" : "SKF_Decrypt",
      encrypt
          ? SKF_Encrypt(key, input.data(), static_cast<ULONG>(input.size()), out.data(), &length)
          : SKF_Decrypt(key, input.data(), static_cast<ULONG>(input.size()), out.data(), &length));
  out.resize(std::min<std::size_t>(length, out.size()));
  return out;
}

// Compares the token's ciphertext with OpenSSL's before decrypting it on the token. A round trip
// alone would also succeed with a cipher that is wrong in the same way in both directions.
std::string Sm4Check(DEVHANDLE device, bool cbc) {
  const Bytes key = RandomBytes(16), iv = cbc ? RandomBytes(16) : Bytes{};
  // ECB on whole blocks without padding, CBC on a ragged length with it.
  const Bytes plain = RandomBytes(cbc ? 100 : 64);
  Handle handle;
  Bytes keyBytes = key;
  Check("SKF_SetSymmKey",
        SKF_SetSymmKey(device, keyBytes.data(), cbc ? SGD_SM4_CBC : SGD_SM4_ECB, &handle.h));
  BLOCKCIPHERPARAM param{};
  // ECB has no IV, so its length stays 0 from the initialisation.
  if (cbc) {
    std::memcpy(param.IV, iv.data(), 16);
    param.IVLen = 16;
  }
  // In the CBC case the 100 bytes are padded to 112, the next multiple of 16; the 64 bytes of the
  // ECB case are four whole blocks already.
  param.PaddingType = cbc ? PKCS5_PADDING : NO_PADDING;
  const EVP_CIPHER* cipher = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
  Bytes encrypted = TokenCipher(handle.h, param, plain, true);
  if (std::string d = Differs(encrypted, Sm4(cipher, key, iv, plain, true, cbc), "the ciphertext");
      !d.empty()) {
    return d;
  }
  // Must give back exactly 100 bytes in the CBC case, so the removal of the padding is tested as
  // well.
  return Differs(TokenCipher(handle.h, param, encrypted, false), plain, "the decryption");
}

// The 48 bytes are three whole blocks, so no padding rule enters into the comparison.
std::string MacCheck(DEVHANDLE device) {
  const Bytes key = RandomBytes(16), data = RandomBytes(48);
  Handle handle, mac;
  Bytes keyBytes = key;
  Check("SKF_SetSymmKey", SKF_SetSymmKey(device, keyBytes.data(), SGD_SM4_MAC, &handle.h));
  BLOCKCIPHERPARAM param{};
  Check("SKF_MacInit", SKF_MacInit(handle.h, &param, &mac.h));
  Bytes input = data;
  BYTE value[16] = {};
  ULONG length = sizeof value;
  Check("SKF_Mac", SKF_Mac(mac.h, input.data(), static_cast<ULONG>(input.size()), value, &length));
  SKF_CloseHandle(mac.h);
  // The handle was closed by hand just above; clearing it keeps mac from holding a closed handle
  // when it goes out of scope.
  mac.h = nullptr;
  // A CBC-MAC is the last block of the CBC encryption from a zero IV.
  Bytes cbc = Sm4(EVP_sm4_cbc(), key, Bytes(16, 0), data, true, false);
  // Sm4 is called without padding, so its output is 48 bytes and the last 16 are the third block.
  return Differs(Bytes(value, value + 16), Bytes(cbc.end() - 16, cbc.end()), "the MAC");
}

// Six random bytes as 12 hex digits. The application name takes its suffix from here too, so that
// a scratch application does not meet one left by another run.
std::string RandomPin() {
  Bytes bytes = RandomBytes(6);
  return LowerHex(bytes.data(), bytes.size());
}

// The name is noted only after the creation succeeded, since Check throws otherwise. CleanUp thus
// tries to delete only containers this run made, and not one that already existed.
HCONTAINER NewContainer(SelfTest& t, const std::string& name) {
  std::string text = name;
  HCONTAINER container = nullptr;
  Check("SKF_CreateContainer", SKF_CreateContainer(t.app, text.data(), &container));
  t.containers.push_back(name);
  return container;
}

// Holds a pointer to the handle variable and not its value, because the closer is set up while the
// handle is still null and a check fills it in later. If it stays null there is nothing to close.
struct ContainerCloser {
  HCONTAINER* container;
  ~ContainerCloser() {
    if (*container != nullptr) SKF_CloseContainer(*container);
  }
};

// A private-key decryption of what OpenSSL encrypted under the container's public key.
std::string DecryptCheck(HCONTAINER container, bool signing, EVP_PKEY* pub) {
  // The flag signing selects which of the container's two pairs decrypts; pub must be the public
  // half of that same pair. The secret is 32 random bytes, as long as two SM4 keys.
  const Bytes secret = RandomBytes(32);
  Bytes cipher = PublicEncrypt(pub, secret);
  // As long as the modulus of a 2048-bit RSA key, the largest used here.
  Bytes plain(256, 0);
  ULONG length = static_cast<ULONG>(plain.size());
  if (KindOf(pub) == KeyKind::kSm2) {
    // OpenSSL writes SM2 ciphertexts in DER, while the token wants its own structure. An RSA
    // ciphertext is one plain block and goes in unchanged.
    CipherBlob blob = Sm2CipherOf(cipher, "OpenSSL's ciphertext");
    Check("SKFX_PriKeyDecrypt",
          SKFX_PriKeyDecrypt(container, signing ? TRUE : FALSE, reinterpret_cast<BYTE*>(blob.get()),
                             blob.size(), plain.data(), &length));
  } else {
    Check("SKFX_PriKeyDecrypt",
          SKFX_PriKeyDecrypt(container, signing ? TRUE : FALSE, cipher.data(),
                             static_cast<ULONG>(cipher.size()), plain.data(), &length));
  }
  plain.resize(std::min<std::size_t>(length, plain.size()));
  return Differs(plain, secret, "the decryption");
}

// An encryption pair imported under the signing pair, then used to decrypt.
std::string ImportCheck(DEVHANDLE device, HCONTAINER container, const PublicKey& signing,
                        EVP_PKEY* pair) {
  // That the import call succeeds proves little; the decryption shows that the token holds the
  // right private key. The false selects the encryption pair, the one just imported.
  ImportEncryptionPair(device, container, signing, pair);
  return DecryptCheck(container, false, pair);
}

// The session key of an agreement, as the SM4-ECB encryption of a zero block under it.
Bytes Fingerprint(HANDLE key) {
  // A session key is held as a handle, so two of them are compared by what they do: equal keys
  // give the same 16 bytes for the same block.
  BLOCKCIPHERPARAM param{};
  return TokenCipher(key, param, Bytes(16, 0), true);
}

// The order matters. The first checks need just the device; the later ones build on the
// application, the PIN login and the keys that earlier checks left behind, as their lists of needs
// say.
void RunChecks(SelfTest& t) {
  DEVHANDLE dev = t.device();
  // Random on each run and shared, so the digest, SM2 and RSA signature checks all work on the
  // same 1000 bytes.
  const Bytes message = RandomBytes(1000);

  t.check("random", [&]() -> std::string {
    BYTE a[32] = {}, b[32] = {};
    Check("SKF_GenRandom", SKF_GenRandom(dev, a, sizeof a));
    Check("SKF_GenRandom", SKF_GenRandom(dev, b, sizeof b));
    if (std::memcmp(a, b, sizeof a) == 0) return "two draws of 32 bytes are the same";
    return {};
  });
  t.check("digest SM3", [&]() -> std::string {
    const Bytes abc = {'a', 'b', 'c'};
    // Tested against the published value first, which does not depend on OpenSSL, and then against
    // the host on a longer input that spans several hash blocks.
    Bytes got = TokenDigest(dev, SGD_SM3, abc, nullptr);
    if (LowerHex(got.data(), got.size()) != kSm3Abc) return "SM3(\"abc\") is wrong";
    return Differs(TokenDigest(dev, SGD_SM3, message, nullptr), HostDigest(EVP_sm3(), message),
                   "SM3 of 1000 bytes");
  });
  t.check("digest SHA-1", [&] {
    return Differs(TokenDigest(dev, SGD_SHA1, message, nullptr), HostDigest(EVP_sha1(), message),
                   "SHA-1");
  });
  t.check("digest SHA-256", [&] {
    return Differs(TokenDigest(dev, SGD_SHA256, message, nullptr),
                   HostDigest(EVP_sha256(), message), "SHA-256");
  });
  t.check("SM4-ECB", [&] { return Sm4Check(dev, false); });
  t.check("SM4-CBC", [&] { return Sm4Check(dev, true); });
  t.check("SM4 MAC", [&] { return MacCheck(dev); });

  t.check("application and PIN", [&]() -> std::string {
    // Comes before the creation of the application, which needs device authentication.
    Authenticate(dev, options.authKeyEnv);
    t.appName = "SKFTEST-" + RandomPin();
    t.userPin = RandomPin();
    std::string adminPin = RandomPin();
    // Both PINs get 5 tries. The test below relies on that number for the user PIN.
    Check("SKF_CreateApplication",
          SKF_CreateApplication(dev, t.appName.data(), adminPin.data(), 5, t.userPin.data(), 5,
                                SECURE_USER_ACCOUNT, &t.app));
    // One character longer than the right PIN, so it cannot match by chance.
    std::string wrong = t.userPin + "x";
    ULONG retries = 0;
    ULONG refused = SKF_VerifyPIN(t.app, USER_TYPE, wrong.data(), &retries);
    // One wrong try of 5 must leave 4. This checks the counter as well as the refusal.
    if (refused != SAR_PIN_INCORRECT || retries != 4) {
      return "a wrong PIN gave " + ResultText(refused) + " with " + std::to_string(retries) +
             " tries left";
    }
    // The login stays in force after this check, and the later ones that write files or use
    // private keys count on it.
    Check("SKF_VerifyPIN", SKF_VerifyPIN(t.app, USER_TYPE, t.userPin.data(), &retries));
    return {};
  });

  t.check("files",
          [&]() -> std::string {
            std::string name = "selftest.bin";
            const Bytes data = RandomBytes(2500);
            Bytes input = data;
            Check("SKF_CreateFile", SKF_CreateFile(t.app, name.data(), 2500, SECURE_ANYONE_ACCOUNT,
                                                   SECURE_USER_ACCOUNT));
            Check("SKF_WriteFile", SKF_WriteFile(t.app, name.data(), 0, input.data(), 2500));
            Bytes back(2500);
            ULONG length = 0;
            Check("SKF_ReadFile", SKF_ReadFile(t.app, name.data(), 0, 2500, back.data(), &length));
            back.resize(std::min<std::size_t>(length, back.size()));
            // The comparison is kept and the file deleted before returning, so a difference does
            // not leave the file behind.
            std::string d = Differs(back, data, "the file read back");
            Check("SKF_DeleteFile", SKF_DeleteFile(t.app, name.data()));
            return d;
          },
          {"application and PIN"});

  // SM2: a signing pair made in the token, an encryption pair imported under it.
  HCONTAINER sm2 = nullptr;
  // Lives in RunChecks and not in the check, so the container stays open for the later checks. It
  // closes when RunChecks is left, also by an exception, and so before CleanUp deletes the
  // container.
  ContainerCloser closeSm2{&sm2};
  // Filled by the key generation check. The later checks dereference it without a test, which is
  // sound only because they list that check among their needs.
  std::optional<PublicKey> sm2Key;
  // Made outside any check: if OpenSSL fails here, the exception ends the whole run, after
  // RunSelfTest has cleaned up.
  PKey sm2Encryption = NewSm2Key();
  t.check("SM2 key generation",
          [&]() -> std::string {
            sm2 = NewContainer(t, "selftest-sm2");
            ECCPUBLICKEYBLOB pub{};
            Check("SKF_GenECCKeyPair", SKF_GenECCKeyPair(sm2, SGD_SM2_1, &pub));
            sm2Key = ContainerPublicKey(sm2, true);
            // The public key comes back once from the generation and once from an export; the two
            // structures must match byte for byte.
            if (!sm2Key || std::memcmp(&sm2Key->ecc, &pub, sizeof pub) != 0) {
              return "the exported public key is not the generated one";
            }
            return {};
          },
          {"application and PIN"});
  t.check("SM2 sign and verify",
          [&]() -> std::string {
            // The token hashes the ID, the key and the message, while OpenSSL below gets the
            // message itself and does its own preprocessing. Agreement thus covers the
            // preprocessing as well as the signature.
            Bytes digest = TokenDigest(dev, SGD_SM3, message, &sm2Key->ecc);
            ECCSIGNATUREBLOB sig{};
            Check("SKF_ECCSignData",
                  SKF_ECCSignData(sm2, digest.data(), static_cast<ULONG>(digest.size()), &sig));
            if (!VerifyOnHost(sm2Key->key.get(), EVP_sm3(), kSignerId, message,
                              EccSignatureDer(sig, 32))) {
              return "OpenSSL refuses the token's signature";
            }
            Check("SKF_ECCVerify", SKF_ECCVerify(dev, &sm2Key->ecc, digest.data(), 32, &sig));
            // One flipped bit makes it another digest. Without this step a token that accepts
            // everything would pass.
            digest[0] ^= 1;
            if (SKF_ECCVerify(dev, &sm2Key->ecc, digest.data(), 32, &sig) == SAR_OK) {
              return "the token accepts a signature over another digest";
            }
            return {};
          },
          {"SM2 key generation"});
  t.check("SM2 encrypt and decrypt",
          [&]() -> std::string {
            // First OpenSSL encrypts and the token decrypts, with the signing pair (true) as the
            // only one present so far. The second half has the token do both.
            if (std::string d = DecryptCheck(sm2, true, sm2Key->key.get()); !d.empty()) return d;
            // And the token's own encryption.
            Bytes secret = RandomBytes(40);
            // The structure varies in size with the plaintext, so it is made for the 40 bytes.
            CipherBlob blob(secret.size());
            Check("SKF_ExtECCEncrypt",
                  SKF_ExtECCEncrypt(dev, &sm2Key->ecc, secret.data(),
                                    static_cast<ULONG>(secret.size()), blob.get()));
            Bytes plain(256, 0);
            ULONG length = static_cast<ULONG>(plain.size());
            Check("SKFX_PriKeyDecrypt",
                  SKFX_PriKeyDecrypt(sm2, TRUE, reinterpret_cast<BYTE*>(blob.get()), blob.size(),
                                     plain.data(), &length));
            plain.resize(std::min<std::size_t>(length, plain.size()));
            return Differs(plain, secret, "the decryption of the token's ciphertext");
          },
          {"SM2 key generation"});
  // Goes into the container that holds the signing pair. The key agreement uses this imported pair
  // again, so it must stay there.
  t.check("SM2 key import", [&] { return ImportCheck(dev, sm2, *sm2Key, sm2Encryption.get()); },
          {"SM2 key generation"});

  // RSA: a 2048-bit signing pair made in the token, a 1024-bit encryption pair imported.
  HCONTAINER rsa = nullptr;
  // Works like closeSm2 above: the container stays open until RunChecks is left.
  ContainerCloser closeRsa{&rsa};
  std::optional<PublicKey> rsaKey;
  // The host keeps this pair, which lets it encrypt for the token and later serve in the
  // certificate check.
  PKey rsaEncryption = NewRsaKey(1024);
  t.check("RSA key generation",
          [&]() -> std::string {
            rsa = NewContainer(t, "selftest-rsa");
            RSAPUBLICKEYBLOB pub{};
            Check("SKF_GenRSAKeyPair", SKF_GenRSAKeyPair(rsa, 2048, &pub));
            rsaKey = ContainerPublicKey(rsa, true);
            if (!rsaKey || std::memcmp(&rsaKey->rsa, &pub, sizeof pub) != 0) {
              return "the exported public key is not the generated one";
            }
            return {};
          },
          {"application and PIN"});
  t.check("RSA sign and verify",
          [&]() -> std::string {
            // Built entirely on the host, so a fault in the token's SHA-256 cannot show up here as
            // a signature failure.
            Bytes info = DigestInfo(EVP_sha256(), HostDigest(EVP_sha256(), message));
            // A 2048-bit signature is 256 bytes.
            Bytes sig(256);
            ULONG length = static_cast<ULONG>(sig.size());
            Check("SKF_RSASignData",
                  SKF_RSASignData(rsa, info.data(), static_cast<ULONG>(info.size()), sig.data(),
                                  &length));
            sig.resize(std::min<std::size_t>(length, sig.size()));
            if (!VerifyOnHost(rsaKey->key.get(), EVP_sha256(), "", message, sig)) {
              return "OpenSSL refuses the token's signature";
            }
            Check("SKF_RSAVerify",
                  SKF_RSAVerify(dev, &rsaKey->rsa, info.data(), static_cast<ULONG>(info.size()),
                                sig.data(), static_cast<ULONG>(sig.size())));
            // The last byte belongs to the digest, so the structure around it stays valid and only
            // the hash value differs.
            info.back() ^= 1;
            if (SKF_RSAVerify(dev, &rsaKey->rsa, info.data(), static_cast<ULONG>(info.size()),
                              sig.data(), static_cast<ULONG>(sig.size())) == SAR_OK) {
              return "the token accepts a signature over another digest";
            }
            return {};
          },
          {"RSA key generation"});
  t.check("RSA encrypt and decrypt", [&] { return DecryptCheck(rsa, true, rsaKey->key.get()); },
          {"RSA key generation"});
  t.check("RSA key import", [&] { return ImportCheck(dev, rsa, *rsaKey, rsaEncryption.get()); },
          {"RSA key generation"});

  t.check(
      "key agreement",
      [&]() -> std::string {
        // A second SM2 container as the responder.
        HCONTAINER peer = NewContainer(t, "selftest-peer");
        // Closes the responder's container at the end of this check, even when a later call
        // throws.
        ContainerCloser closePeer{&peer};
        ECCPUBLICKEYBLOB peerSigning{};
        Check("SKF_GenECCKeyPair", SKF_GenECCKeyPair(peer, SGD_SM2_1, &peerSigning));
        PKey peerEncryption = NewSm2Key();
        std::optional<PublicKey> peerKey = ContainerPublicKey(peer, true);
        // The agreement works with the encryption pairs, so the responder needs one as well. The
        // initiator's came from "SM2 key import", which is why this check needs that one.
        ImportEncryptionPair(dev, peer, *peerKey, peerEncryption.get());

        ECCPUBLICKEYBLOB initiatorPub = EccBlobOf(sm2Encryption.get());
        ECCPUBLICKEYBLOB responderPub = EccBlobOf(peerEncryption.get());
        // The IDs differ in value and in length (5 and 3 bytes), so a mix-up of the two sides
        // would give different keys. Both sides must name the same pair of IDs.
        Bytes initiatorId = {'A', 'l', 'i', 'c', 'e'}, responderId = {'B', 'o', 'b'};
        ECCPUBLICKEYBLOB initiatorTemp{}, responderTemp{};
        Handle agreement, initiatorKey, responderKey;
        // Three steps: the initiator makes a temporary key and keeps its state behind the
        // agreement handle; the responder answers with its own temporary key and already has the
        // session key; the initiator then finishes with the responder's answer.
        Check("SKF_GenerateAgreementDataWithECC",
              SKF_GenerateAgreementDataWithECC(sm2, SGD_SM4_ECB, &initiatorTemp, initiatorId.data(),
                                               static_cast<ULONG>(initiatorId.size()),
                                               &agreement.h));
        Check("SKF_GenerateAgreementDataAndKeyWithECC",
              SKF_GenerateAgreementDataAndKeyWithECC(
                  peer, SGD_SM4_ECB, &initiatorPub, &initiatorTemp, &responderTemp,
                  responderId.data(), static_cast<ULONG>(responderId.size()), initiatorId.data(),
                  static_cast<ULONG>(initiatorId.size()), &responderKey.h));
        Check("SKF_GenerateKeyWithECC",
              SKF_GenerateKeyWithECC(agreement.h, &responderPub, &responderTemp, responderId.data(),
                                     static_cast<ULONG>(responderId.size()), &initiatorKey.h));
        // No outside reference is used: the check is that both sides arrive at the same key.
        return Differs(Fingerprint(initiatorKey.h), Fingerprint(responderKey.h),
                       "the initiator's key (as a zero block encrypted under it)");
      },
      {"SM2 key import"});

  t.check("certificates",
          [&]() -> std::string {
            const Bytes cert =
                CertificateFor(rsaEncryption.get(), rsaEncryption.get(), "skf-tool self-test");
            Bytes input = cert;
            // FALSE stores it as the certificate of the encryption pair, whose key it carries;
            // hence the need for the RSA import.
            Check("SKF_ImportCertificate", SKF_ImportCertificate(rsa, FALSE, input.data(),
                                                                 static_cast<ULONG>(input.size())));
            ULONG length = 0;
            // A null buffer asks for the length only. The second call then fills a buffer of that
            // size.
            Check("SKF_ExportCertificate", SKF_ExportCertificate(rsa, FALSE, nullptr, &length));
            Bytes back(length);
            Check("SKF_ExportCertificate", SKF_ExportCertificate(rsa, FALSE, back.data(), &length));
            back.resize(std::min<std::size_t>(length, back.size()));
            return Differs(back, cert, "the exported certificate");
          },
          {"RSA key import"});
}

// Removes what the checks made; a failure to do so is a failed check too.
void CleanUp(SelfTest& t) {
  // Null means that the application was never created, or has been closed already, so there is
  // nothing to remove.
  if (t.app == nullptr) return;
  t.check("clean up", [&]() -> std::string {
    std::string complaint;
    // A container that cannot be deleted adds to the complaint but does not stop the others or the
    // removal of the application.
    for (std::string& name : t.containers) {
      ULONG r = SKF_DeleteContainer(t.app, name.data());
      if (r != SAR_OK) complaint += "container " + name + ": " + ResultText(r) + "; ";
    }
    SKF_ClearSecureState(t.app);
    SKF_CloseApplication(t.app);
    // Cleared right after closing, so that no later step, nor a second call, uses the closed
    // handle.
    t.app = nullptr;
    // Deleting the application needs device authentication, as creating it did; it is renewed here
    // rather than counted on from the start of the run.
    Authenticate(t.device(), options.authKeyEnv);
    Check("SKF_DeleteApplication", SKF_DeleteApplication(t.device(), t.appName.data()));
    return complaint;
  });
}

// Runs the checks, cleans up on either way out and reports last, so that the result of the
// clean-up is part of the report.
void RunSelfTest() {
  Device device(Use::kChange);
  // Left out with --json, where standard output must hold nothing but the JSON.
  if (!options.json) std::cout << "Testing " << device.name() << "\n";
  SelfTest t(device);
  try {
    RunChecks(t);
  } catch (...) {
    // By now the locals of RunChecks are gone, so its containers are closed and can be deleted.
    CleanUp(t);
    throw;
  }
  CleanUp(t);
  // Throws when a check failed, which is how the command ends with an error; the value it returns
  // on success is not needed.
  t.finish();
}

} // namespace

void RegisterTestCommand(CLI::App& app) {
  CLI::App* test = app.add_subcommand("test", "Self-test a token, checked against OpenSSL");
  test->footer("Every family of calls on a scratch application and scratch containers, one line "
               "per check; what it made is removed. Creating the application needs device "
               "authentication. Exit code 1 names the checks that failed.");
  AddTokenOptions(test);
  test->add_option("--auth-key-env", options.authKeyEnv,
                   "Environment variable with the device authentication key (32 hex digits; "
                   "default: the library's default key)");
  // The text describes what SelfTest::finish prints and has to change along with it.
  AddJsonFlag(test, options.json,
              "{\"token\", \"checks\": [{\"name\", \"result\": \"ok\"|\"FAILED\"|\"skipped\", "
              "\"detail\"}], \"failed\": N}");
  test->callback(RunSelfTest);
}

} // namespace skftool
