// SPDX-License-Identifier: Apache-2.0
// Selecting a token: by name (-d/--device), label (--label) or serial number (--serial, as the
// device information reports it), or the only one present. With several tokens and no choice,
// a verb that changes something refuses and lists them; one that only reads takes the first.
#include "tool.h"

#include <iostream>

namespace skftool {
namespace {

TokenChoice& Choice() {
  static TokenChoice choice;
  return choice;
}

struct Present {
  std::string name;
  std::string label;
  std::string serial;
  bool known = false; // the device information could be read
};

Present Describe(const std::string& name) {
  Present token{name, "", "", false};
  try {
    Device device(name);
    DEVINFO info = ReadDeviceInfo(device.handle());
    token.label = FieldText(info.Label, sizeof info.Label);
    token.serial = FieldText(info.SerialNumber, sizeof info.SerialNumber);
    token.known = true;
  } catch (const ToolError&) {
    // Listed without its details.
  }
  return token;
}

std::string ListText(const std::vector<Present>& tokens) {
  std::string text;
  for (const Present& t : tokens) {
    text += "\n  " + t.name;
    if (t.known) text += " (label \"" + t.label + "\", serial " + t.serial + ")";
  }
  return text;
}

const char kHowToChoose[] = "choose one with -d NAME, --label LABEL or --serial SERIAL";

} // namespace

void AddTokenOptions(CLI::App* command) {
  TokenChoice& choice = Choice();
  command->add_option("--device,-d", choice.device, "Token name (default: the only token)");
  command->add_option("--label", choice.label, "Token label, as the device information gives it");
  command->add_option("--serial", choice.serial,
                      "Token serial number, as the device information gives it");
}

std::string ChosenToken(Use use) {
  const TokenChoice& choice = Choice();
  // A name alone needs no scan: the connection finds the token or says there is none.
  if (!choice.device.empty() && choice.label.empty() && choice.serial.empty()) return choice.device;

  std::vector<std::string> names = DeviceNames();
  if (names.empty()) throw ToolError("no token found", kExitNotFound);
  const bool chosen = !choice.label.empty() || !choice.serial.empty() || !choice.device.empty();
  if (!chosen && names.size() == 1) return names.front();

  std::vector<Present> tokens;
  for (const std::string& name : names)
    tokens.push_back(Describe(name));
  if (!chosen) {
    if (use == Use::kChange) {
      throw ToolError(std::to_string(tokens.size()) + " tokens are present and this verb changes " +
                          "one; " + kHowToChoose + ":" + ListText(tokens),
                      kExitUsage);
    }
    Note(std::to_string(tokens.size()) + " tokens are present; using the first, " +
         tokens.front().name + " (" + kHowToChoose + ")");
    return tokens.front().name;
  }

  std::vector<Present> matches;
  for (const Present& t : tokens) {
    if (!choice.device.empty() && t.name != choice.device) continue;
    if (!choice.label.empty() && (!t.known || t.label != choice.label)) continue;
    if (!choice.serial.empty() && (!t.known || t.serial != choice.serial)) continue;
    matches.push_back(t);
  }
  std::string wanted;
  if (!choice.device.empty()) wanted += " named \"" + choice.device + "\"";
  if (!choice.label.empty()) wanted += " labelled \"" + choice.label + "\"";
  if (!choice.serial.empty()) wanted += " with serial number \"" + choice.serial + "\"";
  if (matches.empty()) {
    throw ToolError("no token" + wanted + "; tokens present:" + ListText(tokens), kExitNotFound);
  }
  if (matches.size() > 1) {
    throw ToolError(std::to_string(matches.size()) + " tokens" + wanted + "; " + kHowToChoose +
                        ":" + ListText(matches),
                    kExitUsage);
  }
  return matches.front().name;
}

} // namespace skftool
