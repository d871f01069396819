/* SPDX-License-Identifier: Apache-2.0 */
/* A client's session with the token the library finds, the way certificate clients use one:
 * device authentication, an application with its PINs, a file written and read back, a
 * container with an SM2 key, a signature of a message that OpenSSL verifies.
 * Usage: guest_session [TOKEN-NAME]   (default: the first token) */
#include "guest_common.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

static const char kId[] = "1234567812345678";
static const unsigned char kDevAuthKey[16] = {KAVU_GUEST_DEVAUTH_KEY};

static void sm4_ecb(const unsigned char* key, const unsigned char* in, unsigned char* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  if (ctx == NULL || EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), NULL, key, NULL) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_EncryptUpdate(ctx, out, &n, in, 16) != 1 ||
      n != 16) {
    guest_fail("SM4 in OpenSSL", 0);
  }
  EVP_CIPHER_CTX_free(ctx);
}

/* OpenSSL's verdict on an SM2 signature of the message, with the default signer ID. */
static int openssl_verifies(const ECCPUBLICKEYBLOB* pub, const unsigned char* message, size_t size,
                            const ECCSIGNATUREBLOB* sig) {
  unsigned char point[65];
  point[0] = 0x04;
  memcpy(point + 1, pub->XCoordinate + 32, 32); /* 256-bit values, right-aligned in 64 bytes */
  memcpy(point + 33, pub->YCoordinate + 32, 32);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL);
  EVP_PKEY* key = NULL;
  if (EVP_PKEY_fromdata_init(kctx) != 1 ||
      EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    guest_fail("the public key in OpenSSL", 0);
  }
  ECDSA_SIG* der = ECDSA_SIG_new();
  ECDSA_SIG_set0(der, BN_bin2bn(sig->r + 32, 32, NULL), BN_bin2bn(sig->s + 32, 32, NULL));
  unsigned char* encoded = NULL;
  int encodedSize = i2d_ECDSA_SIG(der, &encoded);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* vctx = NULL;
  int verdict = EVP_DigestVerifyInit(md, &vctx, EVP_sm3(), NULL, key) == 1 &&
                EVP_PKEY_CTX_set1_id(vctx, kId, strlen(kId)) == 1 &&
                EVP_DigestVerify(md, encoded, (size_t)encodedSize, message, size) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(encoded);
  ECDSA_SIG_free(der);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(kctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return verdict;
}

int main(int argc, char** argv) {
  guest_program = "session";
  char name[64];
  if (argc > 1) {
    snprintf(name, sizeof name, "%s", argv[1]);
  } else {
    guest_first_token(name, sizeof name);
  }
  DEVHANDLE dev = NULL;
  CHECK_OK(SKF_ConnectDev(name, &dev));
  DEVINFO info;
  CHECK_OK(SKF_GetDevInfo(dev, &info));
  CHECK_TRUE(strncmp(info.SerialNumber, name, sizeof info.SerialNumber) == 0,
             "the device information names the token");

  /* Device authentication: the token's challenge encrypted under the key. */
  unsigned char challenge[16] = {0}, response[16];
  CHECK_OK(SKF_GenRandom(dev, challenge, 8));
  sm4_ecb(kDevAuthKey, challenge, response);
  CHECK_OK(SKF_DevAuth(dev, response, sizeof response));

  char app[] = "GUESTAPP", admin[] = "admin-pin-1", user[] = "user-pin-1";
  HAPPLICATION hApp = NULL;
  SKF_DeleteApplication(dev, app); /* left over from an earlier run */
  CHECK_OK(SKF_CreateApplication(dev, app, admin, 8, user, 8, SECURE_ANYONE_ACCOUNT, &hApp));
  CHECK_OK(SKF_CloseApplication(hApp));
  CHECK_OK(SKF_OpenApplication(dev, app, &hApp));
  ULONG retries = 0;
  char wrong[] = "wrong-pin";
  EXPECT_RESULT(SKF_VerifyPIN(hApp, USER_TYPE, wrong, &retries), SAR_PIN_INCORRECT);
  CHECK_TRUE(retries == 7, "a wrong PIN leaves 7 tries");
  CHECK_OK(SKF_VerifyPIN(hApp, USER_TYPE, user, &retries));

  /* A file of 3000 bytes, more than one command carries. */
  char file[] = "guest.bin";
  unsigned char data[3000], back[3000];
  for (size_t i = 0; i < sizeof data; ++i)
    data[i] = (unsigned char)(i * 31 + 7);
  CHECK_OK(SKF_CreateFile(hApp, file, sizeof data, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  CHECK_OK(SKF_WriteFile(hApp, file, 0, data, sizeof data));
  ULONG got = sizeof back;
  CHECK_OK(SKF_ReadFile(hApp, file, 0, sizeof back, back, &got));
  CHECK_TRUE(got == sizeof data && memcmp(back, data, sizeof data) == 0,
             "the file reads back as written");

  char container[] = "guest-container";
  HCONTAINER hCon = NULL;
  ECCPUBLICKEYBLOB pub;
  CHECK_OK(SKF_CreateContainer(hApp, container, &hCon));
  CHECK_OK(SKF_GenECCKeyPair(hCon, SGD_SM2_1, &pub));
  CHECK_TRUE(pub.BitLen == 256, "an SM2 key of 256 bits");

  /* The signer preprocessing (Z from the key and ID, then SM3) on the token, then the
   * signature of the digest. */
  static const unsigned char message[] = "signed through the kernel's sg driver";
  HANDLE hash = NULL;
  unsigned char digest[32];
  ULONG digestSize = sizeof digest;
  CHECK_OK(SKF_DigestInit(dev, SGD_SM3, &pub, (unsigned char*)kId, strlen(kId), &hash));
  CHECK_OK(SKF_Digest(hash, (BYTE*)message, sizeof message - 1, digest, &digestSize));
  CHECK_OK(SKF_CloseHandle(hash));
  ECCSIGNATUREBLOB sig;
  CHECK_OK(SKF_ECCSignData(hCon, digest, digestSize, &sig));
  CHECK_TRUE(openssl_verifies(&pub, message, sizeof message - 1, &sig),
             "OpenSSL verifies the SM2 signature of the message");
  sig.s[63] ^= 1;
  CHECK_TRUE(!openssl_verifies(&pub, message, sizeof message - 1, &sig),
             "OpenSSL refuses the signature with one bit changed");

  CHECK_OK(SKF_CloseContainer(hCon));
  CHECK_OK(SKF_ClearSecureState(hApp));
  CHECK_OK(SKF_CloseApplication(hApp));
  CHECK_OK(SKF_DeleteApplication(dev, app));
  CHECK_OK(SKF_DisConnectDev(dev));
  printf("session: PASS\n");
  return 0;
}
