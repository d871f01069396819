// SPDX-License-Identifier: Apache-2.0
// Host SM4 against the GB/T 32907 examples and against OpenSSL.
#include "crypto/sm4.h"
#include "kavu_settings.h"

#include <cstring>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <vector>

namespace {

using kavu::crypto::Sm4DecryptBlock;
using kavu::crypto::Sm4DecryptWithTransportKey;
using kavu::crypto::Sm4Ecb;
using kavu::crypto::Sm4EncryptBlock;
using kavu::crypto::Sm4EncryptWithKey;
using kavu::crypto::Sm4SetKey;
using kavu::crypto::Sm4SetKeyBytes;

using Block = std::vector<std::uint8_t>;

// Serves as both key and plaintext, because the standard's example encrypts the key under itself.
const Block kExampleKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                           0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const Block kExampleCipher = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                              0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
// The result of encrypting the same block a million times, each output being the next input.
const Block kMillionCipher = {0x59, 0x52, 0x98, 0xc7, 0xc6, 0xfd, 0x27, 0x1f,
                              0x04, 0x02, 0xf8, 0x04, 0xc3, 0x3d, 0x3f, 0x66};

// The reference cipher for the comparisons. Padding is off, so `data` must be whole blocks and the
// result has the same length. The fetched cipher is owned here and must be freed along with the
// context.
Block OpenSslEcb(bool encrypt, const Block& key, const Block& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  EXPECT_NE(cipher, nullptr);
  Block out(data.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
  out.resize(static_cast<std::size_t>(n + tail));
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Block RandomBytes(std::size_t n) {
  Block b(n);
  if (n) {
    // EXPECT is used because gtest's ASSERT macros return without a value, which a function
    // returning a Block cannot do.
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}

TEST(Sm4, StandardExampleThroughByteInterfaceBothWays) {
  Block buf = kExampleKey;
  ASSERT_EQ(Sm4SetKeyBytes(kExampleKey.data()), 0);
  // Input and output are the same buffer here and in the decryption below, so working in place is
  // tested both ways.
  ASSERT_EQ(Sm4Ecb(1, buf.data(), buf.data(), 16), 0);
  EXPECT_EQ(buf, kExampleCipher);
  ASSERT_EQ(Sm4Ecb(2, buf.data(), buf.data(), 16), 0);
  EXPECT_EQ(buf, kExampleKey);
}

TEST(Sm4, StandardExampleThroughWordInterface) {
  // Each word holds four bytes of the example with the first as its highest: 01 23 45 67 becomes
  // 0x01234567. The results are words too, so memcmp compares them independently of the host's
  // byte order.
  const std::uint32_t key[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
  const std::uint32_t cipher[4] = {0x681edf34, 0xd206965e, 0x86b3e94f, 0x536e4246};
  Sm4SetKey(key);
  std::uint32_t out[4];
  Sm4EncryptBlock(key, out);
  EXPECT_EQ(std::memcmp(out, cipher, sizeof out), 0);
  Sm4DecryptBlock(out, out); // in place
  EXPECT_EQ(std::memcmp(out, key, sizeof out), 0);
}

TEST(Sm4, StandardMillionIterationExample) {
  const std::uint32_t key[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
  // Scheduled once, through the word interface. The loop's Sm4Ecb calls take no key and depend on
  // this schedule staying unchanged through all the rounds.
  Sm4SetKey(key);
  Block buf = kExampleKey;
  for (int i = 0; i < 1000000; ++i)
    Sm4Ecb(1, buf.data(), buf.data(), 16);
  EXPECT_EQ(buf, kMillionCipher);
}

TEST(Sm4, EcbLengthsThatAreNotWholeBlocksChangeNothing) {
  ASSERT_EQ(Sm4SetKeyBytes(kExampleKey.data()), 0);
  // 20 bytes are one block and 4 more, so this also shows that the leading whole block is not
  // processed on its own.
  const Block original = RandomBytes(20);
  // The output starts with random content, so a stray write would show up.
  const Block outOriginal = RandomBytes(20);
  for (std::uint8_t mode : {1, 2}) {
    Block in = original, out = outOriginal;
    // Length 0 is accepted as nothing to do, while 20 is refused with 255.
    EXPECT_EQ(Sm4Ecb(mode, in.data(), out.data(), 0), 0);
    EXPECT_EQ(in, original);
    EXPECT_EQ(out, outOriginal);
    EXPECT_EQ(Sm4Ecb(mode, in.data(), out.data(), 20), 255);
    EXPECT_EQ(in, original);
    EXPECT_EQ(out, outOriginal);
  }
  Block data = original;
  // The return values differ: encrypting with a given key reports 0 even for 20 bytes, while
  // decrypting with the transport key reports 255. Both must leave the data alone.
  EXPECT_EQ(Sm4EncryptWithKey(kExampleKey.data(), data.data(), data.data(), 20), 0);
  EXPECT_EQ(data, original);
  EXPECT_EQ(Sm4DecryptWithTransportKey(data.data(), data.data(), 20), 255);
  EXPECT_EQ(data, original);
}

TEST(Sm4, TransportKeyStartsAsTheSettingAndDecryptsWithIt) {
  const Block setting(kavu::settings::kInitialTransportKey,
                      kavu::settings::kInitialTransportKey + 16);
  // Compares the live global with the setting, so no earlier test in the same process may have
  // changed it.
  ASSERT_EQ(Block(kavu::crypto::transportKey, kavu::crypto::transportKey + 16), setting);

  const Block plain = RandomBytes(48);
  // OpenSSL encrypts under the setting, so the round trip works only if the library decrypts with
  // that same key.
  Block data = OpenSslEcb(true, setting, plain);
  // Another key scheduled in between must not matter: the call schedules its own.
  Sm4SetKeyBytes(kExampleKey.data());
  EXPECT_EQ(Sm4DecryptWithTransportKey(data.data(), data.data(), 48), 0);
  EXPECT_EQ(data, plain);
}

TEST(Sm4, AgreesWithOpenSslOnRandomKeysAndData) {
  for (int round = 0; round < 200; ++round) {
    const Block key = RandomBytes(16);
    // Lengths cycle through 1 to 7 blocks, that is 16 to 112 bytes.
    const Block plain = RandomBytes(16 * static_cast<std::size_t>(1 + round % 7));
    const auto length = static_cast<std::uint16_t>(plain.size());

    // The copy is encrypted in place, so `plain` stays intact for both comparisons.
    Block data = plain;
    ASSERT_EQ(Sm4EncryptWithKey(key.data(), data.data(), data.data(), length), 0);
    ASSERT_EQ(data, OpenSslEcb(true, key, plain)) << "round " << round;

    // Separate output buffer, decrypting the OpenSSL ciphertext.
    Block cipher = OpenSslEcb(true, key, plain);
    Block out(plain.size());
    // Sm4Ecb takes no key, so the round's key is scheduled first.
    Sm4SetKeyBytes(key.data());
    // Mode 0 decrypts here, just as mode 2 does in the example test; mode 1 encrypts.
    ASSERT_EQ(Sm4Ecb(0, cipher.data(), out.data(), length), 0);
    ASSERT_EQ(out, plain) << "round " << round;
  }
}

} // namespace
