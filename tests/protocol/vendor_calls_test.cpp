// SPDX-License-Identifier: Apache-2.0
// The vendor calls on the wire: the CD image writer, clear, RandXN, primes, the chip serial
// number and the self-test.
#include "skf.h"
#include "transport_fixture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kavu::test {
namespace {

using transport::TokenDevice;

// The 8 header bytes of a send.
Bytes HeaderOf(const ScsiRequest& send) {
  // Dropping EF 01 leaves class, instruction, P1, P2, then Lc and Le as two bytes each, low byte
  // first.
  return Bytes(send.cdb.begin() + 2, send.cdb.end());
}

// An image file that is removed after the test. Its bytes follow their offset, so that each
// block's content shows where it came from.
class ImageFile {
public:
  // The process id keeps parallel test processes apart and the counter keeps images within one
  // process apart. A sparse image is created empty and then extended, so it reads as zeros instead
  // of following ByteAt.
  explicit ImageFile(std::uintmax_t size, bool sparse = false)
      : path_(std::filesystem::temp_directory_path() /
              ("kavu-cd-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    std::ofstream out(path_, std::ios::binary);
    if (!sparse) {
      for (std::uintmax_t i = 0; i < size; ++i)
        out.put(static_cast<char>(ByteAt(i)));
    }
    // Closing flushes the buffered bytes, so the code under test, which opens the file by path,
    // sees the full size.
    out.close();
    if (sparse) std::filesystem::resize_file(path_, size);
  }
  ~ImageFile() { std::filesystem::remove(path_); }
  static std::uint8_t ByteAt(std::uintmax_t offset) {
    // The product alone repeats every 256 bytes and would make all 2048-byte blocks alike. Adding
    // the block number tells neighbours apart: offset 0 gives 0, offset 2048 gives 1.
    return static_cast<std::uint8_t>(offset * 7 + offset / 2048);
  }
  std::string path() const { return path_.string(); }

private:
  std::filesystem::path path_;
  static inline int counter_ = 0;
};

class FormatCdTest : public TransportTest {
protected:
  ULONG Format(TokenDevice* device, const std::string& path) {
    // SKF_FormatCD takes a mutable character pointer, so it gets a local copy of the path.
    std::string name = path;
    return SKF_FormatCD(device, name.data());
  }
  void AnswerOk(int times) {
    for (int i = 0; i < times; ++i)
      token->answer({0, 0});
  }
};

TEST_F(FormatCdTest, WritesWholeBlocksOnlyAndDropsTheTail) {
  struct Case {
    std::uintmax_t size;
    std::size_t blocks;
  } cases[] = {{5000, 2}, {2047, 0}, {0, 0}, {4096, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TokenDevice* device = OpenScripted();
    token->sends.clear();
    ImageFile image(c.size);
    AnswerOk(static_cast<int>(c.blocks));
    ASSERT_EQ(Format(device, image.path()), SAR_OK);
    ASSERT_EQ(token->sends.size(), c.blocks);
    for (std::size_t b = 0; b < c.blocks; ++b) {
      const ScsiRequest& send = token->sends[b];
      // P1 and P2 carry the block number high byte first, while the length 2048 (0x0800) travels
      // low byte first as 00 08.
      EXPECT_EQ(HeaderOf(send),
                (Bytes{0x80, 0x0A, 0x00, static_cast<std::uint8_t>(b), 0x00, 0x08, 0x00, 0x00}));
      ASSERT_EQ(send.dataOut.size(), 2048u);
      // A stride of 511 samples offsets 0, 511, 1022, 1533 and 2044, reaching from the start of
      // the block almost to its end.
      for (std::size_t i = 0; i < 2048; i += 511) {
        EXPECT_EQ(send.dataOut[i], ImageFile::ByteAt(b * 2048 + i));
      }
    }
  }
}

TEST_F(FormatCdTest, BlockNumberTravelsHighByteInP1) {
  TokenDevice* device = OpenScripted();
  // 257 blocks are the fewest that need P1: block 255 is 00 FF and block 256 is 01 00.
  ImageFile image(257 * 2048);
  AnswerOk(257);
  ASSERT_EQ(Format(device, image.path()), SAR_OK);
  ASSERT_EQ(token->sends.size(), 257u);
  EXPECT_EQ(HeaderOf(token->sends[256])[2], 1);
  EXPECT_EQ(HeaderOf(token->sends[256])[3], 0);
  EXPECT_EQ(HeaderOf(token->sends[255])[2], 0);
  EXPECT_EQ(HeaderOf(token->sends[255])[3], 0xFF);
  EXPECT_EQ(token->sends[256].dataOut[0], ImageFile::ByteAt(256 * 2048));
}

TEST_F(FormatCdTest, StopsAtTheFirstRefusedBlock) {
  TokenDevice* device = OpenScripted();
  ImageFile image(3 * 2048);
  token->answer({0, 0});
  // Status 0x0008, low byte first, comes back as 0x0A000008. The third block must not follow,
  // hence two sends.
  token->answer({0x08, 0x00});
  EXPECT_EQ(Format(device, image.path()), 0x0A000008u);
  EXPECT_EQ(token->sends.size(), 2u);
}

TEST_F(FormatCdTest, RefusesWhatItCannotOpenOrNumberBeforeSendingAnything) {
  TokenDevice* device = OpenScripted();
  EXPECT_EQ(Format(device, "/nonexistent/kavu/image.iso"), SAR_FAIL);
  // One block more than P1 and P2 can number; sparse, so it costs no disk.
  ImageFile tooLarge(65537ull * 2048, /*sparse=*/true);
  EXPECT_EQ(Format(device, tooLarge.path()), SAR_INDATALENERR);
  // A directory exists but is no image, and gives a different error from the missing path above.
  EXPECT_EQ(Format(device, std::filesystem::temp_directory_path().string()), SAR_FILEERR);
  EXPECT_TRUE(fake->requests.empty());
  // Each early return must also have closed any mutex handle it opened.
  EXPECT_EQ(fake->openMutexHandles(), 0);
}

TEST_F(FormatCdTest, MissingArgumentsGiveTheMessage) {
  TokenDevice* device = OpenScripted();
  EXPECT_EQ(SKF_FormatCD(device, nullptr), SAR_INVALIDPARAMERR);
  char name[] = "image.iso";
  // A missing device is a parameter error here, unlike the other vendor calls, which answer
  // SAR_FAIL without a message.
  EXPECT_EQ(SKF_FormatCD(nullptr, name), SAR_INVALIDPARAMERR);
  EXPECT_THAT(fake->allDebug(), ::testing::HasSubstr("SKF_FormatCD, warning!! input pointer "
                                                     "parameter is NULL, return!! \n"));
  EXPECT_TRUE(fake->requests.empty());
}

class VendorCallTest : public TransportTest {};

TEST_F(VendorCallTest, EachCallSendsItsCommand) {
  BYTE buffer[64];
  struct Case {
    const char* name;
    std::function<ULONG(TokenDevice*)> call;
    // Arguments are cut to their field: 0x1FF leaves FF in P1, 0x10005 leaves an Lc of 5 with five
    // zero bytes of data, and 0x10004 leaves an Le of 4. The serial number asks for 0x20, its full
    // 32 bytes.
    Bytes header;
    Bytes data;
  } cases[] = {
      {"clear uses the selector's low byte",
       [](TokenDevice* d) { return KAVU_Clear(d, 0x1FF); },
       {0x80, 0x07, 0xFF, 0x00, 0, 0, 0, 0},
       {}},
      {"RandXN uses the count's low 16 bits",
       [](TokenDevice* d) { return KAVU_RandXN(d, 0x10005); },
       {0x80, 0x0F, 0x00, 0x00, 5, 0, 0, 0},
       Bytes(5, 0)},
      {"generate prime",
       [&](TokenDevice* d) { return KAVU_GenPrime(d, buffer, 0x10000 + 4); },
       {0x80, 0x06, 0x00, 0x00, 0, 0, 4, 0},
       {}},
      {"chip serial number",
       [&](TokenDevice* d) { return KV_ReadChipSN(d, buffer); },
       {0x80, 0xEE, 0x00, 0x00, 0, 0, 0x20, 0},
       {}},
      {"self-test",
       [](TokenDevice* d) { return KV_TestAlg(d); },
       {0x80, 0xEE, 0x00, 0x02, 0, 0, 0, 0},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenDevice* device = OpenScripted();
    token->sends.clear();
    // Four bytes after the status are exactly what the prime case asks for; fewer would make that
    // call fail. The other calls succeed with them too.
    token->answer({0, 0, 1, 2, 3, 4});
    EXPECT_EQ(c.call(device), SAR_OK);
    ASSERT_EQ(token->sends.size(), 1u);
    EXPECT_EQ(HeaderOf(token->sends[0]), c.header);
    EXPECT_EQ(token->sends[0].dataOut, c.data);

    // The token's refusal comes back as its result.
    token->sends.clear();
    // Low byte first this is 0x0324, which is added to 0x0A000000.
    token->answer({0x24, 0x03});
    EXPECT_EQ(c.call(device), 0x0A000324u);
  }
}

TEST_F(VendorCallTest, ClearTakesNoMutex) {
  TokenDevice* device = OpenScripted();
  token->answer({0, 0});
  // Any attempt to create a mutex would now fail, so success shows that this call does without
  // one.
  fake->failMutexCreation = true;
  EXPECT_EQ(KAVU_Clear(device, 3), SAR_OK);
  EXPECT_EQ(fake->mutexCreates, 0);
  EXPECT_EQ(token->sends.size(), 1u);
}

TEST_F(VendorCallTest, MissingHandleIsRefusedQuietlyAfterTheMutex) {
  BYTE buffer[32];
  const std::function<ULONG()> calls[] = {
      [&] { return KV_ReadChipSN(nullptr, buffer); },
      [] { return KV_TestAlg(nullptr); },
      [] { return KAVU_Clear(nullptr, 1); },
      [] { return KAVU_RandXN(nullptr, 1); },
      [&] { return KAVU_GenPrime(nullptr, buffer, 32); },
  };
  for (const auto& call : calls)
    EXPECT_EQ(call(), SAR_FAIL);
  EXPECT_TRUE(fake->debugMessages.empty());
  EXPECT_TRUE(fake->requests.empty());
  // Every mutex waited for must be released on the refusal path as well, or the next caller would
  // block.
  EXPECT_EQ(fake->mutexReleases, fake->mutexWaits);
  EXPECT_EQ(fake->openMutexHandles(), 0);

  // With creation failing, the same null handle gives the mutex error instead of SAR_FAIL, which
  // shows that the mutex comes before the handle check.
  fake->failMutexCreation = true;
  EXPECT_EQ(KV_ReadChipSN(nullptr, buffer), SAR_MUTEX_FAILED);
  EXPECT_EQ(KV_TestAlg(nullptr), SAR_MUTEX_FAILED);
}

TEST_F(VendorCallTest, OutputsAreCheckedAndNeverOverrun) {
  TokenDevice* device = OpenScripted();
  // NULL outputs, and a zero-length prime (Le 0 would ask for the default length).
  BYTE buffer[40];
  EXPECT_EQ(KAVU_GenPrime(device, nullptr, 32), SAR_INVALIDPARAMERR);
  // The low 16 bits of 0x10000 are zero, so this counts as a zero length.
  EXPECT_EQ(KAVU_GenPrime(device, buffer, 0x10000), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KV_ReadChipSN(device, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake->requests.empty());
  EXPECT_TRUE(fake->debugMessages.empty());

  // A prime shorter than asked for is refused and leaves the output alone.
  std::memset(buffer, 0xEE, sizeof buffer);
  token->answer({0, 0, 0xC5, 0x01});
  EXPECT_EQ(KAVU_GenPrime(device, buffer, 4), SAR_FAIL);
  EXPECT_EQ(buffer[0], 0xEE);
  token->answer({0, 0, 0xC5, 0x01, 0x02, 0x07});
  EXPECT_EQ(KAVU_GenPrime(device, buffer, 4), SAR_OK);
  // The fifth byte keeps its fill value, so exactly four were written.
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0xC5, 0x01, 0x02, 0x07, 0xEE}));

  // The serial number: as many bytes as came, and never more than its 32 bytes.
  std::memset(buffer, 0xEE, sizeof buffer);
  token->answer({0, 0, 'K', 'V', '0', '1'});
  EXPECT_EQ(KV_ReadChipSN(device, buffer), SAR_OK);
  // A short serial number is accepted, unlike a short prime, and the bytes after it stay as they
  // were.
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{'K', 'V', '0', '1', 0xEE}));
  Bytes tooLong{0, 0};
  tooLong.resize(2 + 40, 'X');
  token->answer(tooLong);
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(KV_ReadChipSN(device, buffer), SAR_OK);
  // 32 bytes plus the 2 status bytes. The fake token returns 40 regardless of the length
  // requested, so the copy itself has to stop at 32; the buffer's last 8 bytes reveal an overrun.
  EXPECT_EQ(fake->requests.back().transferLength, 34u);
  EXPECT_EQ(buffer[31], 'X');
  EXPECT_EQ(buffer[32], 0xEE);
}

TEST_F(VendorCallTest, RandXnCountBeyondTheCommandAreaIsRefused) {
  TokenDevice* device = OpenScripted();
  // One reply is enough: 3992 is the largest count accepted, and 3993 is refused before anything
  // is sent.
  token->answer({0, 0});
  EXPECT_EQ(KAVU_RandXN(device, 3992), SAR_OK);
  ASSERT_EQ(token->sends.size(), 1u);
  EXPECT_EQ(token->sends[0].dataOut, Bytes(3992, 0));
  EXPECT_EQ(KAVU_RandXN(device, 3993), SAR_INDATALENERR);
  EXPECT_EQ(token->sends.size(), 1u);
}

} // namespace
} // namespace kavu::test
