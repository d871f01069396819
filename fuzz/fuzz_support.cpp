// SPDX-License-Identifier: Apache-2.0
#include "fuzz_support.h"

#include "skf/application_table.h"
#include "skf/pin_failure.h"
#include "softtoken_harness.h"
#include "transport/token_device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <openssl/sha.h>

namespace kavu::fuzz {

using kavu::test::ScsiReply;
using kavu::test::ScsiRequest;

// The count is cut to what remains, so `pos_` never passes the end. A caller that needs exactly n
// bytes must look at the size of the result.
Bytes Input::take(std::size_t n) {
  n = std::min(n, remaining());
  Bytes out(data_ + pos_, data_ + pos_ + n);
  pos_ += n;
  return out;
}

// The length byte is drawn before the characters. The NUL is added even when the input runs out,
// so `data()` can be passed as a C string.
std::vector<char> Input::text(std::size_t max) {
  Bytes raw = take(pick(max + 1));
  std::vector<char> out(raw.begin(), raw.end());
  out.push_back('\0');
  return out;
}

ScriptedInput::ScriptedInput(const std::uint8_t* data, std::size_t size) {
  std::size_t split = size >= 2 ? (data[0] | data[1] << 8) : 0;
  std::size_t body = size >= 2 ? size - 2 : 0;
  // A length beyond the body is cut to it. Ten bytes starting 05 00 give a script of 5 and answers
  // of 3; starting FF 00, the script takes all 8 and no answer is spoilt.
  split = std::min(split, body);
  script = Input(data + 2, split);
  answers = Input(data + 2 + split, body - split);
}

ScsiReply SpoilAnswer(Input& in, ScsiReply real, const ScsiRequest& request) {
  if (in.empty()) return real;
  Bytes& data = real.dataIn;
  switch (in.u8() % 8) {
  case 0: // the token's own
    break;
  case 1: // cut short
    // The modulus is one more than the size, so every length from 0 to the full one can come up:
    // 18 bytes and a drawn 20 leave 20 % 19 = 1, half a status.
    data.resize(std::min<std::size_t>(data.size(), in.u16() % (data.size() + 1)));
    break;
  case 2: // extended
  {
    Bytes more = in.bytes(request.transferLength + 16);
    data.insert(data.end(), more.begin(), more.end());
    break;
  }
  case 3: // one byte changed
    // The `| 1` keeps the mask from being zero, so the byte really changes. The right side of an
    // assignment is evaluated first, so the mask is read from the input before the position.
    if (!data.empty()) data[in.u16() % data.size()] ^= static_cast<std::uint8_t>(in.u8() | 1);
    break;
  case 4: // a refusal
  {
    std::uint16_t status = in.u16();
    data = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8)};
    break;
  }
  case 5: // success with hostile data of any length
  {
    data = {0, 0};
    Bytes rest = in.bytes(request.transferLength + 16);
    data.insert(data.end(), rest.begin(), rest.end());
    break;
  }
  case 6: // the same length, hostile content behind the status
    // Starts behind the two status bytes; an answer with no data goes back unchanged.
    for (std::size_t i = 2; i < data.size(); ++i)
      data[i] = in.u8();
    break;
  default: // the pass-through fails
    return ScsiReply{false, 0, {}};
  }
  return real;
}

void ResetLibraryState() {
  transport::ResetTransportState();
  skf::ResetApplicationTable();
  skf::pinFailure = {};
}

ScriptedToken::ScriptedToken(Input& answers)
    : token_(std::make_shared<softtoken::SoftToken>(softtoken::TokenOptions{.serial = "FUZZ"})) {
  ResetLibraryState();
  kavu::test::FakeDrive drive;
  drive.type = platform::kDriveCdRom;
  kavu::test::Responder real = kavu::test::SoftTokenResponder(token_);
  // `answers` is held by reference and read at each exchange, so it must outlive the drive;
  // `RunAnswerTarget` declares its input before the token for this.
  drive.responder = [real, &answers](const ScsiRequest& request) {
    // The token carries out the command before its answer is spoilt, so its state may move on
    // while the library is told of a failure.
    ScsiReply reply = real(request);
    if (request.cdb.size() >= 2 && request.cdb[0] == 0xEF && request.cdb[1] == 0x02) {
      return SpoilAnswer(answers, std::move(reply), request);
    }
    return reply;
  };
  fake_->drives['E'] = std::move(drive);
}

ScriptedToken::~ScriptedToken() {
  // Runs before the members are destroyed, so the fake platform is still in place during the
  // reset.
  ResetLibraryState();
}

Session::Session(Input& script) : in_(script) {}

Session::~Session() {
  // Loose handles go first, then the container, the application and last the device they were all
  // opened through.
  for (HANDLE handle : handles_)
    SKF_CloseHandle(handle);
  dropContainer();
  dropApp();
  if (dev_ != nullptr) SKF_DisConnectDev(dev_);
}

DEVHANDLE Session::dev() {
  if (dev_ == nullptr && SKF_ConnectDev(const_cast<char*>("FUZZ"), &dev_) != SAR_OK) {
    dev_ = nullptr;
  }
  return dev_;
}

HAPPLICATION Session::app() {
  if (app_ != nullptr || dev() == nullptr) return app_;
  // A local takes the result, so `app_` is set only after a success and a failed attempt is
  // repeated at the next call.
  HAPPLICATION app = nullptr;
  if (SKF_OpenApplication(dev_, const_cast<char*>("APP"), &app) != SAR_OK) {
    app = nullptr;
    ExterAuth(dev_, nullptr);
    if (SKF_CreateApplication(dev_, const_cast<char*>("APP"), const_cast<char*>(kAdminPin), 5,
                              const_cast<char*>(kUserPin), 5, SECURE_ANYONE_ACCOUNT,
                              &app) != SAR_OK) {
      app = nullptr;
    }
  }
  app_ = app;
  return app_;
}

void Session::verifyUser() {
  // `app()` also fills `app_`, used below. The PIN result is ignored: a refused login is one more
  // state for the script to go on from.
  if (app() == nullptr) return;
  ULONG retries = 0;
  SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>(kUserPin), &retries);
}

HCONTAINER Session::container() {
  // An open container returns here without a new login, so an action that depends on the PIN calls
  // `verifyUser` itself.
  if (container_ != nullptr || app() == nullptr) return container_;
  verifyUser();
  HCONTAINER container = nullptr;
  if (SKF_OpenContainer(app_, const_cast<char*>("CON"), &container) != SAR_OK &&
      SKF_CreateContainer(app_, const_cast<char*>("CON"), &container) != SAR_OK) {
    container = nullptr;
  }
  container_ = container;
  return container_;
}

void Session::keep(HANDLE handle) {
  if (handle != nullptr) handles_.push_back(handle);
}

HANDLE Session::handle() {
  if (handles_.empty()) return nullptr;
  return handles_[in_.pick(handles_.size())];
}

HANDLE Session::release() {
  if (handles_.empty()) return nullptr;
  std::size_t at = in_.pick(handles_.size());
  HANDLE out = handles_[at];
  // Once erased, the handle is no longer closed by the destructor, which would otherwise close it
  // a second time.
  handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

void Session::dropContainer() {
  if (container_ != nullptr) SKF_CloseContainer(container_);
  // Clearing the handle makes a second call harmless and lets `container()` open it again.
  container_ = nullptr;
}

void Session::dropApp() {
  // The container is closed before the application it belongs to.
  dropContainer();
  if (app_ != nullptr) SKF_CloseApplication(app_);
  app_ = nullptr;
}

void RunActions(Session& session, std::span<const Action> actions, int maxSteps) {
  for (int step = 0; step < maxSteps && !session.in().empty(); ++step) {
    // With 8 actions, a byte of 13 runs action 5. The last action may find the script used up and
    // then works with zeros.
    actions[session.in().u8() % actions.size()](session);
  }
}

int RunAnswerTarget(const std::uint8_t* data, std::size_t size, std::span<const Action> actions) {
  ScriptedInput input(data, size);
  ScriptedToken token(input.answers);
  {
    // The inner block ends the session before the token, since closing handles may still send
    // commands to the drive.
    Session session(input.script);
    RunActions(session, actions);
  }
  return 0;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::uint8_t kTokenInstructions[78] = {
    0x02, 0x04, 0x06, 0x07, 0x0A, 0x0F, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x1C, 0x20, 0x22, 0x24,
    0x26, 0x30, 0x32, 0x34, 0x36, 0x38, 0x3A, 0x3C, 0x3E, 0x40, 0x42, 0x46, 0x48, 0x4C, 0x4E, 0x50,
    0x52, 0x54, 0x58, 0x5A, 0x5C, 0x5E, 0x70, 0x72, 0x74, 0x76, 0x78, 0x7A, 0x7C, 0x7D, 0x7E, 0x7F,
    0x82, 0x84, 0x86, 0x88, 0xA0, 0xA2, 0xA4, 0xA8, 0xAA, 0xAC, 0xB0, 0xB2, 0xB4, 0xB8, 0xBA, 0xBC,
    0xBE, 0xC0, 0xC2, 0xC4, 0xD8, 0xE0, 0xE4, 0xE6, 0xE8, 0xEA, 0xEC, 0xEE, 0x00, 0xFF};

std::optional<std::array<std::uint8_t, 2>> IdHandedOut(std::uint8_t ins, const Bytes& answer) {
  constexpr std::uint8_t kOpenApplication = 0x26, kGetChallenge = 0x50;
  // Four bytes are two of status and two of id. The challenge is left out because its data would
  // be mistaken for an id.
  if (answer.size() < 4 || answer[0] != 0 || answer[1] != 0 || ins == kGetChallenge) return {};
  if (ins == kOpenApplication) {
    // Data bytes 8 and 9 sit at 10 and 11, behind the status, hence the minimum of 12.
    if (answer.size() < 12) return {};
    return std::array<std::uint8_t, 2>{answer[10], answer[11]};
  }
  if (answer.size() > 14) return {};
  return std::array<std::uint8_t, 2>{answer[2], answer[3]};
}

softtoken::Key KeyOf(const std::uint8_t* bytes) {
  softtoken::Key key;
  std::copy(bytes, bytes + key.size(), key.begin());
  return key;
}

softtoken::Key PinKey(const char* pin) {
  std::uint8_t block[16] = {};
  // A short PIN is padded with zeros and a long one cut at 16 bytes; only the front of the digest
  // becomes the key.
  std::memcpy(block, pin, strnlen(pin, sizeof block));
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(block, sizeof block, digest);
  return KeyOf(digest);
}

ULONG SymmetricAlg(Input& in) {
  static const ULONG kAlgs[] = {SGD_SM4_ECB, SGD_SM4_CBC,   SGD_SM4_MAC, SGD_SM1_ECB,
                                SGD_SM1_CBC, SGD_SSF33_ECB, SGD_SM4_OFB};
  // One choice more than the table holds: with 7 entries, a pick of 7 takes any 32-bit value from
  // the input.
  std::size_t at = in.pick(std::size(kAlgs) + 1);
  return at < std::size(kAlgs) ? kAlgs[at] : in.u32();
}

ULONG AsymmetricAlg(Input& in) {
  static const ULONG kAlgs[] = {SGD_SM2_1, SGD_SM2_2, SGD_SM2_3, KAVU_ALG_ECC192, SGD_RSA};
  std::size_t at = in.pick(std::size(kAlgs) + 1);
  return at < std::size(kAlgs) ? kAlgs[at] : in.u32();
}

ULONG DigestAlg(Input& in) {
  static const ULONG kAlgs[] = {SGD_SM3, SGD_SHA1, SGD_SHA256};
  std::size_t at = in.pick(std::size(kAlgs) + 1);
  return at < std::size(kAlgs) ? kAlgs[at] : in.u32();
}

BLOCKCIPHERPARAM CipherParam(Input& in) {
  BLOCKCIPHERPARAM param{};
  Bytes iv = in.take(16);
  std::copy(iv.begin(), iv.end(), param.IV);
  // The length is drawn apart from the IV, so the two may disagree.
  param.IVLen = in.flag() ? 16 : in.u8();
  param.PaddingType = in.pick(3);
  param.FeedBitLen = in.flag() ? 0 : in.u8();
  return param;
}

namespace {

// A value right-aligned in a 64-byte field, of the length its bit count says.
void FillField(Input& in, BYTE* field, ULONG bits) {
  // For 192 bits n is 24 and the value fills bytes 40 to 63; larger bit counts stop at the whole
  // field. If the input ends early, the tail stays zero.
  std::size_t n = std::min<std::size_t>(64, bits / 8);
  Bytes value = in.take(n);
  std::memset(field, 0, 64);
  std::copy(value.begin(), value.end(), field + 64 - n);
}

ULONG EccBits(Input& in) {
  static const ULONG kBits[] = {256, 192, 512};
  std::size_t at = in.pick(4);
  return at < 3 ? kBits[at] : in.u32();
}

} // namespace

ECCPUBLICKEYBLOB EccPublicKey(Input& in) {
  ECCPUBLICKEYBLOB blob{};
  // Set first, as it decides how many bytes each coordinate takes.
  blob.BitLen = EccBits(in);
  FillField(in, blob.XCoordinate, blob.BitLen);
  FillField(in, blob.YCoordinate, blob.BitLen);
  return blob;
}

ECCPRIVATEKEYBLOB EccPrivateKey(Input& in) {
  ECCPRIVATEKEYBLOB blob{};
  blob.BitLen = EccBits(in);
  FillField(in, blob.PrivateKey, blob.BitLen);
  return blob;
}

RSAPUBLICKEYBLOB RsaPublicKey(Input& in) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = SGD_RSA;
  blob.BitLen = in.flag() ? 1024 : (in.flag() ? 2048 : in.u16());
  std::size_t n = std::min<std::size_t>(sizeof blob.Modulus, blob.BitLen / 8);
  Bytes modulus = in.take(n);
  std::copy(modulus.begin(), modulus.end(), blob.Modulus + sizeof blob.Modulus - n);
  // Together the two ones make 00 01 00 01, the big-endian exponent 65537.
  blob.PublicExponent[1] = 1;
  blob.PublicExponent[3] = 1;
  return blob;
}

} // namespace kavu::fuzz
