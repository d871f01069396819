// The traces of a whole run of the end-to-end suite (trace.suite, in KAVU_TRACE_RUN): neither
// the library's nor the software token's shows any secret the fixtures recorded, in any form
// the trace writes bytes in; every line is whole; and the run was the real thing, with the
// commands and the masks of every family in it.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string RunDir() {
  const char* dir = std::getenv("KAVU_TRACE_RUN");
  return dir != nullptr ? dir : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    lines.push_back(line);
  return lines;
}

// A secret, and the test that used it ("pid:Suite.Name"; "" for the known constants: any).
struct Secret {
  std::string test;
  std::string hex; // upper case
  std::string bytes;
};

std::string BytesOf(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string HexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

// Two secrets share a run of this many bytes with plain data, or a leak shows this many of a
// long one (an export's line shows the first 64 bytes of a buffer).
constexpr std::size_t kWindow = 16;

// PINs the skf-tool tests type on command lines and in the environment, which no in-process
// token sees (tests/e2e/skf_tool_app_test.cpp).
const char* const kToolTestPins[] = {"admin-77", "user-42", "user-new", "not-admin"};

// The recorded secrets, less those that share kWindow bytes with plain data of their test.
std::vector<Secret> Secrets() {
  std::set<std::string> seen;
  std::vector<Secret> secrets;
  std::map<std::string, std::set<std::string>> plainWindows; // by test
  for (const std::string& line : Lines(ReadFile(RunDir() + "/secrets.txt"))) {
    std::istringstream fields(line);
    std::string kind, test, hex;
    if (!(fields >> kind >> test >> hex) || hex.size() % 2 != 0) continue;
    if (kind == "P") {
      for (std::size_t at = 0; at + 2 * kWindow <= hex.size(); at += 2)
        plainWindows[test].insert(hex.substr(at, 2 * kWindow));
    } else if (seen.insert(test + " " + hex).second) {
      secrets.push_back({test, hex, BytesOf(hex)});
    }
  }
  std::erase_if(secrets, [&plainWindows](const Secret& s) {
    const std::set<std::string>& plain = plainWindows[s.test];
    for (std::size_t at = 0; at + 2 * kWindow <= s.hex.size(); at += 2) {
      if (plain.count(s.hex.substr(at, 2 * kWindow)) != 0) return true;
    }
    return false;
  });
  for (const char* pin : kToolTestPins)
    secrets.push_back({"", HexOf(pin), pin});
  return secrets;
}

// Every way the traces could write a secret: its hexadecimal (the first kWindow bytes of a
// longer one) in either case, and a printable one as the text it is.
std::vector<std::string> FormsOf(const Secret& s) {
  std::string upper = s.hex.substr(0, 2 * kWindow);
  std::string lower = upper;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> forms = {upper, lower};
  if (std::all_of(s.bytes.begin(), s.bytes.end(),
                  [](unsigned char c) { return c >= 0x20 && c < 0x7F; })) {
    forms.push_back(s.bytes);
  }
  return forms;
}

// The lines of a trace by the test whose process wrote them, after the "#test pid:name" marks
// ("" holds them all).
std::map<std::string, std::string> ByTest(const std::string& trace) {
  static const std::regex pid(R"(^\S+ \S+ P(\d+) )");
  std::map<std::string, std::string> current; // pid -> its test now
  std::map<std::string, std::string> out;
  for (const std::string& line : Lines(trace)) {
    out[""] += line + "\n";
    if (line.starts_with("#test ")) {
      const std::string test = line.substr(6);
      current[test.substr(0, test.find(':'))] = test;
      continue;
    }
    std::smatch m;
    if (!std::regex_search(line, m, pid)) continue;
    auto it = current.find(m[1]);
    out[it != current.end() ? it->second : m[1].str() + ":-"] += line + "\n";
  }
  return out;
}

class TraceOfTheSuite : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(RunDir().empty()) << "KAVU_TRACE_RUN names the folder of trace.suite";
    library = ReadFile(RunDir() + "/library.trace");
    token = ReadFile(RunDir() + "/token.trace");
    ASSERT_FALSE(library.empty());
    ASSERT_FALSE(token.empty());
  }
  std::string library;
  std::string token;
};

TEST_F(TraceOfTheSuite, ShowsNoSecret) {
  const std::vector<Secret> secrets = Secrets();
  // PINs, keys, plaintexts and private keys of every family: hundreds in a whole run.
  ASSERT_GT(secrets.size(), 200u);
  const std::pair<const char*, std::map<std::string, std::string>> traces[] = {
      {"library.trace", ByTest(library)}, {"token.trace", ByTest(token)}};
  int leaks = 0;
  for (const Secret& s : secrets) {
    for (const std::string& form : FormsOf(s)) {
      for (const auto& [name, tests] : traces) {
        auto it = tests.find(s.test);
        if (it == tests.end()) continue;
        const std::string& text = it->second;
        const std::size_t at = text.find(form);
        if (at == std::string::npos) continue;
        const std::size_t begin = text.rfind('\n', at) + 1;
        ADD_FAILURE() << name << " shows the secret " << s.hex << " of " << s.test << ":\n"
                      << text.substr(begin,
                                     std::min<std::size_t>(text.find('\n', at) - begin, 600));
        if (++leaks > 20) return;
      }
    }
  }
}

TEST_F(TraceOfTheSuite, EveryLineIsWhole) {
  // Timestamp, process, thread, then the event; a line of one write cannot lose its end or
  // take another's middle, whichever process or thread wrote it.
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} P\d+ T\d+ )"
      R"(( *(-> \w+\(.*(\)|\.\.\.)|<- \w+ = .* in \d+\.\d{3} ms(; .*)?|>> [0-9A-F]{2} .*)"
      R"(|<< (SW=[0-9A-F]{4}|no answer|answer of).* in \d+\.\d{3} ms)|kavu-\S+ trace on.*))"
      R"(|#test \d+:\S+)");
  for (const auto& [name, text] : {std::pair{"library", &library}, std::pair{"token", &token}}) {
    ASSERT_EQ(text->back(), '\n') << name;
    int bad = 0;
    for (const std::string& l : Lines(*text)) {
      if (std::regex_match(l, line)) continue;
      ADD_FAILURE() << name << ": " << l.substr(0, 300);
      if (++bad > 5) break;
    }
  }
}

TEST_F(TraceOfTheSuite, SealedCommandsShowOnlyTheirLength) {
  // Sealed data are enciphered under a key that is a setting of the build, so their bytes
  // would give the new PIN or key away as well as their plaintext.
  const std::regex sealed(R"( >> 84 .*)");
  const std::regex masked(
      R"( >> 84 [0-9A-F ]+Lc=\d+ Le=\d+ \([^)]*sealed\)( via \S+( token \d+)?)?)"
      R"(( data=<sealed \d+ bytes>)?)");
  int seen = 0;
  for (const std::string* text : {&library, &token}) {
    for (const std::string& line : Lines(*text)) {
      std::smatch m;
      if (!std::regex_search(line, m, sealed)) continue;
      ++seen;
      EXPECT_TRUE(std::regex_search(line, masked)) << line.substr(0, 300);
    }
  }
  EXPECT_GT(seen, 10);
}

TEST_F(TraceOfTheSuite, CoversEveryFamily) {
  auto has = [](const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  };
  // Calls of every family, with the secret arguments among them.
  for (const char* call : {"-> SKF_ConnectDev(",
                           "-> SKF_GetDevInfo(",
                           "-> SKF_DevAuth(",
                           "-> ExterAuth(",
                           "-> SKF_ChangeDevAuthKey(",
                           "-> DevInit(",
                           "-> SKF_CreateApplication(",
                           "-> SKF_VerifyPIN(",
                           "-> SKF_ChangePIN(",
                           "-> SKF_UnblockPIN(",
                           "-> SKF_WriteFile(",
                           "-> SKF_ReadFile(",
                           "-> SKF_CreateContainer(",
                           "-> SKF_ImportCertificate(",
                           "-> SKF_GenRSAKeyPair(",
                           "-> SKF_RSASignData(",
                           "-> SKF_GenExtRSAKey(",
                           "-> SKF_ImportRSAKeyPair(",
                           "-> SKF_ExtRSAPriKeyOperation(",
                           "-> SKF_GenECCKeyPair(",
                           "-> SKF_ECCSignData(",
                           "-> SKF_ExtECCSign(",
                           "-> SKF_ExtECCEncrypt(",
                           "-> SKF_ExtECCDecrypt(",
                           "-> SKF_ImportECCKeyPair(",
                           "-> SKF_GenECDHKey(",
                           "-> SKF_GenerateAgreementDataWithECC(",
                           "-> SKF_SetSymmKey(",
                           "-> SKF_ImportSessionKey(",
                           "-> SKF_Encrypt(",
                           "-> SKF_Decrypt(",
                           "-> SKFX_PriKeyDecrypt(",
                           "-> SKF_Digest(",
                           "-> SKF_Mac(",
                           "-> SKF_GenRandom(",
                           "-> SKF_Transmit(",
                           "-> SKF_FormatCD("}) {
    EXPECT_TRUE(has(library, call)) << call;
  }
  // Nested exports show one level deeper than their caller.
  EXPECT_TRUE(has(library, "   -> SKF_EncryptUpdate(")) << "SKF_Encrypt's steps";
  // Commands on every path: the fake's drives, the daemon's socket; plain and sealed.
  for (const char* command : {"via fake:", "via unix:", ">> 84 16 ", ">> 84 E4 ", ">> 80 18 "}) {
    EXPECT_TRUE(has(library, command)) << command;
  }
  // Every kind of secret, left out where it would have been.
  for (const char* mask :
       {"<pin ", "<pin response ", "<admin pin ", "<auth data ", "<key ", "<sealed ", "<plaintext ",
        "<private key ", "<wrapped key ", "<shared secret "}) {
    EXPECT_TRUE(has(library, mask)) << mask;
  }
  // The daemons' side, with the token's own masks.
  for (const char* seen : {"kavu-softtoken trace on", ">> 80 18 ", "(verify PIN)", "<pin response ",
                           "<auth data ", "(change PIN, sealed)"}) {
    EXPECT_TRUE(has(token, seen)) << seen;
  }
}

} // namespace
