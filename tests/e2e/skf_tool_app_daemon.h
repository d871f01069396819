// SPDX-License-Identifier: Apache-2.0
// A software token daemon on a private socket, the only drive the library sees, for the tests
// that run the built skf-tool against it.
#pragma once

#include "posix_test_support.h"
#include "secret_registry.h"

#include <cstdio>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kavu::test {

// What a run of a program left: its exit code and what it wrote.
struct ToolRun {
  int exitCode = -1;
  std::string output; // standard output and error
};

// Runs `command` through the shell; gives its exit code and standard output.
inline ToolRun RunShell(const std::string& command) {
  RecordToolSecrets(command); // for the check that the call trace shows none of them
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs `'program' arguments` through the shell with standard error joined to standard output.
inline ToolRun RunProgram(const std::string& program, const std::string& arguments) {
  return RunShell(std::string("'") + program + "' " + arguments + " 2>&1");
}

// The same with standard error apart: `output` holds standard output only.
struct SplitRun : ToolRun {
  std::string errors;
};
inline SplitRun RunProgramSplit(const std::string& program, const std::string& arguments) {
  TempDir dir;
  const std::string errors = dir / "stderr";
  SplitRun run;
  static_cast<ToolRun&>(run) =
      RunShell(std::string("'") + program + "' " + arguments + " 2>'" + errors + "'");
  if (FILE* f = std::fopen(errors.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
      run.errors.append(buffer, n);
    std::fclose(f);
  }
  return run;
}

class ToolTokenDaemon {
public:
  // Starts `program serve --socket <private path> --serial <serial> <extra...>` and waits until
  // it listens; false (with the daemon's words in `seen`) when it does not within 10 s. With
  // `ownDrives` the library's drive table holds this token alone while the daemon lives.
  bool start(const std::string& program, const std::string& serial, std::string* seen,
             const std::vector<std::string>& extra = {}, bool ownDrives = true) {
    socket_ = dir_ / "token.sock";
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words = {program, "serve", "--socket", socket_, "--serial", serial};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(out[0]);
      return false;
    }
    char buffer[256];
    pollfd p{out[0], POLLIN, 0};
    while (seen->find("listening on") == std::string::npos && poll(&p, 1, 10000) > 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen->append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (seen->find("listening on") == std::string::npos) return false;
    if (ownDrives) {
      drives_ = std::make_unique<ScopedEnv>("KAVU_SKF_DRIVES", ("E=unix:" + socket_).c_str());
    }
    return true;
  }

  const std::string& socket() const { return socket_; }

  ~ToolTokenDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::unique_ptr<ScopedEnv> drives_;
};

} // namespace kavu::test
