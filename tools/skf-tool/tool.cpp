/*
 * Turns SKF result codes into readable text and wraps the calls that find and connect a token.
 * Check throws a ToolError carrying the text from ResultText, so code using it can go straight on
 * after a call, while DemoContext::call prints the same text and reports a mismatch through its
 * return value. Device falls back on DeviceNames when it is given no name, and holds the
 * connection until it is destroyed.
 */
#include "tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

namespace skftool {
namespace {

// Built on the first call and kept for the life of the program, so iterators into it stay valid.
// SAR_OK has no entry because ResultText answers it before looking here.
const std::map<ULONG, const char*>& ResultWords() {
  static const std::map<ULONG, const char*> words = {
      {SAR_FAIL, "failed"},
      {SAR_UNKNOWNERR, "unknown error"},
      {SAR_NOTSUPPORTYETERR, "not supported, or the token could not be reached"},
      {SAR_FILEERR, "file error"},
      {SAR_INVALIDHANDLEERR, "invalid handle"},
      {SAR_INVALIDPARAMERR, "invalid parameter"},
      {SAR_READFILEERR, "file read error"},
      {SAR_WRITEFILEERR, "file write error"},
      {SAR_NAMELENERR, "name length error"},
      {SAR_KEYUSAGEERR, "key usage error"},
      {SAR_MODULUSLENERR, "modulus length error"},
      {SAR_NOTINITIALIZEERR, "not initialised"},
      {SAR_OBJERR, "object error"},
      {SAR_MEMORYERR, "out of memory"},
      {SAR_TIMEOUTERR, "timed out"},
      {SAR_INDATALENERR, "input data length error"},
      {SAR_INDATAERR, "input data error"},
      {SAR_GENRANDERR, "random number generation error"},
      {SAR_HASHOBJERR, "hash object error"},
      {SAR_HASHERR, "hash error"},
      {SAR_GENRSAKEYERR, "RSA key generation error"},
      {SAR_RSAMODULUSLENERR, "RSA modulus length error"},
      {SAR_CSPIMPRTPUBKEYERR, "public key import error"},
      {SAR_RSAENCERR, "RSA encryption error"},
      {SAR_RSADECERR, "RSA decryption error"},
      {SAR_HASHNOTEQUALERR, "hash values differ"},
      {SAR_KEYNOTFOUNTERR, "key not found"},
      {SAR_CERTNOTFOUNTERR, "certificate not found"},
      {SAR_NOTEXPORTERR, "not exportable"},
      {SAR_DECRYPTPADERR, "decryption padding error"},
      {SAR_MACLENERR, "MAC length error"},
      {SAR_BUFFER_TOO_SMALL, "buffer too small"},
      {SAR_KEYINFOTYPEERR, "key information type error"},
      {SAR_NOT_EVENTERR, "no event"},
      {SAR_DEVICE_REMOVED, "the device was removed"},
      {SAR_PIN_INCORRECT, "the PIN is incorrect"},
      {SAR_PIN_LOCKED, "the PIN is locked"},
      {SAR_PIN_INVALID, "the PIN is invalid"},
      {SAR_PIN_LEN_RANGE, "the PIN length is out of range"},
      {SAR_USER_ALREADY_LOGGED_IN, "the user is already logged in"},
      {SAR_USER_PIN_NOT_INITIALIZED, "the user PIN is not initialised"},
      {SAR_USER_TYPE_INVALID, "invalid PIN type"},
      {SAR_APPLICATION_NAME_INVALID, "invalid application"},
      {SAR_APPLICATION_EXISTS, "the application exists already"},
      {SAR_USER_NOT_LOGGED_IN, "the user is not logged in"},
      {SAR_APPLICATION_NOT_EXISTS, "no such application"},
      {SAR_FILE_ALREADY_EXIST, "the file exists already"},
      {SAR_NO_ROOM, "no room left on the token"},
      {SAR_FILE_NOT_EXIST, "no such file"},
      {SAR_MUTEX_FAILED, "the library's cross-process mutex could not be had"},
  };
  return words;
}

std::string Code(ULONG result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

} // namespace

// Tries the most specific reading first: a listed code, then a token status wrapped in a result,
// then the bare number. Each failure text includes the full code.
std::string ResultText(ULONG result) {
  if (result == SAR_OK) return "OK";
  const auto& words = ResultWords();
  if (auto it = words.find(result); it != words.end()) {
    return std::string(it->second) + " (" + Code(result) + ")";
  }
  // Listed codes share this 0x0A00 prefix, so the exact lookup has to come first; otherwise
  // 0x0A000024 would be shown as a raw status instead of an incorrect PIN.
  if ((result & 0xFFFF0000u) == 0x0A000000u) {
    char status[48];
    std::snprintf(status, sizeof status, "the token answered with status 0x%04X",
                  static_cast<unsigned>(result & 0xFFFF));
    std::string text = status;
    // The low byte of a status carries a standard code.
    if (auto it = words.find(0x0A000000u | (result & 0xFF)); it != words.end()) {
      // For example, 0x0A006324 has status 0x6324 and low byte 0x24, so the lookup of 0x0A000024
      // adds "the PIN is incorrect".
      text += std::string(": ") + it->second;
    }
    return text + " (" + Code(result) + ")";
  }
  return "error " + Code(result);
}

void Check(const std::string& call, ULONG result) {
  if (result != SAR_OK) throw ToolError(call + " failed: " + ResultText(result));
}

std::string FieldText(const char* field, std::size_t size) {
  // The bound matters when the text fills the whole field and leaves no NUL; all size bytes are
  // then taken.
  return std::string(field, strnlen(field, size));
}

std::string Hex(const BYTE* data, std::size_t size) {
  std::string out;
  // Exactly fits a separating space, two digits and the NUL; a longer format needs a larger
  // buffer.
  char byte[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
    out += byte;
  }
  return out;
}

std::vector<std::string> DeviceNames() {
  ULONG size = 0;
  // With no buffer, this call only asks for the size of the list.
  ULONG result = SKF_EnumDev(TRUE, nullptr, &size);
  if (result == SAR_FAIL) return {}; // no token attached
  Check("SKF_EnumDev", result);
  // The library does not compare the size with the list it writes, and a token may be plugged
  // in between the two calls: leave room for the longest list it can make (ten 32-byte names).
  constexpr ULONG kLongestList = 10 * 33 + 1;
  std::string list(std::max(size, kLongestList), '\0');
  result = SKF_EnumDev(TRUE, list.data(), &size);
  if (result == SAR_FAIL) return {}; // gone in between
  Check("SKF_EnumDev", result);
  // The reported size may exceed the buffer, so it can only shorten the list, never extend it.
  list.resize(std::min<std::size_t>(size, list.size()));

  std::vector<std::string> names;
  // An empty name marks the end. "A\0BC\0\0" gives "A" at 0 and "BC" at 2, then stops at the NUL
  // at 5.
  for (std::size_t at = 0; at < list.size() && list[at] != '\0';) {
    std::size_t end = list.find('\0', at);
    // An unterminated last name runs to the end of the list, and the next position then ends the
    // loop.
    if (end == std::string::npos) end = list.size();
    names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

Device::Device(const std::string& name) : name_(name) {
  if (name_.empty()) {
    std::vector<std::string> names = DeviceNames();
    if (names.empty()) throw ToolError("no token found");
    // Stored in the member so that name() reports the token really chosen.
    name_ = names.front();
  }
  ULONG result = SKF_ConnectDev(name_.data(), &handle_);
  // Has to precede Check, which would throw the general text for this code.
  if (result == SAR_UNKNOWNERR) throw ToolError("no token named \"" + name_ + "\"");
  Check("SKF_ConnectDev", result);
}

Device::~Device() {
  // The result is dropped because a destructor must not throw.
  if (handle_ != nullptr) SKF_DisConnectDev(handle_);
}

// A step can demand a failure by passing its code as expected; SAR_OK then counts as a mismatch
// and returns false.
bool DemoContext::call(const std::string& text, ULONG result, ULONG expected) {
  out << "   " << text << "\n      -> " << ResultText(result);
  if (result != SAR_OK && result == expected) out << ", as expected";
  out << "\n";
  return result == expected;
}

void DemoContext::note(const std::string& text) {
  out << "      " << text << "\n";
}

} // namespace skftool
