// SPDX-License-Identifier: Apache-2.0
// Choosing among several tokens: two software token daemons in the drive table. A verb that
// changes something refuses to guess and lists the tokens; --label and --serial select one; a
// verb that only reads takes the first and says so on standard error.
#include "posix_test_support.h"
#include "skf_tool_app_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#if __has_include("skf_tool_path.h")
#include "skf_tool_path.h"
#endif

namespace kavu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

#if defined(KAVU_SKF_TOOL_PATH) && defined(KAVU_SOFTTOKEN_PATH)

// Two daemons share one drive table as E and F. Members are destroyed in reverse order, so the
// drive table setting goes before the daemons it points to.
class SkfToolTwoTokens : public ::testing::Test {
protected:
  void SetUp() override {
    std::string seen;
    ASSERT_TRUE(
        front_.start(KAVU_SOFTTOKEN_PATH, "TOKEN-FRONT", &seen, {"--label", "front door"}, false))
        << seen;
    ASSERT_TRUE(
        back_.start(KAVU_SOFTTOKEN_PATH, "TOKEN-BACK", &seen, {"--label", "back door"}, false))
        << seen;
    // The value needs both socket paths, so it is built after both daemons have started; the
    // pointer lets the setting be made here and not when the fixture is constructed.
    drives_ = std::make_unique<ScopedEnv>(
        "KAVU_SKF_DRIVES", ("E=unix:" + front_.socket() + ",F=unix:" + back_.socket()).c_str());
  }

  // A wrong exit code is recorded without stopping the test, so the caller still gets both streams
  // to check and the later steps still run.
  SplitRun Tool(int exitCode, const std::string& arguments) {
    SplitRun run = RunProgramSplit(KAVU_SKF_TOOL_PATH, arguments);
    EXPECT_EQ(run.exitCode, exitCode) << "skf-tool " << arguments << "\n"
                                      << run.output << run.errors;
    return run;
  }

  ToolTokenDaemon front_, back_;
  std::unique_ptr<ScopedEnv> drives_;
};

TEST_F(SkfToolTwoTokens, ChangesNeedAChoiceThatLabelAndSerialMake) {
  SplitRun list = Tool(0, "list --json");
  EXPECT_THAT(list.output, HasSubstr("{\"drive\":\"E:\",\"name\":\"TOKEN-FRONT\",\"label\":"
                                     "\"front door\",\"serial\":\"TOKEN-FRONT\"}"));
  EXPECT_THAT(list.output, HasSubstr("{\"drive\":\"F:\",\"name\":\"TOKEN-BACK\",\"label\":"
                                     "\"back door\",\"serial\":\"TOKEN-BACK\"}"));

  // No choice: nothing is created or deleted, and both tokens are named.
  for (const char* verb :
       {"app create WALLET --admin-pin a1 --user-pin u1", "app delete WALLET", "set-label shed"}) {
    SCOPED_TRACE(verb);
    // A missing choice counts as a usage error, hence 2. That nothing changed shows further down:
    // WALLET can still be created, and both old labels still select their tokens.
    SplitRun run = Tool(2, verb);
    EXPECT_THAT(run.errors, HasSubstr("2 tokens are present"));
    EXPECT_THAT(run.errors, HasSubstr("TOKEN-FRONT (label \"front door\", serial TOKEN-FRONT)"));
    EXPECT_THAT(run.errors, HasSubstr("TOKEN-BACK (label \"back door\", serial TOKEN-BACK)"));
  }

  Tool(0, "app create WALLET --label 'back door' --admin-pin a1 --user-pin u1");
  EXPECT_EQ(Tool(0, "app list --serial TOKEN-BACK").output, "WALLET\n");
  EXPECT_THAT(Tool(0, "app list --serial TOKEN-FRONT").output,
              HasSubstr("No application on TOKEN-FRONT."));
  // Several selectors may be given together as long as they agree on one token.
  EXPECT_THAT(Tool(0, "app list --label 'front door' -d TOKEN-FRONT").output,
              HasSubstr("No application on TOKEN-FRONT."));

  // Choices that find nothing, or more than one.
  SplitRun none = Tool(3, "app delete WALLET --label attic");
  EXPECT_THAT(none.errors, HasSubstr("no token labelled \"attic\"; tokens present:"));
  // Both selectors match a token, but not the same one. They must hold together, so this is "not
  // found" (3) and not a choice between two.
  Tool(3, "app delete WALLET --serial TOKEN-BACK --label 'front door'");
  // The relabelling goes by serial, because after it the label fits both tokens. A label with two
  // matches gives 2, where one with no match gave 3.
  Tool(0, "set-label --serial TOKEN-FRONT same");
  Tool(0, "set-label --serial TOKEN-BACK same");
  SplitRun both = Tool(2, "app delete WALLET --label same");
  EXPECT_THAT(both.errors, HasSubstr("2 tokens labelled \"same\""));

  // WALLET is on TOKEN-BACK, so deleting it from the other token fails. The next line succeeding
  // shows that no refused delete above had removed it.
  Tool(3, "app delete WALLET --serial TOKEN-FRONT");
  Tool(0, "app delete WALLET --serial TOKEN-BACK");
  EXPECT_THAT(Tool(0, "app list --serial TOKEN-BACK").output, HasSubstr("No application"));
}

TEST_F(SkfToolTwoTokens, AReadingVerbTakesTheFirstAndSaysSoOnStandardError) {
  SplitRun list = Tool(0, "list --json");
  // The first name is read from the list, so the test does not depend on which drive the tool puts
  // first. The 8 used below is the length of the searched text, up to the opening quote of the
  // value.
  const std::size_t at = list.output.find("\"name\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string first = list.output.substr(at + 8, list.output.find('"', at + 8) - (at + 8));

  SplitRun info = Tool(0, "info --json");
  EXPECT_THAT(info.output, HasSubstr("{\"name\":\"" + first + "\""));
  EXPECT_THAT(info.errors, HasSubstr("2 tokens are present; using the first, " + first));
  // Standard output is the JSON alone.
  EXPECT_EQ(info.output.front(), '{');
  // The one newline is the last character, so the notice about the choice cannot have slipped into
  // this stream.
  EXPECT_EQ(info.output.find('\n'), info.output.size() - 1);

  // With -q the notice is dropped; in the next line an explicit serial leaves no choice to report.
  EXPECT_THAT(Tool(0, "-q info --json").errors, IsEmpty());
  EXPECT_THAT(Tool(0, "app list --json --serial TOKEN-BACK").errors, Not(HasSubstr("using")));
}

#endif

} // namespace
} // namespace kavu::test
