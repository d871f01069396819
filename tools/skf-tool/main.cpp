// SPDX-License-Identifier: Apache-2.0
// skf-tool: a command line over the kavuskf library, in the manner of pkcs11-tool.
//
// How it is arranged, so that each family of calls can add its verbs and demo steps:
//   - One file per verb group: cmd_device.cpp (list, info, set-label), cmd_app.cpp, cmd_pin.cpp,
//     cmd_file.cpp, cmd_container.cpp, cmd_key.cpp (keygen, pubkey, import-key), cmd_cert.cpp,
//     cmd_sign.cpp (sign, verify), cmd_crypt.cpp (encrypt, decrypt, mac), cmd_digest.cpp,
//     cmd_random.cpp (random, format-cd), cmd_test.cpp (the self-test).
//   - Shared helpers have files of their own: token.cpp (choosing a token), io.cpp (files, hex,
//     counts, progress, JSON), pki.cpp (key, signature and cipher blobs to and from OpenSSL),
//     tool.cpp (result texts, exit codes, devices).
//   - Each group has a registration function, declared in tool.h, that adds its subcommands
//     to the CLI11 app; main() below calls each one, one line per group.
//   - Each group may also append demo steps (a title and a function that prints every call and
//     its result, see DemoContext in tool.h) to the step list; main() calls each one, one line
//     per group, in the order the demo should run them. Steps share the connected device
//     through DemoContext and register what must be undone at the end (closing what they
//     opened) in its cleanups.
//   - Verbs report failure by throwing ToolError with a message and an exit code; main() prints
//     it as one line on standard error.
//
// Exit codes (kExitCodeFooter): 0 success, 1 the operation failed, 2 usage error, 3 no token
// or no such object.
#include "tool.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace skftool;
  CLI::App app{"skf-tool: a command line over the kavu-skf GM/T 0016 library"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "skf-tool (kavu-skf) " KAVU_SKF_VERSION_STRING);
  app.footer(kExitCodeFooter);
  // -q and -v may come after the verb too.
  app.fallthrough();
  app.add_flag("--quiet,-q", Settings().quiet,
               "Print only results and errors: no confirmations, notes or progress");
  app.add_flag("--verbose,-v", Settings().verbose,
               "Print every library call and its result on standard error");

  RegisterDeviceCommands(app);
  RegisterApplicationCommands(app);
  RegisterPinCommands(app);
  RegisterFileCommands(app);
  RegisterContainerCommands(app);
  RegisterKeyCommands(app);
  RegisterCertificateCommands(app);
  RegisterSignCommands(app);
  RegisterCryptCommands(app);
  RegisterRandomCommands(app);
  RegisterDigestCommands(app);
  RegisterTestCommand(app);

  DemoSteps demoSteps;
  AddDeviceDemoSteps(demoSteps);
  AddApplicationDemoSteps(demoSteps);
  AddPinDemoSteps(demoSteps);
  AddFileDemoSteps(demoSteps);
  AddRandomDemoSteps(demoSteps);
  AddEccDemoSteps(demoSteps);
  AddContainerDemoSteps(demoSteps);
  AddKeyDemoSteps(demoSteps);
  AddCertificateDemoSteps(demoSteps);
  AddCipherDemoSteps(demoSteps);
  AddDigestDemoSteps(demoSteps);
  RegisterDemoCommand(app, demoSteps);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Without a verb, say what stood in its place rather than that one is missing.
    std::string first;
    for (int i = 1; i < argc && app.get_subcommands().empty(); ++i) {
      const std::string word = argv[i];
      if (word != "-q" && word != "--quiet" && word != "-v" && word != "--verbose") {
        first = word;
        break;
      }
    }
    if (first.empty()) {
      std::cerr << "skf-tool: " << e.what() << "\n";
    } else if (first[0] == '-') {
      std::cerr << "skf-tool: unknown option '" << first << "'\n";
    } else {
      std::cerr << "skf-tool: unknown verb '" << first << "'\n";
    }
    std::cerr << "Run 'skf-tool --help' for the verbs and their options.\n";
    return kExitUsage;
  } catch (const ToolError& e) {
    std::cerr << "skf-tool: " << e.what() << "\n";
    return e.exitCode;
  } catch (const std::exception& e) {
    std::cerr << "skf-tool: " << e.what() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}
