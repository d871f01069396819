// SPDX-License-Identifier: Apache-2.0
// The C program that checks the SM2, SM3 and SM4 mechanisms against OpenSSL, run on a fresh
// token.
#include "pkcs11_fixture.h"

namespace kavu::test {
namespace {

TEST_F(Pkcs11Test, SmMechanismsAgreeWithOpenSsl) {
  const CommandRun run =
      RunCommand(std::string("'") + KAVU_PKCS11_SM_CHECK + "' '" + kModulePath + "'");
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

} // namespace
} // namespace kavu::test
