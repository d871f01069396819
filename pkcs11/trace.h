// SPDX-License-Identifier: Apache-2.0
// The module's call trace: a line for every entry point's call and return, in the library's
// line format and to the same place, driven by the same two variables: KAVU_SKF_TRACE
// ("stderr" or a file path; unset: no trace) and KAVU_SKF_TRACE_LEVEL. The module's lines are
// of the "calls" level and written at both; the lines of the SKF calls it makes come from the
// library. trace_table.h says how each argument is shown and what is never shown.
//
// An entry point opts in with one line at the top of its body:
//
//   KAVU_P11_TRACE(C_Sign, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
//
// which checks at compile time that the arguments are the entry point's own, in order, and
// match its table entry in number and type. While the trace is on, that line runs the entry
// point again from within the trace, which so sees what it returns; while it is off, the line
// costs one relaxed load and a branch.
#pragma once

#include "trace_table.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kavu::p11::trace {

enum class Level : std::uint8_t {
  kUnread, // the settings have not been read yet
  kOff,
  kOn,
};

namespace detail {
// Hidden: the module reads it without going through its symbol table.
[[gnu::visibility("hidden")]] extern std::atomic<Level> level;
} // namespace detail

inline bool Quiet() {
  return detail::level.load(std::memory_order_relaxed) == Level::kOff;
}

struct Value {
  std::uint64_t number = 0;
  const void* pointer = nullptr;
};

template <class T> Value ValueOf(T v) {
  if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    return {0, reinterpret_cast<const void*>(v)};
  } else if constexpr (std::is_pointer_v<T>) {
    return {0, static_cast<const void*>(v)};
  } else {
    return {static_cast<std::uint64_t>(v), nullptr};
  }
}

struct Frame;
// The call line; nullptr when the call is not traced.
Frame* Enter(const EntryInfo& info, const Value* values, std::size_t n) noexcept;
// The return line.
void Leave(Frame* frame, CK_RV rv) noexcept;

namespace detail {
// The entry that the trace is about to run again on this thread.
extern thread_local const EntryInfo* again;
} // namespace detail

// True when this is the run the trace makes of `info`'s entry point (and it is now under way).
inline bool RunAgain(const EntryInfo& info) {
  if (detail::again != &info) return false;
  detail::again = nullptr;
  return true;
}

// Whether an argument of C++ type T can be shown as `kind`.
template <class T> constexpr bool Fits(Kind kind) {
  using U = std::remove_cv_t<T>;
  switch (kind) {
  case Kind::kNumber:
  case Kind::kUserType:
  case Kind::kMechanismType:
  case Kind::kSessionFlags:
  case Kind::kWaitFlags:
  case Kind::kInterfaceFlags:
    return std::is_same_v<U, CK_ULONG>;
  case Kind::kBool:
    return std::is_same_v<U, CK_BBOOL>;
  case Kind::kMechanism:
    return std::is_same_v<U, CK_MECHANISM_PTR>;
  case Kind::kTemplate:
  case Kind::kOutTemplate:
    return std::is_same_v<U, CK_ATTRIBUTE_PTR>;
  case Kind::kPin:
  case Kind::kLabel:
  case Kind::kText:
  case Kind::kBytes:
  case Kind::kSecret:
  case Kind::kOutBytes:
  case Kind::kOutSecret:
    return std::is_same_v<U, CK_BYTE_PTR>;
  case Kind::kVersion:
    return std::is_same_v<U, CK_VERSION_PTR>;
  case Kind::kInitArgs:
    return std::is_same_v<U, CK_VOID_PTR>;
  case Kind::kPointer:
    return std::is_pointer_v<U>;
  case Kind::kOutNumber:
  case Kind::kInOutNumber:
  case Kind::kOutNumbers:
  case Kind::kOutMechanisms:
    return std::is_same_v<U, CK_ULONG_PTR>;
  case Kind::kOutInfo:
    return std::is_same_v<U, CK_INFO_PTR>;
  case Kind::kOutSlotInfo:
    return std::is_same_v<U, CK_SLOT_INFO_PTR>;
  case Kind::kOutTokenInfo:
    return std::is_same_v<U, CK_TOKEN_INFO_PTR>;
  case Kind::kOutSessionInfo:
    return std::is_same_v<U, CK_SESSION_INFO_PTR>;
  case Kind::kOutMechanismInfo:
    return std::is_same_v<U, CK_MECHANISM_INFO_PTR>;
  case Kind::kOutFunctionList:
    return std::is_same_v<U, CK_FUNCTION_LIST_PTR_PTR>;
  case Kind::kOutInterface:
    return std::is_same_v<U, CK_INTERFACE_PTR_PTR>;
  case Kind::kOutInterfaces:
    return std::is_same_v<U, CK_INTERFACE_PTR>;
  }
  return false;
}

// Every counted argument names an argument holding a number; secrets have their label.
constexpr bool Complete(const EntryInfo& info) {
  for (const Arg& a : info.args) {
    const bool counted = a.kind == Kind::kTemplate || a.kind == Kind::kOutTemplate ||
                         a.kind == Kind::kPin || a.kind == Kind::kBytes ||
                         a.kind == Kind::kSecret || a.kind == Kind::kOutBytes ||
                         a.kind == Kind::kOutSecret || a.kind == Kind::kOutNumbers ||
                         a.kind == Kind::kOutMechanisms || a.kind == Kind::kOutInterfaces;
    if (counted != (a.length != nullptr)) return false;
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
    const bool secret =
        a.kind == Kind::kPin || a.kind == Kind::kSecret || a.kind == Kind::kOutSecret;
    if (secret && a.label == nullptr) return false;
  }
  return true;
}

template <const EntryInfo& E, class... P, std::size_t... I>
constexpr bool AllFit(std::index_sequence<I...>) {
  return (Fits<P>(E.args[I].kind) && ...);
}

// The call line, the entry point run again, the return line.
template <const EntryInfo& E, class... P, class... A>
[[gnu::noinline, gnu::cold]] CK_RV Traced(CK_RV (*entry)(P...), const A&... args) noexcept {
  static_assert(sizeof...(A) == sizeof...(P), "an entry point's trace line omits arguments");
  static_assert(
      (std::is_same_v<A, P> && ...),
      "an entry point's trace line gives other arguments than its own, or in another order");
  static_assert(sizeof...(P) == E.args.size(), "the trace table lists another number of arguments");
  static_assert(AllFit<E, P...>(std::index_sequence_for<P...>{}),
                "an argument's type does not fit its kind in the trace table");
  static_assert(Complete(E), "a trace table entry lacks a count or a label");
  const Value values[sizeof...(A) + 1] = {ValueOf(args)..., Value{}};
  Frame* frame = Enter(E, values, sizeof...(A));
  detail::again = &E;
  const CK_RV rv = entry(args...);
  detail::again = nullptr;
  if (frame != nullptr) Leave(frame, rv);
  return rv;
}

} // namespace kavu::p11::trace

#define KAVU_P11_TRACE(fn, ...)                                                                    \
  if (!::kavu::p11::trace::Quiet() &&                                                              \
      !::kavu::p11::trace::RunAgain(::kavu::p11::trace::traced::fn)) [[unlikely]]                  \
  return ::kavu::p11::trace::Traced<::kavu::p11::trace::traced::fn>(fn __VA_OPT__(, ) __VA_ARGS__)
