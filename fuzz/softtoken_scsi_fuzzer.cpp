// SPDX-License-Identifier: Apache-2.0
// Hostile SCSI commands for the software token: random CDBs, truncated and oversized commands,
// answers asked for out of order, and sealed commands with a valid MAC so that the handlers
// behind the seal see hostile data too. The token must answer every one without crashing, and
// never hand out more data than asked for.
#include "firmware.h"
#include "soft_token.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <kavu_settings.h>
#include <vector>

namespace {

using kavu::softtoken::Bytes;
using kavu::softtoken::Key;
using kavu::softtoken::ScsiDirection;
using kavu::softtoken::ScsiRequest;
using kavu::softtoken::SoftToken;

class Input {
public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  Bytes take(std::size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

Key TransportKey() {
  Key key{};
  std::copy(std::begin(kavu::settings::kInitialTransportKey),
            std::end(kavu::settings::kInitialTransportKey), key.begin());
  return key;
}

// Seals `apdu` as a host would, over the challenge the token gave out last.
Bytes Seal(Bytes apdu, const Key& key, const Bytes& challenge, bool secretBlock) {
  Bytes data(apdu.begin() + 8, apdu.end());
  if (secretBlock && data.size() >= 18) {
    Bytes block = kavu::softtoken::Sm4EcbEncrypt(key, std::span(data).subspan(2, 16));
    std::copy(block.begin(), block.end(), data.begin() + 2);
  } else if (!secretBlock && data.size() % 16 == 0) {
    data = kavu::softtoken::Sm4EcbEncrypt(key, data);
  }
  std::size_t lc = data.size();
  apdu.resize(8);
  apdu[0] |= 0x04;
  apdu[4] = static_cast<std::uint8_t>(lc + 4);
  apdu[5] = static_cast<std::uint8_t>((lc + 4) >> 8);
  apdu.insert(apdu.end(), data.begin(), data.end());
  Bytes input = apdu;
  input.push_back(0x80);
  input.resize((lc + 23) / 16 * 16, 0);
  Key mac{};
  std::copy_n(challenge.begin(), std::min<std::size_t>(challenge.size(), 8), mac.begin());
  for (std::size_t b = 0; b < input.size() / 16; ++b) {
    for (std::size_t i = 0; i < 16; ++i)
      mac[i] ^= input[b * 16 + i];
    Bytes next = kavu::softtoken::Sm4EcbEncrypt(key, mac);
    std::copy(next.begin(), next.end(), mac.begin());
  }
  apdu.insert(apdu.end(), mac.begin(), mac.begin() + 4);
  return apdu;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

Bytes Receive(SoftToken& token, std::uint32_t length) {
  const std::uint8_t cdb[10] = {0xEF, 0x02};
  auto r = token.execute({cdb, ScsiDirection::kDataIn, length, {}});
  Check(r.success && r.dataIn.size() <= length);
  return r.dataIn;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SoftToken token(kavu::softtoken::TokenOptions{.serial = "FUZZ"});
  const Key transport = TransportKey();
  Input in(data, size);
  Bytes challenge;
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.u8() % 6) {
    case 0: { // any CDB, any direction
      Bytes cdb = in.take(in.u8() % 17);
      auto direction = static_cast<ScsiDirection>(in.u8() % 3);
      std::uint32_t transfer = in.u16();
      Bytes out = in.take(in.u16() % 4096);
      auto r = token.execute({cdb, direction, transfer, out});
      Check(r.dataIn.size() <= transfer);
      break;
    }
    case 1: { // a send command whose Lc may disagree with the data
      Bytes header = in.take(8);
      header.resize(8);
      Bytes cdb = {0xEF, 0x01};
      cdb.insert(cdb.end(), header.begin(), header.end());
      Bytes out = in.take(in.u16() % 8192);
      token.execute({cdb, ScsiDirection::kDataOut, static_cast<std::uint32_t>(out.size()), out});
      Receive(token, in.u16());
      break;
    }
    case 2: // an answer, perhaps before any command
      Receive(token, in.u16());
      break;
    case 3: { // a challenge for what follows
      Bytes apdu = token.transmit(Bytes{0x80, 0x50, 0, 0, 0, 0, 8, 0});
      Check(apdu.size() == 10);
      challenge.assign(apdu.begin() + 2, apdu.end());
      break;
    }
    case 4:   // a well-sealed command with hostile content
    case 5: { // the same, as raw pass-through sealing
      Bytes header = in.take(4);
      header.resize(4);
      Bytes body = in.take(in.u16() % 1024);
      Bytes apdu = {0x80,
                    header[1],
                    header[2],
                    header[3],
                    static_cast<std::uint8_t>(body.size()),
                    static_cast<std::uint8_t>(body.size() >> 8),
                    header[0],
                    0};
      apdu.insert(apdu.end(), body.begin(), body.end());
      Bytes answer = token.transmit(Seal(apdu, transport, challenge, step % 2 == 0));
      Check(answer.size() >= 2);
      break;
    }
    }
  }
  return 0;
}
