// SPDX-License-Identifier: Apache-2.0
/*
 * kavu-skf PKCS #11 module: the vendor-defined identifiers of the SM2, SM3 and SM4 key types
 * and mechanisms, which PKCS #11 itself does not define. Usable from C and C++, with or
 * without a PKCS #11 header included first.
 *
 * Key types
 *   CKK_KAVU_SM2   an SM2 key pair (CKA_EC_PARAMS: the SM2 curve OID 1.2.156.10197.1.301,
 *                  CKA_EC_POINT: the uncompressed point, as for CKK_EC)
 *   CKK_KAVU_SM4   a 16-byte SM4 secret key (session objects only)
 *
 * Mechanisms
 *   CKM_KAVU_SM2_KEY_PAIR_GEN  a new SM2 signing key pair in a container of its own
 *   CKM_KAVU_SM2               SM2 signature over a prepared 32-byte digest; r || s (64 bytes)
 *   CKM_KAVU_SM2_SM3           SM3 of the signer's Z value and the message, then SM2; the
 *                              parameter is the signer's ID (none: KAVU_SM2_DEFAULT_ID)
 *   CKM_KAVU_SM2_ENCRYPT       SM2 public-key encryption; the ciphertext is the DER
 *                              SEQUENCE { x, y, hash, cipher } that OpenSSL reads
 *   CKM_KAVU_SM3               SM3 digest (32 bytes)
 *   CKM_KAVU_SM4_KEY_GEN       a new SM4 session key from the token's random numbers
 *   CKM_KAVU_SM4_ECB           SM4 ECB, whole blocks
 *   CKM_KAVU_SM4_CBC           SM4 CBC, whole blocks; the parameter is the 16-byte IV
 *   CKM_KAVU_SM4_CBC_PAD       SM4 CBC with PKCS #7 padding; the parameter is the 16-byte IV
 *   CKM_KAVU_SM4_MAC           SM4 CBC-MAC from a zero IV, the last block filled with zeros
 *                              (an empty message is one zero block); 16 bytes
 */
#ifndef KAVU_PKCS11_H
#define KAVU_PKCS11_H

/* All are CKK_VENDOR_DEFINED / CKM_VENDOR_DEFINED (0x80000000) plus 0x4B56xxxx ("KV"). */
#define CKK_KAVU_SM2 0xCB560001UL
#define CKK_KAVU_SM4 0xCB560002UL

#define CKM_KAVU_SM2_KEY_PAIR_GEN 0xCB560001UL
#define CKM_KAVU_SM2 0xCB560002UL
#define CKM_KAVU_SM2_SM3 0xCB560003UL
#define CKM_KAVU_SM2_ENCRYPT 0xCB560004UL
#define CKM_KAVU_SM3 0xCB560010UL
#define CKM_KAVU_SM4_KEY_GEN 0xCB560020UL
#define CKM_KAVU_SM4_ECB 0xCB560021UL
#define CKM_KAVU_SM4_CBC 0xCB560022UL
#define CKM_KAVU_SM4_CBC_PAD 0xCB560023UL
#define CKM_KAVU_SM4_MAC 0xCB560024UL

/* The signer ID that CKM_KAVU_SM2_SM3 uses when the mechanism carries no parameter. */
#define KAVU_SM2_DEFAULT_ID "1234567812345678"

#endif /* KAVU_PKCS11_H */
