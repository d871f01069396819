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

#include <map>
#include <memory>

#include "fake_platform.h"
#include "soft_token.h"

namespace kavu::test {

// A fake drive responder backed by `token`.
Responder SoftTokenResponder(std::shared_ptr<softtoken::SoftToken> token);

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

}  // namespace kavu::test
