// SPDX-License-Identifier: Apache-2.0
#include "container_store.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

namespace kavu::softtoken {
namespace {

// Least significant byte first: bytes 34 12 give 0x1234. The caller must have checked that at + 1
// is inside the data.
std::uint16_t IdAt(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

// These numbers are stored in the usage columns, so changing an enumerator's value would make
// existing rows answer for the wrong usage.
std::int64_t UsageValue(KeyUsage usage) {
  return static_cast<std::int64_t>(usage);
}

// Reads columns by position, so a query passed here must select app_id, container_id, name, type
// in that order and have stepped onto a row.
ContainerRow RowOf(Statement& q) {
  ContainerRow row;
  row.applicationId = static_cast<std::uint16_t>(q.integer(0));
  row.containerId = static_cast<std::uint16_t>(q.integer(1));
  row.name = q.blob(2);
  row.type = static_cast<std::uint32_t>(q.integer(3));
  return row;
}

// PKCS #8 DER, which keeps the curve (SM2 or secp192r1) with an EC key.
Bytes EncodePrivateKey(const EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER",
                                                        "PrivateKeyInfo", nullptr);
  unsigned char* der = nullptr;
  std::size_t length = 0;
  // OpenSSL can return a context that has no encoder for this key, so a non-null pointer alone
  // does not prove that the key can be written.
  bool ok = ctx != nullptr && OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 &&
            OSSL_ENCODER_to_data(ctx, &der, &length) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) throw StoreError("cannot encode key pair");
  Bytes out(der, der + length);
  // The encoder's buffer holds the private key, so it is wiped before release. The returned copy
  // is the caller's to wipe.
  OPENSSL_clear_free(der, length);
  return out;
}

EVP_PKEY* DecodePrivateKey(const Bytes& der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "PrivateKeyInfo", nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  // The decoder advances the pointer and reduces the length as it reads, so it gets local copies.
  const unsigned char* data = der.data();
  std::size_t length = der.size();
  bool ok = ctx != nullptr && OSSL_DECODER_from_data(ctx, &data, &length) == 1;
  OSSL_DECODER_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    throw StoreError("damaged key pair in store");
  }
  return key;
}

} // namespace

// Defined here so that the header needs just OpenSSL's forward declarations.
void PKeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

std::optional<ContainerAddress> ContainerAddressInData(std::span<const std::uint8_t> data) {
  // Covers both reads below. Data 01 00 02 00 give application 1, container 2; bytes after the
  // fourth are ignored.
  if (data.size() < kContainerAddressSize) return std::nullopt;
  return ContainerAddress{IdAt(data, 0), IdAt(data, 2)};
}

std::optional<ContainerRow> FindContainer(Store& store, const ContainerAddress& address) {
  Statement q = store.prepare("SELECT app_id, container_id, name, type FROM container"
                              " WHERE app_id = ?1 AND container_id = ?2");
  q.bind(1, std::int64_t{address.applicationId}).bind(2, std::int64_t{address.containerId});
  if (!q.step()) return std::nullopt;
  return RowOf(q);
}

std::optional<ContainerRow> FindContainerById(Store& store, std::uint16_t containerId) {
  Statement q = store.prepare(
      "SELECT app_id, container_id, name, type FROM container WHERE container_id = ?1");
  q.bind(1, std::int64_t{containerId});
  if (!q.step()) return std::nullopt;
  return RowOf(q);
}

ContainerLookup ContainerInData(Context& ctx, std::span<const std::uint8_t> data) {
  std::optional<ContainerAddress> address = ContainerAddressInData(data);
  if (!address) return ContainerLookup{status::kDataLength, {}};
  std::optional<ContainerRow> row = FindContainer(ctx.store(), *address);
  if (!row) return ContainerLookup{status::kInvalidHandle, {}};
  return ContainerLookup{status::kOk, std::move(*row)};
}

bool UserPinVerified(Context& ctx, const ContainerRow& container) {
  return PinVerified(ctx, container.applicationId, kUserPin);
}

// Updates the table, not the row passed in, whose type field keeps its old value.
void SetContainerType(Store& store, const ContainerRow& container, std::uint32_t type) {
  store.prepare("UPDATE container SET type = ?1 WHERE container_id = ?2")
      .bind(1, std::int64_t{type})
      .bind(2, std::int64_t{container.containerId})
      .run();
}

std::uint32_t ContainerTypeOfKey(const EVP_PKEY* key) {
  if (key == nullptr) return kContainerEmpty;
  if (EVP_PKEY_is_a(key, "RSA")) return kContainerRsa;
  // OpenSSL 3 reports an SM2 key as "SM2" and not as "EC", so both names are tested.
  if (EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")) return kContainerEcc;
  return kContainerEmpty;
}

PKey ContainerKeyPair(Store& store, const ContainerRow& container, KeyUsage usage) {
  Statement q =
      store.prepare("SELECT pair FROM container_key WHERE container_id = ?1 AND usage = ?2");
  q.bind(1, std::int64_t{container.containerId}).bind(2, UsageValue(usage));
  if (!q.step()) return nullptr;
  Bytes der = q.blob(0);
  PKey key(DecodePrivateKey(der));
  // The DER copy contains the private part and is not needed once the key object exists.
  OPENSSL_cleanse(der.data(), der.size());
  return key;
}

bool HasContainerKeyPair(Store& store, const ContainerRow& container, KeyUsage usage) {
  Statement q = store.prepare("SELECT 1 FROM container_key WHERE container_id = ?1 AND usage = ?2");
  q.bind(1, std::int64_t{container.containerId}).bind(2, UsageValue(usage));
  return q.step();
}

void SetContainerKeyPair(Store& store, const ContainerRow& container, KeyUsage usage,
                         const EVP_PKEY* key) {
  // Encoding comes first, so a key that cannot be encoded throws before the store is touched.
  Bytes der = EncodePrivateKey(key);
  store
      .prepare("INSERT OR REPLACE INTO container_key(container_id, usage, pair) VALUES(?1, ?2, ?3)")
      .bind(1, std::int64_t{container.containerId})
      .bind(2, UsageValue(usage))
      .bind(3, der)
      .run();
  OPENSSL_cleanse(der.data(), der.size());
  // The type follows the pair stored last: an RSA signing pair followed by an SM2 encryption pair
  // leaves kContainerEcc.
  SetContainerType(store, container, ContainerTypeOfKey(key));
}

std::optional<Bytes> ContainerCertificate(Store& store, const ContainerRow& container,
                                          KeyUsage usage) {
  Statement q =
      store.prepare("SELECT body FROM certificate WHERE container_id = ?1 AND usage = ?2");
  q.bind(1, std::int64_t{container.containerId}).bind(2, UsageValue(usage));
  if (!q.step()) return std::nullopt;
  return q.blob(0);
}

// The bytes are stored as given, without parsing, and the container's type stays as it is.
void SetContainerCertificate(Store& store, const ContainerRow& container, KeyUsage usage,
                             std::span<const std::uint8_t> certificate) {
  store.prepare("INSERT OR REPLACE INTO certificate(container_id, usage, body) VALUES(?1, ?2, ?3)")
      .bind(1, std::int64_t{container.containerId})
      .bind(2, UsageValue(usage))
      .bind(3, certificate)
      .run();
}

bool RemoveContainerCertificate(Store& store, const ContainerRow& container, KeyUsage usage) {
  if (!ContainerCertificate(store, container, usage)) return false;
  store.prepare("DELETE FROM certificate WHERE container_id = ?1 AND usage = ?2")
      .bind(1, std::int64_t{container.containerId})
      .bind(2, UsageValue(usage))
      .run();
  return true;
}

} // namespace kavu::softtoken
