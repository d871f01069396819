// SPDX-License-Identifier: Apache-2.0
#include "tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

namespace skftool {
namespace {

// Both pointers refer to string literals placed by the table below, so entries own nothing and
// stay valid for the whole run.
struct ResultWord {
  const char* name;
  const char* meaning;
};

// Built on the first call and shared by ResultName and ResultText. SAR_OK has no entry, so both
// handle it before they look here.
const std::map<ULONG, ResultWord>& ResultWords() {
// The # operator takes its argument unexpanded, so the text is the constant's SAR_ name even where
// that constant is itself a macro. Name and value therefore cannot drift apart.
#define KAVU_RESULT(code, meaning)                                                                 \
  {                                                                                                \
    code, {                                                                                        \
#code, meaning                                                                               \
    }                                                                                              \
  }
  static const std::map<ULONG, ResultWord> words = {
      KAVU_RESULT(SAR_FAIL, "failed"),
      KAVU_RESULT(SAR_UNKNOWNERR, "unknown error"),
      KAVU_RESULT(SAR_NOTSUPPORTYETERR, "not supported, or the token could not be reached"),
      KAVU_RESULT(SAR_FILEERR, "file error"),
      KAVU_RESULT(SAR_INVALIDHANDLEERR, "invalid handle"),
      KAVU_RESULT(SAR_INVALIDPARAMERR, "invalid parameter"),
      KAVU_RESULT(SAR_READFILEERR, "file read error"),
      KAVU_RESULT(SAR_WRITEFILEERR, "file write error"),
      KAVU_RESULT(SAR_NAMELENERR, "name length error"),
      KAVU_RESULT(SAR_KEYUSAGEERR, "key usage error"),
      KAVU_RESULT(SAR_MODULUSLENERR, "modulus length error"),
      KAVU_RESULT(SAR_NOTINITIALIZEERR, "not initialised"),
      KAVU_RESULT(SAR_OBJERR, "object error"),
      KAVU_RESULT(SAR_MEMORYERR, "out of memory"),
      KAVU_RESULT(SAR_TIMEOUTERR, "timed out"),
      KAVU_RESULT(SAR_INDATALENERR, "input data length error"),
      KAVU_RESULT(SAR_INDATAERR, "input data error"),
      KAVU_RESULT(SAR_GENRANDERR, "random number generation error"),
      KAVU_RESULT(SAR_HASHOBJERR, "hash object error"),
      KAVU_RESULT(SAR_HASHERR, "hash error"),
      KAVU_RESULT(SAR_GENRSAKEYERR, "RSA key generation error"),
      KAVU_RESULT(SAR_RSAMODULUSLENERR, "RSA modulus length error"),
      KAVU_RESULT(SAR_CSPIMPRTPUBKEYERR, "public key import error"),
      KAVU_RESULT(SAR_RSAENCERR, "RSA encryption error"),
      KAVU_RESULT(SAR_RSADECERR, "RSA decryption error"),
      KAVU_RESULT(SAR_HASHNOTEQUALERR, "hash values differ"),
      KAVU_RESULT(SAR_KEYNOTFOUNTERR, "key not found"),
      KAVU_RESULT(SAR_CERTNOTFOUNTERR, "certificate not found"),
      KAVU_RESULT(SAR_NOTEXPORTERR, "not exportable"),
      KAVU_RESULT(SAR_DECRYPTPADERR, "decryption padding error"),
      KAVU_RESULT(SAR_MACLENERR, "MAC length error"),
      KAVU_RESULT(SAR_BUFFER_TOO_SMALL, "buffer too small"),
      KAVU_RESULT(SAR_KEYINFOTYPEERR, "key information type error"),
      KAVU_RESULT(SAR_NOT_EVENTERR, "no event"),
      KAVU_RESULT(SAR_DEVICE_REMOVED, "the device was removed"),
      KAVU_RESULT(SAR_PIN_INCORRECT, "the PIN is incorrect"),
      KAVU_RESULT(SAR_PIN_LOCKED, "the PIN is locked"),
      KAVU_RESULT(SAR_PIN_INVALID, "the PIN is invalid"),
      KAVU_RESULT(SAR_PIN_LEN_RANGE, "the PIN length is out of range"),
      KAVU_RESULT(SAR_USER_ALREADY_LOGGED_IN, "the user is already logged in"),
      KAVU_RESULT(SAR_USER_PIN_NOT_INITIALIZED, "the user PIN is not initialised"),
      KAVU_RESULT(SAR_USER_TYPE_INVALID, "invalid PIN type"),
      KAVU_RESULT(SAR_APPLICATION_NAME_INVALID, "invalid application"),
      KAVU_RESULT(SAR_APPLICATION_EXISTS, "the application exists already"),
      KAVU_RESULT(SAR_USER_NOT_LOGGED_IN, "the user is not logged in"),
      KAVU_RESULT(SAR_APPLICATION_NOT_EXISTS, "no such application"),
      KAVU_RESULT(SAR_FILE_ALREADY_EXIST, "the file exists already"),
      KAVU_RESULT(SAR_NO_ROOM, "no room left on the token"),
      KAVU_RESULT(SAR_FILE_NOT_EXIST, "no such file"),
      KAVU_RESULT(SAR_MUTEX_FAILED, "the library's cross-process mutex could not be had"),
  };
#undef KAVU_RESULT
  return words;
}

// "0x", eight digits and the NUL take 11 of the 16 bytes. The cast gives %X the unsigned int it
// requires, whatever the width of ULONG.
std::string Code(ULONG result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

} // namespace

// The extern declaration in tool.h gives this const pointer external linkage; by default a
// namespace-scope const is local to its file. The numbers repeat the kExit constants by hand, so
// change both together.
const char* const kExitCodeFooter =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the operation failed (a token or library error, shown with its SAR_ name and code)\n"
    "  2  usage error (a wrong command line, or a file it names that cannot be read)\n"
    "  3  no token, or no such object (application, container, file, key or certificate)\n"
    "Tokens are found through the library's drive table (KAVU_SKF_DRIVES on Linux).";

// One writable instance for the whole program: a change made through the reference is seen by
// every later Say, Note and Check.
Verbosity& Settings() {
  static Verbosity settings;
  return settings;
}

void Say(const std::string& line) {
  if (!Settings().quiet) std::cout << line << "\n";
}

void Note(const std::string& line) {
  if (!Settings().quiet) std::cerr << "skf-tool: " << line << "\n";
}

// Looks up the exact code only. A token status whose low byte matches a standard code still gives
// an empty string here, although ResultText mentions that code.
std::string ResultName(ULONG result) {
  if (result == SAR_OK) return "SAR_OK";
  const auto& words = ResultWords();
  auto it = words.find(result);
  return it == words.end() ? std::string() : it->second.name;
}

// Goes from the most to the least specific: an exact table entry, then a token status, then a bare
// code. The exact lookup must come first, because standard codes such as 0x0A000024 also have
// 0x0A00 in their upper half and would otherwise be reported as statuses.
std::string ResultText(ULONG result) {
  if (result == SAR_OK) return "OK";
  const auto& words = ResultWords();
  if (auto it = words.find(result); it != words.end()) {
    return std::string(it->second.name) + " " + Code(result) + ": " + it->second.meaning;
  }
  // The upper half marks the family and the lower half is the status. For example, 0x0A006A24
  // gives status 0x6A24; its low byte 0x24 is then looked up as 0x0A000024, which adds
  // SAR_PIN_INCORRECT and its meaning in brackets.
  if ((result & 0xFFFF0000u) == 0x0A000000u) {
    char status[48];
    std::snprintf(status, sizeof status, "the token answered with status 0x%04X",
                  static_cast<unsigned>(result & 0xFFFF));
    std::string text = Code(result) + ": " + status;
    // The low byte of a status carries a standard code.
    if (auto it = words.find(0x0A000000u | (result & 0xFF)); it != words.end()) {
      text += std::string(" (") + it->second.name + ", " + it->second.meaning + ")";
    }
    return text;
  }
  return Code(result) + ": an error the library does not name";
}

// Meant for failures only, since SAR_OK would fall into the default too. Matching is on the whole
// code, so a token status ends in kExitFailed whatever its low byte says.
int ExitCodeOf(ULONG result) {
  switch (result) {
  case SAR_APPLICATION_NOT_EXISTS:
  case SAR_FILE_NOT_EXIST:
  case SAR_KEYNOTFOUNTERR:
  case SAR_CERTNOTFOUNTERR:
    return kExitNotFound;
  default:
    return kExitFailed;
  }
}

// The SKF call has already run when its result arrives here as an argument; `call` is only the
// text for messages.
void Check(const std::string& call, ULONG result) {
  // Written before the throw so that the failing call is traced as well. It does not look at
  // `quiet`, so -v still traces when -q is also given.
  if (Settings().verbose) std::cerr << "skf-tool: " << call << " -> " << ResultText(result) << "\n";
  if (result != SAR_OK)
    throw ToolError(call + " failed: " + ResultText(result), ExitCodeOf(result));
}

// strnlen stops at `size`, so a field filled to its last byte without a NUL gives all its
// characters and nothing beyond it is read.
std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

std::string Hex(const BYTE* data, std::size_t size) {
  std::string out;
  // Room for a space, two digits and the NUL. The first byte is printed without the space, so no
  // separator needs trimming.
  char byte[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
    out += byte;
  }
  return out;
}

std::string LowerHex(const BYTE* data, std::size_t size) {
  std::string out;
  char byte[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    out += byte;
  }
  return out;
}

// Asks for the size first and then for the list. SAR_FAIL from either call means an empty result
// instead of an error; other failures throw through Check.
std::vector<std::string> DeviceNames() {
  ULONG size = 0;
  ULONG result = SKF_EnumDev(TRUE, nullptr, &size);
  if (result == SAR_FAIL) return {}; // no token attached
  Check("SKF_EnumDev", result);
  // The library does not compare the size with the list it writes, and a token may be plugged
  // in between the two calls: leave room for the longest list it can make (ten 32-byte names).
  constexpr ULONG kLongestList = 10 * 33 + 1;
  // The minimum is 10 * 33 + 1 = 331 bytes: ten names with a NUL each, and the NUL that ends the
  // list. A first answer of 12 bytes still gets a buffer of 331.
  std::string list(std::max(size, kLongestList), '\0');
  result = SKF_EnumDev(TRUE, list.data(), &size);
  if (result == SAR_FAIL) return {}; // gone in between
  Check("SKF_EnumDev", result);
  // `size` now holds the second call's answer. The min keeps resize from ever growing the string.
  list.resize(std::min<std::size_t>(size, list.size()));

  std::vector<std::string> names;
  // An empty name ends the list: "A\0B\0\0" gives A and B and stops at offset 4. If the last NUL
  // is absent, the rest of the string becomes the final name and `at` moves past the end, which
  // stops the loop.
  for (std::size_t at = 0; at < list.size() && list[at] != '\0';) {
    std::size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

Device::Device(const std::string& name) : name_(name) {
  // The call takes a non-const name, hence the data() of the member copy and not of the const
  // parameter.
  ULONG result = SKF_ConnectDev(name_.data(), &handle_);
  // Must precede Check, which would turn SAR_UNKNOWNERR into kExitFailed instead of kExitNotFound.
  // A throw from this constructor means the destructor does not run.
  if (result == SAR_UNKNOWNERR) throw ToolError("no token named \"" + name_ + "\"", kExitNotFound);
  Check("SKF_ConnectDev", result);
}

Device::~Device() {
  // The result is dropped because a destructor must not throw.
  if (handle_ != nullptr) SKF_DisConnectDev(handle_);
}

DEVINFO ReadDeviceInfo(DEVHANDLE device) {
  DEVINFO info;
  // Zeroed first so that text fields the call leaves untouched read as empty.
  std::memset(&info, 0, sizeof info);
  Check("SKF_GetDevInfo", SKF_GetDevInfo(device, &info));
  return info;
}

// Unlike Check, this reports a mismatch by returning false and does not throw. A step that
// provokes an error passes that code as `expected`; SAR_OK then counts as a mismatch.
bool DemoContext::call(const std::string& text, ULONG result, ULONG expected) {
  out << "   " << text << "\n      -> " << ResultText(result);
  if (result != SAR_OK && result == expected) out << ", as expected";
  out << "\n";
  return result == expected;
}

void DemoContext::note(const std::string& text) {
  out << "      " << text << "\n";
}

bool DemoContext::createContainer(const std::string& name, HCONTAINER* container) {
  // A modifiable copy, since the SKF calls take a non-const name; the cleanup keeps its own.
  std::string text = name;
  if (!call("SKF_CreateContainer(app, \"" + name + "\", &hContainer)",
            SKF_CreateContainer(application, text.data(), container))) {
    return false;
  }
  // Registered only after success, so a failed creation leaves nothing to undo. Handle and name
  // are captured by value because the caller's variables may be gone by then, and `mutable` lets
  // the captured name be passed as non-const. The container is closed before it is deleted. The
  // application is read from the context at cleanup time, so it must still be open then.
  cleanups.push_back([handle = *container, text](DemoContext& c) mutable {
    SKF_CloseContainer(handle);
    c.call("SKF_DeleteContainer(app, \"" + text + "\")",
           SKF_DeleteContainer(c.application, text.data()));
  });
  return true;
}

} // namespace skftool
