// SPDX-License-Identifier: Apache-2.0
// The call trace against the software token: a known short session line by line, the nesting
// of exports that call exports, the two levels, and a trace file that stays whole when threads
// share it and when its process is killed.
#include "app_e2e_fixture.h"
#include "frame/trace.h"
#include "posix_test_support.h"
#include "trace_lines.h"

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kavu::test {
namespace {

// The library's trace captured by the fake platform, at `level`, for the scope.
class Captured {
public:
  Captured(FakePlatform& fake, const char* level = "apdu") : fake_(fake) {
    fake_.captureTrace = true;
    fake_.traceLines.clear();
    fake_.environment["KAVU_SKF_TRACE"] = "captured";
    fake_.environment["KAVU_SKF_TRACE_LEVEL"] = level;
    frame::trace::Reload();
  }
  ~Captured() {
    fake_.environment.erase("KAVU_SKF_TRACE");
    fake_.environment.erase("KAVU_SKF_TRACE_LEVEL");
    frame::trace::Reload();
  }
  // The lines without their line ends.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& l : fake_.traceLines) {
      EXPECT_EQ(l.back(), '\n');
      for (const std::string& part : LinesOf(l))
        out.push_back(part);
    }
    return out;
  }

private:
  FakePlatform& fake_;
};

class TraceTest : public TokenE2eTest {};

TEST_F(TraceTest, AShortSessionLineByLine) {
  // A file to read, made before the trace starts.
  HAPPLICATION setup = Create("APP", 5, 3, SECURE_ANYONE_ACCOUNT);
  Bytes content = Pattern(16, 0xA0);
  ASSERT_EQ(SKF_CreateFile(setup, const_cast<char*>("cert"), 16, SECURE_ANYONE_ACCOUNT,
                           SECURE_ANYONE_ACCOUNT),
            SAR_OK);
  ASSERT_EQ(SKF_WriteFile(setup, const_cast<char*>("cert"), 0, content.data(), 16), SAR_OK);
  SKF_CloseApplication(setup);
  Forget(setup);

  std::vector<std::string> lines;
  {
    Captured trace(*fake);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("SOFT-E"), &dev), SAR_OK);
    DEVINFO info{};
    ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("APP"), &app), SAR_OK);
    ULONG retries = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retries), SAR_OK);
    BYTE data[16] = {};
    ULONG length = 0;
    ASSERT_EQ(SKF_ReadFile(app, const_cast<char*>("cert"), 0, 16, data, &length), SAR_OK);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("wrong-pin"), &retries),
              SAR_PIN_INCORRECT);
    ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
    ASSERT_EQ(SKF_DisConnectDev(dev), SAR_OK);
    lines = trace.lines();
  }
  ExpectLines(
      lines,
      {
          "kavu-skf trace on, level apdu",
          R"(-> SKF_ConnectDev(szName="SOFT-E", phDev=out))",
          "  >> 80 04 00 00 Lc=0 Le=286 (get device information) via fake:E",
          "  << SW=0000 data={hex} ({n} bytes) in {ms}",
          "<- SKF_ConnectDev = SAR_OK (0x00000000) in {ms}; phDev=dev#1",
          "-> SKF_GetDevInfo(hDev=dev#1, pDevInfo=out)",
          "  >> 80 04 00 00 Lc=0 Le=286 (get device information) via fake:E",
          "  << SW=0000 data={hex} ({n} bytes) in {ms}",
          R"(<- SKF_GetDevInfo = SAR_OK (0x00000000) in {ms}; pDevInfo={Version=1.0, )"
          R"(Manufacturer="Kavu", Issuer="Kavu", Label="Kavu SoftToken", SerialNumber="SOFT-E", )"
          R"(HWVersion=1.0, FirmwareVersion=1.0, AlgSymCap=0x{hex}, AlgAsymCap=0x{hex}, )"
          R"(AlgHashCap=0x{hex}, DevAuthAlgId=SGD_SM4_ECB, TotalSpace={n}, FreeSpace={n}})",
          R"(-> SKF_OpenApplication(hDev=dev#1, szAppName="APP", phApplication=out))",
          "  >> 80 26 00 00 Lc=3 Le=10 (open application) via fake:E data=415050",
          "  << SW=0000 data={hex} (10 bytes) in {ms}",
          "<- SKF_OpenApplication = SAR_OK (0x00000000) in {ms}; phApplication=app#1",
          "-> SKF_VerifyPIN(hApplication=app#1, ulPINType=USER_TYPE, szPIN=<pin 9 bytes>, "
          "pulRetryCount=out)",
          "  >> 80 50 00 00 Lc=0 Le=8 (get challenge) via fake:E",
          "  << SW=0000 data={hex} (8 bytes) in {ms}",
          "  >> 80 18 00 01 Lc=18 Le=0 (verify PIN) via fake:E data={hex} <pin response 16 bytes>",
          "  << SW=0000 in {ms}",
          "<- SKF_VerifyPIN = SAR_OK (0x00000000) in {ms}; pulRetryCount=0",
          R"(-> SKF_ReadFile(hApplication=app#1, szFileName="cert", ulOffset=0, ulSize=16, )"
          "pbOutData=out, pulOutLen=out)",
          "  >> 80 36 {hex} {hex} Lc=4 Le=12 (get file information) via fake:E data=63657274",
          "  << SW=0000 data=10000000FF000000FF000000 (12 bytes) in {ms}",
          "  >> 80 38 00 00 Lc=10 Le=16 (read file) via fake:E data={hex}0000040063657274",
          "  << SW=0000 data=A0A7AEB5BCC3CAD1D8DFE6EDF4FB0209 (16 bytes) in {ms}",
          "<- SKF_ReadFile = SAR_OK (0x00000000) in {ms}; "
          "pbOutData=A0A7AEB5BCC3CAD1D8DFE6EDF4FB0209 (16 bytes), pulOutLen=16",
          "-> SKF_VerifyPIN(hApplication=app#1, ulPINType=USER_TYPE, szPIN=<pin 9 bytes>, "
          "pulRetryCount=out)",
          "  >> 80 50 00 00 Lc=0 Le=8 (get challenge) via fake:E",
          "  << SW=0000 data={hex} (8 bytes) in {ms}",
          "  >> 80 18 00 01 Lc=18 Le=0 (verify PIN) via fake:E data={hex} <pin response 16 bytes>",
          "  << SW=0224 in {ms}",
          "<- SKF_VerifyPIN = SAR_PIN_INCORRECT (0x0A000024) in {ms}; pulRetryCount=2",
          "-> SKF_CloseApplication(hApplication=app#1)",
          "<- SKF_CloseApplication = SAR_OK (0x00000000) in {ms}",
          "-> SKF_DisConnectDev(hDev=dev#1)",
          "<- SKF_DisConnectDev = SAR_OK (0x00000000) in {ms}",
      });
  // Every line carries this process and this thread.
  const std::regex prefix(kTracePrefix);
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, prefix)) << l;
    EXPECT_EQ(m[1], std::to_string(getpid()));
    EXPECT_EQ(m[2], std::to_string(syscall(SYS_gettid)));
  }
}

// Exports that call exports show one level deeper, with their commands deeper still; the calls
// level leaves the commands out.
TEST_F(TraceTest, NestedExportsAndTheCallsLevel) {
  BYTE value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  BLOCKCIPHERPARAM param{};
  for (const char* level : {"apdu", "calls"}) {
    SCOPED_TRACE(level);
    std::vector<std::string> lines;
    {
      Captured trace(*fake, level);
      HANDLE key = nullptr;
      ASSERT_EQ(SKF_SetSymmKey(device, value, SGD_SM4_ECB, &key), SAR_OK);
      ASSERT_EQ(SKF_EncryptInit(key, param), SAR_OK);
      BYTE plain[16] = {}, cipher[32] = {};
      ULONG length = sizeof cipher;
      ASSERT_EQ(SKF_Encrypt(key, plain, sizeof plain, cipher, &length), SAR_OK);
      ASSERT_EQ(SKF_CloseHandle(key), SAR_OK);
      ULONG state = 0;
      ASSERT_EQ(SKF_GetDevState(const_cast<char*>("SOFT-E"), &state), SAR_OK);
      lines = trace.lines();
    }
    std::vector<std::string> expected = {
        std::string("kavu-skf trace on, level ") + level,
        "-> SKF_SetSymmKey(hDev=handle@{address}, pbKey=<key 16 bytes>, ulAlgID=SGD_SM4_ECB, "
        "phKey=out)",
        "  >> 80 A2 00 00 Lc=20 Le=2 (set session key) via fake:E data=<key 16 bytes> {hex}",
        "  << SW=0000 data={hex} (2 bytes) in {ms}",
        "<- SKF_SetSymmKey = SAR_OK (0x00000000) in {ms}; phKey=key#1",
        "-> SKF_EncryptInit(hKey=key#1, EncryptParam={IV=, IVLen=0, PaddingType=0, "
        "FeedBitLen=0})",
        "  >> 80 A4 00 00 Lc=54 Le=0 (encrypt init) via fake:E data={hex}",
        "  << SW=0000 in {ms}",
        "<- SKF_EncryptInit = SAR_OK (0x00000000) in {ms}",
        "-> SKF_Encrypt(hKey=key#1, pbData=<plaintext 16 bytes>, ulDataLen=16, "
        "pbEncryptedData=out, pulEncryptedLen=32)",
        // The update keeps the last whole block back for the final step.
        "  -> SKF_EncryptUpdate(hKey=key#1, pbData=<plaintext 16 bytes>, ulDataLen=16, "
        "pbEncryptedData=out, pulEncryptedLen=0)",
        "  <- SKF_EncryptUpdate = SAR_OK (0x00000000) in {ms}; pbEncryptedData=(0 bytes), "
        "pulEncryptedLen=0",
        "  -> SKF_EncryptFinal(hKey=key#1, pbEncryptedData=out, pulEncryptedDataLen=0)",
        "    >> 80 AA 00 00 Lc=22 Le=16 (encrypt final) via fake:E data={hex} "
        "<plaintext 16 bytes>",
        "    << SW=0000 data={hex} (16 bytes) in {ms}",
        "  <- SKF_EncryptFinal = SAR_OK (0x00000000) in {ms}; pbEncryptedData={hex} (16 bytes), "
        "pulEncryptedDataLen=16",
        "<- SKF_Encrypt = SAR_OK (0x00000000) in {ms}; pbEncryptedData={hex} (16 bytes), "
        "pulEncryptedLen=16",
        "-> SKF_CloseHandle(hHandle=key#1)",
        "  >> 80 C4 00 00 Lc=6 Le=0 (close handle) via fake:E data={hex}",
        "  << SW=0000 in {ms}",
        "<- SKF_CloseHandle = SAR_OK (0x00000000) in {ms}",
        R"(-> SKF_GetDevState(szDevName="SOFT-E", pulDevState=out))",
        "  -> ExterAuth(hDev=handle@{address}, pbKey=NULL)",
        "    >> 80 50 00 00 Lc=0 Le=8 (get challenge) via fake:E",
        "    << SW=0000 data={hex} (8 bytes) in {ms}",
        "    >> 80 10 00 02 Lc=16 Le=0 (device authentication) via fake:E "
        "data=<auth data 16 bytes>",
        "    << SW=0000 in {ms}",
        "  <- ExterAuth = 1 (succeeded) in {ms}",
        "  >> 80 04 00 00 Lc=0 Le=286 (get device information) via fake:E",
        "  << SW=0000 data={hex} ({n} bytes) in {ms}",
        "<- SKF_GetDevState = SAR_OK (0x00000000) in {ms}; pulDevState=1",
    };
    if (std::string(level) == "calls") {
      std::erase_if(expected, [](const std::string& l) {
        return l.find(">> ") != std::string::npos || l.find("<< ") != std::string::npos;
      });
    }
    ExpectLines(lines, expected);
  }
}

// Both identifiers a client may generate an SM2 pair with show by their names.
TEST_F(TraceTest, SmTwoIdentifiersByName) {
  std::vector<std::string> lines;
  {
    Captured trace(*fake, "calls");
    ECCPUBLICKEYBLOB pub;
    for (ULONG algId : {SGD_SM2, SGD_SM2_1}) {
      EXPECT_EQ(SKF_GenECCKeyPair(nullptr, algId, &pub), SAR_INVALIDPARAMERR);
    }
    lines = trace.lines();
  }
  ExpectLines(lines, {
                         "kavu-skf trace on, level calls",
                         "-> SKF_GenECCKeyPair(hContainer=NULL, ulAlgId=SGD_SM2, pBlob=out)",
                         "<- SKF_GenECCKeyPair = SAR_INVALIDPARAMERR (0x0A000006) in {ms}",
                         "-> SKF_GenECCKeyPair(hContainer=NULL, ulAlgId=SGD_SM2_1, pBlob=out)",
                         "<- SKF_GenECCKeyPair = SAR_INVALIDPARAMERR (0x0A000006) in {ms}",
                     });
}

// The longest command (3992 data bytes), a long answer and a long list of names: each line is
// one write below PIPE_BUF, which a pipe shared by several processes keeps whole, and says how
// many bytes it leaves out.
TEST_F(TraceTest, LongCommandsAnswersAndListsStayBelowPipeBuf) {
  HAPPLICATION app = Create("APP", 5, 3, SECURE_ANYONE_ACCOUNT);
  constexpr int kFiles = 64; // the most an application holds
  for (int i = 0; i < kFiles; ++i) {
    // 32 bytes, the longest name a file keeps, that the trace writes as \xNN each.
    std::string name(32, static_cast<char>(0xC0 + i % 32));
    name[0] = static_cast<char>('A' + i % 26);
    name[1] = static_cast<char>('A' + i / 26);
    ASSERT_EQ(SKF_CreateFile(app, name.data(), 1, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
              SAR_OK)
        << i;
  }
  std::vector<std::string> lines;
  {
    Captured trace(*fake);
    EXPECT_EQ(KAVU_RandXN(device, 3992), SAR_OK);
    std::vector<char> list(0x3480);
    ULONG size = static_cast<ULONG>(list.size());
    ASSERT_EQ(SKF_EnumFiles(app, list.data(), &size), SAR_OK);
    EXPECT_EQ(size, kFiles * 33u + 1);
    lines = trace.lines();
  }
  ASSERT_EQ(lines.size(), 9u); // the opening, 2 calls, 2 returns, 2 commands, 2 answers
  for (const std::string& l : lines)
    EXPECT_LT(l.size() + 1, 4096u) << l.substr(0, 200);
  auto find = [&lines](const std::string& start) {
    for (const std::string& l : lines) {
      if (l.find(start) != std::string::npos) return l;
    }
    return std::string("(none)");
  };
  EXPECT_TRUE(std::regex_search(find(">> 80 0F"), std::regex(R"(data=(00){1024}\.\.\.$)")));
  EXPECT_TRUE(std::regex_search(find("<< SW=0000 data="),
                                std::regex(R"(data=[0-9A-F]{2048}\.\.\. \(2113 bytes\) in )")));
  EXPECT_TRUE(std::regex_search(find("<- SKF_EnumFiles"),
                                std::regex(R"(, \.\.\. \d+ more\], pulSize=2113$)")));
}

// An answer cut short before its status: the line says what came, not a status or a result
// that did not come.
TEST_F(TraceTest, AnAnswerTooShortForAStatusSaysSo) {
  const Responder token = fake->drives['E'].responder;
  fake->drives['E'].responder = [token](const ScsiRequest& request) {
    ScsiReply reply = token(request);
    if (request.cdb.size() == 10 && request.cdb[1] == 0x02) reply.dataIn.resize(1);
    return reply;
  };
  std::vector<std::string> lines;
  {
    Captured trace(*fake);
    BYTE random[8];
    EXPECT_EQ(SKF_GenRandom(device, random, sizeof random), SAR_NOTSUPPORTYETERR);
    lines = trace.lines();
  }
  ExpectLines(lines, {
                         "kavu-skf trace on, level apdu",
                         "-> SKF_GenRandom(hDev=handle@{address}, pbRandom=out, ulRandomLen=8)",
                         "  >> 80 50 00 00 Lc=0 Le=8 (get challenge) via fake:E",
                         "  << answer of 1 byte, too short for a status in {ms}",
                         "<- SKF_GenRandom = SAR_NOTSUPPORTYETERR (0x0A000003) in {ms}",
                     });
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

// Whether any line shows any 16 bytes of `secret` in hexadecimal.
bool ShowsAnyOf(const std::vector<std::string>& lines, const Bytes& secret) {
  const std::string hex = Hex(secret);
  for (const std::string& l : lines) {
    for (std::size_t at = 0; at + 32 <= hex.size(); at += 2) {
      if (l.find(hex.substr(at, 32)) != std::string::npos) return true;
    }
  }
  return false;
}

// A private-key operation may be an encryption with the private key: its input is as secret
// as its output, on the export's line and in the command.
TEST_F(TraceTest, APrivateKeyOperationShowsNeitherItsInputNorItsOutput) {
  RSAPRIVATEKEYBLOB blob{};
  ASSERT_EQ(SKF_GenExtRSAKey(device, 1024, &blob), SAR_OK);
  Bytes input = Pattern(128, 0x5B);
  input[0] = 0x01; // below the modulus
  Bytes output(128);
  ULONG size = static_cast<ULONG>(output.size());
  std::vector<std::string> lines;
  {
    Captured trace(*fake);
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(device, &blob, input.data(), 128, output.data(), &size),
              SAR_OK);
    lines = trace.lines();
  }
  ASSERT_EQ(size, 128u);
  EXPECT_FALSE(ShowsAnyOf(lines, input));
  EXPECT_FALSE(ShowsAnyOf(lines, output));
  ExpectLines(lines, {
                         "kavu-skf trace on, level apdu",
                         "-> SKF_ExtRSAPriKeyOperation(hDev=handle@{address}, "
                         "pRSAPriKeyBlob=<private key 1164 bytes>, pbInput=<input 128 bytes>, "
                         "ulInputLen=128, pbOutput=out, pulOutputLen=128)",
                         "  >> 80 E8 00 00 Lc={n} Le=132 (RSA operation with an external private "
                         "key) via fake:E data={hex} <private key and input {n} bytes>",
                         "  << SW=0000 data=<result 132 bytes> in {ms}",
                         "<- SKF_ExtRSAPriKeyOperation = SAR_OK (0x00000000) in {ms}; "
                         "pbOutput=<result 128 bytes>, pulOutputLen=128",
                     });
}

// A session key made by the token's generator, as skf-tool's demo makes one, is secret from the
// moment it is drawn; so is a prime, an RSA key's factor.
TEST_F(TraceTest, KeyMaterialFromTheTokensGeneratorStaysSecret) {
  Bytes key(16), prime(16);
  HANDLE session = nullptr;
  std::vector<std::string> lines;
  {
    Captured trace(*fake);
    ASSERT_EQ(SKF_GenRandom(device, key.data(), 16), SAR_OK);
    ASSERT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM4_ECB, &session), SAR_OK);
    ASSERT_EQ(SKF_CloseHandle(session), SAR_OK);
    ASSERT_EQ(KAVU_GenPrime(device, prime.data(), 16), SAR_OK);
    lines = trace.lines();
  }
  EXPECT_FALSE(ShowsAnyOf(lines, key));
  EXPECT_FALSE(ShowsAnyOf(lines, prime));
  ASSERT_GE(lines.size(), 5u);
  ExpectLines(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              {
                  "kavu-skf trace on, level apdu",
                  "-> SKF_GenRandom(hDev=handle@{address}, pbRandom=out, ulRandomLen=16)",
                  "  >> 80 50 00 00 Lc=0 Le=16 (get challenge) via fake:E",
                  "  << SW=0000 data=<random 16 bytes> in {ms}",
                  "<- SKF_GenRandom = SAR_OK (0x00000000) in {ms}; pbRandom=<random 16 bytes>",
              });
  ExpectLines(std::vector<std::string>(lines.end() - 4, lines.end()),
              {
                  "-> KAVU_GenPrime(hDev=handle@{address}, pbPrime=out, ulLen=16)",
                  "  >> 80 06 00 00 Lc=0 Le=16 (generate prime) via fake:E",
                  "  << SW=0000 data=<prime 16 bytes> in {ms}",
                  "<- KAVU_GenPrime = SAR_OK (0x00000000) in {ms}; pbPrime=<prime 16 bytes>",
              });
}

// A raw command may carry anything: SKF_Transmit's line shows the header of what it is given
// and the length of the rest and of the answer; the command's own line masks it by its table
// entry. Here a session key going in and a private key coming out.
TEST_F(TraceTest, RawCommandsShowNoSecretEitherWay) {
  const Bytes key = Pattern(16, 0x71);
  Bytes setKey = {0x80, 0xA2, 0x00, 0x00, 20, 0, 2, 0};
  setKey.insert(setKey.end(), key.begin(), key.end());
  setKey.insert(setKey.end(), {0x01, 0x04, 0x00, 0x00}); // SGD_SM4_ECB
  setKey.insert(setKey.end(), {2, 0}); // an image ends with the room for the answer
  Bytes generate = {0x80, 0xE0, 0x00, 0x00, 4, 0, 0xC4, 0, 0x00, 0x01, 0x00, 0x00, 0xC4, 0};
  Bytes handle(2), pair(0xC4);
  std::vector<std::string> lines;
  {
    Captured trace(*fake);
    ULONG size = static_cast<ULONG>(handle.size());
    ASSERT_EQ(SKF_Transmit(device, setKey.data(), static_cast<ULONG>(setKey.size()), handle.data(),
                           &size),
              SAR_OK);
    size = static_cast<ULONG>(pair.size());
    ASSERT_EQ(SKF_Transmit(device, generate.data(), static_cast<ULONG>(generate.size()),
                           pair.data(), &size),
              SAR_OK);
    ASSERT_EQ(size, 100u); // bits, X, Y, the private key
    lines = trace.lines();
  }
  EXPECT_FALSE(ShowsAnyOf(lines, key));
  EXPECT_FALSE(ShowsAnyOf(lines, Bytes(pair.begin() + 68, pair.begin() + 100))); // the private key
  ExpectLines(lines,
              {
                  "kavu-skf trace on, level apdu",
                  "-> SKF_Transmit(hDev=handle@{address}, pbCommand=80A2000014000200 <command "
                  "data 22 bytes>, ulCommandLen=30, pbData=out, pulDataLen=2)",
                  "  >> 80 A2 00 00 Lc=20 Le=2 (set session key) via fake:E data=<key 16 bytes> "
                  "01040000",
                  "  << SW=0000 data={hex} (2 bytes) in {ms}",
                  "<- SKF_Transmit = SAR_OK (0x00000000) in {ms}; pbData=<answer 2 bytes>, "
                  "pulDataLen=2",
                  "-> SKF_Transmit(hDev=handle@{address}, pbCommand=80E000000400C400 <command "
                  "data 6 bytes>, ulCommandLen=14, pbData=out, pulDataLen=196)",
                  "  >> 80 E0 00 00 Lc=4 Le=196 (generate external ECC key pair) via fake:E "
                  "data=00010000",
                  "  << SW=0000 data=<key pair 100 bytes> in {ms}",
                  "<- SKF_Transmit = SAR_OK (0x00000000) in {ms}; pbData=<answer 100 bytes>, "
                  "pulDataLen=100",
              });
}

// Each write is one line, the opening one too: on the debugger channel a write is a message,
// and a message should be a line. A level that is set wrong is named in that line, as text of
// one line whatever it holds.
TEST_F(TraceTest, EveryWriteIsOneLine) {
  {
    Captured trace(*fake, "verbose\n-> SKF_Forged()");
    CHAR text[64];
    KAVU_GetErrorString(SAR_OK, text);
    for (const std::string& write : fake->traceLines)
      EXPECT_EQ(std::count(write.begin(), write.end(), '\n'), 1) << write;
    ExpectLines(trace.lines(),
                {"kavu-skf trace on, level apdu (KAVU_SKF_TRACE_LEVEL \"verbose?-> SKF_Forged()\" "
                 "is neither calls nor apdu)",
                 "-> KAVU_GetErrorString(ulCode=SAR_OK (0x00000000), szText=out)",
                 "<- KAVU_GetErrorString = SAR_OK (0x00000000) in {ms}; szText={any}"});
  }
}

TEST_F(TraceTest, OffWritesNothing) {
  fake->captureTrace = true;
  fake->environment["KAVU_SKF_TRACE"] = "";
  frame::trace::Reload();
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
  EXPECT_TRUE(frame::trace::Quiet());
  EXPECT_TRUE(fake->traceLines.empty());
  fake->environment.erase("KAVU_SKF_TRACE");
  frame::trace::Reload();
}

// A trace file: the lines of threads calling at once are whole and in time order, and a process
// killed right after a call has left its every line in the file.
class TraceFileTest : public ::testing::Test {
protected:
  void TearDown() override {
    fake->environment.erase("KAVU_SKF_TRACE");
    frame::trace::Reload();
  }
  void TraceTo(const std::string& path) {
    fake->environment["KAVU_SKF_TRACE"] = path;
    frame::trace::Reload();
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir;
  FakePlatformScope fake;
};

TEST_F(TraceFileTest, ThreadsLinesAreWholeAndInOrder) {
  TraceTo(dir / "threads.trace");
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      CHAR text[64];
      for (int i = 0; i < kCalls; ++i)
        KAVU_GetErrorString(SAR_PIN_INCORRECT, text);
    });
  }
  for (std::thread& t : threads)
    t.join();

  const std::string text = Read(dir / "threads.trace");
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  const std::regex call = LinePattern("-> KAVU_GetErrorString(ulCode=SAR_PIN_INCORRECT "
                                      "(0x0A000024), szText=out)");
  const std::regex back = LinePattern("<- KAVU_GetErrorString = SAR_OK (0x00000000) in {ms}; "
                                      "szText={any}");
  const std::regex stamp(R"(^(\S+ \S+) P\d+ T(\d+) )");
  std::map<std::string, int> open;  // thread -> calls not yet returned
  std::map<std::string, int> calls; // thread -> calls
  std::string last;
  std::vector<std::string> lines = LinesOf(text);
  ASSERT_EQ(lines.size(), 1u + 2 * kThreads * kCalls);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, stamp)) << l;
    EXPECT_GE(m[1].str(), last) << "line " << i + 1 << " is older than the one before";
    last = m[1];
    const std::string thread = m[2];
    if (std::regex_match(l, call)) {
      EXPECT_EQ(open[thread]++, 0) << l;
      ++calls[thread];
    } else {
      ASSERT_TRUE(std::regex_match(l, back)) << l;
      EXPECT_EQ(open[thread]--, 1) << l;
    }
  }
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(kThreads));
}

// A trace that cannot be written changes no call's result, and takes no call's time: a missing
// folder, a folder, a file the user may not create, a named pipe nobody reads.
TEST_F(TraceFileTest, ADestinationThatCannotBeOpenedBreaksNoCall) {
  ASSERT_EQ(mkdir((dir / "closed").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& to :
       {dir / "no/such/folder/x.trace", dir.path(), dir / "closed/x.trace", dir / "fifo"}) {
    SCOPED_TRACE(to);
    const int status = RunInChild([&] {
      alarm(20); // a call that hangs fails the test
      if (to.find("closed") != std::string::npos && !BecomeUser(65534)) return 90;
      TraceTo(to);
      CHAR text[64] = {};
      if (KAVU_GetErrorString(SAR_PIN_INCORRECT, text) != SAR_OK) return 91;
      return std::string(text) == "PIN\xB2\xBB\xD5\xFD\xC8\xB7!" ? 0 : 92;
    });
    EXPECT_EQ(status, 0);
  }
}

// The trace file is the user's alone, whatever the umask lets through.
TEST_F(TraceFileTest, IsCreatedForItsOwnerOnly) {
  const mode_t old = umask(0);
  TraceTo(dir / "new.trace");
  CHAR text[64];
  KAVU_GetErrorString(SAR_OK, text);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir / "new.trace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFileTest, AKilledProcessLeavesEveryLine) {
  const std::string path = dir / "killed.trace";
  const int status = RunInChild([&] {
    TraceTo(path);
    CHAR text[64];
    KAVU_GetErrorString(SAR_OK, text);
    KAVU_GetErrorString(SAR_FAIL, text);
    kill(getpid(), SIGKILL); // no exit handlers, no flush of anything
    return 0;
  });
  EXPECT_EQ(status, 128 + SIGKILL);
  const std::vector<std::string> lines = LinesOf(Read(path));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(lines[3], LinePattern("-> KAVU_GetErrorString(ulCode=SAR_FAIL "
                                                     "(0x0A000001), szText=out)")));
  EXPECT_TRUE(std::regex_match(lines[4], LinePattern("<- KAVU_GetErrorString = SAR_OK "
                                                     "(0x00000000) in {ms}; szText={any}")));
}

} // namespace
} // namespace kavu::test
