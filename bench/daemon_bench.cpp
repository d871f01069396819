// SPDX-License-Identifier: Apache-2.0
// Commands per second through the software token's daemon: `kavu-softtoken serve` on a Unix
// socket with a store file, the library loaded with dlopen and its real POSIX backend reaching
// the daemon as drive X (KAVU_SKF_DRIVES=X=unix:PATH), cheap exports in a loop. The library
// and the daemon are this build's unless KAVU_BENCH_LIBRARY and KAVU_BENCH_SOFTTOKEN name
// others (another build's libkavuskf.so and kavu-softtoken), so that bench/daemon-compare.sh
// can measure two builds with the same program. Run it under a private /dev/shm and /tmp when
// other programs use the library on the machine.
#include <benchmark/benchmark.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <skf.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool Connectable(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// The daemon on a store in a folder of its own, and the library connected to it. Made once
// for the whole program, torn down at exit.
class Daemon {
public:
  Daemon() {
    char folder[] = "/tmp/kavu-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = folder;
    socket_ = dir_ + "/token.sock";
    const std::string store = dir_ + "/token.db";
    const std::string program = Setting("KAVU_BENCH_SOFTTOKEN", KAVU_BENCH_SOFTTOKEN_PATH);
    pid_ = fork();
    if (pid_ == 0) {
      execl(program.c_str(), program.c_str(), "serve", "--socket", socket_.c_str(), "--store",
            store.c_str(), "--serial", "BENCH", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !Connectable(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!Connectable(socket_)) throw std::runtime_error("the daemon did not start: " + program);

    setenv("KAVU_SKF_DRIVES", ("X=unix:" + socket_).c_str(), 1);
    const std::string library = Setting("KAVU_BENCH_LIBRARY", KAVU_BENCH_LIBRARY_PATH);
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    openUKey = Symbol<decltype(&SKF_OpenUKey)>("SKF_OpenUKey");
    disconnect = Symbol<decltype(&SKF_DisConnectDev)>("SKF_DisConnectDev");
    getDevInfo = Symbol<decltype(&SKF_GetDevInfo)>("SKF_GetDevInfo");
    genRandom = Symbol<decltype(&SKF_GenRandom)>("SKF_GenRandom");
    if (openUKey('X', &dev) != SAR_OK) throw std::runtime_error("SKF_OpenUKey failed");
  }
  ~Daemon() {
    if (dev != nullptr) disconnect(dev);
    if (handle_ != nullptr) dlclose(handle_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink((dir_ + "/token.db").c_str());
    unlink(socket_.c_str());
    rmdir(dir_.c_str());
  }

  decltype(&SKF_OpenUKey) openUKey = nullptr;
  decltype(&SKF_DisConnectDev) disconnect = nullptr;
  decltype(&SKF_GetDevInfo) getDevInfo = nullptr;
  decltype(&SKF_GenRandom) genRandom = nullptr;
  DEVHANDLE dev = nullptr;

private:
  template <typename F> F Symbol(const char* name) {
    void* p = dlsym(handle_, name);
    if (p == nullptr) throw std::runtime_error(std::string("no symbol ") + name);
    return reinterpret_cast<F>(p);
  }

  std::string dir_, socket_;
  pid_t pid_ = -1;
  void* handle_ = nullptr;
};

Daemon& TheDaemon() {
  static Daemon daemon;
  return daemon;
}

void BM_DaemonGetDevInfo(benchmark::State& state) {
  Daemon& d = TheDaemon();
  DEVINFO info;
  if (d.getDevInfo(d.dev, &info) != SAR_OK) state.SkipWithError("SKF_GetDevInfo failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.getDevInfo(d.dev, &info));
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// KAVU_BENCH_ITERATIONS fixes the number of calls of each benchmark (one run, no trial runs),
// for counting what a call costs with strace -f -c: the difference of two counts over the
// difference of their calls.
void FixedIterations(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("KAVU_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}

BENCHMARK(BM_DaemonGetDevInfo)->UseRealTime()->Apply(FixedIterations);

void BM_DaemonGenRandom16(benchmark::State& state) {
  Daemon& d = TheDaemon();
  BYTE random[16];
  if (d.genRandom(d.dev, random, sizeof random) != SAR_OK) state.SkipWithError("failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.genRandom(d.dev, random, sizeof random));
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DaemonGenRandom16)->UseRealTime()->Apply(FixedIterations);

} // namespace
