// SPDX-License-Identifier: Apache-2.0
// Block encryption and decryption against the software token, with OpenSSL outside the token as
// the reference: SM4 ciphertexts made through the exports, in one call and in parts, are what
// OpenSSL makes of the same plaintext, and decrypt back; an SM2 ciphertext made by OpenSSL is
// opened with a container's private key.
#include "app_e2e_fixture.h"
#include "container_store.h"
#include "openssl_reference.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

namespace kavu::test {
namespace {

const Bytes kSm4Key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                       0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const Bytes kIv = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                   0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

// OpenSSL's SM4; with padding on it pads as PKCS #7, which is the host's padding.
Bytes ReferenceEncrypt(ULONG algId, bool padding, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, algId == SGD_SM4_CBC ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr,
                               kSm4Key.data(), kIv.data()),
            1);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// A buffer's bytes; an empty one still gives a pointer, as a caller's empty array would.
BYTE* Data(Bytes& bytes) {
  static BYTE none = 0;
  return bytes.empty() ? &none : bytes.data();
}

BLOCKCIPHERPARAM Param(ULONG padding) {
  BLOCKCIPHERPARAM param{};
  std::copy(kIv.begin(), kIv.end(), param.IV);
  param.IVLen = 16;
  param.PaddingType = padding;
  return param;
}

class CipherTokenTest : public TokenE2eTest {
protected:
  ~CipherTokenTest() override {
    for (HANDLE h : keys_)
      SKF_CloseHandle(h);
  }

  HANDLE SetKey(ULONG algId) {
    HANDLE key = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(device, const_cast<BYTE*>(kSm4Key.data()), algId, &key), SAR_OK);
    keys_.push_back(key);
    return key;
  }

  // One call, after asking for the length.
  Bytes Once(bool encrypt, HANDLE key, ULONG padding, Bytes in) {
    EXPECT_EQ((encrypt ? SKF_EncryptInit : SKF_DecryptInit)(key, Param(padding)), SAR_OK);
    auto call = encrypt ? SKF_Encrypt : SKF_Decrypt;
    ULONG size = 0;
    EXPECT_EQ(call(key, Data(in), static_cast<ULONG>(in.size()), nullptr, &size), SAR_OK);
    Bytes out(size);
    EXPECT_EQ(call(key, Data(in), static_cast<ULONG>(in.size()), Data(out), &size), SAR_OK);
    out.resize(size);
    return out;
  }
  Bytes EncryptOnce(HANDLE key, ULONG padding, Bytes plain) {
    return Once(true, key, padding, std::move(plain));
  }
  Bytes DecryptOnce(HANDLE key, ULONG padding, Bytes cipher) {
    return Once(false, key, padding, std::move(cipher));
  }

  // Updates of the given sizes, then the final call.
  Bytes InParts(bool encrypt, HANDLE key, ULONG padding, Bytes in,
                const std::vector<std::size_t>& parts) {
    auto update = encrypt ? SKF_EncryptUpdate : SKF_DecryptUpdate;
    auto final = encrypt ? SKF_EncryptFinal : SKF_DecryptFinal;
    EXPECT_EQ((encrypt ? SKF_EncryptInit : SKF_DecryptInit)(key, Param(padding)), SAR_OK);
    Bytes out;
    std::size_t at = 0;
    for (std::size_t part : parts) {
      ULONG size = 0;
      EXPECT_EQ(update(key, Data(in) + at, static_cast<ULONG>(part), nullptr, &size), SAR_OK);
      Bytes piece(size);
      EXPECT_EQ(update(key, Data(in) + at, static_cast<ULONG>(part), Data(piece), &size), SAR_OK);
      out.insert(out.end(), piece.begin(), piece.begin() + size);
      at += part;
    }
    EXPECT_EQ(at, in.size());
    Bytes last(16);
    ULONG size = 0;
    EXPECT_EQ(final(key, last.data(), &size), SAR_OK);
    out.insert(out.end(), last.begin(), last.begin() + size);
    return out;
  }

private:
  std::vector<HANDLE> keys_;
};

TEST_F(CipherTokenTest, Sm4WithPaddingMatchesOpenSslInOneCallAndInParts) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> parts;
  };
  const Case cases[] = {
      {0, {0}}, {5, {2, 3}}, {16, {1, 15}}, {37, {17, 0, 20}}, {2100, {1, 1030, 1069}},
  };
  for (ULONG algId : {SGD_SM4_ECB, SGD_SM4_CBC}) {
    HANDLE key = SetKey(algId);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "alg " << algId << ", " << c.length << " bytes");
      const Bytes plain = Pattern(c.length);
      const Bytes expected = ReferenceEncrypt(algId, true, plain);
      EXPECT_EQ(EncryptOnce(key, PKCS5_PADDING, plain), expected);
      EXPECT_EQ(InParts(true, key, PKCS5_PADDING, plain, c.parts), expected);
      EXPECT_EQ(DecryptOnce(key, PKCS5_PADDING, expected), plain);
      std::vector<std::size_t> cipherParts = {expected.size() / 2, expected.size() / 4};
      cipherParts.push_back(expected.size() - cipherParts[0] - cipherParts[1]);
      EXPECT_EQ(InParts(false, key, PKCS5_PADDING, expected, cipherParts), plain);
    }
  }
}

TEST_F(CipherTokenTest, Sm4WithoutPaddingKeepsTheLength) {
  for (ULONG algId : {SGD_SM4_ECB, SGD_SM4_CBC}) {
    SCOPED_TRACE(algId);
    HANDLE key = SetKey(algId);
    for (std::size_t length : {0, 16, 48, 1040}) {
      const Bytes plain = Pattern(length);
      const Bytes expected = ReferenceEncrypt(algId, false, plain);
      ASSERT_EQ(expected.size(), length);
      EXPECT_EQ(EncryptOnce(key, NO_PADDING, plain), expected);
      EXPECT_EQ(InParts(true, key, NO_PADDING, plain,
                        {length / 16 / 2 * 16, length - length / 16 / 2 * 16}),
                expected);
      if (length != 0) {
        EXPECT_EQ(DecryptOnce(key, NO_PADDING, expected), plain);
      }
    }
  }
}

TEST_F(CipherTokenTest, TheTokenRefusesStreamsItCannotRun) {
  HANDLE key = SetKey(SGD_SM4_CBC);
  BLOCKCIPHERPARAM param = Param(PKCS5_PADDING);
  param.IVLen = 8;
  EXPECT_EQ(SKF_EncryptInit(key, param), SAR_INVALIDPARAMERR);
  // Data without an init on this key: the stream was never started on the token.
  HANDLE other = SetKey(SGD_SM4_ECB);
  Bytes block = Pattern(32), out(48);
  ULONG size = 0;
  EXPECT_EQ(SKF_EncryptUpdate(other, block.data(), 32, out.data(), &size), SAR_NOTINITIALIZEERR);
  // A closed key is gone.
  ASSERT_EQ(SKF_EncryptInit(key, Param(PKCS5_PADDING)), SAR_OK);
  HANDLE closed = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(device, const_cast<BYTE*>(kSm4Key.data()), SGD_SM4_ECB, &closed),
            SAR_OK);
  skf::HandleRecord copy = *static_cast<skf::HandleRecord*>(closed);
  ASSERT_EQ(SKF_CloseHandle(closed), SAR_OK);
  EXPECT_EQ(SKF_EncryptInit(&copy, Param(PKCS5_PADDING)), SAR_KEYNOTFOUNTERR);
}

// A stream that failed or was left unfinished does not spill into the next one: the next init
// starts afresh in the library and on the token, so its results are OpenSSL's again.
TEST_F(CipherTokenTest, AFailedOrAbandonedStreamLeavesTheNextOneSound) {
  HANDLE key = SetKey(SGD_SM4_CBC);
  HANDLE other = SetKey(SGD_SM4_CBC);
  const Bytes plain = Pattern(40);
  const Bytes expected = ReferenceEncrypt(SGD_SM4_CBC, true, plain);
  Bytes out(64);
  ULONG size = 0;

  // Left after an update that sent one block and kept 4 bytes back, on this key or another.
  for (HANDLE abandoned : {key, other}) {
    ASSERT_EQ(SKF_EncryptInit(abandoned, Param(PKCS5_PADDING)), SAR_OK);
    Bytes start = Pattern(20);
    ASSERT_EQ(SKF_EncryptUpdate(abandoned, start.data(), 20, out.data(), &size), SAR_OK);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(EncryptOnce(key, PKCS5_PADDING, plain), expected);
  }

  // A last block whose padding byte is beyond 16 fails the final.
  Bytes badPadding = Pattern(32);
  badPadding[31] = 0x20;
  Bytes bad = ReferenceEncrypt(SGD_SM4_CBC, false, badPadding);
  ASSERT_EQ(SKF_DecryptInit(key, Param(PKCS5_PADDING)), SAR_OK);
  EXPECT_EQ(SKF_Decrypt(key, bad.data(), 32, out.data(), &size), SAR_FAIL);
  EXPECT_EQ(DecryptOnce(key, PKCS5_PADDING, expected), plain);

  // A piece the token refuses (no whole number of blocks) stops its update.
  ASSERT_EQ(SKF_DecryptInit(key, Param(NO_PADDING)), SAR_OK);
  Bytes ragged = Pattern(40);
  EXPECT_EQ(SKF_DecryptUpdate(key, ragged.data(), 40, out.data(), &size), SAR_INDATALENERR);
  EXPECT_EQ(EncryptOnce(key, PKCS5_PADDING, plain), expected);
  EXPECT_EQ(DecryptOnce(key, PKCS5_PADDING, expected), plain);
}

// The token's own checks, with raw commands: what a host other than this library might send.
TEST_F(CipherTokenTest, TheTokenRefusesMalformedCipherCommands) {
  HANDLE key = SetKey(SGD_SM4_ECB);
  const auto& record = *static_cast<skf::HandleRecord*>(key);
  Bytes address;
  for (std::uint16_t id : {record.applicationId, record.containerId, record.keyId}) {
    address.push_back(static_cast<std::uint8_t>(id >> 8));
    address.push_back(static_cast<std::uint8_t>(id));
  }
  auto with = [&](Bytes head, std::size_t zeros, std::uint32_t alg = 0) {
    Bytes data = head;
    if (alg != 0) {
      for (int i = 0; i < 4; ++i)
        data.push_back(static_cast<std::uint8_t>(alg >> (8 * i)));
    }
    data.resize(data.size() + zeros, 0);
    return data;
  };
  Bytes unknown = address;
  unknown[5] ^= 0xFF;
  softtoken::SoftToken& token = tokens.token('E');
  auto status = [&](std::uint8_t ins, const Bytes& data, std::uint8_t p1 = 0) {
    Bytes answer = token.transmit(Apdu(0x80, ins, p1, 0, data, 16));
    return answer.size() < 2 ? -1 : answer[0] | (answer[1] << 8);
  };
  struct Case {
    const char* what;
    std::uint8_t ins;
    Bytes data;
    int status;
  };
  const Case before[] = {
      {"data before any init", 0xA8, with(address, 16), 0x000C},
      {"init on an unknown key", 0xA4, with(unknown, 44, SGD_SM4_ECB), 0x001B},
      {"init one byte short", 0xA4, with(address, 43, SGD_SM4_ECB), 0x0010},
      {"init for another algorithm", 0xA4, with(address, 44, SGD_SM4_CBC), 0x000A},
      {"init with no key address", 0xA4, Bytes{1, 2, 3}, 0x0010},
  };
  for (const Case& c : before) {
    EXPECT_EQ(status(c.ins, c.data), c.status) << c.what;
  }
  ASSERT_EQ(status(0xA4, with(address, 44, SGD_SM4_ECB)), 0);
  const Case during[] = {
      {"a partial block", 0xA8, with(address, 17), 0x0010},
      {"more than one piece", 0xA8, with(address, 1040), 0x0010},
      {"decryption on an encryption stream", 0xB0, with(address, 16), 0x000C},
      {"a decrypt final on an encryption stream", 0xB2, with(address, 22), 0x000C},
      {"an encrypt final of the wrong size", 0xAA, with(address, 32), 0x0010},
  };
  for (const Case& c : during) {
    EXPECT_EQ(status(c.ins, c.data), c.status) << c.what;
  }
  // The stream survived the refusals; its final ends it.
  EXPECT_EQ(status(0xAA, with(address, 16)), 0);
  EXPECT_EQ(status(0xA8, with(address, 16)), 0x000C);
  // The SM2 decryption takes only the two key pairs.
  EXPECT_EQ(status(0x7D, with(Bytes{0, 0, 0, 0}, 120), 2), 0x0006);
}

// A new container of `app` whose pairs the token holds: `signing` and `encryption`, each when
// given.
HCONTAINER ContainerHolding(softtoken::SoftToken& token, HAPPLICATION app, const char* name,
                            EVP_PKEY* signing, EVP_PKEY* encryption) {
  HCONTAINER container = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>(name), &container), SAR_OK);
  if (container == nullptr) return nullptr;
  auto* record = static_cast<skf::ContainerRecord*>(container);
  auto row = softtoken::FindContainerById(token.store(), TokenId(record->containerId));
  EXPECT_TRUE(row.has_value());
  if (!row) return container;
  if (signing != nullptr) {
    softtoken::SetContainerKeyPair(token.store(), *row, softtoken::KeyUsage::kSignature, signing);
  }
  if (encryption != nullptr) {
    softtoken::SetContainerKeyPair(token.store(), *row, softtoken::KeyUsage::kEncryption,
                                   encryption);
  }
  return container;
}

TEST_F(CipherTokenTest, PrivateKeyDecryptionOpensAnSm2CiphertextOfOpenSsl) {
  HAPPLICATION app = Create();
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  OwnedKey signing(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  OwnedKey encryption(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  HCONTAINER container =
      ContainerHolding(tokens.token('E'), app, "c1", signing.get(), encryption.get());
  ASSERT_NE(container, nullptr);

  const Bytes plain = Pattern(48);
  for (BOOL sign : {FALSE, TRUE}) {
    SCOPED_TRACE(sign);
    Bytes blob = BlobOfDer(OpenSslEncrypt(sign ? signing.get() : encryption.get(), plain));
    Bytes out(256);
    ULONG size = 0;
    ASSERT_EQ(SKFX_PriKeyDecrypt(container, sign, blob.data(), static_cast<ULONG>(blob.size()),
                                 out.data(), &size),
              SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + size), plain);
    // The other pair cannot open it.
    EXPECT_NE(SKFX_PriKeyDecrypt(container, !sign, blob.data(), static_cast<ULONG>(blob.size()),
                                 out.data(), &size),
              SAR_OK);
  }

  // Private-key use needs the user PIN.
  Bytes blob = BlobOfDer(OpenSslEncrypt(encryption.get(), plain));
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  Bytes out(256);
  EXPECT_EQ(SKFX_PriKeyDecrypt(container, FALSE, blob.data(), static_cast<ULONG>(blob.size()),
                               out.data(), nullptr),
            SAR_USER_NOT_LOGGED_IN);
  SKF_CloseContainer(container);
}

TEST_F(CipherTokenTest, PrivateKeyDecryptionOpensAnRsaCiphertextOfOpenSsl) {
  HAPPLICATION app = Create();
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  OwnedKey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(1024)));
  HCONTAINER container = ContainerHolding(tokens.token('E'), app, "r1", nullptr, pair.get());
  ASSERT_NE(container, nullptr);

  // PKCS #1 v1.5, OpenSSL's default for RSA encryption.
  const Bytes plain = Pattern(24);
  Bytes cipher = OpenSslEncrypt(pair.get(), plain);
  ASSERT_EQ(cipher.size(), 128u);
  Bytes out(256);
  ULONG size = 0;
  ASSERT_EQ(SKFX_PriKeyDecrypt(container, FALSE, cipher.data(), 128, out.data(), &size), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), plain);
  SKF_CloseContainer(container);
}

} // namespace
} // namespace kavu::test
