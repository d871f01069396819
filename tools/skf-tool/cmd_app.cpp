// SPDX-License-Identifier: Apache-2.0
// Application verbs (list, create, delete) and the demo's application steps.
#include "io.h"
#include "tool.h"

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace skftool {
namespace {

// A name of 47 bytes passes and one of 48 is refused before a token is opened. The error message
// and the help text spell the 47 out themselves, so a change here needs both changed too.
constexpr std::size_t kMaxApplicationName = 47;
// Holds for both PINs of a new application, and is checked once they have been obtained, whichever
// way they came.
constexpr std::size_t kMaxCreatePin = 15;
constexpr char kDemoApplication[] = "DEMO-APP";

// Filled by CLI11 while it parses the command line and read by List, Create and Delete when it
// runs their callbacks. The options are bound by reference, so this object has to outlive the
// parser. Create and delete share name and authKeyEnv, which is harmless because one command line
// runs one verb. The initial values are the defaults that the help shows.
struct Options {
  std::string name;
  bool json = false;
  PinSource adminPin;
  PinSource userPin;
  ULONG adminRetries = 10;
  ULONG userRetries = 10;
  std::string fileRights = "user";
  std::string authKeyEnv;
} options;

// Gets the names in two calls: the first passes no buffer and only shows that the token answers,
// the second fetches the list that ListNames then splits. The size from the first call is not
// used, since the buffer is fixed.
std::vector<std::string> ApplicationNames(DEVHANDLE device) {
  ULONG size = 0;
  Check("SKF_EnumApplication", SKF_EnumApplication(device, nullptr, &size));
  // The list is copied when the size given in is between 1 and 2047; it holds at most 1024.
  std::vector<char> list(1024, '\0');
  // Goes in as the smallest value that makes the call copy and comes back as the length of the
  // list. It does not tell the library how much room the buffer has.
  ULONG copied = 1;
  Check("SKF_EnumApplication", SKF_EnumApplication(device, list.data(), &copied));
  // The returned length is capped at the buffer, so a larger value from the library cannot make
  // the vector grow beyond what was filled.
  list.resize(std::min<std::size_t>(copied, list.size()));
  return ListNames(list);
}

} // namespace

// Device authentication, which creating and deleting applications need: with the key from the
// environment variable when one is named (32 hex digits), else the library's default key.
void Authenticate(DEVHANDLE device, const std::string& keyEnv) {
  if (keyEnv.empty()) {
    // ExterAuth answers with a flag, not a SAR_ code, so Check does not fit here: 1 means success
    // and any other value is taken as failure.
    if (ExterAuth(device, nullptr) != 1) {
      throw ToolError("device authentication with the default key failed; name the key with "
                      "--auth-key-env");
    }
    return;
  }
  // The empty first argument stands for a value given on the command line. This key has no such
  // option, so it can come from the environment variable alone.
  Bytes key = HexFromOptionOrEnv("", keyEnv, "--auth-key-env");
  // Two hex digits make a byte, so 32 digits give the 16 bytes wanted here. ExterAuth gets no
  // length with the pointer, so a shorter key must be stopped before the call.
  if (key.size() != 16) {
    throw ToolError("environment variable " + keyEnv + " must hold 32 hex digits", kExitUsage);
  }
  const BYTE ok = ExterAuth(device, key.data());
  std::fill(key.begin(), key.end(), 0);
  if (ok != 1) throw ToolError("device authentication failed");
}

namespace {

// Needs neither a PIN nor device authentication, so the token is opened for reading. With --json
// an empty token still gives a whole object with an empty array; without it a message takes the
// place of the rows.
void List() {
  Device device(Use::kRead);
  std::vector<std::string> names = ApplicationNames(device.handle());
  if (options.json) {
    Json::Array list(names.begin(), names.end());
    PrintJson(Json::Object{{"token", device.name()}, {"applications", std::move(list)}});
    return;
  }
  if (names.empty()) Say("No application on " + device.name() + ".");
  for (const std::string& name : names)
    std::cout << name << "\n";
}

// Checks what it can before the token is touched: the name and the rights word first, then the
// device is opened, the PINs are obtained and measured, and device authentication comes last
// before the creation itself. A usage error therefore leaves the token as it was.
void Create() {
  if (options.name.size() > kMaxApplicationName) {
    throw ToolError("an application name has at most 47 bytes", kExitUsage);
  }
  // Parsed ahead of opening the device, so that a misspelt word ends the command before any PIN is
  // asked for.
  ULONG rights = ParseRights(options.fileRights);
  Device device(Use::kChange);
  std::string adminPin = ObtainPin(options.adminPin, "New admin PIN: ", true);
  std::string userPin = ObtainPin(options.userPin, "New user PIN: ", true);
  if (adminPin.size() > kMaxCreatePin || userPin.size() > kMaxCreatePin) {
    throw ToolError("a new application's PINs have at most 15 characters", kExitUsage);
  }
  // The authentication belongs to this device handle, so the creation below has to use the same
  // one.
  Authenticate(device.handle(), options.authKeyEnv);
  HAPPLICATION app = nullptr;
  Check("SKF_CreateApplication",
        SKF_CreateApplication(device.handle(), options.name.data(), adminPin.data(),
                              options.adminRetries, userPin.data(), options.userRetries, rights,
                              &app));
  // Creating an application also opens it. Nothing more is done in it here, so the handle is given
  // back at once.
  SKF_CloseApplication(app);
  Say("Application " + options.name + " created on " + device.name() + ".");
}

// Takes no application PIN: device authentication is what the token asks for. A name that does not
// exist is reported through Check like any other failure of the call.
void Delete() {
  Device device(Use::kChange);
  Authenticate(device.handle(), options.authKeyEnv);
  Check("SKF_DeleteApplication", SKF_DeleteApplication(device.handle(), options.name.data()));
  Say("Application " + options.name + " deleted from " + device.name() + ".");
}

// --- demo ---

// A PIN of eight random digits: the demo's token is thrown away afterwards, and nothing about
// its PINs is built in.
std::string RandomPin() {
  std::random_device random;
  // Both bounds are included, so the digits 0 to 9 are equally likely.
  std::uniform_int_distribution<int> digit(0, 9);
  std::string pin;
  for (int i = 0; i < 8; ++i)
    pin.push_back(static_cast<char>('0' + digit(random)));
  return pin;
}

// Makes the application that the later demo steps work in and leaves its handle and user PIN in
// the context. A false return means that there is no application; steps that need one test
// d.application for null.
bool DemoCreate(DemoContext& d) {
  BYTE ok = ExterAuth(d.device, nullptr);
  d.out << "   ExterAuth(device, NULL)\n      -> " << (ok ? "authenticated" : "refused") << "\n";
  d.note("creating an application needs device authentication");
  if (ok != 1) return false;
  std::string adminPin = RandomPin();
  // Kept in the context for later steps, while the admin PIN is a local that is gone when this
  // step returns.
  d.userPin = RandomPin();
  std::string name = kDemoApplication;
  if (!d.call("SKF_CreateApplication(device, \"" + name +
                  "\", <admin PIN>, 10, <user PIN>, 5, SECURE_USER_ACCOUNT, &app)",
              SKF_CreateApplication(d.device, name.data(), adminPin.data(), 10, d.userPin.data(), 5,
                                    SECURE_USER_ACCOUNT, &d.application))) {
    return false;
  }
  d.note("two random PINs, not shown; only the user may create files in it");
  // Registered before the closing step below, so that cleanups run from the last to the first
  // close the application before deleting it. The lambda builds the name anew because the local
  // one no longer exists by then.
  d.cleanups.push_back([](DemoContext& c) {
    std::string app = kDemoApplication;
    c.call("SKF_DeleteApplication(device, \"" + app + "\")",
           SKF_DeleteApplication(c.device, app.data()));
  });
  d.cleanups.push_back([](DemoContext& c) {
    c.call("SKF_CloseApplication(app)", SKF_CloseApplication(c.application));
    // Cleared so that nothing run later takes the closed handle for an open application.
    c.application = nullptr;
  });
  return true;
}

// Shows the two-call pattern of the enumeration: a null buffer asks for the length, then a buffer
// takes the list. The step succeeds only if the demo's application turns up among the names.
bool DemoList(DemoContext& d) {
  ULONG size = 0;
  if (!d.call("SKF_EnumApplication(device, NULL, &size)",
              SKF_EnumApplication(d.device, nullptr, &size))) {
    return false;
  }
  d.note("the list needs " + std::to_string(size) + " bytes");
  std::vector<char> list(1024, '\0');
  ULONG copied = size;
  if (!d.call("SKF_EnumApplication(device, list, &size)",
              SKF_EnumApplication(d.device, list.data(), &copied))) {
    return false;
  }
  list.resize(std::min<std::size_t>(copied, list.size()));
  std::string names;
  for (const std::string& name : ListNames(list))
    names += (names.empty() ? "\"" : ", \"") + name + "\"";
  d.note("applications: " + names);
  return names.find(kDemoApplication) != std::string::npos;
}

} // namespace

// Names of a list in the list form: NUL-terminated names, an extra NUL after the last.
std::vector<std::string> ListNames(const std::vector<char>& list) {
  std::vector<std::string> names;
  // For the bytes A NUL B C NUL NUL the first pass takes A and moves to 2, the second takes BC and
  // moves to 5, where the extra NUL ends the loop. An empty vector, or one that starts with NUL,
  // gives no names.
  for (std::size_t at = 0; at < list.size() && list[at] != '\0';) {
    std::size_t end = at;
    // The size is tested before the byte is read, so a last name without its NUL ends at the end
    // of the vector.
    while (end < list.size() && list[end] != '\0')
      ++end;
    names.emplace_back(list.data() + at, end - at);
    at = end + 1;
  }
  return names;
}

// The words are matched exactly, in lower case. They are also listed in the help of --file-rights
// and in the message below, so a new word has to be added in all three places.
ULONG ParseRights(const std::string& text) {
  if (text == "anyone") return SECURE_ANYONE_ACCOUNT;
  if (text == "user") return SECURE_USER_ACCOUNT;
  if (text == "admin") return SECURE_ADM_ACCOUNT;
  if (text == "never") return SECURE_NEVER_ACCOUNT;
  throw ToolError("rights are anyone, user, admin or never", kExitUsage);
}

// Opens the device and then the application in it. If this constructor throws, the destructor does
// not run, but the device member is already built and is released by its own destructor.
OpenApplication::OpenApplication(const std::string& device, const std::string& name)
    : device_(device), name_(name) {
  // The call takes a non-const char pointer, so it gets a copy of the name.
  std::string text = name;
  ULONG result = SKF_OpenApplication(device_.handle(), text.data(), &handle_);
  // Sorted out before Check so that a wrong name gets its own message and exit code instead of a
  // general library error.
  if (result == SAR_APPLICATION_NOT_EXISTS) {
    throw ToolError("no application named \"" + name + "\" on " + device_.name(), kExitNotFound);
  }
  Check("SKF_OpenApplication", result);
}

// Order matters: the login is dropped while the application handle is still valid, then the handle
// is closed, and the device member goes after this body has run.
OpenApplication::~OpenApplication() {
  if (handle_ == nullptr) return;
  if (loggedIn_) SKF_ClearSecureState(handle_);
  SKF_CloseApplication(handle_);
}

// Each verb gets its own subcommand whose callback runs once parsing is done. Exactly one verb
// must be given, which is what lets them share one options object.
void RegisterApplicationCommands(CLI::App& app) {
  CLI::App* group = app.add_subcommand("app", "List, create or delete applications");
  group->require_subcommand(1);

  CLI::App* list = group->add_subcommand("list", "List the applications on a token");
  AddTokenOptions(list);
  AddJsonFlag(list, options.json, "{\"token\": NAME, \"applications\": [NAME, ...]}");
  list->callback(List);

  CLI::App* create = group->add_subcommand("create", "Create an application with its two PINs");
  create->add_option("name", options.name, "Application name (at most 47 bytes)")->required();
  AddTokenOptions(create);
  AddPinOptions(create, options.adminPin, "admin-pin", "admin PIN (at most 15 characters)");
  AddPinOptions(create, options.userPin, "user-pin", "user PIN (at most 15 characters)");
  // The range check runs during parsing, so Create sees values from 1 to 15 only.
  create->add_option("--admin-retries", options.adminRetries, "Tries of the admin PIN")
      ->check(CLI::Range(1, 15))
      ->capture_default_str();
  create->add_option("--user-retries", options.userRetries, "Tries of the user PIN")
      ->check(CLI::Range(1, 15))
      ->capture_default_str();
  create
      ->add_option("--file-rights", options.fileRights,
                   "Who may create files in it: anyone, user, admin or never")
      ->capture_default_str();
  create->add_option("--auth-key-env", options.authKeyEnv,
                     "Environment variable with the device authentication key (32 hex digits; "
                     "default: the library's default key)");
  create->callback(Create);

  CLI::App* remove = group->add_subcommand("delete", "Delete an application and all it holds");
  remove->add_option("name", options.name, "Application name")->required();
  AddTokenOptions(remove);
  remove->add_option("--auth-key-env", options.authKeyEnv,
                     "Environment variable with the device authentication key (32 hex digits; "
                     "default: the library's default key)");
  remove->callback(Delete);
}

// The order counts: the listing step looks for the application that the first step creates.
void AddApplicationDemoSteps(DemoSteps& steps) {
  steps.push_back({"Create an application", DemoCreate});
  steps.push_back({"List the applications", DemoList});
}

} // namespace skftool
