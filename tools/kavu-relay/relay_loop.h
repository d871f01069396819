// SPDX-License-Identifier: Apache-2.0
// The relay's socket side: connects to every library process that listens at a rendezvous of
// the relay socket path (and at the path itself), reads one request, answers it and waits for
// the library to hang up, over and over.
#pragma once

#include "platform/platform.h"
#include "request_handler.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavu::relay {

// The path the library listens on when KAVU_SKF_RELAY_SOCKET is not set.
inline constexpr const char* kDefaultSocketPath = "/tmp/DunekServerCommPipe";
inline constexpr const char* kSocketVariable = "KAVU_SKF_RELAY_SOCKET";

// KAVU_SKF_IO_TIMEOUT_MS from the environment, else its default.
std::uint32_t IoTimeoutFromEnvironment();

struct LoopOptions {
  std::string socketPath = kDefaultSocketPath;
  bool once = false;          // stop after one answered request
  std::uint32_t pollMs = 100; // pause between connection attempts while nobody listens
  // The longest one conversation may take (0: no limit), so that a library process that stops
  // in the middle of one does not keep the relay from the others.
  std::uint32_t ioTimeoutMs = IoTimeoutFromEnvironment();
};

// A fault that ends the relay: a socket path it cannot use, a system call that cannot work.
class RelayError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The library's socket path from the environment, else the default.
std::string SocketPathFromEnvironment();

// Throws RelayError when `path` cannot name a Unix socket, with room for the rendezvous names.
void CheckSocketPath(const std::string& path);

// Blocks SIGINT and SIGTERM except while the relay waits, and makes either of them end
// RunRelay cleanly at its next wait (a request being carried out is answered first).
void InstallStopSignals();
// True once SIGINT or SIGTERM arrived (or RequestStop was called).
bool StopRequested();
// Ends RunRelay at its next wait; false withdraws the request (a signal stays in force).
void RequestStop(bool stop = true);

// Serves conversations until stopped, or until one request was answered with `once`.
// Throws RelayError when the socket path cannot be reached for a reason waiting will not mend.
void RunRelay(const LoopOptions& options, RequestHandler& handler);

} // namespace kavu::relay
