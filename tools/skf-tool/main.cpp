// skf-tool: a command line over the kavuskf library, in the manner of pkcs11-tool.
//
// How it is arranged, so that each family of calls can add its verbs and demo steps:
//   - One file per verb group: cmd_device.cpp (list, info, set-label); others follow as
//     cmd_app.cpp, cmd_pin.cpp, cmd_file.cpp, cmd_random.cpp.
//   - Each group has a registration function, declared in tool.h, that adds its subcommands
//     to the CLI11 app; main() below calls each one, one line per group.
//   - Each group also has a function that appends its demo steps (a title and a function that
//     prints every call and its result, see DemoContext in tool.h) to the step list; main()
//     calls each one, one line per group, in the order the demo should run them. Steps share
//     the connected device through DemoContext and register what must be undone at the end
//     (closing what they opened) in its cleanups.
//   - Verbs report failure by throwing ToolError with a message and an exit code; main() prints
//     it as one line on standard error.
//
// Exit codes: 0 success, 1 a library call failed or no such token, 2 usage error, 3 the demo's
// software token could not be started.
#include "tool.h"

#include <CLI/CLI.hpp>
#include <iostream>

int main(int argc, char** argv) {
  using namespace skftool;
  CLI::App app{"skf-tool: a command line over the kavu-skf GM/T 0016 library"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "skf-tool (kavu-skf) " KAVU_SKF_VERSION_STRING);
  app.footer(
      "Exit codes: 0 success, 1 a library call failed, 2 usage error, 3 the demo's software token "
      "could not be started.\nTokens are found through the library's drive table "
      "(KAVU_SKF_DRIVES on Linux).");

  RegisterDeviceCommands(app);
  RegisterApplicationCommands(app);
  RegisterPinCommands(app);
  RegisterFileCommands(app);
  RegisterRandomCommands(app);
  RegisterDigestCommands(app);

  DemoSteps demoSteps;
  AddDeviceDemoSteps(demoSteps);
  AddApplicationDemoSteps(demoSteps);
  AddPinDemoSteps(demoSteps);
  AddFileDemoSteps(demoSteps);
  AddRandomDemoSteps(demoSteps);
  AddEccDemoSteps(demoSteps);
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
    // Say which verb is unknown rather than that one is missing.
    if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      std::cerr << "skf-tool: unknown verb '" << argv[1] << "'\n";
    } else {
      std::cerr << "skf-tool: " << e.what() << "\n";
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
