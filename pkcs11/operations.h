// SPDX-License-Identifier: Apache-2.0
// The cryptographic operations a session runs: each mechanism family makes these, and the
// session's entry points drive them (feeding data, asking for lengths, delivering results).
#pragma once

#include "p11.h"

#include <memory>
#include <optional>

namespace kavu::p11 {

class Operation {
public:
  // A result may be a secret (a key a decryption brought): it is wiped when it goes.
  virtual ~Operation() {
    if (pending) OPENSSL_cleanse(pending->data(), pending->size());
  }
  // A result already computed that waits for a buffer large enough.
  std::optional<Bytes> pending;
};

// Signatures, MACs and digests: data in, one result out.
class Accumulator : public Operation {
public:
  virtual CK_RV update(ByteSpan data) = 0;
  virtual CK_RV final(Bytes* out) = 0;
  // The size of the result, or an upper bound of it.
  virtual CK_ULONG length() const = 0;
};

class Verifier : public Operation {
public:
  virtual CK_RV update(ByteSpan data) = 0;
  virtual CK_RV final(ByteSpan signature) = 0;
};

class Cipher : public Operation {
public:
  // The output of an update of `in` bytes (exact), and of the final once `more` bytes went
  // through an update (an upper bound).
  virtual CK_ULONG updateLength(CK_ULONG in) const = 0;
  virtual CK_ULONG finalLength(CK_ULONG more) const = 0;
  virtual CK_RV update(ByteSpan in, Bytes* out) = 0;
  virtual CK_RV final(Bytes* out) = 0;
};

// An operation that collects its whole input for one token call at the end, up to `limit`
// bytes (CKR_DATA_LEN_RANGE beyond).
class Collected {
public:
  explicit Collected(std::size_t limit) : limit_(limit) {}
  CK_RV add(ByteSpan data) {
    if (data.size() > limit_ - data_.size()) return CKR_DATA_LEN_RANGE;
    data_.insert(data_.end(), data.begin(), data.end());
    return CKR_OK;
  }
  const Bytes& bytes() const { return data_; }

private:
  std::size_t limit_;
  Bytes data_;
};

} // namespace kavu::p11
