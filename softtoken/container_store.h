// SPDX-License-Identifier: Apache-2.0
// Containers: each application's holders of one signing and one encryption key pair and of the
// certificate that belongs to each pair. The container family owns the tables; the key,
// signature, cipher and session-key families reach a container through these calls.
//
// Every command on a container starts its data with the four-byte container address:
// application id, container id, two bytes each, least significant byte first (the encoding the
// token uses when it hands an identifier out). Container ids are unique on the token.
//
// Using it from another family (in a handler; one that writes must be Access::kMutating so
// that the store changes share the command's transaction):
//
//     ContainerLookup found = ContainerInData(ctx, command.data);
//     if (!found) return Response::Error(found.status);
//     const ContainerRow& container = found.container;
//     if (!UserPinVerified(ctx, container)) return Response::Error(status::kNotLoggedIn);
//     PKey pair = ContainerKeyPair(ctx.store(), container, KeyUsage::kSignature);
//     if (!pair) return Response::Error(status::kNoKeyPair);
//     ...
//     SetContainerKeyPair(ctx.store(), container, KeyUsage::kEncryption, newPair.get());
//
// Deleting a container removes its key pairs and certificates; deleting its application
// removes its containers.
#pragma once

#include "application_commands.h"
#include "firmware.h"

#include <cstdint>
#include <memory>
#include <openssl/types.h>
#include <optional>
#include <span>

namespace kavu::softtoken {

namespace status {
inline constexpr std::uint16_t kInvalidHandle = 0x0005; // no container at that address
inline constexpr std::uint16_t kNoKeyPair = 0x001B;     // the pair is not there
inline constexpr std::uint16_t kCertNotFound = 0x001C;  // no certificate of that usage
} // namespace status

inline constexpr std::size_t kContainerAddressSize = 4;

// Container types as the token reports them.
inline constexpr std::uint32_t kContainerEmpty = 0;
inline constexpr std::uint32_t kContainerRsa = 1;
inline constexpr std::uint32_t kContainerEcc = 2;

struct ContainerAddress {
  std::uint16_t applicationId = 0;
  std::uint16_t containerId = 0;
};

// The signing pair (and signature certificate) or the encryption pair (and its certificate).
enum class KeyUsage : std::uint8_t { kSignature = 0, kEncryption = 1 };

struct ContainerRow {
  std::uint16_t applicationId = 0;
  std::uint16_t containerId = 0;
  Bytes name{};
  std::uint32_t type = kContainerEmpty;
};

struct PKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The address at the start of command data, or nothing when the data are shorter than four bytes.
std::optional<ContainerAddress> ContainerAddressInData(std::span<const std::uint8_t> data);

// The container at exactly this address (its application must match), or nothing.
std::optional<ContainerRow> FindContainer(Store& store, const ContainerAddress& address);
// The container with this id, whatever its application (the type query carries the id alone).
std::optional<ContainerRow> FindContainerById(Store& store, std::uint16_t containerId);

// The container addressed by the first four bytes of command data, or the status to refuse the
// command with: kDataLength when the data are too short, kInvalidHandle when no container of
// that application has that id.
struct ContainerLookup {
  std::uint16_t status = status::kOk;
  ContainerRow container{};
  explicit operator bool() const { return status == status::kOk; }
};
ContainerLookup ContainerInData(Context& ctx, std::span<const std::uint8_t> data);

// Whether the user PIN of the container's application is verified (private-key use needs it).
bool UserPinVerified(Context& ctx, const ContainerRow& container);

void SetContainerType(Store& store, const ContainerRow& container, std::uint32_t type);
// kContainerRsa for an RSA key, kContainerEcc for an SM2 or other EC key, else kContainerEmpty.
std::uint32_t ContainerTypeOfKey(const EVP_PKEY* key);

// The key pair of that usage (private and public parts), or nullptr when there is none.
PKey ContainerKeyPair(Store& store, const ContainerRow& container, KeyUsage usage);
bool HasContainerKeyPair(Store& store, const ContainerRow& container, KeyUsage usage);
// Stores (or replaces) the pair, kept as DER, and sets the container's type to the pair's
// (ContainerTypeOfKey). The key must hold its private part. Throws StoreError when OpenSSL
// cannot encode it.
void SetContainerKeyPair(Store& store, const ContainerRow& container, KeyUsage usage,
                         const EVP_PKEY* key);

// The certificate of that usage, or nothing.
std::optional<Bytes> ContainerCertificate(Store& store, const ContainerRow& container,
                                          KeyUsage usage);
void SetContainerCertificate(Store& store, const ContainerRow& container, KeyUsage usage,
                             std::span<const std::uint8_t> certificate);
// Removes the certificate of that usage; false when there was none.
bool RemoveContainerCertificate(Store& store, const ContainerRow& container, KeyUsage usage);

} // namespace kavu::softtoken
