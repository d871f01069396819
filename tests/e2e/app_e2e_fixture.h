// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of applications, PINs and files: the exported calls against an in-process
// software token on the fake platform, connected and device-authenticated like a program
// that administers a token.
#pragma once

#include "fake_platform.h"
#include "frame/bytes.h"
#include "secret_registry.h"
#include "skf.h"
#include "skf/application_table.h"
#include "skf/pin_failure.h"
#include "softtoken_harness.h"
#include "transport/token_device.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavu::test {

inline constexpr char kAdminPin[] = "admin-1234";
inline constexpr char kUserPin[] = "user-5678";

// n bytes of a fixed, uneven pattern; `seed` gives another one of the same kind.
inline Bytes Pattern(std::size_t n, std::uint8_t seed = 3) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

// The record keeps the token's two identifier bytes with the first one high; the token reads
// them least significant first.
inline std::uint16_t TokenId(std::uint16_t recorded) {
  return static_cast<std::uint16_t>((recorded >> 8) | (recorded << 8));
}

class TokenE2eTest : public ::testing::Test {
protected:
  TokenE2eTest() : tokens(*fake) {
    ResetState();
    tokens.insert('E');
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("SOFT-E"), &device), SAR_OK);
    EXPECT_EQ(ExterAuth(device, nullptr), 1);
  }
  ~TokenE2eTest() override {
    for (HAPPLICATION app : apps_)
      SKF_CloseApplication(app);
    if (device != nullptr) SKF_DisConnectDev(device);
    ResetState();
  }

  static void ResetState() {
    transport::ResetTransportState();
    skf::ResetApplicationTable();
    skf::pinFailure = {};
  }

  // A new application with the fixture's PINs; closed after the test.
  HAPPLICATION Create(const char* name = "APP", ULONG adminRetries = 5, ULONG userRetries = 3,
                      ULONG createFileRights = SECURE_ANYONE_ACCOUNT) {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(device, const_cast<char*>(name), const_cast<char*>(kAdminPin),
                                    adminRetries, const_cast<char*>(kUserPin), userRetries,
                                    createFileRights, &app),
              SAR_OK);
    Keep(app);
    return app;
  }
  HAPPLICATION Open(const char* name = "APP") {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(device, const_cast<char*>(name), &app), SAR_OK);
    Keep(app);
    return app;
  }
  // The fixture closes `app` after the test.
  void Keep(HAPPLICATION app) {
    if (app != nullptr) apps_.push_back(app);
  }
  // The test closed `app` itself.
  void Forget(HAPPLICATION app) { std::erase(apps_, app); }

  ULONG Verify(HAPPLICATION app, ULONG type, const std::string& pin, ULONG* retries = nullptr) {
    RecordPin(pin); // the wrong ones too: the token never sees those in clear
    return SKF_VerifyPIN(app, type, const_cast<char*>(pin.c_str()), retries);
  }

  // Names of a list in the list form.
  static std::vector<std::string> Names(const char* list, std::size_t size) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < size && list[at] != '\0';) {
      std::string name(list + at);
      at += name.size() + 1;
      names.push_back(std::move(name));
    }
    return names;
  }

  // Token commands (EF 01 sends) with the given INS since the fake last recorded.
  int CommandsSent(std::uint8_t ins) {
    int n = 0;
    for (const ScsiRequest& r : fake->requests) {
      if (r.cdb.size() == 10 && r.cdb[0] == 0xEF && r.cdb[1] == 0x01 && r.cdb[3] == ins) ++n;
    }
    return n;
  }

  FakePlatformScope fake;
  SoftTokenHarness tokens;
  DEVHANDLE device = nullptr;

private:
  std::vector<HAPPLICATION> apps_;
};

} // namespace kavu::test
