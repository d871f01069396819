// SPDX-License-Identifier: Apache-2.0
#include "trace.h"

#include "frame/trace_text.h"
#include "platform/posix/trace_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

namespace kavu::p11::trace {

namespace detail {
// Writes one line when a PKCS #11 entry point is called and one when it returns, turning arguments
// into text from the tables that describe them. Enter fills a frame of the calling thread and
// emits the call line; Leave takes that frame back and emits the result with the outputs. The
// settings are read from the environment once, on first use, and lineMutex keeps the lines of
// different threads apart. PINs and secret values are passed on for masking with their length
// alone, and a failure inside the tracing does not reach the traced call.
std::atomic<Level> level{Level::kUnread};
thread_local const EntryInfo* again = nullptr;
} // namespace detail

namespace {

using namespace frame::trace::text;
namespace posix = platform::posix;

// Nested entry points deeper than this are not traced.
constexpr int kMaxDepth = 4;
// The size of Frame::values; Enter leaves a call with more arguments untraced so that its copy
// cannot run over.
constexpr std::size_t kMaxArgs = 10;
// How many attributes of a template, elements of a list and characters of a text a line shows.
constexpr std::size_t kShownAttributes = 32;
constexpr std::size_t kShownElements = 64;
constexpr std::size_t kShownChars = 64;

// Held while the settings are read for the first time. Later readers need no lock: they see the
// level through an acquire load, and the strings were written before its release store.
std::mutex settingsMutex;
std::string destination; // written under settingsMutex before the level is published
std::string levelName;
std::string openingNote;
std::mutex lineMutex;
// Whether the opening line has been written; it goes out just before the first traced line.
bool opened = false; // under lineMutex

// How many traced calls this thread is inside of; it picks the frame and sets the indent.
thread_local int depth = 0;

} // namespace

// What Leave needs to know of the call that Enter saw. The pointers in `values` are the caller's
// own, so what they point to is read again on return, by then holding the outputs.
struct Frame {
  const EntryInfo* info = nullptr;
  Value values[kMaxArgs];
  std::size_t n = 0;
  // The room of each attribute of an output template, as the caller gave it.
  CK_ULONG room[kShownAttributes] = {};
  std::uint64_t startMicros = 0;
  int depth = 0;
};

namespace {

// One set for each thread, indexed by depth, so tracing a call allocates no frame and a nested
// call does not overwrite the frame of the one around it.
thread_local Frame frames[kMaxDepth];

// --- settings ---

// Read as the module reads its configuration: not in set-user-ID programs.
bool Variable(const char* name, std::string* out) {
  const char* found = secure_getenv(name);
  if (found == nullptr || *found == '\0') return false;
  *out = found;
  return true;
}

// Without KAVU_SKF_TRACE tracing is off and the level is not looked at. An unknown level does not
// turn tracing off: "debug" is traced as "apdu", and the opening line says so.
Level ReadSettings() {
  std::string where;
  if (!Variable("KAVU_SKF_TRACE", &where)) return Level::kOff;
  destination = where;
  openingNote.clear();
  std::string wanted;
  if (!Variable("KAVU_SKF_TRACE_LEVEL", &wanted) || wanted == "apdu") {
    levelName = "apdu";
  } else if (wanted == "calls") {
    levelName = "calls";
  } else {
    levelName = "apdu";
    // The value comes from outside, so it is cut to 64 characters and anything but printable ASCII
    // becomes '?'. A line break in it could otherwise split the opening line.
    if (wanted.size() > 64) wanted.resize(64);
    for (char& c : wanted) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    openingNote = " (KAVU_SKF_TRACE_LEVEL \"" + wanted + "\" is neither calls nor apdu)";
  }
  return Level::kOn;
}

// After the first call this is a single atomic load.
Level CurrentLevel() {
  Level l = detail::level.load(std::memory_order_acquire);
  if (l != Level::kUnread) return l;
  std::lock_guard<std::mutex> hold(settingsMutex);
  // Loaded again under the lock, since another thread may have read the settings while this one
  // waited; a second ReadSettings would rewrite strings already in use.
  l = detail::level.load(std::memory_order_acquire);
  if (l != Level::kUnread) return l;
  l = ReadSettings();
  detail::level.store(l, std::memory_order_release);
  return l;
}

// --- names ---

struct Name {
  CK_ULONG number;
  const char* name;
};

// Pairs a constant with its own spelling. The trailing comma lets the entries simply follow one
// another, as in the included lists.
#define KAVU_P11_NAME(x) {static_cast<CK_ULONG>(x), #x},
constexpr Name kResults[] = {
#include "pkcs11_names_ckr.inc"
};
constexpr Name kMechanisms[] = {
#include "pkcs11_names_ckm.inc"
};
constexpr Name kAttributeNames[] = {
#include "pkcs11_names_cka.inc"
};
constexpr Name kClasses[] = {
#include "pkcs11_names_cko.inc"
};
constexpr Name kKeyTypes[] = {
#include "pkcs11_names_ckk.inc"
};
constexpr Name kCertificateTypes[] = {
#include "pkcs11_names_ckc.inc"
};
constexpr Name kUsers[] = {
#include "pkcs11_names_cku.inc"
};
constexpr Name kStates[] = {
#include "pkcs11_names_cks.inc"
};
constexpr Name kMgfs[] = {
#include "pkcs11_names_ckg.inc"
};
constexpr Name kBools[] = {KAVU_P11_NAME(CK_FALSE) KAVU_P11_NAME(CK_TRUE)};
constexpr Name kSessionFlagNames[] = {KAVU_P11_NAME(CKF_RW_SESSION)
                                          KAVU_P11_NAME(CKF_SERIAL_SESSION)};
constexpr Name kWaitFlagNames[] = {KAVU_P11_NAME(CKF_DONT_BLOCK)};
constexpr Name kInterfaceFlagNames[] = {KAVU_P11_NAME(CKF_INTERFACE_FORK_SAFE)};
constexpr Name kInitFlagNames[] = {KAVU_P11_NAME(CKF_LIBRARY_CANT_CREATE_OS_THREADS)
                                       KAVU_P11_NAME(CKF_OS_LOCKING_OK)};
constexpr Name kSlotFlagNames[] = {KAVU_P11_NAME(CKF_TOKEN_PRESENT) KAVU_P11_NAME(
    CKF_REMOVABLE_DEVICE) KAVU_P11_NAME(CKF_HW_SLOT)};
constexpr Name kMechanismFlagNames[] = {
    KAVU_P11_NAME(CKF_HW) KAVU_P11_NAME(CKF_ENCRYPT) KAVU_P11_NAME(CKF_DECRYPT)
        KAVU_P11_NAME(CKF_DIGEST) KAVU_P11_NAME(CKF_SIGN) KAVU_P11_NAME(CKF_SIGN_RECOVER)
            KAVU_P11_NAME(CKF_VERIFY) KAVU_P11_NAME(CKF_VERIFY_RECOVER) KAVU_P11_NAME(CKF_GENERATE)
                KAVU_P11_NAME(CKF_GENERATE_KEY_PAIR) KAVU_P11_NAME(CKF_WRAP)
                    KAVU_P11_NAME(CKF_UNWRAP) KAVU_P11_NAME(CKF_DERIVE)};
#undef KAVU_P11_NAME

// The last name of a value: the header gives the newer names (CKK_EC, CKM_EC_KEY_PAIR_GEN)
// after the older ones.
template <std::size_t N> const char* Find(const Name (&names)[N], CK_ULONG v) {
  // Goes through the whole table instead of stopping at the first match, which is what makes the
  // last name win.
  const char* found = nullptr;
  for (const Name& n : names) {
    if (n.number == v) found = n.name;
  }
  return found;
}

// A number without a name is shown in hex, so vendor-defined values still appear.
template <std::size_t N> std::string Named(const Name (&names)[N], CK_ULONG v) {
  const char* name = Find(names, v);
  return name != nullptr ? std::string(name) : Hex(v);
}

// Takes each known bit out of `v` as it is named, so what is left at the end is unknown and is
// added in hex. For session flags, 6 gives CKF_RW_SESSION|CKF_SERIAL_SESSION, 0x106 also adds the
// hex of 0x100, and 0 gives just its hex, so the text is never empty.
template <std::size_t N> std::string Flags(const Name (&names)[N], CK_ULONG v) {
  std::string out;
  for (const Name& n : names) {
    if ((v & n.number) == 0) continue;
    if (!out.empty()) out += '|';
    out += n.name;
    v &= ~n.number;
  }
  if (v != 0 || out.empty()) {
    if (!out.empty()) out += '|';
    out += Hex(v);
  }
  return out;
}

std::string ResultText(CK_RV rv) {
  const char* name = Find(kResults, rv);
  return name != nullptr ? std::string(name) + " (" + Hex(rv) + ")" : Hex(rv);
}

// --- values ---

std::string VersionText(const CK_VERSION& v) {
  // The minor number gets at least two digits: 2.40 stays "2.40", and major 3 with minor 1 becomes
  // "3.01".
  return std::to_string(v.major) + "." + (v.minor < 10 ? "0" : "") + std::to_string(v.minor);
}

// A blank-padded text field, its blanks at the end dropped.
template <std::size_t N> std::string Padded(const CK_UTF8CHAR (&field)[N]) {
  std::size_t n = N;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0'))
    --n;
  return Quoted(reinterpret_cast<const char*>(field), n);
}

// Shows at most kShownChars characters; the dots stand outside the quotes, so they cannot be taken
// for part of the text.
std::string TextOf(const void* p, std::size_t n) {
  std::string out = Quoted(static_cast<const char*>(p), std::min(n, kShownChars));
  return n > kShownChars ? out + "..." : out;
}

std::string HexOf(const void* p, std::size_t n) {
  return ShownBytes(static_cast<const std::uint8_t*>(p), n);
}

// Accepts nothing but the exact size of a CK_ULONG and copies the bytes, as an attribute's value
// need not be aligned for a direct read. On false, `*out` is untouched and callers show the bytes
// in hex.
bool NumberIn(const void* p, std::size_t n, CK_ULONG* out) {
  if (p == nullptr || n != sizeof(CK_ULONG)) return false;
  std::memcpy(out, p, sizeof *out);
  return true;
}

// The object class a template gives, or CK_UNAVAILABLE_INFORMATION.
CK_OBJECT_CLASS ClassIn(const CK_ATTRIBUTE* t, std::size_t n, const CK_ULONG* room) {
  for (std::size_t i = 0; i < n; ++i) {
    CK_ULONG cls = 0;
    // On return the length in the template is no proof that the caller's buffer is that big, so
    // the room noted on entry is tested as well. On entry `room` is null and the length is the
    // caller's own.
    if (t[i].type == CKA_CLASS && (room == nullptr || room[i] >= sizeof cls) &&
        NumberIn(t[i].pValue, t[i].ulValueLen, &cls)) {
      return cls;
    }
  }
  return CK_UNAVAILABLE_INFORMATION;
}

// `n` is the number of bytes that may be read, which can be less than a.ulValueLen on return;
// `cls` is the class found in the same template, needed where the attribute type alone does not
// tell whether a value is secret.
std::string AttributeValue(const CK_ATTRIBUTE& a, std::size_t n, CK_OBJECT_CLASS cls) {
  if (a.pValue == nullptr) return "NULL (" + Count(a.ulValueLen) + ")";
  CK_ULONG number = 0;
  switch (ShownAs(a.type)) {
  case Shown::kLength:
    return Masked("value", n);
  case Shown::kSecret:
    return Masked("secret", n);
  case Shown::kSecretUnlessPublic:
    // Shown only when the class is known to be a certificate or a public key. A template that
    // gives no class yields CK_UNAVAILABLE_INFORMATION and so is masked.
    if (cls != CKO_CERTIFICATE && cls != CKO_PUBLIC_KEY) return Masked("secret", n);
    return HexOf(a.pValue, n);
  case Shown::kHex:
    return HexOf(a.pValue, n);
  case Shown::kText:
    return TextOf(a.pValue, n);
  case Shown::kBool:
    // A wrong length is shown as bytes, which also avoids reading a CK_BBOOL from an empty value.
    if (n != 1) return HexOf(a.pValue, n);
    return Named(kBools, *static_cast<const CK_BBOOL*>(a.pValue));
  case Shown::kNumber:
    return NumberIn(a.pValue, n, &number) ? std::to_string(number) : HexOf(a.pValue, n);
  case Shown::kClass:
    return NumberIn(a.pValue, n, &number) ? Named(kClasses, number) : HexOf(a.pValue, n);
  case Shown::kKeyType:
    return NumberIn(a.pValue, n, &number) ? Named(kKeyTypes, number) : HexOf(a.pValue, n);
  case Shown::kCertificateType:
    return NumberIn(a.pValue, n, &number) ? Named(kCertificateTypes, number) : HexOf(a.pValue, n);
  case Shown::kMechanism:
    return NumberIn(a.pValue, n, &number) ? Named(kMechanisms, number) : HexOf(a.pValue, n);
  }
  // Reached for a value outside the cases above; it shows the length alone, so an attribute nobody
  // classified is not printed.
  return Masked("value", n);
}

std::string TemplateText(const CK_ATTRIBUTE* t, std::size_t n) {
  if (t == nullptr) return "NULL";
  // Looked for before the loop, as CKA_CLASS may stand after the attribute whose showing depends
  // on it.
  const CK_OBJECT_CLASS cls = ClassIn(t, n, nullptr);
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(n, kShownAttributes); ++i) {
    if (i != 0) out += ", ";
    out += Named(kAttributeNames, t[i].type) + "=" + AttributeValue(t[i], t[i].ulValueLen, cls);
  }
  if (n > kShownAttributes) out += ", ... " + std::to_string(n - kShownAttributes) + " more";
  return out + "]";
}

// An output template on entry: what is asked for and the room given.
std::string AskedText(const CK_ATTRIBUTE* t, std::size_t n) {
  if (t == nullptr) return "NULL";
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(n, kShownAttributes); ++i) {
    if (i != 0) out += ", ";
    out += Named(kAttributeNames, t[i].type) + "=" +
           (t[i].pValue == nullptr ? std::string("NULL") : "out (" + Count(t[i].ulValueLen) + ")");
  }
  if (n > kShownAttributes) out += ", ... " + std::to_string(n - kShownAttributes) + " more";
  return out + "]";
}

// An output template on return; `room` is what each attribute had on entry.
std::string AnsweredText(const CK_ATTRIBUTE* t, std::size_t n, const CK_ULONG* room) {
  // Bounds the search for the class too, because `room` has just kShownAttributes entries.
  const std::size_t shown = std::min(n, kShownAttributes);
  const CK_OBJECT_CLASS cls = ClassIn(t, shown, room);
  std::string out = "[";
  for (std::size_t i = 0; i < shown; ++i) {
    if (i != 0) out += ", ";
    out += Named(kAttributeNames, t[i].type) + "=";
    // Tested first: this marker is the largest CK_ULONG and not a length, so it must not be used
    // as one below.
    if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      out += "unavailable";
    } else if (t[i].pValue == nullptr) {
      // No buffer was given, so the answer is the length the value needs.
      out += "(" + Count(t[i].ulValueLen) + ")";
    } else {
      // Reads no more than the caller had room for: with 128 bytes of room and a length of 256 on
      // return, 128 are shown.
      out += AttributeValue(t[i], std::min(t[i].ulValueLen, room[i]), cls);
    }
  }
  if (n > kShownAttributes) out += ", ... " + std::to_string(n - kShownAttributes) + " more";
  return out + "]";
}

// Shows a parameter in one of three ways: fields by name for PSS and OAEP, bytes for kinds marked
// as harmless to show in hex, and the length alone for the rest.
std::string MechanismText(const CK_MECHANISM* m) {
  if (m == nullptr) return "NULL";
  std::string out = "{" + Named(kMechanisms, m->mechanism);
  if (m->pParameter == nullptr && m->ulParameterLen == 0) return out + "}";
  out += ", ";
  const Parameter shown = m->pParameter == nullptr ? Parameter::kHex : ParameterOf(m->mechanism);
  // The structure is read only when the length matches exactly; a PSS or OAEP parameter of another
  // size ends at the masked line below. The copy avoids relying on the alignment of the caller's
  // pointer.
  if (shown == Parameter::kPss && m->ulParameterLen == sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
    CK_RSA_PKCS_PSS_PARAMS p;
    std::memcpy(&p, m->pParameter, sizeof p);
    return out + "hashAlg=" + Named(kMechanisms, p.hashAlg) + ", mgf=" + Named(kMgfs, p.mgf) +
           ", sLen=" + std::to_string(p.sLen) + "}";
  }
  if (shown == Parameter::kOaep && m->ulParameterLen == sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
    CK_RSA_PKCS_OAEP_PARAMS p;
    std::memcpy(&p, m->pParameter, sizeof p);
    // The source data is reported by its length, and its pointer is not followed.
    return out + "hashAlg=" + Named(kMechanisms, p.hashAlg) + ", mgf=" + Named(kMgfs, p.mgf) +
           ", source=" + Hex(p.source) + ", " + Masked("source data", p.ulSourceDataLen) + "}";
  }
  if (shown == Parameter::kHex) return out + HexOf(m->pParameter, m->ulParameterLen) + "}";
  return out + Masked("parameter", m->ulParameterLen) + "}";
}

// The mutex callbacks and pReserved are reported as set or not; their addresses say nothing to a
// reader of the trace.
std::string InitArgsText(const void* p) {
  if (p == nullptr) return "NULL";
  const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(p);
  return "{flags=" + Flags(kInitFlagNames, a->flags) +
         (a->CreateMutex != nullptr ? ", mutex functions" : "") +
         (a->pReserved != nullptr ? ", pReserved set" : "") + "}";
}

std::string InterfaceText(const CK_INTERFACE& i) {
  std::string out = "{" + QuotedText(reinterpret_cast<const char*>(i.pInterfaceName));
  if (i.pFunctionList != nullptr) {
    // Cryptoki function lists of every version begin with a CK_VERSION, so reading that one member
    // through the 2.x type also works for a 3.x list.
    out += ", " + VersionText(static_cast<const CK_FUNCTION_LIST*>(i.pFunctionList)->version);
  }
  return out + ", flags=" + Hex(i.flags) + "}";
}

// --- lines ---

void Emit(int indent, const std::string& body) {
  // Held from taking the time to the last write, so lines come out whole, in the order they were
  // stamped, and the opening line stays first.
  std::lock_guard<std::mutex> hold(lineMutex);
  const std::int64_t now = posix::WallClockMicros();
  const std::time_t seconds = static_cast<std::time_t>(now / 1000000);
  std::tm local{};
  const std::string prefix =
      LinePrefix(now, localtime_r(&seconds, &local) ? &local : nullptr,
                 static_cast<std::uint32_t>(getpid()), posix::CurrentThreadId());
  if (!opened) {
    opened = true;
    posix::WriteTraceLine(
        destination, Bounded(prefix + "kavu-pkcs11 trace on, level " + levelName + openingNote));
  }
  posix::WriteTraceLine(
      destination, Bounded(prefix + std::string(static_cast<std::size_t>(indent) * 2, ' ') + body));
}

// Argument tables refer to a length by the argument's name, which is resolved here. Null means
// that no argument of the call has that name.
const Value* ValueNamed(const Frame& f, const char* name, Kind* kind) {
  for (std::size_t i = 0; i < f.n; ++i) {
    if (std::strcmp(f.info->args[i].name, name) == 0) {
      *kind = f.info->args[i].kind;
      return &f.values[i];
    }
  }
  return nullptr;
}

// The count of argument `a`: the number named by its length, or what the CK_ULONG* so named
// holds (after the call, for outputs).
std::size_t CountOf(const Frame& f, const Arg& a) {
  Kind kind = Kind::kNumber;
  const Value* v = ValueNamed(f, a.length, &kind);
  if (v == nullptr) return 0;
  // For inputs the length is usually passed by value; for outputs it is behind a pointer, and the
  // same pointer gives the room before the call and the size after it.
  if (kind == Kind::kNumber) return v->number;
  const auto* p = static_cast<const CK_ULONG*>(v->pointer);
  return p != nullptr ? *p : 0;
}

// Reads inputs in full but says just "out" or "NULL" for most outputs, as their memory holds
// nothing meaningful yet. Output templates and in-out numbers are the exceptions, because the
// caller fills part of them in.
std::string EntryText(const Frame& f, const Arg& a, const Value& v) {
  const CK_ULONG number = static_cast<CK_ULONG>(v.number);
  const void* p = v.pointer;
  switch (a.kind) {
  case Kind::kNumber:
    return std::to_string(number);
  case Kind::kBool:
    return Named(kBools, number);
  case Kind::kUserType:
    return Named(kUsers, number);
  case Kind::kMechanismType:
    return Named(kMechanisms, number);
  case Kind::kSessionFlags:
    return Flags(kSessionFlagNames, number);
  case Kind::kWaitFlags:
    return Flags(kWaitFlagNames, number);
  case Kind::kInterfaceFlags:
    return Flags(kInterfaceFlagNames, number);
  case Kind::kMechanism:
    return MechanismText(static_cast<const CK_MECHANISM*>(p));
  case Kind::kTemplate:
    return TemplateText(static_cast<const CK_ATTRIBUTE*>(p), CountOf(f, a));
  case Kind::kOutTemplate:
    return AskedText(static_cast<const CK_ATTRIBUTE*>(p), CountOf(f, a));
  case Kind::kPin:
  case Kind::kSecret:
    // Only the length goes to Masked, so the PIN or secret itself cannot reach the line.
    return p == nullptr ? "NULL" : Masked(a.label, CountOf(f, a));
  case Kind::kLabel:
    // The label is a fixed field of 32 bytes with no NUL, so it is read as an array of that size
    // and not as a C string.
    return p == nullptr ? "NULL" : Padded(*static_cast<const CK_UTF8CHAR(*)[32]>(p));
  case Kind::kText:
    return QuotedText(static_cast<const char*>(p));
  case Kind::kVersion:
    return p == nullptr ? "NULL" : VersionText(*static_cast<const CK_VERSION*>(p));
  case Kind::kInitArgs:
    return InitArgsText(p);
  case Kind::kPointer:
    return p == nullptr ? "NULL" : "(set)";
  case Kind::kBytes:
    return HexOf(p, CountOf(f, a));
  case Kind::kInOutNumber:
    return p == nullptr ? "NULL" : std::to_string(*static_cast<const CK_ULONG*>(p));
  default: // written by the call
    return p == nullptr ? "NULL" : "out";
  }
}

std::string NumbersText(const CK_ULONG* list, std::size_t n, bool mechanisms) {
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(n, kShownElements); ++i) {
    if (i != 0) out += ", ";
    out += mechanisms ? Named(kMechanisms, list[i]) : std::to_string(list[i]);
  }
  if (n > kShownElements) out += ", ... " + std::to_string(n - kShownElements) + " more";
  return out + "]";
}

// What an output holds after the call; empty when there is nothing to show.
std::string ReturnText(const Frame& f, const Arg& a, const Value& v, CK_RV rv) {
  const void* p = v.pointer;
  // An output the caller did not ask for leaves nothing to show.
  if (p == nullptr) return {};
  const bool ok = rv == CKR_OK;
  switch (a.kind) {
  case Kind::kOutNumber:
  case Kind::kInOutNumber:
    // With CKR_BUFFER_TOO_SMALL the number is still meaningful: it is the size the caller has to
    // provide.
    if (!ok && rv != CKR_BUFFER_TOO_SMALL) return {};
    return std::to_string(*static_cast<const CK_ULONG*>(p));
  case Kind::kOutTemplate:
    // After these results the template is still worth showing: each attribute has been handled by
    // itself, and those that failed carry the unavailable marker.
    if (!ok && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
        rv != CKR_BUFFER_TOO_SMALL) {
      return {};
    }
    return AnsweredText(static_cast<const CK_ATTRIBUTE*>(p), CountOf(f, a), f.room);
  default:
    break;
  }
  // For the remaining kinds a failed call promises nothing about the output, so it is not read.
  if (!ok) return {};
  switch (a.kind) {
  case Kind::kOutBytes:
    return HexOf(p, CountOf(f, a));
  case Kind::kOutSecret:
    return Masked(a.label, CountOf(f, a));
  case Kind::kOutNumbers:
    return NumbersText(static_cast<const CK_ULONG*>(p), CountOf(f, a), false);
  case Kind::kOutMechanisms:
    return NumbersText(static_cast<const CK_ULONG*>(p), CountOf(f, a), true);
  case Kind::kOutInfo: {
    const auto* i = static_cast<const CK_INFO*>(p);
    return "{cryptokiVersion=" + VersionText(i->cryptokiVersion) +
           ", manufacturerID=" + Padded(i->manufacturerID) +
           ", libraryDescription=" + Padded(i->libraryDescription) +
           ", libraryVersion=" + VersionText(i->libraryVersion) + "}";
  }
  case Kind::kOutSlotInfo: {
    const auto* i = static_cast<const CK_SLOT_INFO*>(p);
    return "{slotDescription=" + Padded(i->slotDescription) +
           ", manufacturerID=" + Padded(i->manufacturerID) +
           ", flags=" + Flags(kSlotFlagNames, i->flags) + "}";
  }
  case Kind::kOutTokenInfo: {
    const auto* i = static_cast<const CK_TOKEN_INFO*>(p);
    return "{label=" + Padded(i->label) + ", manufacturerID=" + Padded(i->manufacturerID) +
           ", model=" + Padded(i->model) + ", serialNumber=" + Padded(i->serialNumber) +
           ", flags=" + Hex(i->flags) + ", PIN lengths " + std::to_string(i->ulMinPinLen) + "-" +
           std::to_string(i->ulMaxPinLen) + "}";
  }
  case Kind::kOutSessionInfo: {
    const auto* i = static_cast<const CK_SESSION_INFO*>(p);
    return "{slotID=" + std::to_string(i->slotID) + ", state=" + Named(kStates, i->state) +
           ", flags=" + Flags(kSessionFlagNames, i->flags) +
           ", ulDeviceError=" + std::to_string(i->ulDeviceError) + "}";
  }
  case Kind::kOutMechanismInfo: {
    const auto* i = static_cast<const CK_MECHANISM_INFO*>(p);
    return "{ulMinKeySize=" + std::to_string(i->ulMinKeySize) +
           ", ulMaxKeySize=" + std::to_string(i->ulMaxKeySize) +
           ", flags=" + Flags(kMechanismFlagNames, i->flags) + "}";
  }
  case Kind::kOutFunctionList: {
    // The argument points to the caller's pointer, which the call has set; that pointer is
    // followed only when it is not null.
    const CK_FUNCTION_LIST* list = *static_cast<const CK_FUNCTION_LIST_PTR*>(p);
    return list == nullptr ? "NULL" : "{version " + VersionText(list->version) + "}";
  }
  case Kind::kOutInterface: {
    const CK_INTERFACE* i = *static_cast<const CK_INTERFACE_PTR*>(p);
    return i == nullptr ? "NULL" : InterfaceText(*i);
  }
  case Kind::kOutInterfaces: {
    const auto* list = static_cast<const CK_INTERFACE*>(p);
    std::string out = "[";
    for (std::size_t i = 0; i < std::min(CountOf(f, a), kShownElements); ++i)
      out += (i != 0 ? ", " : "") + InterfaceText(list[i]);
    return out + "]";
  }
  default:
    return {};
  }
}

std::string CallLine(const Frame& f) {
  // Fully qualified because this function has the same name as the helper it calls.
  return frame::trace::text::CallLine(
      f.info->name, f.info->args.data(), f.n,
      [&f](const Arg& a, std::size_t i) { return EntryText(f, a, f.values[i]); });
}

std::string ReturnLine(const Frame& f, CK_RV rv) {
  std::string out = "<- " + std::string(f.info->name) + " = " + ResultText(rv) + " in " +
                    Elapsed(posix::MonotonicMicros() - f.startMicros);
  return out + OutputsText(f.info->args.data(), f.n, [&](const Arg& a, std::size_t i) {
           // Inputs were shown on the call line, so they give an empty string here.
           return IsOutput(a.kind) ? ReturnText(f, a, f.values[i], rv) : std::string();
         });
}

} // namespace

// Returns null when the call is not traced: tracing is off, the nesting is too deep, there are too
// many arguments, or building the line threw. Being noexcept, with everything caught, it lets the
// entry point go on as if there were no tracing.
Frame* Enter(const EntryInfo& info, const Value* values, std::size_t n) noexcept {
  try {
    if (CurrentLevel() != Level::kOn || depth >= kMaxDepth || n > kMaxArgs) return nullptr;
    Frame& f = frames[depth];
    f.info = &info;
    std::copy(values, values + n, f.values);
    f.n = n;
    f.depth = depth;
    for (std::size_t i = 0; i < n; ++i) {
      // Runs after info, values and n are set, since CountOf looks the length up through them.
      if (info.args[i].kind != Kind::kOutTemplate || values[i].pointer == nullptr) continue;
      const auto* t = static_cast<const CK_ATTRIBUTE*>(values[i].pointer);
      // The call overwrites ulValueLen, so the room has to be noted now; it is what keeps
      // AnsweredText within the caller's buffers on return.
      const std::size_t asked = std::min(CountOf(f, info.args[i]), kShownAttributes);
      for (std::size_t j = 0; j < asked; ++j)
        f.room[j] = t[j].pValue != nullptr ? t[j].ulValueLen : 0;
    }
    Emit(depth, CallLine(f));
    // Taken after the call line is written, so that writing it does not count as time spent in the
    // call.
    f.startMicros = posix::MonotonicMicros();
    // Raised last: if anything above throws, the depth is still right and Leave has nothing to
    // undo.
    ++depth;
    return &f;
  } catch (...) {
    return nullptr;
  }
}

// Needs the non-null frame that Enter returned, on the same thread, because frames and depth
// belong to the thread.
void Leave(Frame* frame, CK_RV rv) noexcept {
  // Restored before the line is built, so the depth is right even if that throws, and set from the
  // frame instead of counted down, so it does not depend on what nested calls left behind.
  depth = frame->depth;
  try {
    Emit(frame->depth, ReturnLine(*frame, rv));
  } catch (...) {
  }
}

} // namespace kavu::p11::trace
