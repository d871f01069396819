// SPDX-License-Identifier: Apache-2.0
// The firmware dispatch with a family of its own: handler table, transactions, failures.
#include "firmware.h"
#include "store.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace kavu::softtoken {
namespace {

// Registers small handlers with the firmware dispatch and checks what each command leaves in the
// store. The handlers marked kMutating insert a row and then succeed, refuse, throw or run a
// failing statement; the row may stay only after success. Count reads the rows back through the
// same store the handlers wrote to. Registration is tested as well: two handlers for one INS must
// be refused while the Firmware is being built.
std::int64_t Count(Store& store) {
  Statement q = store.prepare("SELECT count(*) FROM note");
  q.step();
  return q.integer(0);
}

void Insert(Context& ctx) {
  ctx.store().prepare("INSERT INTO note(v) VALUES(1)").run();
}

Response AddThenRefuse(Context& ctx, const Command&) {
  Insert(ctx);
  return Response::Error(status::kInvalidParam);
}
Response AddThenThrow(Context& ctx, const Command&) {
  Insert(ctx);
  throw std::runtime_error("handler failed");
}
// The second statement names a table that does not exist, so Ok is not reached; the test expects
// kWriteError and the first insert undone.
Response AddThenStoreFails(Context& ctx, const Command&) {
  Insert(ctx);
  ctx.store().prepare("INSERT INTO missing_table VALUES(1)").run();
  return Response::Ok();
}
Response Add(Context& ctx, const Command&) {
  Insert(ctx);
  return Response::Ok({1, 2, 3});
}
Response DataOnError(Context&, const Command&) {
  return Response{status::kFail, {9, 9}};
}

const Handler kHandlers[] = {
    {.ins = 0x01, .run = AddThenRefuse, .access = Access::kMutating},
    {.ins = 0x02, .run = AddThenThrow, .access = Access::kMutating},
    {.ins = 0x03, .run = AddThenStoreFails, .access = Access::kMutating},
    {.ins = 0x04, .run = Add, .access = Access::kMutating},
    {.ins = 0x05, .run = DataOnError},
};
const char* const kSchema[] = {"CREATE TABLE note(v INTEGER);"};
const Family kNotes{.name = "notes", .handlers = kHandlers, .schema = kSchema};

const Handler kClash[] = {{.ins = 0x03, .run = Add}};
// Shares INS 0x03 with kNotes, so the two families cannot be registered together.
const Family kClashing{.name = "clash", .handlers = kClash};

TEST(SoftTokenDispatch, MutatingCommandsKeepOnlyWhatSucceeded) {
  const Family* families[] = {&kNotes};
  Firmware firmware(families);
  auto store = Store::Open("");
  // Creates the note table, which the inserts and Count need.
  store->migrate(kNotes.name, kNotes.schema);
  VolatileState state;

  // The cases share one store, so rows is a running total: 0 after three undone inserts, 1 after
  // Add, and still 1 after the last handler, which inserts nothing.
  struct Case {
    std::uint8_t ins;
    std::uint16_t status;
    Bytes data;
    std::int64_t rows;
  } cases[] = {
      {0x01, status::kInvalidParam, {}, 0}, {0x02, status::kFail, {}, 0},
      {0x03, status::kWriteError, {}, 0},   {0x04, status::kOk, {1, 2, 3}, 1},
      {0x05, status::kFail, {}, 1}, // data of a refusal are not sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ins));
    Command command;
    command.ins = c.ins;
    Response r = firmware.execute(*store, state, command);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(Count(*store), c.rows);
  }
}

TEST(SoftTokenDispatch, TwoHandlersForOneInsAreRefused) {
  const Family* families[] = {&kNotes, &kClashing};
  EXPECT_THROW(Firmware{families}, std::logic_error);
}

TEST(SoftTokenDispatch, EveryFamilyOfTheBuildRegistersCleanly) {
  Firmware firmware; // throws on a clash between the families of this build
  // Codes the device tests rely on: label, device information, authentication, key change,
  // challenge and initialisation.
  for (std::uint8_t ins : {0x02, 0x04, 0x10, 0x12, 0x50, 0xE4}) {
    EXPECT_NE(firmware.handler(ins), nullptr) << static_cast<int>(ins);
  }
}

} // namespace
} // namespace kavu::softtoken
