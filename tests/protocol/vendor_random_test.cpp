// SPDX-License-Identifier: Apache-2.0
// SKF_GenRandom on the wire: pieces of at most 256 bytes, each answer in its place.
#include "skf.h"
#include "transport_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavu::test {
namespace {

using ::testing::HasSubstr;
using transport::TokenDevice;

// Runs SKF_GenRandom against a scripted token and checks both ends: the commands the token
// recorded and the bytes left in the caller's buffer. Answers are queued first, through
// AnswerPieces or token->answer, then the call is made, and SentLengths reads back what was sent.
// An answer starts with two status bytes, so its size is the piece plus two.
class GenRandomTest : public TransportTest {
protected:
  // Le of every command sent, checking the rest of each get-random header on the way.
  std::vector<std::uint16_t> SentLengths() {
    std::vector<std::uint16_t> lengths;
    for (const ScsiRequest& send : token->sends) {
      const Bytes header(send.cdb.begin() + 2, send.cdb.end());
      // The copy dropped the first two CDB bytes, so header[6] and header[7] are CDB bytes 8 and
      // 9, Le with its low byte first: 0x00, 0x01 reads as 256.
      EXPECT_EQ(Bytes(header.begin(), header.begin() + 6), (Bytes{0x80, 0x50, 0, 0, 0, 0}));
      EXPECT_TRUE(send.dataOut.empty());
      lengths.push_back(static_cast<std::uint16_t>(header[6] | header[7] << 8));
    }
    return lengths;
  }

  // Answers piece i with bytes of value i + 1.
  void AnswerPieces(const std::vector<std::uint16_t>& lengths) {
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      Bytes answer{0, 0};
      // resize keeps the two zero status bytes and fills only the added ones. A different value
      // per piece makes swapped or repeated pieces show up in the output.
      answer.resize(2 + lengths[i], static_cast<std::uint8_t>(i + 1));
      token->answer(answer);
    }
  }
};

TEST_F(GenRandomTest, SplitsIntoPiecesOf256AndFillsTheOutputInOrder) {
  struct Case {
    ULONG length;
    std::vector<std::uint16_t> pieces;
  } cases[] = {{16, {16}}, {256, {256}}, {300, {256, 44}}, {0, {}}, {513, {256, 256, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TokenDevice* device = OpenScripted();
    // SentLengths takes each recorded send for a get-random command, so anything recorded before
    // the call has to go.
    token->sends.clear();
    AnswerPieces(c.pieces);
    // The four spare bytes show an overrun, and they also keep out.data() usable as a pointer when
    // the length is 0.
    Bytes out(c.length + 4, 0xEE);
    ASSERT_EQ(SKF_GenRandom(device, out.data(), c.length), SAR_OK);
    EXPECT_EQ(SentLengths(), c.pieces);
    // Each receive asks for the status and Le bytes.
    auto receives = fake->requestsWithOpcode(0xEF);
    std::vector<std::uint32_t> requested;
    for (const ScsiRequest& r : receives) {
      if (r.cdb[1] == 0x02) requested.push_back(r.transferLength);
    }
    std::vector<std::uint32_t> expected;
    for (std::uint16_t p : c.pieces)
      expected.push_back(p + 2u);
    EXPECT_EQ(requested, expected);

    Bytes expectedOut;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // For 300 this gives 256 bytes of 1, then 44 bytes of 2.
      expectedOut.insert(expectedOut.end(), c.pieces[i], static_cast<std::uint8_t>(i + 1));
    }
    expectedOut.resize(c.length + 4, 0xEE); // nothing written past the length
    EXPECT_EQ(out, expectedOut);
  }
}

TEST_F(GenRandomTest, StopsAtTheFirstFailingPiece) {
  TokenDevice* device = OpenScripted();
  Bytes first{0, 0};
  first.resize(258, 0x11);
  token->answer(first);
  // 600 bytes would take pieces of 256, 256 and 88. This status fails the second, so the third is
  // never sent; 82 6A, low byte first, becomes the 6A82 in the result.
  token->answer({0x82, 0x6A});
  Bytes out(600, 0);
  EXPECT_EQ(SKF_GenRandom(device, out.data(), 600), 0x0A006A82u);
  EXPECT_EQ(token->sends.size(), 2u);
  EXPECT_EQ(out[255], 0x11); // the first piece stays delivered
  EXPECT_EQ(out[256], 0x00);
}

TEST_F(GenRandomTest, ShortAnswerIsAFailureNotAPartlyRandomOutput) {
  TokenDevice* device = OpenScripted();
  Bytes shortAnswer{0, 0};
  // The status is success but only 15 of the 16 bytes are there; the buffer has to stay zero, so
  // not even those 15 may be delivered.
  shortAnswer.resize(2 + 15, 0x22);
  token->answer(shortAnswer);
  Bytes out(16, 0);
  EXPECT_EQ(SKF_GenRandom(device, out.data(), 16), SAR_FAIL);
  EXPECT_EQ(out, Bytes(16, 0));
}

TEST_F(GenRandomTest, MissingArgumentsAndMutexFailureSendNothing) {
  TokenDevice* device = OpenScripted();
  BYTE out[16];
  EXPECT_EQ(SKF_GenRandom(nullptr, out, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(device, nullptr, 16), SAR_INVALIDPARAMERR);
  EXPECT_THAT(fake->allDebug(),
              HasSubstr("SKF_GenRandom, warning!! input pointer parameter is NULL, return!! \n"));
  fake->failMutexCreation = true;
  EXPECT_EQ(SKF_GenRandom(device, out, 16), SAR_MUTEX_FAILED);
  EXPECT_TRUE(fake->requests.empty());
}

} // namespace
} // namespace kavu::test
