// SPDX-License-Identifier: Apache-2.0
// Bulk work through the in-process software token against OpenSSL doing the same work directly:
// SM4 ECB and CBC through SKF_Encrypt on a session key, and SM3 through SKF_Digest, for 1 KiB,
// 16 KiB and 256 KiB. The token path is the whole round: the library's pieces and exchanges,
// the fake platform's pass-through and the software token running OpenSSL. Compare the
// bytes_per_second of a Token and an OpenSsl line of the same size.
//   cmake --build build --target bench_bulk_bench
//   build/bench/bench_bulk_bench --benchmark_min_time=0.2
#include "fake_platform.h"
#include "skf.h"
#include "skf/application_table.h"
#include "skf/pin_failure.h"
#include "softtoken_harness.h"
#include "transport/token_device.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstddef>
#include <openssl/evp.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const Bytes kIv = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                   0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

Bytes Pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// A software token on E, connected and device-authenticated, with clean process state before
// and after.
struct Token {
  Token() : tokens(fake) {
    kavu::platform::install(&fake);
    Reset();
    tokens.insert('E');
    ok = SKF_ConnectDev(const_cast<char*>("SOFT-E"), &device) == SAR_OK &&
         ExterAuth(device, nullptr) == 1;
  }
  ~Token() {
    if (key != nullptr) SKF_CloseHandle(key);
    if (device != nullptr) SKF_DisConnectDev(device);
    Reset();
    kavu::platform::install(nullptr);
  }
  static void Reset() {
    kavu::transport::ResetTransportState();
    kavu::skf::ResetApplicationTable();
    kavu::skf::pinFailure = {};
  }

  kavu::test::QuietFakePlatform fake;
  kavu::test::SoftTokenHarness tokens;
  DEVHANDLE device = nullptr;
  HANDLE key = nullptr;
  bool ok = false;
};

const EVP_CIPHER* CipherOf(ULONG algId) {
  return algId == SGD_SM4_CBC ? EVP_sm4_cbc() : EVP_sm4_ecb();
}

// One message: the init with the IV, then the data in one call, without padding.
ULONG TokenEncrypt(HANDLE key, Bytes& in, Bytes& out) {
  BLOCKCIPHERPARAM param{};
  std::copy(kIv.begin(), kIv.end(), param.IV);
  param.IVLen = 16;
  param.PaddingType = NO_PADDING;
  ULONG result = SKF_EncryptInit(key, param);
  if (result != SAR_OK) return result;
  ULONG size = static_cast<ULONG>(out.size());
  result = SKF_Encrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &size);
  return result == SAR_OK && size != in.size() ? SAR_FAIL : result;
}

bool OpenSslEncrypt(EVP_CIPHER_CTX* ctx, ULONG algId, const Bytes& in, Bytes& out) {
  int n = 0, tail = 0;
  return EVP_EncryptInit_ex(ctx, CipherOf(algId), nullptr, kKey.data(), kIv.data()) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
         EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1 &&
         static_cast<std::size_t>(n + tail) == in.size();
}

void BM_Sm4Token(benchmark::State& state, ULONG algId) {
  Token t;
  if (!t.ok || SKF_SetSymmKey(t.device, const_cast<BYTE*>(kKey.data()), algId, &t.key) != SAR_OK) {
    state.SkipWithError("no session key on the software token");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  Bytes in = Pattern(size), out(size + 16), expected(size + 16);
  // The token's ciphertext is OpenSSL's, or the figure means nothing.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool reference = OpenSslEncrypt(ctx, algId, in, expected);
  EVP_CIPHER_CTX_free(ctx);
  if (!reference || TokenEncrypt(t.key, in, out) != SAR_OK ||
      !std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size), expected.begin())) {
    state.SkipWithError("the token's ciphertext is not OpenSSL's");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(TokenEncrypt(t.key, in, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Sm4OpenSsl(benchmark::State& state, ULONG algId) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Bytes in = Pattern(size), out(size + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    benchmark::DoNotOptimize(OpenSslEncrypt(ctx, algId, in, out));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One message per iteration: init, the data in one call with the result, and the close.
ULONG TokenDigest(DEVHANDLE device, Bytes& in, BYTE (&digest)[32]) {
  HANDLE hash = nullptr;
  ULONG result = SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, &hash);
  ULONG digestLen = 0;
  if (result == SAR_OK) {
    result = SKF_Digest(hash, in.data(), static_cast<ULONG>(in.size()), digest, &digestLen);
  }
  if (hash != nullptr) SKF_CloseHandle(hash);
  return result == SAR_OK && digestLen != 32 ? SAR_FAIL : result;
}

void BM_Sm3Token(benchmark::State& state) {
  Token t;
  const auto size = static_cast<std::size_t>(state.range(0));
  Bytes in = Pattern(size);
  BYTE digest[32];
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expectedLen = 0;
  if (!t.ok || TokenDigest(t.device, in, digest) != SAR_OK ||
      EVP_Digest(in.data(), size, expected, &expectedLen, EVP_sm3(), nullptr) != 1 ||
      !std::equal(digest, digest + 32, expected)) {
    state.SkipWithError("the token's digest is not OpenSSL's");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(TokenDigest(t.device, in, digest));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Sm3OpenSsl(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Bytes in = Pattern(size);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_Digest(in.data(), size, digest, &digestLen, EVP_sm3(), nullptr));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10);
}

BENCHMARK_CAPTURE(BM_Sm4Token, Ecb, SGD_SM4_ECB)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Sm4OpenSsl, Ecb, SGD_SM4_ECB)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Sm4Token, Cbc, SGD_SM4_CBC)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Sm4OpenSsl, Cbc, SGD_SM4_CBC)->Apply(Sizes);
BENCHMARK(BM_Sm3Token)->Apply(Sizes);
BENCHMARK(BM_Sm3OpenSsl)->Apply(Sizes);

} // namespace
