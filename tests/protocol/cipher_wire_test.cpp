// SPDX-License-Identifier: Apache-2.0
// Block cipher calls on the wire: the init record, the data cut into 1024-byte pieces, the bytes
// held back for the final call, the host's padding and unpadding, a stream of its own for each
// key, untrusted answers, the log records of the single-call decryption, and the private-key
// decryption of a container.
#include "app_fixture.h"
#include "frame/logger.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"
#include "test_bytes.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace kavu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The address put before cipher data: the application, container and key identifiers of the
// fixture's key, 0x0102, 0x0304 and 0x0506, each with its high byte first.
const Bytes kKeyAddress = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
constexpr std::uint8_t kMask = 0x5A;

// Steps of 13 share no factor with 256, so a value comes back only after 256 bytes, and a swapped
// or repeated block shows up in a comparison.
Bytes Pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

// Works on its own copy, so the caller's plaintext stays usable for later comparisons.
Bytes Masked(Bytes in) {
  for (auto& b : in)
    b ^= kMask;
  return in;
}

// The IV counts up from 0xA0 through its full field, although IVLen says 16, so that the whole
// field can be checked on the wire. The four bytes of FeedBitLen all differ, which makes their
// order visible.
BLOCKCIPHERPARAM Param(ULONG padding) {
  BLOCKCIPHERPARAM param{};
  for (std::size_t i = 0; i < sizeof(param.IV); ++i)
    param.IV[i] = static_cast<BYTE>(0xA0 + i);
  param.IVLen = 16;
  param.PaddingType = padding;
  param.FeedBitLen = 0x11223344;
  return param;
}

// A token whose "cipher" masks every byte for encryption and leaves it as it is for
// decryption, so that the output shows which input byte went where.
class CipherWireTest : public AppWireTest {
protected:
  // The key record is filled by hand instead of being obtained from the token, so the identifiers
  // are known. The answer function reads refuse, containerType and privateAnswer at each command,
  // and a test can therefore change them in the middle of a stream.
  CipherWireTest() {
    key.algId = SGD_SM4_CBC;
    key.applicationId = 0x0102;
    key.containerId = 0x0304;
    key.keyId = 0x0506;
    key.device = device;
    token->answer = [this](const WireCommand& c) { return Cipher(c); };
  }

  Bytes Cipher(const WireCommand& c) {
    // A refusal goes before everything else and is a bare status, so it also covers commands that
    // would otherwise return data.
    if (auto it = refuse.find(c.ins()); it != refuse.end()) return Answer(it->second);
    // Cipher commands start with the 6-byte key address, which is no part of the data to process.
    // The minimum keeps the range valid for shorter commands, such as the 2-byte container query
    // 0xE6.
    Bytes body(c.data.begin() + std::min<std::size_t>(6, c.data.size()), c.data.end());
    switch (c.ins()) {
    case 0xA8:
    case 0xAA:
      return Answer(0, Masked(body));
    case 0xB0:
      return Answer(0, body);
    case 0xE6:
      return Answer(0, {containerType});
    case 0x5C:
    case 0x7D:
      return Answer(0, privateAnswer);
    default:
      return Answer(0);
    }
  }

  // Data (after the key address) of the commands with this INS.
  std::vector<Bytes> Bodies(std::uint8_t ins) const {
    std::vector<Bytes> out;
    for (const WireCommand& c : token->withIns(ins)) {
      // Checking the address here means that each test that looks at bodies also proves which key
      // the commands were sent for.
      EXPECT_EQ(Bytes(c.data.begin(), c.data.begin() + 6), kKeyAddress);
      out.emplace_back(c.data.begin() + 6, c.data.end());
    }
    return out;
  }
  // Lc and Le of the commands with this INS.
  std::vector<std::pair<int, int>> Sizes(std::uint8_t ins) const {
    std::vector<std::pair<int, int>> out;
    for (const WireCommand& c : token->withIns(ins))
      out.emplace_back(c.lc(), c.le());
    return out;
  }

  // Clears after the init, so that a test counts only the commands of its own data calls. A failed
  // assertion here leaves this helper but not the test that called it.
  void StartEncrypt(ULONG padding) {
    ASSERT_EQ(SKF_EncryptInit(&key, Param(padding)), SAR_OK);
    ClearCommands();
  }
  void StartDecrypt(ULONG padding) {
    ASSERT_EQ(SKF_DecryptInit(&key, Param(padding)), SAR_OK);
    ClearCommands();
  }

  skf::HandleRecord key;
  std::map<std::uint8_t, std::uint16_t> refuse; // INS -> status
  // 1 leads to the RSA command 0x5C and 2 to the SM2 command 0x7D; the private-key tests change it
  // to choose the path.
  std::uint8_t containerType = 1;
  Bytes privateAnswer = Pattern(32, 7);
};

TEST_F(CipherWireTest, InitSendsTheKeyAddressAlgorithmAndParameterRecord) {
  // 0xA4 starts encryption and 0xAC decryption; everything after the INS byte must be the same for
  // both.
  for (std::uint8_t ins : {0xA4, 0xAC}) {
    ClearCommands();
    BLOCKCIPHERPARAM param = Param(PKCS5_PADDING);
    ASSERT_EQ(ins == 0xA4 ? SKF_EncryptInit(&key, param) : SKF_DecryptInit(&key, param), SAR_OK);
    ASSERT_EQ(token->commands.size(), 1u);
    const WireCommand& init = token->commands[0];
    // Lc 0x36 is 54: 6 bytes of key address, 4 of algorithm, 32 of IV and three 4-byte numbers.
    EXPECT_EQ(Bytes(init.header.begin(), init.header.end()),
              (Bytes{0x80, ins, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00}));
    // Two byte orders meet in one record: the identifiers go high byte first, while the algorithm
    // and the numbers go low byte first.
    Bytes expected = Concat({kKeyAddress, {0x02, 0x04, 0x00, 0x00}});
    expected.insert(expected.end(), param.IV, param.IV + 32);
    expected.insert(expected.end(), {0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x44, 0x33, 0x22, 0x11});
    EXPECT_EQ(init.data, expected);
  }
}

// With padding, complete blocks go out at once and the final command carries the remainder filled
// up: 20 bytes give a piece of 16 and then 4 bytes with twelve 0x0C. A length of 16 leaves no
// remainder and needs a whole block of 0x10. Without padding the last complete block is held back
// so that the final has something to send: 32 bytes give one piece and one final block.
TEST_F(CipherWireTest, SingleCallEncryptionPadsHoldsAndCutsIntoPieces) {
  struct Case {
    ULONG padding;
    std::size_t length;
    // Lc counts the key address too, so a full piece of 1024 bytes has Lc 1030 and Le 1024. For
    // 2064 bytes that makes 1024 + 1024 + 16.
    std::vector<std::pair<int, int>> pieces; // Lc, Le of each data command
    Bytes lastBlock;                         // plaintext of the final command
  };
  const Bytes in = Pattern(2064);
  auto first = [&](std::size_t from, std::size_t to) {
    return Bytes(in.begin() + static_cast<std::ptrdiff_t>(from),
                 in.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const Case cases[] = {
      {PKCS5_PADDING, 20, {{22, 16}}, Concat({first(16, 20), Bytes(12, 0x0C)})},
      {PKCS5_PADDING, 16, {{22, 16}}, Bytes(16, 0x10)},
      {NO_PADDING, 32, {{22, 16}}, first(16, 32)},
      {PKCS5_PADDING, 2064, {{1030, 1024}, {1030, 1024}, {22, 16}}, Bytes(16, 0x10)},
      {NO_PADDING, 0, {}, Bytes(16, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "padding " << c.padding << ", " << c.length << " bytes");
    StartEncrypt(c.padding);
    // Room for the input and one more block, the most that padding can add.
    Bytes out(c.length + 16, 0xEE);
    ULONG outLen = 0;
    ASSERT_EQ(SKF_Encrypt(&key, const_cast<BYTE*>(in.data()), static_cast<ULONG>(c.length),
                          out.data(), &outLen),
              SAR_OK);
    EXPECT_EQ(Sizes(0xA8), c.pieces);
    // The final command is sent once in each case, even for an empty stream without padding, where
    // its data is a block of zeros.
    ASSERT_THAT(Sizes(0xAA), ElementsAre(std::pair{22, 16}));
    EXPECT_EQ(Bodies(0xAA)[0], c.lastBlock);

    // Processed pieces come back in order, then the final block; nothing is missing or doubled.
    std::size_t processed = 0;
    // Le of each piece is the number of plaintext bytes it processed, so the sum is where the
    // final block begins in the output.
    for (auto [lc, le] : c.pieces)
      processed += static_cast<std::size_t>(le);
    Bytes expected = Masked(first(0, processed));
    // Without padding a stream that held nothing has no final block.
    if (c.padding != NO_PADDING || c.length != 0) {
      Bytes last = Masked(c.lastBlock);
      expected.insert(expected.end(), last.begin(), last.end());
    }
    EXPECT_EQ(outLen, expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outLen)), expected);
  }
}

// With no padding to fill it up, a remainder of 4 bytes could never be sent. The update refuses
// all 20 bytes, including the complete block, and leaves the caller's length at its marker.
TEST_F(CipherWireTest, EncryptionWithoutPaddingRefusesAPartialBlockAndSendsNothing) {
  StartEncrypt(NO_PADDING);
  Bytes plain = Pattern(20), out(64);
  ULONG outLen = 99;
  EXPECT_EQ(SKF_EncryptUpdate(&key, plain.data(), 20, out.data(), &outLen), SAR_FAIL);
  EXPECT_EQ(outLen, 99u);
  EXPECT_TRUE(token->commands.empty());
}

// Pieces smaller than a block are collected on the host, and an update that completes no block
// succeeds with length 0 and without a command.
TEST_F(CipherWireTest, UpdatesHoldBytesAcrossCallsUntilABlockIsComplete) {
  StartEncrypt(PKCS5_PADDING);
  Bytes a = Pattern(8, 1), b = Pattern(4, 2), c = Pattern(8, 3), out(64);
  ULONG outLen = 99;
  ASSERT_EQ(SKF_EncryptUpdate(&key, a.data(), 8, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 0u);
  ASSERT_EQ(SKF_EncryptUpdate(&key, b.data(), 4, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 0u);
  EXPECT_TRUE(token->commands.empty());
  // 12 held and 8 new: one block goes, 4 bytes wait.
  ASSERT_EQ(SKF_EncryptUpdate(&key, c.data(), 8, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 16u);
  Bytes stream = Concat({a, b, c});
  EXPECT_THAT(Bodies(0xA8), ElementsAre(Bytes(stream.begin(), stream.begin() + 16)));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16),
            Masked(Bytes(stream.begin(), stream.begin() + 16)));
  ASSERT_EQ(SKF_EncryptFinal(&key, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 16u);
  // The last 4 bytes of the third input are filled with twelve 0x0C, as they would be if all 20
  // bytes had come in one call.
  EXPECT_THAT(Bodies(0xAA),
              ElementsAre(Concat({Bytes(stream.begin() + 16, stream.end()), Bytes(12, 0x0C)})));
}

// A null output pointer turns a call into a length query. Held bytes count in the result, but the
// query must neither take in its input nor send anything, otherwise the real call after it would
// process the data twice.
TEST_F(CipherWireTest, LengthQueriesReportAndChangeNothing) {
  StartEncrypt(PKCS5_PADDING);
  Bytes eight = Pattern(8), out(64);
  // The length pointer may be null when the caller has no use for the count.
  ASSERT_EQ(SKF_EncryptUpdate(&key, eight.data(), 8, out.data(), nullptr), SAR_OK);

  Bytes more = Pattern(30, 9);
  ULONG outLen = 0;
  ASSERT_EQ(SKF_EncryptUpdate(&key, more.data(), 30, nullptr, &outLen), SAR_OK);
  EXPECT_EQ(outLen, 32u); // 8 held + 30 new, 6 kept back
  ASSERT_EQ(SKF_EncryptFinal(&key, nullptr, &outLen), SAR_OK);
  EXPECT_EQ(outLen, 16u);
  ASSERT_EQ(SKF_Encrypt(&key, more.data(), 30, nullptr, &outLen), SAR_OK);
  // The single call adds up its two steps: 32 from the update for 38 bytes, with the 8 held ones
  // included, and 16 from the final.
  EXPECT_EQ(outLen, 48u);
  EXPECT_TRUE(token->commands.empty());

  // The 8 bytes are still held: the final pads them.
  ASSERT_EQ(SKF_EncryptFinal(&key, out.data(), &outLen), SAR_OK);
  EXPECT_THAT(Bodies(0xAA), ElementsAre(Concat({eight, Bytes(8, 0x08)})));

  StartDecrypt(PKCS5_PADDING);
  Bytes cipher = Pattern(32);
  ASSERT_EQ(SKF_DecryptUpdate(&key, cipher.data(), 32, nullptr, &outLen), SAR_OK);
  // With padding, decryption keeps the last complete block back because it may hold the padding,
  // so 32 bytes report 16 for the update.
  EXPECT_EQ(outLen, 16u);
  ASSERT_EQ(SKF_DecryptFinal(&key, nullptr, &outLen), SAR_OK);
  // The query before this one held nothing, yet the final reports a full block: it is the most a
  // final can return, not a count of what is there.
  EXPECT_EQ(outLen, 16u);
  EXPECT_TRUE(token->commands.empty());
}

// The fake token returns decryption input unchanged, so the last byte set here is the last
// plaintext byte and gives the number of bytes to drop: 0x04 leaves 12 of 16, 0x10 leaves none and
// 0x00 keeps all. A value of 0x11 is more than a block and fails.
TEST_F(CipherWireTest, DecryptionRemovesPaddingByItsLastByte) {
  struct Case {
    std::uint8_t lastByte;
    ULONG result;
    std::size_t finalBytes;
  };
  for (const Case& c : {Case{0x10, SAR_OK, 0}, Case{0x04, SAR_OK, 12}, Case{0x00, SAR_OK, 16},
                        Case{0x11, SAR_FAIL, 0}}) {
    SCOPED_TRACE(::testing::Message() << "last byte " << int(c.lastByte));
    StartDecrypt(PKCS5_PADDING);
    Bytes cipher = Pattern(32);
    cipher[31] = c.lastByte;
    Bytes out(48, 0xEE);
    ULONG outLen = 0;
    EXPECT_EQ(SKF_Decrypt(&key, cipher.data(), 32, out.data(), &outLen), c.result);
    // The update sends the first block and the final sends the held one, so 32 bytes make two
    // commands of 16 and not one of 32.
    EXPECT_THAT(Bodies(0xB0), ElementsAre(Bytes(cipher.begin(), cipher.begin() + 16),
                                          Bytes(cipher.begin() + 16, cipher.end())));
    EXPECT_EQ(Sizes(0xB0), (std::vector<std::pair<int, int>>{{22, 16}, {22, 16}}));
    if (c.result != SAR_OK) {
      // The stream stays: the held block is decrypted again by the next final.
      EXPECT_TRUE(token->withIns(0xB2).empty());
      // The failed call still reports 32, the 16 bytes of the update plus a full block for the
      // final.
      EXPECT_EQ(outLen, 32u);
      EXPECT_EQ(SKF_DecryptFinal(&key, out.data(), &outLen), SAR_FAIL);
      EXPECT_EQ(token->withIns(0xB0).size(), 3u);
      continue;
    }
    EXPECT_EQ(outLen, 16 + c.finalBytes);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outLen)),
              Bytes(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(outLen)));
    // After good padding the final sends a second command, 0xB2, to end the stream on the token.
    // Its 28 bytes are the key address, the last cipher block once more and 6 zeros.
    EXPECT_EQ(Sizes(0xB2), (std::vector<std::pair<int, int>>{{28, 16}}));
    EXPECT_EQ(Bodies(0xB2)[0], Concat({Bytes(cipher.begin() + 16, cipher.end()), Bytes(6, 0)}));
    // The stream is over: nothing is held.
    EXPECT_EQ(SKF_DecryptFinal(&key, out.data(), &outLen), SAR_FAIL);
  }
}

// Ciphertext comes in complete blocks, so 8 held bytes can't be finished under either padding
// setting. The update takes them without complaint, since more could follow, and the final is the
// place that refuses, before any command.
TEST_F(CipherWireTest, DecryptFinalNeedsAWholeHeldBlock) {
  for (ULONG padding : {PKCS5_PADDING, NO_PADDING}) {
    StartDecrypt(padding);
    Bytes cipher = Pattern(8), out(32);
    ULONG outLen = 99;
    ASSERT_EQ(SKF_DecryptUpdate(&key, cipher.data(), 8, out.data(), &outLen), SAR_OK);
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(SKF_DecryptFinal(&key, out.data(), &outLen), SAR_FAIL);
    EXPECT_TRUE(token->commands.empty());
  }
}

TEST_F(CipherWireTest, AnotherKeysInitLeavesTheStreamAlone) {
  StartEncrypt(PKCS5_PADDING);
  Bytes five = Pattern(5), out(64);
  ASSERT_EQ(SKF_EncryptUpdate(&key, five.data(), 5, out.data(), nullptr), SAR_OK);
  skf::HandleRecord other = key;
  other.keyId = 0x0A0B;
  ASSERT_EQ(SKF_DecryptInit(&other, Param(NO_PADDING)), SAR_OK);
  Bytes block = Pattern(16, 9);
  ULONG outLen = 0;
  ASSERT_EQ(SKF_DecryptUpdate(&other, block.data(), 16, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 0u); // the other stream holds its block for its final call

  // The encryption goes on with its own settings: padding on, five bytes held.
  ClearCommands();
  ASSERT_EQ(SKF_EncryptUpdate(&key, five.data(), 5, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 0u);
  ASSERT_EQ(SKF_EncryptFinal(&key, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 16u);
  Bytes padded = Concat({five, five, Bytes(6, 0x06)});
  EXPECT_THAT(Bodies(0xAA), ElementsAre(padded));

  // And so does the decryption.
  ClearCommands();
  ASSERT_EQ(SKF_DecryptFinal(&other, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 16u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), block);

  // On one key an init replaces the stream, whichever direction it starts.
  StartEncrypt(PKCS5_PADDING);
  ASSERT_EQ(SKF_EncryptUpdate(&key, five.data(), 5, out.data(), nullptr), SAR_OK);
  ASSERT_EQ(SKF_DecryptInit(&key, Param(NO_PADDING)), SAR_OK);
  EXPECT_EQ(SKF_EncryptUpdate(&key, five.data(), 5, out.data(), &outLen), SAR_FAIL);
}

// Of 40 bytes, 32 go out and 8 are kept. The stream moves on before the answer is judged, so a
// refused piece is not sent again: the final pads just the 8 bytes. The length is set to 32 even
// though the call fails.
TEST_F(CipherWireTest, AFailedPieceStopsTheUpdateWithTheStreamAdvanced) {
  StartEncrypt(PKCS5_PADDING);
  refuse[0xA8] = 0x0010;
  Bytes plain = Pattern(40), out(64);
  ULONG outLen = 0;
  // The token's status appears in the low bits of the result: 0x0010 becomes 0x0A000010.
  EXPECT_EQ(SKF_EncryptUpdate(&key, plain.data(), 40, out.data(), &outLen), 0x0A000010u);
  EXPECT_EQ(outLen, 32u);
  EXPECT_EQ(token->withIns(0xA8).size(), 1u);
  refuse.clear();
  ASSERT_EQ(SKF_EncryptFinal(&key, out.data(), &outLen), SAR_OK);
  EXPECT_THAT(Bodies(0xAA),
              ElementsAre(Concat({Bytes(plain.begin() + 32, plain.end()), Bytes(8, 0x08)})));
}

// Encryption differs from decryption here: a refused final drops the held bytes and the padding
// setting, so it can't be repeated without a new init. The length is reported as 16, but the
// output stays unwritten.
TEST_F(CipherWireTest, AFailedEncryptFinalStillEndsTheStream) {
  StartEncrypt(PKCS5_PADDING);
  Bytes plain = Pattern(4), out(32, 0xEE);
  ASSERT_EQ(SKF_EncryptUpdate(&key, plain.data(), 4, out.data(), nullptr), SAR_OK);
  refuse[0xAA] = 0x0001;
  ULONG outLen = 0;
  EXPECT_EQ(SKF_EncryptFinal(&key, out.data(), &outLen), SAR_FAIL);
  EXPECT_EQ(outLen, 16u);
  EXPECT_EQ(out, Bytes(32, 0xEE));
  // No padding and nothing held afterwards: a partial block is refused.
  EXPECT_EQ(SKF_EncryptUpdate(&key, plain.data(), 4, out.data(), &outLen), SAR_FAIL);
}

// The length of an answer is compared with what was asked for before anything is copied. The 0xEE
// fill over the full output proves that not even the bytes that did arrive were written.
TEST_F(CipherWireTest, AnswersOfTheWrongLengthAreRefusedWithoutWriting) {
  // The token gives one byte too few for every data and final command.
  token->answer = [this](const WireCommand& c) {
    // Starts from the ordinary answer, so the status still says success and the length alone is
    // wrong, for example 31 bytes where 32 were asked for.
    Bytes a = Cipher(c);
    if (c.ins() == 0xA8 || c.ins() == 0xAA || c.ins() == 0xB0) a.pop_back();
    return a;
  };
  Bytes in = Pattern(32), out(64, 0xEE);
  ULONG outLen = 0;
  StartEncrypt(PKCS5_PADDING);
  EXPECT_EQ(SKF_EncryptUpdate(&key, in.data(), 32, out.data(), &outLen), SAR_FAIL);
  EXPECT_EQ(SKF_EncryptFinal(&key, out.data(), &outLen), SAR_FAIL);
  StartDecrypt(PKCS5_PADDING);
  EXPECT_EQ(SKF_DecryptUpdate(&key, in.data(), 32, out.data(), &outLen), SAR_FAIL);
  EXPECT_EQ(SKF_DecryptFinal(&key, out.data(), &outLen), SAR_FAIL);
  EXPECT_EQ(out, Bytes(64, 0xEE));
  // The end command 0xB2 must not follow a held block whose decryption was not accepted.
  EXPECT_TRUE(token->withIns(0xB2).empty());
}

// Each case leaves out one required pointer; the message has to name the step that found it, and
// the mutex count, the length and the command list must stay as they were.
TEST_F(CipherWireTest, NullArgumentsGiveTheMessageAndTakeNoMutex) {
  Bytes in = Pattern(16), out(32);
  ULONG outLen = 0;
  struct Case {
    const char* name;
    std::function<ULONG()> call;
  };
  const Case cases[] = {
      {"SKF_EncryptInit", [&] { return SKF_EncryptInit(nullptr, Param(0)); }},
      {"SKF_DecryptInit", [&] { return SKF_DecryptInit(nullptr, Param(0)); }},
      {"SKF_EncryptUpdate",
       [&] { return SKF_EncryptUpdate(&key, nullptr, 16, out.data(), &outLen); }},
      {"SKF_DecryptUpdate",
       [&] { return SKF_DecryptUpdate(nullptr, in.data(), 16, out.data(), &outLen); }},
      {"SKF_EncryptFinal", [&] { return SKF_EncryptFinal(nullptr, out.data(), &outLen); }},
      {"SKF_DecryptFinal", [&] { return SKF_DecryptFinal(nullptr, out.data(), &outLen); }},
      // The single calls report through their update step.
      {"SKF_EncryptUpdate",
       [&] { return SKF_Encrypt(nullptr, in.data(), 16, out.data(), &outLen); }},
      {"SKF_DecryptUpdate", [&] { return SKF_Decrypt(&key, nullptr, 16, out.data(), &outLen); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCommands();
    int creates = fake->mutexCreates;
    // The calls capture outLen by reference, so the marker set here is the value they see.
    outLen = 77;
    EXPECT_EQ(c.call(), SAR_INVALIDPARAMERR);
    EXPECT_THAT(fake->debugMessages,
                ElementsAre(std::string(c.name) +
                            ", warning!! input pointer parameter is NULL, return!! \n"));
    EXPECT_EQ(fake->mutexCreates, creates);
    EXPECT_EQ(outLen, 77u);
    EXPECT_TRUE(token->commands.empty());
  }
}

// The update and the final step each write their own record, and this test makes one fail after
// the other to get both. Results are logged in decimal: 167772176 is 0x0A000010 and 167772161 is
// 0x0A000001.
TEST_F(CipherWireTest, SingleCallDecryptionLogsItsFailures) {
  std::string pattern = ::testing::TempDir() + "kavu_cipher_log_XXXXXX";
  // A fresh directory for each run keeps the log free of records from earlier or parallel runs,
  // which the exact comparison below needs.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern, path = dir + "/VARNEL_LIB.txt";
  fake->logPath = path;
  fake->calendarTime = 1709633730; // 2024-03-05 10:15:30
  // The path has to be set before this call, because the start is what turns logging on.
  frame::LibraryStartup();
  ASSERT_EQ(frame::loggingEnabled, 1);

  Bytes in = Pattern(32), out(48);
  ULONG outLen = 0;
  StartDecrypt(PKCS5_PADDING);
  refuse[0xB0] = 0x0010;
  EXPECT_EQ(SKF_Decrypt(&key, in.data(), 32, out.data(), &outLen), 0x0A000010u);
  refuse.clear();
  // A new init is needed because the refused call above left the stream partway through.
  StartDecrypt(PKCS5_PADDING);
  // 24 bytes are one complete block and 8 more: the update succeeds with 16, then the final finds
  // half a block and fails. The total of 16 + 16 = 32 is both returned and logged.
  EXPECT_EQ(SKF_Decrypt(&key, in.data(), 24, out.data(), &outLen), SAR_FAIL);
  EXPECT_EQ(outLen, 32u);

  std::ifstream file(path, std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(log, ".\\Protocol [6791][2024-03-05 10:15:30]: SKF_DecryptUpdate = 167772176\r\n"
                 ".\\Protocol [6813][2024-03-05 10:15:30]: SKF_DecryptFinal = 167772161, "
                 "tmpLen1+tmpLen2 = 32\r\n");
  // The file goes first, since a directory must be empty to be removed. The path is then cleared
  // and the library started again, so later tests do not run with this log path.
  std::remove(path.c_str());
  rmdir(dir.c_str());
  fake->logPath.clear();
  frame::LibraryStartup();
}

// Adds a container to the cipher token. Its identifiers differ from those of the key, so a command
// built from the wrong record would show.
class PriKeyDecryptWireTest : public CipherWireTest {
protected:
  PriKeyDecryptWireTest() {
    container.applicationId = 0x1112;
    container.containerId = 0x1314;
    container.device = device;
  }
  // Passes the size of the input as its length, which suits the RSA path; the SM2 test calls the
  // export directly because its length comes from the blob.
  ULONG Decrypt(BOOL sign, Bytes& input, Bytes& out, ULONG* outLen) {
    return SKFX_PriKeyDecrypt(&container, sign, input.data(), static_cast<ULONG>(input.size()),
                              out.data(), outLen);
  }
  skf::ContainerRecord container;
};

TEST_F(PriKeyDecryptWireTest, RsaSendsTheInputAfterTheContainerAddress) {
  Bytes input = Pattern(128), out(256, 0xEE);
  ULONG outLen = 0;
  // Any nonzero flag must reach the token as P1 = 1, while the debug message prints the caller's
  // own number, here 5.
  for (BOOL sign : {0, 5}) {
    ClearCommands();
    ASSERT_EQ(Decrypt(sign, input, out, &outLen), SAR_OK);
    ASSERT_THAT(token->insSent(), ElementsAre(0xE6, 0x5C));
    // The type query carries only the container identifier, high byte first. Its one-byte answer
    // decides which private-key command follows.
    EXPECT_EQ(token->commands[0].data, (Bytes{0x13, 0x14}));
    const WireCommand& op = token->commands[1];
    // Lc 134 is the 128 input bytes after a 6-byte address: application, container and two zeros.
    EXPECT_EQ(Bytes(op.header.begin(), op.header.end()),
              (Bytes{0x80, 0x5C, static_cast<std::uint8_t>(sign ? 1 : 0), 0x00, 134, 0, 0, 0}));
    EXPECT_EQ(op.data, Concat({{0x11, 0x12, 0x13, 0x14, 0x00, 0x00}, input}));
    EXPECT_EQ(outLen, 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), privateAnswer);
    EXPECT_THAT(fake->allDebug(),
                HasSubstr("SKFX_PriKeyDecrypt, bSignFlag = " + std::to_string(sign) + "\n"));
  }
}

constexpr std::size_t kCipherOffset = offsetof(ECCCIPHERBLOB, Cipher);

// An ECCCIPHERBLOB in a buffer of exactly `inputLen` bytes (so that a read past it is a read
// past the caller's input) whose CipherLen says `cipherLen`.
Bytes Sm2Input(std::size_t inputLen, ULONG cipherLen) {
  Bytes input = Pattern(inputLen, 7);
  if (inputLen >= kCipherOffset) {
    std::memcpy(input.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cipherLen, sizeof cipherLen);
  }
  return input;
}

TEST_F(PriKeyDecryptWireTest, Sm2SendsTheCipherBlobsShortCoordinates) {
  containerType = 2;
  constexpr std::size_t kCipher = 20;
  Bytes blob(kCipherOffset + kCipher);
  auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  Bytes x = Pattern(64, 1), y = Pattern(64, 2), hash = Pattern(32, 3), cipher = Pattern(kCipher, 4);
  std::copy(x.begin(), x.end(), b->XCoordinate);
  std::copy(y.begin(), y.end(), b->YCoordinate);
  std::copy(hash.begin(), hash.end(), b->HASH);
  b->CipherLen = kCipher;
  std::copy(cipher.begin(), cipher.end(), blob.begin() + kCipherOffset);
  Bytes out(256);
  ULONG outLen = 0;
  ASSERT_EQ(Decrypt(1, blob, out, &outLen), SAR_OK);
  ASSERT_THAT(token->insSent(), ElementsAre(0xE6, 0x7D));
  const WireCommand& op = token->commands[1];
  EXPECT_EQ(op.p1(), 1);
  EXPECT_EQ(op.lc(), 101 + kCipher);
  EXPECT_EQ(op.data, Concat({{0x11, 0x12, 0x13, 0x14, 0x04},
                             Bytes(x.begin() + 32, x.end()),
                             Bytes(y.begin() + 32, y.end()),
                             hash,
                             cipher}));
  EXPECT_EQ(outLen, 32u);
  EXPECT_THAT(fake->allDebug(), HasSubstr("CMD_ExtRSAKeyOperation = 0 , tmpLen = 32\n"));
}

// The blob's CipherLen is the caller's word, bounded by the caller's own input length: a cipher
// reaching past the input is refused before anything of it is read or sent, and so is one that
// cannot fit one command (3992 bytes of data, 101 of them before the cipher).
TEST_F(PriKeyDecryptWireTest, Sm2CipherLengthIsBoundedByTheInput) {
  containerType = 2;
  struct Case {
    std::size_t inputLen;
    ULONG cipherLen;
    ULONG result;
  };
  const Case cases[] = {
      {kCipherOffset + 20, 20, SAR_OK},           // exactly fills the input
      {kCipherOffset + 20, 21, SAR_INDATALENERR}, // one byte past it
      {kCipherOffset + 20, 19, SAR_OK},           // room to spare
      {kCipherOffset, 0, SAR_OK},                 // the head alone, an empty cipher
      {kCipherOffset, 1, SAR_INDATALENERR},
      {kCipherOffset - 1, 0, SAR_INDATALENERR},           // not even the whole head
      {kCipherOffset + 20, 0xFFFFFFFF, SAR_INDATALENERR}, // no wrap in head + length
      {kCipherOffset + 20, 0xFFFFFFFF - kCipherOffset + 1, SAR_INDATALENERR}, // wraps to 0
      {kCipherOffset + 3891, 3891, SAR_OK},           // the command's last byte
      {kCipherOffset + 3892, 3892, SAR_INDATALENERR}, // one past the command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input " << c.inputLen << ", CipherLen " << c.cipherLen);
    ClearCommands();
    Bytes input = Sm2Input(c.inputLen, c.cipherLen), out(256);
    ULONG outLen = 0;
    EXPECT_EQ(Decrypt(0, input, out, &outLen), c.result);
    if (c.result == SAR_OK) {
      ASSERT_THAT(token->insSent(), ElementsAre(0xE6, 0x7D));
      const Bytes& data = token->commands[1].data;
      ASSERT_EQ(data.size(), 101 + c.cipherLen);
      EXPECT_EQ(Bytes(data.end() - c.cipherLen, data.end()),
                Bytes(input.begin() + kCipherOffset, input.begin() + kCipherOffset + c.cipherLen));
    } else {
      EXPECT_THAT(token->insSent(), ElementsAre(0xE6));
      EXPECT_EQ(outLen, 0u);
    }
    EXPECT_EQ(fake->openMutexHandles(), 0);
  }
}

// Each of these calls takes the mutex before it learns the container type, so every way out has to
// release it. RSA input may be up to 256 bytes, and types other than 1 and 2 are refused after the
// query.
TEST_F(PriKeyDecryptWireTest, RefusalsReleaseTheMutex) {
  struct Case {
    std::uint8_t type;
    std::size_t inputLen;
    ULONG result;
    std::vector<std::uint8_t> sent;
  };
  const Case cases[] = {
      {1, 257, SAR_INDATALENERR, {0xE6}},
      {1, 256, SAR_OK, {0xE6, 0x5C}},
      {0, 16, SAR_NOTSUPPORTYETERR, {0xE6}},
      {3, 16, SAR_NOTSUPPORTYETERR, {0xE6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << ", " << c.inputLen);
    ClearCommands();
    containerType = c.type;
    Bytes input = Pattern(c.inputLen), out(256);
    EXPECT_EQ(Decrypt(0, input, out, nullptr), c.result);
    EXPECT_EQ(token->insSent(), c.sent);
    EXPECT_EQ(fake->openMutexHandles(), 0);
    // No open handle is not enough by itself: equal counts show that each wait was matched by a
    // release before the handle was closed.
    EXPECT_EQ(fake->mutexWaits, fake->mutexReleases);
  }
  // A failed type query gives its own result.
  ClearCommands();
  // The query is refused before the type matters, so the value left by the last case has no effect
  // here.
  refuse[0xE6] = 0x0005;
  Bytes input = Pattern(16), out(256, 0xEE);
  ULONG outLen = 99;
  EXPECT_EQ(Decrypt(0, input, out, &outLen), 0x0A000005u);
  EXPECT_EQ(outLen, 99u);
  EXPECT_EQ(out, Bytes(256, 0xEE));
}

// The entry message with the flag is written before the pointers are checked, so a refused call
// leaves two messages in this order. The null length pointer is not what is refused, since the
// cases above succeed with one.
TEST_F(PriKeyDecryptWireTest, MissingPointersAreRefusedBeforeTheMutex) {
  Bytes input = Pattern(16), out(256);
  struct Case {
    HCONTAINER container;
    BYTE* input;
    BYTE* output;
  };
  for (const Case& c :
       {Case{nullptr, input.data(), out.data()}, Case{&container, input.data(), nullptr},
        Case{&container, nullptr, out.data()}}) {
    ClearCommands();
    EXPECT_EQ(SKFX_PriKeyDecrypt(c.container, 1, c.input, 16, c.output, nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_THAT(fake->debugMessages,
                ElementsAre("SKFX_PriKeyDecrypt, bSignFlag = 1\n",
                            "SKFX_PriKeyDecrypt, warning!! input pointer parameter is NULL, "
                            "return!! \n"));
    EXPECT_EQ(fake->openMutexHandles(), 0);
    EXPECT_TRUE(token->commands.empty());
  }
}

} // namespace
} // namespace kavu::test
