// SPDX-License-Identifier: Apache-2.0
// What every file of the module shares: the PKCS #11 header (Debian's p11-kit one, version
// 2.40), the few 3.0 definitions it lacks, the vendor identifiers, and byte strings.
#pragma once

#include "kavu_pkcs11.h"

#include <cstdint>
#include <cstring>
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>
#include <span>
#include <string>
#include <vector>

// PKCS #11 3.0 interfaces, for headers that stop at 2.40.
#ifndef CKF_INTERFACE_FORK_SAFE
typedef struct CK_INTERFACE {
  CK_CHAR* pInterfaceName;
  CK_VOID_PTR pFunctionList;
  CK_FLAGS flags;
} CK_INTERFACE;
typedef CK_INTERFACE* CK_INTERFACE_PTR;
typedef CK_INTERFACE_PTR* CK_INTERFACE_PTR_PTR;
#define CKF_INTERFACE_FORK_SAFE 0x00000001UL
#endif

extern "C" {
CK_RV C_GetInterfaceList(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount);
CK_RV C_GetInterface(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                     CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags);
}

namespace kavu::p11 {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Bytes that held a secret (a PIN, a key value): wiped when they go.
class Secret {
public:
  Secret() = default;
  explicit Secret(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~Secret() { clear(); }

  void clear() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  void assign(ByteSpan bytes) {
    clear();
    bytes_.assign(bytes.begin(), bytes.end());
  }
  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  ByteSpan span() const { return bytes_; }
  // A NUL-terminated copy for the SKF calls that take text; the caller wipes it.
  std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
  std::vector<std::uint8_t> bytes_;
};

// Wipes a std::string that held a PIN.
inline void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

inline ByteSpan SpanOf(const void* p, std::size_t n) {
  return n == 0 ? ByteSpan{} : ByteSpan(static_cast<const std::uint8_t*>(p), n);
}

// A blank-padded PKCS #11 text field from `text`, cut at a character boundary and with bytes
// that are not UTF-8 replaced by '?'.
void PadField(CK_UTF8CHAR* field, std::size_t size, std::string_view text);

// The text of a fixed SKF field: up to its first NUL, at most `size` bytes.
std::string FieldText(const char* field, std::size_t size);

} // namespace kavu::p11
