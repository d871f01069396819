// SPDX-License-Identifier: Apache-2.0
// In-process software tokens on the fake platform's drives, for end-to-end tests without
// sockets:
//
//   FakePlatformScope fake;
//   SoftTokenHarness tokens(*fake);
//   softtoken::SoftToken& token = tokens.insert('E');        // serial "SOFT-E", in memory
//   ... SKF_ConnectDev("SOFT-E", &dev) ...
//   auto pulled = tokens.remove('E');                         // removal event; token kept
//   tokens.insert('F', pulled);                               // plugged in again elsewhere
//
// A token's drive answers every pass-through with SoftToken::execute; a SCSI command the token
// refuses fails the pass-through like a driver would. The harness must outlive the calls that
// reach its drives.
#pragma once

#include "fake_platform.h"
#include "soft_token.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kavu::test {

// A fake drive responder backed by `token`.
Responder SoftTokenResponder(std::shared_ptr<softtoken::SoftToken> token);

// Command bytes for SoftToken::transmit: header (Lc from `data`, Le as given) and data.
std::vector<std::uint8_t> Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                               std::span<const std::uint8_t> data = {}, std::uint16_t le = 0);

// Host-side sealing, for driving a token without the library (OpenSSL SM4). `apdu` is a plain
// command with class bit 0x04 set; the result carries the MAC and Lc + 4. `secretBlock`: only
// data bytes 2 to 17 are encrypted (the four sealed device and PIN commands); otherwise all
// data when their count is a multiple of 16. `challenge`: the 8 bytes the token gave out.
std::vector<std::uint8_t> SealApdu(std::span<const std::uint8_t> apdu,
                                   std::span<const std::uint8_t, 16> key,
                                   std::span<const std::uint8_t> challenge, bool secretBlock);
// Decrypts a sealed answer's data and gives the bytes after its count (empty when the count
// is out of range).
std::vector<std::uint8_t> OpenSealedAnswer(std::span<const std::uint8_t> data,
                                           std::span<const std::uint8_t, 16> key);

// A plain client of the daemon's socket protocol: one connection, raw frames out, one reply
// frame at a time back.
class SocketClient {
public:
  explicit SocketClient(const std::string& path);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool connected() const { return connected_; }
  // False when the bytes could not all be written.
  bool send(std::span<const std::uint8_t> bytes);
  // The whole reply frame, length field included; empty when the server closed the
  // connection first.
  std::vector<std::uint8_t> reply();

private:
  int fd_ = -1;
  bool connected_ = false;
};

class SoftTokenHarness {
public:
  explicit SoftTokenHarness(FakePlatform& fake) : fake_(fake) {}

  // A new token on a CD-ROM drive at `letter`. Without a serial number in `options` it is
  // named "SOFT-" followed by the letter.
  softtoken::SoftToken& insert(char letter, softtoken::TokenOptions options = {});
  // An existing token, inserted (again) at `letter`; it starts without power-on state.
  softtoken::SoftToken& insert(char letter, std::shared_ptr<softtoken::SoftToken> token);
  // Pulls the token at `letter` out: the drive is gone and the token loses power. Gives the
  // token back for a later insert.
  std::shared_ptr<softtoken::SoftToken> remove(char letter);

  softtoken::SoftToken& token(char letter) { return *tokens_.at(letter); }
  bool present(char letter) const { return tokens_.count(letter) != 0; }

private:
  FakePlatform& fake_;
  std::map<char, std::shared_ptr<softtoken::SoftToken>> tokens_;
};

} // namespace kavu::test
