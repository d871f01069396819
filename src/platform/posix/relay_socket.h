// SPDX-License-Identifier: Apache-2.0
// The relay pipe's server end on POSIX: a Unix stream socket that listens only for the length
// of one conversation and talks only to root or our own user. Each waiting process listens at
// a rendezvous of its own beside the configured path (as each process has its own instance of
// the Windows pipe), so that processes never take each other's listener; kavu-relay finds and
// serves them all.
#pragma once

#include "platform/platform.h"
#include "platform/posix/socket_io.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kavu::platform::posix {

inline constexpr const char* kRelaySocketVariable = "KAVU_SKF_RELAY_SOCKET";
inline constexpr const char* kDefaultRelaySocket = "/tmp/DunekServerCommPipe";

struct RelaySocket {
  std::string path;    // the configured path: rendezvous are named after it
  int connection = -1; // the accepted relay process, during a conversation
  Deadline deadline;   // of the conversation in progress
  std::uintptr_t serial = 0;
};

// A relay peer may forge every token answer, so only root and our own user are heard.
bool RelayPeerAllowed(uid_t peer, uid_t self);

// A rendezvous: the configured path followed by ".", the listening process's id, "." and
// eight hex digits of its own for each conversation.
inline constexpr std::size_t kRendezvousSuffixMax = 1 + 10 + 1 + 8;
std::string RendezvousPath(const std::string& base, pid_t pid, std::uint32_t conversation);
// True when `path` can serve as a configured path: its rendezvous fit a socket address.
bool RendezvousFits(const std::string& base);

struct Rendezvous {
  std::string path;
  pid_t pid;
};
// The rendezvous of `base` that are there now (sockets or not, in no particular order). False
// with *error set when the folder cannot be read; a folder that does not exist holds none.
bool FindRendezvous(const std::string& base, std::vector<Rendezvous>* found, int* error);

// The handle object for the path in force (KAVU_SKF_RELAY_SOCKET or the default); nullptr when
// its rendezvous would not fit a socket address (ENAMETOOLONG).
RelaySocket* CreateRelaySocket(int* error);

// Binds a new rendezvous (mode 0600, listening before the name appears; a stale socket there
// is removed, anything else is refused), waits for one client at most for the I/O limit in
// force (ETIMEDOUT after it), stops listening and removes the rendezvous again, and checks the
// client's credentials. The conversation that follows is held to one more such limit. kFailed
// with *error set when any of that fails or the peer is not allowed.
PipeConnect AcceptRelayClient(RelaySocket* pipe, int* error);

bool WriteRelayClient(RelaySocket* pipe, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t* written, int* error);
// One receive of at most `capacity` bytes; false when the client has closed its end (EPIPE) or
// the conversation's time ran out (ETIMEDOUT).
bool ReadRelayClient(RelaySocket* pipe, std::uint8_t* data, std::uint32_t capacity,
                     std::uint32_t* read, int* error);
bool DisconnectRelayClient(RelaySocket* pipe, int* error);

} // namespace kavu::platform::posix
