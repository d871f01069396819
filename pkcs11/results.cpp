// SPDX-License-Identifier: Apache-2.0
// One table for every SKF result the module passes on.
#include "results.h"

#include <iterator>

namespace kavu::p11 {
namespace {

// Translates SKF status codes into PKCS #11 return values through a table of pairs searched from
// the top, and picks out the codes that call for a check on the device. Both functions keep no
// state and look at the code alone.
struct Mapping {
  ULONG sar;
  CK_RV rv;
};

constexpr Mapping kMappings[] = {
    {SAR_OK, CKR_OK},
    {SAR_PIN_INCORRECT, CKR_PIN_INCORRECT},
    {SAR_PIN_LOCKED, CKR_PIN_LOCKED},
    {SAR_PIN_INVALID, CKR_PIN_INVALID},
    {SAR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE},
    {SAR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
    {SAR_USER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN},
    {SAR_USER_PIN_NOT_INITIALIZED, CKR_USER_PIN_NOT_INITIALIZED},
    {SAR_USER_TYPE_INVALID, CKR_USER_TYPE_INVALID},
    {SAR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    {SAR_MEMORYERR, CKR_HOST_MEMORY},
    {SAR_NO_ROOM, CKR_DEVICE_MEMORY},
    {SAR_INDATALENERR, CKR_DATA_LEN_RANGE},
    {SAR_INDATAERR, CKR_DATA_INVALID},
    {SAR_KEYUSAGEERR, CKR_KEY_FUNCTION_NOT_PERMITTED},
    {SAR_MODULUSLENERR, CKR_KEY_SIZE_RANGE},
    {SAR_RSAMODULUSLENERR, CKR_KEY_SIZE_RANGE},
    {SAR_NAMELENERR, CKR_ATTRIBUTE_VALUE_INVALID},
    {SAR_FILE_ALREADY_EXIST, CKR_ATTRIBUTE_VALUE_INVALID},
    {SAR_APPLICATION_EXISTS, CKR_ATTRIBUTE_VALUE_INVALID},
    {SAR_GENRANDERR, CKR_DEVICE_ERROR},
};

} // namespace

// A code without a row, such as SAR_TIMEOUTERR, runs through the whole scan and ends as
// CKR_DEVICE_ERROR.
CK_RV FromSar(ULONG sar) {
  for (const Mapping& m : kMappings) {
    if (m.sar == sar) return m.rv;
  }
  return CKR_DEVICE_ERROR;
}

// Of these five only SAR_DEVICE_REMOVED has its own row in the table; the other four come out of
// FromSar as CKR_DEVICE_ERROR, so this test needs the SKF code, not the translated value.
bool MayBeRemoved(ULONG sar) {
  // The library reports a failed transport as SAR_NOTSUPPORTYETERR.
  return sar == SAR_NOTSUPPORTYETERR || sar == SAR_DEVICE_REMOVED || sar == SAR_FAIL ||
         sar == SAR_TIMEOUTERR || sar == SAR_UNKNOWNERR;
}

} // namespace kavu::p11
