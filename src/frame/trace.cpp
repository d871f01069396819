// SPDX-License-Identifier: Apache-2.0
#include "frame/trace.h"

#include "frame/trace_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace kavu::frame::trace {

namespace detail {
std::atomic<Level> level{Level::kUnread};
} // namespace detail

namespace {

using namespace text;

// How much of a list of names an export line shows, and how many bytes of a command's data or
// of an answer (a file's chunk whole).
constexpr std::size_t kShownNames = 1024;
constexpr std::size_t kShownCommandBytes = 1024;
// Nested exports deeper than this are not traced (none nests more than two).
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxArgs = 12;

std::mutex settingsMutex;
std::string destination; // written under settingsMutex before the level is published
bool opened = false;     // the opening line has gone out; under lineMutex
std::string openingNote;

std::mutex lineMutex;

// Handle ids: the address of a record -> its id ("dev#1"). Ids are given when a call hands a
// handle out and dropped when a call closes it.
std::mutex handlesMutex;
std::map<const void*, std::string> handleIds;
std::map<std::string, unsigned> lastIds;

thread_local int depth = 0;

} // namespace

struct Frame {
  const ExportInfo* info = nullptr;
  Value values[kMaxArgs];
  std::size_t count = 0;
  std::uint64_t startMicros = 0;
  std::uint32_t result = 0;
  bool returned = false;
  int depth = 0;
};

namespace {

thread_local Frame frames[kMaxDepth];

// --- settings ---

Level ReadSettings() {
  platform::Platform& p = platform::current();
  std::string where;
  if (!p.getEnvironment("KAVU_SKF_TRACE", &where) || where.empty()) return Level::kOff;
  destination = where;
  openingNote.clear();
  std::string wanted;
  if (!p.getEnvironment("KAVU_SKF_TRACE_LEVEL", &wanted) || wanted.empty() || wanted == "apdu") {
    return Level::kApdu;
  }
  if (wanted == "calls") return Level::kCalls;
  // Shown as text of one line, however the variable was set.
  if (wanted.size() > 64) wanted.resize(64);
  for (char& c : wanted) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  openingNote = " (KAVU_SKF_TRACE_LEVEL \"" + wanted + "\" is neither calls nor apdu)";
  return Level::kApdu;
}

// --- formatting ---

// A fixed text field: up to its first NUL.
template <std::size_t N> std::string FieldText(const char (&field)[N]) {
  return Quoted(field, strnlen(field, N));
}

// A big-endian value right-aligned in a fixed field, without its leading zero bytes.
std::string FieldValue(const std::uint8_t* field, std::size_t n) {
  std::size_t first = 0;
  while (first + 1 < n && field[first] == 0)
    ++first;
  std::string out;
  AppendHex(out, field + first, std::min(n - first, kShownBytes));
  if (n - first > kShownBytes) out += "...";
  return out;
}

struct Name {
  std::uint32_t value;
  const char* name;
};

#define KAVU_NAME(x)                                                                               \
  { static_cast<std::uint32_t>(x), #x }

constexpr Name kResults[] = {
    KAVU_NAME(SAR_OK),
    KAVU_NAME(SAR_FAIL),
    KAVU_NAME(SAR_UNKNOWNERR),
    KAVU_NAME(SAR_NOTSUPPORTYETERR),
    KAVU_NAME(SAR_FILEERR),
    KAVU_NAME(SAR_INVALIDHANDLEERR),
    KAVU_NAME(SAR_INVALIDPARAMERR),
    KAVU_NAME(SAR_READFILEERR),
    KAVU_NAME(SAR_WRITEFILEERR),
    KAVU_NAME(SAR_NAMELENERR),
    KAVU_NAME(SAR_KEYUSAGEERR),
    KAVU_NAME(SAR_MODULUSLENERR),
    KAVU_NAME(SAR_NOTINITIALIZEERR),
    KAVU_NAME(SAR_OBJERR),
    KAVU_NAME(SAR_MEMORYERR),
    KAVU_NAME(SAR_TIMEOUTERR),
    KAVU_NAME(SAR_INDATALENERR),
    KAVU_NAME(SAR_INDATAERR),
    KAVU_NAME(SAR_GENRANDERR),
    KAVU_NAME(SAR_HASHOBJERR),
    KAVU_NAME(SAR_HASHERR),
    KAVU_NAME(SAR_GENRSAKEYERR),
    KAVU_NAME(SAR_RSAMODULUSLENERR),
    KAVU_NAME(SAR_CSPIMPRTPUBKEYERR),
    KAVU_NAME(SAR_RSAENCERR),
    KAVU_NAME(SAR_RSADECERR),
    KAVU_NAME(SAR_HASHNOTEQUALERR),
    KAVU_NAME(SAR_KEYNOTFOUNTERR),
    KAVU_NAME(SAR_CERTNOTFOUNTERR),
    KAVU_NAME(SAR_NOTEXPORTERR),
    KAVU_NAME(SAR_DECRYPTPADERR),
    KAVU_NAME(SAR_MACLENERR),
    KAVU_NAME(SAR_BUFFER_TOO_SMALL),
    KAVU_NAME(SAR_KEYINFOTYPEERR),
    KAVU_NAME(SAR_NOT_EVENTERR),
    KAVU_NAME(SAR_DEVICE_REMOVED),
    KAVU_NAME(SAR_PIN_INCORRECT),
    KAVU_NAME(SAR_PIN_LOCKED),
    KAVU_NAME(SAR_PIN_INVALID),
    KAVU_NAME(SAR_PIN_LEN_RANGE),
    KAVU_NAME(SAR_USER_ALREADY_LOGGED_IN),
    KAVU_NAME(SAR_USER_PIN_NOT_INITIALIZED),
    KAVU_NAME(SAR_USER_TYPE_INVALID),
    KAVU_NAME(SAR_APPLICATION_NAME_INVALID),
    KAVU_NAME(SAR_APPLICATION_EXISTS),
    KAVU_NAME(SAR_USER_NOT_LOGGED_IN),
    KAVU_NAME(SAR_APPLICATION_NOT_EXISTS),
    KAVU_NAME(SAR_FILE_ALREADY_EXIST),
    KAVU_NAME(SAR_NO_ROOM),
    KAVU_NAME(SAR_FILE_NOT_EXIST),
    KAVU_NAME(SAR_MUTEX_FAILED),
};

constexpr Name kAlgorithms[] = {
    KAVU_NAME(SGD_SM1_ECB),   KAVU_NAME(SGD_SM1_CBC),     KAVU_NAME(SGD_SM1_CFB),
    KAVU_NAME(SGD_SM1_OFB),   KAVU_NAME(SGD_SM1_MAC),     KAVU_NAME(SGD_SSF33_ECB),
    KAVU_NAME(SGD_SSF33_CBC), KAVU_NAME(SGD_SSF33_CFB),   KAVU_NAME(SGD_SSF33_OFB),
    KAVU_NAME(SGD_SSF33_MAC), KAVU_NAME(SGD_SM4_ECB),     KAVU_NAME(SGD_SM4_CBC),
    KAVU_NAME(SGD_SM4_CFB),   KAVU_NAME(SGD_SM4_OFB),     KAVU_NAME(SGD_SM4_MAC),
    KAVU_NAME(SGD_RSA),       KAVU_NAME(SGD_SM2_1),       KAVU_NAME(SGD_SM2_2),
    KAVU_NAME(SGD_SM2_3),     KAVU_NAME(KAVU_ALG_ECC192), KAVU_NAME(SGD_SM3),
    KAVU_NAME(SGD_SHA1),      KAVU_NAME(SGD_SHA256),      KAVU_NAME(SGD_SM2),
};

constexpr Name kRights[] = {
    KAVU_NAME(SECURE_NEVER_ACCOUNT),
    KAVU_NAME(SECURE_ADM_ACCOUNT),
    KAVU_NAME(SECURE_USER_ACCOUNT),
    KAVU_NAME(SECURE_ANYONE_ACCOUNT),
};

constexpr Name kPinTypes[] = {KAVU_NAME(ADMIN_TYPE), KAVU_NAME(USER_TYPE)};
constexpr Name kTruths[] = {KAVU_NAME(FALSE), KAVU_NAME(TRUE)};

#undef KAVU_NAME

template <std::size_t N> const char* Find(const Name (&names)[N], std::uint32_t v) {
  for (const Name& n : names) {
    if (n.value == v) return n.name;
  }
  return nullptr;
}

template <std::size_t N> std::string Named(const Name (&names)[N], std::uint32_t v, bool hex) {
  if (const char* name = Find(names, v)) return name;
  return hex ? Hex(v) : std::to_string(v);
}

std::string ResultText(std::uint32_t code) {
  const char* name = Find(kResults, code);
  std::string out = name != nullptr ? std::string(name) + " (" + Hex(code) + ")" : Hex(code);
  // Any other 0x0A00xxxx is a status from the token; a PIN refusal carries the tries left.
  if (name == nullptr && (code & 0xFFFF0000) == 0x0A000000) {
    char text[48];
    std::snprintf(text, sizeof text, " (token status %04" PRIX32 ")", code & 0xFFFF);
    out += text;
  }
  return out;
}

std::string CipherParamText(const BLOCKCIPHERPARAM* p) {
  if (p == nullptr) return "NULL";
  std::string out = "{IV=";
  AppendHex(out, p->IV, std::min<std::size_t>(p->IVLen, sizeof p->IV));
  return out + ", IVLen=" + std::to_string(p->IVLen) +
         ", PaddingType=" + std::to_string(p->PaddingType) +
         ", FeedBitLen=" + std::to_string(p->FeedBitLen) + "}";
}

std::string RsaPublicText(const RSAPUBLICKEYBLOB* k) {
  if (k == nullptr) return "NULL";
  return "{AlgID=" + Named(kAlgorithms, k->AlgID, true) + ", BitLen=" + std::to_string(k->BitLen) +
         ", Modulus=" + FieldValue(k->Modulus, sizeof k->Modulus) +
         ", PublicExponent=" + FieldValue(k->PublicExponent, sizeof k->PublicExponent) + "}";
}

std::string EccPublicText(const ECCPUBLICKEYBLOB* k) {
  if (k == nullptr) return "NULL";
  return "{BitLen=" + std::to_string(k->BitLen) +
         ", X=" + FieldValue(k->XCoordinate, sizeof k->XCoordinate) +
         ", Y=" + FieldValue(k->YCoordinate, sizeof k->YCoordinate) + "}";
}

std::string EccSignatureText(const ECCSIGNATUREBLOB* s) {
  if (s == nullptr) return "NULL";
  return "{r=" + FieldValue(s->r, sizeof s->r) + ", s=" + FieldValue(s->s, sizeof s->s) + "}";
}

std::string EccCipherText(const ECCCIPHERBLOB* c) {
  if (c == nullptr) return "NULL";
  return "{X=" + FieldValue(c->XCoordinate, sizeof c->XCoordinate) +
         ", Y=" + FieldValue(c->YCoordinate, sizeof c->YCoordinate) +
         ", HASH=" + FieldValue(c->HASH, sizeof c->HASH) +
         ", CipherLen=" + std::to_string(c->CipherLen) +
         ", Cipher=" + ShownBytes(c->Cipher, c->CipherLen) + "}";
}

std::string DevInfoText(const DEVINFO* d) {
  auto version = [](const VERSION& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
  };
  return "{Version=" + version(d->Version) + ", Manufacturer=" + FieldText(d->Manufacturer) +
         ", Issuer=" + FieldText(d->Issuer) + ", Label=" + FieldText(d->Label) +
         ", SerialNumber=" + FieldText(d->SerialNumber) + ", HWVersion=" + version(d->HWVersion) +
         ", FirmwareVersion=" + version(d->FirmwareVersion) + ", AlgSymCap=" + Hex(d->AlgSymCap) +
         ", AlgAsymCap=" + Hex(d->AlgAsymCap) + ", AlgHashCap=" + Hex(d->AlgHashCap) +
         ", DevAuthAlgId=" + Named(kAlgorithms, d->DevAuthAlgId, true) +
         ", TotalSpace=" + std::to_string(d->TotalSpace) +
         ", FreeSpace=" + std::to_string(d->FreeSpace) + "}";
}

std::string FileInfoText(const FILEATTRIBUTE* f) {
  return "{FileName=" + FieldText(f->FileName) + ", FileSize=" + std::to_string(f->FileSize) +
         ", ReadRights=" + Named(kRights, f->ReadRights, true) +
         ", WriteRights=" + Named(kRights, f->WriteRights, true) + "}";
}

std::string NamesText(const char* list, std::size_t n) {
  std::string out = "[";
  std::size_t i = 0;
  std::size_t left = 0; // names past kShownNames
  bool first = true;
  while (i < n && list[i] != '\0') {
    std::size_t len = strnlen(list + i, n - i);
    if (out.size() > kShownNames) {
      ++left;
    } else {
      if (!first) out += ", ";
      out += Quoted(list + i, len);
      first = false;
    }
    i += len + 1;
  }
  if (left != 0) out += ", ... " + std::to_string(left) + " more";
  return out + "]";
}

// --- handle ids ---

std::string HandleText(const void* handle) {
  if (handle == nullptr) return "NULL";
  std::lock_guard<std::mutex> hold(handlesMutex);
  auto it = handleIds.find(handle);
  if (it != handleIds.end()) return it->second;
  char text[32];
  std::snprintf(text, sizeof text, "handle@%p", handle);
  return text;
}

std::string NewHandleId(const void* handle, const char* prefix) {
  std::lock_guard<std::mutex> hold(handlesMutex);
  std::string id = std::string(prefix) + "#" + std::to_string(++lastIds[prefix]);
  handleIds[handle] = id;
  return id;
}

void DropHandleId(const void* handle) {
  std::lock_guard<std::mutex> hold(handlesMutex);
  handleIds.erase(handle);
}

// --- lines ---

void Emit(int indent, const std::string& body) {
  platform::Platform& p = platform::current();
  std::lock_guard<std::mutex> hold(lineMutex);
  // The clock is read under the lock, so that the lines of a file are in time order.
  const std::int64_t now = p.wallClockMicros();
  const std::time_t seconds = static_cast<std::time_t>(now / 1000000);
  std::tm local{};
  const std::string prefix =
      LinePrefix(now, p.localTime(seconds, &local) ? &local : nullptr, p.processId(), p.threadId());
  // One write a line, each no longer than kMaxLine: on the debugger channel a write is a
  // message, and a message is a line.
  auto write = [&](std::string line) { p.writeTrace(destination, Bounded(std::move(line))); };
  if (!opened) {
    opened = true;
    const Level l = detail::level.load(std::memory_order_acquire);
    write(prefix + "kavu-skf trace on, level " + (l == Level::kCalls ? "calls" : "apdu") +
          openingNote);
  }
  write(prefix + std::string(static_cast<std::size_t>(indent) * 2, ' ') + body);
}

std::string Since(std::uint64_t startMicros) {
  return Elapsed(platform::current().monotonicMicros() - startMicros);
}

// --- export arguments ---

const Arg* ArgNamed(const ExportInfo& info, const char* name, std::size_t* index) {
  for (std::size_t i = 0; i < info.args.size(); ++i) {
    if (std::strcmp(info.args[i].name, name) == 0) {
      *index = i;
      return &info.args[i];
    }
  }
  return nullptr;
}

// The count of bytes of argument `a`: its fixed size, the number named by its length, or what
// the ULONG* so named holds (after the call, for outputs).
std::size_t CountOf(const Frame& f, const Arg& a) {
  if (a.length == nullptr) return a.size;
  std::size_t i = 0;
  const Arg* length = ArgNamed(*f.info, a.length, &i);
  if (length == nullptr) return 0;
  if (length->kind == Kind::kNumber) return static_cast<std::uint32_t>(f.values[i].number);
  const auto* p = static_cast<const ULONG*>(f.values[i].pointer);
  return p != nullptr ? *p : 0;
}

template <class T> const T* As(const Value& v) {
  return static_cast<const T*>(v.pointer);
}

std::string EntryText(const Frame& f, const Arg& a, const Value& v) {
  const auto n32 = static_cast<std::uint32_t>(v.number);
  switch (a.kind) {
  case Kind::kHandle:
  case Kind::kClose:
    return HandleText(v.pointer);
  case Kind::kNumber:
    return std::to_string(n32);
  case Kind::kHex:
    return Hex(n32);
  case Kind::kLetter:
    return n32 >= 'A' && n32 <= 'Z' ? std::string("'") + static_cast<char>(n32) + "'"
                                    : std::to_string(n32);
  case Kind::kResult:
    return ResultText(n32);
  case Kind::kAlgorithm:
    return Named(kAlgorithms, n32, true);
  case Kind::kPinType:
    return Named(kPinTypes, n32, false);
  case Kind::kRights:
    return Named(kRights, n32, true);
  case Kind::kBool:
    return Named(kTruths, n32, false);
  case Kind::kText:
    return QuotedText(As<char>(v));
  case Kind::kPin:
    return v.pointer == nullptr ? "NULL" : Masked("pin", strnlen(As<char>(v), kShownText));
  case Kind::kBytes:
    return ShownBytes(As<std::uint8_t>(v), CountOf(f, a));
  case Kind::kSecret:
    return v.pointer == nullptr ? "NULL" : Masked(a.label, CountOf(f, a));
  case Kind::kCommand: {
    if (v.pointer == nullptr) return "NULL";
    const std::size_t n = CountOf(f, a);
    std::string out;
    AppendHex(out, As<std::uint8_t>(v), std::min<std::size_t>(n, 8));
    if (n > 8) out += " " + Masked("command data", n - 8);
    return out;
  }
  case Kind::kCipherParam:
    return CipherParamText(As<BLOCKCIPHERPARAM>(v));
  case Kind::kRsaPublic:
    return RsaPublicText(As<RSAPUBLICKEYBLOB>(v));
  case Kind::kEccPublic:
    return EccPublicText(As<ECCPUBLICKEYBLOB>(v));
  case Kind::kEccSignature:
    return EccSignatureText(As<ECCSIGNATUREBLOB>(v));
  case Kind::kEccCipher:
    return EccCipherText(As<ECCCIPHERBLOB>(v));
  case Kind::kRsaPrivate:
    return v.pointer == nullptr ? "NULL" : Masked("private key", sizeof(RSAPRIVATEKEYBLOB));
  case Kind::kEccPrivate:
    return v.pointer == nullptr ? "NULL" : Masked("private key", sizeof(ECCPRIVATEKEYBLOB));
  case Kind::kEnvelopedKey:
    return v.pointer == nullptr ? "NULL" : Masked("enveloped key", sizeof(ENVELOPEDKEYBLOB));
  case Kind::kUnused:
    return v.pointer == nullptr ? "NULL" : "(set)";
  case Kind::kInOutNumber: {
    const ULONG* p = As<ULONG>(v);
    return p == nullptr ? "NULL" : std::to_string(*p);
  }
  default: // written by the call
    return v.pointer == nullptr ? "NULL" : "out";
  }
}

// What an output holds after the call; empty when there is nothing to show.
std::string ReturnText(const Frame& f, const Arg& a, const Value& v, bool succeeded) {
  if (v.pointer == nullptr) return {};
  switch (a.kind) {
  case Kind::kOutNumber:
  case Kind::kInOutNumber:
    return std::to_string(*As<ULONG>(v));
  case Kind::kOutBool:
    return Named(kTruths, static_cast<std::uint32_t>(*As<BOOL>(v)), false);
  case Kind::kOutLetters: {
    std::string out;
    const std::uint32_t n = std::min<std::uint32_t>(f.result, 26);
    for (std::uint32_t i = 0; i < n; ++i) {
      const ULONG c = As<ULONG>(v)[i];
      if (i != 0) out += ",";
      out += c >= 'A' && c <= 'Z' ? std::string(1, static_cast<char>(c)) : std::to_string(c);
    }
    return out;
  }
  default:
    break;
  }
  if (!succeeded) return {};
  switch (a.kind) {
  case Kind::kOutHandle: {
    const void* handle = *As<void*>(v);
    return handle == nullptr ? "NULL" : NewHandleId(handle, a.label);
  }
  case Kind::kOutBytes:
    return ShownBytes(As<std::uint8_t>(v), CountOf(f, a));
  case Kind::kOutSecret:
    return Masked(a.label, CountOf(f, a));
  case Kind::kOutAnswer:
    return Masked("answer", CountOf(f, a));
  case Kind::kOutText:
    return QuotedText(As<char>(v));
  case Kind::kOutNames:
    return NamesText(As<char>(v), std::min<std::size_t>(CountOf(f, a), 4096));
  case Kind::kOutDevInfo:
    return DevInfoText(As<DEVINFO>(v));
  case Kind::kOutFileInfo:
    return FileInfoText(As<FILEATTRIBUTE>(v));
  case Kind::kOutRsaPublic:
    return RsaPublicText(As<RSAPUBLICKEYBLOB>(v));
  case Kind::kOutEccPublic:
    return EccPublicText(As<ECCPUBLICKEYBLOB>(v));
  case Kind::kOutEccSignature:
    return EccSignatureText(As<ECCSIGNATUREBLOB>(v));
  case Kind::kOutEccCipher:
    return EccCipherText(As<ECCCIPHERBLOB>(v));
  case Kind::kOutWrappedKey:
    return Masked(a.label, offsetof(ECCCIPHERBLOB, Cipher) + As<ECCCIPHERBLOB>(v)->CipherLen);
  case Kind::kOutRsaPrivate:
    return Masked("private key", sizeof(RSAPRIVATEKEYBLOB));
  case Kind::kOutEccPrivate:
    return Masked("private key", sizeof(ECCPRIVATEKEYBLOB));
  default:
    return {};
  }
}

std::string CallLine(const Frame& f) {
  return text::CallLine(f.info->name, f.info->args.data(), f.count,
                        [&f](const Arg& a, std::size_t i) { return EntryText(f, a, f.values[i]); });
}

std::string ReturnLine(const Frame& f) {
  std::string out = "<- " + std::string(f.info->name) + " = ";
  bool succeeded = false;
  switch (f.info->returns) {
  case Returns::kResult:
    out += ResultText(f.result);
    succeeded = f.result == SAR_OK;
    break;
  case Returns::kTruth:
    out += f.result == 1 ? "1 (succeeded)" : std::to_string(f.result) + " (failed)";
    break;
  case Returns::kCount:
    out += std::to_string(f.result);
    succeeded = true;
    break;
  }
  if (!f.returned) out += " (no result seen)";
  out += " in " + Since(f.startMicros);
  return out + OutputsText(f.info->args.data(), f.count, [&](const Arg& a, std::size_t i) {
           return IsOutput(a.kind) ? ReturnText(f, a, f.values[i], succeeded) : std::string();
         });
}

// --- commands ---

std::string CommandName(const CommandInfo* info, bool sealed) {
  std::string name = info != nullptr ? info->name : "unknown command";
  return sealed ? name + ", sealed" : name;
}

// The data with every secret field given as its length.
std::string CommandDataText(const CommandInfo* info, bool sealed,
                            std::span<const std::uint8_t> data) {
  if (sealed) return Masked("sealed", data.size());
  if (info == nullptr) return Masked("data", data.size());
  std::string out;
  auto part = [&out](const std::string& piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  std::size_t shown = 0; // of kShownCommandBytes
  auto clear = [&data, &shown](std::size_t from, std::size_t to) {
    const std::size_t n = std::min(to - from, kShownCommandBytes - shown);
    std::string hex;
    AppendHex(hex, data.data() + from, n);
    shown += n;
    if (n < to - from) hex += "...";
    return hex;
  };
  std::size_t at = 0;
  for (const SecretField& field : info->data) {
    if (field.label == nullptr || field.offset >= data.size() || field.offset < at) continue;
    const std::size_t end = field.length == 0
                                ? data.size()
                                : std::min<std::size_t>(data.size(), field.offset + field.length);
    if (field.offset > at) part(clear(at, field.offset));
    part(Masked(field.label, end - field.offset));
    at = end;
  }
  if (at < data.size()) part(clear(at, data.size()));
  return out;
}

} // namespace

// --- the entry points ---

Level CurrentLevel() {
  Level l = detail::level.load(std::memory_order_acquire);
  if (l != Level::kUnread) return l;
  std::lock_guard<std::mutex> hold(settingsMutex);
  l = detail::level.load(std::memory_order_acquire);
  if (l != Level::kUnread) return l;
  l = ReadSettings();
  detail::level.store(l, std::memory_order_release);
  return l;
}

void Reload() {
  {
    std::lock_guard<std::mutex> hold(settingsMutex);
    detail::level.store(ReadSettings(), std::memory_order_release);
  }
  {
    std::lock_guard<std::mutex> hold(lineMutex);
    opened = false;
  }
  std::lock_guard<std::mutex> hold(handlesMutex);
  handleIds.clear();
  lastIds.clear();
}

Frame* Enter(const ExportInfo& info, const Value* values, std::size_t count) noexcept {
  try {
    if (CurrentLevel() < Level::kCalls || depth >= kMaxDepth || count > kMaxArgs) return nullptr;
    Frame& f = frames[depth];
    f.info = &info;
    std::copy(values, values + count, f.values);
    f.count = count;
    f.returned = false;
    f.result = 0;
    f.depth = depth;
    Emit(depth, CallLine(f));
    f.startMicros = platform::current().monotonicMicros();
    ++depth;
    return &f;
  } catch (...) {
    return nullptr;
  }
}

void Returned(std::uint32_t result) noexcept {
  if (depth == 0) return;
  Frame& f = frames[depth - 1];
  if (f.returned) return;
  f.result = result;
  f.returned = true;
}

void Leave(Frame* frame) noexcept {
  Frame& f = *frame;
  depth = f.depth;
  try {
    Emit(f.depth, ReturnLine(f));
    const bool succeeded = f.returned && f.info->returns == Returns::kResult && f.result == SAR_OK;
    for (std::size_t i = 0; succeeded && i < f.count; ++i) {
      if (f.info->args[i].kind == Kind::kClose) DropHandleId(f.values[i].pointer);
    }
  } catch (...) {
  }
}

Carriage CommandLine(const std::array<std::uint8_t, 8>& header, std::span<const std::uint8_t> data,
                     bool relay, platform::DriveHandle drive) noexcept {
  try {
    if (CurrentLevel() < Level::kApdu) return Carriage();
    const std::uint8_t cla = header[0], ins = header[1], p1 = header[2], p2 = header[3];
    const bool sealed = (cla & 0x04) != 0;
    const CommandInfo* info = FindCommand(ins, p2);
    platform::Platform& p = platform::current();
    char head[96];
    std::snprintf(head, sizeof head, ">> %02X %02X %02X %02X Lc=%u Le=%u (", cla, ins, p1, p2,
                  header[4] | header[5] << 8, header[6] | header[7] << 8);
    std::string line = head + CommandName(info, sealed) + ") via ";
    if (relay) {
      line += "relay " + p.describeRelay() + " token " + std::to_string(drive);
    } else {
      line += p.describeDrive(drive);
    }
    if (!data.empty()) line += " data=" + CommandDataText(info, sealed, data);
    Emit(depth, line);
    const char* secretAnswer = depth > 0 ? frames[depth - 1].info->secretAnswers : nullptr;
    return Carriage{true, cla, ins, p2, p.monotonicMicros(), secretAnswer};
  } catch (...) {
    return Carriage();
  }
}

void AnswerLine(const Carriage& carriage, std::uint32_t result,
                std::span<const std::uint8_t> received) noexcept {
  try {
    std::string line = "<< ";
    if (result != SAR_OK) {
      line += "no answer (" + ResultText(result) + ")";
    } else if (received.size() < 2) {
      line += "answer of " + Count(received.size()) + ", too short for a status";
    } else {
      char status[16];
      std::snprintf(status, sizeof status, "SW=%04X", received[0] | received[1] << 8);
      line += status;
      const std::span<const std::uint8_t> data = received.subspan(2);
      if (!data.empty()) {
        const CommandInfo* info = FindCommand(carriage.ins, carriage.p2);
        line += " data=";
        if ((carriage.cla & 0x04) != 0) {
          line += Masked("sealed", data.size());
        } else if (carriage.secretAnswer != nullptr) {
          line += Masked(carriage.secretAnswer, data.size());
        } else if (info == nullptr) {
          line += Masked("data", data.size());
        } else if (info->secretAnswer != nullptr) {
          line += Masked(info->secretAnswer, data.size());
        } else {
          AppendHex(line, data.data(), std::min(data.size(), kShownCommandBytes));
          if (data.size() > kShownCommandBytes) line += "...";
          line += " (" + Count(data.size()) + ")";
        }
      }
    }
    Emit(depth, line + " in " + Since(carriage.startMicros));
  } catch (...) {
  }
}

} // namespace kavu::frame::trace
