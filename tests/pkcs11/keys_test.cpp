// SPDX-License-Identifier: Apache-2.0
// Keys on the token: pairs the token makes, whose signatures OpenSSL verifies; RSA decryption
// of what OpenSSL encrypted; private keys OpenSSL made, imported through the SKF import calls;
// several sessions and threads signing and decrypting at once, up to C_Finalize; operations an
// Init without a mechanism cancels.
#include "pkcs11_fixture.h"

#include <atomic>
#include <functional>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <thread>

namespace kavu::test {
namespace {

// Proves the token's keys against OpenSSL as an independent second party: what the token signs
// OpenSSL verifies, and what OpenSSL encrypts the token decrypts. The free helpers turn PKCS #11
// data into OpenSSL's forms, and the fixture gives each test an initialised module with one user
// session. Later tests import keys made by OpenSSL, run sessions in parallel threads, finalize the
// module under running calls and cancel operations. An operation belongs to its session and stays
// active until it completes, fails or is cancelled, and the order of calls in the tests leans on
// that.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// A fixed pattern, so that a failure repeats with the same input. The cast wraps at 256: index 19
// gives 254, index 20 gives 11.
Bytes Message() {
  Bytes m(300);
  for (std::size_t i = 0; i < m.size(); ++i)
    m[i] = static_cast<std::uint8_t>(i * 13 + 7);
  return m;
}

Bytes Hash(const EVP_MD* md, const Bytes& data) {
  // Sized from the digest itself, 20 bytes for SHA-1 and 32 for SHA-256, so the length written to
  // n adds nothing.
  Bytes out(EVP_MD_get_size(md));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// ECDSA's r || s as the DER OpenSSL verifies.
Bytes DerSignature(const Bytes& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Both halves have the same width: a 48-byte signature gives 24 bytes of r and 24 of s.
  const int n = static_cast<int>(rs.size() / 2);
  // The signature object takes ownership of both numbers, and ECDSA_SIG_free releases them with
  // it. Freeing them here as well would be a double free.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), n, nullptr), BN_bin2bn(rs.data() + n, n, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is why OPENSSL_free has to
  // release it after the copy.
  unsigned char* der = nullptr;
  const int size = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + size);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// OpenSSL's verdict on a signature of `message` made with `mechanism`.
bool OpenSslVerifies(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, const Bytes& message,
                     const Bytes& signature) {
  // Stays null for the raw mechanisms CKM_RSA_PKCS and CKM_ECDSA, and that selects the second way
  // of verifying below.
  const EVP_MD* md = nullptr;
  Bytes tbs = message;
  // OpenSSL expects an EC signature in DER, while PKCS #11 hands out the bare r || s. An RSA
  // signature has the same form on both sides.
  Bytes sig = EVP_PKEY_is_a(key, "EC") ? DerSignature(signature) : signature;
  switch (mechanism) {
  case CKM_SHA1_RSA_PKCS:
  case CKM_ECDSA_SHA1:
    md = EVP_sha1();
    break;
  case CKM_SHA256_RSA_PKCS:
  case CKM_ECDSA_SHA256:
    md = EVP_sha256();
    break;
  default:
    break;
  }
  // The hashing mechanisms get the whole message, and OpenSSL computes the digest as part of the
  // check.
  if (md != nullptr) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
  // Without a digest set, the input is taken as it stands: RSA compares it with what is left after
  // the padding is removed, with no DigestInfo around it, and ECDSA treats it as the finished
  // hash.
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
}

class KeysTest : public Pkcs11Test {
protected:
  void SetUp() override {
    Pkcs11Test::SetUp();
    if (IsSkipped()) return;
    createApplication("keys");
    ASSERT_EQ(initialize(), CKR_OK);
    session = userSession();
  }
  // The arguments are copies because the PKCS #11 calls take non-const pointers, which lets
  // callers pass constant data.
  CK_RV verify(CK_MECHANISM m, CK_OBJECT_HANDLE key, Bytes data, Bytes signature) {
    // A refused Init becomes a code of its own, so that a test expecting CKR_SIGNATURE_INVALID
    // can't pass without C_Verify having run.
    if (module->C_VerifyInit(session, &m, key) != CKR_OK) return CKR_GENERAL_ERROR;
    return module->C_Verify(session, data.data(), data.size(), signature.data(), signature.size());
  }
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

TEST_F(KeysTest, SignaturesOfTheTokensKeysVerifyWithOpenSsl) {
  struct Pair {
    CK_MECHANISM_TYPE generation;
    const char* label;
    CK_OBJECT_HANDLE priv = 0, pub = 0;
  } pairs[] = {{CKM_RSA_PKCS_KEY_PAIR_GEN, "rsa"}, {CKM_EC_KEY_PAIR_GEN, "ec192"}};
  for (Pair& p : pairs)
    generateKeyPair(session, p.generation, p.label, &p.priv, &p.pub);

  const Bytes message = Message();
  // The field pair indexes pairs above. Raw mechanisms get a ready digest as data, hashing ones
  // the message itself. A SHA-256 digest has 32 bytes but the 192-bit order only 24, so ECDSA uses
  // the first 24.
  const struct {
    int pair;
    CK_MECHANISM_TYPE mechanism;
    Bytes data;
  } cases[] = {
      {0, CKM_RSA_PKCS, Hash(EVP_sha256(), message)},
      {0, CKM_SHA1_RSA_PKCS, message},
      {0, CKM_SHA256_RSA_PKCS, message},
      {1, CKM_ECDSA, Hash(EVP_sha256(), message)}, // longer than the order: its leftmost bytes
      {1, CKM_ECDSA, Hash(EVP_sha1(), message)},
      {1, CKM_ECDSA_SHA1, message},
      {1, CKM_ECDSA_SHA256, message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mechanism) + " with " + pairs[c.pair].label);
    const Pair& p = pairs[c.pair];
    // Built from the public key object on the token, so the check also covers the attributes that
    // object reports.
    PKey key = openSslKey(session, p.pub);
    ASSERT_TRUE(key);
    const CK_MECHANISM m{c.mechanism, nullptr, 0};
    Bytes signature = sign(session, m, p.priv, c.data);
    // An RSA signature is as long as the modulus, 1024 bits or 128 bytes. An ECDSA one is twice
    // the 24 bytes of the order.
    EXPECT_EQ(signature.size(), EVP_PKEY_is_a(key.get(), "RSA") ? 128u : 48u);
    EXPECT_TRUE(OpenSslVerifies(key.get(), c.mechanism, c.data, signature));
    EXPECT_EQ(verify(m, p.pub, c.data, signature), CKR_OK);
    Bytes tampered = signature;
    // Flips one bit and keeps the length, so the signature is well formed but wrong. For ECDSA
    // that is byte 24, the first of s. Dropping a byte afterwards makes the length itself the
    // error.
    tampered[tampered.size() / 2] ^= 0x01;
    EXPECT_EQ(verify(m, p.pub, c.data, tampered), CKR_SIGNATURE_INVALID);
    tampered.pop_back();
    EXPECT_EQ(verify(m, p.pub, c.data, tampered), CKR_SIGNATURE_LEN_RANGE);

    // In parts, the same signature as a whole (RSA's is deterministic, ECDSA's verifies).
    CK_MECHANISM parts = m;
    ASSERT_EQ(module->C_SignInit(session, &parts, p.priv), CKR_OK);
    Bytes data = c.data;
    // The raw mechanisms are split too: a 32-byte digest goes in as 16 and 16, and the result must
    // still be a signature over all 32.
    const std::size_t half = data.size() / 2;
    ASSERT_EQ(module->C_SignUpdate(session, data.data(), half), CKR_OK);
    ASSERT_EQ(module->C_SignUpdate(session, data.data() + half, data.size() - half), CKR_OK);
    Bytes again(signature.size());
    CK_ULONG size = again.size();
    ASSERT_EQ(module->C_SignFinal(session, again.data(), &size), CKR_OK);
    EXPECT_TRUE(OpenSslVerifies(key.get(), c.mechanism, c.data, again));
  }

  // Usage and key kind are checked when an operation starts.
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0}, ecdsa{CKM_ECDSA, nullptr, 0};
  // Each of these three is refused at Init and so leaves no operation active, which the successful
  // C_SignInit further down depends on.
  EXPECT_EQ(module->C_SignInit(session, &rsa, pairs[0].pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(module->C_SignInit(session, &ecdsa, pairs[0].priv), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(module->C_EncryptInit(session, &ecdsa, pairs[1].pub), CKR_MECHANISM_INVALID);
  // A raw RSA input fits the modulus with its padding: 117 bytes for 1024 bits.
  ASSERT_EQ(module->C_SignInit(session, &rsa, pairs[0].priv), CKR_OK);
  // PKCS #1 v1.5 padding takes at least 11 bytes, and 128 - 11 = 117.
  Bytes fits(117, 0x42), over(118, 0x42);
  CK_ULONG size = 0;
  // With no output buffer the call only asks for the size, so even the input that is too long
  // passes and the operation stays active.
  EXPECT_EQ(module->C_Sign(session, over.data(), over.size(), nullptr, &size), CKR_OK);
  Bytes out(size);
  // The real call judges the length. Its failure ends the operation, so the session can start the
  // next signature.
  EXPECT_EQ(module->C_Sign(session, over.data(), over.size(), out.data(), &size),
            CKR_DATA_LEN_RANGE);
  EXPECT_TRUE(OpenSslVerifies(openSslKey(session, pairs[0].pub).get(), CKM_RSA_PKCS, fits,
                              sign(session, rsa, pairs[0].priv, fits)));
}

TEST_F(KeysTest, RsaDecryptionOfWhatOpenSslEncrypted) {
  CK_OBJECT_HANDLE priv, pub;
  generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, "rsa", &priv, &pub);
  PKey key = openSslKey(session, pub);
  Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
  Bytes cipher = OpenSslRsaEncrypt(key.get(), plain);
  ASSERT_FALSE(cipher.empty());

  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(module->C_DecryptInit(session, &m, priv), CKR_OK);
  CK_ULONG size = 0;
  // Before decryption the length of the plaintext is hidden by the padding, so the answer is only
  // an upper bound.
  ASSERT_EQ(module->C_Decrypt(session, cipher.data(), cipher.size(), nullptr, &size), CKR_OK);
  EXPECT_GE(size, plain.size());
  Bytes small(2);
  size = small.size();
  // A buffer that is too small doesn't end the operation: size comes back as 6, and the next call
  // finishes the same decryption without a new Init.
  ASSERT_EQ(module->C_Decrypt(session, cipher.data(), cipher.size(), small.data(), &size),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, plain.size()) << "the exact size once decrypted";
  Bytes out(size);
  ASSERT_EQ(module->C_Decrypt(session, cipher.data(), cipher.size(), out.data(), &size), CKR_OK);
  EXPECT_EQ(out, plain);

  // The module's own encryption, back through the token.
  ASSERT_EQ(module->C_EncryptInit(session, &m, pub), CKR_OK);
  size = 128;
  Bytes mine(size);
  ASSERT_EQ(module->C_Encrypt(session, plain.data(), plain.size(), mine.data(), &size), CKR_OK);
  ASSERT_EQ(module->C_DecryptInit(session, &m, priv), CKR_OK);
  // The size goes in as the room available and comes out as the length used, so it is set again
  // before each call.
  size = out.size();
  ASSERT_EQ(module->C_Decrypt(session, mine.data(), mine.size(), out.data(), &size), CKR_OK);
  EXPECT_EQ(out, plain);
  // One byte short of the 128-byte modulus, which no RSA ciphertext for this key can be.
  Bytes shortCipher(127, 1);
  ASSERT_EQ(module->C_DecryptInit(session, &m, priv), CKR_OK);
  size = out.size();
  EXPECT_EQ(module->C_Decrypt(session, shortCipher.data(), shortCipher.size(), out.data(), &size),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
}

// The template of an RSA private key OpenSSL made.
struct RsaTemplate {
  // A CK_ATTRIBUTE holds just a pointer and a length, so the values live in members beside the
  // list and must outlast the call that reads it. Use the object where it was built: the list in a
  // copy would still point into the source.
  explicit RsaTemplate(EVP_PKEY* key, const std::string& label) : label(label) {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    // One index runs through names, types and values, so the two tables must keep the same order.
    for (int i = 0; i < 8; ++i) {
      BIGNUM* bn = nullptr;
      // A null bn makes OpenSSL allocate the number, which is freed at the end of each round.
      EVP_PKEY_get_bn_param(key, names[i], &bn);
      // Sized without leading zeros, so a public exponent of 65537 would take 3 bytes. The resize
      // has to come before the attribute is made, since it can move the bytes.
      values[i].resize(BN_num_bytes(bn));
      BN_bn2bin(bn, values[i].data());
      BN_free(bn);
      attributes.push_back(Attr(types[i], values[i]));
    }
    attributes.push_back(Attr(CKA_CLASS, cls));
    attributes.push_back(Attr(CKA_KEY_TYPE, type));
    attributes.push_back(Attr(CKA_TOKEN, yes));
    // The parameter hides the member of the same name. Without this-> the attribute would refer to
    // the caller's string, here a temporary that is gone before C_CreateObject runs.
    attributes.push_back(Attr(CKA_LABEL, this->label));
  }
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  std::string label;
  Bytes values[8];
  std::vector<CK_ATTRIBUTE> attributes;
};

TEST_F(KeysTest, PrivateKeysOpenSslMadeAreImported) {
  // The cast matters: the bit count is a variadic argument that OpenSSL reads as a size_t.
  PKey signing(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  PKey encryption(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  ASSERT_TRUE(signing && encryption);
  CK_OBJECT_HANDLE first = 0, second = 0;

  // The first key of a container is its signing pair, imported in plain.
  RsaTemplate one(signing.get(), "imported");
  ASSERT_EQ(module->C_CreateObject(session, one.attributes.data(), one.attributes.size(), &first),
            CKR_OK);
  const Bytes message = Message();
  CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // Verifying with the original OpenSSL key shows that the private key arrived intact.
  EXPECT_TRUE(OpenSslVerifies(signing.get(), CKM_SHA256_RSA_PKCS, message,
                              sign(session, sha256, first, message)));

  // The second its encryption pair, wrapped under the signing pair.
  RsaTemplate two(encryption.get(), "imported");
  ASSERT_EQ(module->C_CreateObject(session, two.attributes.data(), two.attributes.size(), &second),
            CKR_OK);
  // Both keys carry the same label, so the ID has to tell them apart.
  EXPECT_NE(attribute(session, first, CKA_ID), attribute(session, second, CKA_ID));
  Bytes plain = {1, 2, 3, 4, 5};
  Bytes cipher = OpenSslRsaEncrypt(encryption.get(), plain);
  ASSERT_FALSE(cipher.empty());
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(module->C_DecryptInit(session, &rsa, second), CKR_OK);
  Bytes out(128);
  CK_ULONG size = out.size();
  ASSERT_EQ(module->C_Decrypt(session, cipher.data(), cipher.size(), out.data(), &size), CKR_OK);
  // The buffer has room for a full block, and only the 5 bytes reported are compared.
  out.resize(size);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(module->C_SignInit(session, &rsa, second), CKR_KEY_FUNCTION_NOT_PERMITTED)
      << "the token signs with a signing pair only";

  // A container holds two pairs; the token imports no 192-bit keys.
  RsaTemplate three(signing.get(), "imported");
  // Both refused imports below share this handle, as neither is expected to set it.
  CK_OBJECT_HANDLE third = 0;
  EXPECT_EQ(
      module->C_CreateObject(session, three.attributes.data(), three.attributes.size(), &third),
      CKR_ATTRIBUTE_VALUE_INVALID);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE ec = CKK_EC;
  CK_BBOOL yes = CK_TRUE;
  // 24 bytes are 192 bits, the size of the curve used for generated EC keys.
  Bytes value(24, 7);
  std::string label = "ec";
  std::vector<CK_ATTRIBUTE> ecKey = {Attr(CKA_CLASS, cls), Attr(CKA_KEY_TYPE, ec),
                                     Attr(CKA_TOKEN, yes), Attr(CKA_LABEL, label),
                                     Attr(CKA_VALUE, value)};
  EXPECT_EQ(module->C_CreateObject(session, ecKey.data(), ecKey.size(), &third),
            CKR_ATTRIBUTE_VALUE_INVALID);
  // The refused EC import must not leave an empty container named ec behind.
  EXPECT_EQ(containers("keys"), std::vector<std::string>{"imported"});
}

TEST_F(KeysTest, SessionsInThreadsSignAtOnce) {
  CK_OBJECT_HANDLE priv, pub;
  generateKeyPair(session, CKM_EC_KEY_PAIR_GEN, "shared", &priv, &pub);
  PKey key = openSslKey(session, pub);
  const CK_SLOT_ID slot = tokenSlot();
  constexpr int kThreads = 4, kRounds = 8;
  // Each thread writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> verified(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A session holds one signing operation at a time, so threads sharing a session would get in
      // each other's way. None logs in, because the login of the first session counts for all
      // sessions of the application on that token.
      CK_SESSION_HANDLE mine = CK_INVALID_HANDLE;
      if (module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK)
        return;
      for (int round = 0; round < kRounds; ++round) {
        // Gives each signature its own digest, from 0 up to 3 * 8 + 7 = 31, so a result handed to
        // the wrong thread fails to verify.
        Bytes digest(32, static_cast<std::uint8_t>(t * kRounds + round));
        CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
        Bytes signature(48);
        CK_ULONG size = signature.size();
        if (module->C_SignInit(mine, &m, priv) == CKR_OK &&
            module->C_Sign(mine, digest.data(), digest.size(), signature.data(), &size) == CKR_OK &&
            OpenSslVerifies(key.get(), CKM_ECDSA, digest, signature)) {
          ++verified[t];
        }
      }
      module->C_CloseSession(mine);
    });
  }
  for (std::thread& t : threads)
    t.join();
  // A thread that couldn't open its session leaves 0, and a failed round leaves less than 8.
  EXPECT_EQ(verified, std::vector<int>(kThreads, kRounds));
}

} // namespace
} // namespace kavu::test

namespace kavu::test {
namespace {

// RSA signatures and decryptions in threads of their own on one key, then C_Finalize while they
// are still calling: each call before it does its work, each after it is refused.
TEST_F(KeysTest, ThreadsSignAndDecryptUntilFinalize) {
  CK_OBJECT_HANDLE priv, pub;
  generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, "threads", &priv, &pub);
  PKey key = openSslKey(session, pub);
  const CK_SLOT_ID slot = tokenSlot();
  constexpr int kThreads = 4, kRoundsBeforeFinalize = 3;
  std::atomic<int> rounds{0};
  // One entry per thread, left empty as long as nothing goes wrong.
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE mine = CK_INVALID_HANDLE;
      CK_RV rv = module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &mine);
      CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
      // There is no limit on rounds: a thread goes on until a call fails, and the refusal after
      // C_Finalize is the failure expected. If C_OpenSession fails, the loop is skipped and its
      // code is judged below.
      for (int round = 0; rv == CKR_OK; ++round) {
        Bytes data(20, static_cast<std::uint8_t>(t * 64 + round)), out(128);
        CK_ULONG n = out.size();
        // Even threads sign and odd ones decrypt, so both kinds of operation use the one private
        // key at the same time.
        if (t % 2 == 0) {
          // Assigning inside the condition keeps the code of the first call that failed. The
          // result is checked only after both succeeded, so a refusal by C_Finalize isn't taken
          // for a bad signature.
          if ((rv = module->C_SignInit(mine, &m, priv)) == CKR_OK &&
              (rv = module->C_Sign(mine, data.data(), data.size(), out.data(), &n)) == CKR_OK &&
              !OpenSslVerifies(key.get(), CKM_RSA_PKCS, data, Bytes(out.begin(), out.begin() + n)))
            faults[t] = "a signature OpenSSL refuses";
        } else {
          Bytes cipher = OpenSslRsaEncrypt(key.get(), data);
          if ((rv = module->C_DecryptInit(mine, &m, priv)) == CKR_OK &&
              (rv = module->C_Decrypt(mine, cipher.data(), cipher.size(), out.data(), &n)) ==
                  CKR_OK &&
              Bytes(out.begin(), out.begin() + n) != data)
            faults[t] = "a wrong plaintext";
        }
        if (rv == CKR_OK) ++rounds;
      }
      // A call cut short by C_Finalize with some other error, such as an invalid session handle,
      // counts as a fault.
      if (rv != CKR_CRYPTOKI_NOT_INITIALIZED) faults[t] = "ended with " + std::to_string(rv);
    });
  }
  // Waits for 4 * 3 = 12 completed rounds in total, whichever threads did them, so that C_Finalize
  // meets calls in full swing.
  while (rounds.load() < kThreads * kRoundsBeforeFinalize)
    std::this_thread::yield();
  finalize();
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(faults, std::vector<std::string>(kThreads));
  CK_INFO info;
  EXPECT_EQ(module->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Each Init called without a mechanism ends its operation: the next step of it is refused,
// and a new one starts.
TEST_F(KeysTest, AnInitWithoutAMechanismCancelsTheOperation) {
  CK_OBJECT_HANDLE priv, pub;
  generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, "cancelled", &priv, &pub);
  CK_FUNCTION_LIST* f = module.functions();
  const CK_SESSION_HANDLE s = session;
  CK_BYTE in[16] = {1, 2, 3}, out[128];
  CK_ULONG n = sizeof out;
  // The init takes the mechanism as a parameter, so the same call can start the operation or, with
  // null, cancel it. The next step is one that leaves the operation active: an Update, or a size
  // query with no output buffer.
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE key;
    std::function<CK_RV(CK_MECHANISM*)> init;
    std::function<CK_RV()> next;
  };
  const Case cases[] = {
      {"sign", CKM_SHA256_RSA_PKCS, priv,
       [&](CK_MECHANISM* m) { return f->C_SignInit(s, m, priv); },
       [&] { return f->C_SignUpdate(s, in, sizeof in); }},
      {"verify", CKM_SHA256_RSA_PKCS, pub,
       [&](CK_MECHANISM* m) { return f->C_VerifyInit(s, m, pub); },
       [&] { return f->C_VerifyUpdate(s, in, sizeof in); }},
      {"encrypt", CKM_RSA_PKCS, pub, [&](CK_MECHANISM* m) { return f->C_EncryptInit(s, m, pub); },
       [&] { return f->C_Encrypt(s, in, sizeof in, nullptr, &n); }},
      {"decrypt", CKM_RSA_PKCS, priv, [&](CK_MECHANISM* m) { return f->C_DecryptInit(s, m, priv); },
       [&] { return f->C_Decrypt(s, out, sizeof out, nullptr, &n); }},
      {"digest", CKM_SHA256, CK_INVALID_HANDLE,
       [&](CK_MECHANISM* m) { return f->C_DigestInit(s, m); },
       [&] { return f->C_DigestUpdate(s, in, sizeof in); }},
  };
  for (const Case& c : cases) {
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    ASSERT_EQ(c.init(&m), CKR_OK) << c.name;
    EXPECT_EQ(c.next(), CKR_OK) << c.name;
    // A second Init with a mechanism is refused and doesn't replace the running operation. Only
    // null ends it.
    EXPECT_EQ(c.init(&m), CKR_OPERATION_ACTIVE) << c.name;
    EXPECT_EQ(c.init(nullptr), CKR_OK) << c.name << ": cancelled";
    EXPECT_EQ(c.next(), CKR_OPERATION_NOT_INITIALIZED) << c.name;
    // Cancelling twice is no error, so a caller needn't know whether an operation is active.
    EXPECT_EQ(c.init(nullptr), CKR_OK) << c.name << ": nothing to cancel";
    EXPECT_EQ(c.init(&m), CKR_OK) << c.name << ": a new operation";
    // The cases share one session, so each ends with nothing left active.
    EXPECT_EQ(c.init(nullptr), CKR_OK) << c.name;
  }
}

} // namespace
} // namespace kavu::test
