// The relay pipe's server end on POSIX: a Unix stream socket at a well-known path that listens
// only for the length of one conversation and talks only to root or our own user.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace kavu::platform::posix {

inline constexpr const char* kRelaySocketVariable = "KAVU_SKF_RELAY_SOCKET";
inline constexpr const char* kDefaultRelaySocket = "/tmp/DunekServerCommPipe";

struct RelaySocket {
  std::string path;
  int connection = -1; // the accepted relay process, during a conversation
  std::uintptr_t serial = 0;
};

// A relay peer may forge every token answer, so only root and our own user are heard.
bool RelayPeerAllowed(uid_t peer, uid_t self);

// The handle object for the socket path in force (KAVU_SKF_RELAY_SOCKET or the default);
// nullptr when the path cannot be a socket path (ENAMETOOLONG).
RelaySocket* CreateRelaySocket(int* error);

// Binds the path (mode 0600; a stale socket there is removed, anything else is refused),
// waits without a time limit for one client, stops listening and removes the path again, and
// checks the client's credentials. kFailed with *error set when any of that fails or the peer
// is not allowed.
PipeConnect AcceptRelayClient(RelaySocket* pipe, int* error);

bool WriteRelayClient(RelaySocket* pipe, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t* written, int* error);
// One receive of at most `capacity` bytes; false when the client has closed its end.
bool ReadRelayClient(RelaySocket* pipe, std::uint8_t* data, std::uint32_t capacity,
                     std::uint32_t* read, int* error);
bool DisconnectRelayClient(RelaySocket* pipe, int* error);

} // namespace kavu::platform::posix
