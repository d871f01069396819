// SPDX-License-Identifier: Apache-2.0
// The library's own cost per export: the argument checks, the mutex, building the commands,
// the exchanges and parsing the answers, with a token that answers every command at once with
// a canned answer and records nothing. No software token is in the loop.
//   cmake --build build --target bench_export_bench
//   build/bench/bench_export_bench --benchmark_min_time=0.2
#include "fake_platform.h"
#include "frame/bytes.h"
#include "platform/pass_through_block.h"
#include "skf.h"
#include "skf/application_table.h"
#include "skf/pin_failure.h"
#include "transport/token_device.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

using kavu::Bytes;

constexpr std::uint32_t kFileSize = 4096;

// Takes every command (EF 01) without a copy and answers it (EF 02) with status 0 and as many
// bytes as the command's Le asks for; a few commands get the fields their parsers need.
// Anything else (the INQUIRY of the open) goes to the fake's drives.
class CannedToken : public kavu::test::FakePlatform {
public:
  CannedToken() {
    drives['E'] =
        kavu::test::FakeDrive{kavu::platform::kDriveRemovable, kavu::platform::DriveOpen::kOk,
                              kavu::test::InquiryOnly("Kavu    ")};
  }

  bool passThrough(kavu::platform::DriveHandle handle, std::uint8_t* raw) override {
    kavu::platform::PassThroughBlock block = kavu::platform::ReadBlock(raw);
    const std::uint8_t* cdb = block.sptd.Cdb;
    if (block.sptd.CdbLength != 10 || cdb[0] != 0xEF || (cdb[1] != 0x01 && cdb[1] != 0x02)) {
      return FakePlatform::passThrough(handle, raw);
    }
    if (cdb[1] == 0x01) {
      take(cdb[3], static_cast<std::uint16_t>(cdb[8] | (cdb[9] << 8)));
      return true;
    }
    const std::uint32_t n = std::min<std::uint32_t>(block.sptd.DataTransferLength,
                                                    static_cast<std::uint32_t>(pending_.size()));
    std::memcpy(kavu::platform::DataBufferOf(block), pending_.data(), n);
    block.sptd.DataTransferLength = n;
    kavu::platform::WriteBlock(block, raw);
    return true;
  }

private:
  void take(std::uint8_t ins, std::uint16_t le) {
    pending_.assign(2 + static_cast<std::size_t>(le), 0);
    if (ins == 0x36 && le >= 4) { // file information: the size, least significant byte first
      for (int i = 0; i < 4; ++i)
        pending_[2 + i] = static_cast<std::uint8_t>(kFileSize >> (8 * i));
    } else if (ins == 0xBA && le >= 4) { // digest: its length, then the bytes
      pending_[2] = 32;
    }
  }

  Bytes pending_;
};

// A token on E opened directly, with clean process state before and after.
struct Bench {
  Bench() {
    kavu::platform::install(&token);
    Reset();
    ok = kavu::transport::OpenTokenByLetter('E', &device) == 0 && device != nullptr;
    token.requests.clear();
  }
  ~Bench() {
    if (app != nullptr) SKF_CloseApplication(app);
    if (device != nullptr) kavu::transport::FreeTokenDevice(device);
    Reset();
    kavu::platform::install(nullptr);
  }
  static void Reset() {
    kavu::transport::ResetTransportState();
    kavu::skf::ResetApplicationTable();
    kavu::skf::pinFailure = {};
  }
  bool openApplication() {
    return ok && SKF_OpenApplication(device, const_cast<char*>("APP"), &app) == SAR_OK;
  }

  CannedToken token;
  kavu::transport::TokenDevice* device = nullptr;
  HAPPLICATION app = nullptr;
  bool ok = false;
};

// Runs `call` once outside the timing to see that it succeeds, then in the loop.
template <typename Call> void Measure(benchmark::State& state, Call call) {
  if (call() != SAR_OK) {
    state.SkipWithError("the export failed against the canned token");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(call());
  }
}

void BM_GetDevInfo(benchmark::State& state) {
  Bench b;
  DEVINFO info{};
  Measure(state, [&] { return SKF_GetDevInfo(b.device, &info); });
}
BENCHMARK(BM_GetDevInfo);

// The challenge, the PIN key (SHA-1) and response (SM4), and the verify command.
void BM_VerifyPIN(benchmark::State& state) {
  Bench b;
  if (!b.openApplication()) {
    state.SkipWithError("no application");
    return;
  }
  ULONG retries = 0;
  Measure(state, [&] {
    return SKF_VerifyPIN(b.app, USER_TYPE, const_cast<char*>("user-5678"), &retries);
  });
}
BENCHMARK(BM_VerifyPIN);

// The file information, then the data in chunks.
void BM_ReadFile(benchmark::State& state) {
  Bench b;
  if (!b.openApplication()) {
    state.SkipWithError("no application");
    return;
  }
  const auto size = static_cast<ULONG>(state.range(0));
  std::vector<BYTE> out(size);
  ULONG outLen = 0;
  Measure(state, [&] {
    return SKF_ReadFile(b.app, const_cast<char*>("FILE"), 0, size, out.data(), &outLen);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadFile)->Arg(1024);

void BM_GenRandom(benchmark::State& state) {
  Bench b;
  const auto size = static_cast<ULONG>(state.range(0));
  std::vector<BYTE> out(size);
  Measure(state, [&] { return SKF_GenRandom(b.device, out.data(), size); });
}
BENCHMARK(BM_GenRandom)->Arg(16);

// The data in pieces and the final answer on a digest started once.
void BM_Digest(benchmark::State& state) {
  Bench b;
  HANDLE hash = nullptr;
  if (!b.ok || SKF_DigestInit(b.device, SGD_SM3, nullptr, nullptr, 0, &hash) != SAR_OK) {
    state.SkipWithError("no digest");
    return;
  }
  const auto size = static_cast<ULONG>(state.range(0));
  std::vector<BYTE> in(size, 0x5A);
  BYTE digest[32];
  ULONG digestLen = 0;
  Measure(state, [&] { return SKF_Digest(hash, in.data(), size, digest, &digestLen); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  SKF_CloseHandle(hash);
}
BENCHMARK(BM_Digest)->Arg(1024);

} // namespace
