// SPDX-License-Identifier: Apache-2.0
// The module's settings: a small file of `key = value` lines, read at C_Initialize from
// $KAVU_PKCS11_CONF or /etc/kavu/pkcs11.conf.
#pragma once

#include "p11.h"

#include <array>
#include <string>

namespace kavu::p11 {

enum class TokenLabel {
  kAuto,        // the application name; with the device label when two tokens share a name
  kApplication, // the application name only
  kDevice,      // always the device label, then the application name
};

struct Config {
  std::string library = "libkavuskf.so.0";
  // Device-authentication key for C_InitToken; the default is the build's setting.
  std::array<std::uint8_t, 16> devAuthKey{};
  TokenLabel tokenLabel = TokenLabel::kAuto;
  // Retry counts of the PINs of an application made by C_InitToken.
  CK_ULONG soPinRetries = 10;
  CK_ULONG userPinRetries = 10;

  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();
};

// The default path, or the one in KAVU_PKCS11_CONF (ignored in set-user-ID programs).
std::string ConfigPath();

// Reads the file at `path` into `config`. A missing file at the default path leaves the
// defaults; a missing file named by the environment, an unreadable file or a bad line is
// CKR_GENERAL_ERROR.
CK_RV LoadConfig(const std::string& path, Config* config);

} // namespace kavu::p11
