// SPDX-License-Identifier: Apache-2.0
// kavu-softtoken: serves a software token on a Unix socket and administers its store.
//
// Exit codes: 0 success, 1 the operation failed, 2 usage error (including a value that does not
// parse), 3 no token (no store at the path `show` is given).
#include "device_record.h"
#include "firmware.h"
#include "skf.h"
#include "socket_server.h"
#include "soft_token.h"
#include "trace.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kavu::softtoken;

// Holds a pointer to the server living on Serve's stack, because a signal handler gets no argument
// through which it could reach that object. Null means there is nothing to stop.
std::atomic<SocketServer*> gServer{nullptr};

extern "C" void OnStopSignal(int) {
  if (SocketServer* server = gServer.load()) server->stop();
}

// Gives 0 to 15, or -1 for any other character. Callers must test for the negative value before
// they shift the digits together.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits; "-" reads them from standard input, so that the key stays out of the process
// list.
Key ParseKey(std::string text) {
  if (text == "-") {
    // getline drops the newline but not a carriage return, so the loop below trims that and
    // trailing spaces. Leading spaces stay and fail the length check.
    if (!std::getline(std::cin, text)) throw std::invalid_argument("no key on standard input");
    while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  Key key{};
  // The length is checked before the loop indexes the text. Neither error message repeats the
  // input, which may be a real key.
  if (text.size() != 32) throw std::invalid_argument("--dev-auth-key must be 32 hex digits");
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("--dev-auth-key must be 32 hex digits");
    // The first digit of a pair is the high half: "3a" gives 3 << 4 | 10 = 0x3A.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// Reads octal with or without a leading zero. "0660" runs through 0, 6, 54 and 432, which is 0660.
// Signs, spaces and the digits 8 and 9 are refused.
mode_t ParseMode(const std::string& text) {
  if (text.empty() || text.size() > 4)
    throw std::invalid_argument("--socket-mode must be octal, e.g. 0660");
  mode_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') throw std::invalid_argument("--socket-mode must be octal, e.g. 0660");
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  // Four octal digits can reach 07777, so the length limit alone would let set-ID and sticky bits
  // in: "1777" passes the loop and is refused here.
  if (mode > 0777)
    throw std::invalid_argument("--socket-mode takes permission bits only (0 to 0777)");
  return mode;
}

// An instruction byte, two hex digits.
std::uint8_t ParseIns(const std::string& text) {
  // The size test guards the indexing. Text of any other length turns into -1 and falls into the
  // same error as a bad digit.
  const int hi = text.size() == 2 ? HexDigit(text[0]) : -1;
  const int lo = text.size() == 2 ? HexDigit(text[1]) : -1;
  if (hi < 0 || lo < 0) {
    throw std::invalid_argument("--test-ignore-command takes an INS as two hex digits, not '" +
                                text + "'");
  }
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

// Takes the bytes up to the first zero, or all of them if there is none, so that zero padding is
// not printed.
std::string Text(const Bytes& bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    if (b == 0) break;
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing
// and init refuses the path. Any lstat failure reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// No token where one was named.
struct NoToken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char kExitCodes[] =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the operation failed (a token or library error, shown with its SAR_ name and code)\n"
    "  2  usage error (a wrong command line, or a file it names that cannot be read)\n"
    "  3  no token, or no such object (application, container, file, key or certificate)";

// Filled by the parser through references, so it must outlive the parse. The subcommands share
// fields such as store, which works because at most one of them runs. An empty optional means the
// option was not given, as distinct from given with an empty value.
struct Args {
  std::string socket;
  std::string store;
  std::optional<std::string> serial;
  std::optional<std::string> label;
  std::optional<std::string> socketMode;
  std::optional<std::string> devAuthKey;
  std::optional<std::string> corruptFamily;
  std::vector<std::string> ignoredCommands;
  std::string trace; // serve: where the token's trace goes; empty: no trace
  bool json = false; // show: one JSON object instead of text
};

int Serve(const Args& args) {
  TokenOptions options;
  options.storePath = args.store;
  options.serial = args.serial;
  options.label = args.label;
  options.corruptFamily = args.corruptFamily;
  // Option values are parsed before the token is constructed, so a bad one ends the command before
  // a store is touched.
  for (const std::string& ins : args.ignoredCommands)
    options.ignoredCommands.push_back(ParseIns(ins));
  mode_t mode = args.socketMode ? ParseMode(*args.socketMode) : 0600;
  // Declared before the token, which is handed only a reference to it: locals are destroyed in
  // reverse order, so the trace outlives the token.
  std::optional<TokenTrace> trace;
  if (!args.trace.empty()) trace.emplace(args.trace);
  SoftToken token(options);
  if (trace) token.observe(std::ref(*trace));
  // An existing store keeps its own identity. The mismatch is only a warning, and serving goes on.
  if (!token.created() && (args.serial || args.label)) {
    std::cerr << "kavu-softtoken: --serial and --label apply to a new store only; " << args.store
              << " keeps serial number " << Text(token.device().serial) << std::endl;
  }
  SocketServer server(token, args.socket, mode);
  // Published before the handlers are installed, so that a signal they catch during startup finds
  // the server.
  gServer.store(&server);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Without this, writing to a client that has hung up would kill the process; now the write fails
  // with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // Printed once the handlers are in place and flushed by endl, so a parent process reading a pipe
  // sees it at once.
  std::cout << "listening on " << server.path() << std::endl;
  server.run();
  // Cleared while the server still exists, so a late signal finds null and not a destroyed object.
  gServer.store(nullptr);
  return 0;
}

int Init(const Args& args) {
  // An empty path would make a token in memory that is gone when init ends.
  if (args.store.empty()) throw std::invalid_argument("--store must name a file");
  // Checked outside the try below, so that refusing an existing store never reaches the unlink.
  if (Exists(args.store)) throw std::invalid_argument(args.store + " already exists");
  TokenOptions options;
  options.storePath = args.store;
  options.serial = args.serial;
  options.label = args.label;
  // Also ahead of the try: a malformed key leaves no file behind.
  if (args.devAuthKey) options.devAuthKey = ParseKey(*args.devAuthKey);
  try {
    SoftToken token(options);
    std::cout << "created token " << Text(token.device().serial) << " in " << args.store
              << std::endl;
  } catch (...) {
    unlink(args.store.c_str());
    // Rethrown unchanged, because main picks the exit code by the exception's type.
    throw;
  }
  return 0;
}

int Show(const Args& args) {
  // Tested first so that a missing store gets its own exit code, apart from a store that fails to
  // open.
  if (!Exists(args.store)) throw NoToken("no token store at " + args.store);
  TokenOptions options;
  options.storePath = args.store;
  options.mode = Store::Mode::kReadOnly;
  SoftToken token(options);
  if (args.json) {
    // The nested braces make an object, since the inner pair starts with a string. Families then
    // add their members to this same object.
    nlohmann::json described = {{"format", 1}};
    for (const Family* family : AllFamilies()) {
      // A family may have nothing to describe: the mac and pin families, for instance, set only a
      // name and handlers.
      if (family->describe != nullptr) family->describe(token.store(), described);
    }
    std::cout << described.dump(2) << std::endl;
    return 0;
  }
  for (const Family* family : AllFamilies()) {
    if (family->show != nullptr) family->show(token.store(), std::cout);
  }
  std::cout.flush();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"kavu-softtoken: a software token for kavu-skf (development and test device)"};
  // Zero subcommands are let through here so that the check after parsing can answer with its own
  // message.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "kavu-softtoken (kavu-skf) " KAVU_SKF_VERSION_STRING);
  app.footer(kExitCodes);
  Args args;

  CLI::App* serve = app.add_subcommand("serve", "Serve a token on a Unix socket");
  serve->add_option("--socket", args.socket, "Socket path")->required();
  serve->add_option("--store", args.store, "Store file (default: the token lives in memory)");
  serve->add_option("--serial", args.serial, "Serial number of a new token (at most 32 bytes)");
  serve->add_option("--label", args.label, "Label of a new token (at most 32 bytes)");
  serve->add_option("--socket-mode", args.socketMode, "Socket permissions, octal (default 0600)");
  // A test aid, left out of --help: the named family's answers come out wrong, for showing that
  // a client's self-test catches it (softtoken/README.md).
  serve->add_option("--test-corrupt-family", args.corruptFamily)->group("");
  // Another: the command of that INS (hex) answers success and does nothing.
  serve->add_option("--test-ignore-command", args.ignoredCommands)->group("");
  // A bare --trace stores "stderr" in args.trace. The environment variable supplies the value when
  // the flag is absent from the command line.
  serve
      ->add_flag("--trace{stderr}", args.trace,
                 "Trace every command and answer (secrets left out) to standard error, or with "
                 "--trace=FILE append it to FILE")
      ->envname("KAVU_SOFTTOKEN_TRACE");

  CLI::App* init = app.add_subcommand("init", "Create a token store");
  init->add_option("--store", args.store, "Store file to create")->required();
  init->add_option("--serial", args.serial, "Serial number (at most 32 bytes)");
  init->add_option("--label", args.label, "Label (at most 32 bytes)");
  init->add_option("--dev-auth-key", args.devAuthKey,
                   "Device-authentication key, 32 hex digits, or - to read it from stdin");

  CLI::App* show = app.add_subcommand("show", "Print a store's device information and contents");
  show->add_option("--store", args.store, "Store file")->required();
  show->add_flag("--json", args.json, "Print one JSON object (keys in softtoken/README.md)");

  // The help and version requests derive from ParseError, so they must be caught before it.
  // app.exit prints their text and returns 0, while real parse errors get 2 in place of the
  // library's own codes.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kavu-softtoken: " << e.what() << std::endl;
    return 2;
  }

  if (!serve->parsed() && !init->parsed() && !show->parsed()) {
    std::cerr << "kavu-softtoken: a command is needed: serve, init or show (see --help)"
              << std::endl;
    return 2;
  }
  try {
    if (serve->parsed()) return Serve(args);
    if (init->parsed()) return Init(args);
    // No test is needed: the check above has ruled out that none of the three was parsed.
    return Show(args);
  } catch (const NoToken& e) {
    std::cerr << "kavu-softtoken: " << e.what() << std::endl;
    return 3;
  } catch (const std::invalid_argument& e) {
    // Covers values that parse as options but are refused later, such as a socket mode of "0888"
    // or an init path already in use. The std::exception handler must stay last, as it would match
    // these types too.
    std::cerr << "kavu-softtoken: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kavu-softtoken: " << e.what() << std::endl;
    return 1;
  }
}
