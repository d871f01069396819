// SPDX-License-Identifier: Apache-2.0
// The module's call trace: every entry point writes its call and its return line, and no
// secret given to or coming out of the module (a private key's components, a secret key, a
// PIN, plaintext) reaches the trace file, in hexadecimal or as it is.
#include "p11.h"
#include "pkcs11_fixture.h"
#include "trace_lines.h"

#include <algorithm>
#include <dlfcn.h>
#include <functional>
#include <gmock/gmock.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace kavu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The module with its trace (and the library's) going to a file of the test's own.
class TraceTest : public Pkcs11Test {
protected:
  // The variables are set before the base class does its own set-up, so that whatever it loads or
  // starts finds the trace already configured.
  void SetUp() override {
    traceEnv = std::make_unique<ScopedEnv>("KAVU_SKF_TRACE", tracePath.c_str());
    levelEnv = std::make_unique<ScopedEnv>("KAVU_SKF_TRACE_LEVEL", "apdu");
    Pkcs11Test::SetUp();
  }
  // Reads the file afresh on each call, so a test can compare its length before and after a step.
  std::string trace() const { return ReadTrace(tracePath); }

  // The base class is constructed first, so dir is ready when this initialiser runs.
  std::string tracePath = dir / "trace.txt";
  // Held by pointer because they are made in SetUp and not with the object. Declared after
  // tracePath, they are destroyed before it.
  std::unique_ptr<ScopedEnv> traceEnv, levelEnv;
};

// An RSA key pair OpenSSL made, as a private key template.
struct RsaKey {
  // The attributes point into this object's own members, so it must not be copied or moved: the
  // copy's template would still lead to the original.
  explicit RsaKey(const std::string& label) : label(label) {
    // The cast matters: the bit count is passed through a variable argument list and read there as
    // size_t, so a plain int would not do.
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
    // The order is part of the contract: entry i fills values[i], and secrets() leaves out the
    // first two as public. A new component has to go behind them, with values enlarged to match.
    const std::pair<const char*, CK_ATTRIBUTE_TYPE> parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, CKA_MODULUS},
        {OSSL_PKEY_PARAM_RSA_E, CKA_PUBLIC_EXPONENT},
        {OSSL_PKEY_PARAM_RSA_D, CKA_PRIVATE_EXPONENT},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, CKA_PRIME_1},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, CKA_PRIME_2},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, CKA_EXPONENT_1},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, CKA_EXPONENT_2},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, CKA_COEFFICIENT}};
    for (std::size_t i = 0; i < std::size(parts); ++i) {
      // Starting from null makes OpenSSL allocate the number, which is then the caller's to free.
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(key.get(), parts[i].first, &bn);
      // Sized before BN_bn2bin writes into it and before Attr takes its address. The result is
      // big-endian without leading zeros, the form PKCS #11 uses for big integers.
      values[i].resize(BN_num_bytes(bn));
      BN_bn2bin(bn, values[i].data());
      BN_free(bn);
      attributes.push_back(Attr(parts[i].second, values[i]));
    }
    attributes.push_back(Attr(CKA_CLASS, cls));
    attributes.push_back(Attr(CKA_KEY_TYPE, type));
    attributes.push_back(Attr(CKA_TOKEN, yes));
    // this-> picks the member. The bare name is the constructor's parameter, and the attribute
    // would then point to the caller's string.
    attributes.push_back(Attr(CKA_LABEL, this->label));
  }
  // The private components (all but the modulus and the public exponent).
  std::vector<Bytes> secrets() const { return {values + 2, values + 8}; }

  PKey key;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  // A member and not a local, since the attribute refers to it after the constructor has returned.
  CK_BBOOL yes = CK_TRUE;
  std::string label;
  // Index 0 is the modulus, 1 the public exponent, and 2 to 7 are the private components.
  Bytes values[8];
  std::vector<CK_ATTRIBUTE> attributes;
};

TEST_F(TraceTest, NoSecretOfKeysOrPlaintextReachesTheTrace) {
  createApplication("traced");
  ASSERT_EQ(initialize(), CKR_OK);
  const CK_SESSION_HANDLE session = userSession();
  // Filled as the test goes along and searched for at the end, once the trace is complete.
  std::vector<Bytes> secrets;

  // Two RSA pairs in one container: the signing pair and the encryption pair, which decrypts.
  RsaKey signing("imported"), encryption("imported");
  ASSERT_TRUE(signing.key && encryption.key);
  CK_OBJECT_HANDLE first = 0, second = 0;
  ASSERT_EQ(
      module->C_CreateObject(session, signing.attributes.data(), signing.attributes.size(), &first),
      CKR_OK);
  // The two templates differ in nothing but the numbers of the key, so it is the order of creation
  // that makes this second one the pair used for decryption.
  ASSERT_EQ(module->C_CreateObject(session, encryption.attributes.data(),
                                   encryption.attributes.size(), &second),
            CKR_OK);
  // Goes over pointers, as a list of the keys themselves would copy them.
  for (const RsaKey* k : {&signing, &encryption}) {
    for (const Bytes& b : k->secrets())
      secrets.push_back(b);
  }
  const Bytes rsaPlain = {'r', 's', 'a', ' ', 'p', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't', '!'};
  secrets.push_back(rsaPlain);
  // Encrypted by OpenSSL outside the module, so the module meets this plaintext only as the output
  // of C_Decrypt.
  Bytes cipher = OpenSslRsaEncrypt(encryption.key.get(), rsaPlain);
  ASSERT_FALSE(cipher.empty());
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(module->C_DecryptInit(session, &rsa, second), CKR_OK);
  // A 1024-bit modulus makes blocks of 128 bytes, which is room enough for whatever comes out. The
  // call then sets size to the 14 bytes of the plaintext, and the buffer is cut to that before the
  // comparison.
  Bytes out(128);
  CK_ULONG size = out.size();
  ASSERT_EQ(module->C_Decrypt(session, cipher.data(), cipher.size(), out.data(), &size), CKR_OK);
  out.resize(size);
  EXPECT_EQ(out, rsaPlain);

  // An SM4 secret key given by value: what it encrypts, and what it decrypts, stay out.
  Bytes sm4Key = {0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x7B, 0x42, 0xD8,
                  0x19, 0xA6, 0x6E, 0xC3, 0x81, 0x2D, 0xF4, 0x57};
  secrets.push_back(sm4Key);
  // Named variables, because an attribute stores an address and not a value.
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE sm4 = CKK_KAVU_SM4;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  // CKA_TOKEN is false, so the key is a session object and is not stored on the token.
  std::vector<CK_ATTRIBUTE> keyTemplate = {Attr(CKA_CLASS, secretClass), Attr(CKA_KEY_TYPE, sm4),
                                           Attr(CKA_TOKEN, no),          Attr(CKA_ENCRYPT, yes),
                                           Attr(CKA_DECRYPT, yes),       Attr(CKA_VALUE, sm4Key)};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(module->C_CreateObject(session, keyTemplate.data(), keyTemplate.size(), &key), CKR_OK);
  const Bytes sm4Plain = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'b',
                          'l', 'o', 'c', 'k', ' ', 'S', 'M', '4'};
  // Exactly one block of 16 bytes, as this ECB mechanism adds no padding; the buffer for the
  // ciphertext can therefore be of the same size.
  secrets.push_back(sm4Plain);
  CK_MECHANISM ecb{CKM_KAVU_SM4_ECB, nullptr, 0};
  Bytes sealed(16);
  size = sealed.size();
  ASSERT_EQ(module->C_EncryptInit(session, &ecb, key), CKR_OK);
  // The plaintext enters the module here as input and leaves it as output in C_Decrypt below, so
  // both directions are covered. The cast is needed because PKCS #11 declares input buffers
  // without const.
  ASSERT_EQ(module->C_Encrypt(session, const_cast<CK_BYTE_PTR>(sm4Plain.data()), sm4Plain.size(),
                              sealed.data(), &size),
            CKR_OK);
  Bytes opened(16);
  size = opened.size();
  ASSERT_EQ(module->C_DecryptInit(session, &ecb, key), CKR_OK);
  ASSERT_EQ(module->C_Decrypt(session, sealed.data(), sealed.size(), opened.data(), &size), CKR_OK);
  EXPECT_EQ(opened, sm4Plain);

  // Asked for, the secret attributes come back as their length at most.
  Bytes room(256);
  // The buffer is larger than either value, so a refusal cannot be put down to lack of room.
  std::vector<CK_ATTRIBUTE> asked = {{CKA_VALUE, room.data(), room.size()}};
  // The result is not looked at: a refusal is fine here, and what counts is that the trace of the
  // call shows no value.
  module->C_GetAttributeValue(session, key, asked.data(), asked.size());
  asked = {{CKA_PRIVATE_EXPONENT, room.data(), room.size()}};
  module->C_GetAttributeValue(session, second, asked.data(), asked.size());
  finalize();

  const std::string text = trace();
  // The expected lines come before the search: an empty trace would hold no secret either, and the
  // test would pass for nothing.
  EXPECT_THAT(text, HasSubstr("-> C_CreateObject("));
  EXPECT_THAT(text, HasSubstr("CKA_PRIVATE_EXPONENT=<secret 128 bytes>"));
  EXPECT_THAT(text, HasSubstr("CKA_VALUE=<secret 16 bytes>"));
  EXPECT_THAT(text, HasSubstr("pData=<plaintext 14 bytes>"));
  EXPECT_THAT(text, HasSubstr("-> SKF_")) << "the library's own lines are there too";
  // Each secret is looked for as hexadecimal under both settings of HexText's flag, and as raw
  // bytes, since a trace could leak it in any of these forms.
  for (const Bytes& secret : secrets) {
    for (const std::string& form : {HexText(secret, true), HexText(secret, false),
                                    std::string(secret.begin(), secret.end())}) {
      EXPECT_EQ(text.find(form), std::string::npos) << "found in the trace: " << form;
    }
  }
  // Written by the login in userSession(). This checks the placeholder; that the digits of a PIN
  // stay out is searched for in the next test.
  EXPECT_THAT(text, HasSubstr("pPin=<pin 4 bytes>"));
}

// Every entry point, called with harmless or bad arguments.
struct Scratch {
  // Buffers and arguments for one call. The test makes a new one for each entry point, so that a
  // length or handle changed by one call does not reach the next.
  CK_BYTE in[16] = {}, out[64] = {};
  // Both are read and written by the calls: len goes in as the room in out, number as the room in
  // the arrays of four.
  CK_ULONG len = sizeof out, number = 4;
  CK_SLOT_ID slots[4] = {};
  CK_INFO info{};
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  CK_SESSION_INFO sessionInfo{};
  CK_MECHANISM_INFO mechanismInfo{};
  CK_MECHANISM_TYPE mechanisms[4] = {};
  // Needs no parameter, and its name is what the C_DigestInit line is expected to show at the end
  // of the test.
  CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
  CK_OBJECT_HANDLE handle = 0, handles[4] = {};
  CK_OBJECT_CLASS cls = CKO_DATA;
  // Points to the member before it, so a Scratch is passed by reference and not copied.
  CK_ATTRIBUTE attribute{CKA_CLASS, &cls, sizeof cls};
  // The PIN mixes cases and a digit so that it does not turn up in a trace by accident. It has no
  // terminating NUL, hence the explicit 4 in the calls.
  CK_UTF8CHAR pin[4] = {'p', 'Q', 'z', '7'}, label[32] = {};
  CK_FUNCTION_LIST* functions = nullptr;
  CK_INTERFACE interfaces[2] = {}, *interface = nullptr;
};

using Call = std::function<CK_RV(CK_FUNCTION_LIST*, Scratch&, const LoadedModule&)>;
// Wraps an expression in a lambda without captures that sees f, s and m. The expression has to be
// a single macro argument: commas inside parentheses are fine, a bare one would split it. Most
// entries leave one of the parameters unused, hence the attributes.
#define CALL(expr)                                                                                 \
  []([[maybe_unused]] CK_FUNCTION_LIST* f, [[maybe_unused]] Scratch& s,                            \
     [[maybe_unused]] const LoadedModule& m) { return expr; }
// The value shows up as hSession=77 in the trace lines expected below, so the two have to change
// together.
constexpr CK_ULONG kNo = 77; // no session, slot or object has this handle

// The name is what the test searches for in the trace, so it has to be spelled as the module
// writes it. C_Initialize is absent because the fixture calls it before the table is run.
const std::pair<const char*, Call> kEntryPoints[] = {
    {"C_GetInfo", CALL(f->C_GetInfo(&s.info))},
    {"C_GetFunctionList", CALL(f->C_GetFunctionList(&s.functions))},
    {"C_GetSlotList", CALL(f->C_GetSlotList(CK_TRUE, s.slots, &s.number))},
    {"C_GetSlotInfo", CALL(f->C_GetSlotInfo(kNo, &s.slotInfo))},
    {"C_GetTokenInfo", CALL(f->C_GetTokenInfo(kNo, &s.tokenInfo))},
    {"C_GetMechanismList", CALL(f->C_GetMechanismList(kNo, s.mechanisms, &s.number))},
    {"C_GetMechanismInfo", CALL(f->C_GetMechanismInfo(kNo, CKM_ECDSA, &s.mechanismInfo))},
    {"C_InitToken", CALL(f->C_InitToken(kNo, s.pin, 4, s.label))},
    {"C_InitPIN", CALL(f->C_InitPIN(kNo, s.pin, 4))},
    {"C_SetPIN", CALL(f->C_SetPIN(kNo, s.pin, 4, s.pin, 4))},
    {"C_OpenSession", CALL(f->C_OpenSession(kNo, CKF_SERIAL_SESSION, nullptr, nullptr, &s.handle))},
    {"C_CloseSession", CALL(f->C_CloseSession(kNo))},
    {"C_CloseAllSessions", CALL(f->C_CloseAllSessions(kNo))},
    {"C_GetSessionInfo", CALL(f->C_GetSessionInfo(kNo, &s.sessionInfo))},
    {"C_GetOperationState", CALL(f->C_GetOperationState(kNo, s.out, &s.len))},
    {"C_SetOperationState", CALL(f->C_SetOperationState(kNo, s.in, 4, 0, 0))},
    {"C_Login", CALL(f->C_Login(kNo, CKU_USER, s.pin, 4))},
    {"C_Logout", CALL(f->C_Logout(kNo))},
    {"C_CreateObject", CALL(f->C_CreateObject(kNo, &s.attribute, 1, &s.handle))},
    {"C_CopyObject", CALL(f->C_CopyObject(kNo, kNo, &s.attribute, 1, &s.handle))},
    {"C_DestroyObject", CALL(f->C_DestroyObject(kNo, kNo))},
    {"C_GetObjectSize", CALL(f->C_GetObjectSize(kNo, kNo, &s.len))},
    {"C_GetAttributeValue", CALL(f->C_GetAttributeValue(kNo, kNo, &s.attribute, 1))},
    {"C_SetAttributeValue", CALL(f->C_SetAttributeValue(kNo, kNo, &s.attribute, 1))},
    {"C_FindObjectsInit", CALL(f->C_FindObjectsInit(kNo, &s.attribute, 1))},
    {"C_FindObjects", CALL(f->C_FindObjects(kNo, s.handles, 4, &s.number))},
    {"C_FindObjectsFinal", CALL(f->C_FindObjectsFinal(kNo))},
    {"C_EncryptInit", CALL(f->C_EncryptInit(kNo, &s.mechanism, kNo))},
    {"C_Encrypt", CALL(f->C_Encrypt(kNo, s.in, 4, s.out, &s.len))},
    {"C_EncryptUpdate", CALL(f->C_EncryptUpdate(kNo, s.in, 4, s.out, &s.len))},
    {"C_EncryptFinal", CALL(f->C_EncryptFinal(kNo, s.out, &s.len))},
    {"C_DecryptInit", CALL(f->C_DecryptInit(kNo, &s.mechanism, kNo))},
    {"C_Decrypt", CALL(f->C_Decrypt(kNo, s.in, 4, s.out, &s.len))},
    {"C_DecryptUpdate", CALL(f->C_DecryptUpdate(kNo, s.in, 4, s.out, &s.len))},
    {"C_DecryptFinal", CALL(f->C_DecryptFinal(kNo, s.out, &s.len))},
    {"C_DigestInit", CALL(f->C_DigestInit(kNo, &s.mechanism))},
    {"C_Digest", CALL(f->C_Digest(kNo, s.in, 4, s.out, &s.len))},
    {"C_DigestUpdate", CALL(f->C_DigestUpdate(kNo, s.in, 4))},
    {"C_DigestKey", CALL(f->C_DigestKey(kNo, kNo))},
    {"C_DigestFinal", CALL(f->C_DigestFinal(kNo, s.out, &s.len))},
    {"C_SignInit", CALL(f->C_SignInit(kNo, &s.mechanism, kNo))},
    {"C_Sign", CALL(f->C_Sign(kNo, s.in, 4, s.out, &s.len))},
    {"C_SignUpdate", CALL(f->C_SignUpdate(kNo, s.in, 4))},
    {"C_SignFinal", CALL(f->C_SignFinal(kNo, s.out, &s.len))},
    {"C_SignRecoverInit", CALL(f->C_SignRecoverInit(kNo, &s.mechanism, kNo))},
    {"C_SignRecover", CALL(f->C_SignRecover(kNo, s.in, 4, s.out, &s.len))},
    {"C_VerifyInit", CALL(f->C_VerifyInit(kNo, &s.mechanism, kNo))},
    {"C_Verify", CALL(f->C_Verify(kNo, s.in, 4, s.in, 4))},
    {"C_VerifyUpdate", CALL(f->C_VerifyUpdate(kNo, s.in, 4))},
    {"C_VerifyFinal", CALL(f->C_VerifyFinal(kNo, s.in, 4))},
    {"C_VerifyRecoverInit", CALL(f->C_VerifyRecoverInit(kNo, &s.mechanism, kNo))},
    {"C_VerifyRecover", CALL(f->C_VerifyRecover(kNo, s.in, 4, s.out, &s.len))},
    {"C_DigestEncryptUpdate", CALL(f->C_DigestEncryptUpdate(kNo, s.in, 4, s.out, &s.len))},
    {"C_DecryptDigestUpdate", CALL(f->C_DecryptDigestUpdate(kNo, s.in, 4, s.out, &s.len))},
    {"C_SignEncryptUpdate", CALL(f->C_SignEncryptUpdate(kNo, s.in, 4, s.out, &s.len))},
    {"C_DecryptVerifyUpdate", CALL(f->C_DecryptVerifyUpdate(kNo, s.in, 4, s.out, &s.len))},
    {"C_GenerateKey", CALL(f->C_GenerateKey(kNo, &s.mechanism, &s.attribute, 1, &s.handle))},
    {"C_GenerateKeyPair", CALL(f->C_GenerateKeyPair(kNo, &s.mechanism, &s.attribute, 1,
                                                    &s.attribute, 1, &s.handle, &s.handle))},
    {"C_WrapKey", CALL(f->C_WrapKey(kNo, &s.mechanism, kNo, kNo, s.out, &s.len))},
    {"C_UnwrapKey",
     CALL(f->C_UnwrapKey(kNo, &s.mechanism, kNo, s.in, 4, &s.attribute, 1, &s.handle))},
    {"C_DeriveKey", CALL(f->C_DeriveKey(kNo, &s.mechanism, kNo, &s.attribute, 1, &s.handle))},
    {"C_SeedRandom", CALL(f->C_SeedRandom(kNo, s.in, 4))},
    {"C_GenerateRandom", CALL(f->C_GenerateRandom(kNo, s.out, 4))},
    {"C_GetFunctionStatus", CALL(f->C_GetFunctionStatus(kNo))},
    {"C_CancelFunction", CALL(f->C_CancelFunction(kNo))},
    {"C_WaitForSlotEvent", CALL(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, s.slots, nullptr))},
    {"C_GetInterfaceList", CALL(reinterpret_cast<CK_RV (*)(CK_INTERFACE_PTR, CK_ULONG_PTR)>(
                               m.symbol("C_GetInterfaceList"))(s.interfaces, &s.number))},
    {"C_GetInterface", CALL(reinterpret_cast<CK_RV (*)(CK_UTF8CHAR_PTR, CK_VERSION_PTR,
                                                       CK_INTERFACE_PTR_PTR, CK_FLAGS)>(
                           m.symbol("C_GetInterface"))(nullptr, nullptr, &s.interface, 0))},
    // Last, so that the calls above find the module initialised.
    {"C_Finalize", CALL(f->C_Finalize(nullptr))},
};

TEST_F(TraceTest, EveryEntryPointWritesItsCallAndItsReturn) {
  // The function list's entry points (C_Initialize first, by the fixture) and the two
  // interface functions.
  constexpr std::size_t kListed = (sizeof(CK_FUNCTION_LIST) - sizeof(CK_VERSION)) / sizeof(void*);
  // Keeps the table complete. With 8-byte pointers the list takes 552 bytes; less 2 for the
  // version that is 550, and the division by 8 drops the rest and gives 68. The 69 entries and
  // C_Initialize make 70, which is 68 and the two interface functions.
  ASSERT_EQ(std::size(kEntryPoints) + 1, kListed + 2);
  ASSERT_EQ(initialize(), CKR_OK);
  for (const auto& [name, call] : kEntryPoints) {
    Scratch s;
    // The length before the call marks where its own lines begin, so a line left by an earlier
    // entry cannot satisfy the checks.
    const std::size_t before = trace().size();
    // The return value is ignored, since most calls are meant to fail; the trace has to show both
    // lines either way.
    call(module.functions(), s, module);
    const std::string lines = trace().substr(before);
    // The parenthesis belongs to the search: without it, C_SignInit would pass for C_Sign.
    EXPECT_THAT(lines, HasSubstr(std::string("-> ") + name + "(")) << name;
    EXPECT_THAT(lines, HasSubstr(std::string("<- ") + name + " = CKR_")) << name;
    // The shape of the whole return line, such as CKR_SESSION_HANDLE_INVALID (0x000000B3) in 0.012
    // ms: the name, eight upper-case hexadecimal digits and a time with three decimals.
    EXPECT_THAT(lines, ::testing::ContainsRegex(
                           std::string("<- ") + name +
                           " = CKR_[A-Z_]+ \\(0x[0-9A-F]{8}\\) in [0-9]+\\.[0-9]{3} ms"))
        << name;
    // Looked for after each entry and not just after those that take a PIN, so a leak is reported
    // with the name of the call that caused it.
    EXPECT_THAT(lines, Not(HasSubstr("pQz7"))) << name << " shows a PIN";
  }
  // The last entry of the table has finalised the module behind the fixture's back, so the
  // fixture's record is corrected by hand.
  initialized = false;
  // The whole file this time, because the line of C_Initialize was written before the loop began.
  const std::string text = trace();
  EXPECT_THAT(text, HasSubstr("-> C_Initialize("));
  EXPECT_THAT(text, HasSubstr("-> C_Login(hSession=77, userType=CKU_USER, pPin=<pin 4 bytes>, "
                              "ulPinLen=4)"));
  // The text stops before the duration, which differs from run to run.
  EXPECT_THAT(text, HasSubstr("<- C_Login = CKR_SESSION_HANDLE_INVALID (0x000000B3) in "));
  EXPECT_THAT(text, HasSubstr("-> C_DigestInit(hSession=77, pMechanism={CKM_SHA256})"));
  // An output buffer appears in the call line as the word out, as it holds no result yet when that
  // line is written.
  EXPECT_THAT(text, HasSubstr("-> C_GenerateRandom(hSession=77, pRandomData=out, ulRandomLen=4)"));
}

} // namespace
} // namespace kavu::test
