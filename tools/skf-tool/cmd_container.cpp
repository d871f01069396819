// SPDX-License-Identifier: Apache-2.0
// Container verbs (list, create, delete, info), the container that the key, certificate,
// signing and encryption verbs work in, and the demo's container step.
#include "io.h"
#include "pki.h"
#include "tool.h"

#include <cstring>
#include <iomanip>
#include <iostream>

namespace skftool {
namespace {

// The upper limit that CheckName applies, in bytes and not characters: a name in UTF-8 reaches it
// sooner.
constexpr std::size_t kMaxContainerName = 256;

// One object for all container verbs, filled during parsing. The list verb binds only the
// application name, so target.container stays empty there.
struct Options {
  ContainerTarget target;
  bool json = false;
} options;

// Asks for the size, then for the list, and hands it to ListNames. The extra byte in the buffer
// stays NUL, so the names end inside it even if the list fills the rest.
std::vector<std::string> ContainerNames(HAPPLICATION app) {
  ULONG size = 0;
  Check("SKF_EnumContainer", SKF_EnumContainer(app, nullptr, &size));
  // The list holds at most 1024 bytes; the library does not compare sizes.
  std::vector<char> list(std::max<ULONG>(size, 1024) + 1, '\0');
  Check("SKF_EnumContainer", SKF_EnumContainer(app, list.data(), &size));
  // The second call has set size anew; it is capped at the buffer before the tail is cut off.
  list.resize(std::min<std::size_t>(size, list.size()));
  return ListNames(list);
}

// These words go into the JSON output as well as the text, so scripts may depend on them. A number
// outside 0 to 2 does not fail but shows as unknown.
const char* TypeName(ULONG type) {
  switch (type) {
  case 0:
    return "empty";
  case 1:
    return "rsa";
  case 2:
    return "ecc";
  default:
    return "unknown";
  }
}

// What a container holds: its type, each pair's algorithm and size, which certificates.
struct Contents {
  ULONG type = 0;
  std::optional<PublicKey> signing, encryption;
  bool signingCertificate = false, encryptionCertificate = false;
};

// Asks for the length only, so no certificate bytes are copied. The library's not-found code is an
// ordinary answer here, and so is a length of 0; both mean none.
bool HasCertificate(HCONTAINER container, bool signing) {
  ULONG length = 0;
  ULONG result = SKF_ExportCertificate(container, signing ? TRUE : FALSE, nullptr, &length);
  if (result == SAR_CERTNOTFOUNTERR) return false;
  Check("SKF_ExportCertificate", result);
  return length > 0;
}

// Collects everything before Info prints, so a failing call ends the verb without half a report.
Contents Inspect(HCONTAINER container) {
  Contents c;
  Check("SKF_GetContainerType", SKF_GetContainerType(container, &c.type));
  c.signing = ContainerPublicKey(container, true);
  c.encryption = ContainerPublicKey(container, false);
  c.signingCertificate = HasCertificate(container, true);
  c.encryptionCertificate = HasCertificate(container, false);
  return c;
}

// The null pointer turns into a JSON null, so the field is present even when the container has no
// such pair.
Json KeyJson(const std::optional<PublicKey>& key) {
  if (!key) return nullptr;
  return Json::Object{{"algorithm", KindName(key->kind)}, {"bits", key->bits}};
}

std::string KeyText(const std::optional<PublicKey>& key) {
  if (!key) return "none";
  return std::string(KindName(key->kind)) + ", " + std::to_string(key->bits) + " bits";
}

// Measures bytes and looks at nothing else. It throws a usage error, so it is best called before a
// token is opened.
void CheckName(const std::string& name) {
  if (name.empty() || name.size() > kMaxContainerName) {
    throw ToolError("a container name has 1 to 256 bytes", kExitUsage);
  }
}

// Opens each container in turn to read its type. Text rows are printed as they are found, while
// the JSON form is gathered and printed whole at the end; an error halfway therefore leaves some
// rows in the first case and no output in the second.
void List() {
  auto app = OpenTargetApplication(options.target, Use::kRead, false);
  std::vector<std::string> names = ContainerNames(app->handle());
  Json::Array containers;
  for (const std::string& name : names) {
    // Lives for one pass of the loop, so a single container handle is open at a time.
    OpenContainer container(*app, name);
    ULONG type = 0;
    Check("SKF_GetContainerType", SKF_GetContainerType(container.handle(), &type));
    if (options.json) {
      containers.push_back(Json::Object{{"name", name}, {"type", TypeName(type)}});
    } else {
      std::cout << std::left << std::setw(34) << name << TypeName(type) << "\n";
    }
  }
  if (options.json) {
    PrintJson(Json::Object{{"token", app->deviceName()},
                           {"application", app->name()},
                           {"containers", std::move(containers)}});
  } else if (names.empty()) {
    Say("No container in " + app->name() + ".");
  }
}

void Create() {
  // OpenTargetApplication checks the name too but lets an empty one through, for the sake of the
  // list verb. The check here is what refuses an empty name.
  CheckName(options.target.container);
  auto app = OpenTargetApplication(options.target, Use::kChange, true);
  std::string name = options.target.container;
  HCONTAINER container = nullptr;
  Check("SKF_CreateContainer", SKF_CreateContainer(app->handle(), name.data(), &container));
  // Creation hands back an open container. Nothing more is done in it, so the handle is closed
  // before the success is reported.
  SKF_CloseContainer(container);
  Say("Container " + name + " created in " + app->name() + ".");
}

// Deletes by name without opening the container, so a missing one shows up as the result of this
// call and is turned into a not-found error here.
void Delete() {
  CheckName(options.target.container);
  auto app = OpenTargetApplication(options.target, Use::kChange, true);
  std::string name = options.target.container;
  ULONG result = SKF_DeleteContainer(app->handle(), name.data());
  if (result == SAR_FILE_NOT_EXIST) {
    throw ToolError("no container named \"" + name + "\" in " + app->name(), kExitNotFound);
  }
  Check("SKF_DeleteContainer", result);
  Say("Container " + name + " deleted from " + app->name() + ".");
}

// Reads only public facts, so it needs no PIN. Both output forms are built from the same Contents
// value.
void Info() {
  CheckName(options.target.container);
  auto app = OpenTargetApplication(options.target, Use::kRead, false);
  OpenContainer container(*app, options.target.container);
  Contents c = Inspect(container.handle());
  if (options.json) {
    PrintJson(Json::Object{{"name", container.name()},
                           {"type", TypeName(c.type)},
                           {"signing_key", KeyJson(c.signing)},
                           {"encryption_key", KeyJson(c.encryption)},
                           {"signing_certificate", c.signingCertificate},
                           {"encryption_certificate", c.encryptionCertificate}});
    return;
  }
  auto row = [](const char* label, const std::string& value) {
    std::cout << "  " << std::left << std::setw(24) << label << value << "\n";
  };
  std::cout << "Container " << container.name() << "\n";
  row("Type", TypeName(c.type));
  row("Signing key", KeyText(c.signing));
  row("Encryption key", KeyText(c.encryption));
  row("Signing certificate", c.signingCertificate ? "present" : "none");
  row("Encryption certificate", c.encryptionCertificate ? "present" : "none");
}

// --- demo ---

bool DemoContainers(DemoContext& d) {
  HCONTAINER container = nullptr;
  if (d.application == nullptr || !d.createContainer("demo-list", &container)) return false;
  // Starts at a value that is no known type, so a call that fails to set it cannot pass for an
  // empty container.
  ULONG type = 99;
  bool ok =
      d.call("SKF_GetContainerType(hContainer, &type)", SKF_GetContainerType(container, &type));
  d.note("type " + std::to_string(type) + " (" + TypeName(type) + "): no key pair yet");
  ULONG length = 0;
  // The last argument names the result that counts as success here: the demo expects the not-found
  // code, as nothing has been imported yet.
  ok = ok && d.call("SKF_ExportCertificate(hContainer, TRUE, NULL, &length)",
                    SKF_ExportCertificate(container, TRUE, nullptr, &length), SAR_CERTNOTFOUNTERR);
  d.note("nor a certificate");
  ULONG size = 0;
  ok = ok && d.call("SKF_EnumContainer(app, NULL, &size)",
                    SKF_EnumContainer(d.application, nullptr, &size));
  std::vector<char> list(std::max<ULONG>(size, 1024) + 1, '\0');
  ok = ok && d.call("SKF_EnumContainer(app, list, &size)",
                    SKF_EnumContainer(d.application, list.data(), &size));
  list.resize(std::min<std::size_t>(size, list.size()));
  std::string names;
  for (const std::string& n : ListNames(list))
    names += (names.empty() ? "\"" : ", \"") + n + "\"";
  d.note("containers: " + names);
  return ok && type == 0;
}

} // namespace

// The container belongs to the application handle, so this object must not outlive the
// OpenApplication it is given. The verbs declare it after the application, and C++ destroys locals
// in reverse order.
OpenContainer::OpenContainer(const OpenApplication& app, const std::string& name) : name_(name) {
  std::string text = name;
  ULONG result = SKF_OpenContainer(app.handle(), text.data(), &handle_);
  // For containers the library reports a missing name with its file code. It is caught before
  // Check to give a clear message and the not-found exit code.
  if (result == SAR_FILE_NOT_EXIST) {
    throw ToolError("no container named \"" + name + "\" in " + app.name(), kExitNotFound);
  }
  Check("SKF_OpenContainer", result);
}

OpenContainer::~OpenContainer() {
  // Closes the container only; the login and the application handle are left to OpenApplication.
  if (handle_ != nullptr) SKF_CloseContainer(handle_);
}

// Makes both names required, which is why verbs that can do without a container add their options
// themselves. withPin must match the logIn argument that the verb later passes to
// OpenTargetApplication, or the PIN options are missing or have no effect.
void AddContainerTarget(CLI::App* command, ContainerTarget& target, bool withPin) {
  AddTokenOptions(command);
  command->add_option("--app,-a", target.app, "Application name")->required();
  command->add_option("--container,-c", target.container, "Container name")->required();
  if (withPin) AddPinOptions(command, target.pin, "pin", "user PIN");
}

// The common way into an application for the verbs. With logIn set, the token is chosen under the
// stricter rule for changes, even if use says read. The result owns the device as well as the
// application, and if the login throws, both are released on the way out.
std::unique_ptr<OpenApplication> OpenTargetApplication(const ContainerTarget& target, Use use,
                                                       bool logIn) {
  // A name the library would refuse is the command line's fault.
  if (!target.container.empty()) CheckName(target.container);
  // A PIN goes to no token picked by guesswork.
  auto app = std::make_unique<OpenApplication>(ChosenToken(logIn ? Use::kChange : use), target.app);
  if (logIn) app->logIn(USER_TYPE, ObtainPin(target.pin, "user PIN: "));
  return app;
}

// Info and list go without the PIN; create and delete take it. The list verb declares --app on its
// own because AddContainerTarget would demand a container name.
void RegisterContainerCommands(CLI::App& app) {
  CLI::App* group = app.add_subcommand("container", "List, create, delete or inspect containers");
  group->require_subcommand(1);

  CLI::App* list = group->add_subcommand("list", "List the containers of an application");
  AddTokenOptions(list);
  list->add_option("--app,-a", options.target.app, "Application name")->required();
  AddJsonFlag(list, options.json,
              "{\"token\", \"application\", \"containers\": [{\"name\", \"type\": "
              "\"empty\"|\"rsa\"|\"ecc\"}]}");
  list->callback(List);

  CLI::App* create = group->add_subcommand("create", "Create a container (needs the user PIN)");
  AddContainerTarget(create, options.target);
  create->callback(Create);

  CLI::App* remove = group->add_subcommand(
      "delete", "Delete a container with its keys and certificates (needs the user PIN)");
  AddContainerTarget(remove, options.target);
  remove->callback(Delete);

  CLI::App* info = group->add_subcommand(
      "info", "Show a container's type, key pairs and which certificates it holds");
  AddContainerTarget(info, options.target, false);
  AddJsonFlag(info, options.json,
              "{\"name\", \"type\", \"signing_key\", \"encryption_key\" (each null or "
              "{\"algorithm\": \"sm2\"|\"ec192\"|\"rsa\", \"bits\"}), \"signing_certificate\", "
              "\"encryption_certificate\" (true or false)}");
  info->callback(Info);
}

// Has to come after the step that creates the application, since DemoContainers gives up when the
// context holds none.
void AddContainerDemoSteps(DemoSteps& steps) {
  steps.push_back({"Create a container and list the containers", DemoContainers});
}

} // namespace skftool
