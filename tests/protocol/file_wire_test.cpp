// SPDX-License-Identifier: Apache-2.0
// File calls on the wire: names in the attribute record and in the commands, reads and writes
// cut into 1024-byte chunks, the offsets the 16-bit field can carry, and untrusted answers.
#include "app_fixture.h"
#include "test_bytes.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads a little-endian 16-bit field: bytes 00 04 give 0x0400, which is 1024. There is no bounds
// check, so data must hold at least at + 2 bytes.
std::uint16_t U16At(const Bytes& data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

// A token holding one file whose byte i is i % 251; reads answer from it.
class FileWireTest : public AppWireTest {
protected:
  // The commands sent while opening the application are dropped here, so a test can count and
  // index commands from its own first call.
  FileWireTest() {
    app = Open();
    ClearCommands();
    SetFileSize(3000);
  }

  // Refills the file and installs the token's answer again. A test that sets its own answer must
  // do so after this call, or it is replaced. The answer looks at content when a command arrives,
  // not when it is installed.
  void SetFileSize(std::uint32_t size) {
    content.resize(size);
    for (std::uint32_t i = 0; i < size; ++i)
      content[i] = static_cast<std::uint8_t>(i % 251);
    token->answer = [this](const WireCommand& c) {
      if (c.ins() == 0x36) {
        // The attribute answer is 12 bytes: file size, read rights and write rights, four bytes
        // each.
        Bytes info = U32(static_cast<std::uint32_t>(content.size()));
        for (Bytes part : {U32(SECURE_ANYONE_ACCOUNT), U32(SECURE_USER_ACCOUNT)}) {
          info.insert(info.end(), part.begin(), part.end());
        }
        return Answer(0, info);
      }
      if (c.ins() == 0x38) {
        // The offset follows the two-byte application identifier. The range from offset to offset
        // + Le has to lie inside content, so this answer relies on the library trimming a read to
        // the reported file size.
        std::size_t offset = U16At(c.data, 2);
        auto from = content.begin() + static_cast<std::ptrdiff_t>(offset);
        return Answer(0, Bytes(from, from + c.le()));
      }
      // Other commands, such as create, delete and write, succeed without data.
      return Answer(0);
    };
  }

  // Offset and Le of every Read file sent.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> Reads() const {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (const WireCommand& c : token->withIns(0x38))
      out.emplace_back(U16At(c.data, 2), c.le());
    return out;
  }

  HAPPLICATION app = nullptr;
  Bytes content;
};

using Read = std::pair<std::uint16_t, std::uint16_t>;

// The create command has a fixed 32-byte name field, so a 40-byte name is cut there and the call
// still succeeds. Delete takes its length from the name and sends all 40 bytes.
TEST_F(FileWireTest, CreateCutsALongNameToItsFieldWhileDeleteSendsItWhole) {
  const std::string name40(40, 'f');
  ASSERT_EQ(SKF_CreateFile(app, const_cast<char*>(name40.c_str()), 3000, SECURE_ANYONE_ACCOUNT,
                           SECURE_USER_ACCOUNT),
            SAR_OK);
  ASSERT_EQ(SKF_CreateFile(app, const_cast<char*>("short"), 16, 1, 0x10), SAR_OK);
  ASSERT_EQ(SKF_DeleteFile(app, const_cast<char*>(name40.c_str())), SAR_OK);
  ASSERT_THAT(token->insSent(), ElementsAre(0x30, 0x30, 0x32));

  const WireCommand& create = token->commands[0];
  // The identifier goes in P1 (second byte received) and P2 (first byte).
  EXPECT_EQ(Bytes(create.header.begin(), create.header.end()),
            (Bytes{0x80, 0x30, kAppId[1], kAppId[0], 0x2C, 0x00, 0x00, 0x00}));
  // 32 name bytes and three 4-byte values make 44, the 0x2C in the header above.
  Bytes expected(32, 'f');
  for (Bytes part : {U32(3000), U32(0xFF), U32(0x10)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(create.data, expected);

  // Five letters are followed by 27 zero bytes, so the values after the name keep their place.
  Bytes shortName = {'s', 'h', 'o', 'r', 't'};
  shortName.resize(32, 0);
  EXPECT_EQ(Bytes(token->commands[1].data.begin(), token->commands[1].data.begin() + 32),
            shortName);

  // The data is the name alone, so the length in the header is 40 itself.
  const WireCommand& remove = token->commands[2];
  EXPECT_EQ(Bytes(remove.header.begin(), remove.header.end()),
            (Bytes{0x80, 0x32, kAppId[1], kAppId[0], 40, 0x00, 0x00, 0x00}));
  EXPECT_EQ(remove.data, Bytes(40, 'f'));
}

TEST_F(FileWireTest, NamesLongerThan48BytesAreRefusedBeforeAnything) {
  const std::string name48(48, 'n'), name49(49, 'n');
  char* longName = const_cast<char*>(name49.c_str());
  FILEATTRIBUTE info{};
  BYTE data[4] = {};
  ULONG length = 0;
  EXPECT_EQ(SKF_CreateFile(app, longName, 1, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteFile(app, longName), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WriteFile(app, longName, 0, data, 4), SAR_INVALIDPARAMERR);
  // Create, delete and write refuse the name before their first debug message, while the two calls
  // below do log a warning. This check therefore has to stand between the two groups.
  EXPECT_TRUE(fake->debugMessages.empty());
  EXPECT_EQ(SKF_GetFileInfo(app, longName, &info), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ReadFile(app, longName, 0, 4, data, &length), SAR_INVALIDPARAMERR);
  EXPECT_THAT(fake->allDebug(), HasSubstr("SKF_GetFileInfo, warning!!"));
  EXPECT_THAT(fake->allDebug(), HasSubstr("SKF_ReadFile, warning!!"));
  EXPECT_TRUE(token->commands.empty());

  // 48 bytes is the longest name accepted, and it goes out as exactly one command.
  EXPECT_EQ(SKF_DeleteFile(app, const_cast<char*>(name48.c_str())), SAR_OK);
  EXPECT_EQ(token->commands.size(), 1u);
}

// A null buffer turns the call into a query. It reports 1024 rather than the 100 bytes asked for,
// and not even the attribute query is sent.
TEST_F(FileWireTest, ReadWithoutABufferOnlyReportsTheChunkSize) {
  ULONG length = 0;
  EXPECT_EQ(SKF_ReadFile(app, const_cast<char*>("f"), 0, 100, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 1024u);
  EXPECT_TRUE(token->commands.empty());
}

// The request is first trimmed to the file size, then cut. Asking for 100 bytes at 950 of a
// 1000-byte file gives one read of 50; 2500 bytes give 1024, 1024 and 452 (0x1C4). A read that
// starts exactly at the end succeeds with length 0.
TEST_F(FileWireTest, ReadsTravelInChunksOf1024Bytes) {
  struct Case {
    std::uint32_t fileSize, offset, size;
    std::vector<Read> reads;
    ULONG length;
  } cases[] = {
      {3000, 0, 2500, {{0, 0x400}, {1024, 0x400}, {2048, 0x1C4}}, 2500},
      {3000, 0, 3000, {{0, 0x400}, {1024, 0x400}, {2048, 952}}, 3000},
      {1000, 950, 100, {{950, 50}}, 50},
      {1000, 0, 1024, {{0, 1000}}, 1000},
      {1024, 0, 1024, {{0, 0x400}}, 1024},
      {1000, 1000, 10, {}, 0}, // at the end: nothing to read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fileSize << " " << c.offset << " " << c.size);
    SetFileSize(c.fileSize);
    ClearCommands();
    // 0xEE marks bytes the call did not write. The buffer is larger than the longest read, 3000,
    // so out[length] below exists in every case.
    Bytes out(4096, 0xEE);
    ULONG length = 0;
    ASSERT_EQ(SKF_ReadFile(app, const_cast<char*>("data"), c.offset, c.size, out.data(), &length),
              SAR_OK);
    EXPECT_EQ(Reads(), c.reads);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length),
              Bytes(content.begin() + c.offset, content.begin() + c.offset + length));
    // The byte right after the reported length must be untouched, which catches a copy that runs
    // over.
    EXPECT_EQ(out[length], 0xEE);
    // One attribute query first, then only reads, each naming the file after its offset.
    ASSERT_FALSE(token->commands.empty());
    EXPECT_EQ(token->commands[0].ins(), 0x36);
    for (const WireCommand& read : token->withIns(0x38)) {
      // Only six header bytes are compared, because the last two carry Le, which varies by chunk
      // and is already covered by Reads(). The 10 is identifier 2, offset 2, name length 2 and
      // name 4.
      EXPECT_EQ(Bytes(read.header.begin(), read.header.begin() + 6),
                (Bytes{0x80, 0x38, 0x00, 0x00, 10, 0x00}));
      EXPECT_EQ(Bytes(read.data.begin(), read.data.begin() + 2), kAppId);
      EXPECT_EQ(Bytes(read.data.begin() + 4, read.data.end()), (Bytes{4, 0, 'd', 'a', 't', 'a'}));
    }
  }
}

// The whole plan is checked before the first read. In the last case the chunk at 64600 would fit,
// but the next would start at 65624, above 65535, so neither is sent. The attribute query may
// still go out, hence the check on Reads() and not on all commands.
TEST_F(FileWireTest, ReadsThatCannotBeExpressedAreRefusedBeforeAnyChunk) {
  struct Case {
    const char* what;
    std::uint32_t fileSize, offset, size;
  } cases[] = {
      {"offset past the end", 1000, 1001, 1},
      {"offset past 16 bits", 70000, 65536, 10},
      {"a chunk would start past 16 bits", 70000, 64600, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetFileSize(c.fileSize);
    ClearCommands();
    Bytes out(4096, 0xEE);
    EXPECT_EQ(SKF_ReadFile(app, const_cast<char*>("f"), c.offset, c.size, out.data(), nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_TRUE(Reads().empty());
    EXPECT_EQ(out[0], 0xEE);
  }
  // The last chunk may start just below 64 KiB.
  SetFileSize(70000);
  ClearCommands();
  Bytes out(2048);
  ULONG length = 0;
  // 64511 + 1024 is 65535, the highest offset the field can hold, and the remaining 976 bytes
  // start there. Only the start of a chunk is limited, not its end.
  EXPECT_EQ(SKF_ReadFile(app, const_cast<char*>("f"), 64511, 2000, out.data(), &length), SAR_OK);
  EXPECT_EQ(Reads(), (std::vector<Read>{{64511, 1024}, {65535, 976}}));
  EXPECT_EQ(length, 2000u);
}

TEST_F(FileWireTest, AChunkOfTheWrongLengthFailsTheRead) {
  token->answer = [](const WireCommand& c) {
    // The size bytes 00 08 00 00 mean 2048, so the library plans two chunks of 1024. Each read is
    // then answered with 100 bytes.
    if (c.ins() == 0x36) return Answer(0, {0x00, 0x08, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0});
    return Answer(0, Bytes(100, 0xAB));
  };
  Bytes out(4096, 0xEE);
  ULONG length = 0;
  EXPECT_EQ(SKF_ReadFile(app, const_cast<char*>("f"), 0, 2048, out.data(), &length), SAR_FAIL);
  EXPECT_EQ(out[0], 0xEE);
  // The length is 1024 although the start of the buffer is untouched, so after a failed read it is
  // no count of bytes delivered.
  EXPECT_EQ(length, 1024u);
}

TEST_F(FileWireTest, AFailedChunkStopsTheRead) {
  // The fixture's answer is copied before it is replaced, so the new one can pass on what it does
  // not handle. Holding it by reference would make the new answer call itself.
  auto reader = token->answer;
  token->answer = [reader](const WireCommand& c) {
    if (c.ins() == 0x38 && U16At(c.data, 2) == 1024) return Answer(0x0031);
    return reader(c);
  };
  Bytes out(4096);
  ULONG length = 0;
  EXPECT_EQ(SKF_ReadFile(app, const_cast<char*>("f"), 0, 3000, out.data(), &length),
            SAR_FILE_NOT_EXIST);
  // 3000 bytes need three chunks. The second one fails, so the third, at 2048, is never asked for.
  EXPECT_EQ(Reads(), (std::vector<Read>{{0, 1024}, {1024, 1024}}));
  EXPECT_EQ(length, 1024u);
}

// Writes are cut like reads, but the offset counts from the given start: 3000 bytes at 100 go to
// 100, 1124 and 2148. With size 0 there is no chunk to place, so even offset 70000 succeeds and
// sends nothing.
TEST_F(FileWireTest, WritesTravelInChunksOf1024Bytes) {
  struct Case {
    std::uint32_t offset, size;
    std::vector<Read> chunks; // offset and length of each Write file
  } cases[] = {
      {0, 1024, {{0, 1024}}},
      {0, 1025, {{0, 1024}, {1024, 1}}},
      {100, 3000, {{100, 1024}, {1124, 1024}, {2148, 952}}},
      {65535, 1, {{65535, 1}}},
      {70000, 0, {}},
  };
  Bytes data(4096);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.size);
    ClearCommands();
    ASSERT_EQ(SKF_WriteFile(app, const_cast<char*>("abc"), c.offset, data.data(), c.size), SAR_OK);
    auto writes = token->withIns(0x3A);
    ASSERT_EQ(writes.size(), c.chunks.size());
    // Position in the caller's data, which starts at 0 whatever the file offset is.
    std::size_t sent = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const WireCommand& w = writes[i];
      const std::uint16_t length = c.chunks[i].second;
      // The fixed 8 bytes are identifier, offset, name length and data length, two each. With the
      // 3-byte name, a 952-byte chunk gives Lc 963.
      EXPECT_EQ(w.lc(), 3 + 8 + length);
      EXPECT_EQ(w.le(), 0);
      EXPECT_EQ(Bytes(w.data.begin(), w.data.begin() + 2), kAppId);
      EXPECT_EQ(U16At(w.data, 2), c.chunks[i].first);
      EXPECT_EQ(Bytes(w.data.begin() + 4, w.data.begin() + 9), (Bytes{3, 0, 'a', 'b', 'c'}));
      // The data length comes after the name, at 2 + 2 + 2 + 3 = 9, and the data itself starts at
      // 11.
      EXPECT_EQ(U16At(w.data, 9), length);
      EXPECT_EQ(Bytes(w.data.begin() + 11, w.data.end()),
                Bytes(data.begin() + sent, data.begin() + sent + length));
      sent += length;
    }
  }
}

// The last case guards against wrapping: 0xFFFFFC00 + 1024 is 0 in 32 bits, so a second chunk
// would seem to start at offset 0. The command list is not cleared between cases, so the final
// check covers all three.
TEST_F(FileWireTest, WritesThatCannotBeExpressedSendNothing) {
  Bytes data(3000);
  for (auto [offset, size] :
       {std::pair<ULONG, ULONG>{65536, 1}, {64600, 2000}, {0xFFFFFC00, 2048}}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(SKF_WriteFile(app, const_cast<char*>("f"), offset, data.data(), size),
              SAR_INVALIDPARAMERR);
  }
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(FileWireTest, AFailedChunkStopsTheWrite) {
  token->answer = [](const WireCommand& c) {
    // The second chunk is refused with 0x0030, which must come back as SAR_NO_ROOM, and the third
    // chunk is not sent.
    return U16At(c.data, 2) == 1024 ? Answer(0x0030) : Answer(0);
  };
  Bytes data(3000);
  EXPECT_EQ(SKF_WriteFile(app, const_cast<char*>("f"), 0, data.data(), 3000), SAR_NO_ROOM);
  EXPECT_EQ(token->withIns(0x3A).size(), 2u);
}

TEST_F(FileWireTest, UnregisteredHandlesAreRefusedBeforeAnythingIsSent) {
  // The handle keeps its value but is no longer in the table. Each call must look it up before
  // building a command, including the variant that does not take the mutex.
  skf::ResetApplicationTable();
  char name[] = "f";
  BYTE data[4] = {};
  FILEATTRIBUTE info{};
  ULONG size = 0;
  EXPECT_EQ(SKF_CreateFile(app, name, 1, 0xFF, 0xFF), 0x0A00002Bu);
  EXPECT_EQ(SKF_DeleteFile(app, name), 0x0A00002Bu);
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), 0x0A00002Bu);
  EXPECT_EQ(SKF_GetFileInfo(app, name, &info), 0x0A00002Bu);
  EXPECT_EQ(SKF_ReadFile(app, name, 0, 4, data, &size), 0x0A00002Bu);
  EXPECT_EQ(skf::SKF_GetFileInfo_NoMutex(app, name, &info), 0x0A00002Bu);
  EXPECT_EQ(SKF_WriteFile(app, name, 0, data, 4), 0x0A00002Bu);
  EXPECT_TRUE(token->commands.empty());
  EXPECT_THAT(fake->allDebug(), HasSubstr("SKF_WriteFile Exit =  SAR_APPLICATION_NAME_INVALID\n"));
}

// The answer as it came, however long, with the final NULs it lacks; the size reported is what
// the copy writes.
TEST_F(FileWireTest, EnumFilesHandsTheAnswerOverWithItsDoubleNul) {
  Bytes longList;
  for (int i = 0; i < 200; ++i) {
    std::string name = "file-with-a-rather-long-name-" + std::to_string(i);
    longList.insert(longList.end(), name.begin(), name.end());
    longList.push_back(0);
  }
  longList.push_back(0);
  ASSERT_GT(longList.size(), 4000u);
  struct Case {
    const char* what;
    Bytes answer;
    ULONG result;
    Bytes list;
  } cases[] = {
      {"a list", Answer(0, {'a', 0, 'b', 0, 0}), SAR_OK, {'a', 0, 'b', 0, 0}},
      {"final NUL missing", Answer(0, {'a', 0, 'b', 0}), SAR_OK, {'a', 0, 'b', 0, 0}},
      {"both final NULs missing", Answer(0, {'a', 0, 'b'}), SAR_OK, {'a', 0, 'b', 0, 0}},
      {"refused", Answer(0x0001), SAR_FAIL, {}},
      {"longer than 4000 bytes", Answer(0, longList), SAR_OK, longList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearCommands();
    token->answer = [&](const WireCommand&) { return c.answer; };
    ULONG size = 12345;
    EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), c.result);
    EXPECT_EQ(size, c.list.size());
    Bytes buffer(8192, 0xEE);
    size = 0;
    EXPECT_EQ(SKF_EnumFiles(app, reinterpret_cast<char*>(buffer.data()), &size), c.result);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), c.list);
    EXPECT_EQ(buffer[size], 0xEE);
    ASSERT_EQ(token->commands.size(), 2u);
    EXPECT_EQ(Bytes(token->commands[0].header.begin(), token->commands[0].header.end()),
              (Bytes{0x80, 0x34, kAppId[1], kAppId[0], 0x00, 0x00, 0x80, 0x34}));
    EXPECT_EQ(fake->debugMessages.front(), "SKF_EnumFiles Enter \n");
  }
}

// The whole name field is written, as Create file writes it: a caller's uncleared structure
// holds the name as a string (or, from 32 bytes on, its first 32 bytes).
TEST_F(FileWireTest, GetFileInfoWritesTheWholeNameField) {
  for (std::size_t length : {1u, 4u, 31u, 32u, 33u, 48u}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    FILEATTRIBUTE info;
    std::memset(&info, 'X', sizeof info);
    ASSERT_EQ(SKF_GetFileInfo(app, name.data(), &info), SAR_OK);
    std::string field = name.substr(0, 32);
    field.resize(32, '\0');
    EXPECT_EQ(std::string(info.FileName, 32), field);
  }
  ClearCommands();

  FILEATTRIBUTE info;
  std::memset(&info, 'X', sizeof info);
  ASSERT_EQ(SKF_GetFileInfo(app, const_cast<char*>("cert"), &info), SAR_OK);
  EXPECT_STREQ(info.FileName, "cert");
  EXPECT_EQ(info.FileSize, 3000u);
  EXPECT_EQ(info.ReadRights, static_cast<ULONG>(SECURE_ANYONE_ACCOUNT));
  EXPECT_EQ(info.WriteRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));
  ASSERT_EQ(token->commands.size(), 1u);
  EXPECT_EQ(Bytes(token->commands[0].header.begin(), token->commands[0].header.end()),
            (Bytes{0x80, 0x36, kAppId[1], kAppId[0], 4, 0x00, 0x0C, 0x00}));
  EXPECT_EQ(token->commands[0].data, (Bytes{'c', 'e', 'r', 't'}));
}

// Covers a refusal and an answer of 11 bytes, one short of the 12 that the three attributes need.
// Both must be caught before the first field is written.
TEST_F(FileWireTest, GetFileInfoLeavesTheStructureAloneOnFailure) {
  for (Bytes answer : {Answer(0x0031), Answer(0, Bytes(11, 1))}) {
    token->answer = [&](const WireCommand&) { return answer; };
    FILEATTRIBUTE info;
    std::memset(&info, 'X', sizeof info);
    EXPECT_NE(SKF_GetFileInfo(app, const_cast<char*>("cert"), &info), SAR_OK);
    EXPECT_EQ(info.FileName[0], 'X');
    // 0x58585858 is four X bytes, the fill from above.
    EXPECT_EQ(info.FileSize, 0x58585858u);
  }
}

} // namespace
} // namespace kavu::test
