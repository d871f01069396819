// SPDX-License-Identifier: Apache-2.0
// Shared pieces of skf-tool: errors and exit codes, result texts, token selection, device and
// application helpers, and the demo's step list that every verb group adds to. Input and output
// helpers are in io.h, OpenSSL conversions in pki.h.
#pragma once

#include "skf.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace skftool {

// Exit codes, the same for every tool of the project.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // the operation failed: a token or library error
inline constexpr int kExitUsage = 2;    // the command line was wrong, or a file it names
inline constexpr int kExitNotFound = 3; // no token, or no such object on it

// The --help footer: the exit codes and where tokens are found.
extern const char* const kExitCodeFooter;

// Ends a verb with a message on standard error and an exit code.
struct ToolError : std::runtime_error {
  ToolError(const std::string& message, int code = kExitFailed)
      : std::runtime_error(message), exitCode(code) {}
  int exitCode;
};

// What -q and -v asked for.
struct Verbosity {
  bool quiet = false;
  bool verbose = false;
};
Verbosity& Settings();
// A confirmation on standard output ("Application X created."), left out with -q.
void Say(const std::string& line);
// A remark on standard error, left out with -q; standard output stays machine-readable.
void Note(const std::string& line);

// The standard name of a result code ("SAR_PIN_INCORRECT"), or empty when it has none.
std::string ResultName(ULONG result);
// "OK", or the code's name, value and meaning, e.g.
// "SAR_PIN_INCORRECT 0x0A000024: the PIN is incorrect", or for a token status without a name
// "0x0A006A82: the token answered with status 0x6A82".
std::string ResultText(ULONG result);
// The exit code a failed call ends the tool with: kExitNotFound for results that say an object
// is missing, else kExitFailed.
int ExitCodeOf(ULONG result);
// Throws ToolError "<call> failed: <ResultText>" unless the result is SAR_OK; with -v every
// call and its result go to standard error.
void Check(const std::string& call, ULONG result);

// A fixed-size text field of a structure, up to its first NUL.
std::string FieldText(const char* field, std::size_t size);
// Bytes as hex, e.g. "80 04 00 00".
std::string Hex(const BYTE* data, std::size_t size);
// Bytes as lower-case hex without spaces.
std::string LowerHex(const BYTE* data, std::size_t size);

// --- tokens ---

// The names of the attached tokens, in scan order (empty when there are none).
std::vector<std::string> DeviceNames();

// How a verb asks for a token: -d/--device NAME, --label LABEL, --serial SERIAL.
struct TokenChoice {
  std::string device;
  std::string label;
  std::string serial;
};
// What the verb will do with the token: verbs that change or delete something, or present a
// PIN, refuse to guess when several tokens are present; the others take the first and say so.
enum class Use { kRead, kChange };
// Adds the token options to `command`; every verb shares one choice (one verb runs per call).
void AddTokenOptions(CLI::App* command);
// The name of the token the options select, or a ToolError: kExitNotFound when no token
// matches, kExitUsage when the choice is ambiguous or missing for a verb that changes things.
std::string ChosenToken(Use use);

// A connection that is closed on scope exit.
class Device {
public:
  // Connects to the token with exactly this name.
  explicit Device(const std::string& name);
  // Connects to the token the options select.
  explicit Device(Use use) : Device(ChosenToken(use)) {}
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  DEVHANDLE handle() const { return handle_; }
  const std::string& name() const { return name_; }

private:
  DEVHANDLE handle_ = nullptr;
  std::string name_;
};

DEVINFO ReadDeviceInfo(DEVHANDLE device);

// A key, hash, MAC or agreement handle, closed on scope exit.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) SKF_CloseHandle(h);
  }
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
  // Creates a container in the demo's application; closed and deleted again at the end.
  bool createContainer(const std::string& name, HCONTAINER* container);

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
// cmd_container.cpp: container list, create, delete, info.
void RegisterContainerCommands(CLI::App& app);
void AddContainerDemoSteps(DemoSteps& steps);
// cmd_key.cpp: keygen, pubkey, import-key.
void RegisterKeyCommands(CLI::App& app);
void AddKeyDemoSteps(DemoSteps& steps);
// cmd_cert.cpp: cert import, export, delete.
void RegisterCertificateCommands(CLI::App& app);
void AddCertificateDemoSteps(DemoSteps& steps);
// cmd_sign.cpp: sign, verify.
void RegisterSignCommands(CLI::App& app);
// cmd_ecc.cpp: the SM2 signature demo step.
void AddEccDemoSteps(DemoSteps& steps);
// cmd_crypt.cpp: encrypt, decrypt, mac.
void RegisterCryptCommands(CLI::App& app);
// cmd_cipher.cpp: the SM4 demo step.
void AddCipherDemoSteps(DemoSteps& steps);
// cmd_digest.cpp: digest, and the SM3 and MAC demo steps.
void RegisterDigestCommands(CLI::App& app);
void AddDigestDemoSteps(DemoSteps& steps);
class InputFile;
// Hashes all of `in` on the token with `algId`; with SM3, a signer's public key and an ID, the
// digest begins with the signer preprocessing.
std::vector<BYTE> DigestOnToken(DEVHANDLE device, ULONG algId, ECCPUBLICKEYBLOB* signer,
                                const std::string& id, InputFile& in);
// cmd_test.cpp: the self-test.
void RegisterTestCommand(CLI::App& app);

// --- shared by the application, PIN, file, container and key verbs ---

// Where a PIN comes from: the option's value, an environment variable, or else a prompt on the
// terminal without echo. A PIN is never printed.
struct PinSource {
  std::string value;
  std::string envName;
  bool given() const { return !value.empty() || !envName.empty(); }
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
// Throws the failure of a PIN call, with the tries left when the PIN was wrong.
void CheckPin(const std::string& call, ULONG result, ULONG retries);

// Device authentication, which creating and deleting applications need: with the key (32 hex
// digits) in the environment variable `keyEnv` when it is not empty, else the library's default.
void Authenticate(DEVHANDLE device, const std::string& keyEnv);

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
  const std::string& deviceName() const { return device_.name(); }
  const std::string& name() const { return name_; }
  // Verifies a PIN of `type`; the token's secure state is cleared on scope exit. A refused PIN
  // ends the tool with the tries left.
  void logIn(ULONG type, const std::string& pin);
  // Call before a call that verifies a PIN itself: the secure state is cleared on scope exit.
  void willLogIn() { loggedIn_ = true; }

private:
  Device device_;
  std::string name_;
  HAPPLICATION handle_ = nullptr;
  bool loggedIn_ = false;
};

// A container opened in an application, closed on scope exit.
class OpenContainer {
public:
  OpenContainer(const OpenApplication& app, const std::string& name);
  ~OpenContainer();
  OpenContainer(const OpenContainer&) = delete;
  OpenContainer& operator=(const OpenContainer&) = delete;
  HCONTAINER handle() const { return handle_; }
  const std::string& name() const { return name_; }

private:
  std::string name_;
  HCONTAINER handle_ = nullptr;
};

// The options of the verbs that work in a container: -a/--app, -c/--container, the token
// options and the user PIN (--pin, --pin-env, or a prompt).
struct ContainerTarget {
  std::string app;
  std::string container;
  PinSource pin;
};
void AddContainerTarget(CLI::App* command, ContainerTarget& target, bool withPin = true);
// The application of `target` opened on the selected token, logged in with the user PIN when
// `logIn` (asking for it when no option gave it).
std::unique_ptr<OpenApplication> OpenTargetApplication(const ContainerTarget& target, Use use,
                                                       bool logIn);

// demo.cpp: the demo verb over the steps collected.
void RegisterDemoCommand(CLI::App& app, const DemoSteps& steps);

} // namespace skftool
