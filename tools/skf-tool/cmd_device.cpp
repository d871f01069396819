// SPDX-License-Identifier: Apache-2.0
// Device verbs (list, info, set-label) and the demo's device steps.
#include "io.h"
#include "tool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace skftool {
namespace {

// In bytes, not characters: a label in a multi-byte encoding reaches the limit with fewer
// characters. The set-label callback and DemoLabel both rely on it.
constexpr std::size_t kMaxLabel = 32;

// Parsed command-line values of this group's verbs.
struct Options {
  std::string label;
  bool json = false;
} options;

// to_string prints the parts as numbers even if their type is a character type: major 1 and minor
// 0 give "1.0".
std::string Version(const VERSION& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// Pads to eight digits, so 0x401 becomes "0x00000401": ten characters and the terminator, which
// fit in text.
std::string Hex32(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

using AlgorithmTable = std::vector<std::pair<ULONG, const char*>>;

// The names of the algorithms whose bits are all set.
std::vector<std::string> AlgorithmNames(ULONG bits, const AlgorithmTable& known) {
  std::vector<std::string> names;
  for (const auto& [bit, name] : known) {
    if ((bits & bit) == bit) names.emplace_back(name);
  }
  return names;
}

// Algorithm bits with the names of those known.
std::string Algorithms(ULONG bits, const AlgorithmTable& known) {
  std::string names;
  for (const std::string& name : AlgorithmNames(bits, known))
    names += names.empty() ? name : " " + name;
  return Hex32(bits) + (names.empty() ? "" : " (" + names + ")");
}

Json::Array NamesJson(ULONG bits, const AlgorithmTable& known) {
  std::vector<std::string> names = AlgorithmNames(bits, known);
  return Json::Array(names.begin(), names.end());
}

const AlgorithmTable kSymmetric = {
    {SGD_SM1_ECB, "SM1-ECB"},     {SGD_SM1_CBC, "SM1-CBC"},     {SGD_SM1_MAC, "SM1-MAC"},
    {SGD_SSF33_ECB, "SSF33-ECB"}, {SGD_SSF33_CBC, "SSF33-CBC"}, {SGD_SM4_ECB, "SM4-ECB"},
    {SGD_SM4_CBC, "SM4-CBC"},     {SGD_SM4_CFB, "SM4-CFB"},     {SGD_SM4_OFB, "SM4-OFB"},
    {SGD_SM4_MAC, "SM4-MAC"},
};
const AlgorithmTable kAsymmetric = {
    {SGD_RSA, "RSA"},
    {SGD_SM2_1, "SM2-sign"},
    {SGD_SM2_2, "SM2-exchange"},
    {SGD_SM2_3, "SM2-encrypt"},
};
const AlgorithmTable kHash = {{SGD_SM3, "SM3"}, {SGD_SHA1, "SHA-1"}, {SGD_SHA256, "SHA-256"}};

// Writes to the stream it is given, so Info can print straight to standard output while the demo
// collects the rows in a string first. Text fields go through FieldText together with their array
// size, so the field's length bounds what is read.
void PrintDeviceInfo(std::ostream& out, const DEVINFO& info, const std::string& indent) {
  auto row = [&](const char* label, const std::string& value) {
    out << indent << std::left << std::setw(24) << label << value << "\n";
  };
  row("Version", Version(info.Version));
  row("Manufacturer", FieldText(info.Manufacturer, sizeof info.Manufacturer));
  row("Issuer", FieldText(info.Issuer, sizeof info.Issuer));
  row("Label", FieldText(info.Label, sizeof info.Label));
  row("Serial number", FieldText(info.SerialNumber, sizeof info.SerialNumber));
  row("Hardware version", Version(info.HWVersion));
  row("Firmware version", Version(info.FirmwareVersion));
  row("Symmetric algorithms", Algorithms(info.AlgSymCap, kSymmetric));
  row("Asymmetric algorithms", Algorithms(info.AlgAsymCap, kAsymmetric));
  row("Hash algorithms", Algorithms(info.AlgHashCap, kHash));
  row("Device authentication", Algorithms(info.DevAuthAlgId, kSymmetric));
  row("Total space", std::to_string(info.TotalSpace) + " bytes");
  row("Free space", std::to_string(info.FreeSpace) + " bytes");
  row("Largest ECC buffer", std::to_string(info.MaxECCBufferSize) + " bytes");
  row("Largest buffer", std::to_string(info.MaxBufferSize) + " bytes");
}

// Fields of the packed structure are read by value (Json(...)): a reference to one may be
// misaligned.
Json DeviceInfoJson(const std::string& name, const DEVINFO& info) {
  return Json::Object{
      {"name", name},
      {"version", Version(info.Version)},
      {"manufacturer", FieldText(info.Manufacturer, sizeof info.Manufacturer)},
      {"issuer", FieldText(info.Issuer, sizeof info.Issuer)},
      {"label", FieldText(info.Label, sizeof info.Label)},
      {"serial", FieldText(info.SerialNumber, sizeof info.SerialNumber)},
      {"hardware_version", Version(info.HWVersion)},
      {"firmware_version", Version(info.FirmwareVersion)},
      {"symmetric_algorithms", Json(info.AlgSymCap)},
      {"symmetric_names", NamesJson(info.AlgSymCap, kSymmetric)},
      {"asymmetric_algorithms", Json(info.AlgAsymCap)},
      {"asymmetric_names", NamesJson(info.AlgAsymCap, kAsymmetric)},
      {"hash_algorithms", Json(info.AlgHashCap)},
      {"hash_names", NamesJson(info.AlgHashCap, kHash)},
      {"device_authentication", Json(info.DevAuthAlgId)},
      {"total_space", Json(info.TotalSpace)},
      {"free_space", Json(info.FreeSpace)},
      {"max_ecc_buffer", Json(info.MaxECCBufferSize)},
      {"max_buffer", Json(info.MaxBufferSize)},
  };
}

void List() {
  std::vector<std::string> names = DeviceNames();
  if (names.empty() && !options.json) {
    Say("No token found.");
    return;
  }
  // Index 0 of the scan is the highest drive letter; the driver list is in ascending order.
  ULONG letters[26] = {};
  ULONG count = SKF_GetUkeyDriverList(letters);
  auto letterOf = [&](std::size_t index) -> std::string {
    if (count != names.size() || count > 23) return "?";
    return std::string(1, static_cast<char>(letters[count - 1 - index])) + ":";
  };
  Json::Array tokens;
  if (!options.json) {
    std::cout << std::left << std::setw(7) << "Drive" << std::setw(34) << "Name"
              << "Label\n";
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<DEVINFO> info;
    try {
      Device device(names[i]);
      info = ReadDeviceInfo(device.handle());
    } catch (const ToolError& e) {
      std::cerr << "skf-tool: " << names[i] << ": " << e.what() << "\n";
    }
    const std::string label = info ? FieldText(info->Label, sizeof info->Label) : "?";
    if (options.json) {
      tokens.push_back(Json::Object{
          {"drive", letterOf(i)},
          {"name", names[i]},
          {"label", info ? Json(label) : Json()},
          {"serial",
           info ? Json(FieldText(info->SerialNumber, sizeof info->SerialNumber)) : Json()}});
      continue;
    }
    std::cout << std::setw(7) << letterOf(i) << std::setw(34) << names[i] << label << "\n";
  }
  if (options.json) PrintJson(Json::Object{{"tokens", std::move(tokens)}});
}

void Info() {
  Device device(Use::kRead);
  DEVINFO info = ReadDeviceInfo(device.handle());
  if (options.json) {
    PrintJson(DeviceInfoJson(device.name(), info));
    return;
  }
  std::cout << "Token " << device.name() << "\n";
  PrintDeviceInfo(std::cout, info, "  ");
}

void SetLabel(std::string label) {
  Device device(Use::kChange);
  Check("SKF_SetLabel", SKF_SetLabel(device.handle(), label.data()));
  Say("Label of " + device.name() + " set to \"" + label + "\".");
}

// --- demo steps ---

bool DemoFindTokens(DemoContext& d) {
  // First call for the size, second for the data. The list holds names that each end in a zero
  // byte.
  ULONG size = 0;
  if (!d.call("SKF_EnumDev(TRUE, NULL, &size)", SKF_EnumDev(TRUE, nullptr, &size))) return false;
  d.note("the name list needs " + std::to_string(size) + " bytes");
  std::string list(size, '\0');
  if (!d.call("SKF_EnumDev(TRUE, list, &size)", SKF_EnumDev(TRUE, list.data(), &size))) {
    return false;
  }
  // c_str() stops at the first zero byte, so this keeps just the first name. An empty list gives
  // an empty name, and the step fails.
  d.deviceName = list.c_str();
  d.note("first token: \"" + d.deviceName + "\"");
  return !d.deviceName.empty();
}

bool DemoConnect(DemoContext& d) {
  if (!d.call("SKF_ConnectDev(\"" + d.deviceName + "\", &device)",
              SKF_ConnectDev(d.deviceName.data(), &d.device))) {
    return false;
  }
  // Registered before the state query, so the token is disconnected even when that query fails or
  // reports it absent. The handle is read from the context at cleanup time and then set to null,
  // so later code does not see a closed one.
  d.cleanups.push_back([](DemoContext& c) {
    c.call("SKF_DisConnectDev(device)", SKF_DisConnectDev(c.device));
    c.device = nullptr;
  });
  ULONG state = DEV_UNKNOW_STATE;
  if (!d.call("SKF_GetDevState(\"" + d.deviceName + "\", &state)",
              SKF_GetDevState(d.deviceName.data(), &state))) {
    return false;
  }
  d.note(state == DEV_PRESENT_STATE ? "the token is present" : "the token is not present");
  return state == DEV_PRESENT_STATE;
}

bool DemoDeviceInfo(DemoContext& d) {
  DEVINFO info;
  std::memset(&info, 0, sizeof info);
  if (!d.call("SKF_GetDevInfo(device, &info)", SKF_GetDevInfo(d.device, &info))) return false;
  // Formatting in a separate stream keeps the std::left set by PrintDeviceInfo from sticking to
  // d.out.
  std::ostringstream text;
  PrintDeviceInfo(text, info, "      ");
  d.out << text.str();
  return true;
}

bool DemoLabel(DemoContext& d) {
  char label[] = "kavu demo";
  if (!d.call("SKF_SetLabel(device, \"kavu demo\")", SKF_SetLabel(d.device, label))) return false;
  // The label is read back from the device, so the note shows what the token stored and not what
  // was sent.
  DEVINFO info;
  std::memset(&info, 0, sizeof info);
  if (!d.call("SKF_GetDevInfo(device, &info)", SKF_GetDevInfo(d.device, &info))) return false;
  d.note("the label now reads \"" + FieldText(info.Label, sizeof info.Label) + "\"");
  // One byte over the limit, 33 in all. The step succeeds only if the library answers
  // SAR_INVALIDPARAMERR.
  std::string tooLong(kMaxLabel + 1, 'x');
  return d.call("SKF_SetLabel(device, <33 bytes>)", SKF_SetLabel(d.device, tooLong.data()),
                SAR_INVALIDPARAMERR);
}

bool DemoDeviceAuthentication(DemoContext& d) {
  // ExterAuth returns a byte flag, not an SAR code, so its outcome is written out here instead of
  // going through d.call.
  BYTE ok = ExterAuth(d.device, nullptr);
  d.out << "   ExterAuth(device, NULL)\n      -> "
        << (ok ? "authenticated with the default device key" : "refused") << "\n";
  return ok == 1;
}

bool DemoTransmit(DemoContext& d) {
  BYTE command[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x01};
  // 0x011E is 286, the answer length the step demands at its end.
  std::vector<BYTE> answer(0x011E);
  ULONG length = 0;
  if (!d.call("SKF_Transmit(device, " + Hex(command, sizeof command) + ", ...)",
              SKF_Transmit(d.device, command, sizeof command, answer.data(), &length))) {
    return false;
  }
  // At most eight bytes are shown, and fewer when the answer is shorter.
  d.note("the Get device info command answered " + std::to_string(length) +
         " bytes: " + Hex(answer.data(), std::min<std::size_t>(length, 8)) + " ...");
  return length == 286;
}

bool DemoLock(DemoContext& d) {
  if (!d.call("SKF_LockDev(device, 5000)", SKF_LockDev(d.device, 5000))) return false;
  d.note("other handles' commands wait until the lock is released or has run 5 s");
  // Not cleared, because its contents are never read: the call only shows that the lock's owner
  // can still send commands.
  DEVINFO info;
  if (!d.call("SKF_GetDevInfo(device, &info)", SKF_GetDevInfo(d.device, &info))) return false;
  d.note("the holder's own commands go ahead");
  return d.call("SKF_UnlockDev(device)", SKF_UnlockDev(d.device));
}

bool DemoWaitForEvent(DemoContext& d) {
  // Nothing is plugged in or out, so the wait is cancelled from another thread. The cancel
  // is repeated until the wait has ended, since a wait that starts later clears it.
  std::atomic<bool> waiting{true};
  std::thread canceller([&waiting] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    while (waiting.load()) {
      SKF_CancelWaitForDevEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  char name[64] = {};
  ULONG length = sizeof name;
  ULONG event = 0;
  ULONG result = SKF_WaitForDevEvent(name, &length, &event);
  // The flag must drop before the join, or the canceller would loop for ever and join would not
  // return.
  waiting.store(false);
  canceller.join();
  // The result is looked at only after the join: returning while the thread is still joinable
  // would end the program. A cancelled wait reports SAR_FAIL, so that is the code expected here.
  if (!d.call("SKF_WaitForDevEvent(name, &length, &event)", result, SAR_FAIL)) return false;
  d.note("nothing was plugged in or out; SKF_CancelWaitForDevEvent() from another thread");
  d.note("ended the wait after half a second");
  return true;
}

} // namespace

void RegisterDeviceCommands(CLI::App& app) {
  CLI::App* list = app.add_subcommand("list", "List the attached tokens: drive, name, label");
  AddJsonFlag(list, options.json,
              "{\"tokens\": [{\"drive\", \"name\", \"label\", \"serial\"}]} (label and "
              "serial null for a token that does not answer)");
  list->callback(List);

  CLI::App* info = app.add_subcommand("info", "Show a token's device information");
  AddTokenOptions(info);
  AddJsonFlag(info, options.json,
              "{\"name\", \"version\", \"manufacturer\", \"issuer\", \"label\", "
              "\"serial\", \"hardware_version\", \"firmware_version\", "
              "\"symmetric_algorithms\", \"asymmetric_algorithms\", \"hash_algorithms\" "
              "(bit masks) with \"symmetric_names\", \"asymmetric_names\", \"hash_names\", "
              "\"device_authentication\", \"total_space\", \"free_space\", "
              "\"max_ecc_buffer\", \"max_buffer\"}");
  info->callback(Info);

  CLI::App* setLabel = app.add_subcommand("set-label", "Set a token's label (at most 32 bytes)");
  AddTokenOptions(setLabel);
  setLabel->add_option("label", options.label, "The new label")->required();
  setLabel->callback([] {
    if (options.label.size() > kMaxLabel) {
      throw ToolError("a label has at most 32 bytes", kExitUsage);
    }
    SetLabel(options.label);
  });
}

// The order matters: finding fills d.deviceName, connecting uses it to fill d.device, and the
// steps after that need d.device.
void AddDeviceDemoSteps(DemoSteps& steps) {
  steps.push_back({"Find the tokens", DemoFindTokens});
  steps.push_back({"Connect to the first token and check that it is present", DemoConnect});
  steps.push_back({"Read its device information", DemoDeviceInfo});
  steps.push_back({"Set its label", DemoLabel});
  steps.push_back({"Authenticate to the device with the default key", DemoDeviceAuthentication});
  steps.push_back({"Send a raw command", DemoTransmit});
  steps.push_back({"Reserve the token for this handle", DemoLock});
  steps.push_back({"Wait for a token to come or go", DemoWaitForEvent});
}

} // namespace skftool
