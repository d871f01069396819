// SPDX-License-Identifier: Apache-2.0
// OpenSSL-side helpers the end-to-end tests share: owned keys, SM4 and public-key encryption, and
// the conversion of OpenSSL's SM2 ciphertext into a cipher blob.
#pragma once

#include "frame/bytes.h"

#include <cstdint>
#include <memory>
#include <openssl/evp.h>

namespace kavu::test {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// OpenSSL's public-key encryption of `plain` under `key` with the key's default padding.
Bytes OpenSslEncrypt(EVP_PKEY* key, const Bytes& plain);

// OpenSSL's SM4-ECB encryption of `in` under the 16 bytes at `key`; with `padding` it pads as
// PKCS #7, without it `in` must be whole blocks.
Bytes Sm4EcbEncrypt(const std::uint8_t* key, const Bytes& in, bool padding = false);

// OpenSSL's SM4 (ECB, or CBC from `iv`) of `in` under the 16 bytes of `key`, padded as PKCS #7
// (the host's padding) when asked.
Bytes Sm4Reference(bool cbc, const std::uint8_t* key, const std::uint8_t* iv, const Bytes& in,
                   bool padding);

// A cipher blob with room for the cipher, filled from OpenSSL's SM2 ciphertext (DER).
Bytes BlobOfDer(const Bytes& der);

} // namespace kavu::test
