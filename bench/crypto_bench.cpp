// SPDX-License-Identifier: Apache-2.0
// Host SM4 and SHA-1 against OpenSSL doing the same work in the same run.
//   build-*/bench/bench_crypto_bench --benchmark_filter='Sm4|Sha1'
#include "crypto/sha1.h"
#include "crypto/sm4.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <openssl/evp.h>
#include <vector>

namespace {

// Shared by the host and OpenSSL SM4 benchmarks, so both sides expand the same 16-byte key.
const std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

void Sm4EcbHost(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x3c);
  // No context is passed here or to Sm4Ecb, so the key set by this call has to be in place before
  // the loop; its cost stays outside the timing.
  kavu::crypto::Sm4SetKeyBytes(kKey);
  for (auto _ : state) {
    // Encrypts in place, so each iteration takes the previous one's ciphertext as input. The
    // length is narrowed to 16 bits: 65520 (4095 blocks of 16) is the largest whole-block size
    // that fits, while 65536 would turn into 0.
    kavu::crypto::Sm4Ecb(1, buf.data(), buf.data(), static_cast<std::uint16_t>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sm4EcbOpenSsl(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x3c);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Keyed once before the loop, matching the host benchmark, so only the block work is timed.
  EVP_EncryptInit_ex2(ctx, cipher, kKey, nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    // The sizes are multiples of 16, so each update writes out everything it takes in and no final
    // call is needed.
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What each sealed command and PIN check costs: a key schedule and one block.
void Sm4KeyAndBlockHost(benchmark::State& state) {
  std::uint8_t block[16] = {};
  for (auto _ : state) {
    kavu::crypto::Sm4EncryptWithKey(kKey, block, block, 16);
    benchmark::DoNotOptimize(block);
  }
}

void Sm4KeyAndBlockOpenSsl(benchmark::State& state) {
  std::uint8_t block[16] = {};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  for (auto _ : state) {
    // Passing the key again in each iteration puts the key schedule inside the timing; the fetch
    // and the context allocation stay outside.
    EVP_EncryptInit_ex2(ctx, cipher, kKey, nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, block, &n, block, 16);
    benchmark::DoNotOptimize(block);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void Sha1Host(benchmark::State& state) {
  std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint8_t out[20];
  for (auto _ : state) {
    // Hashing leaves msg unchanged, so every iteration does identical work from a fresh context.
    kavu::crypto::Sha1Context ctx;
    kavu::crypto::Sha1Init(&ctx);
    kavu::crypto::Sha1Update(&ctx, msg.data(), msg.size());
    kavu::crypto::Sha1Final(&ctx, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The algorithm fetched once, outside the loop, as the host code needs no lookup either (the
// one-shot SHA1() fetches it for every message, which dominates short ones).
void Sha1OpenSsl(benchmark::State& state) {
  std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint8_t out[20];
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  for (auto _ : state) {
    // A finalized context takes no more data until it is initialized again, so this must come
    // first in each iteration.
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, msg.data(), msg.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

// Sm4EcbHost casts the size to 16 bits, so any larger argument must not exceed 65535.
BENCHMARK(Sm4EcbHost)->Arg(16)->Arg(4096)->Arg(65520);
BENCHMARK(Sm4EcbOpenSsl)->Arg(16)->Arg(4096)->Arg(65520);
BENCHMARK(Sm4KeyAndBlockHost);
BENCHMARK(Sm4KeyAndBlockOpenSsl);
// SHA-1 padding adds to short messages: 16 bytes cost one 64-byte block, 4096 bytes cost 64 blocks
// plus one of padding.
BENCHMARK(Sha1Host)->Arg(16)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Sha1OpenSsl)->Arg(16)->Arg(4096)->Arg(1 << 20);
