// SPDX-License-Identifier: Apache-2.0
// Device commands: device information, label, challenge (also the random command), device
// authentication, change of the device-authentication key, device initialisation.
#include "device_record.h"
#include "firmware.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <kavu_settings.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <ostream>
#include <skf.h>
#include <utility>

namespace kavu::softtoken {

// GetDevInfo answers with the raw memory of a DEVINFO, so its integers leave in host order.
static_assert(std::endian::native == std::endian::little,
              "device information is built in host order, which must be little-endian");
// GetDevInfo copies kDevInfoSize bytes out of the structure; a smaller DEVINFO would make that
// copy read past its end.
static_assert(sizeof(DEVINFO) >= kDevInfoSize);

namespace {

constexpr std::uint8_t kInsSetLabel = 0x02;
constexpr std::uint8_t kInsGetDevInfo = 0x04;
constexpr std::uint8_t kInsDevAuth = 0x10;
constexpr std::uint8_t kInsChangeDevAuthKey = 0x12;
constexpr std::uint8_t kInsGetChallenge = 0x50;
constexpr std::uint8_t kInsDevInit = 0xE4;

constexpr std::size_t kChallengeBytes = 16;
constexpr std::size_t kMaxRandom = 256;
// Counted without the two leading bytes, so the whole command carries 230 bytes.
constexpr std::size_t kInitRecordSize = 228;

// What the token serves, as GM/T 0006 bits; the store's version 2 script writes the same values.
constexpr std::uint32_t kAlgSymCap =
    SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_CFB | SGD_SM4_OFB | SGD_SM4_MAC;
constexpr std::uint32_t kAlgAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_2 | SGD_SM2_3;
constexpr std::uint32_t kAlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
static_assert(kAlgSymCap == 1055 && kAlgAsymCap == 200192);

// Fixed fields of the initialisation record (after the two leading identifier bytes).
constexpr std::size_t kInitManufacturer = 2;
// Each offset is the previous one plus that field's width. The gaps are 64 bytes for manufacturer
// and issuer, 32 for label and serial, and 16 for the transport key; the last 18 bytes, 210 to
// 227, are the extra data.
constexpr std::size_t kInitIssuer = 66;
constexpr std::size_t kInitLabel = 130;
constexpr std::size_t kInitSerial = 162;
constexpr std::size_t kInitTransportKey = 194;
constexpr std::size_t kInitExtra = 210;

// Bytes of a NUL-padded field up to its last non-NUL byte.
Bytes Field(std::span<const std::uint8_t> bytes) {
  // Scans from the end, so a NUL inside the value survives: 41 00 42 00 00 becomes 41 00 42. A
  // field of zeros becomes empty.
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0)
    --n;
  return Bytes(bytes.begin(), bytes.begin() + n);
}

// Cuts a value longer than the field and leaves the rest of the field alone when it is shorter, so
// the caller must have zeroed the field. A value that fills it gets no terminating NUL.
void CopyField(const Bytes& value, CHAR* field, std::size_t size) {
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!value.empty()) std::memcpy(field, value.data(), std::min(value.size(), size));
}

Response GetDevInfo(Context& ctx, const Command& command) {
  if (command.lc() != 0) return Response::Error(status::kDataLength);
  DeviceRecord device = ctx.device();
  // Zeroed so that short names are NUL-padded and members not set below go out as zeros.
  DEVINFO info{};
  info.Version.major = device.version[0];
  info.Version.minor = device.version[1];
  CopyField(device.manufacturer, info.Manufacturer, sizeof info.Manufacturer);
  CopyField(device.issuer, info.Issuer, sizeof info.Issuer);
  CopyField(device.label, info.Label, sizeof info.Label);
  CopyField(device.serial, info.SerialNumber, sizeof info.SerialNumber);
  info.HWVersion.major = device.hwVersion[0];
  info.HWVersion.minor = device.hwVersion[1];
  info.FirmwareVersion.major = device.firmwareVersion[0];
  info.FirmwareVersion.minor = device.firmwareVersion[1];
  info.AlgSymCap = device.algSymCap;
  info.AlgAsymCap = device.algAsymCap;
  info.AlgHashCap = device.algHashCap;
  info.DevAuthAlgId = device.devAuthAlgId;
  info.TotalSpace = device.totalSpace;
  // Asked for at each call and not read from the record, which has no column for it.
  info.FreeSpace = ctx.freeSpace();
  info.MaxECCBufferSize = device.maxEccBufferSize;
  info.MaxBufferSize = device.maxBufferSize;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
  return Response::Ok(Bytes(bytes, bytes + kDevInfoSize));
}

// The label replaces the old one as sent, without trimming, and an empty one is accepted. The rest
// of the record is loaded first because saveDevice writes the whole row.
Response SetLabel(Context& ctx, const Command& command) {
  if (command.lc() > kLabelSize) return Response::Error(status::kNameLength);
  DeviceRecord device = ctx.device();
  device.label = command.data;
  ctx.saveDevice(device);
  return Response::Ok();
}

// Also the random command: 1 to 256 bytes. The first sixteen (zero-padded) become the challenge
// that the next device authentication, PIN verification or sealed command is checked against:
// hosts take their challenge with either command, asking for 8 bytes or for a whole block.
Response GetChallenge(Context& ctx, const Command& command) {
  if (command.lc() != 0) return Response::Error(status::kDataLength);
  // Checked before any random bytes are drawn, so a refused request leaves the current challenge
  // in place.
  if (command.le == 0 || command.le > kMaxRandom) return Response::Error(status::kInvalidParam);
  Bytes bytes = ctx.random(command.le);
  Key block{};
  // A request may be shorter than eight bytes. With le = 4 the challenge is those four bytes and
  // twelve zeros; with le = 16 it is the first eight bytes and eight zeros, although all sixteen
  // are returned.
  std::copy_n(bytes.begin(), std::min(bytes.size(), kChallengeBytes), block.begin());
  ctx.state().challenge = block;
  return Response::Ok(std::move(bytes));
}

Response DevAuth(Context& ctx, const Command& command) {
  std::optional<Key> challenge = ctx.takeChallenge();
  ctx.state().devAuthPassed = false;
  ctx.state().keyChangeAllowed = false;
  if (!challenge) return Response::Error(status::kNoChallenge);
  if (command.lc() != 16) return Response::Error(status::kDataLength);
  Bytes expected = Sm4EcbEncrypt(ctx.device().devAuthKey, *challenge);
  if (CRYPTO_memcmp(expected.data(), command.data.data(), expected.size()) != 0) {
    return Response::Error(status::kFail);
  }
  ctx.state().devAuthPassed = true;
  ctx.state().keyChangeAllowed = true;
  return Response::Ok();
}

// Hosts seal the key change under the default device-authentication key whatever key the token
// has, so the seal proves nothing about the current key: the device authentication just before
// does, and each one allows one change (tried, whatever its outcome).
SealKey DevAuthKeySeal(Context& ctx, const Command&) {
  if (!std::exchange(ctx.state().keyChangeAllowed, false)) return SealKey{status::kFail, {}};
  return SealKey{status::kOk, DefaultDevAuthKey()};
}

// The data are two leading bytes, which are skipped, and the 16-byte new key: 2 + 16 = 18. The
// seal key is read from the same record, so once this is saved the next change must be sealed
// under the new key.
Response ChangeDevAuthKey(Context& ctx, const Command& command) {
  if (command.lc() != 18) return Response::Error(status::kDataLength);
  DeviceRecord device = ctx.device();
  std::copy_n(command.data.begin() + 2, 16, device.devAuthKey.begin());
  ctx.saveDevice(device);
  return Response::Ok();
}

// The seal proves nothing secret (every key it may come under is a build setting or a PIN key),
// so initialisation, like creating and deleting applications, needs the device key: a device
// authentication since the last reset.
Response DevInit(Context& ctx, const Command& command) {
  if (!ctx.devAuthPassed()) return Response::Error(status::kFail);
  if (command.lc() != 2 + kInitRecordSize) return Response::Error(status::kDataLength);
  std::span<const std::uint8_t> record(command.data.data() + 2, kInitRecordSize);
  DeviceRecord device = ctx.device();
  device.version[0] = record[0];
  device.version[1] = record[1];
  device.manufacturer = Field(record.subspan(kInitManufacturer, kManufacturerSize));
  device.issuer = Field(record.subspan(kInitIssuer, kIssuerSize));
  device.label = Field(record.subspan(kInitLabel, kLabelSize));
  device.serial = Field(record.subspan(kInitSerial, kSerialSize));
  std::copy_n(record.begin() + kInitTransportKey, 16, device.transportKey.begin());
  device.initExtra.assign(record.begin() + kInitExtra, record.end());
  ctx.saveDevice(device);
  return Response::Ok();
}

const Handler kHandlers[] = {
    {.ins = kInsSetLabel, .run = SetLabel, .access = Access::kMutating},
    {.ins = kInsGetDevInfo, .run = GetDevInfo},
    {.ins = kInsDevAuth, .run = DevAuth, .secrets = {.data = "auth data"}},
    {.ins = kInsChangeDevAuthKey,
     .run = ChangeDevAuthKey,
     .access = Access::kMutating,
     .sealing = Sealing::kRequired,
     .layout = SealLayout::kSecretBlock,
     .sealKey = DevAuthKeySeal,
     .secrets = {.data = "key"}},
    // A challenge, or random bytes that become a key: the token cannot tell which.
    {.ins = kInsGetChallenge, .run = GetChallenge, .secrets = {.answer = "random"}},
    {.ins = kInsDevInit,
     .run = DevInit,
     .access = Access::kMutating,
     .sealing = Sealing::kRequired,
     .layout = SealLayout::kSecretBlock,
     .secrets = {.data = "init record"}},
};

const char* const kSchema[] = {
    // version 1
    "CREATE TABLE device("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " version BLOB NOT NULL, manufacturer BLOB NOT NULL, issuer BLOB NOT NULL,"
    " label BLOB NOT NULL, serial BLOB NOT NULL, hw_version BLOB NOT NULL,"
    " firmware_version BLOB NOT NULL, alg_sym_cap INTEGER NOT NULL,"
    " alg_asym_cap INTEGER NOT NULL, alg_hash_cap INTEGER NOT NULL,"
    " dev_auth_alg_id INTEGER NOT NULL, total_space INTEGER NOT NULL,"
    " max_ecc_buffer_size INTEGER NOT NULL, max_buffer_size INTEGER NOT NULL,"
    " dev_auth_key BLOB NOT NULL, transport_key BLOB NOT NULL, init_extra BLOB NOT NULL);",
    // version 2: tokens made before the capability words took the GM/T 0006 bits of what the
    // token serves (symmetric 0x413 -> 0x41F, asymmetric 0x30700 -> 0x30E00)
    "UPDATE device SET alg_sym_cap = 1055 WHERE alg_sym_cap = 1043;"
    "UPDATE device SET alg_asym_cap = 200192 WHERE alg_asym_cap = 198400;",
};

// Stops at the first NUL and shows each byte outside printable ASCII as a question mark, so a
// two-byte UTF-8 character appears as two of them.
std::string Printable(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    if (b == 0) break;
    text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?');
  }
  return text;
}

std::string Hex32(std::uint32_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  // Goes from the top four bits down, giving eight digits with leading zeros: 0x401 prints as
  // 0x00000401. The shift must be signed, as the loop ends when it reaches -4.
  for (int shift = 28; shift >= 0; shift -= 4)
    s.push_back(kDigits[(v >> shift) & 0xF]);
  return s;
}

// Prints the record for a person to read. The two keys and the extra initialisation data are left
// out.
void ShowDevice(Store& store, std::ostream& out) {
  DeviceRecord d;
  if (!LoadDevice(store, &d)) {
    out << "device: not initialised\n";
    return;
  }
  auto version = [](const std::uint8_t* v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]);
  };
  out << "version: " << version(d.version) << "\n"
      << "manufacturer: " << Printable(d.manufacturer) << "\n"
      << "issuer: " << Printable(d.issuer) << "\n"
      << "label: " << Printable(d.label) << "\n"
      << "serial number: " << Printable(d.serial) << "\n"
      << "hardware version: " << version(d.hwVersion) << "\n"
      << "firmware version: " << version(d.firmwareVersion) << "\n"
      << "symmetric algorithms: " << Hex32(d.algSymCap) << "\n"
      << "asymmetric algorithms: " << Hex32(d.algAsymCap) << "\n"
      << "hash algorithms: " << Hex32(d.algHashCap) << "\n"
      << "device authentication algorithm: " << Hex32(d.devAuthAlgId) << "\n"
      << "total space: " << d.totalSpace << "\n"
      << "free space: " << FreeSpace(store) << "\n";
}

void DescribeDevice(Store& store, nlohmann::json& out) {
  DeviceRecord d;
  if (!LoadDevice(store, &d)) {
    out["device"] = nullptr;
    return;
  }
  auto version = [](const std::uint8_t* v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]);
  };
  out["device"] = {
      {"version", version(d.version)},
      {"manufacturer", Printable(d.manufacturer)},
      {"issuer", Printable(d.issuer)},
      {"label", Printable(d.label)},
      {"serialNumber", Printable(d.serial)},
      {"hardwareVersion", version(d.hwVersion)},
      {"firmwareVersion", version(d.firmwareVersion)},
      {"algSymCap", d.algSymCap},
      {"algAsymCap", d.algAsymCap},
      {"algHashCap", d.algHashCap},
      {"devAuthAlgId", d.devAuthAlgId},
      {"totalSpace", d.totalSpace},
      {"freeSpace", FreeSpace(store)},
  };
}

} // namespace

const Family& DeviceFamily() {
  static const Family family{.name = "device",
                             .handlers = kHandlers,
                             .schema = kSchema,
                             .show = ShowDevice,
                             .describe = DescribeDevice};
  return family;
}

Key DefaultDevAuthKey() {
  Key key{};
  std::copy(std::begin(settings::kDefaultDevAuthKey), std::end(settings::kDefaultDevAuthKey),
            key.begin());
  return key;
}

DeviceRecord DefaultDevice() {
  DeviceRecord d;
  const char kMaker[] = "Kavu";
  d.manufacturer.assign(kMaker, kMaker + sizeof kMaker - 1);
  d.issuer = d.manufacturer;
  const char kLabel[] = "Kavu SoftToken";
  d.label.assign(kLabel, kLabel + sizeof kLabel - 1);
  d.algSymCap = kAlgSymCap;
  d.algAsymCap = kAlgAsymCap;
  d.algHashCap = kAlgHashCap;
  d.devAuthAlgId = SGD_SM4_ECB;
  d.totalSpace = 128 * 1024;
  d.maxEccBufferSize = 1024;
  d.maxBufferSize = 1024;
  return d;
}

namespace {

void CopyVersion(const Bytes& from, std::uint8_t* to) {
  // A blob of another length is ignored, and the version keeps the value it has in a fresh
  // DeviceRecord.
  if (from.size() == 2) std::copy_n(from.begin(), 2, to);
}

void CopyKey(const Bytes& from, Key* to) {
  // Unlike a version, a key of the wrong length is an error: going on would leave a key that
  // nobody set.
  if (from.size() != to->size()) throw StoreError("damaged key in store");
  std::copy(from.begin(), from.end(), to->begin());
}

} // namespace

bool LoadDevice(Store& store, DeviceRecord* out) {
  Statement q = store.prepare(
      "SELECT version, manufacturer, issuer, label, serial, hw_version, firmware_version,"
      " alg_sym_cap, alg_asym_cap, alg_hash_cap, dev_auth_alg_id, total_space,"
      " max_ecc_buffer_size, max_buffer_size, dev_auth_key, transport_key, init_extra"
      " FROM device WHERE id = 1");
  if (!q.step()) return false;
  // Filled locally and moved to the caller at the end, so a damaged key that throws midway leaves
  // *out untouched.
  DeviceRecord d;
  CopyVersion(q.blob(0), d.version);
  d.manufacturer = q.blob(1);
  d.issuer = q.blob(2);
  d.label = q.blob(3);
  d.serial = q.blob(4);
  CopyVersion(q.blob(5), d.hwVersion);
  CopyVersion(q.blob(6), d.firmwareVersion);
  // Column numbers count from 0 in SELECT order. SaveDevice widened these fields from 32 bits, so
  // narrowing them back loses nothing.
  d.algSymCap = static_cast<std::uint32_t>(q.integer(7));
  d.algAsymCap = static_cast<std::uint32_t>(q.integer(8));
  d.algHashCap = static_cast<std::uint32_t>(q.integer(9));
  d.devAuthAlgId = static_cast<std::uint32_t>(q.integer(10));
  d.totalSpace = static_cast<std::uint32_t>(q.integer(11));
  d.maxEccBufferSize = static_cast<std::uint32_t>(q.integer(12));
  d.maxBufferSize = static_cast<std::uint32_t>(q.integer(13));
  CopyKey(q.blob(14), &d.devAuthKey);
  CopyKey(q.blob(15), &d.transportKey);
  d.initExtra = q.blob(16);
  *out = std::move(d);
  return true;
}

// Replaces the whole row, so a caller that changes one field must start from a loaded record or it
// resets the others.
void SaveDevice(Store& store, const DeviceRecord& d) {
  Statement q = store.prepare(
      "INSERT OR REPLACE INTO device(id, version, manufacturer, issuer, label, serial,"
      " hw_version, firmware_version, alg_sym_cap, alg_asym_cap, alg_hash_cap,"
      " dev_auth_alg_id, total_space, max_ecc_buffer_size, max_buffer_size, dev_auth_key,"
      " transport_key, init_extra)"
      " VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
  // Parameters count from 1 while LoadDevice's columns count from 0, so parameter n comes back as
  // column n - 1. The id is the literal 1 and takes no parameter.
  q.bind(1, std::span(d.version))
      .bind(2, d.manufacturer)
      .bind(3, d.issuer)
      .bind(4, d.label)
      .bind(5, d.serial)
      .bind(6, std::span(d.hwVersion))
      .bind(7, std::span(d.firmwareVersion))
      .bind(8, std::int64_t{d.algSymCap})
      .bind(9, std::int64_t{d.algAsymCap})
      .bind(10, std::int64_t{d.algHashCap})
      .bind(11, std::int64_t{d.devAuthAlgId})
      .bind(12, std::int64_t{d.totalSpace})
      .bind(13, std::int64_t{d.maxEccBufferSize})
      .bind(14, std::int64_t{d.maxBufferSize})
      .bind(15, d.devAuthKey)
      .bind(16, d.transportKey)
      .bind(17, d.initExtra)
      .run();
}

// Reads the store at each call and returns a copy; changes to it last only if passed to
// saveDevice. A missing row throws here, so handlers need no check of their own.
DeviceRecord Context::device() {
  DeviceRecord d;
  if (!LoadDevice(store_, &d)) throw StoreError("store holds no device");
  return d;
}

void Context::saveDevice(const DeviceRecord& record) {
  SaveDevice(store_, record);
}

} // namespace kavu::softtoken
