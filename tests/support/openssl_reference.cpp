// SPDX-License-Identifier: Apache-2.0
#include "openssl_reference.h"

#include "skf.h"

#include <cstring>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>

namespace kavu::test {

// Computes reference ciphertexts with OpenSSL and repacks an SM2 ciphertext as an ECCCIPHERBLOB.
// With an SM2 key, OpenSslEncrypt yields the DER that BlobOfDer takes apart, while both SM4
// helpers end in Sm4Reference. Results are returned by value, and each function frees the OpenSSL
// objects it creates.
Bytes OpenSslEncrypt(EVP_PKEY* key, const Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  std::size_t size = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &size, plain.data(), plain.size());
  Bytes out(size);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &size, plain.data(), plain.size()), 1);
  // The first call gives only an upper bound; the second sets the real size, which can be smaller.
  out.resize(size);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

Bytes Sm4Reference(bool cbc, const std::uint8_t* key, const std::uint8_t* iv, const Bytes& in,
                   bool padding) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // PKCS #7 adds 1 to 16 bytes, a full block when the input is already whole: 32 bytes become 48.
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key, cbc ? iv : nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

Bytes Sm4EcbEncrypt(const std::uint8_t* key, const Bytes& in, bool padding) {
  return Sm4Reference(false, key, nullptr, in, padding);
}

Bytes BlobOfDer(const Bytes& der) {
  const unsigned char* p = der.data();
  STACK_OF(ASN1_TYPE)* items = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_EQ(sk_ASN1_TYPE_num(items), 4);
  // The sequence holds x, y, the hash and the cipher, in that order. The pointer refers into
  // items, which is therefore freed last.
  ASN1_OCTET_STRING* cipher = sk_ASN1_TYPE_value(items, 3)->value.octet_string;
  Bytes out(sizeof(ECCCIPHERBLOB) + ASN1_STRING_length(cipher), 0);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(out.data());
  for (int i = 0; i < 2; ++i) {
    BIGNUM* v = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(items, i)->value.integer, nullptr);
    // Each 32-byte coordinate sits at the end of its field, behind 32 zero bytes. The padded
    // conversion restores leading zeros that a DER integer leaves out.
    BN_bn2binpad(v, (i == 0 ? blob->XCoordinate : blob->YCoordinate) + 32, 32);
    BN_free(v);
  }
  std::memcpy(blob->HASH, ASN1_STRING_get0_data(sk_ASN1_TYPE_value(items, 2)->value.octet_string),
              32);
  blob->CipherLen = static_cast<ULONG>(ASN1_STRING_length(cipher));
  std::memcpy(blob->Cipher, ASN1_STRING_get0_data(cipher), blob->CipherLen);
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  return out;
}

} // namespace kavu::test
