// SPDX-License-Identifier: Apache-2.0
// skf-tool's key, signature, encryption and certificate verbs against a software token daemon,
// every result checked with the openssl command line: what skf-tool writes, openssl reads, and
// the other way round.
#include "posix_test_support.h"
#include "skf_tool_app_daemon.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#if __has_include("skf_tool_path.h")
#include "skf_tool_path.h"
#endif

namespace kavu::test {
namespace {

using ::testing::HasSubstr;

#if defined(KAVU_SKF_TOOL_PATH) && defined(KAVU_SOFTTOKEN_PATH)

constexpr char kKey[] = "0123456789abcdeffedcba9876543210";
constexpr char kIv[] = "000102030405060708090a0b0c0d0e0f";

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A software token daemon with one application, W, whose user PIN is user-1.
class SkfToolOpenSsl : public ::testing::Test {
protected:
  void SetUp() override {
    if (RunShell("command -v openssl >/dev/null 2>&1").exitCode != 0) {
      GTEST_SKIP() << "the openssl command is not installed";
    }
    std::string seen;
    ASSERT_TRUE(daemon_.start(KAVU_SOFTTOKEN_PATH, "OSSL-TOOL", &seen)) << seen;
    Tool(0, "app create W --admin-pin admin-1 --user-pin user-1");
  }

  // skf-tool on the daemon's token, named so that the library does not scan for others; gives
  // its standard output.
  std::string Tool(int exitCode, const std::string& arguments) {
    SplitRun run = RunProgramSplit(KAVU_SKF_TOOL_PATH, arguments + " --device OSSL-TOOL");
    EXPECT_EQ(run.exitCode, exitCode) << "skf-tool " << arguments << "\n" << run.errors;
    errors_ = run.errors;
    return run.output;
  }
  // The openssl command; gives standard output and error.
  std::string OpenSsl(int exitCode, const std::string& arguments) {
    ToolRun run = RunProgram("openssl", arguments);
    EXPECT_EQ(run.exitCode, exitCode) << "openssl " << arguments << "\n" << run.output;
    return run.output;
  }
  // A path in the test's folder, quoted for the shell.
  std::string F(const std::string& name) const { return "'" + (dir_ / name) + "'"; }
  std::string Path(const std::string& name) const { return dir_ / name; }
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  // A container holding a signing pair of `type` made in the token.
  void Keygen(const std::string& container, const std::string& type) {
    Tool(0, "keygen -a W -c " + container + " --type " + type + " --pin user-1");
  }

  ToolTokenDaemon daemon_;
  TempDir dir_;
  std::string errors_;
};

std::string Pattern(std::size_t size) {
  std::string data;
  for (std::size_t i = 0; i < size; ++i)
    data.push_back(static_cast<char>((i * 131 + 7) % 251));
  return data;
}

TEST_F(SkfToolOpenSsl, Sm2KeyAndSignatureAsOpenSslReadsThem) {
  Keygen("sm2", "sm2");
  Tool(0, "pubkey -a W -c sm2 --out " + F("pub.pem"));
  EXPECT_THAT(OpenSsl(0, "pkey -pubin -in " + F("pub.pem") + " -noout -text"),
              HasSubstr("ASN1 OID: SM2"));
  // The DER form is the same key.
  Tool(0, "pubkey -a W -c sm2 --der --out " + F("pub.der"));
  OpenSsl(0, "pkey -pubin -in " + F("pub.pem") + " -outform DER -out " + F("openssl.der"));
  EXPECT_EQ(Contents(Path("pub.der")), Contents(Path("openssl.der")));

  // Several library calls' worth of data, signed with the default signer ID.
  Write("data.bin", Pattern(70000));
  Tool(0, "sign -a W -c sm2 --pin user-1 --in " + F("data.bin") + " --out " + F("sig.der"));
  const std::string verify = "pkeyutl -verify -rawin -digest sm3 -pubin -inkey " + F("pub.pem") +
                             " -in " + F("data.bin") + " -sigfile " + F("sig.der");
  EXPECT_THAT(OpenSsl(0, verify + " -pkeyopt distid:1234567812345678"),
              HasSubstr("Signature Verified Successfully"));
  EXPECT_THAT(Tool(0, "verify --pubkey " + F("pub.pem") + " --in " + F("data.bin") + " --sig " +
                          F("sig.der")),
              HasSubstr("Signature verified."));
  Tool(0, "verify -a W -c sm2 --in " + F("data.bin") + " --sig " + F("sig.der"));

  // Another ID is another digest.
  Tool(0, "sign -a W -c sm2 --pin user-1 --id alice@example --in " + F("data.bin") + " --out " +
              F("alice.der"));
  const std::string alice = "pkeyutl -verify -rawin -digest sm3 -pubin -inkey " + F("pub.pem") +
                            " -in " + F("data.bin") + " -sigfile " + F("alice.der");
  OpenSsl(0, alice + " -pkeyopt distid:alice@example");
  OpenSsl(1, alice + " -pkeyopt distid:1234567812345678");
  // An empty ID would be a digest without the preprocessing.
  Tool(2, "sign -a W -c sm2 --pin user-1 --id '' --in " + F("data.bin"));
  EXPECT_THAT(errors_, HasSubstr("an SM2 signer ID has at least one byte"));
  Tool(2, "verify -a W -c sm2 --id '' --in " + F("data.bin") + " --sig " + F("alice.der"));

  // Raw r and s, 32 bytes each, verify the same.
  Tool(0, "sign -a W -c sm2 --pin user-1 --format raw --in " + F("data.bin") + " --out " +
              F("sig.raw"));
  EXPECT_EQ(Contents(Path("sig.raw")).size(), 64u);
  Tool(0, "verify --format raw --pubkey " + F("pub.pem") + " --in " + F("data.bin") + " --sig " +
              F("sig.raw"));

  // Changed data do not verify, for OpenSSL or the tool.
  Write("data.bin", Pattern(70000) + "!");
  OpenSsl(1, verify + " -pkeyopt distid:1234567812345678");
  EXPECT_THAT(Tool(1, "verify --pubkey " + F("pub.pem") + " --in " + F("data.bin") + " --sig " +
                          F("sig.der")),
              testing::IsEmpty());
  EXPECT_THAT(errors_, HasSubstr("the signature does not verify"));
}

TEST_F(SkfToolOpenSsl, RsaSignaturesVerifyWithOpenSslDgst) {
  Keygen("rsa", "rsa:2048");
  Tool(0, "pubkey -a W -c rsa --out " + F("pub.pem"));
  EXPECT_THAT(OpenSsl(0, "pkey -pubin -in " + F("pub.pem") + " -noout -text"),
              HasSubstr("Public-Key: (2048 bit)"));
  Write("data.bin", Pattern(5000));
  for (const char* hash : {"sha256", "sha1"}) {
    SCOPED_TRACE(hash);
    const std::string sig = F(std::string("sig.") + hash);
    Tool(0, "sign -a W -c rsa --pin user-1 --hash " + std::string(hash) + " --in " + F("data.bin") +
                " --out " + sig);
    EXPECT_EQ(Contents(Path(std::string("sig.") + hash)).size(), 256u);
    EXPECT_THAT(OpenSsl(0, "dgst -" + std::string(hash) + " -verify " + F("pub.pem") +
                               " -signature " + sig + " " + F("data.bin")),
                HasSubstr("Verified OK"));
    Tool(0, "verify -a W -c rsa --hash " + std::string(hash) + " --in " + F("data.bin") +
                " --sig " + sig);
  }
  // An RSA signature is a raw block; the tool refuses to call it DER.
  Tool(2, "sign -a W -c rsa --pin user-1 --format der --in " + F("data.bin"));
}

// Encryption to the container's public key by OpenSSL, decryption in the token; and encryption by
// the tool to an imported key whose private half OpenSSL holds.
TEST_F(SkfToolOpenSsl, PublicKeyEncryptionBothWays) {
  struct Case {
    const char* type;
    const char* genpkey;
  } cases[] = {{"sm2", "genpkey -algorithm SM2"},
               {"rsa:2048", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048"}};
  Write("message.txt", "a message for the token alone\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string container = c.type[0] == 's' ? "sm2" : "rsa";
    Keygen(container, c.type);
    Tool(0, "pubkey -a W -c " + container + " --out " + F(container + ".pem"));
    OpenSsl(0, "pkeyutl -encrypt -pubin -inkey " + F(container + ".pem") + " -in " +
                   F("message.txt") + " -out " + F(container + ".enc"));
    EXPECT_EQ(
        Tool(0, "decrypt -a W -c " + container + " --pin user-1 --in " + F(container + ".enc")),
        Contents(Path("message.txt")));

    // The reverse: a key OpenSSL made, imported as the encryption pair.
    OpenSsl(0, std::string(c.genpkey) + " -out " + F(container + "-key.pem"));
    Tool(0, "import-key -a W -c " + container + " --pin user-1 --in " + F(container + "-key.pem"));
    Tool(0, "encrypt -a W -c " + container + " --enc --in " + F("message.txt") + " --out " +
                F(container + ".tool"));
    EXPECT_EQ(OpenSsl(0, "pkeyutl -decrypt -inkey " + F(container + "-key.pem") + " -in " +
                             F(container + ".tool")),
              Contents(Path("message.txt")));
    // And the token decrypts with the imported pair what OpenSSL encrypted to it.
    OpenSsl(0, "pkeyutl -encrypt -inkey " + F(container + "-key.pem") + " -in " + F("message.txt") +
                   " -out " + F(container + ".enc2"));
    EXPECT_EQ(Tool(0, "decrypt -a W -c " + container + " --enc --pin user-1 --in " +
                          F(container + ".enc2")),
              Contents(Path("message.txt")));
  }
}

TEST_F(SkfToolOpenSsl, SessionKeyFilesMatchOpenSslEnc) {
  struct Mode {
    std::string openssl, tool;
    bool nopad;
  };
  const std::string iv = kIv;
  const Mode modes[] = {{"-sm4-cbc -iv " + iv, "--alg sm4-cbc --iv " + iv, false},
                        {"-sm4-ecb", "--alg sm4-ecb", false},
                        {"-sm4-cbc -nopad -iv " + iv, "--alg sm4-cbc --no-pad --iv " + iv, true},
                        {"-sm4-ecb -nopad", "--alg sm4-ecb --no-pad", true}};
  // Every mode on the sizes that matter to it (100000 is whole blocks, several pieces of the
  // library's stream; 65536 exactly one of the tool's reads); the padded CBC also a byte short
  // of one and two blocks and a byte past.
  for (std::size_t size : {0, 1, 15, 16, 17, 31, 32, 33, 65536, 100000}) {
    const std::string plain = "plain" + std::to_string(size);
    Write(plain, Pattern(size));
    for (const Mode& m : modes) {
      if (m.nopad && size % 16 != 0) continue;
      if (size != 1 && size % 16 != 0 && &m != &modes[0]) continue;
      SCOPED_TRACE(std::to_string(size) + " bytes, " + m.tool);
      OpenSsl(0, "enc " + m.openssl + " -K " + kKey + " -in " + F(plain) + " -out " +
                     F("openssl.enc"));
      Tool(0, "encrypt --key " + std::string(kKey) + " " + m.tool + " --in " + F(plain) +
                  " --out " + F("tool.enc"));
      EXPECT_EQ(Contents(Path("tool.enc")), Contents(Path("openssl.enc")));
      // What OpenSSL encrypted, the tool decrypts, from standard input to standard output.
      EXPECT_EQ(
          Tool(0, "decrypt --key " + std::string(kKey) + " " + m.tool + " < " + F("openssl.enc")),
          Pattern(size));
    }
  }

  // A wrong key is found out by the padding and leaves no output file behind.
  Write("plain", Pattern(100));
  Tool(0, "encrypt --key " + std::string(kKey) + " --alg sm4-cbc --iv " + iv + " --in " +
              F("plain") + " --out " + F("c"));
  Tool(1, "decrypt --key 0123456789abcdeffedcba9876543211 --alg sm4-cbc --iv " + iv + " --in " +
              F("c") + " --out " + F("d"));
  EXPECT_THAT(errors_, HasSubstr("bad padding"));
  EXPECT_FALSE(std::ifstream(Path("d")).good());
  // Without padding the input must be whole blocks.
  Tool(1, "encrypt --key " + std::string(kKey) + " --alg sm4-ecb --no-pad --in " + F("plain"));
  EXPECT_THAT(errors_, HasSubstr("not a whole number of 16-byte blocks"));
}

// A verb writes its output beside the file and puts it in place only when it has succeeded: the
// output may be the input, a failure leaves what was there, and a device or pipe is written to
// in place and never removed.
TEST_F(SkfToolOpenSsl, AnOutputFileIsReplacedOnlyWhenTheVerbSucceeds) {
  const std::string key = kKey, iv = kIv;
  Write("plain", Pattern(1000));
  Write("original", Pattern(1000));
  Tool(0, "encrypt --key " + key + " --alg sm4-cbc --iv " + iv + " --in " + F("plain") + " --out " +
              F("plain"));
  OpenSsl(0, "enc -sm4-cbc -K " + key + " -iv " + iv + " -in " + F("original") + " -out " +
                 F("openssl.enc"));
  EXPECT_TRUE(Contents(Path("plain")) == Contents(Path("openssl.enc")))
      << "the file is not the encryption of what it held";

  Keygen("sm2", "sm2");
  Write("message", "for the token alone");
  Tool(0, "encrypt -a W -c sm2 --in " + F("message") + " --out " + F("message.enc"));
  const std::string wrongKey = "0123456789abcdeffedcba9876543211";
  const std::string failing[] = {
      // The padding shows the key is wrong after the plaintext has begun to come out.
      "decrypt --key " + wrongKey + " --alg sm4-cbc --iv " + iv + " --in " + F("plain"),
      "decrypt -a W -c sm2 --pin wrong-pin --in " + F("message.enc"),
      "sign -a W -c sm2 --pin wrong-pin --in " + F("message"),
  };
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  for (const std::string& verb : failing) {
    SCOPED_TRACE(verb);
    Write("kept", "what was there before");
    Tool(1, verb + " --out " + F("kept"));
    EXPECT_EQ(Contents(Path("kept")), "what was there before");
    // A reader at the other end, so that opening the pipe does not wait.
    RunShell("timeout 10 cat " + F("fifo") + " >/dev/null 2>&1 &");
    Tool(1, verb + " --out " + F("fifo"));
    struct stat st {};
    EXPECT_TRUE(stat(Path("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  }
  // No temporary file is left behind.
  EXPECT_EQ(RunShell("ls " + F("")).output,
            "fifo\nkept\nmessage\nmessage.enc\nopenssl.enc\noriginal\nplain\n");
}

// The CBC-MAC is the last block of the CBC encryption from a zero IV of the padded data.
TEST_F(SkfToolOpenSsl, MacIsTheLastCbcBlock) {
  for (std::size_t size : {0, 5, 16, 5000}) {
    SCOPED_TRACE(size);
    std::string data = Pattern(size);
    Write("data", data);
    const std::size_t fill = 16 - size % 16;
    Write("padded", data + std::string(fill, static_cast<char>(fill)));
    OpenSsl(0, "enc -sm4-cbc -nopad -K " + std::string(kKey) +
                   " -iv 00000000000000000000000000000000 -in " + F("padded") + " -out " +
                   F("cbc"));
    const std::string cbc = Contents(Path("cbc"));
    std::string hex;
    for (std::size_t i = cbc.size() - 16; i < cbc.size(); ++i) {
      char byte[3];
      std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(cbc[i]));
      hex += byte;
    }
    EXPECT_EQ(Tool(0, "mac --key " + std::string(kKey) + " --in " + F("data")), hex + "\n");
  }
}

TEST_F(SkfToolOpenSsl, CertificatesGoInForTheirKeyAndComeBackAsTheyWere) {
  // The signing pair made in the token; the encryption pair a key OpenSSL made, imported.
  Keygen("c", "sm2");
  OpenSsl(0, "genpkey -algorithm SM2 -out " + F("enc.pem"));
  Tool(0, "import-key -a W -c c --pin user-1 --in " + F("enc.pem"));
  OpenSsl(0, "req -x509 -new -key " + F("enc.pem") +
                 " -subj /CN=encryption -sm3 -sigopt distid:1234567812345678 -days 2 -out " +
                 F("enc.crt"));
  Tool(0, "cert import -a W -c c --enc --pin user-1 --in " + F("enc.crt"));
  EXPECT_EQ(Tool(0, "cert export -a W -c c --enc"), Contents(Path("enc.crt")));
  OpenSsl(0, "x509 -in " + F("enc.crt") + " -outform DER -out " + F("enc.der"));
  Tool(0, "cert export -a W -c c --enc --der --out " + F("back.der"));
  EXPECT_EQ(Contents(Path("back.der")), Contents(Path("enc.der")));

  // For the signing pair, whose private half never leaves the token: a certificate for its
  // public key, signed by another key.
  Tool(0, "pubkey -a W -c c --out " + F("sign.pem"));
  OpenSsl(0, "genpkey -algorithm SM2 -out " + F("ca.pem"));
  OpenSsl(0, "req -new -key " + F("ca.pem") + " -subj /CN=signing -out " + F("sign.csr"));
  OpenSsl(0, "x509 -req -in " + F("sign.csr") + " -signkey " + F("ca.pem") + " -force_pubkey " +
                 F("sign.pem") + " -days 2 -out " + F("sign.crt"));
  // DER in, DER out.
  OpenSsl(0, "x509 -in " + F("sign.crt") + " -outform DER -out " + F("sign.der"));
  Tool(0, "cert import -a W -c c --pin user-1 --in " + F("sign.der"));
  Tool(0, "cert export -a W -c c --der --out " + F("sign.back"));
  EXPECT_EQ(Contents(Path("sign.back")), Contents(Path("sign.der")));

  // A certificate for another key is refused, unless forced.
  OpenSsl(0, "req -x509 -new -key " + F("ca.pem") + " -subj /CN=other -sm3 -days 2 -out " +
                 F("other.crt"));
  Tool(1, "cert import -a W -c c --enc --pin user-1 --in " + F("other.crt"));
  EXPECT_THAT(errors_, HasSubstr("is not the encryption key of container c"));
  EXPECT_EQ(Tool(0, "cert export -a W -c c --enc"), Contents(Path("enc.crt")));
  Tool(0, "cert import -a W -c c --enc --force --pin user-1 --in " + F("other.crt"));
  EXPECT_EQ(Tool(0, "cert export -a W -c c --enc"), Contents(Path("other.crt")));

  EXPECT_THAT(Tool(0, "container info -a W -c c --json"),
              HasSubstr("\"signing_certificate\":true,\"encryption_certificate\":true"));
  Tool(0, "cert delete -a W -c c --enc --pin user-1");
  Tool(3, "cert export -a W -c c --enc");
  EXPECT_THAT(errors_, HasSubstr("holds no encryption certificate"));
  EXPECT_EQ(Tool(0, "cert export -a W -c c --der"), Contents(Path("sign.der")));
}

// The certificate's removal is an import of no bytes, whose success a token may report without
// removing anything: `cert delete` looks again and fails when the certificate is still there.
TEST(SkfToolCertDelete, FailsWhenTheTokenKeepsTheCertificate) {
  if (RunShell("command -v openssl >/dev/null 2>&1").exitCode != 0) {
    GTEST_SKIP() << "the openssl command is not installed";
  }
  TempDir dir;
  const std::string store = dir / "token.db", cert = "'" + (dir / "c.crt") + "'";
  auto tool = [](int exitCode, const std::string& arguments) {
    ToolRun run = RunProgram(KAVU_SKF_TOOL_PATH, arguments + " --device KEEPER");
    EXPECT_EQ(run.exitCode, exitCode) << "skf-tool " << arguments << "\n" << run.output;
    return run.output;
  };
  ASSERT_EQ(RunProgram("openssl", "req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                                  "-nodes -keyout '" +
                                      (dir / "c.key") + "' -subj /CN=kept -days 2 -out " + cert)
                .exitCode,
            0);
  {
    ToolTokenDaemon daemon;
    std::string seen;
    ASSERT_TRUE(daemon.start(KAVU_SOFTTOKEN_PATH, "KEEPER", &seen, {"--store", store})) << seen;
    tool(0, "app create W --admin-pin admin-1 --user-pin user-1");
    tool(0, "keygen -a W -c c --type sm2 --pin user-1");
    tool(0, "cert import -a W -c c --force --pin user-1 --in " + cert);
  }
  // The same store served by a token that answers the removal without carrying it out.
  ToolTokenDaemon daemon;
  std::string seen;
  ASSERT_TRUE(daemon.start(KAVU_SOFTTOKEN_PATH, "KEEPER", &seen,
                           {"--store", store, "--test-ignore-command", "3C"}))
      << seen;
  EXPECT_THAT(tool(1, "cert delete -a W -c c --pin user-1"),
              HasSubstr("the token reported the signing certificate of container c removed, but "
                        "it is still there"));
  EXPECT_THAT(tool(0, "cert export -a W -c c"), HasSubstr("BEGIN CERTIFICATE"));
}

#endif

} // namespace
} // namespace kavu::test
