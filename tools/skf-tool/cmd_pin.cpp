// SPDX-License-Identifier: Apache-2.0
// PIN verbs (verify, change, unblock, info), the PIN input the application and file verbs
// share, and the demo's PIN step.
#include "io.h"
#include "tool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <signal.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace skftool {
namespace {

// The terminal's settings while echo is off, for the interrupt handler to put back.
struct termios gSavedTerminal;
// -1 means there is nothing to put back. The handler reads this, so it is of the type that a
// signal handler may share with the code it interrupts.
volatile sig_atomic_t gTerminalFd = -1;

// Puts echo back and then lets the signal do its usual work: with the default action restored,
// raising it again ends the process as if it had not been caught, so a shell sees the real cause.
// The signal is blocked while the handler runs and takes effect when it returns.
extern "C" void RestoreTerminalAndStop(int signal) {
  if (gTerminalFd >= 0) tcsetattr(gTerminalFd, TCSAFLUSH, &gSavedTerminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// One line from the terminal with echo off.
std::string ReadHidden(const std::string& prompt) {
  // Opens the terminal itself and not standard input, so the prompt also works when standard input
  // carries data, as with "file write --in -".
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw ToolError("no terminal to ask for the PIN on; name an environment variable that holds it "
                    "with the option ending in -env",
                    kExitUsage);
  }
  struct termios hidden;
  // Saved before gTerminalFd is set, so the handler cannot apply settings that were not read yet.
  if (tcgetattr(fd, &gSavedTerminal) != 0) {
    ::close(fd);
    throw ToolError("cannot turn off echo on the terminal", kExitUsage);
  }
  hidden = gSavedTerminal;
  // Only echo goes off. The signal keys are left as they were, so Ctrl-C still reaches the handler
  // above.
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // In line mode the terminal handles erasing itself, and the loop below sees the finished line.
  hidden.c_lflag |= ICANON;

  struct sigaction restore {
  }, oldInt{}, oldTerm{};
  restore.sa_handler = RestoreTerminalAndStop;
  sigemptyset(&restore.sa_mask);
  // Set ahead of the handlers and of the change to the terminal, so there is no moment with echo
  // off in which an interrupt would leave it off.
  gTerminalFd = fd;
  sigaction(SIGINT, &restore, &oldInt);
  sigaction(SIGTERM, &restore, &oldTerm);
  // TCSAFLUSH also throws away what was typed before echo went off.
  tcsetattr(fd, TCSAFLUSH, &hidden);

  ssize_t ignored = ::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c = 0;
  bool ended = false;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    // A handled signal can interrupt the read; that is no end of input, so the read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  // The user's Enter was not echoed, so the line is ended here.
  ignored = ::write(fd, "\n", 1);
  (void)ignored;

  // The terminal goes back first, while the handler is still in place; then the mark is cleared
  // and the earlier handlers return.
  tcsetattr(fd, TCSAFLUSH, &gSavedTerminal);
  gTerminalFd = -1;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  ::close(fd);
  // End of input without any text is an error. Text that ends without a newline is accepted, and
  // an empty line is returned as such for ObtainPin to refuse.
  if (!ended && line.empty()) throw ToolError("no PIN given", kExitUsage);
  // "1234" followed by a carriage return and a newline comes back as "1234".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct Options {
  std::string app;
  bool json = false;
  std::string type = "user";
  // What this PIN is depends on the verb: the one to check for verify, the current one for change
  // and the admin PIN for unblock.
  PinSource pin;
  PinSource newPin;
} options;

void AddTarget(CLI::App* command) {
  AddTokenOptions(command);
  command->add_option("--app,-a", options.app, "Application name")->required();
}

void AddType(CLI::App* command) {
  command->add_option("--type,-t", options.type, "PIN type: user or admin (default: user)")
      ->check(CLI::IsMember({"user", "admin"}));
}

void Verify() {
  // Opened for change although nothing is written: a wrong PIN uses up one of the tries.
  OpenApplication app(ChosenToken(Use::kChange), options.app);
  ULONG type = ParsePinType(options.type);
  std::string pin = ObtainPin(options.pin, std::string(PinTypeName(type)) + " PIN: ");
  app.logIn(type, pin);
  Say("The " + std::string(PinTypeName(type)) + " PIN of " + options.app + " is correct.");
}

void Change() {
  OpenApplication app(ChosenToken(Use::kChange), options.app);
  ULONG type = ParsePinType(options.type);
  std::string name = PinTypeName(type);
  std::string oldPin = ObtainPin(options.pin, "Current " + name + " PIN: ");
  // Both PINs are collected before the token is asked, so two entries of the new PIN that differ
  // do not cost a try. The repeat applies to the prompt alone.
  std::string newPin = ObtainPin(options.newPin, "New " + name + " PIN: ", true);
  ULONG retries = 0;
  // Comes before the call that presents the PIN, the same order logIn keeps with loggedIn_.
  app.willLogIn();
  ULONG result = SKF_ChangePIN(app.handle(), type, oldPin.data(), newPin.data(), &retries);
  CheckPin("SKF_ChangePIN", result, retries);
  Say("The " + name + " PIN of " + options.app + " is changed.");
}

void Unblock() {
  // There is no --type here: the admin PIN is the one presented and the user PIN the one set anew.
  OpenApplication app(ChosenToken(Use::kChange), options.app);
  std::string adminPin = ObtainPin(options.pin, "admin PIN: ");
  std::string newPin = ObtainPin(options.newPin, "New user PIN: ", true);
  ULONG retries = 0;
  app.willLogIn();
  ULONG result = SKF_UnblockPIN(app.handle(), adminPin.data(), newPin.data(), &retries);
  CheckPin("SKF_UnblockPIN", result, retries);
  Say("The user PIN of " + options.app + " is unblocked and set anew.");
}

void Info() {
  OpenApplication app(ChosenToken(Use::kRead), options.app);
  Json::Array pins;
  for (ULONG type : {ADMIN_TYPE, USER_TYPE}) {
    // Outputs the token does not fill stay unknown.
    const ULONG kUnknown = 0xFFFFFFFF;
    ULONG maxRetries = kUnknown, remaining = kUnknown;
    BOOL isDefault = 0;
    Check("SKF_GetPINInfo",
          SKF_GetPINInfo(app.handle(), type, &maxRetries, &remaining, &isDefault));
    // maxRetries alone decides for the whole entry. When it still has its starting value, the JSON
    // fields become null, so a script does not take 4294967295 for a number of tries.
    const bool known = maxRetries != kUnknown;
    if (options.json) {
      pins.push_back(Json::Object{{"type", PinTypeName(type)},
                                  {"max_retries", known ? Json(maxRetries) : Json()},
                                  {"remaining", known ? Json(remaining) : Json()},
                                  {"locked", known ? Json(remaining == 0) : Json()},
                                  {"default", known ? Json(isDefault != 0) : Json()}});
      continue;
    }
    std::cout << PinTypeName(type) << " PIN: ";
    if (!known) {
      std::cout << "the token does not tell before a login\n";
      continue;
    }
    // 0 of 10 reads "0 of 10 tries left, locked"; an untouched PIN reads "10 of 10 tries left,
    // default PIN".
    std::cout << remaining << " of " << maxRetries << " tries left"
              << (remaining == 0 ? ", locked" : "") << (isDefault ? ", default PIN" : "") << "\n";
  }
  if (options.json) {
    PrintJson(Json::Object{
        {"token", app.deviceName()}, {"application", options.app}, {"pins", std::move(pins)}});
  }
}

// --- demo ---

bool DemoVerify(DemoContext& d) {
  ULONG retries = 0;
  // One character longer than the real PIN, so it is sure to differ from it.
  std::string wrong = d.userPin + "0";
  if (!d.call("SKF_VerifyPIN(app, USER_TYPE, <a wrong PIN>, &retries)",
              SKF_VerifyPIN(d.application, USER_TYPE, wrong.data(), &retries), SAR_PIN_INCORRECT)) {
    return false;
  }
  d.note(std::to_string(retries) + " tries left");
  ULONG maxRetries = 0, remaining = 0;
  BOOL isDefault = 0;
  if (!d.call("SKF_GetPINInfo(app, USER_TYPE, &max, &remaining, &default)",
              SKF_GetPINInfo(d.application, USER_TYPE, &maxRetries, &remaining, &isDefault))) {
    return false;
  }
  d.note(std::to_string(remaining) + " of " + std::to_string(maxRetries) + " tries left" +
         (isDefault ? ", still the PIN the application was created with" : ""));
  // The right PIN comes last, which leaves the user logged in after the step; DemoLogOut shows how
  // that state is ended.
  if (!d.call("SKF_VerifyPIN(app, USER_TYPE, <the user PIN>, &retries)",
              SKF_VerifyPIN(d.application, USER_TYPE, d.userPin.data(), &retries))) {
    return false;
  }
  d.note("the PIN went to the token as its challenge encrypted under a key made from the PIN");
  return true;
}

} // namespace

// "SAR_PIN_INCORRECT 0x0A000024: the PIN is incorrect; 2 tries left"
void CheckPin(const std::string& call, ULONG result, ULONG retries) {
  if (result == SAR_OK) return;
  std::string text = call + " failed: " + ResultText(result);
  // The count is added for a wrong PIN only; with other failures it may still be the caller's 0.
  if (result == SAR_PIN_INCORRECT) text += "; " + std::to_string(retries) + " tries left";
  throw ToolError(text, ExitCodeOf(result));
}

void OpenApplication::logIn(ULONG type, const std::string& pin) {
  std::string text = pin;
  ULONG retries = 0;
  // Set before the call and not taken back when the PIN is refused, so it means that a login was
  // attempted and not that it succeeded.
  loggedIn_ = true;
  ULONG result = SKF_VerifyPIN(handle_, type, text.data(), &retries);
  // The local copy is blanked before CheckPin, which throws on failure and would skip anything
  // placed after it.
  std::fill(text.begin(), text.end(), '\0');
  CheckPin("SKF_VerifyPIN", result, retries);
}

// One flag gives two options: "new-pin" makes --new-pin and --new-pin-env, and a command line may
// use one of them but not both.
void AddPinOptions(CLI::App* command, PinSource& source, const std::string& flag,
                   const std::string& what) {
  CLI::Option* value =
      command->add_option("--" + flag, source.value,
                          what + " (other local users can see a command line; prefer --" + flag +
                              "-env or the prompt)");
  CLI::Option* env = command->add_option("--" + flag + "-env", source.envName,
                                         "Environment variable that holds the " + what);
  value->excludes(env);
  env->excludes(value);
}

std::string ObtainPin(const PinSource& source, const std::string& prompt, bool confirm) {
  // The order is the value, then the variable, then the prompt. An empty value counts as none and
  // goes on to the next source.
  if (!source.value.empty()) return source.value;
  if (!source.envName.empty()) {
    const char* value = std::getenv(source.envName.c_str());
    // A variable that is set but empty is treated like one that is not set; there is no fallback
    // to the prompt.
    if (value == nullptr || *value == '\0') {
      throw ToolError("environment variable " + source.envName + " holds no PIN", kExitUsage);
    }
    return value;
  }
  std::string pin = ReadHidden(prompt);
  // The first entry is compared before it is tested for being empty, so two blank entries agree
  // here and are refused just below.
  if (confirm && ReadHidden("Again: ") != pin) {
    throw ToolError("the two PINs differ", kExitUsage);
  }
  if (pin.empty()) throw ToolError("no PIN given", kExitUsage);
  return pin;
}

ULONG ParsePinType(const std::string& text) {
  if (text == "admin") return ADMIN_TYPE;
  if (text == "user") return USER_TYPE;
  throw ToolError("a PIN type is user or admin", kExitUsage);
}

const char* PinTypeName(ULONG type) {
  // Everything except ADMIN_TYPE is named "user", so callers should pass a type from ParsePinType
  // or one of the two constants.
  return type == ADMIN_TYPE ? "admin" : "user";
}

void RegisterPinCommands(CLI::App& app) {
  CLI::App* pin = app.add_subcommand("pin", "Verify, change, unblock a PIN or show its state");
  pin->require_subcommand(1);

  CLI::App* verify = pin->add_subcommand("verify", "Check a PIN against the token");
  AddTarget(verify);
  AddType(verify);
  AddPinOptions(verify, options.pin, "pin", "PIN");
  verify->callback(Verify);

  CLI::App* change = pin->add_subcommand("change", "Change a PIN, giving the current one");
  AddTarget(change);
  AddType(change);
  AddPinOptions(change, options.pin, "pin", "current PIN");
  AddPinOptions(change, options.newPin, "new-pin", "new PIN");
  change->callback(Change);

  CLI::App* unblock =
      pin->add_subcommand("unblock", "Set a new user PIN with the admin PIN, unlocking it");
  AddTarget(unblock);
  // Bound to the same field as the PIN of verify and change; the label alone tells the user that
  // the admin PIN is wanted.
  AddPinOptions(unblock, options.pin, "pin", "admin PIN");
  AddPinOptions(unblock, options.newPin, "new-pin", "new user PIN");
  unblock->callback(Unblock);

  CLI::App* info = pin->add_subcommand("info", "Show the tries left of both PINs");
  AddTarget(info);
  AddJsonFlag(info, options.json,
              "{\"token\", \"application\", \"pins\": [{\"type\": \"admin\"|\"user\", "
              "\"max_retries\", \"remaining\", \"locked\", \"default\"}]} (null where the "
              "token does not tell)");
  info->callback(Info);
}

void AddPinDemoSteps(DemoSteps& steps) {
  steps.push_back({"Verify the user PIN", DemoVerify});
}

} // namespace skftool
