// SPDX-License-Identifier: Apache-2.0
// Random numbers, primes, the CD area and the other vendor calls against the software token.
#include "fake_platform.h"
#include "skf.h"
#include "softtoken_harness.h"
#include "transport/token_device.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace kavu::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Each fixture test works on one software token, inserted as drive 'E', from two sides. Library
// calls go in through the device handle, and their effects are then read back from the token's own
// store, its state or its printed summary. Malformed commands bypass the library and reach the
// token as raw APDUs, so the status checked is the token's own. The persistence test uses no
// fixture: it opens two tokens in turn on one database file.
class VendorSoftTokenTest : public ::testing::Test {
protected:
  VendorSoftTokenTest() : tokens(*fake), token(tokens.insert('E')) {
    EXPECT_EQ(SKF_OpenUKey('E', &device), SAR_OK);
  }
  // The handle is freed in the destructor body, while the token and the fake platform still exist;
  // members are destroyed only afterwards.
  ~VendorSoftTokenTest() override {
    transport::FreeTokenDevice(static_cast<transport::TokenDevice*>(device));
  }

  std::string Show() {
    std::ostringstream out;
    for (const softtoken::Family* family : softtoken::AllFamilies()) {
      if (std::string(family->name) == "vendor") family->show(token.store(), out);
    }
    return out.str();
  }

  // Declaration order matters: the harness is built from the fake platform, and the token
  // reference comes from the harness.
  FakePlatformScope fake;
  SoftTokenHarness tokens;
  softtoken::SoftToken& token;
  DEVHANDLE device = nullptr;
};

TEST_F(VendorSoftTokenTest, RandomBytesDifferBetweenCalls) {
  // 300 bytes arrive in two pieces, split after 256, so the last 16 bytes (284 to 299) belong to
  // the second.
  for (ULONG length : {16u, 256u, 300u}) {
    SCOPED_TRACE(length);
    Bytes first(length), second(length);
    ASSERT_EQ(SKF_GenRandom(device, first.data(), length), SAR_OK);
    ASSERT_EQ(SKF_GenRandom(device, second.data(), length), SAR_OK);
    EXPECT_NE(first, second);
    // The second piece of 300 is filled too (44 zero bytes by chance: never).
    EXPECT_NE(Bytes(first.end() - 16, first.end()), Bytes(16, 0));
  }
}

TEST_F(VendorSoftTokenTest, GeneratedPrimeIsPrimeAndOfTheRequestedLength) {
  BYTE prime[32];
  ASSERT_EQ(KAVU_GenPrime(device, prime, sizeof prime), SAR_OK);
  EXPECT_GE(prime[0], 0x80); // full length
  BIGNUM* bn = BN_bin2bn(prime, sizeof prime, nullptr);
  BN_CTX* ctx = BN_CTX_new();
  // BN_check_prime returns 0 for a composite and -1 on an error, so only exactly 1 passes.
  EXPECT_EQ(BN_check_prime(bn, ctx, nullptr), 1);
  BN_CTX_free(ctx);
  BN_free(bn);

  // Longer than the token makes: its refusal, and the output left alone.
  Bytes big(300, 0xEE);
  EXPECT_EQ(KAVU_GenPrime(device, big.data(), 300), SAR_INVALIDPARAMERR);
  EXPECT_EQ(big, Bytes(300, 0xEE));
}

TEST_F(VendorSoftTokenTest, DiscImageLandsInTheCdArea) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kavu-e2e-cd-" + std::to_string(::getpid()) + ".iso");
  // 5000 = 2 * 2048 + 904: two whole blocks and a tail that is not stored.
  Bytes image(5000);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 13);
  // The temporary stream closes at the end of this statement, so the image is flushed to disk
  // before SKF_FormatCD reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(5000));
  EXPECT_THAT(Show(), HasSubstr("CD area: 0 blocks written"));

  std::string name = path.string();
  EXPECT_EQ(SKF_FormatCD(device, name.data()), SAR_OK);
  std::filesystem::remove(path);

  softtoken::Statement q =
      token.store().prepare("SELECT number, data FROM cd_block ORDER BY number");
  for (std::int64_t b = 0; b < 2; ++b) {
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.integer(0), b);
    EXPECT_EQ(q.blob(1), Bytes(image.begin() + b * 2048, image.begin() + (b + 1) * 2048));
  }
  // No third row: the 904 bytes left over are neither padded nor written.
  EXPECT_FALSE(q.step());
  EXPECT_THAT(Show(), HasSubstr("CD area: 2 blocks written (4096 bytes), highest block 1"));
}

TEST_F(VendorSoftTokenTest, ChipSerialIsStableAndSelfTestPasses) {
  BYTE first[32] = {}, second[32] = {};
  ASSERT_EQ(KV_ReadChipSN(device, first), SAR_OK);
  ASSERT_EQ(KV_ReadChipSN(device, second), SAR_OK);
  EXPECT_EQ(Bytes(first, first + 32), Bytes(second, second + 32));
  for (BYTE c : first)
    EXPECT_TRUE(std::isxdigit(c)) << int(c);
  // The serial fills all 32 bytes with no terminator, so the string is built from an explicit
  // range.
  EXPECT_THAT(Show(),
              HasSubstr(std::string("chip serial number: ") + std::string(first, first + 32)));

  EXPECT_EQ(KV_TestAlg(device), SAR_OK);
}

TEST_F(VendorSoftTokenTest, ClearDropsTheSecurityStateAndRandXnIsAccepted) {
  BYTE random[8];
  ASSERT_EQ(SKF_GenRandom(device, random, sizeof random), SAR_OK);
  // SKF_GenRandom leaves a challenge in the token's state; without this check, the one after
  // KAVU_Clear could pass with nothing having been cleared.
  ASSERT_TRUE(token.state().challenge.has_value());
  EXPECT_EQ(KAVU_Clear(device, 0x1FF), SAR_OK);
  EXPECT_FALSE(token.state().challenge.has_value());

  EXPECT_EQ(KAVU_RandXN(device, 100), SAR_OK);
  EXPECT_EQ(KAVU_RandXN(device, 3992), SAR_OK);
}

TEST_F(VendorSoftTokenTest, TokenRefusesMalformedVendorCommands) {
  struct Case {
    const char* name;
    Bytes apdu;
    std::uint16_t status;
  } cases[] = {
      {"disc block of the wrong size", Apdu(0x80, 0x0A, 0, 1, Bytes(100, 1)), 0x0010},
      {"prime of one byte", Apdu(0x80, 0x06, 0, 0, {}, 1), 0x0006},
      {"prime of default length", Apdu(0x80, 0x06, 0, 0, {}, 0), 0x0006},
      {"unknown chip function", Apdu(0x80, 0xEE, 0, 5), 0x0006},
      {"clear with data", Apdu(0x80, 0x07, 1, 0, Bytes(4, 0)), 0x0010},
  };
  for (const Case& c : cases) {
    // Each answer must be the two status bytes alone, low byte first: 0x0010 arrives as 10 00.
    const Bytes answer = token.transmit(c.apdu);
    ASSERT_EQ(answer.size(), 2u) << c.name;
    EXPECT_EQ(answer[0] | answer[1] << 8, c.status) << c.name;
  }
}

TEST(VendorSoftTokenStore, CdAreaAndChipSerialSurviveReopening) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kavu-e2e-store-" + std::to_string(::getpid()) + ".db");
  softtoken::TokenOptions options;
  options.storePath = path.string();
  Bytes serial;
  {
    softtoken::SoftToken token(options);
    // 0x01, 0x00 is the block number, high byte first: 1 * 256 + 0 = 256, the highest block in the
    // summary below.
    const Bytes answer = token.transmit(Apdu(0x80, 0x0A, 0x01, 0x00, Bytes(2048, 7)));
    ASSERT_EQ(answer, (Bytes{0, 0}));
    serial = token.transmit(Apdu(0x80, 0xEE, 0, 0, {}, 32));
  }
  {
    // The first token has gone out of scope by now, and this one opens the same file read-only, so
    // the block it reports was stored by the first.
    options.mode = softtoken::Store::Mode::kReadOnly;
    softtoken::SoftToken token(options);
    EXPECT_EQ(token.transmit(Apdu(0x80, 0xEE, 0, 0, {}, 32)), serial);
    std::ostringstream out;
    for (const softtoken::Family* family : softtoken::AllFamilies()) {
      // A family may have no show function, so the pointer is tested before the call.
      if (family->show != nullptr) family->show(token.store(), out);
    }
    EXPECT_THAT(out.str(), HasSubstr("CD area: 1 blocks written (2048 bytes), highest block 256"));
  }
  std::filesystem::remove(path);
}

} // namespace
} // namespace kavu::test
