// SPDX-License-Identifier: Apache-2.0
// Digests on the software token through the library, checked against OpenSSL: whole and in
// parts, and the SM3 signer preprocessing checked with an SM2 signature that OpenSSL makes
// over Z || M. Raw commands show what the token refuses.
#include "app_e2e_fixture.h"
#include "soft_token.h"
#include "test_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace kavu::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Message(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

const EVP_MD* MdOf(ULONG algId) {
  return algId == SGD_SM3 ? EVP_sm3() : algId == SGD_SHA1 ? EVP_sha1() : EVP_sha256();
}

Bytes Reference(ULONG algId, const Bytes& message) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &size, MdOf(algId), nullptr), 1);
  out.resize(size);
  return out;
}

class DigestE2eTest : public TokenE2eTest {
protected:
  ~DigestE2eTest() override {
    for (HANDLE h : handles_)
      SKF_CloseHandle(h);
  }
  HANDLE Init(ULONG algId, ECCPUBLICKEYBLOB* key = nullptr, const std::string& id = "",
              ULONG expected = SAR_OK) {
    HANDLE hash = nullptr;
    EXPECT_EQ(SKF_DigestInit(device, algId, key,
                             reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())),
                             static_cast<ULONG>(id.size()), &hash),
              expected);
    if (hash != nullptr) handles_.push_back(hash);
    return hash;
  }
  // The digest's significant bytes (the reported length of the 32 written).
  static Bytes Significant(const Bytes& out, ULONG length) {
    EXPECT_LE(length, out.size());
    return Bytes(out.begin(), out.begin() + std::min<std::size_t>(length, out.size()));
  }

private:
  std::vector<HANDLE> handles_;
};

TEST_F(DigestE2eTest, WholeAndInPartsEqualOpenSsl) {
  for (ULONG algId : {SGD_SM3, SGD_SHA1, SGD_SHA256}) {
    for (std::size_t size : {0, 1, 255, 256, 257, 1000}) {
      SCOPED_TRACE(testing::Message() << "alg " << algId << ", " << size << " bytes");
      Bytes message = Message(size);
      Bytes expected = Reference(algId, message);
      // Avoid a NULL input for an empty message.
      BYTE* input = message.empty() ? expected.data() : message.data();

      Bytes out(32);
      ULONG outLen = 0;
      HANDLE hash = Init(algId);
      ASSERT_EQ(SKF_Digest(hash, input, static_cast<ULONG>(size), out.data(), &outLen), SAR_OK);
      EXPECT_EQ(outLen, expected.size());
      EXPECT_EQ(Significant(out, outLen), expected);

      // In parts of uneven sizes, on a second handle.
      hash = Init(algId);
      std::size_t at = 0;
      for (std::size_t part : {std::size_t{1}, std::size_t{300}, size}) {
        std::size_t n = std::min(part, size - at);
        ASSERT_EQ(SKF_DigestUpdate(hash, input + at, static_cast<ULONG>(n)), SAR_OK);
        at += n;
      }
      std::fill(out.begin(), out.end(), 0xEE);
      ASSERT_EQ(SKF_DigestFinal(hash, out.data(), &outLen), SAR_OK);
      EXPECT_EQ(Significant(out, outLen), expected);
      // The rest of the 32-byte field is zero for a shorter digest.
      EXPECT_EQ(Bytes(out.begin() + outLen, out.end()), Bytes(32 - outLen, 0));
    }
  }
}

// An SM2 key pair made by OpenSSL and its public key in a GM/T 0016 blob.
class SignerDigestTest : public DigestE2eTest {
protected:
  SignerDigestTest() : pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")) {
    EXPECT_NE(pair, nullptr);
    std::uint8_t point[65];
    std::size_t size = 0;
    EXPECT_EQ(
        EVP_PKEY_get_octet_string_param(pair, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &size),
        1);
    EXPECT_EQ(size, 65u);
    blob.BitLen = 256;
    std::copy_n(point + 1, 32, blob.XCoordinate + 32);
    std::copy_n(point + 33, 32, blob.YCoordinate + 32);
  }
  ~SignerDigestTest() override { EVP_PKEY_free(pair); }

  // OpenSSL's SM2 signature of `message` with the signer ID: over SM3(Z || message).
  Bytes Sign(const Bytes& message, const std::string& id) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair, nullptr);
    EXPECT_EQ(EVP_PKEY_CTX_set1_id(ctx, id.data(), id.size()), 1);
    EVP_MD_CTX_set_pkey_ctx(md, ctx);
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, pair), 1);
    Bytes signature(80);
    std::size_t size = signature.size();
    EXPECT_EQ(EVP_DigestSign(md, signature.data(), &size, message.data(), message.size()), 1);
    signature.resize(size);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(ctx);
    return signature;
  }
  // Whether `signature` is an SM2 signature over exactly this digest.
  bool SignsDigest(const Bytes& signature, const Bytes& digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair, nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
    int ok = EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    return ok == 1;
  }
  Bytes TokenDigest(const Bytes& message, const std::string& id) {
    HANDLE hash = Init(SGD_SM3, &blob, id);
    Bytes out(32);
    ULONG outLen = 0;
    EXPECT_EQ(SKF_DigestUpdate(hash, const_cast<BYTE*>(message.data()),
                               static_cast<ULONG>(message.size())),
              SAR_OK);
    EXPECT_EQ(SKF_DigestFinal(hash, out.data(), &outLen), SAR_OK);
    EXPECT_EQ(outLen, 32u);
    return out;
  }

  EVP_PKEY* pair;
  ECCPUBLICKEYBLOB blob{};
};

TEST_F(SignerDigestTest, PreprocessedSm3IsTheDigestAnSm2SignatureSigns) {
  const std::string defaultId = "1234567812345678";
  Bytes message = Message(500);
  Bytes digest = TokenDigest(message, defaultId);
  EXPECT_TRUE(SignsDigest(Sign(message, defaultId), digest));
  // Not the plain SM3 of the message, and bound to the ID.
  EXPECT_NE(digest, Reference(SGD_SM3, message));
  EXPECT_FALSE(SignsDigest(Sign(message, "alice@example"), digest));
  EXPECT_TRUE(SignsDigest(Sign(message, "alice@example"), TokenDigest(message, "alice@example")));
}

TEST_F(SignerDigestTest, AnIdWithoutAKeyIsRefusedByTheToken) {
  // The token cannot compute Z without the key; the handle is given out all the same.
  HANDLE hash = Init(SGD_SM3, nullptr, "1234567812345678", 0x0A000006);
  ASSERT_NE(hash, nullptr);
  Bytes data = Message(16);
  EXPECT_EQ(SKF_DigestUpdate(hash, data.data(), 16), 0x0A00000Cu);
  // The digest is the device's: a new init serves the old handle too.
  ASSERT_NE(Init(SGD_SM3, &blob, "1234567812345678"), nullptr);
  EXPECT_EQ(SKF_DigestUpdate(hash, data.data(), 16), SAR_OK);
}

// The token's side alone: commands out of order or outside their layout.
TEST(DigestTokenTest, RefusesCommandsOutOfOrderOrLayout) {
  softtoken::SoftToken token;
  Bytes piece(16, 0x61);
  auto init = [&](std::uint8_t alg, const Bytes& data = {}) {
    return AnswerStatus(token.transmit(Apdu(0x80, 0xB4, 0, alg, data)));
  };
  auto data = [&](const Bytes& bytes) {
    return AnswerStatus(token.transmit(Apdu(0x80, 0xB8, 0, 0, bytes)));
  };
  auto final = [&] { return token.transmit(Apdu(0x80, 0xBA, 0, 0, {}, 36)); };

  EXPECT_EQ(data(piece), 0x000C);
  EXPECT_EQ(AnswerStatus(final()), 0x000C);
  EXPECT_EQ(init(0x08), 0x0003);
  EXPECT_EQ(AnswerStatus(token.transmit(Apdu(0x80, 0xB4, 1, SGD_SM3))), 0x0006);
  // Signer data for an algorithm other than SM3, or a key that is not 256 bits wide.
  EXPECT_EQ(init(SGD_SHA256, Bytes(4, 0)), 0x0010);
  Bytes narrow(4 + 48 + 4 + 16, 0x01);
  narrow[0] = 192;
  narrow[1] = narrow[2] = narrow[3] = 0;
  EXPECT_EQ(init(SGD_SM3, narrow), 0x0006);

  ASSERT_EQ(init(SGD_SHA1), 0);
  EXPECT_EQ(data(Bytes(257, 1)), 0x0010);
  EXPECT_EQ(data(piece), 0);
  Bytes answer = final();
  ASSERT_EQ(AnswerStatus(answer), 0);
  ASSERT_EQ(answer.size(), 2u + 36u);
  EXPECT_EQ(answer[2], 20);
  Bytes expected = Reference(SGD_SHA1, piece);
  EXPECT_EQ(Bytes(answer.begin() + 6, answer.begin() + 26), expected);
  // The digest ended with its final command, and does not survive power loss.
  EXPECT_EQ(AnswerStatus(final()), 0x000C);
  ASSERT_EQ(init(SGD_SM3), 0);
  token.powerCycle();
  EXPECT_EQ(data(piece), 0x000C);
}

} // namespace
} // namespace kavu::test
