// SPDX-License-Identifier: Apache-2.0
// Carries the library's relay pipe to a relay process outside Wine: for each conversation it
// takes a TCP connection on 127.0.0.1 (socat joins it to the Unix socket that kavu-relay serves
// on Linux), connects to the library's pipe, passes the request one way and the reply the other,
// then lets the library hang up. Wine has no Unix sockets, hence TCP and socat.
//
//   kavu_relay_bridge
//
// Once it listens it prints the port on standard output. It runs until it is stopped.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which it must not precede.
#include <cstdint>
#include <cstdio>
#include <vector>
#include <windows.h>

namespace {

constexpr char kPipeName[] = "\\\\.\\pipe\\DunekServerCommPipe";
// Requests and replies of the relay protocol: a 16-byte header; a command request or a
// command reply carries a count at offset 12 of what follows.
constexpr std::size_t kHeaderSize = 16;
constexpr unsigned char kCommandRequest = 0xC3;
constexpr unsigned char kCommandReply = 0xA3;
constexpr std::size_t kMaxMessage = 3072;

std::uint32_t U32At(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The size of a whole message from its header. A command request counts its header and data
// (Lc + 8) after the first 16 bytes; a command reply the answer bytes.
std::size_t MessageSize(const std::vector<unsigned char>& header, unsigned char counted) {
  if (header[0] != counted) return kHeaderSize;
  std::size_t size = kHeaderSize + U32At(header, 12);
  return size > kMaxMessage ? kMaxMessage : size;
}

bool ReadPipe(HANDLE pipe, std::vector<unsigned char>* into, std::size_t wanted) {
  unsigned char buffer[kMaxMessage];
  while (into->size() < wanted) {
    DWORD count = 0;
    DWORD ask = static_cast<DWORD>(wanted - into->size());
    if (!ReadFile(pipe, buffer, ask, &count, nullptr) || count == 0) return false;
    into->insert(into->end(), buffer, buffer + count);
  }
  return true;
}

bool ReadSocket(SOCKET s, std::vector<unsigned char>* into, std::size_t wanted) {
  char buffer[kMaxMessage];
  while (into->size() < wanted) {
    int n = recv(s, buffer, static_cast<int>(wanted - into->size()), 0);
    if (n <= 0) return false;
    into->insert(into->end(), buffer, buffer + n);
  }
  return true;
}

bool SendSocket(SOCKET s, const std::vector<unsigned char>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    int n = send(s, reinterpret_cast<const char*>(data.data()) + done,
                 static_cast<int>(data.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Connects as the pipe's client, waiting for the library to listen.
HANDLE ConnectPipe() {
  for (;;) {
    HANDLE pipe =
        CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    if (GetLastError() == ERROR_PIPE_BUSY) {
      WaitNamedPipeA(kPipeName, 1000);
    } else {
      Sleep(2);
    }
  }
}

// One conversation: request from the library to the relay, reply back.
bool Carry(SOCKET relay) {
  HANDLE pipe = ConnectPipe();
  std::vector<unsigned char> request, reply;
  bool ok = ReadPipe(pipe, &request, kHeaderSize) &&
            ReadPipe(pipe, &request, MessageSize(request, kCommandRequest)) &&
            SendSocket(relay, request) && ReadSocket(relay, &reply, kHeaderSize) &&
            ReadSocket(relay, &reply, MessageSize(reply, kCommandReply));
  DWORD written = 0;
  if (ok) {
    ok = WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr) &&
         written == reply.size();
  }
  // The library hangs up once it has the reply.
  unsigned char byte;
  DWORD count = 0;
  while (ReadFile(pipe, &byte, 1, &count, nullptr) && count > 0) {
  }
  CloseHandle(pipe);
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof address;
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "kavu_relay_bridge: cannot listen, error %d\n", WSAGetLastError());
    return 3;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  for (;;) {
    SOCKET relay = accept(listener, nullptr, nullptr);
    if (relay == INVALID_SOCKET) return 4;
    if (!Carry(relay)) std::fprintf(stderr, "kavu_relay_bridge: a conversation broke off\n");
    closesocket(relay);
  }
}
