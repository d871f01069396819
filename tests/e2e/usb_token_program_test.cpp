// SPDX-License-Identifier: Apache-2.0
// The kavu-usb-token program's own answers before it reaches a USB controller: usage errors
// end with status 2 and say what is wrong, a gadget that cannot be opened with status 1.
#include "skf_tool_app_daemon.h"

#include <gtest/gtest.h>

namespace kavu::test {
namespace {

TEST(UsbTokenProgram, RefusesWhatItCannotServe) {
#ifndef KAVU_USB_TOKEN_PATH
  GTEST_SKIP() << "kavu-usb-token is not built";
#else
  struct Case {
    const char* arguments;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"", 2, "--ffs is required"},
      {"--ffs /nonexistent --vendor NINECHARS", 2, "--vendor: at most 8 characters"},
      {"--ffs /nonexistent --units cdrom,floppy", 2, "unknown unit 'floppy'"},
      {"--ffs /nonexistent --disk-size 1000", 2, "not a multiple of 512"},
      {"--ffs /nonexistent --disk-size 256", 2, "--disk-size"},
      {"--ffs /nonexistent/functionfs", 1, "cannot open /nonexistent/functionfs/ep0"},
      {"--help", 0, "--units"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolRun run = RunProgram(KAVU_USB_TOKEN_PATH, c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
#endif
}

} // namespace
} // namespace kavu::test
