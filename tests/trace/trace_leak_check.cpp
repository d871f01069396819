// SPDX-License-Identifier: Apache-2.0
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
#include <unordered_map>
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

// Two secrets share a run of this many bytes with plain data, or a leak shows this many of a
// long one, from wherever in it: a line may show a secret's middle (an export's output cut from
// a longer answer) or its first bytes only (an export's line shows the first 64 of a buffer).
constexpr std::size_t kWindow = 16;

// The recorded secrets.
std::vector<Secret> Secrets() {
  std::set<std::string> seen;
  std::vector<Secret> secrets;
  for (const std::string& line : Lines(ReadFile(RunDir() + "/secrets.txt"))) {
    std::istringstream fields(line);
    std::string kind, test, hex;
    if (!(fields >> kind >> test >> hex) || hex.size() % 2 != 0 || kind != "S") continue;
    if (seen.insert(test + " " + hex).second) secrets.push_back({test, hex, BytesOf(hex)});
  }
  return secrets;
}

// The kWindow-byte runs, in hexadecimal, of the plain data of each test.
std::map<std::string, std::set<std::string>> PlainWindows() {
  std::map<std::string, std::set<std::string>> plain;
  for (const std::string& line : Lines(ReadFile(RunDir() + "/secrets.txt"))) {
    std::istringstream fields(line);
    std::string kind, test, hex;
    if (!(fields >> kind >> test >> hex) || hex.size() % 2 != 0 || kind != "P") continue;
    for (std::size_t at = 0; at + 2 * kWindow <= hex.size(); at += 2)
      plain[test].insert(hex.substr(at, 2 * kWindow));
  }
  return plain;
}

bool Printable(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// What to look for in the lines of one test: every kWindow-byte run of its long secrets in
// hexadecimal, its short ones whole, and a printable one as text too. A secret that shares a
// run with plain data of its test is left out: the test handed it over in the clear as well.
struct Sought {
  std::unordered_map<std::string_view, const Secret*> windows; // upper-case hexadecimal
  std::vector<std::pair<std::string, const Secret*>> hex;      // short ones, whole
  std::vector<std::pair<std::string, const Secret*>> text;
};

std::map<std::string, Sought> SoughtByTest(const std::vector<Secret>& secrets) {
  const std::map<std::string, std::set<std::string>> plain = PlainWindows();
  static const std::set<std::string> none;
  std::map<std::string, Sought> sought;
  for (const Secret& s : secrets) {
    Sought& mine = sought[s.test];
    auto it = plain.find(s.test);
    const std::set<std::string>& handed = it != plain.end() ? it->second : none;
    std::vector<std::string_view> windows;
    for (std::size_t at = 0; at + 2 * kWindow <= s.hex.size(); at += 2)
      windows.push_back(std::string_view(s.hex).substr(at, 2 * kWindow));
    if (std::any_of(windows.begin(), windows.end(),
                    [&handed](std::string_view w) { return handed.count(std::string(w)) != 0; })) {
      continue;
    }
    if (windows.empty()) mine.hex.emplace_back(s.hex, &s);
    for (std::string_view w : windows)
      mine.windows.emplace(w, &s);
    if (Printable(s.bytes)) mine.text.emplace_back(s.bytes.substr(0, kWindow), &s);
  }
  return sought;
}

// The secret a line shows, nullptr when it shows none.
const Secret* Shown(const std::string& line, const Sought& sought) {
  for (const auto& [form, secret] : sought.text) {
    if (line.find(form) != std::string::npos) return secret;
  }
  // Hexadecimal in either case.
  std::string upper = line;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const auto& [form, secret] : sought.hex) {
    if (upper.find(form) != std::string::npos) return secret;
  }
  if (sought.windows.empty()) return nullptr;
  for (std::size_t at = 0; at + 2 * kWindow <= upper.size(); ++at) {
    auto it = sought.windows.find(std::string_view(upper).substr(at, 2 * kWindow));
    if (it != sought.windows.end()) return it->second;
  }
  return nullptr;
}

// The lines of a trace by the test that was running when they were written, after the
// "#test pid:name" marks: a test's own process marks its start, and the lines of the programs
// it starts (skf-tool, a software token daemon) count to the test that runs while they do.
std::map<std::string, std::vector<std::string>> ByTest(const std::string& trace) {
  static const std::regex pid(R"(^\S+ \S+ P(\d+) )");
  std::map<std::string, std::string> current; // pid -> its test now
  std::string running;                        // the test marked last
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& line : Lines(trace)) {
    if (line.starts_with("#test ")) {
      running = line.substr(6);
      current[running.substr(0, running.find(':'))] = running;
      continue;
    }
    std::smatch m;
    if (!std::regex_search(line, m, pid)) continue;
    auto it = current.find(m[1]);
    out[it != current.end() ? it->second : running].push_back(line);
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
  const std::map<std::string, Sought> sought = SoughtByTest(secrets);
  int leaks = 0;
  for (const auto& [name, text] :
       {std::pair{"library.trace", &library}, std::pair{"token.trace", &token}}) {
    for (const auto& [test, lines] : ByTest(*text)) {
      auto it = sought.find(test);
      if (it == sought.end()) continue;
      for (const std::string& line : lines) {
        const Secret* shown = Shown(line, it->second);
        if (shown == nullptr) continue;
        ADD_FAILURE() << name << " shows the secret " << shown->hex << " of " << test << ":\n"
                      << line.substr(0, 600);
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
