// SPDX-License-Identifier: Apache-2.0
// Container and certificate calls on the wire: the identifiers carried back as received, name
// limits, the application table check, certificates cut into 1024-byte import chunks and
// 1536-byte export chunks, and answers that do not match what was asked for.
#include "app_fixture.h"
#include "skf/container_record.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Serve answers both create and open with these two bytes, so a test can look for them in the
// commands that follow.
const Bytes kContainerId = {0x9A, 0x5C};

// Reads a 16-bit value with its low byte first, so the bytes 00 04 give 0x0400, or 1024. There is
// no bounds check: at + 1 must lie inside data.
std::uint16_t U16At(const Bytes& data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

// The full text for a missing argument, with its trailing space and newline. The close test
// compares it as a whole message, so each character counts.
std::string NullMessage(const std::string& name) {
  return name + ", warning!! input pointer parameter is NULL, return!! \n";
}

// A token that opens the application with kAppId, hands out kContainerId for containers and
// serves one certificate for export.
class ContainerWireTest : public AppWireTest {
protected:
  // The application is opened before Serve takes over the token's answers. Clearing afterwards
  // lets a test count its own commands from index 0.
  ContainerWireTest() {
    app = Open();
    token->answer = [this](const WireCommand& c) { return Serve(c); };
    ClearCommands();
  }
  // Runs before the base fixture is torn down and closes what Create handed out. Handles that a
  // test gets straight from SKF_OpenContainer or SKF_CreateContainer are not in the list, so the
  // test closes those itself.
  ~ContainerWireTest() override {
    for (HCONTAINER container : containers_)
      SKF_CloseContainer(container);
  }

  // Plays the token: picks the answer by instruction byte. Tests that need a refusal or odd data
  // replace token->answer, and may still pass other commands on to this method.
  Bytes Serve(const WireCommand& c) {
    switch (c.ins()) {
    case 0x26:
      // The application id sits at bytes 8 and 9, behind eight zero bytes.
      return Answer(0, {0, 0, 0, 0, 0, 0, 0, 0, kAppId[0], kAppId[1]});
    case 0x40:
    case 0x42:
      return Answer(0, kContainerId);
    // The certificate length goes out in two bytes, low byte first: 2000 is 0x07D0 and is sent as
    // D0 07.
    case 0x3E: {
      auto size = static_cast<std::uint16_t>(certificate.size());
      return Answer(0, {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)});
    }
    // The request holds two 2-byte ids and then the offset at byte 4, while Le gives the count.
    // The slice is not clipped, so offset plus Le must stay within the certificate, as with 3072 +
    // 928 = 4000.
    case 0x4E: {
      auto from = certificate.begin() + U16At(c.data, 4);
      return Answer(0, Bytes(from, from + c.le()));
    }
    // An empty success is enough for import, delete and the type query, where the missing byte
    // reads as type 0.
    default:
      return Answer(0);
    }
  }

  // Creates a container that the fixture closes at the end. A test must not close this handle
  // itself, or the destructor would close it a second time.
  HCONTAINER Create(const char* name = "C") {
    HCONTAINER container = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>(name), &container), SAR_OK);
    containers_.push_back(container);
    return container;
  }

  // The pattern repeats after 256 bytes, so full chunks of 1024 or 1536 bytes hold equal content.
  // That is why the tests compare offsets as well as the bytes.
  void SetCertificate(std::size_t size) {
    certificate.resize(size);
    for (std::size_t i = 0; i < size; ++i)
      certificate[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }

  HAPPLICATION app = nullptr;
  // Serves both directions: the import tests send it, and Serve hands it out for export.
  Bytes certificate;

private:
  std::vector<HCONTAINER> containers_;
};

TEST_F(ContainerWireTest, CreateAndOpenCarryTheIdentifiersBackAsReceived) {
  struct Case {
    const char* call;
    std::uint8_t ins;
  } cases[] = {{"create", 0x40}, {"open", 0x42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ClearCommands();
    HCONTAINER container = nullptr;
    // Create leaves the closing to the fixture, whereas the handle opened directly is closed
    // further down in the loop.
    if (c.ins == 0x40) {
      container = Create("CONT");
    } else {
      ASSERT_EQ(SKF_OpenContainer(app, const_cast<char*>("CONT"), &container), SAR_OK);
    }
    ASSERT_NE(container, nullptr);
    // Starts at a value the token never gives here, so reading 0 later proves that the call wrote
    // the output.
    ULONG type = 99;
    ASSERT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
    BYTE cert[3] = {1, 2, 3};
    ASSERT_EQ(SKF_ImportCertificate(container, TRUE, cert, 3), SAR_OK);
    if (c.ins == 0x42) SKF_CloseContainer(container);

    // The three certificate bytes fit one chunk, hence one 0x3C and one 0x4C. An opened container
    // is already closed at this point, so the list also shows that closing sends nothing.
    ASSERT_THAT(token->insSent(), ElementsAre(c.ins, 0xE6, 0x3C, 0x4C));
    // The header is class, instruction, P1, P2, then Lc and Le, each low byte first. Lc 6 is the
    // 2-byte application id plus four name bytes, and Le 2 asks for the container id.
    EXPECT_EQ(HeaderOf(token->commands[0]), (Bytes{0x80, c.ins, 0, 0, 6, 0, 2, 0}));
    EXPECT_EQ(token->commands[0].data, (Bytes{kAppId[0], kAppId[1], 'C', 'O', 'N', 'T'}));
    // The type query names the container alone.
    EXPECT_EQ(HeaderOf(token->commands[1]), (Bytes{0x80, 0xE6, 0, 0, 2, 0, 1, 0}));
    EXPECT_EQ(token->commands[1].data, kContainerId);
    EXPECT_EQ(type, 0u); // a success without the type byte reads as empty
    // The address of the certificate commands: application id, then container id.
    const Bytes begin = token->commands[2].data;
    // After the ids come the flag byte 1 for TRUE and the length 3, low byte first, followed by
    // two zero bytes.
    EXPECT_EQ(begin,
              (Bytes{kAppId[0], kAppId[1], kContainerId[0], kContainerId[1], 1, 3, 0, 0, 0}));
  }
}

TEST_F(ContainerWireTest, TheTypeByteIsZeroExtended) {
  HCONTAINER container = Create();
  for (std::uint8_t value : {0x00, 0x01, 0x02, 0xFF}) {
    token->answer = [&](const WireCommand&) { return Answer(0, {value}); };
    // All four bytes are preset to non-zero values, so a call that stored just the low byte would
    // leave 0xDEADBE00 and fail. The value 0xFF also catches sign extension, which would give
    // 0xFFFFFFFF.
    ULONG type = 0xDEADBEEF;
    EXPECT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
    EXPECT_EQ(type, value);
    type = 0xDEADBEEF;
    EXPECT_EQ(skf::SKF_GetContainerType_Mutex(container, &type), SAR_OK);
    EXPECT_EQ(type, value);
  }
  // Token status 0x05 comes back as 0x0A000005, and the output keeps its earlier value.
  token->answer = [](const WireCommand&) { return Answer(0x05); };
  ULONG type = 7;
  EXPECT_EQ(SKF_GetContainerType(container, &type), 0x0A000005u);
  EXPECT_EQ(type, 7u);
}

TEST_F(ContainerWireTest, NamesUpTo256BytesAreSentWithoutTerminator) {
  // An empty name is legal, 256 is the longest accepted length and 257 the first one refused.
  struct Case {
    std::size_t length;
    ULONG result;
  } cases[] = {{0, SAR_OK}, {256, SAR_OK}, {257, SAR_INVALIDPARAMERR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'n');
    ClearCommands();
    // Taken before the calls, so that a refused name can be shown to return before a mutex is
    // created.
    const int mutexes = fake->mutexCreates;
    HCONTAINER created = nullptr, opened = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>(name.c_str()), &created), c.result);
    EXPECT_EQ(SKF_OpenContainer(app, const_cast<char*>(name.c_str()), &opened), c.result);
    EXPECT_EQ(SKF_DeleteContainer(app, const_cast<char*>(name.c_str())), c.result);
    // These handles are not tracked by the fixture. For the refused length both are still null,
    // and closing them merely returns an error.
    SKF_CloseContainer(created);
    SKF_CloseContainer(opened);
    if (c.result != SAR_OK) {
      EXPECT_TRUE(token->commands.empty());
      EXPECT_EQ(fake->mutexCreates, mutexes);
      const std::string debug = fake->allDebug();
      for (const char* call : {"SKF_CreateContainer", "SKF_OpenContainer", "SKF_DeleteContainer"})
        EXPECT_THAT(debug, HasSubstr(NullMessage(call)));
      continue;
    }
    ASSERT_THAT(token->insSent(), ElementsAre(0x40, 0x42, 0x48));
    Bytes expected = kAppId;
    expected.insert(expected.end(), name.begin(), name.end());
    for (const WireCommand& command : token->commands) {
      // The extra 2 is the application id. At 256 name bytes Lc is 258, so both of its length
      // bytes are in use.
      EXPECT_EQ(command.lc(), c.length + 2);
      EXPECT_EQ(command.data, expected);
    }
    EXPECT_EQ(token->commands[2].le(), 0);
  }
}

TEST_F(ContainerWireTest, MissingArgumentsGiveTheMessageAndSendNothing) {
  HCONTAINER container = Create();
  ClearCommands();
  HCONTAINER out = nullptr;
  ULONG value = 0;
  BYTE buffer[4] = {};
  const int mutexes = fake->mutexCreates;
  // Each entry leaves out one required argument and keeps the others valid, so the refusal can be
  // traced to that argument.
  struct Case {
    const char* name;
    std::function<ULONG()> call;
  } cases[] = {
      {"SKF_CreateContainer", [&] { return SKF_CreateContainer(nullptr, (LPSTR) "C", &out); }},
      {"SKF_CreateContainer", [&] { return SKF_CreateContainer(app, nullptr, &out); }},
      {"SKF_CreateContainer", [&] { return SKF_CreateContainer(app, (LPSTR) "C", nullptr); }},
      {"SKF_OpenContainer", [&] { return SKF_OpenContainer(app, (LPSTR) "C", nullptr); }},
      {"SKF_DeleteContainer", [&] { return SKF_DeleteContainer(app, nullptr); }},
      {"SKF_EnumContainer", [&] { return SKF_EnumContainer(nullptr, nullptr, &value); }},
      {"SKF_GetContainerType", [&] { return SKF_GetContainerType(container, nullptr); }},
      {"SKF_GetContainerType", [&] { return SKF_GetContainerType(nullptr, &value); }},
      {"SKF_ImportCertificate", [&] { return SKF_ImportCertificate(container, 1, nullptr, 4); }},
      {"SKF_ImportCertificate", [&] { return SKF_ImportCertificate(nullptr, 1, buffer, 4); }},
      {"SKF_ExportCertificate", [&] { return SKF_ExportCertificate(nullptr, 1, buffer, &value); }},
      {"SKF_GetContainerType_Mutex",
       [&] { return skf::SKF_GetContainerType_Mutex(container, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several entries share a function name. Without this, the message from an earlier entry could
    // satisfy the check for a later one.
    fake->debugMessages.clear();
    EXPECT_EQ(c.call(), SAR_INVALIDPARAMERR);
    EXPECT_THAT(fake->allDebug(), HasSubstr(NullMessage(c.name)));
  }
  // Checked once after the loop, which covers all the calls above together.
  EXPECT_TRUE(token->commands.empty());
  EXPECT_EQ(fake->mutexCreates, mutexes);
}

TEST_F(ContainerWireTest, CloseTracesItsEntryEvenForANullHandle) {
  EXPECT_EQ(SKF_CloseContainer(nullptr), SAR_INVALIDPARAMERR);
  // The entry trace comes first and the null message second; the order is part of the check.
  EXPECT_THAT(fake->debugMessages,
              ElementsAre("SKF_CloseContainer\n", NullMessage("SKF_CloseContainer")));

  // Opened directly and not through Create, because this test closes the handle itself.
  HCONTAINER container = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app, const_cast<char*>("C"), &container), SAR_OK);
  ClearCommands();
  EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
  EXPECT_THAT(fake->debugMessages, ElementsAre("SKF_CloseContainer\n"));
  EXPECT_TRUE(token->commands.empty());
  EXPECT_EQ(fake->openMutexHandles(), 0);
}

TEST_F(ContainerWireTest, AClosedApplicationIsRefusedButItsContainersStillReachTheToken) {
  HCONTAINER container = Create();
  Forget(app);
  ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
  ClearCommands();

  HCONTAINER out = nullptr;
  ULONG size = 0;
  // The same out variable serves create and open, so one check for null below covers both.
  EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>("C"), &out), SAR_APPLICATION_NAME_INVALID);
  EXPECT_EQ(SKF_OpenContainer(app, const_cast<char*>("C"), &out), SAR_APPLICATION_NAME_INVALID);
  EXPECT_EQ(SKF_DeleteContainer(app, const_cast<char*>("C")), SAR_APPLICATION_NAME_INVALID);
  EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_APPLICATION_NAME_INVALID);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(token->commands.empty());
  EXPECT_EQ(fake->openMutexHandles(), 0);

  // A container handle obtained earlier stays usable: its type query still goes out after the
  // application handle has been refused four times.
  ULONG type = 0;
  EXPECT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
  EXPECT_THAT(token->insSent(), ElementsAre(0xE6));
}

TEST_F(ContainerWireTest, ARefusedCreateOrOpenGivesNoHandle) {
  token->answer = [](const WireCommand&) { return Answer(0x2F); };
  HCONTAINER out = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>("C"), &out), 0x0A00002Fu);
  EXPECT_EQ(SKF_OpenContainer(app, const_cast<char*>("C"), &out), 0x0A00002Fu);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ContainerWireTest, EnumerateCopiesTheListOrReportsItsSize) {
  const Bytes list = {'A', 0, 'B', 'C', 0, 0};
  token->answer = [&](const WireCommand&) { return Answer(0, list); };

  EXPECT_EQ(SKF_EnumContainer(app, nullptr, nullptr), SAR_OK);
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, list.size());
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  size = 1; // not consulted
  EXPECT_EQ(SKF_EnumContainer(app, buffer, &size), SAR_OK);
  EXPECT_EQ(size, list.size());
  EXPECT_EQ(Bytes(buffer, buffer + list.size()), list);
  EXPECT_EQ(buffer[list.size()], 'x');

  ASSERT_EQ(token->commands.size(), 3u);
  for (const WireCommand& c : token->commands) {
    EXPECT_EQ(HeaderOf(c), (Bytes{0x80, 0x46, 0, 0, 2, 0, 0x00, 0x04}));
    EXPECT_EQ(c.data, kAppId);
  }

  // An answer without its final NULs goes out with them, inside the size reported.
  for (const Bytes& cut : {Bytes{'A', 0, 'B', 'C', 0}, Bytes{'A', 0, 'B', 'C'}}) {
    token->answer = [&](const WireCommand&) { return Answer(0, cut); };
    size = 0;
    EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, list.size());
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(SKF_EnumContainer(app, buffer, &size), SAR_OK);
    EXPECT_EQ(size, list.size());
    EXPECT_EQ(Bytes(buffer, buffer + list.size()), list);
    EXPECT_EQ(buffer[list.size()], 'x');
  }

  // A refusal leaves both outputs as they were.
  token->answer = [](const WireCommand&) { return Answer(0x2E); };
  size = 77;
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(SKF_EnumContainer(app, buffer, &size), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(buffer[0], 'x');
}

TEST_F(ContainerWireTest, ImportCutsTheCertificateInto1024ByteChunks) {
  HCONTAINER container = Create();
  struct Chunk {
    std::uint16_t offset;
    std::uint16_t length;
  };
  // The last chunk carries the remainder: 3000 = 1024 + 1024 + 952. A length of 0 sends the
  // opening command and no chunks.
  struct Case {
    std::uint32_t length;
    std::vector<Chunk> chunks;
  } cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {1024, {{0, 1024}}},
      {1025, {{0, 1024}, {1024, 1}}},
      {3000, {{0, 1024}, {1024, 1024}, {2048, 952}}},
      {65535, {}}, // checked by count below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SetCertificate(c.length);
    ClearCommands();
    // An empty vector may return a null data pointer, and import refuses null, so the zero-length
    // case needs a real address.
    BYTE none = 0;
    BYTE* bytes = c.length == 0 ? &none : certificate.data();
    ASSERT_EQ(SKF_ImportCertificate(container, FALSE, bytes, c.length), SAR_OK);

    const WireCommand& begin = token->commands.at(0);
    EXPECT_EQ(HeaderOf(begin), (Bytes{0x80, 0x3C, 0, 0, 9, 0, 0, 0}));
    EXPECT_EQ(begin.data, (Bytes{kAppId[0], kAppId[1], kContainerId[0], kContainerId[1], 0,
                                 static_cast<std::uint8_t>(c.length),
                                 static_cast<std::uint8_t>(c.length >> 8), 0, 0}));
    std::vector<WireCommand> sent = token->withIns(0x4C);
    // The opening command and the chunks are the whole exchange; no closing command follows.
    EXPECT_EQ(sent.size() + 1, token->commands.size());
    // 65535 = 63 * 1024 + 1023, which makes 64 chunks with the last one at offset 64512.
    if (c.length == 65535) {
      EXPECT_EQ(sent.size(), 64u);
      EXPECT_EQ(U16At(sent.back().data, 5), 63 * 1024);
    } else {
      ASSERT_EQ(sent.size(), c.chunks.size());
    }
    Bytes reassembled;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const WireCommand& chunk = sent[i];
      // A chunk starts with 9 bytes: application id, container id, flag, offset at 5 and length at
      // 7. The certificate bytes follow, so a full chunk has Lc 1033.
      std::uint16_t offset = U16At(chunk.data, 5);
      std::uint16_t length = U16At(chunk.data, 7);
      if (i < c.chunks.size()) {
        EXPECT_EQ(offset, c.chunks[i].offset);
        EXPECT_EQ(length, c.chunks[i].length);
      }
      EXPECT_EQ(chunk.lc(), length + 9);
      EXPECT_EQ(Bytes(chunk.data.begin(), chunk.data.begin() + 5),
                (Bytes{kAppId[0], kAppId[1], kContainerId[0], kContainerId[1], 0}));
      // The offset must equal the bytes gathered so far, which rules out gaps, overlaps and
      // reordering.
      EXPECT_EQ(offset, reassembled.size());
      reassembled.insert(reassembled.end(), chunk.data.begin() + 9, chunk.data.end());
    }
    EXPECT_EQ(reassembled, certificate);
  }
}

TEST_F(ContainerWireTest, ImportStopsAtTheFirstRefusal) {
  HCONTAINER container = Create();
  SetCertificate(3000);
  // Index 0 is the opening command and index 2 the second chunk. A complete import of 3000 bytes
  // would take four commands, so three shows that the last chunk was held back.
  struct Case {
    std::size_t refused; // index of the refused command
    std::size_t sent;
  } cases[] = {{0, 1}, {2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    ClearCommands();
    token->answer = [&](const WireCommand&) {
      // Works because the token records a command before it asks for the answer, so size minus one
      // is the index of the current command.
      return token->commands.size() - 1 == c.refused ? Answer(0x2D) : Answer(0);
    };
    EXPECT_EQ(SKF_ImportCertificate(container, TRUE, certificate.data(), 3000),
              SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(token->commands.size(), c.sent);
  }
}

TEST_F(ContainerWireTest, ACertificateBeyondSixteenBitOffsetsIsRefusedBeforeSending) {
  HCONTAINER container = Create();
  ClearCommands();
  // One byte more than the largest length the chunk test accepts; 65536 no longer fits in 16 bits.
  SetCertificate(65536);
  EXPECT_EQ(SKF_ImportCertificate(container, TRUE, certificate.data(), 65536), SAR_INDATALENERR);
  EXPECT_TRUE(token->commands.empty());
  EXPECT_EQ(fake->openMutexHandles(), 0);
}

TEST_F(ContainerWireTest, ExportReadsTheCertificateIn1536ByteChunks) {
  HCONTAINER container = Create();
  struct Case {
    std::size_t length;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> reads; // offset, Le
  } cases[] = {
      {0, {}},
      {100, {{0, 100}}},
      {1536, {{0, 1536}}},
      {1537, {{0, 1536}, {1536, 1}}},
      {4000, {{0, 1536}, {1536, 1536}, {3072, 928}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SetCertificate(c.length);
    ClearCommands();
    // The eight spare bytes act as a guard: the first one after the certificate must keep 0xEE.
    Bytes out(c.length + 8, 0xEE);
    ULONG length = 0xFFFF;
    ASSERT_EQ(SKF_ExportCertificate(container, TRUE, out.data(), &length), SAR_OK);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.length)), certificate);
    EXPECT_EQ(out[c.length], 0xEE);

    ASSERT_EQ(token->commands.at(0).ins(), 0x3E);
    // For export the flag travels in P1 and not in the data, which holds just the two ids.
    EXPECT_EQ(HeaderOf(token->commands[0]), (Bytes{0x80, 0x3E, 1, 0, 4, 0, 0, 0}));
    EXPECT_EQ(token->commands[0].data,
              (Bytes{kAppId[0], kAppId[1], kContainerId[0], kContainerId[1]}));
    std::vector<std::pair<std::uint16_t, std::uint16_t>> reads;
    for (const WireCommand& chunk : token->withIns(0x4E)) {
      EXPECT_EQ(chunk.p1(), 1);
      EXPECT_EQ(chunk.lc(), 6);
      // Each pair is the offset from the data and the count from Le, so 4000 bytes give reads of
      // 1536, 1536 and 928. An empty certificate gives none.
      reads.emplace_back(U16At(chunk.data, 4), chunk.le());
    }
    EXPECT_EQ(reads, c.reads);
  }
}

TEST_F(ContainerWireTest, ExportSizeQueriesAndFailures) {
  HCONTAINER container = Create();
  SetCertificate(2000);

  // A NULL buffer asks for the length only; the flag's low byte goes in P1.
  ClearCommands();
  ULONG length = 0;
  EXPECT_EQ(SKF_ExportCertificate(container, 0x100, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 2000u);
  ASSERT_THAT(token->insSent(), ElementsAre(0x3E));
  EXPECT_EQ(token->commands[0].p1(), 0);

  // A refused length query reports length 0 and its own result.
  token->answer = [](const WireCommand&) { return Answer(0x1C); };
  ClearCommands();
  Bytes out(16, 0xEE);
  length = 55;
  EXPECT_EQ(SKF_ExportCertificate(container, TRUE, out.data(), &length), SAR_CERTNOTFOUNTERR);
  EXPECT_EQ(length, 0u);
  EXPECT_THAT(token->insSent(), ElementsAre(0x3E));

  // A chunk shorter than asked for, or refused, ends the transfer.
  struct Case {
    std::function<Bytes(const WireCommand&)> chunkAnswer;
    ULONG result;
  } cases[] = {
      {[](const WireCommand& c) { return Answer(0, Bytes(c.le() - 1, 0)); }, SAR_READFILEERR},
      {[](const WireCommand&) { return Answer(0x0A); }, 0x0A00000Au},
  };
  for (const Case& c : cases) {
    // Only the chunk reads are altered. The length query still goes to Serve and reports 2000,
    // which would normally take two reads.
    token->answer = [&](const WireCommand& command) {
      return command.ins() == 0x4E ? c.chunkAnswer(command) : Serve(command);
    };
    ClearCommands();
    Bytes buffer(2000, 0xEE);
    // The length pointer may be null when a buffer is given.
    EXPECT_EQ(SKF_ExportCertificate(container, TRUE, buffer.data(), nullptr), c.result);
    EXPECT_EQ(token->withIns(0x4E).size(), 1u);
    // The short answer was made of zeros, so 0xEE here shows that none of it was copied out.
    EXPECT_EQ(buffer[0], 0xEE);
  }
}

} // namespace
} // namespace kavu::test
