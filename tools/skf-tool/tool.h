// Shared pieces of skf-tool: errors and exit codes, result texts, device helpers, and the demo's
// step list that every verb group adds to.
#pragma once

#include "skf.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace skftool {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1; // a library call failed, or no such token
inline constexpr int kExitUsage = 2;  // the command line was wrong
inline constexpr int kExitSetup = 3;  // the demo could not start its software token

// Ends a verb with a message on standard error and an exit code.
struct ToolError : std::runtime_error {
  ToolError(const std::string& message, int code = kExitFailed)
      : std::runtime_error(message), exitCode(code) {}
  int exitCode;
};

// "OK", or what went wrong in plain words with the code, e.g.
// "the PIN is incorrect (0x0A000024)" or "the token answered with status 0x6A82 (0x0A006A82)".
std::string ResultText(ULONG result);
// Throws ToolError "<call> failed: <ResultText>" unless the result is SAR_OK.
void Check(const std::string& call, ULONG result);

// A fixed-size text field of a structure, up to its first NUL.
std::string FieldText(const char* field, std::size_t size);
// Bytes as hex, e.g. "80 04 00 00".
std::string Hex(const BYTE* data, std::size_t size);

// The names of the attached tokens, in scan order (empty when there are none).
std::vector<std::string> DeviceNames();

// A connection that is closed on scope exit.
class Device {
public:
  // Connects to the named token, or to the first one when `name` is empty.
  explicit Device(const std::string& name);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  DEVHANDLE handle() const { return handle_; }
  const std::string& name() const { return name_; }

private:
  DEVHANDLE handle_ = nullptr;
  std::string name_;
};

// --- the demo ---

// What the demo's steps share: the token they work on and the calls they have made. Steps
// print each call and its result; things to undo at the end (a connection, an open
// application) go to `cleanups`, run in reverse order whether the steps succeeded or not.
struct DemoContext {
  explicit DemoContext(std::ostream& out) : out(out) {}

  // Prints the call and its result; true when the result is the expected one.
  bool call(const std::string& text, ULONG result, ULONG expected = SAR_OK);
  // Prints a line of explanation under the current step.
  void note(const std::string& text);

  std::ostream& out;
  std::string deviceName;
  DEVHANDLE device = nullptr;
  // The application the application steps created, and its user PIN (never printed).
  HAPPLICATION application = nullptr;
  std::string userPin;
  std::vector<std::function<void(DemoContext&)>> cleanups;
};

struct DemoStep {
  std::string title;
  std::function<bool(DemoContext&)> run; // false stops the demo
};
using DemoSteps = std::vector<DemoStep>;

// --- verb groups (one file each) ---

// cmd_device.cpp: list, info, set-label.
void RegisterDeviceCommands(CLI::App& app);
void AddDeviceDemoSteps(DemoSteps& steps);

// cmd_random.cpp: random, format-cd.
void RegisterRandomCommands(CLI::App& app);
void AddRandomDemoSteps(DemoSteps& steps);

// cmd_app.cpp: app list, create, delete.
void RegisterApplicationCommands(CLI::App& app);
void AddApplicationDemoSteps(DemoSteps& steps);
// cmd_pin.cpp: pin verify, change, unblock, info.
void RegisterPinCommands(CLI::App& app);
void AddPinDemoSteps(DemoSteps& steps);
// cmd_file.cpp: file list, read, write, delete.
void RegisterFileCommands(CLI::App& app);
void AddFileDemoSteps(DemoSteps& steps);
// cmd_ecc.cpp: the SM2 signature demo step.
void AddEccDemoSteps(DemoSteps& steps);
// cmd_cipher.cpp: the SM4 demo step.
void AddCipherDemoSteps(DemoSteps& steps);

// cmd_digest.cpp: digest, and the SM3 and MAC demo steps.
void RegisterDigestCommands(CLI::App& app);
void AddDigestDemoSteps(DemoSteps& steps);

// --- shared by the application, PIN and file verbs ---

// Where a PIN comes from: the option's value, an environment variable, or else a prompt on the
// terminal without echo. A PIN is never printed.
struct PinSource {
  std::string value;
  std::string envName;
};
// Adds `--<flag>` and `--<flag>-env VAR` (excluding each other) to `command`.
void AddPinOptions(CLI::App* command, PinSource& source, const std::string& flag,
                   const std::string& what);
// The PIN from `source`, or from the terminal with `prompt` (asked twice when `confirm`).
std::string ObtainPin(const PinSource& source, const std::string& prompt, bool confirm = false);
// The names of a list in the list form (NUL-terminated names, an extra NUL after the last),
// reading no further than the vector's end.
std::vector<std::string> ListNames(const std::vector<char>& list);
// "anyone", "user", "admin" or "never" as a rights value.
ULONG ParseRights(const std::string& text);
// "user" or "admin" as USER_TYPE or ADMIN_TYPE.
ULONG ParsePinType(const std::string& text);
const char* PinTypeName(ULONG type);

// An application opened on a connected token, closed on scope exit. A login made through it
// is cleared again then, so that it does not outlive the command.
class OpenApplication {
public:
  OpenApplication(const std::string& device, const std::string& name);
  ~OpenApplication();
  OpenApplication(const OpenApplication&) = delete;
  OpenApplication& operator=(const OpenApplication&) = delete;
  HAPPLICATION handle() const { return handle_; }
  DEVHANDLE device() const { return device_.handle(); }
  // Call before a verification: the token's secure state is cleared on scope exit.
  void willLogIn() { loggedIn_ = true; }

private:
  Device device_;
  HAPPLICATION handle_ = nullptr;
  bool loggedIn_ = false;
};

// demo.cpp: the demo verb over the steps collected.
void RegisterDemoCommand(CLI::App& app, const DemoSteps& steps);

} // namespace skftool
