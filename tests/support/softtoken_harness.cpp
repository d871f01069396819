// SPDX-License-Identifier: Apache-2.0
// Built only where the software token is (the test support library links it when it exists).
#if __has_include("soft_token.h")

#include "softtoken_harness.h"

#include "secret_registry.h"

#include <cstring>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavu::test {
namespace {

// ECB without padding: the output is as long as the input, and a length that is not a multiple of
// 16 fails in the final step and throws.
std::vector<std::uint8_t> Sm4(std::span<const std::uint8_t, 16> key,
                              std::span<const std::uint8_t> in, bool encrypt) {
  std::vector<std::uint8_t> out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SM4 failed");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

} // namespace

std::vector<std::uint8_t> Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                               std::span<const std::uint8_t> data, std::uint16_t le) {
  std::vector<std::uint8_t> apdu(8 + data.size());
  apdu[0] = cla;
  apdu[1] = ins;
  apdu[2] = p1;
  apdu[3] = p2;
  // Least significant byte first: 300 data bytes give 0x2C 0x01. `data` must stay below 65536
  // bytes for its size to fit.
  apdu[4] = static_cast<std::uint8_t>(data.size());
  apdu[5] = static_cast<std::uint8_t>(data.size() >> 8);
  apdu[6] = static_cast<std::uint8_t>(le);
  apdu[7] = static_cast<std::uint8_t>(le >> 8);
  std::copy(data.begin(), data.end(), apdu.begin() + 8);
  return apdu;
}

std::vector<std::uint8_t> SealApdu(std::span<const std::uint8_t> apdu,
                                   std::span<const std::uint8_t, 16> key,
                                   std::span<const std::uint8_t> challenge, bool secretBlock) {
  std::vector<std::uint8_t> data(apdu.begin() + 8, apdu.end());
  std::size_t lc = data.size();
  // A command too short for its secret block goes with the block in clear: the token must
  // refuse it by its length, before any decryption.
  if (secretBlock && lc >= 18) {
    // The block ends at offset 18, hence the limit above: with fewer bytes the subspan would run
    // past the data.
    auto block = Sm4(key, std::span(data).subspan(2, 16), true);
    std::copy(block.begin(), block.end(), data.begin() + 2);
  } else if (!secretBlock && lc % 16 == 0) {
    // Other lengths go in clear with only the MAC: 32 bytes are encrypted, 20 are not.
    data = Sm4(key, data, true);
  }
  std::vector<std::uint8_t> sealed(apdu.begin(), apdu.begin() + 8);
  // Raised before the MAC is computed, so that the MAC covers the Lc that is sent: 16 data bytes
  // give 20, or 0x14 0x00.
  sealed[4] = static_cast<std::uint8_t>(lc + 4);
  sealed[5] = static_cast<std::uint8_t>((lc + 4) >> 8);
  sealed.insert(sealed.end(), data.begin(), data.end());

  std::vector<std::uint8_t> input = sealed;
  input.push_back(0x80);
  std::size_t blocks = (lc + 23) / 16;
  input.resize(blocks * 16, 0);
  // The chain starts from the challenge, zero-filled to a block, which ties the MAC to it.
  std::vector<std::uint8_t> mac(16, 0);
  std::copy_n(challenge.begin(), std::min<std::size_t>(challenge.size(), 8), mac.begin());
  // CBC chaining out of single ECB blocks: each input block is XORed into the previous result
  // before encryption. Only the last result's first four bytes are sent.
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < 16; ++i)
      mac[i] ^= input[b * 16 + i];
    mac = Sm4(key, mac, true);
  }
  sealed.insert(sealed.end(), mac.begin(), mac.begin() + 4);
  return sealed;
}

std::vector<std::uint8_t> OpenSealedAnswer(std::span<const std::uint8_t> data,
                                           std::span<const std::uint8_t, 16> key) {
  if (data.empty() || data.size() % 16 != 0) return {};
  std::vector<std::uint8_t> plain = Sm4(key, data, false);
  // The count includes its own two bytes: 0x0A 0x00 is 10 and yields the eight bytes at 2 to 9. A
  // count of 2 gives an empty result too, just like a rejected answer.
  std::size_t count = plain[0] | (plain[1] << 8);
  if (count < 2 || count > plain.size()) return {};
  return std::vector<std::uint8_t>(plain.begin() + 2, plain.begin() + count);
}

Responder SoftTokenResponder(std::shared_ptr<softtoken::SoftToken> token) {
  // The captured pointer shares ownership, so the token lives at least as long as a drive holds
  // this responder.
  return [token](const ScsiRequest& request) {
    softtoken::ScsiRequest scsi;
    scsi.cdb = request.cdb;
    scsi.direction = request.dataIn == platform::kDataIn ? softtoken::ScsiDirection::kDataIn
                                                         : softtoken::ScsiDirection::kDataOut;
    scsi.transferLength = request.transferLength;
    scsi.dataOut = request.dataOut;
    softtoken::ScsiResult result = token->execute(scsi);
    return ScsiReply{result.success, result.scsiStatus, std::move(result.dataIn)};
  };
}

softtoken::SoftToken& SoftTokenHarness::insert(char letter, softtoken::TokenOptions options) {
  if (!options.serial) options.serial = std::string("SOFT-") + letter;
  return insert(letter, std::make_shared<softtoken::SoftToken>(std::move(options)));
}

softtoken::SoftToken& SoftTokenHarness::insert(char letter,
                                               std::shared_ptr<softtoken::SoftToken> token) {
  token->powerCycle();
  // The observer is set before the new drive can reach the token, so the first command through
  // that drive is already seen.
  if (softtoken::ExecutionObserver observer = SuiteObserver()) {
    token->observe(std::move(observer));
    const softtoken::DeviceRecord device = token->device();
    RecordSecret(device.devAuthKey);
    RecordSecret(device.transportKey);
  }
  FakeDrive drive;
  drive.type = platform::kDriveCdRom;
  drive.responder = SoftTokenResponder(token);
  // A token already at the letter is replaced without a power cycle; call remove first to get it
  // back.
  fake_.drives[letter] = std::move(drive);
  tokens_[letter] = token;
  return *token;
}

std::shared_ptr<softtoken::SoftToken> SoftTokenHarness::remove(char letter) {
  auto it = tokens_.find(letter);
  if (it == tokens_.end()) return nullptr;
  std::shared_ptr<softtoken::SoftToken> token = it->second;
  tokens_.erase(it);
  // The letter stays in the table as an empty slot, so that handles still open to it fail
  // their pass-through instead of finding a default drive.
  FakeDrive gone;
  gone.type = platform::kDriveNoRootDir;
  gone.open = platform::DriveOpen::kFailed;
  fake_.drives[letter] = std::move(gone);
  // Done last, when the letter no longer leads to the token, so that no later pass-through there
  // can give it new power-on state.
  token->powerCycle();
  return token;
}

SocketClient::SocketClient(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A failure does not throw: connected() tells, and the destructor still closes the descriptor.
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

SocketClient::~SocketClient() {
  if (fd_ >= 0) close(fd_);
}

bool SocketClient::send(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (connected_ && sent < bytes.size()) {
    // A call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into a failed call instead of a SIGPIPE that would by default end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return connected_;
}

std::vector<std::uint8_t> SocketClient::reply() {
  auto readExactly = [this](std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  std::vector<std::uint8_t> frame(4);
  if (!connected_ || !readExactly(frame.data(), 4)) return {};
  // The length is least significant byte first and does not count itself: 0x05 0x01 0x00 0x00 is
  // 261, for a frame of 265 bytes. The top byte is widened first so that its shift cannot reach an
  // int's sign bit.
  std::uint32_t n = frame[0] | frame[1] << 8 | frame[2] << 16 | std::uint32_t{frame[3]} << 24;
  frame.resize(4 + static_cast<std::size_t>(n));
  if (!readExactly(frame.data() + 4, n)) return {};
  return frame;
}

} // namespace kavu::test

#endif
