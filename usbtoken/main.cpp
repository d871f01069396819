// SPDX-License-Identifier: Apache-2.0
// kavu-usb-token: the software token as a USB mass-storage device. Run on a machine with a USB
// device controller (or dummy_hcd), with a FunctionFS instance of a configfs gadget mounted;
// once it has written its descriptors, bind the gadget to the controller.
//
// Exit codes: 0 stopped by SIGINT or SIGTERM, 1 the token or the gadget failed, 2 usage error.
#include "bot.h"
#include "functionfs.h"
#include "scsi_target.h"
#include "skf.h"
#include "soft_token.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>
#include <sstream>

namespace {

std::atomic<bool> gStop{false};

extern "C" void OnStop(int) {
  gStop.store(true);
}

std::vector<kavu::usbtoken::UnitKind> ParseUnits(const std::string& text) {
  std::vector<kavu::usbtoken::UnitKind> units;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (item == "cdrom") {
      units.push_back(kavu::usbtoken::UnitKind::kCdRom);
    } else if (item == "disk") {
      units.push_back(kavu::usbtoken::UnitKind::kDisk);
    } else {
      throw CLI::ValidationError("--units", "unknown unit '" + item + "' (cdrom or disk)");
    }
  }
  return units;
}

} // namespace

int main(int argc, char** argv) {
  using namespace kavu;
  std::string mountPoint, units = "cdrom";
  std::uint64_t diskSize = 1 << 20;
  softtoken::TokenOptions token;
  usbtoken::TargetOptions target;
  std::string serial, label;

  CLI::App app{"kavu-usb-token: the software token as a USB mass-storage device over FunctionFS"};
  app.set_version_flag("--version", "kavu-usb-token (kavu-skf) " KAVU_SKF_VERSION_STRING);
  app.add_option("--ffs", mountPoint, "where the gadget's FunctionFS instance is mounted")
      ->required();
  app.add_option("--store", token.storePath, "the token's store (default: in memory)");
  app.add_option("--serial", serial, "serial number of a new token (default: random)");
  app.add_option("--label", label, "label of a new token");
  app.add_option("--vendor", target.vendor,
                 "INQUIRY vendor identification; another than Kavu makes a plain drive")
      ->capture_default_str()
      ->check([](const std::string& v) {
        return v.size() <= 8 ? std::string() : std::string("at most 8 characters");
      });
  app.add_option("--units", units,
                 "logical units in order: cdrom (the CD area), disk (a removable disk in memory)")
      ->capture_default_str();
  app.add_option("--disk-size", diskSize, "bytes of each disk unit, a multiple of 512")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{512}, std::uint64_t{1} << 30));
  app.footer("A development and test device: the token's keys live in its store, protected by "
             "file permissions only.\nSee README.md, \"Presenting the software token over USB\".");
  try {
    app.parse(argc, argv);
    target.units = ParseUnits(units);
    if (diskSize % 512 != 0) throw CLI::ValidationError("--disk-size", "not a multiple of 512");
  } catch (const CLI::Success& e) { // --help
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kavu-usb-token: " << e.what() << " (see kavu-usb-token --help)\n";
    return 2;
  }
  target.diskBlocks = diskSize / 512;
  if (!serial.empty()) token.serial = serial;
  if (!label.empty()) token.label = label;

  struct sigaction stop {};
  stop.sa_handler = OnStop; // no SA_RESTART: the blocked read of ep0 must end
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  try {
    softtoken::SoftToken soft(token);
    usbtoken::ScsiTarget scsi(soft, target);
    usbtoken::BulkOnlyTransport transport(scsi);
    usbtoken::FunctionFsGadget gadget(mountPoint, transport);
    std::cout << "ready on " << mountPoint << std::endl;
    gadget.run(gStop);
  } catch (const std::exception& e) {
    std::cerr << "kavu-usb-token: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
