// SPDX-License-Identifier: Apache-2.0
#include "win_test.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <thread>

namespace kavu::wintest {
namespace {

// A function-local static is built on first use, so registrations from static initializers in
// other source files work whatever order those files are initialized in.
std::map<std::string, ChildMain>& ChildModes() {
  static std::map<std::string, ChildMain> modes;
  return modes;
}

// Quotes one argument for the command line of CreateProcess.
std::string Quote(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so a run is held back until the next
    // character is known. One backslash before a quote becomes 1 * 2 + 1 = 3 and then the quote;
    // before a letter it stays one.
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // A trailing run is doubled, or its last backslash would escape the closing quote: `C:\dir\`
  // becomes `"C:\dir\\"`.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

Process Start(const std::string& exePath, const std::vector<std::string>& args,
              const std::string& outputFile) {
  std::string commandLine = Quote(exePath);
  for (const std::string& arg : args)
    commandLine += " " + Quote(arg);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  HANDLE output = nullptr;
  if (!outputFile.empty()) {
    // The child can use the file only if its handle is inheritable and CreateProcess is told to
    // inherit, which happens just when `output` is set.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    output = CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                         CREATE_ALWAYS, 0, nullptr);
    if (output != INVALID_HANDLE_VALUE) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = output;
      startup.hStdError = output;
    } else {
      output = nullptr;
    }
  }
  PROCESS_INFORMATION info{};
  BOOL ok = CreateProcessA(exePath.c_str(), commandLine.data(), nullptr, nullptr, output != nullptr,
                           0, nullptr, nullptr, &startup, &info);
  // The child holds its own inherited copy, so the parent's is closed whether or not the start
  // succeeded.
  if (output != nullptr) CloseHandle(output);
  if (!ok) return Process();
  CloseHandle(info.hThread);
  return Process(info.hProcess);
}

} // namespace

ChildMode::ChildMode(const char* name, ChildMain main) {
  ChildModes()[name] = main;
}

std::string ProgramDir() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, length);
  return dir.substr(0, dir.find_last_of("\\/") + 1);
}

Process::~Process() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DWORD Process::wait(DWORD timeoutMs) {
  // An empty Process and a failed wait give kStillRunning too, not just a timeout.
  if (handle_ == nullptr || WaitForSingleObject(handle_, timeoutMs) != WAIT_OBJECT_0) {
    return kStillRunning;
  }
  DWORD code = kStillRunning;
  GetExitCodeProcess(handle_, &code);
  return code;
}

void Process::terminate() {
  if (handle_ != nullptr) {
    TerminateProcess(handle_, 99);
    // TerminateProcess only begins the termination; this waits up to 10 seconds for the end. The
    // handle stays open for a later wait().
    WaitForSingleObject(handle_, 10000);
  }
}

Process StartChild(const std::string& mode, const std::vector<std::string>& args) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::vector<std::string> all{"--child", mode};
  all.insert(all.end(), args.begin(), args.end());
  return Start(std::string(path, length), all, {});
}

Process StartProgram(const std::string& exeName, const std::vector<std::string>& args,
                     const std::string& outputFile) {
  return Start(ProgramDir() + exeName, args, outputFile);
}

bool FinishesWithin(DWORD timeoutMs, std::function<void()> body) {
  // The thread shares ownership of the promise because a late body sets it after this function has
  // returned. For the same reason, a body that may time out must not refer to the caller's locals.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

std::string FreshTempDir(const std::string& tag) {
  char base[MAX_PATH];
  DWORD length = GetTempPathA(sizeof base, base);
  std::string dir = std::string(base, length) + "kavu-" + tag + "-" +
                    std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) +
                    "\\";
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  content->clear();
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    content->append(buffer, got);
  std::fclose(file);
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // fclose flushes buffered data and can fail by itself, so its result counts. It comes first in
  // the test so the file is closed even after a short write.
  return std::fclose(file) == 0 && ok;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CreateFolders(const std::string& path) {
  // Starting at index 3 skips the root of a path such as `C:\a\b`: the loop creates `C:\a`, the
  // call after it `C:\a\b`. Creation fails for folders that exist, so only the final attribute
  // check decides the result.
  for (std::size_t at = path.find_first_of("\\/", 3); at != std::string::npos;
       at = path.find_first_of("\\/", at + 1)) {
    CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
  }
  CreateDirectoryA(path.c_str(), nullptr);
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace kavu::wintest

int main(int argc, char** argv) {
  // Child mode is handled before GoogleTest sees the arguments, so the mode receives everything
  // from argv[3] on unchanged.
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    auto& modes = kavu::wintest::ChildModes();
    auto mode = modes.find(argv[2]);
    if (mode == modes.end()) {
      std::fprintf(stderr, "unknown child mode %s\n", argv[2]);
      return 98;
    }
    return mode->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
