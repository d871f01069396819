/* SPDX-License-Identifier: Apache-2.0 */
/*
 * kavu-skf: the GM/T 0016 smart cryptographic token interface (SKF) for Kavu USB tokens.
 *
 * Types, packed structures, result codes, algorithm identifiers and the exported functions,
 * standard and vendor. Usable from C (C99 or later) and C++.
 */
#ifndef KAVU_SKF_H
#define KAVU_SKF_H

/* Release of this header and of the library; the build takes its version from these lines, and
 * the library's soname (libkavuskf.so.N) follows the major number. */
#define KAVU_SKF_VERSION_MAJOR 0
#define KAVU_SKF_VERSION_MINOR 2
#define KAVU_SKF_VERSION_PATCH 0
/* Repeats the three numbers above as text. Nothing in this header ties the two together, so a
   release must change the string and the numbers in the same edit. */
#define KAVU_SKF_VERSION_STRING "0.2.0"

#include <stddef.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdint.h>
#endif

/* ---------------------------------------------------------------------------------------------
 * Calling convention and export
 * ------------------------------------------------------------------------------------------- */

#if defined(_WIN32)
#define DEVAPI __stdcall
#else
#define DEVAPI
#endif

/* Defined only while the library itself is built: its definitions are the exported ones. */
#if defined(KAVU_SKF_BUILDING)
#if defined(_WIN32)
#define KAVU_SKF_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
/* Keeps the functions visible when the library is compiled with hidden symbols as the default;
   without it such a build would link but export none of them. */
#define KAVU_SKF_EXPORT __attribute__((visibility("default")))
#else
#define KAVU_SKF_EXPORT
#endif
#else
#define KAVU_SKF_EXPORT
#endif

/* ---------------------------------------------------------------------------------------------
 * Basic types. ULONG is 32 bits on every platform.
 * ------------------------------------------------------------------------------------------- */

#if defined(_WIN32)
/* windows.h supplies BYTE, CHAR, SHORT, USHORT, LONG, ULONG, UINT, WORD, DWORD, BOOL, HANDLE,
 * LPSTR and the INTn/UINTn types with the same widths. */
typedef UINT32 FLAGS;
#else
/* Exact-width types rather than int or long, because they size the fields of the packed structures
   below, whose offsets must be the same on 32-bit and 64-bit systems. */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;

/* Four bytes wide, unlike the bool of C99 and C++. A BOOL* argument therefore needs a real BOOL
   behind it: writing through a pointer to a one-byte bool would overrun it. */
typedef INT32 BOOL;
typedef UINT8 BYTE;
/* Plain char, whose sign depends on the platform. Convert to BYTE before widening or comparing
   bytes of 0x80 and above, such as those of GBK text, or they may turn negative. */
typedef char CHAR;
typedef INT16 SHORT;
typedef UINT16 USHORT;
/* Stays at 32 bits where the native long has 64, as on 64-bit Linux. Printing a LONG or ULONG with
   a long format, or passing the address of a native long, is wrong there. */
typedef INT32 LONG;
typedef UINT32 ULONG;
typedef UINT32 UINT;
typedef UINT16 WORD;
typedef UINT32 DWORD;
typedef UINT32 FLAGS;
typedef CHAR* LPSTR;
/* An untyped pointer to the caller: it is handed back to the library and not dereferenced. Device,
   application, container, key, digest and MAC handles share this type. */
typedef void* HANDLE;
#endif

/* These three are aliases of one type, so the compiler accepts a container where a device is
   expected. The caller has to keep them apart. */
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 0x00000001
#endif
#ifndef FALSE
#define FALSE 0x00000000
#endif

/* ---------------------------------------------------------------------------------------------
 * Sizes
 * ------------------------------------------------------------------------------------------- */

#define MAX_RSA_MODULUS_LEN 256
/* Counted in bytes, like the modulus length above it. The common exponent 65537 needs three of the
   four. */
#define MAX_RSA_EXPONENT_LEN 4
/* Counted in bits, unlike the RSA limits, so the structures divide by 8: 512 / 8 gives 64-byte
   fields. Using the constant directly as a buffer size would give eight times too much. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32
/* The size of the whole FileName field. A zero-terminated name that has to fit it can have at most
   31 characters. */
#define MAX_FILE_NAME_SIZE 32

/* ---------------------------------------------------------------------------------------------
 * Algorithm identifiers (GM/T 0006)
 * ------------------------------------------------------------------------------------------- */

#define SGD_SM1_ECB 0x00000101
/* The second byte names the cipher and the low byte has one bit for the mode. CBC is 0x02
   throughout, so 0x0102 is SM1 in CBC and 0x0402 is SM4 in CBC; masking with 0xFF leaves the mode. */
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
/* MAC has a mode bit of its own, 0x10, so an identifier for MAC use differs from the CBC one of
   the same cipher. */
#define SGD_SM1_MAC 0x00000110

#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210

#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_CFB 0x00000404
#define SGD_SM4_OFB 0x00000408
#define SGD_SM4_MAC 0x00000410
/* The older name of SM4. */
#define SGD_SMS4_ECB SGD_SM4_ECB
/* These are the same values as the SM4 names, not further algorithms. A switch with a case for
   both spellings does not compile, because the labels are duplicates. */
#define SGD_SMS4_CBC SGD_SM4_CBC
#define SGD_SMS4_CFB SGD_SM4_CFB
#define SGD_SMS4_OFB SGD_SM4_OFB
#define SGD_SMS4_MAC SGD_SM4_MAC

#define SGD_RSA 0x00010000
/* SM2 as a whole, then its signature, key exchange and encryption. Key-pair generation takes
 * SGD_SM2_1 or SGD_SM2 (the same key pair either way). */
#define SGD_SM2 0x00020100
/* Shares the bit 0x00020000 with SGD_SM2 and the two below. A test such as (alg & SGD_SM2) != 0 is
   thus true for the four of them; compare whole values to tell one use from another. */
#define SGD_SM2_1 0x00020200
#define SGD_SM2_2 0x00020400
#define SGD_SM2_3 0x00020800
/* The token's 192-bit elliptic curve (vendor identifier). */
#define KAVU_ALG_ECC192 0x00040000

/* Digest identifiers are single bits and can be joined into a set: SM3 and SHA-256 together give
   0x05. They overlap the mode bits of the block ciphers, so a value means something only once it
   is known to name a digest. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* ---------------------------------------------------------------------------------------------
 * PIN types, access rights, device states and events, padding, container types
 * ------------------------------------------------------------------------------------------- */

#define ADMIN_TYPE 0
/* The administrator is 0, so a PIN type left at zero selects the administrator's PIN and not the
   user's. */
#define USER_TYPE 1

/* Rights are bits: 0x01 for the administrator and 0x10 for the user, so 0x11 admits either. A
   field that was merely zeroed grants access to no one. */
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
/* Contains the administrator and user bits as well: 0xFF & 0x10 is 0x10. A bit test for the user
   therefore also matches this value, and recognising it takes a comparison for equality. */
#define SECURE_ANYONE_ACCOUNT 0x000000FF

#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
/* A value of its own, so code that checks for a state other than absent would also take an unknown
   device for a present one. Compare with DEV_PRESENT_STATE instead. */
#define DEV_UNKNOW_STATE 0x00000002

/* Events reported by SKF_WaitForDevEvent. */
#define DEV_EVENT_INSERTED 0x00000001
/* Has the same value as DEV_UNKNOW_STATE, while inserted equals DEV_PRESENT_STATE. Events and
   states are separate sets and must not be stored in one variable without noting which it is. */
#define DEV_EVENT_REMOVED 0x00000002

/* BLOCKCIPHERPARAM.PaddingType */
#define NO_PADDING 0
/* PKCS#5 style padding adds at least one byte, and a full block when the data already ends on a
   block boundary. With 16-byte blocks, 20 bytes become 32 and 32 bytes become 48, so the output
   buffer needs room for up to a block more than the input. */
#define PKCS5_PADDING 1

/* SKF_GetContainerType */
#define CONTAINER_TYPE_EMPTY 0
#define CONTAINER_TYPE_RSA 1
#define CONTAINER_TYPE_ECC 2

/* ---------------------------------------------------------------------------------------------
 * Result codes
 * ------------------------------------------------------------------------------------------- */

#define SAR_OK 0x00000000
/* Failures are nonzero and success is zero, so a result must be compared with SAR_OK; used
   directly as a condition it reads the wrong way round. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
/* Concerns the length arguments passed by pointer, through which a caller states the room in its
   buffer. It is worth telling apart from other failures, since a larger buffer can cure it. */
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
/* Last of an unbroken run from 0x0A000001. The library's own code below starts with 0x0C and so
   cannot collide with a number in this range. */
#define SAR_FILE_NOT_EXIST 0x0A000031
/* The library's own: the cross-process mutex could not be created or opened. */
#define SAR_MUTEX_FAILED 0x0C00000A

/* ---------------------------------------------------------------------------------------------
 * Structures, packed (1-byte alignment)
 * ------------------------------------------------------------------------------------------- */

#pragma pack(push, 1)

typedef struct Struct_Version {
  /* The major number comes first in memory. Version 1.2 is the bytes 01 02, which a little-endian
     machine reads as the 16-bit value 0x0201, so compare the two fields one after the other and
     not the pair as one integer. */
  BYTE major;
  BYTE minor;
} VERSION;

/* 294 bytes in all: the versions and texts take 198, eight ULONGs take 32 and the reserved tail
   64. Without the packing the compiler would pad before the first ULONG, and callers and library
   would disagree on the offsets. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  /* A fixed-width field whose type promises no terminator. Bound any read by the array's size,
     here 64, rather than relying on a zero byte being found. */
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  /* Starts at offset 198, which is not a multiple of four. Access through the structure is fine,
     but a ULONG* to this or the following fields may fault on processors that need aligned reads;
     copy the value out first. */
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  /* Counts towards the 294 bytes checked below. A new field would have to be carved out of this
     array, or existing callers would supply too small a buffer. */
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* 4 + 4 + 256 + 4 = 268 bytes whatever the key size, because the modulus field has its full length
   even for a shorter key. */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  /* In bits, while the arrays are sized in bytes: 2048 fills the 256 bytes of Modulus. A value
     read from outside needs a check against MAX_RSA_MODULUS_LEN * 8 before it is used as a copy
     length. */
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* Begins with the same 268 bytes as the public blob, then adds 256 for the private exponent and
   five fields of 128, which makes 1164. The key lies here in plain form, so whoever owns the
   buffer should clear it after use. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  /* Half the modulus: the two primes of a 2048-bit key have 1024 bits, or 128 bytes, and the
     values derived from them fit the same size. */
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  /* The two exponents and this coefficient serve the Chinese remainder form of the private
     operation, which works on half-size numbers. They belong to the order of the primes, so
     exchanging Prime1 and Prime2 means computing the coefficient anew. */
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* ECC values (coordinates, private keys, r and s) are big-endian numbers right-aligned in their
 * 64-byte fields, with zeros in front; the library writes the whole field of every value it
 * returns, so an output blob need not be cleared first. */
typedef struct Struct_ECCPUBLICKEYBLOB {
  /* Gives the curve size in bits, from which the place of a value follows. For 256 bits the 32
     bytes start at index 64 - 32 = 32 of a coordinate; for the 192-bit curve the 24 bytes start at
     index 40. */
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  /* Right-aligned like the coordinates, so a 32-byte key is copied to PrivateKey + 32 with the
     first half zeroed. Copied to the front it would be a different and far larger number. */
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Variable length: CipherLen bytes of Cipher follow the fixed 164-byte part. */
typedef struct Struct_ECCCIPHERBLOB {
  /* The point made for this one encryption. There is no BitLen beside it, so the curve has to be
     known from the key that is used with the blob. */
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  /* As long as an SM3 digest. It stands before the ciphertext, so SM2 output in which the hash
     comes last must be rearranged before it is stored here. */
  BYTE HASH[32];
  /* For a blob from outside, check that the buffer has at least 164 bytes, then that CipherLen is
     no more than the rest. Adding 164 to CipherLen in 32 bits could wrap round and pass a
     comparison that it should fail. */
  ULONG CipherLen;
  /* A placeholder of one byte, which makes sizeof 165. The space needed is 164 + CipherLen: 180
     bytes for a wrapped 16-byte key. A plain local ECCCIPHERBLOB has room for just one byte of
     ciphertext. */
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
  /* For a 256-bit curve r occupies bytes 32 to 63 of the blob and s bytes 96 to 127. A 64-byte
     signature of r followed by s therefore has to be split, not copied in as one piece. */
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* Variable length: ends with an ECCCIPHERBLOB. */
typedef struct SKF_ENVELOPEDKEYBLOB {
  /* The fixed part is 12 + 64 + 132 + 164 = 372 bytes, and the ciphertext of the nested blob
     follows. With a 16-byte wrapped key the whole takes 388 bytes. */
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  /* Must stay the last member, because its ciphertext runs on past the end of the structure; a
     field placed after it would be overwritten. */
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* The encrypt and decrypt init calls take this structure by value, whereas SKF_MacInit takes a
   pointer. Its 44 bytes are thus part of the calling interface itself, and a changed size would
   break callers that are already built. */
typedef struct Struct_BLOCKCIPHERPARAM {
  /* The array is 32 bytes long, twice an SM4 block. IVLen goes with it and should not exceed
     MAX_IV_LEN. */
  BYTE IV[MAX_IV_LEN];
  ULONG IVLen;
  ULONG PaddingType;
  /* In bits, unlike IVLen, which counts bytes. Feedback length is a notion of CFB mode. */
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[MAX_FILE_NAME_SIZE];
  ULONG FileSize;
  /* Read and write rights are separate sets of the SECURE_ values, so a file can be readable by
     anyone (0xFF) and writable by the user alone (0x10). */
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* ---------------------------------------------------------------------------------------------
 * Layout checks
 * ------------------------------------------------------------------------------------------- */

#if defined(__cplusplus)
#define KAVU_SKF_ASSERT(name, cond) static_assert(cond, #name)
#else
/* C99 has no static assertion: an array of negative size fails the compile. */
#define KAVU_SKF_ASSERT(name, cond) typedef char kavu_skf_assert_##name[(cond) ? 1 : -1]
#endif

/* These checks are compiled into callers as well as into the library, so a compiler setting that
   alters the layout stops the build instead of corrupting data at run time. In C99 the names
   become typedefs, and so no two checks may share one. */
KAVU_SKF_ASSERT(ulong_is_32_bits, sizeof(ULONG) == 4);
KAVU_SKF_ASSERT(bool_is_32_bits, sizeof(BOOL) == 4);
KAVU_SKF_ASSERT(byte_is_8_bits, sizeof(BYTE) == 1);
KAVU_SKF_ASSERT(handle_is_pointer_wide, sizeof(HANDLE) == sizeof(void*));

KAVU_SKF_ASSERT(version_size, sizeof(VERSION) == 2);

/* The total alone would miss two fields of equal size that changed places, so the offsets are
   checked too. A change to DEVINFO has to be followed through the list below. */
KAVU_SKF_ASSERT(devinfo_size, sizeof(DEVINFO) == 294);
KAVU_SKF_ASSERT(devinfo_manufacturer, offsetof(DEVINFO, Manufacturer) == 2);
KAVU_SKF_ASSERT(devinfo_issuer, offsetof(DEVINFO, Issuer) == 66);
KAVU_SKF_ASSERT(devinfo_label, offsetof(DEVINFO, Label) == 130);
KAVU_SKF_ASSERT(devinfo_serial, offsetof(DEVINFO, SerialNumber) == 162);
KAVU_SKF_ASSERT(devinfo_hwversion, offsetof(DEVINFO, HWVersion) == 194);
KAVU_SKF_ASSERT(devinfo_fwversion, offsetof(DEVINFO, FirmwareVersion) == 196);
/* 194 + 2 + 2 = 198. With natural alignment it would be 200, so this check fails if the packing is
   lost. */
KAVU_SKF_ASSERT(devinfo_symcap, offsetof(DEVINFO, AlgSymCap) == 198);
KAVU_SKF_ASSERT(devinfo_asymcap, offsetof(DEVINFO, AlgAsymCap) == 202);
KAVU_SKF_ASSERT(devinfo_hashcap, offsetof(DEVINFO, AlgHashCap) == 206);
KAVU_SKF_ASSERT(devinfo_devauthalg, offsetof(DEVINFO, DevAuthAlgId) == 210);
KAVU_SKF_ASSERT(devinfo_totalspace, offsetof(DEVINFO, TotalSpace) == 214);
KAVU_SKF_ASSERT(devinfo_freespace, offsetof(DEVINFO, FreeSpace) == 218);
KAVU_SKF_ASSERT(devinfo_maxeccbuffer, offsetof(DEVINFO, MaxECCBufferSize) == 222);
KAVU_SKF_ASSERT(devinfo_maxbuffer, offsetof(DEVINFO, MaxBufferSize) == 226);
KAVU_SKF_ASSERT(devinfo_reserved, offsetof(DEVINFO, Reserved) == 230);

KAVU_SKF_ASSERT(rsapub_size, sizeof(RSAPUBLICKEYBLOB) == 268);
KAVU_SKF_ASSERT(rsapub_bitlen, offsetof(RSAPUBLICKEYBLOB, BitLen) == 4);
KAVU_SKF_ASSERT(rsapub_modulus, offsetof(RSAPUBLICKEYBLOB, Modulus) == 8);
KAVU_SKF_ASSERT(rsapub_exponent, offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264);

/* 8 + 256 + 4 + 256 + 5 * 128 = 1164, which is also the buffer size stated for GenExtRSAKey_Raw. */
KAVU_SKF_ASSERT(rsapriv_size, sizeof(RSAPRIVATEKEYBLOB) == 1164);
KAVU_SKF_ASSERT(rsapriv_exponent, offsetof(RSAPRIVATEKEYBLOB, PublicExponent) == 264);
KAVU_SKF_ASSERT(rsapriv_private, offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268);
/* 268 + 256 = 524. From here the offsets go up by 128, half a modulus, to 1036 for the last field. */
KAVU_SKF_ASSERT(rsapriv_prime1, offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524);
KAVU_SKF_ASSERT(rsapriv_prime2, offsetof(RSAPRIVATEKEYBLOB, Prime2) == 652);
KAVU_SKF_ASSERT(rsapriv_prime1exp, offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 780);
KAVU_SKF_ASSERT(rsapriv_prime2exp, offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 908);
KAVU_SKF_ASSERT(rsapriv_coefficient, offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036);

KAVU_SKF_ASSERT(eccpub_size, sizeof(ECCPUBLICKEYBLOB) == 132);
KAVU_SKF_ASSERT(eccpub_x, offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4);
KAVU_SKF_ASSERT(eccpub_y, offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68);

KAVU_SKF_ASSERT(eccpriv_size, sizeof(ECCPRIVATEKEYBLOB) == 68);
KAVU_SKF_ASSERT(eccpriv_key, offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4);

/* The size of this structure is left out on purpose of length: sizeof counts the one-byte
   placeholder, so the offset of Cipher, 164, is the useful figure. */
KAVU_SKF_ASSERT(ecccipher_y, offsetof(ECCCIPHERBLOB, YCoordinate) == 64);
KAVU_SKF_ASSERT(ecccipher_hash, offsetof(ECCCIPHERBLOB, HASH) == 128);
KAVU_SKF_ASSERT(ecccipher_len, offsetof(ECCCIPHERBLOB, CipherLen) == 160);
KAVU_SKF_ASSERT(ecccipher_cipher, offsetof(ECCCIPHERBLOB, Cipher) == 164);

KAVU_SKF_ASSERT(eccsig_size, sizeof(ECCSIGNATUREBLOB) == 128);
KAVU_SKF_ASSERT(eccsig_s, offsetof(ECCSIGNATUREBLOB, s) == 64);

KAVU_SKF_ASSERT(enveloped_symmalg, offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID) == 4);
KAVU_SKF_ASSERT(enveloped_bits, offsetof(ENVELOPEDKEYBLOB, ulBits) == 8);
KAVU_SKF_ASSERT(enveloped_prikey, offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12);
KAVU_SKF_ASSERT(enveloped_pubkey, offsetof(ENVELOPEDKEYBLOB, PubKey) == 76);
/* 12 + 64 = 76 for the public key, and 76 + 132 = 208 for the nested blob. */
KAVU_SKF_ASSERT(enveloped_cipherblob, offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208);
/* Where the ciphertext starts in the enveloped blob, and so the least number of bytes that such a
   blob has. */
KAVU_SKF_ASSERT(enveloped_cipher, offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + 164 == 372);

KAVU_SKF_ASSERT(blockcipher_size, sizeof(BLOCKCIPHERPARAM) == 44);
KAVU_SKF_ASSERT(blockcipher_ivlen, offsetof(BLOCKCIPHERPARAM, IVLen) == 32);
KAVU_SKF_ASSERT(blockcipher_padding, offsetof(BLOCKCIPHERPARAM, PaddingType) == 36);
KAVU_SKF_ASSERT(blockcipher_feedbits, offsetof(BLOCKCIPHERPARAM, FeedBitLen) == 40);

/* Also 44 bytes, the same as BLOCKCIPHERPARAM: 32 for the name and three ULONGs. */
KAVU_SKF_ASSERT(fileattr_size, sizeof(FILEATTRIBUTE) == 44);
KAVU_SKF_ASSERT(fileattr_size_field, offsetof(FILEATTRIBUTE, FileSize) == 32);
KAVU_SKF_ASSERT(fileattr_read, offsetof(FILEATTRIBUTE, ReadRights) == 36);
KAVU_SKF_ASSERT(fileattr_write, offsetof(FILEATTRIBUTE, WriteRights) == 40);

#undef KAVU_SKF_ASSERT

/* ---------------------------------------------------------------------------------------------
 * Exported functions
 * ------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* Result messages: the GBK text of a result code into a buffer of at least 64 bytes. */
KAVU_SKF_EXPORT ULONG DEVAPI KAVU_GetErrorString(ULONG ulCode, CHAR* szText);

/* Drives by letter (vendor). SKF_GetUkeyDriverList returns the number of token drives and
 * stores their letters' character codes in pulLetters (room for 23 entries). */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetUkeyDriverList(ULONG* pulLetters);
/* Takes one letter as a number, not a string, matching the character codes that
   SKF_GetUkeyDriverList stores. The result is a device handle like that of SKF_ConnectDev. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_OpenUKey(ULONG ulLetter, DEVHANDLE* phDev);

/* Device enumeration, connection and events */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen,
                                                 ULONG* pulEvent);
/* Has no argument to name a particular wait. Since waiting occupies the calling thread, the cancel
   has to come from another one. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_CancelWaitForDevEvent(void);
/* By the SKF convention the list holds zero-terminated names one after another, with one more zero
   at the end: the names A and BC take 2 + 3 + 1 = 6 bytes. Step through it name by name, since a
   string function stops after the first. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ConnectSpecLabelDev(LPSTR szLabel, DEVHANDLE* phDev);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);

/* Device information and control */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);
/* The command length goes in by value, whereas the answer's length is passed by pointer so that
   the call can report it. Set *pulDataLen to the room in pbData beforehand. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen,
                                          BYTE* pbData, ULONG* pulDataLen);

/* Device authentication and initialisation */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
/* Vendor: the whole device authentication with a 16-byte key (NULL: the library's default
 * key). 1 on success, 0 on failure. */
KAVU_SKF_EXPORT BYTE DEVAPI ExterAuth(DEVHANDLE hDev, BYTE* pbKey);
/* Vendor: writes the 228-byte initialisation record of a token. */
KAVU_SKF_EXPORT ULONG DEVAPI DevInit(DEVHANDLE hDev, BYTE* pbInitData);

/* Applications */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName,
                                                   LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                                   LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                                   DWORD dwCreateFileRights,
                                                   HAPPLICATION* phApplication);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                                 HAPPLICATION* phApplication);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* PIN services */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType,
                                           LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                            ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                            BOOL* pbDefaultPin);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                           ULONG* pulRetryCount);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                            LPSTR szNewUserPIN, ULONG* pulRetryCount);
/* Takes the application and not a PIN type, so the caller cannot choose to drop just one of the
   two logins. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* Files */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                            ULONG ulFileSize, ULONG ulReadRights,
                                            ULONG ulWriteRights);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList,
                                           ULONG* pulSize);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                             FILEATTRIBUTE* pFileInfo);
/* The wanted size and the size read are separate arguments. Use *pulOutLen for what follows, since
   a read near the end of a file may yield fewer bytes than ulSize. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName,
                                          ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                                          ULONG* pulOutLen);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName,
                                           ULONG ulOffset, BYTE* pbData, ULONG ulSize);

/* Containers and certificates */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                                 HCONTAINER* phContainer);
/* Deleting goes by name within an application, whereas closing goes by handle. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                               HCONTAINER* phContainer);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                               ULONG* pulSize);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag,
                                                   BYTE* pbCert, ULONG ulCertLen);
/* Signing and encryption certificates of a container are told apart by bSignFlag alone, so import
   and export must pass the same flag to reach the same certificate. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag,
                                                   BYTE* pbCert, ULONG* pulCertLen);

/* Random numbers */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);

/* RSA key generation and import */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen,
                                              RSAPRIVATEKEYBLOB* pBlob);
/* Vendor: as SKF_GenExtRSAKey, the token's packed answer into a buffer of 1164 bytes. */
KAVU_SKF_EXPORT ULONG DEVAPI GenExtRSAKey_Raw(DEVHANDLE hDev, ULONG ulBitsLen, BYTE* pbBlob);
/* Hands out the public blob alone; its signature has no place for the private half.
   SKF_GenExtRSAKey, in contrast, returns the full private blob to the caller. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                               RSAPUBLICKEYBLOB* pBlob);
/* Vendor: as SKF_GenRSAKeyPair, with the key-pair flag chosen by the caller. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenRSAKeyPairQDRA(HCONTAINER hContainer, ULONG ulBitsLen,
                                                   BYTE bKeyPairFlag, RSAPUBLICKEYBLOB* pBlob);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                                  BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                                  BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
/* Vendor: plain private-key import, whole or one part at a time. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportRSAKey(HCONTAINER hContainer, RSAPRIVATEKEYBLOB* pBlob,
                                              BYTE bKeyPairFlag);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportRSAKeySeparate(HCONTAINER hContainer,
                                                      RSAPRIVATEKEYBLOB* pBlob, BYTE bKeyPairFlag,
                                                      BYTE bPart);

/* RSA operations */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                             BYTE* pbSignature, ULONG* pulSignLen);
/* Verification takes a device and a public key, so unlike signing it needs no container. The
   signature length is an input here and goes by value. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                           BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                           ULONG ulSignLen);
/* Gives two results: the wrapped key in pbData, meant for the holder of the matching private key,
   and a handle to the same session key for local use. The handle has to be closed in its turn. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                     RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                     ULONG* pulDataLen, HANDLE* phSessionKey);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev,
                                                       RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                       BYTE* pbInput, ULONG ulInputLen,
                                                       BYTE* pbOutput, ULONG* pulOutputLen);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev,
                                                       RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                                       BYTE* pbInput, ULONG ulInputLen,
                                                       BYTE* pbOutput, ULONG* pulOutputLen);
/* Vendor: a private-key operation of the container with caller-chosen field, P1 and P2. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtKeyOperation(HCONTAINER hContainer, BYTE bField, BYTE bP1,
                                                 BYTE bP2, BYTE* pbInput, ULONG ulInputLen,
                                                 BYTE* pbOutput, ULONG* pulOutputLen);

/* ECC keys and signatures */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pBlob);
/* Vendor: a key pair generated by the token and handed out whole. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenExtECCKeyPair(DEVHANDLE hDev, ULONG ulAlgId,
                                                  ECCPUBLICKEYBLOB* pPubBlob,
                                                  ECCPRIVATEKEYBLOB* pPriBlob);
/* There is no length argument, so the extent of the blob can be told from its CipherLen alone. The
   caller must own 372 + CipherLen bytes and check that field first if the blob came from outside. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                                  PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
/* No length is needed for the signature, because the blob has a fixed 128 bytes. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                             PECCSIGNATUREBLOB pSignature);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                           BYTE* pbData, ULONG ulDataLen,
                                           PECCSIGNATUREBLOB pSignature);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                            BYTE* pbData, ULONG ulDataLen,
                                            PECCSIGNATUREBLOB pSignature);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                              BYTE* pbData, ULONG ulDataLen,
                                              PECCSIGNATUREBLOB pSignature);

/* ECC encryption, key agreement and public-key export */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                     ECCPUBLICKEYBLOB* pPubKey,
                                                     PECCCIPHERBLOB pData, HANDLE* phSessionKey);
/* The output has no capacity argument. SM2 ciphertext is as long as the plaintext, so the caller
   must provide 164 + ulPlainTextLen bytes: 264 for a text of 100. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                               BYTE* pbPlainText, ULONG ulPlainTextLen,
                                               PECCCIPHERBLOB pCipherText);
/* The ciphertext carries its own length in CipherLen, while the room for the plaintext is given
   through pulPlainTextLen. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                               PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                               ULONG* pulPlainTextLen);
/* First step of an agreement, made by the sponsor. It yields a temporary public key to send to the
   other side and a handle that SKF_GenerateKeyWithECC needs later, so the handle must be kept
   until the reply arrives. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                              BYTE* pbID, ULONG ulIDLen,
                                                              HANDLE* phAgreementHandle);
/* The responder's single step: it takes the sponsor's lasting and temporary public keys and its
   ID, and yields its own temporary key to send back together with the finished session key. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
    ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
/* The sponsor's last step, with the responder's two public keys and ID. Both sides must use the
   same IDs, since SM2 mixes them into the key; a difference gives different keys. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                                    ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                    BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle);
/* Vendor: Diffie-Hellman on the 192-bit curve; the shared point (48 bytes) into pbPoint. The
 * two reserved arguments are not used. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_GenECDHKey(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                            BYTE* pbReserved, ULONG ulReserved,
                                            ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbPoint,
                                            ULONG* pulPointLen);
/* The buffer is untyped because its content depends on the container: 268 bytes for an RSA blob or
   132 for an ECC one. SKF_GetContainerType tells which to expect, and 268 bytes are enough for
   either. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag,
                                                 BYTE* pbBlob, ULONG* pulBlobLen);

/* Session keys and handles */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                  BYTE* pbWrapedData, ULONG ulWrapedLen,
                                                  HANDLE* phKey);
/* There is no key length argument, so pbKey must point to as many bytes as the algorithm needs,
   such as 16 for SM4. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID,
                                            HANDLE* phKey);
/* Meant for key, digest and MAC handles. Devices, applications and containers have closing calls
   of their own above. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);

/* Block encryption and decryption */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
/* The one-shot form, called after SKF_EncryptInit. *pulEncryptedLen carries the room in the output
   buffer into the call and the length out of it, so it must be set again before another call. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                         BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
/* The pieces of one message go through in order. The output of a piece can differ in length from
   its input, as a block cipher works on full blocks, so advance the output by the reported length
   and not by ulDataLen. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                               BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
/* Closes a message sent in pieces and must be given buffer space even when the data is finished:
   with padding a last block can still come out here. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData,
                                              ULONG* pulEncryptedDataLen);
/* The parameters are passed by value, so the caller may change or discard its own copy once the
   call returns. They have to agree with those used to encrypt. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                         BYTE* pbData, ULONG* pulDataLen);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData,
                                               ULONG ulEncryptedLen, BYTE* pbData,
                                               ULONG* pulDataLen);
/* With padding, the end of the plaintext is known here and not before, since the padding is in the
   last block. Plaintext from earlier updates should not be treated as complete until this call
   succeeds. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData,
                                              ULONG* pulDecryptedDataLen);
/* Vendor: decryption with the private key of a container's signing (bSignFlag nonzero) or
 * encryption key pair, RSA or SM2 (the input an ECCCIPHERBLOB). */
KAVU_SKF_EXPORT ULONG DEVAPI SKFX_PriKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag,
                                                BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                ULONG* pulOutputLen);

/* Digest */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID,
                                            ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                                            ULONG ulIDLen, HANDLE* phHash);
/* One-shot alternative to the update and final pair; a digest takes one route or the other after
   its init. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen,
                                        BYTE* pbHashData, ULONG* pulHashLen);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
/* The length depends on the algorithm: 32 bytes for SM3 and SHA-256, 20 for SHA-1. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);

/* MAC */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
/* Works on the MAC handle from SKF_MacInit, not on the key handle. The two are separate handles,
   and both need closing. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                                     ULONG* pulMacLen);
KAVU_SKF_EXPORT ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
/* Reports the MAC's length through the pointer, which must first hold the room in pbMacData, as
   with the digest and cipher calls. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

/* Vendor calls */
/* Writes the token's CD-ROM area from a disc image file, in 2048-byte blocks. */
KAVU_SKF_EXPORT ULONG DEVAPI SKF_FormatCD(DEVHANDLE hDev, LPSTR szFileName);
/* Token clear command; only the low byte of the selector is used. Takes no mutex. */
KAVU_SKF_EXPORT ULONG DEVAPI KAVU_Clear(DEVHANDLE hDev, ULONG ulSelector);
/* Has no output buffer, so the caller gets a result code and no random bytes; SKF_GenRandom is the
   call that returns them. */
KAVU_SKF_EXPORT ULONG DEVAPI KAVU_RandXN(DEVHANDLE hDev, ULONG ulCount);
/* A prime of ulLen bytes (low 16 bits used) into pbPrime. */
KAVU_SKF_EXPORT ULONG DEVAPI KAVU_GenPrime(DEVHANDLE hDev, BYTE* pbPrime, ULONG ulLen);
/* The chip serial number, up to 32 bytes, into a 32-byte buffer. */
KAVU_SKF_EXPORT ULONG DEVAPI KV_ReadChipSN(DEVHANDLE hDev, BYTE* pbSerial);
/* Reports through its result code alone. */
KAVU_SKF_EXPORT ULONG DEVAPI KV_TestAlg(DEVHANDLE hDev);
/* Takes and releases the cross-process mutex; always 0. */
KAVU_SKF_EXPORT ULONG DEVAPI KV_OpenDev(void);

#ifdef __cplusplus
}
#endif

#endif /* KAVU_SKF_H */
