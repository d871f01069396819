// SPDX-License-Identifier: Apache-2.0
// The PKCS #11 module's own cost: C_SignInit + C_Sign against the SKF call it makes
// (SKF_ECCSignData, SKF_RSASignData), both through the same test-only SKF library on an
// in-process software token, so that the difference is the module's work (its lock, the
// session and object lookup, the operation, the copies). Compare the Module and Skf lines of a
// key; the ratio is the module's cost. BM_ModuleOverSkf makes both calls in turn in each
// iteration, so that both meet the same load of the machine, and reports their ratio.
// BM_SignNotStarted is C_Sign on a session with no signature begun: the module's frame and
// its trace line alone, for the cost of the trace, which is set from the environment:
//   cmake --build build --target bench_pkcs11_bench
//   build/bench/bench_pkcs11_bench --benchmark_min_time=0.5
//   KAVU_SKF_TRACE=/dev/null KAVU_SKF_TRACE_LEVEL=calls build/bench/bench_pkcs11_bench
#include "skf_binding.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <p11-kit/pkcs11.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A token made through the module (C_InitToken, C_InitPIN, two key pairs), with the same keys
// open through SKF.
struct Bench {
  Bench() { ok = setUp(); }
  bool setUp() {
#if defined(KAVU_PKCS11_MODULE_PATH) && defined(KAVU_INPROC_SKF_PATH)
    const std::string conf = "/tmp/kavu-pkcs11-bench-" + std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "library = " << KAVU_INPROC_SKF_PATH << "\n";
    setenv("KAVU_PKCS11_CONF", conf.c_str(), 1);
    if (!skf.load(KAVU_INPROC_SKF_PATH)) return false;
    void* module = dlopen(KAVU_PKCS11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"))
                      : nullptr;
    bool ready = get != nullptr && get(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK;
    unlink(conf.c_str());
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_UTF8CHAR label[32];
    std::fill(std::begin(label), std::end(label), ' ');
    std::copy_n("bench", 5, label);
    ready = ready && f->C_GetSlotList(CK_TRUE, &slot, &count) == CKR_OK &&
            f->C_InitToken(slot, pin("12345678"), 8, label) == CKR_OK &&
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &session) == CKR_OK &&
            f->C_Login(session, CKU_SO, pin("12345678"), 8) == CKR_OK &&
            f->C_InitPIN(session, pin("1234"), 4) == CKR_OK && f->C_Logout(session) == CKR_OK &&
            f->C_Login(session, CKU_USER, pin("1234"), 4) == CKR_OK &&
            generate(CKM_EC_KEY_PAIR_GEN, "ec", &ecKey) &&
            generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "rsa", &rsaKey);
    if (!ready) return false;
    const kavu::p11::SkfApi& api = skf.api();
    std::string serial = "SOFT-E", app = "bench", user = "1234", ec = "ec", rsa = "rsa";
    ULONG tries = 0;
    return api.SKF_ConnectDev(serial.data(), &device) == SAR_OK &&
           api.SKF_OpenApplication(device, app.data(), &application) == SAR_OK &&
           api.SKF_VerifyPIN(application, USER_TYPE, user.data(), &tries) == SAR_OK &&
           api.SKF_OpenContainer(application, ec.data(), &ecContainer) == SAR_OK &&
           api.SKF_OpenContainer(application, rsa.data(), &rsaContainer) == SAR_OK;
#else
    return false;
#endif
  }
  static CK_UTF8CHAR_PTR pin(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
  }
  bool generate(CK_MECHANISM_TYPE type, const char* name, CK_OBJECT_HANDLE* priv) {
    static const Bytes kP192 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_MECHANISM m{type, nullptr, 0};
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, sizeof yes}};
    if (type == CKM_EC_KEY_PAIR_GEN)
      pub.push_back({CKA_EC_PARAMS, const_cast<std::uint8_t*>(kP192.data()), kP192.size()});
    else
      pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    std::string label = name;
    CK_ATTRIBUTE priv_[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE pubKey = 0;
    return f->C_GenerateKeyPair(session, &m, pub.data(), pub.size(), priv_, 2, &pubKey, priv) ==
           CKR_OK;
  }

  bool ok = false;
  kavu::p11::SkfLibrary skf;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE ecKey = 0, rsaKey = 0;
  DEVHANDLE device = nullptr;
  HAPPLICATION application = nullptr;
  HCONTAINER ecContainer = nullptr, rsaContainer = nullptr;
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

// A 24-byte digest for the 192-bit curve; a SHA-256 DigestInfo for RSA.
Bytes Input(bool ec) {
  Bytes in(ec ? 24 : 51);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<std::uint8_t>(i * 11 + 5);
  return in;
}

// One signature through the module, or through the SKF call directly.
bool ModuleSign(Bench& b, bool ec, Bytes& in, Bytes& signature) {
  CK_MECHANISM m{ec ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG size = signature.size();
  return b.f->C_SignInit(b.session, &m, ec ? b.ecKey : b.rsaKey) == CKR_OK &&
         b.f->C_Sign(b.session, in.data(), in.size(), signature.data(), &size) == CKR_OK;
}

bool SkfSign(Bench& b, bool ec, Bytes& in, Bytes& signature) {
  const kavu::p11::SkfApi& api = b.skf.api();
  if (ec) {
    ECCSIGNATUREBLOB blob{};
    return api.SKF_ECCSignData(b.ecContainer, in.data(), static_cast<ULONG>(in.size()), &blob) ==
           SAR_OK;
  }
  ULONG size = static_cast<ULONG>(signature.size());
  return api.SKF_RSASignData(b.rsaContainer, in.data(), static_cast<ULONG>(in.size()),
                             signature.data(), &size) == SAR_OK;
}

void Signatures(benchmark::State& state, bool ec, bool (*sign)(Bench&, bool, Bytes&, Bytes&)) {
  Bench& b = TheBench();
  if (!b.ok) {
    state.SkipWithError("no module or token");
    return;
  }
  Bytes in = Input(ec), signature(256);
  for (auto _ : state) {
    if (!sign(b, ec, in, signature)) {
      state.SkipWithError("the signature failed");
      return;
    }
  }
}

void BM_Skf(benchmark::State& state, bool ec) {
  Signatures(state, ec, SkfSign);
}

void BM_Module(benchmark::State& state, bool ec) {
  Signatures(state, ec, ModuleSign);
}

void BM_ModuleOverSkf(benchmark::State& state, bool ec) {
  Bench& b = TheBench();
  if (!b.ok) {
    state.SkipWithError("no module or token");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Bytes in = Input(ec), signature(256);
  Clock::duration module{}, skf{};
  bool moduleFirst = false;
  for (auto _ : state) {
    moduleFirst = !moduleFirst;
    for (int turn = 0; turn < 2; ++turn) {
      const bool viaModule = (turn == 0) == moduleFirst;
      const auto start = Clock::now();
      const bool ok = viaModule ? ModuleSign(b, ec, in, signature) : SkfSign(b, ec, in, signature);
      (viaModule ? module : skf) += Clock::now() - start;
      if (!ok) {
        state.SkipWithError("the signature failed");
        return;
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["module_us"] = std::chrono::duration<double, std::micro>(module).count() / n;
  state.counters["skf_us"] = std::chrono::duration<double, std::micro>(skf).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(module).count() / std::chrono::duration<double>(skf).count();
}

// C_Sign refused at once (CKR_OPERATION_NOT_INITIALIZED): the entry point's lock, its session
// lookup and, while the trace is on, its two lines.
void BM_SignNotStarted(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.ok) {
    state.SkipWithError("no module or token");
    return;
  }
  Bytes in = Input(true), signature(256);
  for (auto _ : state) {
    CK_ULONG size = signature.size();
    if (b.f->C_Sign(b.session, in.data(), in.size(), signature.data(), &size) !=
        CKR_OPERATION_NOT_INITIALIZED) {
      state.SkipWithError("C_Sign did not refuse");
      return;
    }
  }
}

BENCHMARK(BM_SignNotStarted);
BENCHMARK_CAPTURE(BM_Skf, Ecdsa192, true);
BENCHMARK_CAPTURE(BM_Module, Ecdsa192, true);
BENCHMARK_CAPTURE(BM_Skf, Rsa1024, false);
BENCHMARK_CAPTURE(BM_Module, Rsa1024, false);
BENCHMARK_CAPTURE(BM_ModuleOverSkf, Ecdsa192, true);
BENCHMARK_CAPTURE(BM_ModuleOverSkf, Rsa1024, false);

} // namespace
