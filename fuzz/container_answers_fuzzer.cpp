// SPDX-License-Identifier: Apache-2.0
// Hostile token answers for containers and certificates: create, open, list, type, delete,
// certificates in and out in chunks, public keys out. See fuzz_support.h for the input.
#include "fuzz_support.h"

#include <vector>

namespace {

using kavu::fuzz::Action;
using kavu::fuzz::Bytes;
using kavu::fuzz::Session;

const Action kActions[] = {
    [](Session& s) { // the list of containers
      if (s.app() == nullptr) return;
      std::vector<char> names(65536);
      ULONG len = 0;
      SKF_EnumContainer(s.app(), nullptr, &len);
      len = static_cast<ULONG>(names.size());
      SKF_EnumContainer(s.app(), names.data(), &len);
    },
    [](Session& s) { // another container: create or open, type, close, perhaps delete
      if (s.app() == nullptr) return;
      std::vector<char> name = s.in().text(300);
      HCONTAINER other = nullptr;
      ULONG result = s.in().flag() ? SKF_CreateContainer(s.app(), name.data(), &other)
                                   : SKF_OpenContainer(s.app(), name.data(), &other);
      if (result == SAR_OK) {
        ULONG type = 0;
        SKF_GetContainerType(other, &type);
        SKF_CloseContainer(other);
      }
      if (s.in().flag()) SKF_DeleteContainer(s.app(), name.data());
    },
    [](Session& s) { // the session's container: type
      if (s.container() == nullptr) return;
      ULONG type = 0;
      SKF_GetContainerType(s.container(), &type);
    },
    [](Session& s) { // a certificate in, of any length up to a few chunks
      if (s.container() == nullptr) return;
      Bytes cert = s.in().bytes(5000);
      if (cert.empty()) cert.resize(s.in().u16() % 5000 + 1, 0x30);
      SKF_ImportCertificate(s.container(), s.in().flag(), cert.data(),
                            static_cast<ULONG>(cert.size()));
    },
    [](Session& s) { // a certificate out: its length first, then into a buffer of that size
      if (s.container() == nullptr) return;
      BOOL sign = s.in().flag();
      ULONG len = 0;
      if (SKF_ExportCertificate(s.container(), sign, nullptr, &len) != SAR_OK) return;
      // The token may tell a larger length the second time, and the library writes what it
      // tells: the buffer is of the largest size a length can name.
      std::vector<std::uint8_t> cert(65536);
      SKF_ExportCertificate(s.container(), sign, cert.data(), &len);
    },
    [](Session& s) { // a public key out: size first, then the blob
      if (s.container() == nullptr) return;
      BOOL sign = s.in().flag();
      ULONG len = 0;
      SKF_ExportPublicKey(s.container(), sign, nullptr, &len);
      std::vector<std::uint8_t> blob(sizeof(RSAPUBLICKEYBLOB));
      len = static_cast<ULONG>(blob.size());
      SKF_ExportPublicKey(s.container(), sign, blob.data(), &len);
    },
    [](Session& s) { // a key pair in the container, for the type and the public key
      if (s.container() == nullptr) return;
      ECCPUBLICKEYBLOB blob;
      SKF_GenECCKeyPair(s.container(), s.in().flag() ? SGD_SM2_1 : KAVU_ALG_ECC192, &blob);
    },
    [](Session& s) { // the session's container deleted and made again
      if (s.app() == nullptr) return;
      s.dropContainer();
      SKF_DeleteContainer(s.app(), const_cast<char*>("CON"));
      s.container();
    },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kavu::fuzz::RunAnswerTarget(data, size, kActions);
}
