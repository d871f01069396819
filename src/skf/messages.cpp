// SPDX-License-Identifier: Apache-2.0
// KAVU_GetErrorString: the fixed message text of a result code, in GBK (code page 936) whatever
// the system's language.
#include "frame/frame.h"
#include "skf.h"

#include <cstring>

namespace {

struct Message {
  ULONG code;
  const char* text; // GBK bytes, NUL-terminated, at most 20 bytes
};

// Codes without an entry (SAR_NOTSUPPORTYETERR, SAR_HASHERR, the library's own codes and every
// status-derived result) get the default text.
constexpr Message kMessages[] = {
    {0x00000000, "\xC3\xFC\xC1\xEE\xB3\xC9\xB9\xA6!"},                 // SAR_OK
    {0x0A000001, "\xC3\xFC\xC1\xEE\xCA\xA7\xB0\xDC!"},                 // SAR_FAIL
    {0x0A000002, "\xD2\xEC\xB3\xA3\xB4\xED\xCE\xF3!"},                 // SAR_UNKNOWNERR
    {0x0A000004, "\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\xB7\xFE\xCE\xF1!"}, // SAR_FILEERR
    {0x0A000005, "\xCE\xDE\xD0\xA7\xB5\xC4\xBE\xE4\xB1\xFA!"},         // SAR_INVALIDHANDLEERR
    {0x0A000006, "\xCE\xDE\xD0\xA7\xB5\xC4\xB2\xCE\xCA\xFD!"},         // SAR_INVALIDPARAMERR
    {0x0A000007, "\xB6\xC1\xCE\xC4\xBC\xFE\xB4\xED\xCE\xF3!"},         // SAR_READFILEERR
    {0x0A000008, "\xD0\xB4\xCE\xC4\xBC\xFE\xB4\xED\xCE\xF3!"},         // SAR_WRITEFILEERR
    {0x0A000009, "\xC3\xFB\xB3\xC6\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3!"}, // SAR_NAMELENERR
    {0x0A00000A, "\xC3\xDC\xD4\xBF\xD3\xC3\xCD\xBE\xB4\xED\xCE\xF3!"}, // SAR_KEYUSAGEERR
    {0x0A00000B, "\xC4\xA3\xB5\xC4\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3!"}, // SAR_MODULUSLENERR
    {0x0A00000C, "\xCE\xB4\xB3\xF5\xCA\xBC\xBB\xAF!"},                 // SAR_NOTINITIALIZEERR
    {0x0A00000D, "\xB6\xD4\xCF\xF3\xB4\xED\xCE\xF3!"},                 // SAR_OBJERR
    {0x0A00000E, "\xC4\xDA\xB4\xE6\xB4\xED\xCE\xF3!"},                 // SAR_MEMORYERR
    {0x0A00000F, "\xB3\xAC\xCA\xB1!"},                                 // SAR_TIMEOUTERR
    {0x0A000010,
     "\xCA\xE4\xC8\xEB\xCA\xFD\xBE\xDD\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3"},      // SAR_INDATALENERR
    {0x0A000011, "\xCA\xE4\xC8\xEB\xCA\xFD\xBE\xDD\xB4\xED\xCE\xF3!"},         // SAR_INDATAERR
    {0x0A000012, "\xC9\xFA\xB3\xC9\xCB\xE6\xBB\xFA\xCA\xFD\xB4\xED\xCE\xF3!"}, // SAR_GENRANDERR
    {0x0A000013, "HASH\xB6\xD4\xCF\xF3\xB4\xED\xCE\xF3!"},                     // SAR_HASHOBJERR
    {0x0A000015, "\xC9\xFA\xB3\xC9RSA\xC3\xDC\xD4\xBF\xB4\xED\xCE\xF3!"},      // SAR_GENRSAKEYERR
    {0x0A000016, "RSA\xC3\xDC\xD4\xBF\xC4\xA3\xB3\xA4\xB4\xED\xCE\xF3!"}, // SAR_RSAMODULUSLENERR
    {0x0A000017,
     "CSP\xB7\xFE\xCE\xF1\xB5\xBC\xC8\xEB\xB9\xAB\xD4\xBF\xB4\xED\xCE\xF3!"}, // SAR_CSPIMPRTPUBKEYERR
    {0x0A000018, "RSA\xBC\xD3\xC3\xDC\xB4\xED\xCE\xF3!"},                     // SAR_RSAENCERR
    {0x0A000019, "RSA\xBD\xE2\xC3\xDC\xB4\xED\xCE\xF3!"},                     // SAR_RSADECERR
    {0x0A00001A, "HASH\xD6\xB5\xB2\xBB\xCF\xE0\xB5\xC8!"},                    // SAR_HASHNOTEQUALERR
    {0x0A00001B, "\xC3\xDC\xD4\xBF\xCE\xB4\xB7\xA2\xCF\xD6!"},                // SAR_KEYNOTFOUNTERR
    {0x0A00001C, "\xD6\xA4\xCA\xE9\xCE\xB4\xB7\xA2\xCF\xD6!"},                // SAR_CERTNOTFOUNTERR
    {0x0A00001D, "\xB6\xD4\xCF\xF3\xCE\xB4\xB5\xBC\xB3\xF6!"},                // SAR_NOTEXPORTERR
    {0x0A00001E,
     "\xBD\xE2\xC3\xDC\xCA\xB1\xD7\xF6\xB2\xB9\xB6\xA1\xB4\xED\xCE\xF3!"}, // SAR_DECRYPTPADERR
    {0x0A00001F, "MAC\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3!"},                  // SAR_MACLENERR
    {0x0A000020, "\xBB\xBA\xB3\xE5\xC7\xF8\xB2\xBB\xD7\xE3!"},             // SAR_BUFFER_TOO_SMALL
    {0x0A000021, "\xC3\xDC\xD4\xBF\xC0\xE0\xD0\xCD\xB4\xED\xCE\xF3!"},     // SAR_KEYINFOTYPEERR
    {0x0A000022, "\xCE\xDE\xCA\xC2\xBC\xFE\xB4\xED\xCE\xF3!"},             // SAR_NOT_EVENTERR
    {0x0A000023, "\xC9\xE8\xB1\xB8\xD2\xD1\xD2\xC6\xB3\xFD!"},             // SAR_DEVICE_REMOVED
    {0x0A000024, "PIN\xB2\xBB\xD5\xFD\xC8\xB7!"},                          // SAR_PIN_INCORRECT
    {0x0A000025, "PIN\xB1\xBB\xCB\xF8\xCB\xC0!"},                          // SAR_PIN_LOCKED
    {0x0A000026, "PIN\xCE\xDE\xD0\xA7!"},                                  // SAR_PIN_INVALID
    {0x0A000027, "PIN\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3!"},                  // SAR_PIN_LEN_RANGE
    {0x0A000028, "\xD3\xC3\xBB\xA7\xD2\xD1\xBE\xAD\xB5\xC7\xC2\xBD!"}, // SAR_USER_ALREADY_LOGGED_IN
    {0x0A000029, "\xC3\xBB\xD3\xD0\xB3\xF5\xCA\xBC\xBB\xAF\xD3\xC3\xBB\xA7\xBF\xDA\xC1\xEE"
                 "!"},                                    // SAR_USER_PIN_NOT_INITIALIZED
    {0x0A00002A, "PIN\xC0\xE0\xD0\xCD\xB4\xED\xCE\xF3!"}, // SAR_USER_TYPE_INVALID
    {0x0A00002B,
     "\xD3\xA6\xD3\xC3\xC3\xFB\xB3\xC6\xCE\xDE\xD0\xA7!"}, // SAR_APPLICATION_NAME_INVALID
    {0x0A00002C, "\xD3\xA6\xD3\xC3\xD2\xD1\xBE\xAD\xB4\xE6\xD4\xDA!"}, // SAR_APPLICATION_EXISTS
    {0x0A00002D, "\xD3\xC3\xBB\xA7\xC3\xBB\xD3\xD0\xB5\xC7\xC2\xBC!"}, // SAR_USER_NOT_LOGGED_IN
    {0x0A00002E, "\xD3\xA6\xD3\xC3\xB2\xBB\xB4\xE6\xD4\xDA!"},         // SAR_APPLICATION_NOT_EXISTS
    {0x0A00002F, "\xCE\xC4\xBC\xFE\xD2\xD1\xBE\xAD\xB4\xE6\xD4\xDA!"}, // SAR_FILE_ALREADY_EXIST
    {0x0A000030, "\xBF\xD5\xBC\xE4\xB2\xBB\xD7\xE3!"},                 // SAR_NO_ROOM
    {0x0A000031, "\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA!"},         // SAR_FILE_NOT_EXIST
};

constexpr char kDefaultText[] = "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"; // "unknown error"

// The caller's buffer holds at least this many bytes.
constexpr std::size_t kTextCapacity = 64;

const char* MessageText(ULONG code) {
  for (const Message& m : kMessages) {
    if (m.code == code) return m.text; // exact match: no bits are masked
  }
  return kDefaultText;
}

} // namespace

extern "C" ULONG DEVAPI KAVU_GetErrorString(ULONG ulCode, CHAR* szText) {
  KAVU_TRACE_EXPORT(KAVU_GetErrorString, ulCode, szText);
  return kavu::frame::RunExport([&]() -> ULONG {
    // The export has no argument message of its own; a missing buffer is only refused.
    if (szText == nullptr) return SAR_INVALIDPARAMERR;
    kavu::frame::MutexHold hold;
    if (!hold) return SAR_MUTEX_FAILED;
    const char* text = MessageText(ulCode);
    // The text and its NUL; the bytes behind it stay as the caller left them.
    std::size_t size = std::strlen(text) + 1;
    if (size > kTextCapacity) size = kTextCapacity;
    std::memcpy(szText, text, size);
    szText[size - 1] = '\0';
    return SAR_OK;
  });
}
