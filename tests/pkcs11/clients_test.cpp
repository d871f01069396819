// SPDX-License-Identifier: Apache-2.0
// The Debian clients on the token through the module: pkcs11-tool, OpenSSL with the pkcs11
// engine, GnuTLS's p11tool and certtool, p11-kit. What they make (signatures, certificates)
// is checked with OpenSSL's own command line.
#include "pkcs11_fixture.h"
#include "trace_lines.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace kavu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs outside command-line programs against the module and judges them by exit code, by pieces of
// their output and by the files they leave in the test's directory. Commands go through a shell as
// strings, and results pass from one to the next by file name: a public key is exported from the
// token, and OpenSSL then verifies with it. An application with its PINs has to be on the token
// before a command can log in; tests make it with pkcs11-tool or createApplication(). One test
// also compares a trace line by line, and one lets p11-kit find the module from a staged
// installation.
bool Installed(const char* program) {
  return RunCommand(std::string("command -v ") + program + " >/dev/null").exitCode == 0;
}

// Each call of tool() is a process of its own, with its own C_Initialize and login. Nothing
// carries over between two calls but what is on the token or in files.
class ClientsTest : public Pkcs11Test {
protected:
  // The checks come before the base SetUp, so a skipped test does not go through the fixture's
  // preparation. GTEST_SKIP returns from SetUp and keeps the test body from running, but
  // GoogleTest still calls TearDown afterwards.
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The AddressSanitizer runtime has to be in a process from its start, which a program built
    // without it does not provide when it loads the module later.
    GTEST_SKIP() << "outside programs cannot load a module built with AddressSanitizer";
#endif
    for (const char* program : {"pkcs11-tool", "openssl", "p11tool", "certtool", "p11-kit"}) {
      // Returns at the first program that is missing, so the message names just that one.
      if (!Installed(program)) GTEST_SKIP() << program << " is not installed";
    }
    Pkcs11Test::SetUp();
  }
  // pkcs11-tool on the module with `arguments`.
  CommandRun tool(const std::string& arguments) {
    // The module's path is quoted for the shell, the arguments are not. A caller has to quote
    // whatever the shell would split or interpret.
    return RunCommand(std::string("pkcs11-tool --module '") + kModulePath + "' " + arguments);
  }
  std::string path(const std::string& name) const {
    return dir / name;
  }
  // An application with the usual PINs and, made by pkcs11-tool, an RSA key "rsa" and a
  // 192-bit key "ec".
  void prepareKeys(const std::string& app) {
    // createApplication() comes first because the key generation logs in with the user PIN it
    // sets. Tests refer to the keys by their labels later, so a changed label here has to follow
    // there.
    createApplication(app);
    const std::string login = std::string("--login --pin ") + kUserPin;
    ASSERT_EQ(tool(login + " --keypairgen --key-type rsa:2048 --label rsa").exitCode, 0);
    ASSERT_EQ(tool(login + " --keypairgen --key-type EC:prime192v1 --label ec").exitCode, 0);
  }
  // The public key of `label` as PEM, read through pkcs11-tool and converted by OpenSSL.
  std::string publicKeyPem(const std::string& label) {
    // Returns the path of the PEM file, not its text. Both files are named after the label, so a
    // second call for the same label writes to the same paths.
    const std::string der = path(label + ".pub.der"), pem = path(label + ".pub.pem");
    // There is no login: a public key can be read without a PIN. EXPECT is used because ASSERT
    // cannot return from a function with a result.
    EXPECT_EQ(tool("--read-object --type pubkey --label " + label + " -o " + der).exitCode, 0);
    EXPECT_EQ(RunCommand("openssl pkey -pubin -inform DER -in " + der + " -out " + pem).exitCode,
              0);
    return pem;
  }
};

// The steps build on each other and cannot be reordered: the token starts uninitialized,
// --init-token sets the SO PIN, the SO sets the first user PIN, and only then can the user log in
// and make a key. Later steps use that key and change that PIN.
TEST_F(ClientsTest, PkcsToolDrivesTheToken) {
  EXPECT_THAT(tool("--list-slots").output, HasSubstr("uninitialized"));
  // Sets the SO PIN that the next command logs in with. The label given here is the one the slot
  // list shows afterwards.
  ASSERT_EQ(tool("--init-token --label tool --so-pin 12345678").exitCode, 0);
  ASSERT_EQ(tool("--login --login-type so --so-pin 12345678 --init-pin --pin 1234").exitCode, 0);
  EXPECT_THAT(tool("--list-slots").output, HasSubstr("token label        : tool"));
  ASSERT_EQ(tool("--login --pin 1234 --keypairgen --key-type rsa:2048 --label rsa").exitCode, 0);
  // The same listing is made with and without the login: the private key has to appear in the
  // first and be absent from the second.
  CommandRun listed = tool("--login --pin 1234 --list-objects");
  EXPECT_THAT(listed.output, HasSubstr("Private Key Object; RSA"));
  EXPECT_THAT(listed.output, HasSubstr("label:      rsa"));
  EXPECT_THAT(tool("--list-objects").output, Not(HasSubstr("Private Key Object")));

  // A signature OpenSSL verifies.
  { std::ofstream(path("message")) << "signed by the token\n"; }
  // The mechanism includes the hash, so the tool hands over the message itself. The check
  // therefore uses openssl dgst -sha256 on the same file rather than on a digest.
  ASSERT_EQ(tool("--login --pin 1234 --sign -m SHA256-RSA-PKCS --label rsa -i " + path("message") +
                 " -o " + path("signature"))
                .exitCode,
            0);
  const std::string pem = publicKeyPem("rsa");
  // Uses just the exported public key and the files, without the module, so a signature the module
  // alone would accept does not pass.
  CommandRun verified = RunCommand("openssl dgst -sha256 -verify " + pem + " -signature " +
                                   path("signature") + " " + path("message"));
  EXPECT_EQ(verified.exitCode, 0);
  EXPECT_THAT(verified.output, HasSubstr("Verified OK"));

  // A certificate for the token's key, made by OpenSSL, goes to the key's container.
  ASSERT_EQ(RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                       path("ca.key") + " && openssl req -new -key " + path("ca.key") +
                       " -subj /CN=tool -out " + path("ca.csr") + " && openssl x509 -req -in " +
                       path("ca.csr") + " -signkey " + path("ca.key") + " -force_pubkey " + pem +
                       " -days 2 -outform DER -out " + path("cert.der"))
                .exitCode,
            0);
  // The certificate is signed by ca.key, but -force_pubkey puts the token's public key into it.
  // That way the token's private key is not needed to make it; the request from ca.key serves for
  // the subject.
  ASSERT_EQ(tool("--login --pin 1234 --write-object " + path("cert.der") + " --type cert").exitCode,
            0);
  // Listed without a login, so the certificate has to be readable by anyone, like the public key.
  listed = tool("--list-objects");
  EXPECT_THAT(listed.output, HasSubstr("Certificate Object; type = X.509 cert"));
  EXPECT_THAT(listed.output, HasSubstr("subject:    DN: CN=tool"));

  // PINs: the user changes theirs, the SO sets a new one.
  ASSERT_EQ(tool("--login --pin 1234 --change-pin --new-pin 4321").exitCode, 0);
  // The old PIN has to stop working, not just the new one start. With the next line this shows
  // that the PIN was replaced.
  EXPECT_NE(tool("--login --pin 1234 --list-objects").exitCode, 0);
  EXPECT_EQ(tool("--login --pin 4321 --list-objects").exitCode, 0);
  // The SO can set a user PIN without knowing the current one, 4321. The remaining commands of the
  // test depend on 5555.
  ASSERT_EQ(tool("--login --login-type so --so-pin 12345678 --init-pin --new-pin 5555").exitCode,
            0);
  EXPECT_EQ(tool("--login --pin 5555 --list-objects").exitCode, 0);

  // Needs no login. The test looks at the length alone, since the bytes differ on each run.
  ASSERT_EQ(tool("--generate-random 32 -o " + path("random")).exitCode, 0);
  EXPECT_EQ(std::filesystem::file_size(path("random")), 32u);

  // Its self-test, on every mechanism it knows of the module's.
  ASSERT_EQ(tool("--login --pin 5555 --keypairgen --key-type EC:prime192v1 --label ec").exitCode,
            0);
  // Runs after the EC key is made, so the token holds both an RSA and an EC key by then. The
  // output is the failure message, because the exit code does not tell which mechanism failed.
  CommandRun test = tool("--login --pin 5555 --test");
  EXPECT_EQ(test.exitCode, 0) << test.output;
  EXPECT_THAT(test.output, HasSubstr("No errors"));
  EXPECT_THAT(test.output, HasSubstr("SHA256-RSA-PKCS: OK"));
}

// The module's lines of a traced run: its opening line and its entry points' calls and
// returns, without the library's lines between them.
std::vector<std::string> ModuleLines(const std::string& text) {
  std::vector<std::string> out;
  // regex_match has to cover the whole line, hence the closing .* and the prefix in front.
  // kTracePrefix is used as a piece of a regular expression. A line with "-> C_Login(" is kept;
  // one with "-> SKF_" or ">> " is dropped.
  const std::regex own(std::string(kTracePrefix) + "(kavu-pkcs11 |-> C_|<- C_).*");
  for (const std::string& line : LinesOf(text)) {
    if (std::regex_match(line, own)) out.push_back(line);
  }
  return out;
}

TEST_F(ClientsTest, PkcsToolRunsTracedWithoutTheirPins) {
  // PINs that nothing else in a trace looks like.
  const std::string soPin = "So7Pin93", userPin = "Us4Pin61";
  // One file for each part, because the two parts are traced at different levels and only the
  // second is compared line by line.
  const std::string setup = path("setup.trace"), use = path("use.trace");
  {
    // The tool inherits the variable from this process. No level is set here, and the check
    // further down expects the token commands in this file, so they belong to the level used
    // without a setting.
    ScopedEnv trace("KAVU_SKF_TRACE", setup.c_str());
    ASSERT_EQ(tool("--init-token --label traced --so-pin " + soPin).exitCode, 0);
    ASSERT_EQ(
        tool("--login --login-type so --so-pin " + soPin + " --init-pin --pin " + userPin).exitCode,
        0);
    // The small key shows up again in the expected lines: 1024 bits as CKA_MODULUS_BITS and 128
    // bytes as the signature's length. Another size here has to be changed there too.
    ASSERT_EQ(
        tool("--login --pin " + userPin + " --keypairgen --key-type rsa:1024 --label rsa").exitCode,
        0);
  }
  { std::ofstream(path("message")) << "signed by the token\n"; }
  {
    // Both commands of this block write to one file, so the second process has to add to what the
    // first has written. The expected lines contain the opening sequence twice for that reason.
    ScopedEnv trace("KAVU_SKF_TRACE", use.c_str());
    ScopedEnv level("KAVU_SKF_TRACE_LEVEL", "calls");
    ASSERT_EQ(tool("--login --pin " + userPin + " --list-objects").exitCode, 0);
    ASSERT_EQ(tool("--login --pin " + userPin + " --sign -m SHA256-RSA-PKCS --label rsa -i " +
                   path("message") + " -o " + path("signature"))
                  .exitCode,
              0);
  }
  // Read once the tools have ended, so their lines are complete.
  const std::string setupText = ReadTrace(setup), useText = ReadTrace(use);
  // Two texts and two PINs make four pairs, each searched as plain text and as hex. The hex form
  // matters in setup.trace above all, where the token commands appear as bytes.
  for (const std::string& text : {setupText, useText}) {
    for (const std::string& pin : {soPin, userPin}) {
      EXPECT_EQ(text.find(pin), std::string::npos) << pin << " is in the trace";
      EXPECT_EQ(text.find(HexText(pin)), std::string::npos) << pin << " is in the trace in hex";
    }
  }
  // A PIN's length may be shown, its value not: both PINs have 8 characters, so the line has <pin
  // 8 bytes> and ulPinLen=8. The label is no secret and appears in full.
  EXPECT_THAT(setupText, HasSubstr("-> C_InitToken(slotID=0, pPin=<pin 8 bytes>, ulPinLen=8, "
                                   "pLabel=\"traced\")"));
  // The SO's login precedes C_InitPIN in the same command, which sets the user PIN. Both lines
  // carry a different PIN but look alike, as only the length is printed.
  EXPECT_THAT(setupText, HasSubstr("-> C_Login(hSession=1, userType=CKU_SO, pPin=<pin 8 bytes>, "
                                   "ulPinLen=8)"));
  EXPECT_THAT(setupText, HasSubstr("-> C_InitPIN(hSession=1, pPin=<pin 8 bytes>, ulPinLen=8)"));
  EXPECT_THAT(setupText, HasSubstr(">> ")) << "the library's token commands, at the apdu level";
  EXPECT_THAT(useText, HasSubstr("-> SKF_")) << "the library's own lines";
  // Together with the line before it this fixes what the level lets through: calls of the SKF
  // library stay, the commands beneath them go.
  EXPECT_THAT(useText, Not(HasSubstr(">> "))) << "no token commands at the calls level";
  // The two runs line by line: the listing, then the signature, each after the same start.
  const std::vector<std::string> start = {
      "kavu-pkcs11 trace on, level calls",
      "-> C_GetInterface(pInterfaceName=\"PKCS 11\", pVersion=NULL, ppInterface=out, "
      "flags=0x00000000)",
      "<- C_GetInterface = CKR_OK (0x00000000) in {ms}; ppInterface={\"PKCS 11\", 2.40, "
      "flags=0x00000000}",
      "-> C_Initialize(pInitArgs=NULL)",
      "<- C_Initialize = CKR_OK (0x00000000) in {ms}",
      "-> C_GetSlotList(tokenPresent=CK_FALSE, pSlotList=NULL, pulCount=0)",
      "<- C_GetSlotList = CKR_OK (0x00000000) in {ms}; pulCount=1",
      "-> C_GetSlotList(tokenPresent=CK_FALSE, pSlotList=out, pulCount=1)",
      "<- C_GetSlotList = CKR_OK (0x00000000) in {ms}; pSlotList=[0], pulCount=1",
      "-> C_GetSlotInfo(slotID=0, pInfo=out)",
      "<- C_GetSlotInfo = CKR_OK (0x00000000) in {ms}; pInfo={slotDescription=\"Kavu SoftToken "
      "(P11-TEST-E) traced\", manufacturerID=\"Kavu\", "
      "flags=CKF_TOKEN_PRESENT|CKF_REMOVABLE_DEVICE|CKF_HW_SLOT}",
  };
  // Which calls come, and in what order, is up to pkcs11-tool; how a line is written is up to the
  // module. {ms} and {hex} take the place of times and of values that change from run to run.
  std::vector<std::string> expected = start;
  // The listing. Object 1 is the private key, object 2 the public one, and a third C_FindObjects
  // that returns none ends the loop. Values of unknown length are read in two calls: CKA_LABEL
  // with NULL gives 3 bytes, then a 3-byte buffer receives "rsa". Attributes the module does not
  // have give CKR_ATTRIBUTE_TYPE_INVALID, and the tool goes on with the next one.
  expected.insert(
      expected.end(),
      {
          "-> C_OpenSession(slotID=0, flags=CKF_SERIAL_SESSION, pApplication=NULL, Notify=NULL, "
          "phSession=out)",
          "<- C_OpenSession = CKR_OK (0x00000000) in {ms}; phSession=1",
          "-> C_GetTokenInfo(slotID=0, pInfo=out)",
          "<- C_GetTokenInfo = CKR_OK (0x00000000) in {ms}; pInfo={label=\"traced\", "
          "manufacturerID=\"Kavu\", model=\"Kavu\", serialNumber=\"P11-TEST-E\", flags=0x0088040D, "
          "PIN lengths 1-16}",
          "-> C_Login(hSession=1, userType=CKU_USER, pPin=<pin 8 bytes>, ulPinLen=8)",
          "<- C_Login = CKR_OK (0x00000000) in {ms}",
          "-> C_FindObjectsInit(hSession=1, pTemplate=NULL, ulCount=0)",
          "<- C_FindObjectsInit = CKR_OK (0x00000000) in {ms}",
          "-> C_FindObjects(hSession=1, phObject=out, ulMaxObjectCount=1, pulObjectCount=out)",
          "<- C_FindObjects = CKR_OK (0x00000000) in {ms}; phObject=[1], pulObjectCount=1",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_CLASS=out (8 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; "
          "pTemplate=[CKA_CLASS=CKO_PRIVATE_KEY]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_KEY_TYPE=out (8 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_KEY_TYPE=CKK_RSA]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_CLASS=out (8 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; "
          "pTemplate=[CKA_CLASS=CKO_PRIVATE_KEY]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_LABEL=NULL], ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_LABEL=(3 bytes)]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_LABEL=out (3 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_LABEL=\"rsa\"]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_ID=NULL], ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_ID=(20 bytes)]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_ID=out (20 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_ID={hex} (20 "
          "bytes)]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_DECRYPT=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_DECRYPT=CK_TRUE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_SIGN=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_SIGN=CK_TRUE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[0xCF534301=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_ATTRIBUTE_TYPE_INVALID (0x00000012) in {ms}; "
          "pTemplate=[0xCF534301=unavailable]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_UNWRAP=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_UNWRAP=CK_FALSE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_DERIVE=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_DERIVE=CK_FALSE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_ALWAYS_AUTHENTICATE=out (1 "
          "byte)], ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; "
          "pTemplate=[CKA_ALWAYS_AUTHENTICATE=CK_FALSE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_SENSITIVE=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_SENSITIVE=CK_TRUE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_ALWAYS_SENSITIVE=out (1 "
          "byte)], ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; "
          "pTemplate=[CKA_ALWAYS_SENSITIVE=CK_TRUE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_EXTRACTABLE=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; "
          "pTemplate=[CKA_EXTRACTABLE=CK_FALSE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_NEVER_EXTRACTABLE=out (1 "
          "byte)], ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; "
          "pTemplate=[CKA_NEVER_EXTRACTABLE=CK_TRUE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_LOCAL=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_LOCAL=CK_FALSE]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_ALLOWED_MECHANISMS=NULL], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_ATTRIBUTE_TYPE_INVALID (0x00000012) in {ms}; "
          "pTemplate=[CKA_ALLOWED_MECHANISMS=unavailable]",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[0x00000004=NULL], ulCount=1)",
          "<- C_GetAttributeValue = CKR_ATTRIBUTE_TYPE_INVALID (0x00000012) in {ms}; "
          "pTemplate=[0x00000004=unavailable]",
          "-> C_FindObjects(hSession=1, phObject=out, ulMaxObjectCount=1, pulObjectCount=out)",
          "<- C_FindObjects = CKR_OK (0x00000000) in {ms}; phObject=[2], pulObjectCount=1",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_CLASS=out (8 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; "
          "pTemplate=[CKA_CLASS=CKO_PUBLIC_KEY]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_KEY_TYPE=out (8 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_KEY_TYPE=CKK_RSA]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_CLASS=out (8 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; "
          "pTemplate=[CKA_CLASS=CKO_PUBLIC_KEY]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_MODULUS_BITS=out (8 "
          "bytes)], ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_MODULUS_BITS=1024]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_LABEL=NULL], ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_LABEL=(3 bytes)]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_LABEL=out (3 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_LABEL=\"rsa\"]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_ID=NULL], ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_ID=(20 bytes)]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_ID=out (20 bytes)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_ID={hex} (20 "
          "bytes)]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_ENCRYPT=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_ENCRYPT=CK_TRUE]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_VERIFY=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_VERIFY=CK_TRUE]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_WRAP=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_WRAP=CK_FALSE]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_DERIVE=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_DERIVE=CK_FALSE]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[CKA_LOCAL=out (1 byte)], "
          "ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; pTemplate=[CKA_LOCAL=CK_FALSE]",
          "-> C_GetAttributeValue(hSession=1, hObject=2, pTemplate=[0x00000004=NULL], ulCount=1)",
          "<- C_GetAttributeValue = CKR_ATTRIBUTE_TYPE_INVALID (0x00000012) in {ms}; "
          "pTemplate=[0x00000004=unavailable]",
          "-> C_FindObjects(hSession=1, phObject=out, ulMaxObjectCount=1, pulObjectCount=out)",
          "<- C_FindObjects = CKR_OK (0x00000000) in {ms}; phObject=[], pulObjectCount=0",
          "-> C_FindObjectsFinal(hSession=1)",
          "<- C_FindObjectsFinal = CKR_OK (0x00000000) in {ms}",
          "-> C_CloseSession(hSession=1)",
          "<- C_CloseSession = CKR_OK (0x00000000) in {ms}",
          "-> C_Finalize(pReserved=NULL)",
          "<- C_Finalize = CKR_OK (0x00000000) in {ms}",
      });
  // The signing command is a new process, so it goes through the same start again, and its session
  // and object handles begin at 1 once more.
  expected.insert(expected.end(), start.begin(), start.end());
  // The signature. The search is limited to private keys, so it finds handle 1 at once. The data
  // in C_Sign is the 20 bytes of "signed by the token" with its newline, in hex. The input length
  // 512 is the room the tool offers; the call sets it to 128.
  expected.insert(
      expected.end(),
      {
          "-> C_GetTokenInfo(slotID=0, pInfo=out)",
          "<- C_GetTokenInfo = CKR_OK (0x00000000) in {ms}; pInfo={label=\"traced\", "
          "manufacturerID=\"Kavu\", model=\"Kavu\", serialNumber=\"P11-TEST-E\", flags=0x0088040D, "
          "PIN lengths 1-16}",
          "-> C_OpenSession(slotID=0, flags=CKF_SERIAL_SESSION, pApplication=NULL, Notify=NULL, "
          "phSession=out)",
          "<- C_OpenSession = CKR_OK (0x00000000) in {ms}; phSession=1",
          "-> C_GetTokenInfo(slotID=0, pInfo=out)",
          "<- C_GetTokenInfo = CKR_OK (0x00000000) in {ms}; pInfo={label=\"traced\", "
          "manufacturerID=\"Kavu\", model=\"Kavu\", serialNumber=\"P11-TEST-E\", flags=0x0088040D, "
          "PIN lengths 1-16}",
          "-> C_Login(hSession=1, userType=CKU_USER, pPin=<pin 8 bytes>, ulPinLen=8)",
          "<- C_Login = CKR_OK (0x00000000) in {ms}",
          "-> C_FindObjectsInit(hSession=1, pTemplate=[CKA_CLASS=CKO_PRIVATE_KEY], ulCount=1)",
          "<- C_FindObjectsInit = CKR_OK (0x00000000) in {ms}",
          "-> C_FindObjects(hSession=1, phObject=out, ulMaxObjectCount=1, pulObjectCount=out)",
          "<- C_FindObjects = CKR_OK (0x00000000) in {ms}; phObject=[1], pulObjectCount=1",
          "-> C_FindObjectsFinal(hSession=1)",
          "<- C_FindObjectsFinal = CKR_OK (0x00000000) in {ms}",
          "-> C_SignInit(hSession=1, pMechanism={CKM_SHA256_RSA_PKCS}, hKey=1)",
          "<- C_SignInit = CKR_OK (0x00000000) in {ms}",
          "-> C_GetAttributeValue(hSession=1, hObject=1, pTemplate=[CKA_ALWAYS_AUTHENTICATE=out (1 "
          "byte)], ulCount=1)",
          "<- C_GetAttributeValue = CKR_OK (0x00000000) in {ms}; "
          "pTemplate=[CKA_ALWAYS_AUTHENTICATE=CK_FALSE]",
          "-> C_Sign(hSession=1, pData=7369676E65642062792074686520746F6B656E0A (20 bytes), "
          "ulDataLen=20, pSignature=out, pulSignatureLen=512)",
          "<- C_Sign = CKR_OK (0x00000000) in {ms}; pSignature={hex}... (128 bytes), "
          "pulSignatureLen=128",
          "-> C_CloseSession(hSession=1)",
          "<- C_CloseSession = CKR_OK (0x00000000) in {ms}",
          "-> C_Finalize(pReserved=NULL)",
          "<- C_Finalize = CKR_OK (0x00000000) in {ms}",
      });
  // The whole run is compared, so a call that is added, missing or moved fails the test. The SKF
  // library's lines have been taken out before.
  ExpectLines(ModuleLines(useText), expected);
}

// A data object pkcs11-tool writes without the user is refused, and nothing of it stays on the
// token; with the user it is written.
TEST_F(ClientsTest, PkcsToolWritesDataObjectsOnlyForTheUser) {
  createApplication("data");
  { std::ofstream(path("note")) << "a note on the token\n"; }
  // The first round writes a public data object, the second a private one. Both need the user,
  // even though the public one could be read without.
  for (const char* priv : {"", " --private"}) {
    const std::string write =
        "--write-object " + path("note") + " --type data --label note" + priv;
    EXPECT_NE(tool(write).exitCode, 0) << priv;
    // Looks with a login, because a private object left behind would not show without one.
    EXPECT_THAT(tool("--login --pin 1234 --list-objects").output, Not(HasSubstr("Data object")))
        << priv;
    // The same command with the login in front, so the PIN is the sole difference between the
    // refusal and the success.
    ASSERT_EQ(tool("--login --pin 1234 " + write).exitCode, 0) << priv;
    CommandRun read = tool("--login --pin 1234 --read-object --type data --label note");
    EXPECT_THAT(read.output, HasSubstr("a note on the token")) << priv;
    // Clears the token for the second round, whose first listing must show no data object.
    ASSERT_EQ(tool("--login --pin 1234 --delete-object --type data --label note").exitCode, 0);
  }
}

TEST_F(ClientsTest, OpenSslEngineSignsWithTheTokensKeys) {
  prepareKeys("engine");
  // Takes the text between the first and the last quote. For ENGINESDIR: "/x/engines-3" the quotes
  // are at 12 and 25, so substr(13, 12) gives /x/engines-3.
  const std::string enginesDir = [] {
    std::string out = RunCommand("openssl version -e").output;
    const std::size_t a = out.find('"'), b = out.rfind('"');
    return out.substr(a + 1, b - a - 1);
  }();
  {
    std::ofstream conf(path("openssl.cnf"));
    // init = 0 keeps OpenSSL from initializing the engine while it reads the configuration; that
    // waits until a command uses the engine. The req section is there because this file replaces
    // the system's, and openssl req wants a distinguished_name entry even though -subj gives the
    // subject.
    conf << "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
         << "[pkcs11]\nengine_id = pkcs11\ndynamic_path = " << enginesDir << "/pkcs11.so\n"
         << "MODULE_PATH = " << kModulePath << "\ninit = 0\n"
         << "[req]\ndistinguished_name = dn\n[dn]\n";
  }
  // Set after the inner block has closed the file, so it is complete on disk. It applies to the
  // openssl commands from here on, including those inside publicKeyPem().
  ScopedEnv conf("OPENSSL_CONF", path("openssl.cnf").c_str());
  // Ends in object= so that the key's label can be added. The PIN in it has to be the one
  // createApplication() sets. The semicolons would end a shell command, so the URI is put in
  // single quotes where it is used.
  const std::string uri = "pkcs11:token=engine;type=private;pin-value=1234;object=";

  // Makes a self-signed certificate: the engine gives the private key's operations and the public
  // key that goes into it.
  CommandRun req = RunCommand("openssl req -new -x509 -engine pkcs11 -keyform engine -key '" + uri +
                              "rsa' -subj /CN=engine -days 30 -sha256 -out " + path("cert.pem"));
  ASSERT_EQ(req.exitCode, 0) << req.output;
  // The certificate is its own authority here, so verification checks its signature with the
  // public key it carries.
  CommandRun verify =
      RunCommand("openssl verify -CAfile " + path("cert.pem") + " " + path("cert.pem"));
  EXPECT_EQ(verify.exitCode, 0);
  EXPECT_THAT(verify.output, HasSubstr(": OK"));
  // Signed by the token's key: the certificate carries it.
  CommandRun key = RunCommand("openssl x509 -in " + path("cert.pem") + " -noout -pubkey | cmp - " +
                              publicKeyPem("rsa"));
  // The exit code of a pipeline is that of its last command, cmp, which is 0 only if both PEM
  // texts are equal byte for byte.
  EXPECT_EQ(key.exitCode, 0) << key.output;

  // ECDSA on the 192-bit curve.
  ASSERT_EQ(RunCommand("head -c 32 /dev/urandom > " + path("digest")).exitCode, 0);
  // pkeyutl signs its input as it is, without hashing, so the file has to hold a digest already.
  // Its 32 bytes are longer than the curve's 24, and ECDSA uses the leftmost 192 bits.
  CommandRun sign = RunCommand("openssl pkeyutl -engine pkcs11 -sign -keyform engine -inkey '" +
                               uri + "ec' -in " + path("digest") + " -out " + path("ec.sig"));
  ASSERT_EQ(sign.exitCode, 0) << sign.output;
  // Checks without -engine, with the exported public key, so the token has no part in the
  // verification. It must read the same digest file that was signed.
  CommandRun checked = RunCommand("openssl pkeyutl -verify -pubin -inkey " + publicKeyPem("ec") +
                                  " -in " + path("digest") + " -sigfile " + path("ec.sig"));
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  EXPECT_THAT(checked.output, HasSubstr("Signature Verified Successfully"));
}

TEST_F(ClientsTest, GnuTlsListsTheTokenAndMakesACertificate) {
  prepareKeys("gnutls");
  // The spaces at both ends let it stand between a program's name and its options without further
  // care.
  const std::string provider = std::string(" --provider '") + kModulePath + "' ";
  CommandRun tokens = RunCommand(std::string("p11tool") + provider + "--list-tokens");
  EXPECT_THAT(tokens.output, HasSubstr("URL: pkcs11:"));
  EXPECT_THAT(tokens.output, HasSubstr("token=gnutls"));
  EXPECT_THAT(tokens.output, HasSubstr("serial=P11-TEST-E"));
  // Gives the GnuTLS programs the PIN, so they do not wait for one at a prompt. It is set after
  // the token listing, which needs no login.
  ScopedEnv pin("GNUTLS_PIN", kUserPin);
  // The login is needed for the private keys; without it the two checks for type=private would
  // fail.
  CommandRun all = RunCommand(std::string("p11tool") + provider + "--login --list-all");
  EXPECT_THAT(all.output, HasSubstr("object=rsa;type=private"));
  EXPECT_THAT(all.output, HasSubstr("object=rsa;type=public"));
  EXPECT_THAT(all.output, HasSubstr("object=ec;type=private"));

  {
    std::ofstream(path("template")) << "cn = \"GnuTLS on the token\"\nexpiration_days = 30\n"
                                    << "signing_key\n";
  }
  // The private key is named by a URL instead of a file, so certtool has to sign on the token. The
  // URL contains semicolons and is quoted for the shell.
  CommandRun made = RunCommand(std::string("certtool") + provider +
                               "--generate-self-signed --load-privkey "
                               "'pkcs11:token=gnutls;object=rsa;type=private' --template " +
                               path("template") + " --outfile " + path("gnutls.pem"));
  ASSERT_EQ(made.exitCode, 0) << made.output;
  CommandRun verify =
      RunCommand("openssl verify -CAfile " + path("gnutls.pem") + " " + path("gnutls.pem"));
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

TEST_F(ClientsTest, P11KitListsTheModuleThroughItsModuleFile) {
  // The installed component: the module file names the module in p11-kit's module folder.
  const std::string root = path("root");
  ASSERT_EQ(RunCommand(std::string("'") + KAVU_CMAKE_COMMAND + "' --install '" + KAVU_BUILD_DIR +
                       "' --component pkcs11 --prefix '" + root + "'")
                .exitCode,
            0);
  const std::string moduleFile = root + "/share/p11-kit/modules/kavu-skf.module";
  // The whole file is read, since the text serves twice: for the check here and as the base of the
  // staged copy below.
  std::ifstream in(moduleFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newlines on both sides make sure that the setting is a line of its own with the bare file
  // name, so no path from the build has slipped in.
  EXPECT_THAT(text, HasSubstr("\nmodule: libkavupkcs11.so\n"));
  std::string installed;
  // Searches the staged tree rather than assuming a library folder, whose name differs between
  // systems.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "libkavupkcs11.so") installed = entry.path();
  }
  // ASSERT, because the steps below put this path into the module file and change its mode. If the
  // library was not found, it is empty and the test ends here.
  ASSERT_THAT(installed, HasSubstr("/pkcs11/libkavupkcs11.so"));

  // p11-kit reads the user's module files (not root's): the file, with the staged path.
  const std::string home = path("home");
  std::filesystem::create_directories(home + "/.config/pkcs11/modules");
  {
    std::ofstream out(home + "/.config/pkcs11/modules/kavu-skf.module");
    std::string staged = text;
    // Turns the bare name into the full path. p11-kit looks up a bare name in its own module
    // folder, which the staged tree is not.
    staged.replace(staged.find("libkavupkcs11.so"), std::strlen("libkavupkcs11.so"), installed);
    out << staged;
  }
  // The SKF library, the token's socket and the test's files open to that user (the build
  // tree may not be).
  const std::string library = root + "/libkavuskf.so.0";
  std::filesystem::copy_file(kSkfLibraryPath, library);
  { std::ofstream(configPath) << "library = " << library << "\n"; }
  // The running token is stopped before another is started with the same letter. The new one opens
  // its socket to all users, which the program under the other account needs.
  daemons[0].reset();
  ASSERT_TRUE(startToken('E', {"--socket-mode", "0666"}));
  // Made on the newly started token, so this is the label the listing has to show.
  createApplication("kit");
  // The iterator visits what is inside the directory but not the directory itself, hence the
  // separate chmod after the loop. Directories need the execute bit to be entered. The socket is
  // neither a directory nor a regular file and keeps the mode it was started with.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_directory())
      chmod(entry.path().c_str(), 0755);
    else if (entry.is_regular_file())
      chmod(entry.path().c_str(), 0644);
  }
  chmod(dir.path().c_str(), 0755);
  // After the loop, which has just set the two libraries to 0644 like the other files.
  chmod(installed.c_str(), 0755);
  chmod(library.c_str(), 0755);

  const std::string output = path("p11-kit.out");
  // Creates the empty file now, as the other user may not create files in a directory with mode
  // 0755. It comes after the loop, so the 0666 set next is not taken back.
  std::ofstream{output};
  chmod(output.c_str(), 0666);
  // Changing the user cannot be undone by a process without privileges, so it happens in a child
  // and the test keeps its own rights. The status tells the failures apart: 3 if the user could
  // not be changed, 1 if p11-kit failed.
  const int code = RunInChild([&] {
    // Without root there is no user to change to and no need: p11-kit then reads the caller's own
    // module files.
    if (geteuid() == 0 && !BecomeUser(kNobody)) return 3;
    // Leads p11-kit to the module file written under home. Set in the child, it does not alter the
    // test's environment.
    setenv("HOME", home.c_str(), 1);
    // Errors go to the same file, so that they appear in the message if the command fails.
    const std::string command = "p11-kit list-modules > " + output + " 2>&1";
    return std::system(command.c_str()) == 0 ? 0 : 1;
  });
  // The child can hand back no more than a status, so the text comes through the file.
  std::ifstream listed(output);
  std::string modules((std::istreambuf_iterator<char>(listed)), std::istreambuf_iterator<char>());
  EXPECT_EQ(code, 0) << modules;
  // The full staged path shows that p11-kit loaded this copy and not one installed on the system.
  EXPECT_THAT(modules, HasSubstr("kavu-skf: " + installed));
  EXPECT_THAT(modules, HasSubstr("library-description: PKCS #11 module over SKF"));
  // The token's label and serial number can be listed only if the module reached the SKF library
  // and the socket as that user.
  EXPECT_THAT(modules, HasSubstr("token: kit"));
  EXPECT_THAT(modules, HasSubstr("serial-number: P11-TEST-E"));
}

} // namespace
} // namespace kavu::test
