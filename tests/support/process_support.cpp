#include "process_support.h"

#include "openssl_reference.h"
#include "socket_server.h"
#include "soft_token.h"

#include <algorithm>
#include <cstring>
#include <signal.h>

namespace kavu::test {

Children::~Children() {
  for (pid_t pid : running_) {
    ::kill(pid, SIGKILL);
    WaitChild(pid);
  }
}

pid_t Children::start(const std::function<int()>& body) {
  const pid_t pid = StartChild(body);
  if (pid > 0) running_.push_back(pid);
  return pid;
}

int Children::wait(pid_t pid) {
  std::erase(running_, pid);
  return WaitChild(pid);
}

int Children::kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  return wait(pid);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ServedToken::ServedToken(const std::string& serial) {
  softtoken::TokenOptions options;
  options.serial = serial;
  token_ = std::make_unique<softtoken::SoftToken>(options);
  server_ = std::make_unique<softtoken::SocketServer>(*token_, dir_ / "token.sock");
  serving_ = std::thread([this] { server_->run(); });
}

ServedToken::~ServedToken() {
  server_->stop();
  serving_.join();
}

const std::string& ServedToken::path() const {
  return server_->path();
}

namespace {

ByteString InquiryData() {
  ByteString data(64, 0);
  std::memcpy(data.data() + 8, "Kavu    ", 8);
  return data;
}

} // namespace

HangingPeer::HangingPeer(std::chrono::milliseconds drip)
    : drip_(drip), server_([this](const ByteString& request) -> std::optional<ByteString> {
        // Request frame: version, CDB length, 16 CDB bytes, direction, transfer length.
        const std::uint8_t* cdb = request.data() + 2;
        if (request.size() < 18) return std::nullopt;
        if (cdb[0] == 0x12) return SocketReply(1, 0, {}, InquiryData());
        if (cdb[0] == 0xEF && cdb[1] == 0x01) return SocketReply(1, 0, {}, {});
        hanging_ = true;
        if (drip_.count() != 0) {
          server_.dripMs = static_cast<int>(drip_.count());
          return SocketReply(1, 0, {}, ByteString{0, 0, 1, 2, 3, 4, 5, 6});
        }
        while (!released_)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::nullopt;
      }) {}

HangingPeer::~HangingPeer() {
  release();
}

bool HangingPeer::waitUntilHanging(std::chrono::milliseconds wait) const {
  return WaitUntil([this] { return hanging_.load(); }, wait);
}

bool EncryptMatchesOpenSsl(HANDLE key, const std::uint8_t* keyBytes, bool cbc,
                           const std::uint8_t* iv, bool padding, const Bytes& plain,
                           const std::vector<std::size_t>& parts,
                           const std::function<void()>& between) {
  BLOCKCIPHERPARAM param{};
  if (cbc) std::memcpy(param.IV, iv, 16);
  param.IVLen = cbc ? 16 : 0;
  param.PaddingType = padding ? 1 : 0;
  between();
  if (SKF_EncryptInit(key, param) != SAR_OK) return false;
  Bytes in = plain;
  // An update gives at most the bytes held back and its own, the final one block: room for
  // that whatever the stream holds, so that a wrong stream shows as a wrong ciphertext.
  Bytes out(plain.size() + 16 * (parts.size() + 2));
  ULONG produced = 0;
  std::size_t at = 0;
  BYTE none = 0;
  for (std::size_t part : parts) {
    between();
    ULONG n = static_cast<ULONG>(out.size() - produced);
    BYTE* input = in.empty() ? &none : in.data() + at;
    if (SKF_EncryptUpdate(key, input, static_cast<ULONG>(part), out.data() + produced, &n) !=
        SAR_OK) {
      return false;
    }
    if (n > out.size() - produced - 16) return false;
    produced += n;
    at += part;
  }
  between();
  ULONG n = 0;
  if (SKF_EncryptFinal(key, out.data() + produced, &n) != SAR_OK) return false;
  out.resize(produced + n);
  return at == plain.size() && out == Sm4Reference(cbc, keyBytes, iv, plain, padding);
}

std::vector<std::size_t> RandomParts(std::size_t total,
                                     const std::function<std::uint32_t()>& next) {
  const std::size_t count = 1 + next() % 4;
  std::vector<std::size_t> parts;
  std::size_t left = total;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t part = left == 0 ? 0 : next() % (left + 1);
    parts.push_back(part);
    left -= part;
  }
  parts.push_back(left);
  return parts;
}

} // namespace kavu::test
