// SPDX-License-Identifier: Apache-2.0
// Reading the configuration file.
#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <kavu_settings.h>
#include <string_view>
#include <sys/stat.h>

namespace kavu::p11 {
namespace {

// Turns the settings file into a Config: ConfigPath picks the path, LoadConfig walks the lines,
// and Apply hands each value to the check for its key. The constructor has already filled in the
// defaults, so a setting the file leaves out keeps its value, and of two lines with the same key
// the later one wins. The first unknown key or malformed value ends the load, with the lines
// before it already applied.
constexpr const char* kDefaultPath = "/etc/kavu/pkcs11.conf";
constexpr const char* kPathVariable = "KAVU_PKCS11_CONF";
// A PIN's status word reports its tries in four bits.
constexpr CK_ULONG kMaxRetries = 15;

// Views into the line, so that a key in it lives in the one buffer that is wiped.
std::string_view Trim(std::string_view s) {
  const std::size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly 32 hex digits, high digit first: "3f" gives 3 << 4 | 15 = 63. After a bad digit
// the bytes before it are already overwritten.
bool ParseKey(std::string_view text, std::array<std::uint8_t, 16>* key) {
  if (text.size() != 2 * key->size()) return false;
  for (std::size_t i = 0; i < key->size(); ++i) {
    const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*key)[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool ParseRetries(std::string_view text, CK_ULONG* retries) {
  // Two digits at most, so the sum cannot overflow: "07" gives 7, "015" is refused.
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  CK_ULONG n = 0;
  for (char c : text)
    n = n * 10 + static_cast<CK_ULONG>(c - '0');
  if (n == 0 || n > kMaxRetries) return false;
  *retries = n;
  return true;
}

bool Apply(std::string_view key, std::string_view value, Config* config) {
  if (key == "library") {
    if (value.empty()) return false;
    config->library = std::string(value);
    return true;
  }
  if (key == "devauth_key") return ParseKey(value, &config->devAuthKey);
  if (key == "token_label") {
    if (value == "auto")
      config->tokenLabel = TokenLabel::kAuto;
    else if (value == "application")
      config->tokenLabel = TokenLabel::kApplication;
    else if (value == "device")
      config->tokenLabel = TokenLabel::kDevice;
    else
      return false;
    return true;
  }
  if (key == "so_pin_retries") return ParseRetries(value, &config->soPinRetries);
  if (key == "user_pin_retries") return ParseRetries(value, &config->userPinRetries);
  return false;
}

} // namespace

Config::Config() {
  std::copy(std::begin(settings::kDefaultDevAuthKey), std::end(settings::kDefaultDevAuthKey),
            devAuthKey.begin());
}

Config::~Config() {
  OPENSSL_cleanse(devAuthKey.data(), devAuthKey.size());
}

std::string ConfigPath() {
  const char* path = secure_getenv(kPathVariable);
  return path != nullptr && *path != '\0' ? path : kDefaultPath;
}

CK_RV LoadConfig(const std::string& path, Config* config) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Compared as text, so a variable naming the default path also gets the defaults when the file
    // is missing.
    return errno == ENOENT && path == kDefaultPath ? CKR_OK : CKR_GENERAL_ERROR;
  }
  std::ifstream in(path);
  if (!in) return CKR_GENERAL_ERROR;
  std::string line;
  bool good = true;
  while (good && std::getline(in, line)) {
    // Without a '#', find returns npos and the whole line stays. "library = a.so # x" yields key
    // "library" and value "a.so".
    const std::string_view text = Trim(std::string_view(line).substr(0, line.find('#')));
    const std::size_t equals = text.find('=');
    good = text.empty() ||
           (equals != std::string_view::npos &&
            Apply(Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)), config));
    // A refused line is wiped too, because good is tested only at the next turn.
    OPENSSL_cleanse(line.data(), line.size());
  }
  if (!good) return CKR_GENERAL_ERROR;
  // Reaching the end of the file sets failbit as well, so only bad() marks a read error.
  return in.bad() ? CKR_GENERAL_ERROR : CKR_OK;
}

} // namespace kavu::p11
