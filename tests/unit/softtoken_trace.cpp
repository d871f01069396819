// SPDX-License-Identifier: Apache-2.0
// The lines of the software token's trace (serve --trace): commands by the names the library's
// trace gives them, secrets as their length, and every line short enough for one pipe write.
#include "firmware.h"
#include "trace.h"

#include <gtest/gtest.h>
#include <regex>

namespace kavu::softtoken {
namespace {

Response Nothing(Context&, const Command&) {
  return Response::Ok();
}

const Handler kHandlers[] = {
    {.ins = 0x18, .run = Nothing, .secrets = {.data = "pin response", .from = 2}},
    {.ins = 0x0F, .run = Nothing},
    {.ins = 0x34, .run = Nothing},
};
const Family kFamily{.name = "family", .handlers = kHandlers};

std::vector<std::string> Lines(const Command& command, const Response& response) {
  const Handler* handler = nullptr;
  for (const Handler& h : kHandlers) {
    if (h.ins == command.ins) handler = &h;
  }
  const Family* family = handler != nullptr ? &kFamily : nullptr;
  return TraceLines(Executed{command, handler, family, response, std::chrono::microseconds(1500)});
}

TEST(SoftTokenTrace, CommandsGoByTheLibrarysNames) {
  Command verify{.ins = 0x18, .p2 = 1, .data = Bytes(18, 0xA5)};
  verify.data[0] = 0x12;
  verify.data[1] = 0x34;
  EXPECT_EQ(Lines(verify, Response::Error(0x0224)),
            (std::vector<std::string>{
                ">> 80 18 00 01 Lc=18 Le=0 (verify PIN) data=1234 <pin response 16 bytes>",
                "<< SW=0224 in 1.500 ms"}));
  const Command unknown{.ins = 0x99, .data = {1, 2}};
  EXPECT_EQ(Lines(unknown, Response::Error(0x0003))[0],
            ">> 80 99 00 00 Lc=2 Le=0 (unknown instruction) data=<data 2 bytes>");
}

// The longest command and a long answer: one write below PIPE_BUF each, which a pipe shared by
// several processes keeps whole, saying how many bytes it leaves out.
TEST(SoftTokenTrace, LongCommandsAndAnswersStayBelowPipeBuf) {
  const Command randXn{.ins = 0x0F, .data = Bytes(3992, 0)};
  const std::vector<std::string> command = Lines(randXn, Response::Ok());
  EXPECT_LT(command[0].size() + 1, 4096u);
  EXPECT_TRUE(std::regex_search(command[0], std::regex(R"(\(RandXN\) data=(00){1024}\.\.\.$)")))
      << command[0].substr(0, 100);

  const Command list{.ins = 0x34, .le = 0x3480};
  const std::vector<std::string> answer = Lines(list, Response::Ok(Bytes(3000, 0x41)));
  EXPECT_LT(answer[1].size() + 1, 4096u);
  EXPECT_TRUE(std::regex_match(
      answer[1], std::regex(R"(<< SW=0000 data=(41){1024}\.\.\. \(3000 bytes\) in 1\.500 ms)")))
      << answer[1].substr(0, 100);
}

} // namespace
} // namespace kavu::softtoken
