// SPDX-License-Identifier: Apache-2.0
// The library's own cost per command exchange: building the blocks, the busy flag and lock
// checks, sealing, and reading the answer, with a token that answers at once and records
// nothing.
//   cmake --build build --target bench_exchange_bench && build/bench/bench_exchange_bench
#include "fake_platform.h"
#include "platform/pass_through_block.h"
#include "transport/exchange.h"
#include "transport/token_device.h"

#include <benchmark/benchmark.h>
#include <cstring>

namespace {

using kavu::Bytes;
using kavu::transport::ApduCommand;

// Answers every receive with status 0 and `answerData`; every send is taken as it is.
class ImmediateToken : public kavu::test::FakePlatform {
public:
  bool passThrough(kavu::platform::DriveHandle, std::uint8_t* raw) override {
    kavu::platform::PassThroughBlock block = kavu::platform::ReadBlock(raw);
    if (block.sptd.DataIn == kavu::platform::kDataIn) {
      const std::uint32_t n = std::min<std::uint32_t>(block.sptd.DataTransferLength,
                                                      static_cast<std::uint32_t>(answer.size()));
      std::memcpy(kavu::platform::DataBufferOf(block), answer.data(), n);
      block.sptd.DataTransferLength = n;
      kavu::platform::WriteBlock(block, raw);
    }
    return true;
  }
  Bytes answer;
};

struct Bench {
  Bench() {
    kavu::platform::install(&token);
    kavu::transport::ResetTransportState();
    device.driveHandle = 0x1000;
  }
  ~Bench() {
    kavu::transport::ResetTransportState();
    kavu::platform::install(nullptr);
  }
  ImmediateToken token;
  kavu::transport::TokenDevice device;
};

void BM_ExchangePlain(benchmark::State& state) {
  Bench b;
  b.token.answer = Bytes(2 + 8, 0);
  ApduCommand command(0x80, 0x50, 0x00, 0x00, 8);
  Bytes answer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavu::transport::ExchangeApdu(&b.device, command, &answer));
  }
}
BENCHMARK(BM_ExchangePlain);

void BM_ExchangeData(benchmark::State& state) {
  Bench b;
  const auto size = static_cast<std::size_t>(state.range(0));
  b.token.answer = Bytes(2 + size, 0);
  ApduCommand command(0x80, 0xA8, 0x00, 0x00, static_cast<std::uint16_t>(size));
  command.setData(Bytes(size, 0x5A));
  Bytes answer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavu::transport::ExchangeApdu(&b.device, command, &answer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_ExchangeData)->Arg(256)->Arg(1024)->Arg(3968);

// A sealed command: the challenge exchange, SM4 of the secret, the MAC, and the sealed answer.
void BM_ExchangeSealed(benchmark::State& state) {
  Bench b;
  b.token.answer = Bytes(2 + 16, 0);
  ApduCommand command(0x84, 0x16, 0x00, 0x01);
  command.setData(Bytes(18, 0x31));
  Bytes answer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavu::transport::ExchangeApduSealed(&b.device, command, &answer));
  }
}
BENCHMARK(BM_ExchangeSealed);

} // namespace
