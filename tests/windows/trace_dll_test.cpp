// SPDX-License-Identifier: Apache-2.0
// The call trace of kavuskf.dll on Windows: KAVU_SKF_TRACE names a file, and a program that
// loads the DLL finds its calls there, one line each, written by the DLL's own process and
// thread, the file appended to by the next process.
#include "skf.h"
#include "win_test.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kavu {
namespace {

constexpr DWORD kGenerousMs = 60000;

template <class Fn> Fn Resolve(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// Traces to args[0] at level args[1], then makes a few calls through the DLL.
KAVU_CHILD_MODE(trace) {
  if (args.size() < 2 || !SetEnvironmentVariableA("KAVU_SKF_TRACE", args[0].c_str()) ||
      !SetEnvironmentVariableA("KAVU_SKF_TRACE_LEVEL", args[1].c_str())) {
    return 90;
  }
  HMODULE dll = LoadLibraryA("kavuskf.dll");
  if (dll == nullptr) return 91;
  auto getErrorString = Resolve<decltype(&KAVU_GetErrorString)>(dll, "KAVU_GetErrorString");
  auto openDev = Resolve<decltype(&KV_OpenDev)>(dll, "KV_OpenDev");
  auto connect = Resolve<decltype(&SKF_ConnectDev)>(dll, "SKF_ConnectDev");
  if (getErrorString == nullptr || openDev == nullptr || connect == nullptr) return 92;
  CHAR text[64];
  if (getErrorString(0x0A000024, text) != 0) return 93;
  if (openDev() != 0) return 94;
  // No token here: the connect fails, and says so in the trace.
  DEVHANDLE dev = nullptr;
  connect(nullptr, &dev);
  return 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    lines.push_back(line);
  return lines;
}

TEST(TraceDll, CallsGoToTheFileOneLineEach) {
  const std::string path = wintest::FreshTempDir("trace") + "kavu.trace";
  DWORD pids[2] = {};
  for (DWORD& pid : pids) {
    wintest::Process child = wintest::StartChild("trace", {path, "calls"});
    ASSERT_TRUE(child);
    pid = GetProcessId(child.handle());
    ASSERT_EQ(child.wait(kGenerousMs), 0u);
  }
  std::string content;
  ASSERT_TRUE(wintest::ReadWholeFile(path, &content)) << path;
  const std::vector<std::string> lines = Lines(content);
  const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} P(\d+) T\d+ )";
  const std::string expected[] = {
      "kavu-skf trace on, level calls",
      R"(-> KAVU_GetErrorString\(ulCode=SAR_PIN_INCORRECT \(0x0A000024\), szText=out\))",
      R"(<- KAVU_GetErrorString = SAR_OK \(0x00000000\) in \d+\.\d{3} ms; )"
      R"(szText="PIN\\xB2\\xBB\\xD5\\xFD\\xC8\\xB7!")",
      R"(-> KV_OpenDev\(\))",
      R"(<- KV_OpenDev = SAR_OK \(0x00000000\) in \d+\.\d{3} ms)",
      R"(-> SKF_ConnectDev\(szName=NULL, phDev=out\))",
      R"(<- SKF_ConnectDev = SAR_INVALIDPARAMERR \(0x0A000006\) in \d+\.\d{3} ms)",
  };
  const std::size_t n = sizeof expected / sizeof expected[0];
  ASSERT_EQ(lines.size(), 2 * n) << content;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[i], m, std::regex(prefix + expected[i % n])))
        << "line " << i + 1 << ": " << lines[i];
    if (!m.empty()) {
      EXPECT_EQ(m[1], std::to_string(pids[i / n])) << lines[i];
    }
  }
}

// A monitor of the debugger channel, as DebugView is one: the DBWIN buffer and its two events,
// through which OutputDebugStringA hands over each message when no debugger is attached.
class DebugMonitor {
public:
  DebugMonitor() {
    buffer_ =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "DBWIN_BUFFER");
    ready_ = CreateEventA(nullptr, FALSE, TRUE, "DBWIN_BUFFER_READY");
    data_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    if (buffer_ != nullptr) view_ = MapViewOfFile(buffer_, FILE_MAP_READ, 0, 0, kSize);
  }
  ~DebugMonitor() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    for (HANDLE h : {buffer_, ready_, data_})
      if (h != nullptr) CloseHandle(h);
  }
  explicit operator bool() const {
    return view_ != nullptr && ready_ != nullptr && data_ != nullptr;
  }

  // The messages of `process` until it has ended and the channel is quiet.
  std::vector<std::string> messagesOf(const wintest::Process& process) {
    const DWORD pid = GetProcessId(process.handle());
    std::vector<std::string> messages;
    for (int quiet = 0; quiet < 3;) {
      if (WaitForSingleObject(data_, 500) != WAIT_OBJECT_0) {
        if (WaitForSingleObject(process.handle(), 0) == WAIT_OBJECT_0) ++quiet;
        continue;
      }
      const auto* bytes = static_cast<const char*>(view_);
      DWORD from = 0;
      std::memcpy(&from, bytes, sizeof from);
      if (from == pid) messages.emplace_back(bytes + 4, strnlen(bytes + 4, kSize - 4));
      SetEvent(ready_);
    }
    return messages;
  }

private:
  static constexpr DWORD kSize = 4096;
  HANDLE buffer_ = nullptr, ready_ = nullptr, data_ = nullptr;
  void* view_ = nullptr;
};

// KAVU_SKF_TRACE=debug: every line is a message of its own, ending with its line end, between
// the debug messages the library sends anyway, which keep their text.
TEST(TraceDll, DebugSendsEachLineAsAMessageOfItsOwn) {
  DebugMonitor monitor;
  ASSERT_TRUE(monitor);
  wintest::Process child = wintest::StartChild("trace", {"debug", "calls"});
  ASSERT_TRUE(child);
  const std::vector<std::string> messages = monitor.messagesOf(child);
  ASSERT_EQ(child.wait(kGenerousMs), 0u);
  const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} P\d+ T\d+ )";
  const std::string expected[] = {
      prefix + "kavu-skf trace on, level calls\n",
      prefix + R"(-> KAVU_GetErrorString\(ulCode=SAR_PIN_INCORRECT \(0x0A000024\), szText=out\)\n)",
      prefix + R"(<- KAVU_GetErrorString = SAR_OK \(0x00000000\) in \d+\.\d{3} ms; .*\n)",
      prefix + R"(-> KV_OpenDev\(\)\n)",
      prefix + R"(<- KV_OpenDev = SAR_OK \(0x00000000\) in \d+\.\d{3} ms\n)",
      prefix + R"(-> SKF_ConnectDev\(szName=NULL, phDev=out\)\n)",
      "SKF_ConnectDev", // its entry name, and then the NULL-argument message, as they were
      R"(SKF_ConnectDev, warning!! input pointer parameter is NULL, return!! \n)",
      prefix + R"(<- SKF_ConnectDev = SAR_INVALIDPARAMERR \(0x0A000006\) in \d+\.\d{3} ms\n)",
  };
  ASSERT_EQ(messages.size(), std::size(expected));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(std::regex_match(messages[i], std::regex(expected[i])))
        << "message " << i + 1 << ": " << messages[i];
  }
}

} // namespace
} // namespace kavu
