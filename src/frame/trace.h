// SPDX-License-Identifier: Apache-2.0
// The call trace for people debugging a client or a token: one line for every export's call
// and return and, at the apdu level, for every token command and its answer, written where
// KAVU_SKF_TRACE says ("stderr", "debug" or a file path; unset: no trace). KAVU_SKF_TRACE_LEVEL
// is "calls" or "apdu" (the default). trace_table.h says how each argument and command is shown
// and what is never shown.
//
// An export opts in with one line at the top of its body:
//
//   KAVU_TRACE_EXPORT(SKF_ConnectDev, szName, phDev);
//
// which checks at compile time that the arguments match the export's table entry in number and
// type. While the trace is off, that line and each exchange cost one relaxed load and a branch.
#pragma once

#include "frame/trace_table.h"
#include "platform/platform.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kavu::frame::trace {

enum class Level : std::uint8_t {
  kUnread, // the settings have not been read yet
  kOff,
  kCalls, // exports only
  kApdu,  // exports, commands and answers
};

namespace detail {
extern std::atomic<Level> level;
} // namespace detail

// True while the trace is off: the only test the hot path makes.
inline bool Quiet() {
  return detail::level.load(std::memory_order_relaxed) == Level::kOff;
}

// The level in force; the first call reads the settings through the platform in force.
Level CurrentLevel();

// Reads the settings again and starts afresh: handle ids from 1, the opening line again. For
// tests, which install a platform with other settings; not safe while exports run.
void Reload();

// An argument as the export received it: a pointer, a number, or the address of a structure
// passed by value.
struct Value {
  std::uint64_t number = 0;
  const void* pointer = nullptr;
};

template <class T> Value ValueOf(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return {0, static_cast<const void*>(value)};
  } else if constexpr (std::is_integral_v<T>) {
    return {static_cast<std::uint64_t>(value), nullptr};
  } else {
    return {0, &value};
  }
}

struct Frame;
// The return line of a traced call.
void Leave(Frame* frame) noexcept;

// One traced export call: the call line when made, the return line when it goes out of scope.
class ExportTrace {
public:
  ExportTrace() = default;
  explicit ExportTrace(Frame* frame) : frame_(frame) {}
  ~ExportTrace() {
    if (frame_ != nullptr) [[unlikely]]
      Leave(frame_);
  }
  ExportTrace(const ExportTrace&) = delete;
  ExportTrace& operator=(const ExportTrace&) = delete;

private:
  Frame* frame_ = nullptr;
};

// The traced side of the calls above; nullptr when the call is not traced.
Frame* Enter(const ExportInfo& info, const Value* values, std::size_t count) noexcept;
// The value the innermost traced export of this thread returns (called by RunExport).
void Returned(std::uint32_t result) noexcept;

// Whether an argument of C++ type T can be shown as `kind`.
template <class T> constexpr bool Fits(Kind kind) {
  using U = std::remove_cv_t<T>;
  switch (kind) {
  case Kind::kHandle:
  case Kind::kClose:
    return std::is_same_v<U, void*>;
  case Kind::kNumber:
  case Kind::kHex:
  case Kind::kLetter:
  case Kind::kResult:
  case Kind::kAlgorithm:
  case Kind::kPinType:
  case Kind::kRights:
  case Kind::kBool:
    return std::is_integral_v<U>;
  case Kind::kText:
  case Kind::kPin:
  case Kind::kOutText:
  case Kind::kOutNames:
    return std::is_same_v<U, char*>;
  case Kind::kBytes:
  case Kind::kSecret:
  case Kind::kCommand:
  case Kind::kOutBytes:
  case Kind::kOutSecret:
  case Kind::kOutAnswer:
    return std::is_same_v<U, BYTE*>;
  case Kind::kUnused:
    return std::is_pointer_v<U>;
  case Kind::kCipherParam:
    return std::is_same_v<U, BLOCKCIPHERPARAM> || std::is_same_v<U, BLOCKCIPHERPARAM*>;
  case Kind::kRsaPublic:
  case Kind::kOutRsaPublic:
    return std::is_same_v<U, RSAPUBLICKEYBLOB*>;
  case Kind::kRsaPrivate:
  case Kind::kOutRsaPrivate:
    return std::is_same_v<U, RSAPRIVATEKEYBLOB*>;
  case Kind::kEccPublic:
  case Kind::kOutEccPublic:
    return std::is_same_v<U, ECCPUBLICKEYBLOB*>;
  case Kind::kEccPrivate:
  case Kind::kOutEccPrivate:
    return std::is_same_v<U, ECCPRIVATEKEYBLOB*>;
  case Kind::kEccSignature:
  case Kind::kOutEccSignature:
    return std::is_same_v<U, ECCSIGNATUREBLOB*>;
  case Kind::kEccCipher:
  case Kind::kOutEccCipher:
  case Kind::kOutWrappedKey:
    return std::is_same_v<U, ECCCIPHERBLOB*>;
  case Kind::kEnvelopedKey:
    return std::is_same_v<U, ENVELOPEDKEYBLOB*>;
  case Kind::kOutNumber:
  case Kind::kInOutNumber:
  case Kind::kOutLetters:
    return std::is_same_v<U, ULONG*>;
  case Kind::kOutBool:
    return std::is_same_v<U, BOOL*>;
  case Kind::kOutHandle:
    return std::is_same_v<U, void**>;
  case Kind::kOutDevInfo:
    return std::is_same_v<U, DEVINFO*>;
  case Kind::kOutFileInfo:
    return std::is_same_v<U, FILEATTRIBUTE*>;
  }
  return false;
}

// Every byte argument has its count: a fixed size, or an argument of that name holding a
// number. Secrets and new handles have their label.
constexpr bool Complete(const ExportInfo& info) {
  for (const Arg& a : info.args) {
    const bool counted = a.kind == Kind::kBytes || a.kind == Kind::kSecret ||
                         a.kind == Kind::kCommand || a.kind == Kind::kOutBytes ||
                         a.kind == Kind::kOutSecret || a.kind == Kind::kOutNames ||
                         a.kind == Kind::kOutAnswer;
    if (counted && a.length == nullptr && a.size == 0) return false;
    if (a.length != nullptr) {
      bool found = false;
      for (const Arg& b : info.args) {
        if (std::string_view(b.name) == a.length) {
          found =
              b.kind == Kind::kNumber || b.kind == Kind::kOutNumber || b.kind == Kind::kInOutNumber;
        }
      }
      if (!found) return false;
    }
    const bool labelled = a.kind == Kind::kSecret || a.kind == Kind::kOutSecret ||
                          a.kind == Kind::kOutHandle || a.kind == Kind::kOutWrappedKey;
    if (labelled && a.label == nullptr) return false;
  }
  return true;
}

template <const ExportInfo& E, class... A, std::size_t... I>
constexpr bool AllFit(std::index_sequence<I...>) {
  return (Fits<A>(E.args[I].kind) && ...);
}

template <const ExportInfo& E, class... A>
[[nodiscard]] inline ExportTrace TraceExport(const A&... args) noexcept {
  static_assert(sizeof...(A) == E.args.size(), "the trace table lists another number of arguments");
  static_assert(AllFit<E, A...>(std::index_sequence_for<A...>{}),
                "an argument's type does not fit its kind in the trace table");
  static_assert(Complete(E), "a trace table entry lacks a count or a label");
  if (Quiet()) [[likely]]
    return ExportTrace();
  const Value values[sizeof...(A) + 1] = {ValueOf(args)..., Value{}};
  return ExportTrace(Enter(E, values, sizeof...(A)));
}

#define KAVU_TRACE_EXPORT(fn, ...)                                                                 \
  const ::kavu::frame::trace::ExportTrace kavuExportTrace =                                        \
      ::kavu::frame::trace::TraceExport<::kavu::frame::trace::traced::fn>(__VA_ARGS__)

// --- the apdu level ---

struct Carriage {
  bool traced = false;
  std::uint8_t cla = 0, ins = 0, p2 = 0;
  std::uint64_t startMicros = 0;
  const char* secretAnswer = nullptr; // the export's secretAnswers
};

Carriage CommandLine(const std::array<std::uint8_t, 8>& header, std::span<const std::uint8_t> data,
                     bool relay, platform::DriveHandle drive) noexcept;
void AnswerLine(const Carriage& carriage, std::uint32_t result,
                std::span<const std::uint8_t> received) noexcept;

// A command as it goes out (`header` and `data` as sent, sealed or not), `relay` when it goes
// through the relay, `drive` the handle (or relay number) it goes to.
inline Carriage CommandSent(const std::array<std::uint8_t, 8>& header,
                            std::span<const std::uint8_t> data, bool relay,
                            platform::DriveHandle drive) noexcept {
  if (Quiet()) [[likely]]
    return Carriage();
  return CommandLine(header, data, relay, drive);
}

// Its answer as it came back (status and data), or the transport's failure in `result`.
inline void AnswerReceived(const Carriage& carriage, std::uint32_t result,
                           std::span<const std::uint8_t> received) noexcept {
  if (carriage.traced) [[unlikely]]
    AnswerLine(carriage, result, received);
}

} // namespace kavu::frame::trace
