// SPDX-License-Identifier: Apache-2.0
// The USB side of the token on Linux: a FunctionFS function with one mass-storage interface
// (SCSI transparent command set, Bulk-Only Transport) and two bulk endpoints. ep0 carries the
// function's events and the class requests (Get Max LUN, Bulk-Only Mass Storage Reset); a
// thread of its own carries the bulk pipe through the transport.
#pragma once

#include "bot.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace kavu::usbtoken {

class GadgetError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The descriptors (full, high and super speed) and strings written to ep0.
Bytes FunctionDescriptors();
Bytes FunctionStrings();

class FunctionFsGadget {
public:
  // Opens ep0 under `mountPoint` and writes the descriptors; the endpoint files exist after.
  // Throws GadgetError.
  FunctionFsGadget(const std::string& mountPoint, BulkOnlyTransport& transport);
  ~FunctionFsGadget();
  FunctionFsGadget(const FunctionFsGadget&) = delete;
  FunctionFsGadget& operator=(const FunctionFsGadget&) = delete;

  // Serves the host until `stop` is set (by a signal handler; the signal must interrupt
  // system calls). Throws GadgetError when ep0 fails.
  void run(const std::atomic<bool>& stop);

private:
  void handleSetup(const std::uint8_t* request);
  void bulkLoop(const std::atomic<bool>& stop);

  std::string mountPoint_;
  BulkOnlyTransport& transport_;
  int ep0_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::atomic<bool> stopping_{false}; // ep0 failed: the bulk thread ends too
};

} // namespace kavu::usbtoken
