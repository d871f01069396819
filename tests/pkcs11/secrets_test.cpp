// SPDX-License-Identifier: Apache-2.0
// Secrets the module is handed or makes (PINs, secret key values, keys it decrypts) do not outlive their use in memory it
// gives back: this program's own operator delete, which every C++ allocation of the module goes
// through, looks in each block the module gives back for the secrets a test watches before
// letting it go. (Blocks the SKF library gives back are its own affair: they are not counted.)
#include "pkcs11_fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <new>

// AddressSanitizer has its own operator delete, which a program may not replace.
#if !defined(__SANITIZE_ADDRESS__)
#define KAVU_WATCH_DELETE 1
#endif

namespace {

// The secrets watched and the blocks given back that still held one.
constexpr std::size_t kMaxWatched = 4;
struct Watched {
  unsigned char bytes[32];
  std::size_t size;
};
Watched gWatched[kMaxWatched];
std::atomic<std::size_t> gWatchedCount{0};
std::atomic<int> gLeftInFreedBlocks{0};

// `caller`: the code that gives the block back; only the module's counts.
[[maybe_unused]] void Inspect(void* block, void* caller) {
  if (block == nullptr || gWatchedCount.load() == 0) return;
  Dl_info info{};
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr ||
      std::strstr(info.dli_fname, "libkavupkcs11") == nullptr) {
    return;
  }
  const std::size_t size = malloc_usable_size(block);
  const std::size_t count = gWatchedCount.load();
  for (std::size_t i = 0; i < count; ++i) {
    if (memmem(block, size, gWatched[i].bytes, gWatched[i].size) != nullptr) ++gLeftInFreedBlocks;
  }
}

} // namespace

#if KAVU_WATCH_DELETE
// Blocks come from malloc, so that the replaced deletes may hand them to free.
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept {
  Inspect(block, __builtin_return_address(0));
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  Inspect(block, __builtin_return_address(0));
  std::free(block);
}
void operator delete[](void* block) noexcept {
  Inspect(block, __builtin_return_address(0));
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  Inspect(block, __builtin_return_address(0));
  std::free(block);
}
#endif

namespace kavu::test {
namespace {

class SecretsTest : public Pkcs11Test {
protected:
  void SetUp() override {
#if !KAVU_WATCH_DELETE
    GTEST_SKIP() << "AddressSanitizer keeps operator delete to itself";
#endif
    Pkcs11Test::SetUp();
    if (IsSkipped()) return;
    createApplication("secrets");
    ASSERT_EQ(initialize(), CKR_OK);
    session = userSession();
  }
  void TearDown() override {
    gWatchedCount = 0;
    Pkcs11Test::TearDown();
  }
  // From now on, a block given back with `secret` in it counts.
  static void watch(const unsigned char* secret, std::size_t size) {
    const std::size_t i = gWatchedCount.load();
    ASSERT_LT(i, kMaxWatched);
    ASSERT_LE(size, sizeof gWatched[i].bytes);
    std::memcpy(gWatched[i].bytes, secret, size);
    gWatched[i].size = size;
    gLeftInFreedBlocks = 0;
    gWatchedCount = i + 1;
  }
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

// The longest PINs the token takes: longer than what std::string keeps without the heap.
TEST_F(SecretsTest, PinsLeaveNothingInMemoryGivenBack) {
  static const unsigned char kNewUserPin[] = "Qw7#uP2!xZ9$mK4&";
  static const unsigned char kNewSoPin[] = "Hj3*Lp8%Tn5@Vb6^";
  const CK_ULONG n = 16;
  watch(kNewUserPin, n);
  watch(kNewSoPin, n);
  auto text = [](const unsigned char* pin) { return const_cast<CK_UTF8CHAR_PTR>(pin); };
  CK_UTF8CHAR userPin[] = "1234", soPin[] = "12345678";
  ASSERT_EQ(module->C_SetPIN(session, userPin, 4, text(kNewUserPin), n), CKR_OK);
  ASSERT_EQ(module->C_Logout(session), CKR_OK);
  ASSERT_EQ(module->C_Login(session, CKU_USER, text(kNewUserPin), n), CKR_OK);
  ASSERT_EQ(module->C_Logout(session), CKR_OK);
  ASSERT_EQ(module->C_Login(session, CKU_SO, soPin, 8), CKR_OK);
  ASSERT_EQ(module->C_SetPIN(session, soPin, 8, text(kNewSoPin), n), CKR_OK);
  ASSERT_EQ(module->C_InitPIN(session, text(kNewUserPin), n), CKR_OK);
  ASSERT_EQ(module->C_Logout(session), CKR_OK);
  ASSERT_EQ(module->C_Login(session, CKU_USER, text(kNewUserPin), n), CKR_OK);
  finalize();
  EXPECT_EQ(gLeftInFreedBlocks.load(), 0);
}

// A secret key's value, readable (not sensitive) or not, used and destroyed.
TEST_F(SecretsTest, SecretKeyValuesLeaveNothingInMemoryGivenBack) {
  static const unsigned char kValue[16] = {0x5a, 0x17, 0xc3, 0x88, 0x21, 0xfe, 0x09, 0x6d,
                                           0xb2, 0x44, 0x90, 0x3e, 0xd7, 0x1c, 0x65, 0xaa};
  watch(kValue, sizeof kValue);
  for (const CK_BBOOL sensitive : {CK_FALSE, CK_TRUE}) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_KAVU_SM4;
    CK_BBOOL flag = sensitive;
    unsigned char value[16];
    std::memcpy(value, kValue, sizeof value);
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, cls), Attr(CKA_KEY_TYPE, type),
                        Attr(CKA_SENSITIVE, flag), {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_EQ(module->C_CreateObject(session, t, std::size(t), &key), CKR_OK);
    unsigned char read[16] = {};
    CK_ATTRIBUTE a{CKA_VALUE, read, sizeof read};
    EXPECT_EQ(module->C_GetAttributeValue(session, key, &a, 1),
              sensitive ? CKR_ATTRIBUTE_SENSITIVE : CKR_OK);
    EXPECT_EQ(std::memcmp(read, kValue, sizeof read) == 0, sensitive == CK_FALSE);
    std::memset(read, 0, sizeof read);
    // Found by its value (a search reads the values it compares).
    CK_ATTRIBUTE byValue{CKA_VALUE, value, sizeof value};
    ASSERT_EQ(module->C_FindObjectsInit(session, &byValue, 1), CKR_OK);
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    EXPECT_EQ(module->C_FindObjects(session, found, 2, &count), CKR_OK);
    EXPECT_EQ(count, sensitive ? 0u : 1u);
    EXPECT_EQ(module->C_FindObjectsFinal(session), CKR_OK);
    CK_MECHANISM ecb{CKM_KAVU_SM4_ECB, nullptr, 0};
    unsigned char block[16] = {1}, out[16];
    CK_ULONG outLen = sizeof out;
    ASSERT_EQ(module->C_EncryptInit(session, &ecb, key), CKR_OK);
    EXPECT_EQ(module->C_Encrypt(session, block, sizeof block, out, &outLen), CKR_OK);
    EXPECT_EQ(module->C_DestroyObject(session, key), CKR_OK);
    OPENSSL_cleanse(value, sizeof value);
  }
  finalize();
  EXPECT_EQ(gLeftInFreedBlocks.load(), 0);
}

// A key an RSA envelope brings: decrypted by the token, kept while the caller's buffer is too
// small, handed over.
TEST_F(SecretsTest, DecryptedKeysLeaveNothingInMemoryGivenBack) {
  static const unsigned char kWrapped[16] = {0xe1, 0x3b, 0x72, 0x0c, 0x9d, 0x46, 0xa8, 0x15,
                                             0x6f, 0xc2, 0x3a, 0x97, 0x58, 0x0e, 0xb4, 0x21};
  CK_OBJECT_HANDLE priv, pub;
  generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, "envelope", &priv, &pub);
  PKey key = openSslKey(session, pub);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  unsigned char envelope[128];
  std::size_t size = sizeof envelope;
  ASSERT_TRUE(EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_encrypt(ctx, envelope, &size, kWrapped, sizeof kWrapped) == 1);
  EVP_PKEY_CTX_free(ctx);
  watch(kWrapped, sizeof kWrapped);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  for (const bool parts : {false, true}) {
    ASSERT_EQ(module->C_DecryptInit(session, &m, priv), CKR_OK);
    unsigned char plain[128];
    CK_ULONG n = 4;
    if (parts) {
      CK_ULONG none = sizeof plain;
      ASSERT_EQ(module->C_DecryptUpdate(session, envelope, size, plain, &none), CKR_OK);
      EXPECT_EQ(module->C_DecryptFinal(session, plain, &n), CKR_BUFFER_TOO_SMALL);
      n = sizeof plain;
      ASSERT_EQ(module->C_DecryptFinal(session, plain, &n), CKR_OK);
    } else {
      EXPECT_EQ(module->C_Decrypt(session, envelope, size, plain, &n), CKR_BUFFER_TOO_SMALL);
      n = sizeof plain;
      ASSERT_EQ(module->C_Decrypt(session, envelope, size, plain, &n), CKR_OK);
    }
    EXPECT_EQ(Bytes(plain, plain + n), Bytes(kWrapped, kWrapped + sizeof kWrapped));
    OPENSSL_cleanse(plain, sizeof plain);
  }
  finalize();
  EXPECT_EQ(gLeftInFreedBlocks.load(), 0);
}

} // namespace
} // namespace kavu::test
