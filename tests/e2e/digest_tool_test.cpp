// SPDX-License-Identifier: Apache-2.0
// skf-tool's digest verb against a software token daemon, checked against OpenSSL.
#include "posix_test_support.h"
#include "skf_tool_app_daemon.h"

#include <cstdio>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <sys/wait.h>
#include <vector>
#if __has_include("skf_tool_path.h")
#include "skf_tool_path.h"
#endif

namespace kavu::test {
namespace {

using ::testing::HasSubstr;

#if defined(KAVU_SKF_TOOL_PATH) && defined(KAVU_SOFTTOKEN_PATH)

// Runs the digest verb as a separate program against a token daemon started for each test, and
// compares its exit code and printed line with digests made by OpenSSL. The helpers start the tool
// and give the expected hex; the fixture brings up the daemon before the test body and owns the
// directory for the input file. All of it is built only when the paths of both programs are
// defined.
ToolRun RunTool(const std::string& arguments) {
  return RunProgram(KAVU_SKF_TOOL_PATH, arguments);
}

std::string ReferenceHex(const EVP_MD* md, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr), 1);
  std::string out;
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    out += byte;
  }
  return out;
}

class DigestTool : public ::testing::Test {
protected:
  void SetUp() override {
    std::string seen;
    // ASSERT fails the set-up, so a test body does not run without a daemon.
    ASSERT_TRUE(daemon_.start(KAVU_SOFTTOKEN_PATH, "DIGEST-TOOL", &seen)) << seen;
  }

  ToolTokenDaemon daemon_;
  TempDir dir_;
};

TEST_F(DigestTool, HashesAFileOrStandardInputLikeOpenSsl) {
  // More than one read and one library call's worth of data.
  std::string data;
  for (int i = 0; i < 70000; ++i)
    data += static_cast<char>(i * 31 + 7);
  const std::string file = dir_ / "data.bin";
  // The temporary stream closes at the end of the statement, so the data is in the file before the
  // tool reads it.
  std::ofstream(file, std::ios::binary) << data;

  struct Case {
    const char* option;
    const EVP_MD* md;
  };
  // The empty option shows that SM3 is the default.
  const Case cases[] = {{"", EVP_sm3()},
                        {"--alg sm3", EVP_sm3()},
                        {"-a sha1", EVP_sha1()},
                        {"--alg sha256", EVP_sha256()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ToolRun run = RunTool(std::string("digest ") + c.option + " '" + file + "'");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, ReferenceHex(c.md, data) + "  " + file + "\n");
  }

  // A lone dash and a missing file name both read standard input and print the dash as the name.
  ToolRun run = RunTool("digest --device DIGEST-TOOL - < '" + file + "'");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, ReferenceHex(EVP_sm3(), data) + "  -\n");
  run = RunTool("digest < /dev/null");
  EXPECT_EQ(run.output, ReferenceHex(EVP_sm3(), "") + "  -\n");
}

TEST_F(DigestTool, RefusesWhatItCannotHash) {
  ToolRun run = RunTool("digest --alg md5 /dev/null");
  EXPECT_EQ(run.exitCode, 2) << run.output;
  run = RunTool("digest '" + (dir_ / "missing") + "'");
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr("cannot read " + (dir_ / "missing") + ": No such file"));
  // An unknown device gives 3, apart from the 2 for a bad option or file.
  run = RunTool("digest --device nobody /dev/null");
  EXPECT_EQ(run.exitCode, 3) << run.output;
}

#endif

} // namespace
} // namespace kavu::test
