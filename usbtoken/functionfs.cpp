// SPDX-License-Identifier: Apache-2.0
#include "functionfs.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace kavu::usbtoken {
namespace {

constexpr std::uint8_t kClassMassStorage = 0x08;
constexpr std::uint8_t kSubclassScsi = 0x06;
constexpr std::uint8_t kProtocolBulkOnly = 0x50;
constexpr std::uint8_t kRequestGetMaxLun = 0xFE;
constexpr std::uint8_t kRequestReset = 0xFF;
constexpr std::uint8_t kClassInterfaceIn = 0xA1;
constexpr std::uint8_t kClassInterfaceOut = 0x21;
// The signal that breaks the bulk thread out of a transfer the host abandoned.
constexpr int kWakeSignal = SIGUSR1;

void PutLe16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutLe32(Bytes& out, std::uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}
void SetLe32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Interface(Bytes& out) {
  out.insert(out.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, kClassMassStorage,
                         kSubclassScsi, kProtocolBulkOnly, 1});
}
void BulkEndpoint(Bytes& out, std::uint8_t address, std::uint16_t packet, bool superSpeed) {
  out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK});
  PutLe16(out, packet);
  out.push_back(0);
  if (superSpeed)
    out.insert(out.end(), {USB_DT_SS_EP_COMP_SIZE, USB_DT_SS_ENDPOINT_COMP, 0, 0, 0, 0});
}

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

extern "C" void OnWake(int) {}

class EndpointPipe final : public BulkPipe {
public:
  EndpointPipe(int in, int out) : in_(in), out_(out) {}

  PipeResult receive(std::size_t capacity, Bytes* data) override {
    data->resize(capacity);
    ssize_t n = read(out_, data->data(), capacity);
    if (n < 0) {
      data->clear();
      return PipeResult::kGone;
    }
    data->resize(static_cast<std::size_t>(n));
    return PipeResult::kOk;
  }
  PipeResult send(std::span<const std::uint8_t> data) override {
    // One write is one transfer: a short last packet ends it.
    ssize_t n = write(in_, data.data(), data.size());
    return n == static_cast<ssize_t>(data.size()) ? PipeResult::kOk : PipeResult::kGone;
  }
  // FunctionFS halts an endpoint on I/O in the wrong direction.
  void stallIn() override { halt(in_, true); }
  void stallOut() override { halt(out_, false); }
  std::size_t packetSize() override {
    usb_endpoint_descriptor desc{};
    if (ioctl(in_, FUNCTIONFS_ENDPOINT_DESC, &desc) != 0 || desc.wMaxPacketSize == 0) return 512;
    return desc.wMaxPacketSize;
  }

private:
  static void halt(int fd, bool in) {
    std::uint8_t none = 0;
    // The controller refuses while a transfer is still queued; ours are done, so a retry
    // covers the moment the last completion takes.
    for (int attempt = 0; attempt < 50; ++attempt) {
      ssize_t n = in ? read(fd, &none, 0) : write(fd, &none, 0);
      if (n < 0 && errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return;
    }
  }
  int in_;
  int out_;
};

} // namespace

Bytes FunctionDescriptors() {
  Bytes fs, hs, ss;
  Interface(fs);
  BulkEndpoint(fs, 1 | USB_DIR_IN, 64, false);
  BulkEndpoint(fs, 2 | USB_DIR_OUT, 64, false);
  Interface(hs);
  BulkEndpoint(hs, 1 | USB_DIR_IN, 512, false);
  BulkEndpoint(hs, 2 | USB_DIR_OUT, 512, false);
  Interface(ss);
  BulkEndpoint(ss, 1 | USB_DIR_IN, 1024, true);
  BulkEndpoint(ss, 2 | USB_DIR_OUT, 1024, true);

  Bytes out;
  PutLe32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  PutLe32(out, 0); // length, set below
  PutLe32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC);
  PutLe32(out, 3);
  PutLe32(out, 3);
  PutLe32(out, 5);
  for (const Bytes* part : {&fs, &hs, &ss})
    out.insert(out.end(), part->begin(), part->end());
  SetLe32(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

Bytes FunctionStrings() {
  static const char kInterfaceName[] = "Mass Storage";
  Bytes out;
  PutLe32(out, FUNCTIONFS_STRINGS_MAGIC);
  PutLe32(out, 0);
  PutLe32(out, 1); // strings
  PutLe32(out, 1); // languages
  PutLe16(out, 0x0409);
  out.insert(out.end(), kInterfaceName, kInterfaceName + sizeof kInterfaceName);
  SetLe32(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

FunctionFsGadget::FunctionFsGadget(const std::string& mountPoint, BulkOnlyTransport& transport)
    : mountPoint_(mountPoint), transport_(transport) {
  ep0_ = open((mountPoint + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
  if (ep0_ < 0) throw GadgetError(ErrnoText("cannot open " + mountPoint + "/ep0"));
  for (const Bytes& block : {FunctionDescriptors(), FunctionStrings()}) {
    if (write(ep0_, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::string message = ErrnoText("FunctionFS refused the descriptors");
      close(ep0_);
      throw GadgetError(message);
    }
  }
  in_ = open((mountPoint + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
  out_ = open((mountPoint + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
  if (in_ < 0 || out_ < 0) {
    std::string message = ErrnoText("cannot open the endpoints under " + mountPoint);
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    close(ep0_);
    throw GadgetError(message);
  }
}

FunctionFsGadget::~FunctionFsGadget() {
  close(in_);
  close(out_);
  close(ep0_);
}

void FunctionFsGadget::run(const std::atomic<bool>& stop) {
  struct sigaction wake {};
  wake.sa_handler = OnWake; // no SA_RESTART: the signal ends a blocked transfer
  sigemptyset(&wake.sa_mask);
  sigaction(kWakeSignal, &wake, nullptr);

  std::atomic<bool> bulkDone{false};
  std::thread bulk([this, &stop, &bulkDone] {
    bulkLoop(stop);
    bulkDone.store(true);
  });
  const pthread_t bulkThread = bulk.native_handle();
  std::string failure;
  while (!stop.load()) {
    usb_functionfs_event events[4];
    ssize_t n = read(ep0_, events, sizeof events);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = ErrnoText("reading ep0");
      break;
    }
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof events[0]); ++i) {
      switch (events[i].type) {
      case FUNCTIONFS_SETUP:
        handleSetup(reinterpret_cast<const std::uint8_t*>(&events[i].u.setup));
        if (events[i].u.setup.bRequest == kRequestReset) pthread_kill(bulkThread, kWakeSignal);
        break;
      case FUNCTIONFS_DISABLE:
      case FUNCTIONFS_UNBIND:
        // Transfers in flight end with an error; the bulk thread waits for the next enable.
        pthread_kill(bulkThread, kWakeSignal);
        break;
      default:
        break;
      }
    }
  }
  // Until the bulk thread notices: the signal may come while it is between transfers.
  stopping_.store(true);
  while (!bulkDone.load()) {
    pthread_kill(bulkThread, kWakeSignal);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bulk.join();
  if (!failure.empty()) throw GadgetError(failure);
}

void FunctionFsGadget::handleSetup(const std::uint8_t* request) {
  const std::uint8_t type = request[0], code = request[1];
  const std::uint16_t value = static_cast<std::uint16_t>(request[2] | request[3] << 8);
  const std::uint16_t length = static_cast<std::uint16_t>(request[6] | request[7] << 8);
  std::uint8_t none = 0;
  if (type == kClassInterfaceIn && code == kRequestGetMaxLun && value == 0 && length >= 1) {
    std::uint8_t maxLun = transport_.maxLun();
    (void)!write(ep0_, &maxLun, 1);
    return;
  }
  if (type == kClassInterfaceOut && code == kRequestReset && value == 0 && length == 0) {
    transport_.reset();
    (void)!read(ep0_, &none, 0); // the status stage
    return;
  }
  // Anything else is refused with a stall: I/O against the request's direction.
  if ((type & USB_DIR_IN) != 0) {
    (void)!read(ep0_, &none, 0);
  } else {
    (void)!write(ep0_, &none, 0);
  }
}

void FunctionFsGadget::bulkLoop(const std::atomic<bool>& stop) {
  EndpointPipe pipe(in_, out_);
  while (!stop.load() && !stopping_.load()) {
    if (transport_.serveOne(pipe) == PipeResult::kGone && !stop.load()) {
      // The link went down or was reset: the endpoint files block until it is enabled again,
      // but fail at once while the function is not active.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

} // namespace kavu::usbtoken
