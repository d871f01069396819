// SPDX-License-Identifier: Apache-2.0
// Digests on the wire: the init command with and without signer data, the data in pieces of
// 256 bytes, the final answer and what a token's answer may not make the library write.
#include "app_fixture.h"
#include "skf/handle_record.h"
#include "test_bytes.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;

// A public key whose X field counts up from 1 and Y field from 101, so that the bytes taken
// from each show where they came from.
ECCPUBLICKEYBLOB CountingKey(ULONG bitLen = 256) {
  ECCPUBLICKEYBLOB key{};
  key.BitLen = bitLen;
  for (std::size_t i = 0; i < 64; ++i) {
    // i stops at 63, so X holds 1..64 and Y holds 101..164, and no value wraps in a byte. The last
    // 32 bytes of the two fields therefore begin with 33 and 133.
    key.XCoordinate[i] = static_cast<BYTE>(1 + i);
    key.YCoordinate[i] = static_cast<BYTE>(101 + i);
  }
  return key;
}

// The responder reads the status and answer members each time a command arrives, so a test steers
// the next command by assigning to them, even after the digest was started. Hash handles collect
// in handles_ and are deleted as HandleRecord when the test ends.
class DigestWireTest : public AppWireTest {
protected:
  DigestWireTest() {
    token->answer = [this](const WireCommand& c) {
      if (c.ins() == 0xBA) return Answer(finalStatus, finalAnswer);
      if (c.ins() == 0xB8) return Answer(dataStatus);
      // Whatever is neither the final command (0xBA) nor data (0xB8) lands here, including the
      // init command 0xB4.
      return Answer(initStatus);
    };
  }
  ~DigestWireTest() override {
    for (HANDLE h : handles_)
      delete static_cast<skf::HandleRecord*>(h);
  }

  // Starts a digest without signer data and drops the init command from the record, so that a test
  // counts from its own first call.
  HANDLE Init(ULONG algId = SGD_SHA256) {
    HANDLE hash = nullptr;
    EXPECT_EQ(SKF_DigestInit(device, algId, nullptr, nullptr, 0, &hash), SAR_OK);
    Keep(hash);
    ClearCommands();
    return hash;
  }
  // Frees a hash record without a close command (the fixture's token does not care).
  void Keep(HANDLE hash) {
    if (hash != nullptr) handles_.push_back(hash);
  }

  std::uint16_t initStatus = 0;
  std::uint16_t dataStatus = 0;
  std::uint16_t finalStatus = 0;
  Bytes digest = Counting(32, 0xD0);
  // A 4-byte length followed by the 32-byte digest, 36 bytes in all.
  Bytes finalAnswer = Concat({U32(32), digest});

private:
  std::vector<HANDLE> handles_;
};

TEST_F(DigestWireTest, InitCarriesTheSignerDataOnlyForSm3WithAnId) {
  const ECCPUBLICKEYBLOB key = CountingKey();
  Bytes id = Counting(16, 0x41);
  // A 256-bit value fills only the last 32 of the 64 bytes in each field, so the wire carries
  // 33..64 for X and 133..164 for Y.
  Bytes x(key.XCoordinate + 32, key.XCoordinate + 64);
  Bytes y(key.YCoordinate + 32, key.YCoordinate + 64);
  struct Case {
    const char* name;
    ULONG algId;
    bool withKey;
    ULONG idLen;
    Bytes data;
  };
  // The first case carries 4 + 32 + 32 + 4 + 16 = 88 bytes, the second 4 + 16 = 20, and the others
  // none. The last one passes 0x104: the header has one byte for it and shows 0x04, while the
  // record keeps the whole value.
  const Case cases[] = {
      {"key and ID", SGD_SM3, true, 16, Concat({U32(256), x, y, U32(16), id})},
      {"ID without a key", SGD_SM3, false, 16, Concat({U32(16), id})},
      {"SM3 with ID length 0", SGD_SM3, true, 0, {}},
      {"SHA-1 ignores key and ID", SGD_SHA1, true, 16, {}},
      {"SHA-256 ignores key and ID", SGD_SHA256, true, 16, {}},
      {"identifier above a byte", 0x104, true, 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCommands();
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(device, c.algId,
                             c.withKey ? const_cast<ECCPUBLICKEYBLOB*>(&key) : nullptr, id.data(),
                             c.idLen, &hash),
              SAR_OK);
    // Registered before the fatal checks below, so the record is freed even if one of them ends
    // the test.
    Keep(hash);
    ASSERT_EQ(token->commands.size(), 1u);
    const WireCommand& init = token->commands[0];
    std::uint16_t lc = static_cast<std::uint16_t>(c.data.size());
    EXPECT_EQ(HeaderOf(init),
              (Bytes{0x80, 0xB4, 0x00, static_cast<std::uint8_t>(c.algId),
                     static_cast<std::uint8_t>(lc), static_cast<std::uint8_t>(lc >> 8), 0, 0}));
    EXPECT_EQ(init.data, c.data);
    // The record knows its device and algorithm; its key fields close as "no key".
    const auto& record = *static_cast<skf::HandleRecord*>(hash);
    EXPECT_EQ(record.device, device);
    EXPECT_EQ(record.algId, c.algId);
    EXPECT_EQ(record.keyId | record.containerId | record.applicationId, 0);
  }
  EXPECT_EQ(token->commands.size(), 1u);
  EXPECT_EQ(fake->openMutexHandles(), 0);
}

TEST_F(DigestWireTest, InitGivesTheHandleWhateverTheTokenSays) {
  initStatus = 0x0003;
  HANDLE hash = nullptr;
  // A refusal reaches the caller as 0x0A000000 plus the token's status, here 3. The handle is made
  // as well, so it has to be freed even after this error.
  EXPECT_EQ(SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, &hash), 0x0A000003u);
  ASSERT_NE(hash, nullptr);
  Keep(hash);

  // Without an out argument the digest is started all the same.
  initStatus = 0;
  ClearCommands();
  EXPECT_EQ(SKF_DigestInit(device, SGD_SHA1, nullptr, nullptr, 0, nullptr), SAR_OK);
  EXPECT_THAT(token->insSent(), ElementsAre(0xB4));
}

TEST_F(DigestWireTest, InitRefusesSignerDataItCannotBuild) {
  // 512 bits would be 64 bytes per coordinate, but the library reads from byte 32 of the field,
  // where only 32 are left.
  ECCPUBLICKEYBLOB wide = CountingKey(512);
  ECCPUBLICKEYBLOB narrow = CountingKey(192);
  ECCPUBLICKEYBLOB key = CountingKey();
  // 3992 bytes is the most data a command takes. The ID's length field uses 4 and the key 4 + 32 +
  // 32 = 68, which leaves 3920 for the ID; this one has 3921.
  Bytes longId(3992 - 4 - 68 + 1, 'i');
  struct Case {
    const char* name;
    ECCPUBLICKEYBLOB* pubKey;
    const std::uint8_t* id;
    ULONG idLen;
    ULONG result;
    bool message;
  };
  const Case cases[] = {
      {"ID length without an ID", &key, nullptr, 16, SAR_INVALIDPARAMERR, true},
      {"a key wider than its fields", &wide, longId.data(), 16, SAR_INVALIDPARAMERR, false},
      {"a key narrower than 256 bits", &narrow, longId.data(), 16, SAR_INVALIDPARAMERR, false},
      {"an ID past the command", &key, longId.data(), static_cast<ULONG>(longId.size()),
       SAR_INDATALENERR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCommands();
    HANDLE hash = nullptr;
    EXPECT_EQ(
        SKF_DigestInit(device, SGD_SM3, c.pubKey, const_cast<std::uint8_t*>(c.id), c.idLen, &hash),
        c.result);
    EXPECT_EQ(hash, nullptr);
    EXPECT_TRUE(token->commands.empty());
    if (c.message) {
      EXPECT_THAT(fake->debugMessages,
                  ElementsAre("SKF_DigestInit, warning!! input pointer parameter is NULL, "
                              "return!! \n"));
    } else {
      EXPECT_TRUE(fake->debugMessages.empty());
    }
  }
  // The longest ID that fits is sent.
  HANDLE hash = nullptr;
  EXPECT_EQ(SKF_DigestInit(device, SGD_SM3, &key, longId.data(),
                           static_cast<ULONG>(longId.size() - 1), &hash),
            SAR_OK);
  Keep(hash);
  ASSERT_EQ(token->commands.size(), 1u);
  EXPECT_EQ(token->commands[0].lc(), 3992);
}

TEST_F(DigestWireTest, UpdateSendsPiecesOf256Bytes) {
  HANDLE hash = Init();
  struct Case {
    std::size_t size;
    std::vector<std::uint16_t> pieces;
  };
  // 600 splits into 256 + 256 + 88, and an exact 256 is not followed by an empty piece. Zero bytes
  // send nothing at all.
  const Case cases[] = {{0, {}}, {1, {1}}, {256, {256}}, {257, {256, 1}}, {600, {256, 256, 88}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ClearCommands();
    Bytes input = Counting(c.size);
    // A NULL input is refused even when empty, so give a real buffer.
    ASSERT_EQ(SKF_DigestUpdate(hash, input.empty() ? digest.data() : input.data(),
                               static_cast<ULONG>(c.size)),
              SAR_OK);
    std::vector<std::uint16_t> lcs;
    Bytes joined;
    for (const WireCommand& command : token->commands) {
      EXPECT_EQ(command.ins(), 0xB8);
      EXPECT_EQ(command.le(), 0);
      lcs.push_back(command.lc());
      joined.insert(joined.end(), command.data.begin(), command.data.end());
    }
    EXPECT_EQ(lcs, c.pieces);
    // Joining the pieces shows that none is lost, repeated or out of order, which the lengths
    // alone would not.
    EXPECT_EQ(joined, input);
  }
}

TEST_F(DigestWireTest, UpdateAndDigestStopAtTheFirstRefusedPiece) {
  HANDLE hash = Init();
  int pieces = 0;
  token->answer = [&](const WireCommand& c) {
    // The ins() test comes first, so only data commands advance the counter, and the second of
    // them is refused.
    if (c.ins() == 0xB8 && ++pieces == 2) return Answer(0x0010);
    return Answer(0, finalAnswer);
  };
  // 700 bytes need three pieces (256, 256, 188); the third must not follow the refused second.
  Bytes input = Counting(700);
  EXPECT_EQ(SKF_DigestUpdate(hash, input.data(), 700), 0x0A000010u);
  EXPECT_THAT(token->insSent(), ElementsAre(0xB8, 0xB8));

  ClearCommands();
  // The counter stands at 2 after the first call; without the reset no piece of the next call
  // would be refused.
  pieces = 0;
  Bytes out(32, 0xEE);
  ULONG outLen = 99;
  EXPECT_EQ(SKF_Digest(hash, input.data(), 700, out.data(), &outLen), 0x0A000010u);
  EXPECT_THAT(token->insSent(), ElementsAre(0xB8, 0xB8));
  EXPECT_EQ(out, Bytes(32, 0xEE));
  EXPECT_EQ(outLen, 99u);
}

TEST_F(DigestWireTest, DigestSendsTheDataThenTheFinalCommand) {
  HANDLE hash = Init();
  Bytes input = Counting(300);
  Bytes out(32);
  ULONG outLen = 0;
  ASSERT_EQ(SKF_Digest(hash, input.data(), 300, out.data(), &outLen), SAR_OK);
  EXPECT_THAT(token->insSent(), ElementsAre(0xB8, 0xB8, 0xBA));
  EXPECT_EQ(HeaderOf(token->commands[2]), (Bytes{0x80, 0xBA, 0, 0, 0, 0, 0x24, 0}));
  EXPECT_EQ(out, digest);
  EXPECT_EQ(outLen, 32u);

  // No data: only the final command.
  ClearCommands();
  ASSERT_EQ(SKF_Digest(hash, input.data(), 0, out.data(), nullptr), SAR_OK);
  EXPECT_THAT(token->insSent(), ElementsAre(0xBA));
}

TEST_F(DigestWireTest, FinalCopiesThirtyTwoBytesAndTheReportedLength) {
  HANDLE hash = Init(SGD_SHA1);
  finalAnswer = Concat({U32(20), digest});
  // The token reports 20 bytes, yet the whole 32-byte field is copied and only the length says 20.
  // A caller's buffer needs 32 bytes even for SHA-1; the 8 spare bytes here would show a longer
  // copy.
  Bytes out(40, 0xEE);
  ULONG outLen = 0;
  ASSERT_EQ(SKF_DigestFinal(hash, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 20u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), digest);
  EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(8, 0xEE));
  ASSERT_EQ(SKF_DigestFinal(hash, out.data(), nullptr), SAR_OK);
}

TEST_F(DigestWireTest, LengthQueriesReportThirtyTwoAndSendNothing) {
  HANDLE hash = Init();
  Bytes input = Counting(10);
  ULONG outLen = 0;
  // A null output buffer turns the call into a size query. Even SKF_Digest with 10 bytes of input
  // sends none of them, so the input has to be passed again for the real digest.
  EXPECT_EQ(SKF_DigestFinal(hash, nullptr, &outLen), SAR_OK);
  EXPECT_EQ(outLen, 32u);
  outLen = 0;
  EXPECT_EQ(SKF_Digest(hash, input.data(), 10, nullptr, &outLen), SAR_OK);
  EXPECT_EQ(outLen, 32u);
  EXPECT_EQ(SKF_Digest(hash, input.data(), 10, nullptr, nullptr), SAR_OK);
  EXPECT_TRUE(token->commands.empty());
}

// A refusal, a short answer or a length beyond the 32-byte field writes nothing.
TEST_F(DigestWireTest, FinalWritesNothingForAnAnswerOutsideItsLayout) {
  HANDLE hash = Init();
  struct Case {
    const char* name;
    std::uint16_t status;
    Bytes answer;
    ULONG result;
  };
  // The second answer has 4 + 31 = 35 bytes, one short; the third ends inside the length field.
  // The last is long enough at 36 bytes but claims 33, more than the digest field holds.
  const Case cases[] = {
      {"refused", 0x0005, {}, 0x0A000005u},
      {"short digest", 0, Concat({U32(32), Counting(31)}), SAR_FAIL},
      {"no length", 0, Bytes{1, 2}, SAR_FAIL},
      {"length beyond the field", 0, Concat({U32(33), digest}), SAR_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finalStatus = c.status;
    finalAnswer = c.answer;
    Bytes out(32, 0xEE);
    ULONG outLen = 7;
    EXPECT_EQ(SKF_DigestFinal(hash, out.data(), &outLen), c.result);
    EXPECT_EQ(out, Bytes(32, 0xEE));
    EXPECT_EQ(outLen, 7u);
  }
}

TEST_F(DigestWireTest, MissingArgumentsAreRefusedBeforeTheMutex) {
  HANDLE hash = Init();
  Bytes data(4);
  Bytes out(32);
  struct Case {
    const char* name;
    // The call is stored rather than made here, so that the mutex count can be read just before it
    // runs.
    std::function<ULONG()> call;
  };
  const Case cases[] = {
      {"SKF_DigestInit",
       [&] { return SKF_DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, nullptr); }},
      {"SKF_Digest", [&] { return SKF_Digest(nullptr, data.data(), 4, out.data(), nullptr); }},
      {"SKF_Digest", [&] { return SKF_Digest(hash, nullptr, 0, out.data(), nullptr); }},
      {"SKF_DigestUpdate", [&] { return SKF_DigestUpdate(nullptr, data.data(), 4); }},
      {"SKF_DigestUpdate", [&] { return SKF_DigestUpdate(hash, nullptr, 0); }},
      {"SKF_DigestFinal", [&] { return SKF_DigestFinal(nullptr, out.data(), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->debugMessages.clear();
    int waits = fake->mutexWaits;
    EXPECT_EQ(c.call(), SAR_INVALIDPARAMERR);
    EXPECT_THAT(fake->debugMessages,
                ElementsAre(std::string(c.name) +
                            ", warning!! input pointer parameter is NULL, return!! \n"));
    EXPECT_EQ(fake->mutexWaits, waits);
  }
  EXPECT_TRUE(token->commands.empty());

  // With valid arguments the call does get as far as the mutex, and when that cannot be created it
  // returns a code of its own without sending the data.
  fake->failMutexCreation = true;
  EXPECT_EQ(SKF_DigestUpdate(hash, data.data(), 4), 0x0C00000Au);
  EXPECT_TRUE(token->commands.empty());
}

} // namespace
} // namespace kavu::test
