// SPDX-License-Identifier: Apache-2.0
// What kavu-softtoken writes for people: `serve --trace` (the token's side of a session through
// the real POSIX backend, secrets left out) and `show --json`, read by Debian's jq.
#include "fake_platform.h"
#include "posix_test_support.h"
#include "skf_tool_app_daemon.h"
#include "softtoken_harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <regex>
#include <skf.h>
#include <sstream>
#include <string>

#ifndef KAVU_SOFTTOKEN_PROGRAM
// An empty path is the fallback when the build names no program; SetUp then skips each test here
// instead of failing it.
#define KAVU_SOFTTOKEN_PROGRAM ""
#endif

namespace kavu::test {
namespace {

constexpr char kAdmin[] = "json-admin-pin";
constexpr char kUser[] = "json-user-pin";

// A file that cannot be opened gives an empty string rather than an error, so callers that need
// content have to check for it.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two uppercase digits for each byte, high half first: 0x6A becomes "6A". The case matters to
// callers that search text for the result.
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The PIN key a token keeps: the first 16 bytes of SHA-1 over the PIN in a zeroed 16-byte block.
std::string PinKeyHex(const char* pin) {
  std::uint8_t block[16] = {};
  // A PIN shorter than the block keeps the zeros behind it: kUser has 13 bytes, so three zeros
  // follow. Bytes past the sixteenth are dropped, which keeps the copy inside the block.
  std::memcpy(block, pin, std::min<std::size_t>(std::strlen(pin), 16));
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(block, sizeof block, digest);
  return Hex(digest, 16);
}

class SoftTokenOutputs : public ::testing::Test {
protected:
  void SetUp() override {
    // The empty check comes first, so access is asked only about a real path. Skipping in SetUp
    // also keeps the test body from running.
    if (std::string(KAVU_SOFTTOKEN_PROGRAM).empty() || access(KAVU_SOFTTOKEN_PROGRAM, X_OK) != 0) {
      GTEST_SKIP() << "kavu-softtoken is not built";
    }
  }
  TempDir dir;
};

TEST_F(SoftTokenOutputs, ServeTraceShowsTheSessionWithItsSecretsLeftOut) {
  const std::string trace = dir / "token.trace";
  // Set before the daemon starts, because a program takes its environment from its parent at
  // launch; setting it later would leave the trace file unwritten.
  ScopedEnv tracing("KAVU_SOFTTOKEN_TRACE", trace.c_str()); // what --trace=FILE sets
  ToolTokenDaemon daemon;
  std::string seen;
  ASSERT_TRUE(daemon.start(KAVU_SOFTTOKEN_PROGRAM, "TRACE-1", &seen)) << seen;

  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("TRACE-1"), &dev), SAR_OK);
  // ExterAuth reports success as 1, unlike the SKF calls around it, which return SAR_OK. It is
  // also the source of the device authentication command looked for below.
  ASSERT_EQ(ExterAuth(dev, nullptr), 1);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(dev, const_cast<char*>("APP"), const_cast<char*>(kAdmin), 5,
                                  const_cast<char*>(kUser), 3, SECURE_ANYONE_ACCOUNT, &app),
            SAR_OK);
  ULONG retries = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUser), &retries), SAR_OK);
  // Puts a second user PIN into play; the old and the new one are both searched for at the end.
  ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kUser),
                          const_cast<char*>("json-next-pin"), &retries),
            SAR_OK);
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);

  // The daemon object is still alive here, so the lines must have reached the file without waiting
  // for the program to exit.
  const std::string text = Read(trace);
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);)
    lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  // Date, time to the microsecond, then process and thread numbers. regex_match has to cover a
  // whole line, so each pattern below is joined to this prefix and must describe everything after
  // it.
  const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} P\d+ T\d+ )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "kavu-softtoken trace on")));
  // The commands as the handlers saw them, each followed by its answer.
  const std::string expected[] = {
      R"(>> 80 20 00 00 Lc=96 Le=0 \(create application\) data=[0-9A-F]+ <PINs 36 bytes> [0-9A-F]+)",
      R"(>> 80 18 00 01 Lc=18 Le=0 \(verify PIN\) data=[0-9A-F]{4} <pin response 16 bytes>)",
      // Unsealed by the token (so 18 bytes, its MAC gone) and still left out.
      R"(>> 84 16 00 01 Lc=18 Le=0 \(change PIN, sealed\) data=<sealed 18 bytes>)",
      R"(>> 80 10 00 02 Lc=16 Le=0 \(device authentication\) data=<auth data 16 bytes>)",
  };
  // Each command is searched for through the whole trace, so the order of the list does not
  // matter: device authentication stands last although the session sends it early.
  for (const std::string& command : expected) {
    bool found = false;
    // Stops one line early because a match needs a line after it. A command on the very last line,
    // with no answer, therefore counts as not found.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (!std::regex_match(lines[i], std::regex(prefix + command))) continue;
      found = true;
      // Checked for every matching line, not just the first, so a repeated command needs a
      // successful answer each time.
      EXPECT_TRUE(
          std::regex_match(lines[i + 1], std::regex(prefix + R"(<< SW=0000.* in \d+\.\d{3} ms)")))
          << lines[i + 1];
    }
    // Without this, a command that never shows up would pass, since the loop above would have
    // compared nothing.
    EXPECT_TRUE(found) << command;
  }
  // The user PIN is searched for as hex too, because the trace prints command data that way:
  // "json" would appear as 6A736F6E.
  for (const std::string& secret :
       {std::string(kAdmin), std::string(kUser), std::string("json-next-pin"),
        Hex(reinterpret_cast<const std::uint8_t*>(kUser), std::strlen(kUser))}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SoftTokenOutputs, ShowJsonHasTheDocumentedKeysAndNoSecret) {
  const std::string store = dir / "token.db";
  // Both keys live outside the block below, since the search for secrets needs them after the
  // token is gone.
  softtoken::Key devAuthKey{};
  softtoken::Key transportKey{};
  {
    // A store with an application, a file and a container with a key pair.
    FakePlatformScope fake;
    // The harness and the fake platform end with this block, so the token in this process is gone
    // before the separate program opens the same store.
    SoftTokenHarness tokens(*fake);
    softtoken::SoftToken& token =
        tokens.insert('E', softtoken::TokenOptions{.storePath = store, .serial = "JSON-1"});
    devAuthKey = token.device().devAuthKey;
    transportKey = token.device().transportKey;
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("JSON-1"), &dev), SAR_OK);
    ASSERT_EQ(ExterAuth(dev, nullptr), 1);
    HAPPLICATION app = nullptr;
    // The limits 5 and 3 and the name come back in the jq comparison, and SECURE_USER_ACCOUNT
    // comes back as createFileRights 16.
    ASSERT_EQ(SKF_CreateApplication(dev, const_cast<char*>("APP"), const_cast<char*>(kAdmin), 5,
                                    const_cast<char*>(kUser), 3, SECURE_USER_ACCOUNT, &app),
              SAR_OK);
    ULONG retries = 0;
    // Comes before the file and the container, because the application lets only the user account
    // create files. A correct PIN uses up no try, so the JSON still shows 3 of 3 remaining.
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUser), &retries), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(app, const_cast<char*>("notes"), 100, SECURE_ANYONE_ACCOUNT,
                             SECURE_USER_ACCOUNT),
              SAR_OK);
    HCONTAINER container = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>("keys"), &container), SAR_OK);
    ECCPUBLICKEYBLOB pub{};
    // Fills only the signature half of the container, which is why the JSON is expected to show a
    // signature key pair and no encryption key pair.
    ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &pub), SAR_OK);
    SKF_CloseContainer(container);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
  }

  const std::string json = dir / "show.json";
  // The redirection is part of the shell command, so the file gets the JSON alone. The quotes keep
  // each path a single word.
  const ToolRun show =
      RunProgram(KAVU_SOFTTOKEN_PROGRAM, "show --json --store '" + store + "' > '" + json + "'");
  ASSERT_EQ(show.exitCode, 0) << show.output;

  // Debian's jq reads it and finds the values where softtoken/README.md says they are.
  const ToolRun values = RunProgram(
      "jq", "-e '.format == 1 and .device.serialNumber == \"JSON-1\" and "
            ".device.label == \"Kavu SoftToken\" and .device.freeSpace < .device.totalSpace and "
            ".applications == [{\"name\": \"APP\", \"createFileRights\": 16, "
            "\"adminPin\": {\"maxRetries\": 5, \"remainingRetries\": 5, \"default\": true}, "
            "\"userPin\": {\"maxRetries\": 3, \"remainingRetries\": 3, \"default\": true}}] and "
            ".files == [{\"application\": \"APP\", \"name\": \"notes\", \"size\": 100, "
            "\"readRights\": 255, \"writeRights\": 16}] and "
            ".containers[0].name == \"keys\" and .containers[0].type == \"ECC\" and "
            ".containers[0].signature == {\"keyPair\": true, \"certificateSize\": null} and "
            ".containers[0].encryption.keyPair == false and "
            ".cdArea == {\"blocks\": 0, \"bytes\": 0, \"highestBlock\": null} and "
            "(.chipSerialNumber | test(\"^[0-9A-F]{32}$\"))' '" +
                json + "'");
  // With -e, jq exits 0 only if its last result is neither false nor null, so one wrong value
  // anywhere fails the whole expression; the JSON is printed to show which. Comparing a whole
  // object with == also fails on an extra key.
  EXPECT_EQ(values.exitCode, 0) << values.output << Read(json);

  // The keys, all of them: a change here is a change for every script that reads them.
  const ToolRun keys = RunProgram("jq", "-r '[paths(type != \"object\" and type != \"array\") | "
                                        "map(if type == \"number\" then \"[]\" else . end) | "
                                        "join(\".\")] | unique | join(\" \")' '" +
                                            json + "'");
  // The filter lists the path of every value that is not an object or array, writes array indexes
  // as [] and drops repeats: files, 0, name becomes files.[].name. Null values are listed too,
  // such as cdArea.highestBlock. An empty array would yield no paths, hence the application, file
  // and container made above. unique sorts, so the order of keys in the JSON is free.
  EXPECT_EQ(keys.output,
            "applications.[].adminPin.default applications.[].adminPin.maxRetries "
            "applications.[].adminPin.remainingRetries applications.[].createFileRights "
            "applications.[].name applications.[].userPin.default "
            "applications.[].userPin.maxRetries applications.[].userPin.remainingRetries "
            "cdArea.blocks cdArea.bytes cdArea.highestBlock chipSerialNumber "
            "containers.[].application containers.[].encryption.certificateSize "
            "containers.[].encryption.keyPair containers.[].name "
            "containers.[].signature.certificateSize containers.[].signature.keyPair "
            "containers.[].type device.algAsymCap device.algHashCap device.algSymCap "
            "device.devAuthAlgId device.firmwareVersion device.freeSpace device.hardwareVersion "
            "device.issuer device.label device.manufacturer device.serialNumber "
            "device.totalSpace device.version files.[].application files.[].name "
            "files.[].readRights files.[].size files.[].writeRights format\n");

  const std::string text = Read(json);
  // The two device keys and the two PIN keys are searched for as hex, the PINs themselves as plain
  // text.
  for (const std::string& secret :
       {Hex(devAuthKey.data(), 16), Hex(transportKey.data(), 16), PinKeyHex(kAdmin),
        PinKeyHex(kUser), std::string(kAdmin), std::string(kUser)}) {
    // Hex writes capitals, so a lowercase copy is searched for as well. The cast to unsigned char
    // is needed because tolower is undefined for negative values other than EOF.
    std::string lower = secret;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.find(lower), std::string::npos) << secret;
  }
}

} // namespace
} // namespace kavu::test
