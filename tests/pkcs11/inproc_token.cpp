// SPDX-License-Identifier: Apache-2.0
// A test-only SKF library: the library's core on the fake platform, with one in-process
// software token (serial SOFT-E) inserted when the library is loaded. The PKCS #11 benchmark
// loads it both through the module and directly, so that both paths reach the same SKF
// library and token, without a socket in between.
#include "fake_platform.h"
#include "softtoken_harness.h"

namespace {

struct InProcessToken {
  InProcessToken() : tokens(fake) {
    kavu::platform::install(&fake);
    tokens.insert('E');
  }
  kavu::test::QuietFakePlatform fake;
  kavu::test::SoftTokenHarness tokens;
};

// Lives as long as the process: SKF calls may come until its very end.
InProcessToken* const gToken = new InProcessToken();

} // namespace
