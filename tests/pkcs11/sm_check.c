/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The SM2, SM3 and SM4 mechanisms of the module, used from C with its vendor header, each
 * result checked by OpenSSL: SM2 signatures verified with the signer's ID, SM2 ciphertexts
 * decrypted both ways, SM3 digests and SM4 ciphertexts and MACs equal to OpenSSL's.
 *
 *   pkcs11_sm_check MODULE    (on a fresh token: it initialises it itself)
 *
 * Exits 0 when every check holds; says which failed on standard error otherwise.
 */
#include "kavu_pkcs11.h"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <string.h>

/* Drives a PKCS #11 module through its function list and compares what it returns with OpenSSL's
   answers. main loads the module, sets up the token and makes one SM2 pair, then hands the private
   handle and OpenSSL's copy of the public key to the SM2 checks; the SM3 and SM4 checks need only
   the session. The helpers share the function list, the session and the failure count through the
   statics below, so main must fill the first two before it calls any helper. A failed check is
   counted and the run goes on, and the count decides the exit code at the end. */
static CK_FUNCTION_LIST* f;
static CK_SESSION_HANDLE session;
/* Raised by CHECK only. main reads it twice: before the mechanism checks, to skip them after a
   failed setup, and at the end for the exit code. */
static int failures;

/* Reports and counts but does not return, so code after a failed check still runs with whatever
   the call left behind. The line printed is that of the use, since __LINE__ expands there; a
   failure inside a helper therefore names the helper's line, not its caller's. */
#define CHECK(cond, what)                                                                          \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "sm_check: %s (line %d)\n", what, __LINE__);                                 \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

/* Prints only `what`, not the CK_RV the call returned. Checks that expect a particular error
   compare with CHECK directly. */
#define RV(call, what) CHECK((call) == CKR_OK, what)

/* Used with sizeof, so the terminating zero is part of the message: 45 characters make 46 bytes.
   Both sides get the same 46, so the results stay comparable. */
static const unsigned char kMessage[] = "message digest, signed and encrypted under SM";

/* Finds the single object of a class and label. `verify` may be NULL; otherwise it narrows the
   search to objects whose CKA_VERIFY equals it, which is how two public keys with one label are
   told apart. */
static CK_OBJECT_HANDLE FindOne(CK_OBJECT_CLASS cls, const char* label, CK_BBOOL* verify) {
  /* With `verify` NULL the third entry holds a null pointer, but the count of 2 given to
     C_FindObjectsInit leaves it out. sizeof *verify does not read through the pointer. */
  CK_ATTRIBUTE t[3] = {{CKA_CLASS, &cls, sizeof cls},
                       {CKA_LABEL, (void*)label, strlen(label)},
                       {CKA_VERIFY, verify, sizeof *verify}};
  /* Room for two although one is wanted: a second match then gives n == 2 and fails the check,
     where room for one would hide the duplicate. */
  CK_OBJECT_HANDLE found[2];
  CK_ULONG n = 0;
  RV(f->C_FindObjectsInit(session, t, verify ? 3 : 2), "find init");
  RV(f->C_FindObjects(session, found, 2, &n), "find");
  /* Ends the search before returning, as a session can have only one search active and the next
     FindOne uses the same session. */
  RV(f->C_FindObjectsFinal(session), "find final");
  CHECK(n == 1, "one object found");
  return n == 1 ? found[0] : CK_INVALID_HANDLE;
}

/* OpenSSL's key from the public key object's SubjectPublicKeyInfo. */
static EVP_PKEY* PublicKey(CK_OBJECT_HANDLE object) {
  /* The length goes in as the buffer's size and comes back as the encoding's real size, which
     d2i_PUBKEY then takes as its limit. The caller owns the key returned; it is NULL when the
     bytes do not parse. */
  unsigned char spki[256];
  CK_ATTRIBUTE a = {CKA_PUBLIC_KEY_INFO, spki, sizeof spki};
  const unsigned char* p = spki;
  RV(f->C_GetAttributeValue(session, object, &a, 1), "public key info");
  return d2i_PUBKEY(NULL, &p, (long)a.ulValueLen);
}

/* r || s as the DER OpenSSL verifies. */
static int DerSignature(const unsigned char* rs, unsigned char* der) {
  /* The module gives r and s as 32 bytes each, big-endian, while OpenSSL wants a DER SEQUENCE of
     two INTEGERs. Each INTEGER takes at most 35 bytes (tag, length, a possible leading zero, 32 of
     value), so the result is at most 2 + 70 = 72 bytes and the callers' 80 suffice. */
  ECDSA_SIG* sig = ECDSA_SIG_new();
  unsigned char* out = der;
  int n;
  /* The signature object takes ownership of both numbers, so ECDSA_SIG_free releases them too. */
  ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, NULL), BN_bin2bn(rs + 32, 32, NULL));
  /* i2d_ECDSA_SIG moves the pointer it is given past what it wrote; `out` is a copy so that `der`
     keeps pointing at the start. */
  n = i2d_ECDSA_SIG(sig, &out);
  ECDSA_SIG_free(sig);
  return n;
}

/* `sig` must hold 64 bytes. The result tells only whether the length is 64; a failing call is
   counted by RV here. */
static int Sign(CK_MECHANISM* m, CK_OBJECT_HANDLE key, const unsigned char* data, CK_ULONG n,
                unsigned char* sig) {
  CK_ULONG size = 64;
  RV(f->C_SignInit(session, m, key), "sign init");
  RV(f->C_Sign(session, (CK_BYTE_PTR)data, n, sig, &size), "sign");
  return size == 64;
}

/* Must run before Sm2Encryption: the lookup of the public key by label alone expects one match,
   and the import there brings a second public key labelled "sm2". */
static void Sm2Signatures(CK_OBJECT_HANDLE priv, EVP_PKEY* key) {
  static const char kId[] = "ALICE123@YAHOO.COM";
  const char* ids[2] = {kId, KAVU_SM2_DEFAULT_ID};
  unsigned char sig[64], der[80], e[32];
  int i, n;
  for (i = 0; i < 2; ++i) {
    /* The ID as the parameter, and the default ID without one. */
    CK_MECHANISM m = {CKM_KAVU_SM2_SM3, (void*)kId, strlen(kId)};
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, NULL);
    if (i == 1) {
      m.pParameter = NULL;
      m.ulParameterLen = 0;
    }
    CHECK(Sign(&m, priv, kMessage, sizeof kMessage, sig), "SM2 with SM3 signs");
    n = DerSignature(sig, der);
    /* The ID has to be set before EVP_DigestVerifyInit, because SM2 hashes a value derived from
       the ID and the public key ahead of the message. */
    EVP_PKEY_CTX_set1_id(pctx, ids[i], strlen(ids[i]));
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    CHECK(EVP_DigestVerifyInit(mctx, NULL, EVP_sm3(), NULL, key) == 1 &&
              EVP_DigestVerify(mctx, der, (size_t)n, kMessage, sizeof kMessage) == 1,
          i == 0 ? "OpenSSL verifies SM2 with SM3 and the ID" : "... and with the default ID");
    /* A key context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, hence the separate
       free after this one. */
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    /* The module's own verification agrees. */
    RV(f->C_VerifyInit(session, &m, FindOne(CKO_PUBLIC_KEY, "sm2", NULL)), "verify init");
    RV(f->C_Verify(session, (CK_BYTE_PTR)kMessage, sizeof kMessage, sig, 64),
       "the module verifies");
  }
  {
    /* A prepared digest: signed as it is. */
    CK_MECHANISM m = {CKM_KAVU_SM2, NULL, 0};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, NULL);
    CK_ULONG size = 64;
    memset(e, 0x5A, sizeof e);
    CHECK(Sign(&m, priv, e, sizeof e, sig), "SM2 signs a digest");
    n = DerSignature(sig, der);
    CHECK(EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, (size_t)n, e, sizeof e) == 1,
          "OpenSSL verifies SM2 over the digest");
    EVP_PKEY_CTX_free(ctx);
    /* One byte short of a digest: the mechanism does no hashing of its own, so it must refuse 31
       bytes instead of padding or hashing them. */
    RV(f->C_SignInit(session, &m, priv), "sign init");
    CHECK(f->C_Sign(session, e, 31, sig, &size) == CKR_DATA_LEN_RANGE, "a digest is 32 bytes");
  }
}

static int Decrypt(CK_OBJECT_HANDLE key, const unsigned char* in, size_t n, unsigned char* out,
                   CK_ULONG* size) {
  CK_MECHANISM m = {CKM_KAVU_SM2_ENCRYPT, NULL, 0};
  return f->C_DecryptInit(session, &m, key) == CKR_OK &&
         f->C_Decrypt(session, (CK_BYTE_PTR)in, n, out, size) == CKR_OK;
}

/* Checks both directions, since a token that only decrypts its own ciphertexts could be using a
   format no one else reads. `size` and `n` carry the buffer's capacity into a call and the length
   out of it, so they are set again before reuse. */
static void Sm2Encryption(CK_OBJECT_HANDLE priv, EVP_PKEY* key) {
  unsigned char cipher[512], plain[256];
  size_t n = sizeof cipher, plainLen;
  CK_ULONG size = sizeof plain;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_KAVU_SM2;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  unsigned char d[32];
  BIGNUM* scalar = NULL;
  EVP_PKEY* ours = EVP_PKEY_Q_keygen(NULL, NULL, "SM2");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, NULL);
  /* The last entry points at `d`, which is still unset here; it is filled from OpenSSL's key
     before C_CreateObject reads the template. */
  CK_ATTRIBUTE t[5] = {{CKA_CLASS, &cls, sizeof cls},
                       {CKA_KEY_TYPE, &type, sizeof type},
                       {CKA_TOKEN, &yes, sizeof yes},
                       {CKA_LABEL, "sm2", 3},
                       {CKA_VALUE, d, sizeof d}};
  CK_OBJECT_HANDLE imported = CK_INVALID_HANDLE, importedPublic;
  CK_MECHANISM m = {CKM_KAVU_SM2_ENCRYPT, NULL, 0};

  /* OpenSSL encrypts to the token's key; the token decrypts. */
  CHECK(EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_encrypt(ctx, cipher, &n, kMessage, sizeof kMessage) == 1,
        "OpenSSL encrypts");
  EVP_PKEY_CTX_free(ctx);
  CHECK(Decrypt(priv, cipher, n, plain, &size) && size == sizeof kMessage &&
            memcmp(plain, kMessage, size) == 0,
        "the token decrypts OpenSSL's SM2 ciphertext");

  /* A key OpenSSL knows, imported as the container's encryption pair: the token's ciphertext
   * decrypts with OpenSSL. */
  EVP_PKEY_get_bn_param(ours, OSSL_PKEY_PARAM_PRIV_KEY, &scalar);
  /* Pads on the left to 32 bytes, so a scalar that happens to start with zero bytes still fills
     CKA_VALUE. */
  BN_bn2binpad(scalar, d, sizeof d);
  BN_clear_free(scalar);
  RV(f->C_CreateObject(session, t, 5, &imported), "SM2 key imported");
  /* Only a private key was imported, yet its public half is expected as an object too. CKA_VERIFY
     false picks it out from the signing pair's public key, which has the same label. */
  importedPublic = FindOne(CKO_PUBLIC_KEY, "sm2", &no);
  size = sizeof cipher;
  RV(f->C_EncryptInit(session, &m, importedPublic), "encrypt init");
  RV(f->C_Encrypt(session, (CK_BYTE_PTR)kMessage, sizeof kMessage, cipher, &size), "encrypt");
  n = size;
  ctx = EVP_PKEY_CTX_new(ours, NULL);
  plainLen = sizeof plain;
  CHECK(EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_decrypt(ctx, plain, &plainLen, cipher, n) == 1 &&
            plainLen == sizeof kMessage && memcmp(plain, kMessage, plainLen) == 0,
        "OpenSSL decrypts the token's SM2 ciphertext");
  EVP_PKEY_CTX_free(ctx);
  size = sizeof plain;
  CHECK(Decrypt(imported, cipher, n, plain, &size) && size == sizeof kMessage &&
            memcmp(plain, kMessage, size) == 0,
        "the imported key decrypts on the token");
  /* The scalar is a private key in the clear on the stack, so it is wiped once the import no
     longer needs it. */
  OPENSSL_cleanse(d, sizeof d);
  EVP_PKEY_free(ours);
}

static void Sm3(void) {
  unsigned char ours[32], theirs[32];
  unsigned int n = 0;
  CK_ULONG size = sizeof ours;
  CK_MECHANISM m = {CKM_KAVU_SM3, NULL, 0};
  EVP_Digest(kMessage, sizeof kMessage, theirs, &n, EVP_sm3(), NULL);
  RV(f->C_DigestInit(session, &m), "digest init");
  /* Split as 10 and 36 bytes, so the module has to carry a partly filled 64-byte block from one
     update to the next. */
  RV(f->C_DigestUpdate(session, (CK_BYTE_PTR)kMessage, 10), "digest update");
  RV(f->C_DigestUpdate(session, (CK_BYTE_PTR)kMessage + 10, sizeof kMessage - 10), "update");
  RV(f->C_DigestFinal(session, ours, &size), "digest final");
  CHECK(size == 32 && memcmp(ours, theirs, 32) == 0, "SM3 equals OpenSSL's");
}

/* OpenSSL's SM4 of `in`, with or without padding. */
static int OpenSslSm4(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                      int pad, const unsigned char* in, int n, unsigned char* out) {
  /* Returns the total length written. With padding, `out` needs room for up to 16 bytes more than
     `n`; without it, `n` must be a multiple of 16, as the final step then has nothing to complete
     a block with. */
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, last = 0;
  EVP_EncryptInit_ex(ctx, cipher, NULL, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, pad);
  EVP_EncryptUpdate(ctx, out, &len, in, n);
  EVP_EncryptFinal_ex(ctx, out + len, &last);
  EVP_CIPHER_CTX_free(ctx);
  return len + last;
}

static void Sm4(void) {
  static const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                         0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  unsigned char iv[16], zero[16] = {0}, data[64], ours[96], theirs[96], back[96];
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_KAVU_SM4;
  CK_ATTRIBUTE t[3] = {{CKA_CLASS, &cls, sizeof cls},
                       {CKA_KEY_TYPE, &type, sizeof type},
                       {CKA_VALUE, (void*)kKey, sizeof kKey}};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_ULONG size, part, total;
  int i, n;
  for (i = 0; i < 16; ++i)
    iv[i] = (unsigned char)(0xF0 - i);
  /* Gives 3, 10, 17 and so on modulo 256. As 7 is odd, the 64 bytes are all different, so blocks
     swapped or repeated would show. */
  for (i = 0; i < 64; ++i)
    data[i] = (unsigned char)(i * 7 + 3);
  RV(f->C_CreateObject(session, t, 3, &key), "SM4 key");
  {
    /* The published SM4 vector: the key encrypting itself. */
    static const unsigned char kVector[16] = {0x68, 0x1E, 0xDF, 0x34, 0xD2, 0x06, 0x96, 0x5E,
                                              0x86, 0xB3, 0xE9, 0x4F, 0x53, 0x6E, 0x42, 0x46};
    CK_MECHANISM ecb = {CKM_KAVU_SM4_ECB, NULL, 0};
    size = sizeof ours;
    RV(f->C_EncryptInit(session, &ecb, key), "ECB init");
    RV(f->C_Encrypt(session, (CK_BYTE_PTR)kKey, 16, ours, &size), "ECB");
    CHECK(size == 16 && memcmp(ours, kVector, 16) == 0, "SM4 of the published vector");
    size = sizeof ours;
    RV(f->C_EncryptInit(session, &ecb, key), "ECB init");
    RV(f->C_Encrypt(session, data, 64, ours, &size), "ECB");
    n = OpenSslSm4(EVP_sm4_ecb(), kKey, NULL, 0, data, 64, theirs);
    CHECK((int)size == n && memcmp(ours, theirs, size) == 0, "SM4-ECB equals OpenSSL's");
    RV(f->C_EncryptInit(session, &ecb, key), "ECB init");
    size = sizeof ours;
    /* 20 bytes are one block and 4 bytes over, and ECB here has no padding to fill the second. */
    CHECK(f->C_Encrypt(session, data, 20, ours, &size) == CKR_DATA_LEN_RANGE, "ECB takes blocks");
  }
  {
    CK_MECHANISM cbc = {CKM_KAVU_SM4_CBC, iv, sizeof iv};
    size = sizeof ours;
    RV(f->C_EncryptInit(session, &cbc, key), "CBC init");
    RV(f->C_Encrypt(session, data, 64, ours, &size), "CBC");
    n = OpenSslSm4(EVP_sm4_cbc(), kKey, iv, 0, data, 64, theirs);
    CHECK((int)size == n && memcmp(ours, theirs, size) == 0, "SM4-CBC equals OpenSSL's");
  }
  {
    /* With padding, in parts that do not fall on blocks; then decrypted in parts. */
    CK_MECHANISM pad = {CKM_KAVU_SM4_CBC_PAD, iv, sizeof iv};
    RV(f->C_EncryptInit(session, &pad, key), "CBC-PAD init");
    /* 7 and 30 bytes make 37, which padding brings to 48 with 11 bytes of value 11. How many bytes
       each update gives out is left to the module: `part` is the room left before a call and the
       bytes written after it, and only the sum is compared. */
    total = 0;
    part = sizeof ours;
    RV(f->C_EncryptUpdate(session, data, 7, ours, &part), "update");
    total += part;
    part = sizeof ours - total;
    RV(f->C_EncryptUpdate(session, data + 7, 30, ours + total, &part), "update");
    total += part;
    part = sizeof ours - total;
    RV(f->C_EncryptFinal(session, ours + total, &part), "final");
    total += part;
    n = OpenSslSm4(EVP_sm4_cbc(), kKey, iv, 1, data, 37, theirs);
    CHECK((int)total == n && memcmp(ours, theirs, total) == 0, "SM4-CBC-PAD equals OpenSSL's");
    RV(f->C_DecryptInit(session, &pad, key), "decrypt init");
    size = 0;
    part = sizeof back;
    RV(f->C_DecryptUpdate(session, ours, 16, back, &part), "decrypt update");
    size += part;
    part = sizeof back - size;
    /* The remaining 32 bytes end in the padding block. Only C_DecryptFinal can know that no more
       follows and strip it, taking 48 bytes back to 37. */
    RV(f->C_DecryptUpdate(session, ours + 16, total - 16, back + size, &part), "decrypt update");
    size += part;
    part = sizeof back - size;
    RV(f->C_DecryptFinal(session, back + size, &part), "decrypt final");
    size += part;
    CHECK(size == 37 && memcmp(back, data, 37) == 0, "SM4-CBC-PAD decrypts back");
  }
  {
    /* CBC-MAC from a zero IV, the last block filled with zeros: OpenSSL's CBC of the filled
     * message, its last block. Messages of whole blocks get no extra block. */
    int lengths[2] = {20, 32};
    CK_MECHANISM mac = {CKM_KAVU_SM4_MAC, NULL, 0};
    for (i = 0; i < 2; ++i) {
      unsigned char filled[32] = {0};
      memcpy(filled, data, (size_t)lengths[i]);
      /* Both lengths fill to 32 bytes, 20 by 12 zeros and 32 as it is, so n is 32 and the MAC is
         the block at offset 16. */
      n = OpenSslSm4(EVP_sm4_cbc(), kKey, zero, 0, filled, 32, theirs);
      size = 16;
      RV(f->C_SignInit(session, &mac, key), "MAC init");
      RV(f->C_Sign(session, data, (CK_ULONG)lengths[i], ours, &size), "MAC");
      CHECK(size == 16 && memcmp(ours, theirs + n - 16, 16) == 0, "SM4 MAC equals OpenSSL's");
      RV(f->C_VerifyInit(session, &mac, key), "MAC verify init");
      RV(f->C_Verify(session, data, (CK_ULONG)lengths[i], ours, 16), "MAC verifies");
      /* A single flipped bit must be enough for refusal. The C_Verify before it ended its
         operation, so a new C_VerifyInit is needed. */
      ours[3] ^= 1;
      RV(f->C_VerifyInit(session, &mac, key), "MAC verify init");
      CHECK(f->C_Verify(session, data, (CK_ULONG)lengths[i], ours, 16) == CKR_SIGNATURE_INVALID,
            "a wrong MAC is refused");
    }
  }
  {
    /* A key the token's random numbers make works the same way. */
    CK_MECHANISM gen = {CKM_KAVU_SM4_KEY_GEN, NULL, 0}, ecb = {CKM_KAVU_SM4_ECB, NULL, 0};
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    RV(f->C_GenerateKey(session, &gen, NULL, 0, &made), "SM4 key generated");
    size = sizeof ours;
    RV(f->C_EncryptInit(session, &ecb, made), "init");
    RV(f->C_Encrypt(session, data, 32, ours, &size), "encrypt");
    RV(f->C_DecryptInit(session, &ecb, made), "init");
    part = sizeof back;
    RV(f->C_Decrypt(session, ours, size, back, &part), "decrypt");
    /* The key's value is not known here, so there is no OpenSSL result to compare with; the round
       trip stands in for it. */
    CHECK(part == 32 && memcmp(back, data, 32) == 0, "a generated key decrypts what it encrypts");
  }
}

int main(int argc, char** argv) {
  void* module;
  CK_C_GetFunctionList get;
  CK_SLOT_ID slot;
  /* Room for one slot on the way in, the number found on the way out. More than one slot with a
     token makes C_GetSlotList fail, and the run stops with 2 before any token is initialised. */
  CK_ULONG count = 1;
  CK_UTF8CHAR label[32];
  CK_MECHANISM gen = {CKM_KAVU_SM2_KEY_PAIR_GEN, NULL, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE publicTemplate[1] = {{CKA_TOKEN, &yes, sizeof yes}};
  /* The label is given for the private key only, while FindOne looks the public key up by it too:
     the pair is expected to share one label. */
  CK_ATTRIBUTE privateTemplate[2] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_LABEL, "sm2", 3}};
  CK_OBJECT_HANDLE priv, pub;
  EVP_PKEY* key;

  if (argc != 2 || (module = dlopen(argv[1], RTLD_NOW)) == NULL) {
    fprintf(stderr, "usage: pkcs11_sm_check MODULE\n");
    return 2;
  }
  get = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
  if (get == NULL || get(&f) != CKR_OK || f->C_Initialize(NULL) != CKR_OK ||
      f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1) {
    fprintf(stderr, "sm_check: no module or no token\n");
    return 2;
  }
  /* PKCS #11 token labels are 32 characters filled with blanks, without a terminating zero. */
  memset(label, ' ', sizeof label);
  memcpy(label, "sm", 2);
  RV(f->C_InitToken(slot, (CK_UTF8CHAR_PTR) "12345678", 8, label), "init token");
  RV(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session), "session");
  /* The order matters: only the SO can set the user's PIN, the SO must log out before the user can
     log in, and the user must be logged in to make a private key on the token. */
  RV(f->C_Login(session, CKU_SO, (CK_UTF8CHAR_PTR) "12345678", 8), "SO login");
  RV(f->C_InitPIN(session, (CK_UTF8CHAR_PTR) "1234", 4), "init PIN");
  RV(f->C_Logout(session), "logout");
  RV(f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), "user login");
  RV(f->C_GenerateKeyPair(session, &gen, publicTemplate, 1, privateTemplate, 2, &pub, &priv),
     "SM2 key pair");
  key = PublicKey(pub);
  CHECK(key != NULL && EVP_PKEY_is_a(key, "SM2"), "an SM2 public key");
  /* The checks need a valid session, key handles and `key`; after a failed setup they would only
     add misleading failures or use a NULL key. */
  if (failures == 0) {
    Sm2Signatures(priv, key);
    Sm2Encryption(priv, key);
    Sm3();
    Sm4();
  }
  EVP_PKEY_free(key);
  /* Comes before dlclose, after which `f` points into unloaded code. A failure here still counts
     towards the exit code. */
  RV(f->C_Finalize(NULL), "finalize");
  dlclose(module);
  if (failures == 0) printf("sm_check: all checks hold\n");
  return failures == 0 ? 0 : 1;
}
