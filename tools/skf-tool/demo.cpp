// SPDX-License-Identifier: Apache-2.0
// The demo verb: starts a software token daemon on a private socket, points the library at it
// and runs the steps that the verb groups contributed.
#include "tool.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn below so that the daemon inherits this process's environment.
extern char** environ;

namespace skftool {
namespace {

constexpr const char* kDaemonName = "kavu-softtoken";
constexpr const char* kDemoSerial = "KAVU-DEMO-0001";
constexpr int kStartTimeoutMs = 10000;

// The test for a regular file matters because directories usually carry the execute bit as well.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string OwnDirectory() {
  char self[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length. For
  // /usr/bin/skf-tool the result is /usr/bin.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// KAVU_SOFTTOKEN, then beside skf-tool, then where the install puts it, then on PATH.
std::string FindDaemon() {
  if (const char* given = std::getenv("KAVU_SOFTTOKEN")) {
    if (IsExecutable(given)) return given;
    throw ToolError(std::string("KAVU_SOFTTOKEN=") + given + " is not an executable file",
                    kExitNotFound);
  }
  std::string beside = OwnDirectory() + "/" + kDaemonName;
  if (IsExecutable(beside)) return beside;
#ifdef KAVU_SOFTTOKEN_INSTALL_PATH
  if (IsExecutable(KAVU_SOFTTOKEN_INSTALL_PATH)) return KAVU_SOFTTOKEN_INSTALL_PATH;
#endif
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    for (std::size_t at = 0; at <= dirs.size();) {
      std::size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(at, end - at);
      if (!dir.empty() && IsExecutable(dir + "/" + kDaemonName)) return dir + "/" + kDaemonName;
      at = end + 1;
    }
  }
  throw ToolError(std::string(kDaemonName) +
                      " not found beside skf-tool, in its install folder or on PATH "
                      "(KAVU_SOFTTOKEN names it)",
                  kExitNotFound);
}

// What a signal handler needs to stop the daemon and tidy up.
volatile pid_t gDaemonPid = -1;
// Plain arrays, since a signal handler must not depend on std::string objects that the main code
// may be changing or destroying.
char gSocketPath[PATH_MAX];
char gDirectory[PATH_MAX];

// Restricted to calls allowed in a signal handler. _exit skips destructors, so the cleanup of
// Daemon is repeated here in short. The exit code follows the shell convention: SIGINT, signal 2,
// gives 130.
extern "C" void OnInterrupt(int signal) {
  if (gDaemonPid > 0) kill(gDaemonPid, SIGTERM);
  unlink(gSocketPath);
  rmdir(gDirectory);
  _exit(128 + signal);
}

// The software token daemon on a socket in a private temporary folder, stopped and removed on
// destruction.
class Daemon {
public:
  explicit Daemon(const std::string& program) : program_(program) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/skf-demo-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw ToolError("cannot create a temporary folder: " + std::string(std::strerror(errno)),
                      kExitNotFound);
    }
    directory_ = pattern;
    socket_ = directory_ + "/token.sock";
    if (socket_.size() >= sizeof gSocketPath) {
      rmdir(directory_.c_str());
      throw ToolError("temporary folder path too long: " + directory_, kExitNotFound);
    }
    std::strcpy(gSocketPath, socket_.c_str());
    std::strcpy(gDirectory, directory_.c_str());
    start();
  }

  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Give it a moment to stop cleanly, then insist.
      int status = 0;
      bool ended = false;
      // Waits at most about a second, 50 rounds of 20 ms. A waitpid error also counts as ended,
      // since there is then no child left to wait for.
      for (int i = 0; i < 50 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) != 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      // Once the child is reaped its process id can be reused, so the handler must no longer
      // signal it.
      gDaemonPid = -1;
    }
    if (output_ >= 0) close(output_);
    // The socket goes first, as rmdir removes empty folders only.
    unlink(socket_.c_str());
    rmdir(directory_.c_str());
  }

  // A copy would stop the same process and remove the same folder a second time.
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& socket() const { return socket_; }
  const std::string& program() const { return program_; }

private:
  void start() {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      throw ToolError("cannot create a pipe: " + std::string(std::strerror(errno)), kExitNotFound);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::string serial = kDemoSerial;
    std::vector<char*> argv = {
        program_.data(), const_cast<char*>("serve"),    const_cast<char*>("--socket"),
        socket_.data(),  const_cast<char*>("--serial"), serial.data(),
        nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    output_ = pipeFds[0];
    if (rc != 0) {
      throw ToolError("cannot start " + program_ + ": " + std::strerror(rc), kExitNotFound);
    }
    pid_ = pid;
    gDaemonPid = pid;
    waitUntilListening();
  }

  // The daemon prints "listening on PATH" once its socket takes connections.
  void waitUntilListening() {
    const std::string ready = "listening on " + socket_;
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) throw ToolError(program_ + " did not start in time", kExitNotFound);
      pollfd p{output_, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      char buffer[256];
      ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) throw ToolError(program_ + " stopped before it was ready", kExitNotFound);
      seen.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = seen.find('\n')) != std::string::npos;) {
        std::string line = seen.substr(0, end);
        seen.erase(0, end + 1);
        if (line == ready) return;
      }
    }
  }

  std::string program_;
  std::string directory_;
  std::string socket_;
  pid_t pid_ = -1;
  // Stays open after startup, because a daemon writing to a pipe without a reader would get
  // SIGPIPE.
  int output_ = -1;
};

int RunDemo(const DemoSteps& steps, bool attached) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::unique_ptr<Daemon> daemon;
  if (attached) {
    std::cout << "kavu-skf demo on the first token the library finds\n";
  } else {
    daemon = std::make_unique<Daemon>(FindDaemon());
    // The library reads its drive table on every scan; set it before the first call.
    const std::string drives = "E=unix:" + daemon->socket();
    setenv("KAVU_SKF_DRIVES", drives.c_str(), 1);
    std::cout << "kavu-skf demo on an embedded software token\n"
              << "  token daemon: " << daemon->program() << " serve --socket " << daemon->socket()
              << " --serial " << kDemoSerial << "\n"
              << "  drive table:  KAVU_SKF_DRIVES=" << drives << "\n";
  }

  DemoContext context(std::cout);
  std::size_t done = 0;
  bool ok = true;
  for (const DemoStep& step : steps) {
    std::cout << "\n" << done + 1 << ". " << step.title << "\n";
    if (!step.run(context)) {
      ok = false;
      break;
    }
    ++done;
  }
  if (!context.cleanups.empty()) std::cout << "\nClean up\n";
  for (auto it = context.cleanups.rbegin(); it != context.cleanups.rend(); ++it)
    (*it)(context);

  std::cout << "\n";
  if (!ok) {
    std::cout << "The demo stopped at step " << done + 1 << " (" << steps[done].title << ").\n";
    return kExitFailed;
  }
  std::cout << "Demo finished: " << done << " steps, every result as expected.\n";
  return kExitOk;
}

} // namespace

void RegisterDemoCommand(CLI::App& app, const DemoSteps& steps) {
  CLI::App* demo = app.add_subcommand(
      "demo", "Walk through the library's calls against an embedded software token");
  static bool attached = false;
  demo->add_flag("--attached", attached,
                 "use the first token the library finds instead of starting one (its "
                 "applications and label are changed)");
  demo->callback([&steps] {
    int code = RunDemo(steps, attached);
    if (code != kExitOk) throw ToolError("the demo did not finish", code);
  });
}

} // namespace skftool
