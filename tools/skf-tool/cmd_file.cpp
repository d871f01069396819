// SPDX-License-Identifier: Apache-2.0
// File verbs (list, read, write, delete) and the demo's file steps.
#include "io.h"
#include "tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace skftool {
namespace {

// The limit counts bytes, as std::string::size() does, and not characters: a name of 17 three-byte
// UTF-8 characters has 51 bytes and is too long. The help text and the message in CheckName spell
// out 48 themselves and have to change along with this constant.
constexpr std::size_t kMaxFileName = 48;
// DemoWriteAndRead creates this file and DemoLogOut tries to write to it again, so both steps have
// to use the same name.
constexpr char kDemoFile[] = "hello.txt";
constexpr char kDemoText[] = "Hello from kavu-skf: written in chunks, read back the same.";

// The token carries file offsets in 16 bits; a file is written in pieces this large so that
// long writes can show their progress.
constexpr std::size_t kWritePiece = 4096;
// The bound ParseCount gets for --offset and --size. Both are held in 64 bits while they are
// compared and added, and are cast to ULONG for the token calls, which loses nothing for values up
// to this one.
constexpr std::uint64_t kMaxFileValue = 0xFFFFFFFF;
// A new file's size when none is given is at most what 16-bit offsets address.
constexpr std::uint64_t kLargestNewFile = 0x10000;

// One instance backs all the file verbs: AddTarget and RegisterFileCommands bind the command line
// to its fields, and the callbacks, which take no arguments, read them from here. Offset and size
// stay text until a verb parses them, so that an empty string can stand for an option that was not
// given.
struct Options {
  std::string app;
  std::string file;
  std::string type = "user";
  PinSource pin;
  bool login = false;
  std::string offset;
  std::string size;
  std::string out;
  std::string in;
  std::string text;
  // Set by RegisterFileCommands and dereferenced by Write and InputData. Its count tells an
  // explicit --text "" (write no bytes) from no --text at all, which the empty string in text
  // cannot do.
  CLI::Option* textGiven = nullptr;
  bool create = false;
  std::string readRights = "anyone";
  std::string writeRights = "user";
  bool json = false;
} options;

std::string RightsName(ULONG rights) {
  switch (rights) {
  case SECURE_ANYONE_ACCOUNT:
    return "anyone";
  case SECURE_USER_ACCOUNT:
    return "user";
  case SECURE_ADM_ACCOUNT:
    return "admin";
  case SECURE_NEVER_ACCOUNT:
    return "never";
  default: {
    // Returning the local buffer builds a std::string from it, so no pointer to the stack gets
    // out. A value that matches no case keeps at least two digits: 5 becomes "0x05".
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(rights));
    return text;
  }
  }
}

void AddTarget(CLI::App* command, bool withFile) {
  AddTokenOptions(command);
  command->add_option("--app,-a", options.app, "Application name")->required();
  if (withFile)
    command->add_option("name", options.file, "File name (at most 48 bytes)")->required();
  command->add_option("--type,-t", options.type, "PIN type to log in with: user or admin")
      ->check(CLI::IsMember({"user", "admin"}));
  AddPinOptions(command, options.pin, "pin", "PIN to log in with first");
  command->add_flag("--login", options.login, "Ask for the PIN to log in with first");
}

bool WillLogIn() {
  // With --login alone there is neither a PIN nor a variable name, so ObtainPin falls through to
  // the prompt on the terminal.
  return options.pin.given() || options.login;
}

// Opens the application on the chosen token; a verb that presents a PIN or changes the token
// does not guess among several.
std::unique_ptr<OpenApplication> Open(Use use) {
  // The application object comes first and the PIN after it, so a failure to choose a token or to
  // open the application ends the verb before anyone is asked to type a PIN.
  auto app =
      std::make_unique<OpenApplication>(ChosenToken(WillLogIn() ? Use::kChange : use), options.app);
  if (WillLogIn()) {
    ULONG type = ParsePinType(options.type);
    app->logIn(type, ObtainPin(options.pin, std::string(PinTypeName(type)) + " PIN: "));
  }
  return app;
}

// Read, Write and Delete call this ahead of Open, so a name that is too long is refused before a
// token is chosen or a PIN is asked for.
void CheckName() {
  if (options.file.size() > kMaxFileName) {
    throw ToolError("a file name has at most 48 bytes", kExitUsage);
  }
}

FILEATTRIBUTE Attributes(HAPPLICATION app, const std::string& name) {
  FILEATTRIBUTE info;
  // Zeroed first, so that a field the call leaves alone reads as 0 and not as whatever was on the
  // stack.
  std::memset(&info, 0, sizeof info);
  // The SKF call takes a pointer to non-const characters, hence the copy of the const name.
  std::string text = name;
  Check("SKF_GetFileInfo", SKF_GetFileInfo(app, text.data(), &info));
  return info;
}

void List() {
  auto app = Open(Use::kRead);
  ULONG size = 0;
  // With no buffer the call reports just the size of the list; the second call fetches the names.
  Check("SKF_EnumFiles", SKF_EnumFiles(app->handle(), nullptr, &size));
  // Another program may create a file between the two calls, and the library does not compare
  // the size with what it writes: leave room for the longest answer the token may give.
  constexpr ULONG kLongestList = 0x3480 + 1;
  std::vector<char> list(std::max(size, kLongestList));
  Check("SKF_EnumFiles", SKF_EnumFiles(app->handle(), list.data(), &size));
  // The second call sets size again. Taking the smaller of the two values means the resize can cut
  // the buffer but not grow it past what was allocated.
  list.resize(std::min<std::size_t>(size, list.size()));
  Json::Array files;
  bool any = false;
  for (const std::string& name : ListNames(list)) {
    // The list holds names alone, so every file costs one more call to the token for its size and
    // rights.
    FILEATTRIBUTE info = Attributes(app->handle(), name);
    // JSON entries are gathered here and printed as one document after the loop, while table rows
    // go out as they are made.
    if (options.json) {
      files.push_back(Json::Object{{"name", name},
                                   {"size", Json(info.FileSize)},
                                   {"read", RightsName(info.ReadRights)},
                                   {"write", RightsName(info.WriteRights)}});
      continue;
    }
    // The header waits for the first file, so that an empty application gets the "No file" line
    // instead of a bare header. It also sets std::left, which stays in force for the rows;
    // std::setw has to be repeated for each column.
    if (!any) {
      std::cout << std::left << std::setw(34) << "Name" << std::setw(10) << "Size" << std::setw(8)
                << "Read"
                << "Write\n";
      any = true;
    }
    std::cout << std::setw(34) << name << std::setw(10) << info.FileSize << std::setw(8)
              << RightsName(info.ReadRights) << RightsName(info.WriteRights) << "\n";
  }
  // An application without files still yields a document, with an empty "files" array.
  if (options.json) {
    PrintJson(Json::Object{
        {"token", app->deviceName()}, {"application", options.app}, {"files", std::move(files)}});
    return;
  }
  if (!any) Say("No file in " + options.app + ".");
}

std::uint64_t Offset() {
  return options.offset.empty() ? 0 : ParseCount(options.offset, "--offset", kMaxFileValue);
}

void Read() {
  CheckName();
  const std::uint64_t offset = Offset();
  auto app = Open(Use::kRead);
  FILEATTRIBUTE info = Attributes(app->handle(), options.file);
  // This check keeps the unsigned subtraction below from wrapping round. An offset equal to the
  // file's size passes and leaves 0 bytes to read.
  if (offset > info.FileSize) {
    throw ToolError("the offset lies past the end of the file (" + std::to_string(info.FileSize) +
                        " bytes)",
                    kExitUsage);
  }
  ULONG size = info.FileSize - static_cast<ULONG>(offset);
  // --size is an upper limit and not a demand: of a file of 100 bytes, --offset 40 --size 80 reads
  // min(80, 60) = 60 bytes.
  if (!options.size.empty()) {
    size = static_cast<ULONG>(
        std::min<std::uint64_t>(ParseCount(options.size, "--size", kMaxFileValue), size));
  }
  OutputFile out(options.out);
  std::vector<BYTE> data(size);
  ULONG length = 0;
  Check("SKF_ReadFile", SKF_ReadFile(app->handle(), options.file.data(), static_cast<ULONG>(offset),
                                     size, data.data(), &length));
  // The token's length counts, but only up to the size of the buffer.
  data.resize(std::min<std::size_t>(length, data.size()));
  out.write(data);
  out.commit();
  // With standard output there is no file name to report.
  if (!out.toStdout()) {
    Note(std::to_string(data.size()) + " bytes of " + options.file + " written to " + options.out +
         ".");
  }
}

// The data of --text or --in, refused before any is written when there are more than `room`
// bytes; a file is read no further than that.
std::vector<BYTE> InputData(std::uint64_t room, const std::string& where) {
  // Both refusals below share this wording; it throws, so control does not come back from it.
  auto refuse = [&](const std::string& amount) {
    throw ToolError("the data (" + amount + ") do not fit: " + where, kExitUsage);
  };
  if (options.textGiven->count() > 0) {
    if (options.text.size() > room) refuse(std::to_string(options.text.size()) + " bytes");
    return std::vector<BYTE>(options.text.begin(), options.text.end());
  }
  // A size known beforehand allows a refusal that names the exact amount. Where size() gives
  // nothing, the limit passed to ReadWholeFile is what holds the data to the room there is.
  if (std::optional<std::uint64_t> known = InputFile(options.in).size(); known && *known > room) {
    refuse(std::to_string(*known) + " bytes");
  }
  return ReadWholeFile(options.in, static_cast<std::size_t>(room));
}

void Write() {
  CheckName();
  const std::uint64_t offset = Offset();
  // Counting --text instead of testing its string lets an empty text through as data of 0 bytes.
  if (options.textGiven->count() == 0 && options.in.empty()) {
    throw ToolError("give the data with --in FILE or --text TEXT", kExitUsage);
  }
  const bool sized = !options.size.empty();
  const std::uint64_t size = sized ? ParseCount(options.size, "--size", kMaxFileValue) : 0;
  auto app = Open(Use::kChange);
  // What the data may fill: the file from the offset on, so that data that do not fit are
  // refused before a byte of the file changes.
  std::uint64_t end = 0;
  std::string where;
  // Three cases set the end: an existing file ends at its present size, a new one at the --size
  // given, and a new one without --size at the largest offset. Writing does not make a file longer
  // here.
  if (!options.create) {
    end = Attributes(app->handle(), options.file).FileSize;
    where = options.file + " has " + std::to_string(end) + " bytes";
  } else if (sized) {
    end = size;
    where = "the new file has " + std::to_string(end) + " bytes";
  } else {
    end = kLargestNewFile;
    where = "a file's offsets reach " + std::to_string(end) + " bytes";
  }
  // An offset equal to the end passes and leaves room for 0 bytes; a larger one would wrap end -
  // offset round below.
  if (offset > end) throw ToolError("the offset lies past the end: " + where, kExitUsage);
  // For a file f of 100 bytes and an offset of 40 this gives "f has 100 bytes, 60 of them from the
  // offset on".
  if (offset > 0) where += ", " + std::to_string(end - offset) + " of them from the offset on";
  std::vector<BYTE> data = InputData(end - offset, where);

  if (options.create) {
    // The data have to be in hand before the file is created, since without --size they decide how
    // large it is: --offset 100 with 50 bytes makes a file of 150.
    const auto fileSize = static_cast<ULONG>(sized ? size : offset + data.size());
    Check("SKF_CreateFile",
          SKF_CreateFile(app->handle(), options.file.data(), fileSize,
                         ParseRights(options.readRights), ParseRights(options.writeRights)));
  }
  Progress progress("Writing " + options.file, data.size());
  // The library wants a data pointer even for no data.
  BYTE nothing = 0;
  std::size_t done = 0;
  // The body runs at least once, so empty data still lead to one write of 0 bytes, which lets the
  // token judge the name and the rights. 10000 bytes go out as 4096, 4096 and 1808.
  do {
    const std::size_t piece = std::min(kWritePiece, data.size() - done);
    // offset + done stays within end, because InputData was given end - offset as its room.
    Check("SKF_WriteFile",
          SKF_WriteFile(app->handle(), options.file.data(), static_cast<ULONG>(offset + done),
                        data.empty() ? &nothing : data.data() + done, static_cast<ULONG>(piece)));
    done += piece;
    progress.advance(piece);
  } while (done < data.size());
  progress.finish();
  Say(std::to_string(data.size()) + " bytes written to " + options.file + " at offset " +
      std::to_string(offset) + ".");
}

void Delete() {
  CheckName();
  auto app = Open(Use::kChange);
  Check("SKF_DeleteFile", SKF_DeleteFile(app->handle(), options.file.data()));
  Say("File " + options.file + " deleted from " + options.app + ".");
}

// --- demo ---

bool DemoWriteAndRead(DemoContext& d) {
  std::string name = kDemoFile;
  const std::string text = kDemoText;
  // d.call gets the text to show and the result of the call, which has already been made when
  // d.call runs. The rights chosen here, read by anyone and write by the user, are what DemoLogOut
  // relies on.
  if (!d.call("SKF_CreateFile(app, \"" + name + "\", " + std::to_string(text.size()) +
                  ", SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT)",
              SKF_CreateFile(d.application, name.data(), static_cast<ULONG>(text.size()),
                             SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT))) {
    return false;
  }
  std::vector<BYTE> data(text.begin(), text.end());
  if (!d.call("SKF_WriteFile(app, \"" + name + "\", 0, \"" + text + "\", " +
                  std::to_string(data.size()) + ")",
              SKF_WriteFile(d.application, name.data(), 0, data.data(),
                            static_cast<ULONG>(data.size())))) {
    return false;
  }
  std::vector<BYTE> back(data.size());
  ULONG length = 0;
  if (!d.call("SKF_ReadFile(app, \"" + name + "\", 0, " + std::to_string(back.size()) +
                  ", buffer, &length)",
              SKF_ReadFile(d.application, name.data(), 0, static_cast<ULONG>(back.size()),
                           back.data(), &length))) {
    return false;
  }
  back.resize(std::min<std::size_t>(length, back.size()));
  d.note("read back " + std::to_string(length) + " bytes: \"" +
         std::string(back.begin(), back.end()) + "\"");
  // Compared after the cut to the reported length, so a short read counts as a failure too.
  if (back != data) return false;

  FILEATTRIBUTE info;
  std::memset(&info, 0, sizeof info);
  if (!d.call("SKF_GetFileInfo(app, \"" + name + "\", &info)",
              SKF_GetFileInfo(d.application, name.data(), &info))) {
    return false;
  }
  d.note(std::to_string(info.FileSize) + " bytes, read: " + RightsName(info.ReadRights) +
         ", write: " + RightsName(info.WriteRights));
  return true;
}

bool DemoLogOut(DemoContext& d) {
  // Ends the login on the application, so that the write below meets the file's user-only write
  // right.
  if (!d.call("SKF_ClearSecureState(app)", SKF_ClearSecureState(d.application))) return false;
  std::string name = kDemoFile;
  std::vector<BYTE> data(4, 'x');
  // The last argument is the result this step wants: the demo goes on when the token refuses the
  // write, and a write that succeeds fails the step.
  if (!d.call("SKF_WriteFile(app, \"" + name + "\", 0, \"xxxx\", 4)",
              SKF_WriteFile(d.application, name.data(), 0, data.data(), 4),
              SAR_USER_NOT_LOGGED_IN)) {
    return false;
  }
  d.note("after logging out the file can be read by anyone but written only by the user");
  return true;
}

} // namespace

void RegisterFileCommands(CLI::App& app) {
  CLI::App* group =
      app.add_subcommand("file", "List, read, write or delete an application's files");
  // Exactly one verb has to follow "file".
  group->require_subcommand(1);

  CLI::App* list = group->add_subcommand("list", "List the files of an application");
  AddTarget(list, false);
  AddJsonFlag(list, options.json,
              "{\"token\", \"application\", \"files\": [{\"name\", \"size\", \"read\", "
              "\"write\"}]} (rights: anyone, user, admin, never)");
  list->callback(List);

  CLI::App* read = group->add_subcommand("read", "Read a file to standard output or a file");
  AddTarget(read, true);
  AddCountOption(read, "--offset", options.offset, "Where to start (default: 0)");
  AddCountOption(read, "--size", options.size, "How many bytes (default: to the end)");
  read->add_option("--out,-o", options.out,
                   "File to write the bytes to (default: standard output)");
  read->callback(Read);

  CLI::App* write = group->add_subcommand("write", "Write bytes into a file");
  AddTarget(write, true);
  AddCountOption(write, "--offset", options.offset, "Where to start (default: 0)");
  CLI::Option* in = write->add_option("--in,-i", options.in,
                                      "File to take the bytes from (- for standard input)");
  CLI::Option* text = write->add_option("--text", options.text, "The bytes, as text");
  // Has to be stored before parsing ends and Write runs, as Write dereferences it without a check.
  options.textGiven = text;
  in->excludes(text);
  text->excludes(in);
  write->add_flag("--create", options.create, "Create the file first");
  AddCountOption(write, "--size", options.size,
                 "Size of the file to create (default: offset plus the data)");
  write
      ->add_option("--read-rights", options.readRights,
                   "Who may read a created file: anyone, user, admin or never")
      ->capture_default_str();
  write
      ->add_option("--write-rights", options.writeRights,
                   "Who may write a created file: anyone, user, admin or never")
      ->capture_default_str();
  write->callback(Write);

  CLI::App* remove = group->add_subcommand("delete", "Delete a file");
  AddTarget(remove, true);
  remove->callback(Delete);
}

void AddFileDemoSteps(DemoSteps& steps) {
  // The order matters: logging out is shown on the file that the first step creates.
  steps.push_back({"Write a file and read it back", DemoWriteAndRead});
  steps.push_back({"Log out", DemoLogOut});
}

} // namespace skftool
