// SPDX-License-Identifier: Apache-2.0
// Host SHA-1 against FIPS 180-4 examples and against OpenSSL.
#include "crypto/sha1.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string>
#include <vector>

namespace {

using kavu::crypto::Sha1Context;
using Bytes = std::vector<std::uint8_t>;

// The caller supplies the context and can look at it afterwards; Sha1Init starts it anew each
// time.
Bytes Digest(const Bytes& message, Sha1Context* ctx) {
  kavu::crypto::Sha1Init(ctx);
  kavu::crypto::Sha1Update(ctx, message.data(), message.size());
  Bytes out(20);
  kavu::crypto::Sha1Final(ctx, out.data());
  return out;
}

Bytes Digest(const Bytes& message) {
  Sha1Context ctx;
  return Digest(message, &ctx);
}

// OpenSSL's one-shot digest is the independent answer that the tests compare with.
Bytes Reference(const Bytes& message) {
  Bytes out(20);
  SHA1(message.data(), message.size(), out.data());
  return out;
}

Bytes FromText(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Takes two digits at a time; a lone last digit is ignored, and text that is not hex makes
  // std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The 56-letter message forces a second block, since the marker byte and the 8-byte length no
// longer fit behind it. The empty message checks a block of padding alone.
TEST(Sha1, PublishedExamples) {
  struct Case {
    Bytes message;
    const char* digest;
  } cases[] = {
      {FromText("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {FromText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Bytes(16, 0), "e129f27c5103bc5cc44bcdf0a15e160d445066ff"},
      {Bytes(), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Digest(c.message), FromHex(c.digest)) << c.digest;
}

TEST(Sha1, FinalCompressesOnceOrTwiceByFill) {
  // The length block is compressed without being counted, so the compressions that the final
  // step makes are the blocks it counts plus one.
  struct Case {
    // Padding needs 9 bytes: 55 + 9 = 64 just fits one block, while 56 + 9 = 65 spills into a
    // second.
    std::size_t fill;
    std::uint32_t finalCompressions;
  } cases[] = {{55, 1}, {56, 2}, {63, 2}, {64, 2}};
  for (const Case& c : cases) {
    const Bytes message(c.fill, 0x61);
    Sha1Context ctx;
    kavu::crypto::Sha1Init(&ctx);
    kavu::crypto::Sha1Update(&ctx, message.data(), message.size());
    // Even at 64 bytes nothing may be compressed yet: a full block waits in the context until more
    // data or the final step comes.
    ASSERT_EQ(ctx.blockCount, 0u) << c.fill;
    ASSERT_EQ(ctx.fillCount, c.fill);
    Bytes out(20);
    kavu::crypto::Sha1Final(&ctx, out.data());
    // For 55 bytes the count stays 0, giving 1; for 56 it becomes 1, giving 2.
    EXPECT_EQ(ctx.blockCount + 1, c.finalCompressions) << c.fill;
    EXPECT_EQ(out, Reference(message)) << c.fill;
    EXPECT_EQ(Bytes(ctx.block, ctx.block + 20), out) << "digest also left in the block";
  }
}

TEST(Sha1, FilledContextDirectlyLikeThePinCode) {
  // Callers may write the block and fill count themselves instead of calling Sha1Update.
  const Bytes pin = FromText("1234567812345678");
  Sha1Context ctx;
  kavu::crypto::Sha1Init(&ctx);
  // The 16 bytes fit within the 64-byte block, so no compression is needed while filling it.
  for (std::uint8_t b : pin)
    ctx.block[ctx.fillCount++] = b;
  Bytes out(20);
  kavu::crypto::Sha1Final(&ctx, out.data());
  EXPECT_EQ(out, Reference(pin));
}

TEST(Sha1, AgreesWithOpenSslOnRandomLengthsAndSplits) {
  // Lengths up to 299 cover each fill of a block several times, with up to four full blocks before
  // the tail.
  for (std::size_t length = 0; length < 300; ++length) {
    Bytes message(length);
    // An empty message has no bytes to randomize.
    if (length) {
      ASSERT_EQ(RAND_bytes(message.data(), static_cast<int>(length)), 1);
    }
    ASSERT_EQ(Digest(message), Reference(message)) << length;

    // The same message fed in uneven pieces.
    Sha1Context ctx;
    kavu::crypto::Sha1Init(&ctx);
    std::size_t at = 0, piece = 1;
    while (at < length) {
      const std::size_t take = std::min(piece, length - at);
      kavu::crypto::Sha1Update(&ctx, message.data() + at, take);
      at += take;
      // The pieces run 1, 4, 13, 40, 24, 73 and so on. They stay between 1 and 97, so the loop
      // always advances, and some pieces are longer than a block.
      piece = piece * 3 % 97 + 1;
    }
    Bytes out(20);
    kavu::crypto::Sha1Final(&ctx, out.data());
    ASSERT_EQ(out, Reference(message)) << length;
  }
  // One mebibyte makes 16384 full blocks, and its bit count needs more than two bytes of the
  // length field.
  Bytes large(1 << 20, 0x5a);
  EXPECT_EQ(Digest(large), Reference(large));
}

} // namespace
