// SPDX-License-Identifier: Apache-2.0
// MACs on the software token through the library, checked against an SM4 CBC-MAC computed with
// OpenSSL: in one call and in parts, both paddings, keys that may not MAC, and the MAC handle's
// close leaving the key to its own handle. Raw commands show what the token refuses.
#include "app_e2e_fixture.h"
#include "soft_token.h"
#include "test_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace kavu::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Message(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return out;
}

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const Bytes kIv = Message(16);

// The last block of OpenSSL's SM4-CBC encryption: with PKCS #7 padding, or over the message
// filled with zeros to a whole block (one zero block when empty).
Bytes ReferenceMac(const Bytes& message, const Bytes& iv, bool pkcs7) {
  Bytes in = message;
  if (!pkcs7 && (in.empty() || in.size() % 16 != 0)) in.resize((in.size() / 16 + 1) * 16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, kKey.data(), iv.data()), 1);
  EVP_CIPHER_CTX_set_padding(ctx, pkcs7 ? 1 : 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return Bytes(out.end() - 16, out.end());
}

BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG padding) {
  BLOCKCIPHERPARAM param{};
  std::copy(iv.begin(), iv.end(), param.IV);
  param.IVLen = static_cast<ULONG>(iv.size());
  param.PaddingType = padding;
  return param;
}

class MacE2eTest : public TokenE2eTest {
protected:
  MacE2eTest() { key = SetKey(SGD_SM4_MAC); }
  ~MacE2eTest() override {
    for (HANDLE h : handles_)
      SKF_CloseHandle(h);
  }
  HANDLE SetKey(ULONG algId) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(device, const_cast<BYTE*>(kKey.data()), algId, &h), SAR_OK);
    return h;
  }
  HANDLE Init(HANDLE on, BLOCKCIPHERPARAM param) {
    HANDLE mac = nullptr;
    EXPECT_EQ(SKF_MacInit(on, &param, &mac), SAR_OK);
    if (mac != nullptr) handles_.push_back(mac);
    return mac;
  }
  // MAC handles close before their keys.
  void CloseKeyLast(HANDLE h) { handles_.push_back(h); }

  Bytes Mac(HANDLE mac, Bytes message) {
    Bytes out(16);
    ULONG outLen = 0;
    // Never a NULL input, even for an empty message.
    BYTE* input = message.empty() ? out.data() : message.data();
    EXPECT_EQ(SKF_Mac(mac, input, static_cast<ULONG>(message.size()), out.data(), &outLen), SAR_OK);
    EXPECT_EQ(outLen, 16u);
    return out;
  }

  HANDLE key = nullptr;

private:
  std::vector<HANDLE> handles_;
};

TEST_F(MacE2eTest, OneCallEqualsAnSm4CbcMac) {
  struct Case {
    const char* name;
    Bytes iv;
    ULONG padding;
  };
  const Case cases[] = {
      {"IV, zero fill", kIv, 0},
      {"no IV, zero fill", {}, 0},
      {"IV, PKCS #7", kIv, 1},
  };
  for (const Case& c : cases) {
    HANDLE mac = Init(key, Param(c.iv, c.padding));
    Bytes iv = c.iv.empty() ? Bytes(16, 0) : c.iv;
    for (std::size_t size : {0, 1, 16, 17, 32, 1000}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << size << " bytes");
      Bytes message = Message(size);
      EXPECT_EQ(Mac(mac, message), ReferenceMac(message, iv, c.padding != 0));
    }
  }
  CloseKeyLast(key);
}

TEST_F(MacE2eTest, InPartsEqualsOneCallAndStartsAgainAfterTheFinal) {
  for (ULONG padding : {0u, 1u}) {
    SCOPED_TRACE(padding);
    HANDLE mac = Init(key, Param(kIv, padding));
    Bytes message = Message(80);
    Bytes expected = ReferenceMac(message, kIv, padding != 0);
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(SKF_MacUpdate(mac, message.data(), 32), SAR_OK);
      ASSERT_EQ(SKF_MacUpdate(mac, message.data() + 32, 0), SAR_OK);
      ASSERT_EQ(SKF_MacUpdate(mac, message.data() + 32, 48), SAR_OK);
      Bytes out(16);
      ULONG outLen = 0;
      ASSERT_EQ(SKF_MacFinal(mac, out.data(), &outLen), SAR_OK);
      EXPECT_EQ(outLen, 16u);
      EXPECT_EQ(out, expected);
    }
    // A final without data is the MAC of the empty message.
    Bytes out(16);
    ASSERT_EQ(SKF_MacFinal(mac, out.data(), nullptr), SAR_OK);
    EXPECT_EQ(out, ReferenceMac({}, kIv, padding != 0));
  }
  CloseKeyLast(key);
}

TEST_F(MacE2eTest, OnlyMacAndCbcKeysMac) {
  HANDLE cbc = SetKey(SGD_SM4_CBC);
  HANDLE mac = Init(cbc, Param(kIv, 0));
  Bytes message = Message(40);
  EXPECT_EQ(Mac(mac, message), ReferenceMac(message, kIv, false));
  CloseKeyLast(cbc);

  HANDLE ecb = SetKey(SGD_SM4_ECB);
  BLOCKCIPHERPARAM param = Param(kIv, 0);
  HANDLE refused = nullptr;
  EXPECT_EQ(SKF_MacInit(ecb, &param, &refused), 0x0A00000Au);
  EXPECT_EQ(refused, nullptr);
  // An IV the token cannot use.
  param.IVLen = 8;
  EXPECT_EQ(SKF_MacInit(key, &param, &refused), 0x0A000006u);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(SKF_CloseHandle(ecb), SAR_OK);
  CloseKeyLast(key);
}

TEST_F(MacE2eTest, ClosingTheMacHandleLeavesTheKey) {
  HANDLE mac = nullptr;
  BLOCKCIPHERPARAM param = Param(kIv, 0);
  ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
  ASSERT_EQ(SKF_CloseHandle(mac), SAR_OK);
  // The key still MACs, and closes with its own handle.
  HANDLE again = Init(key, param);
  Bytes message = Message(16);
  EXPECT_EQ(Mac(again, message), ReferenceMac(message, kIv, false));
  CloseKeyLast(key);
}

// Both MAC handles send the key's own close command; the token counts them, so the key
// outlives them whatever order the three handles close in.
TEST_F(MacE2eTest, TwoMacHandlesOnOneKeyLeaveTheKeyToItsOwnHandle) {
  CloseKeyLast(key); // not used here: each round sets a key of its own
  for (bool keyFirst : {false, true}) {
    SCOPED_TRACE(keyFirst ? "key handle closed first" : "MAC handles closed first");
    HANDLE own = SetKey(SGD_SM4_MAC);
    BLOCKCIPHERPARAM param = Param(kIv, 0);
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(SKF_MacInit(own, &param, &first), SAR_OK);
    ASSERT_EQ(SKF_MacInit(own, &param, &second), SAR_OK);
    Bytes message = Message(32);
    if (keyFirst) {
      ASSERT_EQ(SKF_CloseHandle(own), SAR_OK);
      EXPECT_EQ(Mac(second, message), ReferenceMac(message, kIv, false));
      EXPECT_EQ(SKF_CloseHandle(first), SAR_OK);
      EXPECT_EQ(SKF_CloseHandle(second), SAR_OK);
    } else {
      EXPECT_EQ(SKF_CloseHandle(first), SAR_OK);
      EXPECT_EQ(SKF_CloseHandle(second), SAR_OK);
      HANDLE again = nullptr;
      ASSERT_EQ(SKF_MacInit(own, &param, &again), SAR_OK);
      EXPECT_EQ(Mac(again, message), ReferenceMac(message, kIv, false));
      EXPECT_EQ(SKF_CloseHandle(again), SAR_OK);
      EXPECT_EQ(SKF_CloseHandle(own), SAR_OK);
    }
  }
}

// The token's side alone.
TEST(MacTokenTest, RefusesCommandsWithoutAMacOrOutsideTheirLayout) {
  softtoken::SoftToken token;
  Bytes keyData = kKey;
  Bytes alg = U32(SGD_SM4_MAC);
  keyData.insert(keyData.end(), alg.begin(), alg.end());
  Bytes set = token.transmit(Apdu(0x80, 0xA2, 0, 0, keyData, 2));
  ASSERT_EQ(AnswerStatus(set), 0);
  const Bytes address = {0, 0, 0, 0, set[2], set[3]};
  auto with = [&](std::initializer_list<Bytes> parts) {
    Bytes out = address;
    for (const Bytes& p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto send = [&](std::uint8_t ins, const Bytes& data) {
    return AnswerStatus(token.transmit(Apdu(0x80, ins, 0, 0, data, ins == 0xC0 ? 0 : 16)));
  };
  Bytes param(44, 0);
  Bytes init = with({alg, param});

  EXPECT_EQ(send(0xC0, with({Bytes(16)})), 0x000C);
  EXPECT_EQ(send(0xC2, address), 0x000C);
  EXPECT_EQ(send(0xBE, with({Bytes(3)})), 0x000C);
  EXPECT_EQ(send(0xBC, with({U32(SGD_SM4_CBC), param})), 0x000A);
  EXPECT_EQ(send(0xBC, Bytes(init.begin(), init.end() - 1)), 0x0010);
  Bytes unknown = init;
  unknown[4] ^= 0xFF;
  EXPECT_EQ(send(0xBC, unknown), 0x001B);

  ASSERT_EQ(send(0xBC, init), 0);
  EXPECT_EQ(send(0xC0, with({Bytes(17)})), 0x0010);
  EXPECT_EQ(send(0xC2, with({Bytes(1)})), 0x0010);
  EXPECT_EQ(send(0xC0, with({Bytes(16)})), 0);
  // Lost with power, like the key.
  token.powerCycle();
  EXPECT_EQ(send(0xC2, address), 0x001B);
}

} // namespace
} // namespace kavu::test
