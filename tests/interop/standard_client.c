/* SPDX-License-Identifier: Apache-2.0 */
/* A standard GM/T 0016 client: it knows nothing of this library but the public header, loads
 * it by name (dlopen/dlsym, or LoadLibrary/GetProcAddress on Windows), takes the first token it
 * finds and runs a whole session the way certificate clients do: device authentication with
 * the token's own random bytes, an application and its PIN, a container with an SM2 signing
 * pair, a signature with the signer preprocessing, an enveloped encryption pair, session keys
 * in both directions and SM4-CBC with them.
 *
 *   kavu_standard_client LIBRARY
 *
 * One line per step ("ok" or "FAIL"); exit status 0 when every step passed. The results are
 * checked by a second party: OpenSSL where the client is built with it, else the token's
 * calls on caller-held keys (and a published SM4 vector), which the output says. The token
 * must have the default device-authentication key of the build.
 *
 * C99 and the header alone: what an existing client written against another vendor's SKF
 * library does, it does here. */
#include "skf.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if defined(KAVU_CLIENT_WITH_OPENSSL)
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#endif

#ifndef KAVU_CLIENT_DEVAUTH_KEY
#error "KAVU_CLIENT_DEVAUTH_KEY (32 hex digits) must name the token's device-authentication key"
#endif

/* ---- The library's functions, bound by name. */

#define KAVU_CLIENT_FUNCTIONS(X)                                                                   \
  X(SKF_EnumDev, (BOOL, LPSTR, ULONG*))                                                            \
  X(SKF_ConnectDev, (LPSTR, DEVHANDLE*))                                                           \
  X(SKF_DisConnectDev, (DEVHANDLE))                                                                \
  X(SKF_GetDevState, (LPSTR, ULONG*))                                                              \
  X(SKF_GetDevInfo, (DEVHANDLE, DEVINFO*))                                                         \
  X(SKF_GenRandom, (DEVHANDLE, BYTE*, ULONG))                                                      \
  X(SKF_DevAuth, (DEVHANDLE, BYTE*, ULONG))                                                        \
  X(SKF_EnumApplication, (DEVHANDLE, LPSTR, ULONG*))                                               \
  X(SKF_CreateApplication, (DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD, HAPPLICATION*))   \
  X(SKF_DeleteApplication, (DEVHANDLE, LPSTR))                                                     \
  X(SKF_CloseApplication, (HAPPLICATION))                                                          \
  X(SKF_VerifyPIN, (HAPPLICATION, ULONG, LPSTR, ULONG*))                                           \
  X(SKF_CreateContainer, (HAPPLICATION, LPSTR, HCONTAINER*))                                       \
  X(SKF_CloseContainer, (HCONTAINER))                                                              \
  X(SKF_GenECCKeyPair, (HCONTAINER, ULONG, ECCPUBLICKEYBLOB*))                                     \
  X(SKF_GenExtECCKeyPair, (DEVHANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPRIVATEKEYBLOB*))               \
  X(SKF_ImportECCKeyPair, (HCONTAINER, PENVELOPEDKEYBLOB))                                         \
  X(SKF_ECCSignData, (HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB))                                \
  X(SKF_ECCVerify, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB))                \
  X(SKF_ExtECCVerify, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB))             \
  X(SKF_ECCExportSessionKey, (HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, PECCCIPHERBLOB, HANDLE*))      \
  X(SKF_ExtECCEncrypt, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCCIPHERBLOB))               \
  X(SKF_ExtECCDecrypt, (DEVHANDLE, ECCPRIVATEKEYBLOB*, PECCCIPHERBLOB, BYTE*, ULONG*))             \
  X(SKF_ExportPublicKey, (HCONTAINER, BOOL, BYTE*, ULONG*))                                        \
  X(SKF_ImportSessionKey, (HCONTAINER, ULONG, BYTE*, ULONG, HANDLE*))                              \
  X(SKF_SetSymmKey, (DEVHANDLE, BYTE*, ULONG, HANDLE*))                                            \
  X(SKF_CloseHandle, (HANDLE))                                                                     \
  X(SKF_EncryptInit, (HANDLE, BLOCKCIPHERPARAM))                                                   \
  X(SKF_Encrypt, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))                                            \
  X(SKF_DecryptInit, (HANDLE, BLOCKCIPHERPARAM))                                                   \
  X(SKF_Decrypt, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))                                            \
  X(SKF_DigestInit, (DEVHANDLE, ULONG, ECCPUBLICKEYBLOB*, unsigned char*, ULONG, HANDLE*))         \
  X(SKF_Digest, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))

/* Turns each X entry into a function pointer member named after the function, so
   X(SKF_CloseHandle, (HANDLE)) becomes ULONG(DEVAPI* SKF_CloseHandle)(HANDLE); and a call reads
   skf.SKF_CloseHandle(h). The member and the name looked up at run time come from one list and
   cannot drift apart. */
#define KAVU_CLIENT_MEMBER(name, args) ULONG(DEVAPI* name) args;
/* The pointers start out null and are filled by the bind loop at the top of Session. No helper
   that calls through skf may run before that loop has finished. */
static struct { KAVU_CLIENT_FUNCTIONS(KAVU_CLIENT_MEMBER) } skf;
#undef KAVU_CLIENT_MEMBER

/* Carrier type for a looked-up address. C allows a function pointer to be converted to another
   function pointer type and back, but the call must go through the real signature, so the bind
   macro casts to it. */
typedef void (*AnyFunction)(void);

#if defined(_WIN32)
static HMODULE library;
/* The handle stays in `library` for Symbol and is not released, so the pointers in skf remain
   valid until the process ends. */
static int OpenLibrary(const char* path) {
  library = LoadLibraryA(path);
  return library != NULL;
}
static AnyFunction Symbol(const char* name) {
  return (AnyFunction)GetProcAddress(library, name);
}
#else
static void* library;
static int OpenLibrary(const char* path) {
  /* RTLD_NOW resolves the library's own undefined symbols here, so a missing dependency shows as a
     failed load and not in the middle of the session. RTLD_LOCAL keeps its symbols out of the
     lookup of libraries loaded later; the client reaches them through dlsym alone. */
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) fprintf(stderr, "%s\n", dlerror());
  return library != NULL;
}
static AnyFunction Symbol(const char* name) {
  void* address = dlsym(library, name);
  AnyFunction function;
  /* ISO C defines no cast from an object pointer to a function pointer, so the bytes are copied
     instead. This relies on both having the same size and representation, as POSIX expects of
     dlsym. A null address becomes a null function pointer, which the bind check reports. */
  memcpy(&function, &address, sizeof function);
  return function;
}
#endif

/* ---- Steps and their report. */

static int failed = 0;

/* Prints one report line and hands `ok` back, so steps can be chained in conditions with && and
   ||. A failure also sets `failed`, which is never cleared. A null or empty format prints the name
   alone. */
static int Step(int ok, const char* name, const char* format, ...) {
  va_list args;
  printf("%s %s", ok ? "ok  " : "FAIL", name);
  if (format != NULL && *format != '\0') {
    printf(": ");
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
  }
  printf("\n");
  /* Flushed after each line so that the steps already done stay visible if a later library call
     crashes or hangs. */
  fflush(stdout);
  if (!ok) failed = 1;
  return ok;
}

/* A call's result as a step of its own; true when it is SAR_OK. */
static int Call(ULONG rc, const char* name) {
  /* Success is silent: a call that worked leaves no line of its own, and the caller prints one
     with Step when it has something to show. On failure the 0 passed to Step comes back as the
     result. */
  if (rc == SAR_OK) return 1;
  return Step(0, name, "returned 0x%08lX", (unsigned long)rc);
}

/* `out` needs 2 * n + 1 bytes. Session's buffer of 129 holds the largest field shown, 64 bytes as
   128 digits and the NUL. */
static void Hex(char* out, const BYTE* data, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i)
    sprintf(out + 2 * i, "%02X", data[i]);
  out[2 * n] = '\0';
}

/* Accepts exactly 2 * n characters: with n = 2, "0aFF" gives 0x0A, 0xFF, while "0aF" is refused
   before anything is written. The length check also keeps each offset 2 * i inside the text. On a
   later failure `out` may be partly filled. */
static int ParseHex(const char* text, BYTE* out, size_t n) {
  size_t i;
  if (strlen(text) != 2 * n) return 0;
  for (i = 0; i < n; ++i) {
    unsigned value;
    if (sscanf(text + 2 * i, "%2x", &value) != 1) return 0;
    out[i] = (BYTE)value;
  }
  return 1;
}

/* A fixed field holds one value: zeros, then `n` big-endian bytes at its end. */
static int RightAligned(const BYTE* field, size_t n) {
  size_t i;
  /* Checks the leading bytes only: for n = 32, bytes 0 to 31 of the 64. Session fills its blobs
     with 0xCC before most calls, so padding the library failed to write is seen here as non-zero. */
  for (i = 0; i < 64 - n; ++i)
    if (field[i] != 0) return 0;
  return 1;
}

/* The signer ID goes into the hash ahead of the message, so the token's SKF_DigestInit and
   OpenSSL's verification must both get this same string; with different IDs a good signature would
   be refused. */
static const char kSignerId[] = "1234567812345678";
/* 53 bytes, not a multiple of the block size, so the padding is exercised: SM4-CBC adds 11 bytes
   and gives 64. A longer text must still fit plain[64] in Session and the 128-byte buffers of
   SameCiphertext. */
static const char kMessage[] = "a standard SKF client signs and encrypts this message";
/* Shared by TokenCipher and both forms of ReferenceSm4. The ciphertexts can only be compared
   because the two sides start from the same IV. */
static const BYTE kIv[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                             0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};

/* The reference party that checks what the token did. */
static DEVHANDLE device;

/* An ECC cipher blob with room for a short cipher. */
typedef struct {
  ECCCIPHERBLOB blob;
  /* Cipher is the last member of the blob and its data runs on past the declared end into this
     space. The used size is therefore sizeof blob - 1 + CipherLen, which the import calls in
     Session compute. */
  BYTE room[256];
} CipherBlob;

/* An SM2 key pair held by the reference party (never by the token's containers). */
typedef struct {
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
#if defined(KAVU_CLIENT_WITH_OPENSSL)
  /* Owned by this struct and released by ReferenceFree. ReferenceDecrypt works with it here, while
     the build without OpenSSL uses `pri`. */
  EVP_PKEY* pkey;
#endif
} ReferenceKey;

#if defined(KAVU_CLIENT_WITH_OPENSSL)

static const char kReference[] = "OpenSSL";

/* Rebuilds the key from the uncompressed point 0x04, X, Y, taking the last 32 bytes of each
   64-byte field. Returns a key the caller must free, or NULL on failure. The params only point at
   `point`, so it has to stay alive until EVP_PKEY_fromdata has returned. */
static EVP_PKEY* PublicKeyOf(const ECCPUBLICKEYBLOB* pub) {
  unsigned char point[65];
  EVP_PKEY* pkey = NULL;
  OSSL_PARAM params[3];
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL);
  point[0] = 0x04;
  memcpy(point + 1, pub->XCoordinate + 32, 32);
  memcpy(point + 33, pub->YCoordinate + 32, 32);
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char*)"SM2", 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  params[2] = OSSL_PARAM_construct_end();
  if (ctx == NULL || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    pkey = NULL;
  }
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

static int ReferenceGenerate(ReferenceKey* key) {
  unsigned char point[65];
  size_t length = 0;
  BIGNUM* d = NULL;
  /* The zeros are needed beyond tidiness: they form the leading 32 bytes of each 64-byte field,
     and Session later compares the whole public blob with the one the token exports. */
  memset(key, 0, sizeof *key);
  key->pkey = EVP_PKEY_Q_keygen(NULL, NULL, "SM2");
  if (key->pkey == NULL ||
      EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &length) != 1 ||
      length != 65 || EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    return 0;
  }
  key->pub.BitLen = 256;
  memcpy(key->pub.XCoordinate + 32, point + 1, 32);
  memcpy(key->pub.YCoordinate + 32, point + 33, 32);
  key->pri.BitLen = 256;
  /* Pads to a full 32 bytes. A private value with a leading zero byte would otherwise come out
     shorter and sit shifted in the field, which would make it another key. */
  BN_bn2binpad(d, key->pri.PrivateKey + 32, 32);
  BN_clear_free(d);
  return 1;
}

static void ReferenceFree(ReferenceKey* key) {
  EVP_PKEY_free(key->pkey);
  key->pkey = NULL;
}

/* Copies element `i` if it is an octet string of at most `max` bytes, else returns 0 and leaves
   `out` alone. `n` may be NULL when the caller has no use for the length, as for the hash. */
static int OctetsAt(const STACK_OF(ASN1_TYPE) * seq, int i, BYTE* out, size_t max, ULONG* n) {
  const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
  if (t == NULL || t->type != V_ASN1_OCTET_STRING || t->value.octet_string->length > (int)max) {
    return 0;
  }
  memcpy(out, t->value.octet_string->data, (size_t)t->value.octet_string->length);
  if (n != NULL) *n = (ULONG)t->value.octet_string->length;
  return 1;
}

/* A DER integer has no fixed width: leading zero bytes are dropped, and a 0x00 is put in front
   when the top bit is set. Going through a BIGNUM and padding to 32 bytes restores the
   right-aligned field. A value wider than 32 bytes fails. */
static int IntegerAt(const STACK_OF(ASN1_TYPE) * seq, int i, BYTE* field) {
  const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
  BIGNUM* b;
  int ok;
  if (t == NULL || t->type != V_ASN1_INTEGER) return 0;
  b = ASN1_INTEGER_to_BN(t->value.integer, NULL);
  memset(field, 0, 64);
  ok = b != NULL && BN_bn2binpad(b, field + 32, 32) == 32;
  BN_free(b);
  return ok;
}

/* OpenSSL's SM2 ciphertext (DER: x, y, hash, cipher) as the standard's blob. */
static int ReferenceEncrypt(const ECCPUBLICKEYBLOB* pub, const BYTE* plain, ULONG n,
                            CipherBlob* out) {
  EVP_PKEY* pkey = PublicKeyOf(pub);
  EVP_PKEY_CTX* ctx = pkey != NULL ? EVP_PKEY_CTX_new(pkey, NULL) : NULL;
  unsigned char der[512];
  size_t length = sizeof der;
  const unsigned char* p = der;
  STACK_OF(ASN1_TYPE)* seq = NULL;
  int ok = ctx != NULL && EVP_PKEY_encrypt_init(ctx) == 1 &&
           EVP_PKEY_encrypt(ctx, der, &length, plain, n) == 1;
  /* The parser advances the pointer it is given, so it gets `p` and not `der`. The parts are then
     taken by position: x, y, hash, cipher. CipherLen is set from the last one, which must fit in
     `room`. */
  if (ok) seq = d2i_ASN1_SEQUENCE_ANY(NULL, &p, (long)length);
  memset(out, 0, sizeof *out);
  ok = ok && seq != NULL && sk_ASN1_TYPE_num(seq) == 4 &&
       IntegerAt(seq, 0, out->blob.XCoordinate) && IntegerAt(seq, 1, out->blob.YCoordinate) &&
       OctetsAt(seq, 2, out->blob.HASH, 32, NULL) &&
       OctetsAt(seq, 3, out->blob.Cipher, sizeof out->room, &out->blob.CipherLen);
  /* The free functions here accept NULL, so success and every failure share one way out. */
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

static int PushInteger(STACK_OF(ASN1_TYPE) * seq, const BYTE* value) {
  BIGNUM* b = BN_bin2bn(value, 32, NULL);
  ASN1_INTEGER* i = b != NULL ? BN_to_ASN1_INTEGER(b, NULL) : NULL;
  ASN1_TYPE* t = i != NULL ? ASN1_TYPE_new() : NULL;
  BN_free(b);
  if (t == NULL) {
    ASN1_INTEGER_free(i);
    return 0;
  }
  /* From here ownership moves on: the ASN1_TYPE takes the integer, and the sequence takes the
     ASN1_TYPE when the push succeeds. The caller's sk_ASN1_TYPE_pop_free then releases both. */
  ASN1_TYPE_set(t, V_ASN1_INTEGER, i);
  return sk_ASN1_TYPE_push(seq, t) > 0;
}

static int PushOctets(STACK_OF(ASN1_TYPE) * seq, const BYTE* data, ULONG n) {
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  ASN1_TYPE* t = s != NULL ? ASN1_TYPE_new() : NULL;
  if (t == NULL || ASN1_OCTET_STRING_set(s, data, (int)n) != 1) {
    ASN1_OCTET_STRING_free(s);
    ASN1_TYPE_free(t);
    return 0;
  }
  /* Same transfer as in PushInteger: the string now belongs to `t` and then to the sequence, so it
     must not be freed here any more. */
  ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
  return sk_ASN1_TYPE_push(seq, t) > 0;
}

/* The standard's blob back into OpenSSL's DER form, and decrypted there. */
static int ReferenceDecrypt(const ReferenceKey* key, const ECCCIPHERBLOB* in, BYTE* plain,
                            ULONG* n) {
  STACK_OF(ASN1_TYPE)* seq = sk_ASN1_TYPE_new_null();
  unsigned char* der = NULL;
  /* Stays at -1 when a part could not be pushed. Then no decryption context is made, and the null
     `ctx` turns the result into 0 without a separate test for each stage. */
  int derLength = -1;
  /* `*n` is the capacity of `plain` on entry and the plaintext length on success. It is left
     unchanged on failure, so callers must set it anew before each call. */
  size_t length = *n;
  EVP_PKEY_CTX* ctx = NULL;
  int ok = seq != NULL && PushInteger(seq, in->XCoordinate + 32) &&
           PushInteger(seq, in->YCoordinate + 32) && PushOctets(seq, in->HASH, 32) &&
           PushOctets(seq, in->Cipher, in->CipherLen);
  if (ok) derLength = i2d_ASN1_SEQUENCE_ANY(seq, &der);
  if (derLength > 0) ctx = EVP_PKEY_CTX_new(key->pkey, NULL);
  ok = ctx != NULL && EVP_PKEY_decrypt_init(ctx) == 1 &&
       EVP_PKEY_decrypt(ctx, plain, &length, der, (size_t)derLength) == 1;
  if (ok) *n = (ULONG)length;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

/* SM4 in ECB or CBC; PKCS #7 padding when asked for (what the token's PKCS5 padding is for
 * 16-byte blocks). */
static int ReferenceSm4(ULONG algId, const BYTE* key, int padding, const BYTE* in, ULONG n,
                        BYTE* out, ULONG* outLength) {
  /* With padding off, `n` must be a multiple of 16 or the final step fails. With padding on, `out`
     needs up to 16 bytes more than `n`. This form does not read the incoming `*outLength`, but the
     token's form hands it to SKF_Encrypt, so callers set it to the buffer size. ECB makes no use
     of the IV. */
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int a = 0, b = 0;
  int ok = ctx != NULL &&
           EVP_EncryptInit_ex(ctx, algId == SGD_SM4_CBC ? EVP_sm4_cbc() : EVP_sm4_ecb(), NULL, key,
                              kIv) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, padding) == 1 &&
           EVP_EncryptUpdate(ctx, out, &a, in, (int)n) == 1 &&
           EVP_EncryptFinal_ex(ctx, out + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  *outLength = (ULONG)(a + b);
  return ok;
}

static int ReferenceRandom(BYTE* out, ULONG n) {
  return RAND_bytes(out, (int)n) == 1;
}

/* The signature (r, s) over the message itself, with the signer preprocessing of the default
 * ID done by OpenSSL. */
static int ReferenceVerify(const ECCPUBLICKEYBLOB* pub, const ECCSIGNATUREBLOB* sig,
                           const BYTE* digest) {
  /* `digest` is ignored on purpose: OpenSSL hashes the ID, the public key and the message itself.
     A wrong digest from the token therefore fails here, even if the signature over that digest is
     correct. */
  EVP_PKEY* pkey = PublicKeyOf(pub);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = pkey != NULL ? EVP_PKEY_CTX_new(pkey, NULL) : NULL;
  ECDSA_SIG* es = ECDSA_SIG_new();
  /* All 64 bytes are read; leading zeros do not change the number. */
  BIGNUM* r = BN_bin2bn(sig->r, 64, NULL);
  BIGNUM* s = BN_bin2bn(sig->s, 64, NULL);
  unsigned char* der = NULL;
  int derLength = -1;
  int ok = 0;
  (void)digest;
  if (es != NULL && r != NULL && s != NULL && ECDSA_SIG_set0(es, r, s) == 1) {
    /* ECDSA_SIG_set0 has taken both numbers over, and `es` will free them. Clearing the pointers
       keeps the BN_free calls below from freeing them again; those calls only matter when set0 was
       not reached or failed. */
    r = s = NULL;
    derLength = i2d_ECDSA_SIG(es, &der);
  }
  if (derLength > 0 && md != NULL && pctx != NULL &&
      EVP_PKEY_CTX_set1_id(pctx, kSignerId, (int)strlen(kSignerId)) == 1) {
    /* The ID is set on the key context first because it has to be known before the message is
       hashed. The digest context does not take ownership of `pctx`, which is why it is freed
       separately below, after `md`. */
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ok = EVP_DigestVerifyInit(md, NULL, EVP_sm3(), NULL, pkey) == 1 &&
         EVP_DigestVerify(md, der, (size_t)derLength, (const unsigned char*)kMessage,
                          strlen(kMessage)) == 1;
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(es);
  OPENSSL_free(der);
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(pkey);
  return ok;
}

#else /* no OpenSSL: the token's calls on keys the client holds */

static const char kReference[] = "the token's external-key calls";

/* Runs on the token, as do the other reference functions in this branch, so `device` must already
   be connected. The private key comes back to the client in `pri`. */
static int ReferenceGenerate(ReferenceKey* key) {
  memset(key, 0, sizeof *key);
  return skf.SKF_GenExtECCKeyPair(device, SGD_SM2_1, &key->pub, &key->pri) == SAR_OK;
}

static void ReferenceFree(ReferenceKey* key) {
  (void)key;
}

static int ReferenceEncrypt(const ECCPUBLICKEYBLOB* pub, const BYTE* plain, ULONG n,
                            CipherBlob* out) {
  memset(out, 0, sizeof *out);
  /* The casts drop const only because the standard's prototypes take plain pointers. The
     ciphertext runs from the blob into `room`. */
  return skf.SKF_ExtECCEncrypt(device, (ECCPUBLICKEYBLOB*)pub, (BYTE*)plain, n, &out->blob) ==
         SAR_OK;
}

static int ReferenceDecrypt(const ReferenceKey* key, const ECCCIPHERBLOB* in, BYTE* plain,
                            ULONG* n) {
  return skf.SKF_ExtECCDecrypt(device, (ECCPRIVATEKEYBLOB*)&key->pri, (PECCCIPHERBLOB)in, plain,
                               n) == SAR_OK;
}

static int ReferenceSm4(ULONG algId, const BYTE* key, int padding, const BYTE* in, ULONG n,
                        BYTE* out, ULONG* outLength) {
  HANDLE h = NULL;
  BLOCKCIPHERPARAM param;
  int ok;
  memset(&param, 0, sizeof param);
  memcpy(param.IV, kIv, 16);
  param.IVLen = algId == SGD_SM4_CBC ? 16 : 0;
  param.PaddingType = padding ? PKCS5_PADDING : NO_PADDING;
  /* The key goes in as a caller-held value and gets its own handle. Past this line both outcomes
     go through SKF_CloseHandle, so the handle is released even when encryption fails. */
  if (skf.SKF_SetSymmKey(device, (BYTE*)key, algId, &h) != SAR_OK) return 0;
  ok = skf.SKF_EncryptInit(h, param) == SAR_OK &&
       skf.SKF_Encrypt(h, (BYTE*)in, n, out, outLength) == SAR_OK;
  skf.SKF_CloseHandle(h);
  return ok;
}

static int ReferenceRandom(BYTE* out, ULONG n) {
  return skf.SKF_GenRandom(device, out, n) == SAR_OK;
}

static int ReferenceVerify(const ECCPUBLICKEYBLOB* pub, const ECCSIGNATUREBLOB* sig,
                           const BYTE* digest) {
  /* Unlike the OpenSSL form, this one checks the signature against the digest the token computed,
     not against the message, because SKF_ExtECCVerify takes a 32-byte digest. */
  return skf.SKF_ExtECCVerify(device, (ECCPUBLICKEYBLOB*)pub, (BYTE*)digest, 32,
                              (PECCSIGNATUREBLOB)sig) == SAR_OK;
}

#endif

/* ---- The session. */

static char kAppName[] = "KAVU-STANDARD-CLIENT";
static char kAdminPin[] = "admin-pin-0";
/* The same text is set by SKF_CreateApplication and presented to SKF_VerifyPIN. These names and
   PINs are writable arrays since the prototypes take LPSTR, not const strings. */
static char kUserPin[] = "user-pin-0";
static char kContainerName[] = "signing and encryption";

/* Whether the token's application list (with its double NUL) names `name`. */
static int Listed(const char* list, ULONG size, const char* name) {
  const char* p = list;
  /* Returns 1 when found, 0 when not, -1 when the list is malformed. The double NUL is checked
     first because it guarantees that the walk stops within `size`. For "A\0BC\0\0" (size 6), p
     goes from 0 to 2 to 5, where the empty string ends the list. An empty list is two NULs and
     gives 0. */
  if (size < 2 || list[size - 1] != 0 || list[size - 2] != 0) return -1;
  while (*p != '\0') {
    if (strcmp(p, name) == 0) return 1;
    p += strlen(p) + 1;
  }
  return 0;
}

static int ApplicationListed(const char* name) {
  char list[1024 + 64];
  ULONG size = 0;
  /* Filled with a non-zero byte so that a terminator the library did not write cannot appear to be
     there. */
  memset(list, 0xCC, sizeof list);
  if (skf.SKF_EnumApplication(device, NULL, &size) != SAR_OK) return -1;
  size = sizeof list;
  /* 1024 bytes is the longest list accepted, though the call is offered 64 more. Any failure gives
     -1, which callers must keep apart from 0, "not listed". */
  if (skf.SKF_EnumApplication(device, list, &size) != SAR_OK || size > 1024) return -1;
  return Listed(list, size, name);
}

/* The token's SM4 under a session key: what was encrypted, and its decryption back. */
static int TokenCipher(HANDLE key, ULONG algId, const BYTE* in, ULONG n, BYTE* out,
                       ULONG* outLength) {
  BLOCKCIPHERPARAM param;
  BYTE back[256];
  ULONG backLength = sizeof back;
  memset(&param, 0, sizeof param);
  memcpy(param.IV, kIv, 16);
  param.IVLen = algId == SGD_SM4_CBC ? 16 : 0;
  param.PaddingType = PKCS5_PADDING;
  /* Encrypts, then decrypts with the same handle, which needs its own SKF_DecryptInit to start
     again from the IV. `*outLength` carries the size of `out` in and the ciphertext length back. */
  if (!Call(skf.SKF_EncryptInit(key, param), "SKF_EncryptInit") ||
      !Call(skf.SKF_Encrypt(key, (BYTE*)in, n, out, outLength), "SKF_Encrypt") ||
      !Call(skf.SKF_DecryptInit(key, param), "SKF_DecryptInit") ||
      !Call(skf.SKF_Decrypt(key, out, *outLength, back, &backLength), "SKF_Decrypt")) {
    return 0;
  }
  return Step(backLength == n && memcmp(back, in, n) == 0, "SKF_Decrypt", "%lu bytes back",
              (unsigned long)backLength);
}

/* SM4-CBC of the message under a session key of the token and under the key's value at the
 * reference party: the same ciphertext. The handle is closed. */
static int SameCiphertext(HANDLE key, const BYTE* value, const char* name, const char* what) {
  BYTE ours[128], theirs[128];
  ULONG oursLength = sizeof ours, theirsLength = sizeof theirs;
  const ULONG n = (ULONG)strlen(kMessage);
  int ok = TokenCipher(key, SGD_SM4_CBC, (const BYTE*)kMessage, n, ours, &oursLength);
  /* Closed before the result is looked at, so each path closes the handle exactly once. Callers
     must not use or close it after this call. */
  skf.SKF_CloseHandle(key);
  if (!ok) return 0;
  if (!ReferenceSm4(SGD_SM4_CBC, value, 1, (const BYTE*)kMessage, n, theirs, &theirsLength)) {
    return Step(0, name, "%s could not encrypt", kReference);
  }
  /* With the same key, IV and padding, CBC has just one possible ciphertext, so equality shows
     that the token's session key has the expected value. The lengths are compared first, as the
     memcmp is only meaningful when they agree. */
  return Step(oursLength == theirsLength && memcmp(ours, theirs, oursLength) == 0, name,
              "SM4-CBC under the %s key matches %s (%lu bytes)", what, kReference,
              (unsigned long)oursLength);
}

/* Runs the steps in order and returns 0 at the first that fails, since later ones build on its
   handles and keys. An application created by then stays on the token, and the next run deletes it
   before creating its own. */
static int Session(const char* libraryPath) {
  BYTE authKey[16];
  char names[512];
  ULONG size = 0;
  DEVINFO info;
  ULONG state = 0;
  ULONG retry = 0;
  HAPPLICATION app = NULL;
  HCONTAINER container = NULL;
  HANDLE h = NULL;
  ECCPUBLICKEYBLOB signing, exported;
  ECCSIGNATUREBLOB signature;
  BYTE digest[64];
  ULONG digestLength = sizeof digest;
  BYTE random[16], auth[16];
  ULONG authLength = sizeof auth;
  ReferenceKey encryption, peer;
  char hex[2 * 64 + 1];
  size_t i;
  int listed;

  /* Loading and binding. */
  if (!ParseHex(KAVU_CLIENT_DEVAUTH_KEY, authKey, sizeof authKey)) {
    return Step(0, "settings", "bad device-authentication key");
  }
  if (!Step(OpenLibrary(libraryPath), "load", "%s", libraryPath)) return 0;
/* Contains a return, so it can only be expanded inside a function like this one. The first missing
   name ends the session before any library call is made. */
#define KAVU_CLIENT_BIND(name, args)                                                               \
  skf.name = (ULONG(DEVAPI*) args)Symbol(#name);                                                   \
  if (skf.name == NULL) return Step(0, "bind", "%s is missing", #name);
  KAVU_CLIENT_FUNCTIONS(KAVU_CLIENT_BIND)
#undef KAVU_CLIENT_BIND
#if defined(KAVU_CLIENT_WITH_OPENSSL)
  Step(1, "bind", "every function by name; results checked by OpenSSL");
#else
  Step(1, "bind",
       "every function by name; no OpenSSL in this build: results checked by the "
       "token's calls on keys the client holds and a published SM4 vector");
#endif

  /* Enumerate and connect. */
  if (!Call(skf.SKF_EnumDev(TRUE, NULL, &size), "SKF_EnumDev")) return 0;
  /* Three bytes is the shortest list with a token in it: a name of one character, its NUL and the
     closing NUL. The check also makes the indexes size - 1 and size - 2 valid below. */
  if (!Step(size >= 3 && size <= sizeof names, "SKF_EnumDev", "list of %lu bytes",
            (unsigned long)size)) {
    return 0;
  }
  if (!Call(skf.SKF_EnumDev(TRUE, names, &size), "SKF_EnumDev")) return 0;
  if (!Step(names[size - 1] == 0 && names[size - 2] == 0 && names[0] != 0, "SKF_EnumDev",
            "first token \"%s\"", names)) {
    return 0;
  }
  if (!Call(skf.SKF_ConnectDev(names, &device), "SKF_ConnectDev")) return 0;
  Step(1, "SKF_ConnectDev", "%s", names);
  if (!Call(skf.SKF_GetDevState(names, &state), "SKF_GetDevState") ||
      !Step(state == DEV_PRESENT_STATE, "SKF_GetDevState", "state %lu", (unsigned long)state)) {
    return 0;
  }

  /* Device information: GM/T 0006 bits for what the token serves. */
  memset(&info, 0xCC, sizeof info);
  if (!Call(skf.SKF_GetDevInfo(device, &info), "SKF_GetDevInfo")) return 0;
  /* Each capability is compared with the full mask, not just tested for non-zero, so every bit of
     the identifier must be set. DevAuthAlgId is needed right after this as the algorithm of the
     authentication key. The %.32s bounds the print where a field has no NUL. */
  if (!Step((info.AlgAsymCap & (SGD_SM2_1 | SGD_SM2_3)) == (SGD_SM2_1 | SGD_SM2_3) &&
                (info.AlgSymCap & SGD_SM4_CBC) == SGD_SM4_CBC &&
                (info.AlgHashCap & SGD_SM3) == SGD_SM3 && info.DevAuthAlgId == SGD_SM4_ECB,
            "SKF_GetDevInfo",
            "label \"%.32s\", serial \"%.32s\", symmetric 0x%08lX, asymmetric 0x%08lX, hash "
            "0x%08lX, device authentication 0x%08lX",
            info.Label, info.SerialNumber, (unsigned long)info.AlgSymCap,
            (unsigned long)info.AlgAsymCap, (unsigned long)info.AlgHashCap,
            (unsigned long)info.DevAuthAlgId)) {
    return 0;
  }

  /* Device authentication: 16 random bytes of the token, SM4 under the key on the token. */
  if (!Call(skf.SKF_GenRandom(device, random, sizeof random), "SKF_GenRandom") ||
      !Call(skf.SKF_SetSymmKey(device, authKey, info.DevAuthAlgId, &h), "SKF_SetSymmKey")) {
    return 0;
  }
  {
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    /* The random data is exactly one block, so without padding the result is 16 bytes, which is
       checked before it goes to SKF_DevAuth. Padding would add a second block. */
    param.PaddingType = NO_PADDING;
    if (!Call(skf.SKF_EncryptInit(h, param), "SKF_EncryptInit") ||
        !Call(skf.SKF_Encrypt(h, random, sizeof random, auth, &authLength), "SKF_Encrypt")) {
      return 0;
    }
    skf.SKF_CloseHandle(h);
    h = NULL;
  }
  if (!Step(authLength == 16, "SKF_Encrypt", "%lu bytes of authentication data",
            (unsigned long)authLength) ||
      !Call(skf.SKF_DevAuth(device, auth, authLength), "SKF_DevAuth")) {
    return 0;
  }
  Step(1, "SKF_DevAuth", "16 random bytes encrypted under the device key");

  /* An application of our own (one left by an earlier run goes first) and its PIN. */
  listed = ApplicationListed(kAppName);
  if (!Step(listed >= 0, "SKF_EnumApplication", "list with its double NUL")) return 0;
  if (listed == 1 && !Call(skf.SKF_DeleteApplication(device, kAppName), "SKF_DeleteApplication")) {
    return 0;
  }
  /* Both PINs get 8 tries. The list is read again afterwards, so success means the application is
     visible on the token and not just that the call returned SAR_OK. */
  if (!Call(skf.SKF_CreateApplication(device, kAppName, kAdminPin, 8, kUserPin, 8,
                                      SECURE_ANYONE_ACCOUNT, &app),
            "SKF_CreateApplication") ||
      !Step(ApplicationListed(kAppName) == 1, "SKF_CreateApplication", "%s listed", kAppName)) {
    return 0;
  }
  if (!Call(skf.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), "SKF_VerifyPIN")) return 0;
  Step(1, "SKF_VerifyPIN", "user PIN");
  if (!Call(skf.SKF_CreateContainer(app, kContainerName, &container), "SKF_CreateContainer")) {
    return 0;
  }
  Step(1, "SKF_CreateContainer", "%s", kContainerName);

  /* The signing pair, generated into an uninitialised blob. */
  memset(&signing, 0xCC, sizeof signing);
  if (!Call(skf.SKF_GenECCKeyPair(container, SGD_SM2_1, &signing), "SKF_GenECCKeyPair")) return 0;
  Hex(hex, signing.XCoordinate + 32, 32);
  if (!Step(signing.BitLen == 256 && RightAligned(signing.XCoordinate, 32) &&
                RightAligned(signing.YCoordinate, 32),
            "SKF_GenECCKeyPair", "SGD_SM2_1, X %s", hex)) {
    return 0;
  }
  size = 0;
  memset(&exported, 0xCC, sizeof exported);
  /* The first call, with a NULL buffer, only asks for the size. TRUE selects the signing key; the
     encryption key is read with FALSE after the envelope has been imported. */
  if (!Call(skf.SKF_ExportPublicKey(container, TRUE, NULL, &size), "SKF_ExportPublicKey") ||
      !Call(skf.SKF_ExportPublicKey(container, TRUE, (BYTE*)&exported, &size),
            "SKF_ExportPublicKey")) {
    return 0;
  }
  if (!Step(size == sizeof exported && memcmp(&exported, &signing, sizeof signing) == 0,
            "SKF_ExportPublicKey", "the signing key, %lu bytes", (unsigned long)size)) {
    return 0;
  }

  /* The signature: SM3 with the signer preprocessing (public key and default ID) on the token,
   * signed into an uninitialised blob, checked over the message itself. */
  if (!Call(skf.SKF_DigestInit(device, SGD_SM3, &signing, (unsigned char*)kSignerId,
                               (ULONG)strlen(kSignerId), &h),
            "SKF_DigestInit") ||
      !Call(skf.SKF_Digest(h, (BYTE*)kMessage, (ULONG)strlen(kMessage), digest, &digestLength),
            "SKF_Digest")) {
    return 0;
  }
  skf.SKF_CloseHandle(h);
  h = NULL;
  if (!Step(digestLength == 32, "SKF_Digest", "SM3 with ID %s", kSignerId)) return 0;
  memset(&signature, 0xCC, sizeof signature);
  if (!Call(skf.SKF_ECCSignData(container, digest, 32, &signature), "SKF_ECCSignData")) return 0;
  Hex(hex, signature.r, 64);
  if (!Step(RightAligned(signature.r, 32) && RightAligned(signature.s, 32), "SKF_ECCSignData",
            "r %s", hex) ||
      !Step(ReferenceVerify(&signing, &signature, digest), "verify",
            "signature over the message with ID %s checked by %s", kSignerId, kReference) ||
      !Call(skf.SKF_ECCVerify(device, &signing, digest, 32, &signature), "SKF_ECCVerify")) {
    return 0;
  }
  /* One flipped bit makes a different digest, so a verification that accepts anything is caught.
     `digest` is spoiled from here on and is not used again. */
  digest[0] ^= 1;
  if (!Step(skf.SKF_ECCVerify(device, &signing, digest, 32, &signature) != SAR_OK, "SKF_ECCVerify",
            "the token takes it, and refuses it for another digest")) {
    return 0;
  }

  /* An encryption pair made outside and enveloped for the container: its SM4 key encrypted by
   * the reference party to the exported signing key, which the token decrypts. */
  if (!Step(ReferenceGenerate(&encryption), "envelope", "encryption pair made by %s", kReference)) {
    return 0;
  }
  {
    struct {
      ENVELOPEDKEYBLOB envelope;
      /* The cipher blob ends the envelope, so the encrypted wrapping key extends past the struct
         into this space. */
      BYTE room[64];
    } e;
    BYTE wrapKey[16];
    CipherBlob wrapped;
    ULONG length = 64;
    memset(&e, 0, sizeof e);
    e.envelope.Version = 1;
    e.envelope.ulSymmAlgID = SGD_SM4_ECB;
    e.envelope.ulBits = 256;
    /* The order matters: the fresh SM4 key first encrypts the private key and is then itself
       encrypted to the container's signing key. The whole 64-byte field goes in, leading zeros
       included, as four blocks without padding, so 64 bytes come out. */
    if (!ReferenceRandom(wrapKey, sizeof wrapKey) ||
        !ReferenceSm4(SGD_SM4_ECB, wrapKey, 0, encryption.pri.PrivateKey, 64,
                      e.envelope.cbEncryptedPriKey, &length) ||
        !ReferenceEncrypt(&exported, wrapKey, sizeof wrapKey, &wrapped)) {
      return Step(0, "envelope", "%s could not build it", kReference);
    }
    e.envelope.PubKey = encryption.pub;
    memcpy(&e.envelope.ECCCipherBlob, &wrapped.blob,
           sizeof wrapped.blob - 1 + wrapped.blob.CipherLen);
    if (!Call(skf.SKF_ImportECCKeyPair(container, &e.envelope), "SKF_ImportECCKeyPair")) return 0;
  }
  /* The buffer size goes in this time, since the blob's size is known and no sizing call is made. */
  size = sizeof exported;
  memset(&exported, 0xCC, sizeof exported);
  if (!Call(skf.SKF_ExportPublicKey(container, FALSE, (BYTE*)&exported, &size),
            "SKF_ExportPublicKey") ||
      !Step(memcmp(&exported, &encryption.pub, sizeof exported) == 0, "SKF_ImportECCKeyPair",
            "the container's encryption key is the enveloped one")) {
    return 0;
  }

  /* Session keys, one each way, and SM4-CBC under them equal to the reference's. */
  {
    BYTE key[16], plain[64];
    ULONG plainLength = sizeof plain;
    CipherBlob wrapped;
    const ULONG n = (ULONG)strlen(kMessage);

    /* Reference -> token: a key encrypted to the container's encryption key. */
    if (!ReferenceRandom(key, sizeof key) ||
        !ReferenceEncrypt(&encryption.pub, key, sizeof key, &wrapped)) {
      return Step(0, "session key in", "%s could not encrypt it", kReference);
    }
    /* The key was encrypted to the container's encryption key, so this works only after the
       envelope import above. The length passed covers the blob's fixed part and the actual cipher
       bytes, not the spare room. */
    if (!Call(skf.SKF_ImportSessionKey(container, SGD_SM4_CBC, (BYTE*)&wrapped.blob,
                                       (ULONG)(sizeof wrapped.blob - 1 + wrapped.blob.CipherLen),
                                       &h),
              "SKF_ImportSessionKey") ||
        !SameCiphertext(h, key, "SKF_ImportSessionKey", "imported")) {
      return 0;
    }

    /* Token -> reference: the token's own key encrypted to a key of the reference party, and
     * a message encrypted by the token to the same key. */
    if (!Step(ReferenceGenerate(&peer), "session key out", "peer key made by %s", kReference)) {
      return 0;
    }
    memset(&wrapped, 0xCC, sizeof wrapped);
    /* Set to the size of `key`, because the decrypted session key overwrites the one sent in the
       other direction. */
    plainLength = sizeof key;
    if (!Call(skf.SKF_ECCExportSessionKey(container, SGD_SM4_CBC, &peer.pub, &wrapped.blob, &h),
              "SKF_ECCExportSessionKey")) {
      return 0;
    }
    if (!Step(RightAligned(wrapped.blob.XCoordinate, 32) &&
                  ReferenceDecrypt(&peer, &wrapped.blob, key, &plainLength) && plainLength == 16,
              "SKF_ECCExportSessionKey", "exported key decrypted by %s", kReference)) {
      /* SameCiphertext has not been reached on this path, so the exported key's handle must be
         closed here. */
      skf.SKF_CloseHandle(h);
      return 0;
    }
    if (!SameCiphertext(h, key, "SKF_ECCExportSessionKey", "exported")) return 0;
    memset(&wrapped, 0xCC, sizeof wrapped);
    plainLength = sizeof plain;
    if (!Call(skf.SKF_ExtECCEncrypt(device, &peer.pub, (BYTE*)kMessage, n, &wrapped.blob),
              "SKF_ExtECCEncrypt") ||
        !Step(RightAligned(wrapped.blob.XCoordinate, 32) && wrapped.blob.CipherLen == n &&
                  ReferenceDecrypt(&peer, &wrapped.blob, plain, &plainLength) && plainLength == n &&
                  memcmp(plain, kMessage, n) == 0,
              "SKF_ExtECCEncrypt", "the token's SM2 ciphertext decrypted by %s", kReference)) {
      return 0;
    }
    ReferenceFree(&peer);
  }
  ReferenceFree(&encryption);

  /* SM4 itself against the published vector (GB/T 32907): one block, CBC from a zero IV. */
  {
    /* Serves as both the key and the plaintext block. With a zero IV the first CBC block equals
       plain SM4 of that block, so the published single-block result can be compared directly. */
    static const BYTE vector[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    static const BYTE expected[16] = {0x68, 0x1E, 0xDF, 0x34, 0xD2, 0x06, 0x96, 0x5E,
                                      0x86, 0xB3, 0xE9, 0x4F, 0x53, 0x6E, 0x42, 0x46};
    BLOCKCIPHERPARAM param;
    BYTE out[16];
    ULONG outLength = sizeof out;
    memset(&param, 0, sizeof param);
    param.IVLen = 16;
    if (!Call(skf.SKF_SetSymmKey(device, (BYTE*)vector, SGD_SM4_CBC, &h), "SKF_SetSymmKey") ||
        !Call(skf.SKF_EncryptInit(h, param), "SKF_EncryptInit") ||
        !Call(skf.SKF_Encrypt(h, (BYTE*)vector, 16, out, &outLength), "SKF_Encrypt")) {
      return 0;
    }
    skf.SKF_CloseHandle(h);
    h = NULL;
    if (!Step(outLength == 16 && memcmp(out, expected, 16) == 0, "SKF_Encrypt",
              "SM4-CBC of the published vector")) {
      return 0;
    }
  }

  /* Leave the token as it was found. */
  if (!Call(skf.SKF_CloseContainer(container), "SKF_CloseContainer") ||
      !Call(skf.SKF_CloseApplication(app), "SKF_CloseApplication") ||
      !Call(skf.SKF_DeleteApplication(device, kAppName), "SKF_DeleteApplication") ||
      !Call(skf.SKF_DisConnectDev(device), "SKF_DisConnectDev")) {
    return 0;
  }
  for (i = 0; i < sizeof authKey; ++i)
    authKey[i] = 0;
  return Step(1, "session", "every step passed");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argc > 0 ? argv[0] : "kavu_standard_client");
    return 2;
  }
  /* Exit status 1 for any failure; `failed` also covers a step whose result Session did not act
     on. A wrong argument count gives 2, so a script can tell a misuse from a failed step. */
  if (!Session(argv[1]) || failed) return 1;
  return 0;
}
