// SPDX-License-Identifier: Apache-2.0
// What the call trace costs: a cheap export with the trace off, to be compared with the same
// program built without the trace (the commit before it), and with the trace on. The trace is
// set from the environment, so that the one source builds on both sides:
//   build/bench/bench_trace_bench                                          # off
//   KAVU_SKF_TRACE=/dev/null KAVU_SKF_TRACE_LEVEL=calls build/bench/bench_trace_bench
//   KAVU_SKF_TRACE=/dev/null build/bench/bench_trace_bench                 # apdu
#include "fake_platform.h"
#include "skf.h"
#include "softtoken_harness.h"

#include <benchmark/benchmark.h>

namespace {

// KAVU_GetErrorString: no mutex, no token; the export frame and the trace's test are most of it.
void BM_ErrorString(benchmark::State& state) {
  kavu::test::FakePlatformScope fake;
  CHAR text[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(KAVU_GetErrorString(SAR_PIN_INCORRECT, text));
  }
}
BENCHMARK(BM_ErrorString);

// SKF_GenRandom(16) on the in-process software token: the frame, the mutex, one exchange.
void BM_GenRandom16(benchmark::State& state) {
  kavu::test::FakePlatformScope fake;
  kavu::test::SoftTokenHarness tokens(*fake);
  tokens.insert('E');
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>("SOFT-E"), &dev) != SAR_OK) {
    state.SkipWithError("no token");
    return;
  }
  BYTE random[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(SKF_GenRandom(dev, random, sizeof random));
  }
  SKF_DisConnectDev(dev);
}
BENCHMARK(BM_GenRandom16);

} // namespace
