// The C program that checks the SM2, SM3 and SM4 mechanisms against OpenSSL, run on a fresh
// token.
#include "pkcs11_fixture.h"

#include <sys/wait.h>

namespace kavu::test {
namespace {

TEST_F(Pkcs11Test, SmMechanismsAgreeWithOpenSsl) {
  const std::string command =
      std::string("'") + KAVU_PKCS11_SM_CHECK + "' '" + kModulePath + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

} // namespace
} // namespace kavu::test
