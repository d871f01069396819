// SPDX-License-Identifier: Apache-2.0
// kavu-relay: serves the library's relay socket for processes that may not open the token
// drives themselves, opening the tokens and carrying their commands on their behalf.
//
// Exit codes (the table every tool of the project shares): 0 stopped cleanly (SIGINT, SIGTERM,
// or after one request with --once), 1 the relay could not go on, 2 usage error (a bad option
// or socket path), 3 not used here (no token is an answer to the library, not an end).
#include "relay_loop.h"
#include "request_handler.h"
#include "skf.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace kavu::relay;
  LoopOptions options;
  options.socketPath = SocketPathFromEnvironment();

  CLI::App app{"kavu-relay: opens tokens and carries their commands for processes that may not "
               "open the token drives themselves"};
  app.set_version_flag("--version", "kavu-relay (kavu-skf) " KAVU_SKF_VERSION_STRING);
  app.add_option("--socket", options.socketPath,
                 "the library's relay socket (default: $KAVU_SKF_RELAY_SOCKET, else " +
                     std::string(kDefaultSocketPath) + ")");
  app.add_flag("--once", options.once, "stop after answering one request");
  app.add_option("--poll-ms", options.pollMs,
                 "pause between connection attempts while the library is not listening")
      ->check(CLI::Range(1u, 60000u))
      ->capture_default_str();
  app.footer(
      "Every local user who can reach the socket path gets the use of every token this "
      "relay can open;\nrun it only where that is wanted, with the socket in a folder of "
      "suitable permissions.\nTokens are found through the library's drive table "
      "(KAVU_SKF_DRIVES).\n"
      "Each conversation, and each command to a unix: drive, is held to\n"
      "KAVU_SKF_IO_TIMEOUT_MS milliseconds (default 30000; 0: no limit).\n"
      "Exit codes:\n"
      "  0  success (stopped by SIGINT or SIGTERM, or after one request with --once)\n"
      "  1  the operation failed (a token or library error, shown with its SAR_ name and code)\n"
      "  2  usage error (a wrong command line, or a file it names that cannot be read)\n"
      "  3  no token, or no such object (application, container, file, key or certificate)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kavu-relay: " << e.what() << " (see kavu-relay --help)\n";
    return 2;
  }

  try {
    CheckSocketPath(options.socketPath);
  } catch (const RelayError& e) {
    std::cerr << "kavu-relay: " << e.what() << " (see kavu-relay --help)\n";
    return 2;
  }
  try {
    InstallStopSignals();
    RequestHandler handler;
    RunRelay(options, handler);
  } catch (const RelayError& e) {
    std::cerr << "kavu-relay: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kavu-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
