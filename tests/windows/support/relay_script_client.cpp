// SPDX-License-Identifier: Apache-2.0
// Stands in for the relay process: connects to the library's pipe once per conversation, reads
// one request, compares it with the script and sends the scripted reply.
//
//   kavu_relay_script SCRIPT
//
// The script has one conversation per line: the expected request and the reply, in hex,
// separated by a blank ("-" for an empty reply). Exit code 0 when every request was as expected,
// 1 when one was not, 2 for a bad script, 3 when the pipe could not be reached.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>

namespace {

constexpr char kPipeName[] = "\\\\.\\pipe\\DunekServerCommPipe";
constexpr DWORD kGiveUpMs = 60000;

bool ParseHex(const std::string& text, std::vector<unsigned char>* bytes) {
  bytes->clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
    bytes->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
  std::string out;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

// Connects as a client, waiting for the library to create or free an instance.
HANDLE Connect() {
  DWORD start = GetTickCount();
  while (GetTickCount() - start < kGiveUpMs) {
    HANDLE pipe =
        CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    if (GetLastError() == ERROR_PIPE_BUSY)
      WaitNamedPipeA(kPipeName, 1000);
    else
      Sleep(5);
  }
  return INVALID_HANDLE_VALUE;
}

// Reads until `wanted` bytes arrived, the server disconnects, or a read fails.
std::vector<unsigned char> ReadRequest(HANDLE pipe, std::size_t wanted) {
  std::vector<unsigned char> got;
  unsigned char buffer[4096];
  while (got.size() < wanted) {
    DWORD count = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) || count == 0) break;
    got.insert(got.end(), buffer, buffer + count);
  }
  return got;
}

// Waits for the library to end the conversation.
void WaitForDisconnect(HANDLE pipe) {
  unsigned char byte;
  DWORD count = 0;
  while (ReadFile(pipe, &byte, 1, &count, nullptr) && count > 0) {
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavu_relay_script SCRIPT\n");
    return 2;
  }
  std::ifstream script(argv[1]);
  if (!script) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  int result = 0;
  int number = 0;
  std::string line;
  while (std::getline(script, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++number;
    std::istringstream fields(line);
    std::string expectText, replyText;
    std::vector<unsigned char> expected, reply;
    if (!(fields >> expectText >> replyText) || !ParseHex(expectText, &expected) ||
        !ParseHex(replyText, &reply)) {
      std::fprintf(stderr, "conversation %d: bad script line\n", number);
      return 2;
    }
    HANDLE pipe = Connect();
    if (pipe == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "conversation %d: cannot connect, error %lu\n", number, GetLastError());
      return 3;
    }
    std::vector<unsigned char> request = ReadRequest(pipe, expected.size());
    if (request != expected) {
      std::fprintf(stderr, "conversation %d: request %s, expected %s\n", number,
                   Hex(request).c_str(), Hex(expected).c_str());
      result = 1;
    }
    DWORD written = 0;
    if (!reply.empty() &&
        (!WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr) ||
         written != reply.size())) {
      std::fprintf(stderr, "conversation %d: reply not sent, error %lu\n", number, GetLastError());
      result = 1;
    }
    WaitForDisconnect(pipe);
    CloseHandle(pipe);
    std::printf("conversation %d done\n", number);
    std::fflush(stdout);
  }
  return result;
}
