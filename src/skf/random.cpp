// SPDX-License-Identifier: Apache-2.0
// Random numbers from the token.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "transport/exchange.h"
#include "transport/token_device.h"

#include <algorithm>
#include <cstring>

namespace kavu::skf {
namespace {

// The token hands out at most this many random bytes per command.
constexpr ULONG kRandomPiece = 256;

// Get random: 80 50 00 00, no data, Le = the bytes wanted (1 to 256).
transport::ApduCommand getRandomCommand(std::uint16_t length) {
  return transport::ApduCommand(0x80, 0x50, 0x00, 0x00, length);
}

} // namespace
} // namespace kavu::skf

using namespace kavu;
using kavu::transport::TokenDevice;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  KAVU_TRACE_EXPORT(SKF_GenRandom, hDev, pbRandom, ulRandomLen);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pbRandom == nullptr) return frame::NullArgument("SKF_GenRandom");
    frame::MutexHold hold;
    if (!hold) return SAR_MUTEX_FAILED;
    auto* device = static_cast<TokenDevice*>(hDev);
    for (ULONG done = 0; done < ulRandomLen;) {
      const ULONG piece = std::min(skf::kRandomPiece, ulRandomLen - done);
      Bytes answer;
      const ULONG rc = transport::ExchangeApdu(
          device, skf::getRandomCommand(static_cast<std::uint16_t>(piece)), &answer);
      if (rc != SAR_OK) return rc;
      // Fewer bytes than asked for would leave part of the output unrandom.
      if (answer.size() != piece) return SAR_FAIL;
      std::memcpy(pbRandom + done, answer.data(), piece);
      done += piece;
    }
    return SAR_OK;
  });
}

} // extern "C"
