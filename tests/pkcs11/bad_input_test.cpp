// SPDX-License-Identifier: Apache-2.0
// Bad input at every entry point: calls before C_Initialize and after C_Finalize, NULL
// pointers, wrong session, slot and object handles, buffers one byte short. Each gives its
// CKR_ code; none crashes.
#include "pkcs11_fixture.h"

#include <functional>
#include <optional>

namespace kavu::test {
namespace {

// Drives a table of PKCS #11 calls through their failure cases. An entry holds a callable and up
// to three expected codes, and the same callable serves each round: the test hands it handles, a
// flag that turns its pointers to NULL and a fresh set of buffers, then compares the code that
// comes back. One test runs the table while the module is not initialized, one on a logged-in
// session with pointers, handles or the object wrong in turn, and one leaves the table to probe
// output sizes. Where good handles are used, prepare() has to come first.
struct Args {
  CK_SESSION_HANDLE session;
  CK_SLOT_ID slot;
  CK_OBJECT_HANDLE object;
  bool nulls; // pointer arguments NULL
};

// What a call needs besides its handles.
struct Scratch {
  // Both are larger than what the calls claim: inputs are passed as 4 bytes, 16 random bytes are
  // asked for and 48 signature bytes are named.
  CK_BYTE in[64] = {}, out[512] = {};
  // These start as the true capacities of out and of slots. count also goes to C_GetMechanismList,
  // whose array has 32 places, so 8 understates it there.
  CK_ULONG len = sizeof out, count = 8;
  CK_SLOT_ID slots[8] = {}, eventSlot = 0;
  CK_INFO info{};
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  CK_SESSION_INFO sessionInfo{};
  CK_MECHANISM_INFO mechanismInfo{};
  CK_MECHANISM_TYPE mechanisms[32] = {};
  // sign is also what the encrypt and decrypt entries pass. C_EncryptInit with CKM_ECDSA and a
  // wrong key is expected to name the key, so the handle's error has to win over any complaint
  // about the mechanism.
  CK_MECHANISM sign{CKM_ECDSA, nullptr, 0}, digest{CKM_SHA256, nullptr, 0};
  CK_OBJECT_HANDLE handle = 0, handles[4] = {};
  CK_SESSION_HANDLE newSession = 0;
  CK_OBJECT_CLASS cls = CKO_DATA;
  // Points at cls of the same object, so a copy of a Scratch would still refer to the first one.
  // The calls take it by reference.
  CK_ATTRIBUTE attribute{CKA_CLASS, &cls, sizeof cls};
  // The PIN is sent with a wrong session or slot, or before initialization; with good handles it
  // is replaced by NULL. So it is not meant to be tried against the token's own PINs.
  CK_UTF8CHAR pin[4] = {'9', '9', '9', '9'}, label[32] = {};
  CK_FUNCTION_LIST* functions = nullptr;
};

// T is deduced, so an array such as s.slots decays to a pointer to its first element and the call
// keeps its exact parameter type.
template <class T> T* P(const Args& a, T* p) {
  return a.nulls ? nullptr : p;
}

// An unset code leaves the entry out of that round. C_CloseSession has none for nulls because it
// takes no pointer: with the right handle it would succeed and close the session that the later
// entries need.
struct EntryPoint {
  const char* name;
  std::function<CK_RV(CK_FUNCTION_LIST*, const Args&, Scratch&)> call;
  std::optional<CK_RV> badHandle; // wrong session or slot, pointers given
  std::optional<CK_RV> nulls;     // right handles, NULL pointers
  std::optional<CK_RV> badObject; // right session, wrong object
};

// expr can use three names: f, a and s. Commas inside a call's parentheses do not split the macro
// argument, so a whole call fits. The lambda captures nothing; what differs between rounds has to
// come in through a or s. An entry such as C_CloseSession does not touch s, hence the attributes.
#define CALL(expr)                                                                                 \
  [](CK_FUNCTION_LIST* f, [[maybe_unused]] const Args& a, [[maybe_unused]] Scratch& s) -> CK_RV {  \
    return expr;                                                                                   \
  }

// The answer to session 0xDEAD. Entries that take a slot instead expect CKR_SLOT_ID_INVALID for
// slot 99.
constexpr CK_RV kBadSession = CKR_SESSION_HANDLE_INVALID;
constexpr CK_RV kBad = CKR_ARGUMENTS_BAD;
// Comes after the session check but before the pointer check: C_WrapKey gives kBadSession on a
// wrong session, and this code on a right one even with NULL pointers.
constexpr CK_RV kNo = CKR_FUNCTION_NOT_SUPPORTED;
// The same handle 0xBEEF gives two codes: this one where the call wants a key, as in C_SignInit,
// and kObject where it wants an object, as in C_CopyObject.
constexpr CK_RV kKey = CKR_KEY_HANDLE_INVALID;
constexpr CK_RV kObject = CKR_OBJECT_HANDLE_INVALID;
// An Init call without a mechanism cancels (nothing here).
constexpr CK_RV kCancel = CKR_OK;
// Marks a round that does not apply, such as badHandle for C_GetInfo, which takes neither a
// session nor a slot.
const std::optional<CK_RV> kNone;

// Every entry point of the function list but C_Initialize.
const EntryPoint kEntryPoints[] = {
    {"C_Finalize", CALL(f->C_Finalize(a.nulls ? reinterpret_cast<void*>(1) : nullptr)), kNone, kBad,
     kNone},
    {"C_GetInfo", CALL(f->C_GetInfo(P(a, &s.info))), kNone, kBad, kNone},
    {"C_GetSlotList", CALL(f->C_GetSlotList(CK_TRUE, P(a, s.slots), P(a, &s.count))), kNone, kBad,
     kNone},
    {"C_GetSlotInfo", CALL(f->C_GetSlotInfo(a.slot, P(a, &s.slotInfo))), CKR_SLOT_ID_INVALID, kBad,
     kNone},
    {"C_GetTokenInfo", CALL(f->C_GetTokenInfo(a.slot, P(a, &s.tokenInfo))), CKR_SLOT_ID_INVALID,
     kBad, kNone},
    {"C_GetMechanismList", CALL(f->C_GetMechanismList(a.slot, P(a, s.mechanisms), P(a, &s.count))),
     CKR_SLOT_ID_INVALID, kBad, kNone},
    {"C_GetMechanismInfo", CALL(f->C_GetMechanismInfo(a.slot, CKM_ECDSA, P(a, &s.mechanismInfo))),
     CKR_SLOT_ID_INVALID, kBad, kNone},
    {"C_InitToken", CALL(f->C_InitToken(a.slot, P(a, s.pin), 4, P(a, s.label))),
     CKR_SLOT_ID_INVALID, kBad, kNone},
    {"C_InitPIN", CALL(f->C_InitPIN(a.session, P(a, s.pin), 4)), kBadSession, kBad, kNone},
    {"C_SetPIN", CALL(f->C_SetPIN(a.session, P(a, s.pin), 4, P(a, s.pin), 4)), kBadSession, kBad,
     kNone},
    {"C_OpenSession",
     CALL(f->C_OpenSession(a.slot, CKF_SERIAL_SESSION, nullptr, nullptr, P(a, &s.newSession))),
     CKR_SLOT_ID_INVALID, kBad, kNone},
    {"C_CloseSession", CALL(f->C_CloseSession(a.session)), kBadSession, kNone, kNone},
    {"C_CloseAllSessions", CALL(f->C_CloseAllSessions(a.slot)), CKR_SLOT_ID_INVALID, kNone, kNone},
    {"C_GetSessionInfo", CALL(f->C_GetSessionInfo(a.session, P(a, &s.sessionInfo))), kBadSession,
     kBad, kNone},
    {"C_GetOperationState", CALL(f->C_GetOperationState(a.session, P(a, s.out), P(a, &s.len))),
     kBadSession, kNo, kNone},
    {"C_SetOperationState", CALL(f->C_SetOperationState(a.session, P(a, s.in), 4, 0, 0)),
     kBadSession, kNo, kNone},
    {"C_Login", CALL(f->C_Login(a.session, CKU_USER, P(a, s.pin), 4)), kBadSession, kBad, kNone},
    {"C_Logout", CALL(f->C_Logout(a.session)), kBadSession, kNone, kNone},
    {"C_CreateObject", CALL(f->C_CreateObject(a.session, P(a, &s.attribute), 1, P(a, &s.handle))),
     kBadSession, kBad, kNone},
    {"C_CopyObject",
     CALL(f->C_CopyObject(a.session, a.object, P(a, &s.attribute), 1, P(a, &s.handle))),
     kBadSession, kBad, kObject},
    {"C_DestroyObject", CALL(f->C_DestroyObject(a.session, a.object)), kBadSession, kNone, kObject},
    {"C_GetObjectSize", CALL(f->C_GetObjectSize(a.session, a.object, P(a, &s.len))), kBadSession,
     kBad, kObject},
    {"C_GetAttributeValue",
     CALL(f->C_GetAttributeValue(a.session, a.object, P(a, &s.attribute), 1)), kBadSession, kBad,
     kObject},
    {"C_SetAttributeValue",
     CALL(f->C_SetAttributeValue(a.session, a.object, P(a, &s.attribute), 1)), kBadSession, kBad,
     kObject},
    {"C_FindObjectsInit", CALL(f->C_FindObjectsInit(a.session, P(a, &s.attribute), 1)), kBadSession,
     kBad, kNone},
    {"C_FindObjects", CALL(f->C_FindObjects(a.session, P(a, s.handles), 4, P(a, &s.count))),
     kBadSession, kBad, kNone},
    {"C_FindObjectsFinal", CALL(f->C_FindObjectsFinal(a.session)), kBadSession,
     CKR_OPERATION_NOT_INITIALIZED, kNone},
    {"C_EncryptInit", CALL(f->C_EncryptInit(a.session, P(a, &s.sign), a.object)), kBadSession,
     kCancel, kKey},
    {"C_Encrypt", CALL(f->C_Encrypt(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))),
     kBadSession, kBad, kNone},
    {"C_EncryptUpdate",
     CALL(f->C_EncryptUpdate(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))), kBadSession,
     kBad, kNone},
    {"C_EncryptFinal", CALL(f->C_EncryptFinal(a.session, P(a, s.out), P(a, &s.len))), kBadSession,
     kBad, kNone},
    {"C_DecryptInit", CALL(f->C_DecryptInit(a.session, P(a, &s.sign), a.object)), kBadSession,
     kCancel, kKey},
    {"C_Decrypt", CALL(f->C_Decrypt(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))),
     kBadSession, kBad, kNone},
    {"C_DecryptUpdate",
     CALL(f->C_DecryptUpdate(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))), kBadSession,
     kBad, kNone},
    {"C_DecryptFinal", CALL(f->C_DecryptFinal(a.session, P(a, s.out), P(a, &s.len))), kBadSession,
     kBad, kNone},
    {"C_DigestInit", CALL(f->C_DigestInit(a.session, P(a, &s.digest))), kBadSession, kCancel,
     kNone},
    {"C_Digest", CALL(f->C_Digest(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))),
     kBadSession, kBad, kNone},
    {"C_DigestUpdate", CALL(f->C_DigestUpdate(a.session, P(a, s.in), 4)), kBadSession, kBad, kNone},
    {"C_DigestKey", CALL(f->C_DigestKey(a.session, a.object)), kBadSession, kNo, kNone},
    {"C_DigestFinal", CALL(f->C_DigestFinal(a.session, P(a, s.out), P(a, &s.len))), kBadSession,
     kBad, kNone},
    {"C_SignInit", CALL(f->C_SignInit(a.session, P(a, &s.sign), a.object)), kBadSession,
     kCancel, kKey},
    {"C_Sign", CALL(f->C_Sign(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))), kBadSession,
     kBad, kNone},
    {"C_SignUpdate", CALL(f->C_SignUpdate(a.session, P(a, s.in), 4)), kBadSession, kBad, kNone},
    {"C_SignFinal", CALL(f->C_SignFinal(a.session, P(a, s.out), P(a, &s.len))), kBadSession, kBad,
     kNone},
    {"C_SignRecoverInit", CALL(f->C_SignRecoverInit(a.session, P(a, &s.sign), a.object)),
     kBadSession, kNo, kNone},
    {"C_SignRecover", CALL(f->C_SignRecover(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))),
     kBadSession, kNo, kNone},
    {"C_VerifyInit", CALL(f->C_VerifyInit(a.session, P(a, &s.sign), a.object)), kBadSession,
     kCancel, kKey},
    {"C_Verify", CALL(f->C_Verify(a.session, P(a, s.in), 4, P(a, s.out), 48)), kBadSession, kBad,
     kNone},
    {"C_VerifyUpdate", CALL(f->C_VerifyUpdate(a.session, P(a, s.in), 4)), kBadSession, kBad, kNone},
    {"C_VerifyFinal", CALL(f->C_VerifyFinal(a.session, P(a, s.out), 48)), kBadSession, kBad, kNone},
    {"C_VerifyRecoverInit", CALL(f->C_VerifyRecoverInit(a.session, P(a, &s.sign), a.object)),
     kBadSession, kNo, kNone},
    {"C_VerifyRecover",
     CALL(f->C_VerifyRecover(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))), kBadSession,
     kNo, kNone},
    {"C_DigestEncryptUpdate",
     CALL(f->C_DigestEncryptUpdate(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))),
     kBadSession, kNo, kNone},
    {"C_DecryptDigestUpdate",
     CALL(f->C_DecryptDigestUpdate(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))),
     kBadSession, kNo, kNone},
    {"C_SignEncryptUpdate",
     CALL(f->C_SignEncryptUpdate(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))), kBadSession,
     kNo, kNone},
    {"C_DecryptVerifyUpdate",
     CALL(f->C_DecryptVerifyUpdate(a.session, P(a, s.in), 4, P(a, s.out), P(a, &s.len))),
     kBadSession, kNo, kNone},
    {"C_GenerateKey",
     CALL(f->C_GenerateKey(a.session, P(a, &s.sign), P(a, &s.attribute), 1, P(a, &s.handle))),
     kBadSession, kBad, kNone},
    {"C_GenerateKeyPair",
     CALL(f->C_GenerateKeyPair(a.session, P(a, &s.sign), P(a, &s.attribute), 1, P(a, &s.attribute),
                               1, P(a, &s.handle), P(a, &s.handle))),
     kBadSession, kBad, kNone},
    {"C_WrapKey",
     CALL(f->C_WrapKey(a.session, P(a, &s.sign), a.object, a.object, P(a, s.out), P(a, &s.len))),
     kBadSession, kNo, kNone},
    {"C_UnwrapKey",
     CALL(f->C_UnwrapKey(a.session, P(a, &s.sign), a.object, P(a, s.in), 4, P(a, &s.attribute), 1,
                         P(a, &s.handle))),
     kBadSession, kNo, kNone},
    {"C_DeriveKey",
     CALL(f->C_DeriveKey(a.session, P(a, &s.sign), a.object, P(a, &s.attribute), 1,
                         P(a, &s.handle))),
     kBadSession, kNo, kNone},
    {"C_SeedRandom", CALL(f->C_SeedRandom(a.session, P(a, s.in), 4)), kBadSession, kBad, kNone},
    {"C_GenerateRandom", CALL(f->C_GenerateRandom(a.session, P(a, s.out), 16)), kBadSession, kBad,
     kNone},
    {"C_GetFunctionStatus", CALL(f->C_GetFunctionStatus(a.session)), kBadSession,
     CKR_FUNCTION_NOT_PARALLEL, kNone},
    {"C_CancelFunction", CALL(f->C_CancelFunction(a.session)), kBadSession,
     CKR_FUNCTION_NOT_PARALLEL, kNone},
    {"C_WaitForSlotEvent", CALL(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, P(a, &s.eventSlot), nullptr)),
     kNone, kBad, kNone},
};

#undef CALL

// The first test works with wrong alone and must not call prepare(), since that initializes the
// module.
class BadInputTest : public Pkcs11Test {
protected:
  // The order matters: the session needs an initialized module and a user who can log in, and the
  // key pair needs that session. good.object takes the private key, which C_SignInit asks for
  // later; the public key's handle is dropped.
  void prepare() {
    createApplication("app");
    ASSERT_EQ(initialize(), CKR_OK);
    good.slot = tokenSlot();
    good.session = userSession();
    CK_OBJECT_HANDLE pub;
    generateKeyPair(good.session, CKM_EC_KEY_PAIR_GEN, "ec", &good.object, &pub);
  }
  Args good{};
  // nulls is false, so the pointers are good and the expected code can only be about the handles.
  const Args wrong{0xDEAD, 99, 0xBEEF, false};
};

// The size check keeps the table complete. With 8-byte pointers the two-byte version is padded to
// 8, so 68 functions make 552 bytes; (552 - 2) / 8 rounds down to 68, which is 66 entries plus 2.
// A function without an entry fails here.
TEST_F(BadInputTest, EveryEntryPointBeforeInitializeAndAfterFinalize) {
  // The list covers the whole function list but C_Initialize and C_GetFunctionList.
  EXPECT_EQ(std::size(kEntryPoints) + 2,
            (sizeof(CK_FUNCTION_LIST) - sizeof(CK_VERSION)) / sizeof(void*));
  // The initialize and finalize at the end of round 0 bring about the state that round 1 tests.
  // After round 1 they leave the module finalized again for the calls below the loop.
  for (int round = 0; round < 2; ++round) {
    for (const EntryPoint& e : kEntryPoints) {
      // New for each call, since a call may write to the lengths and handles and the next entry
      // counts on the starting values.
      Scratch s;
      // The handles are wrong as well, so this also fixes the order of the checks: the missing
      // initialization is reported before a bad session or slot.
      EXPECT_EQ(e.call(module.functions(), wrong, s), CKR_CRYPTOKI_NOT_INITIALIZED)
          << e.name << (round == 0 ? " before C_Initialize" : " after C_Finalize");
    }
    ASSERT_EQ(initialize(), CKR_OK);
    finalize();
  }
  CK_FUNCTION_LIST* list = nullptr;
  EXPECT_EQ(module->C_GetFunctionList(&list), CKR_OK) << "needs no C_Initialize";
  EXPECT_EQ(module->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(module->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The entries share one session, so a refused call must leave no operation open.
// C_FindObjectsFinal expects CKR_OPERATION_NOT_INITIALIZED because the refused C_FindObjectsInit
// before it started no search.
TEST_F(BadInputTest, NullPointersAndWrongHandles) {
  prepare();
  for (const EntryPoint& e : kEntryPoints) {
    if (e.nulls) {
      Scratch s;
      // C_Finalize is turned round here: NULL is its valid argument, so its entry passes a
      // non-NULL value. Its refusal also keeps the module initialized for the entries that follow.
      EXPECT_EQ(e.call(module.functions(), {good.session, good.slot, good.object, true}, s),
                *e.nulls)
          << e.name << " with NULL pointers";
    }
    if (e.badHandle) {
      Scratch s;
      // The object is wrong too, but the session has to be named first: C_CopyObject gives
      // kBadSession here, not kObject.
      EXPECT_EQ(e.call(module.functions(), wrong, s), *e.badHandle) << e.name << " on bad handles";
    }
    if (e.badObject) {
      Scratch s;
      // Takes just the object from wrong, so the code cannot stem from the session or the slot.
      EXPECT_EQ(e.call(module.functions(), {good.session, good.slot, wrong.object, false}, s),
                *e.badObject)
          << e.name << " on a bad object";
    }
  }
  // A template entry without its value but with a length: the length of the key's label "ec"
  // first, then others.
  for (const CK_ULONG length : {CK_ULONG{2}, CK_ULONG{1}, CK_ULONG{8}, CK_ULONG{20}}) {
    // Some lengths fit a stored value: 2 the label, 8 a CKA_CLASS where CK_ULONG has 8 bytes, 20
    // the key's CKA_ID. A matching length must not lead to a comparison through the NULL pointer.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID, CKA_CLASS}) {
      CK_ATTRIBUTE entry{type, nullptr, length};
      EXPECT_EQ(module->C_FindObjectsInit(good.session, &entry, 1), CKR_ARGUMENTS_BAD)
          << std::hex << type << " " << std::dec << length;
    }
  }
  // The session and its login survived all of it.
  CK_SESSION_INFO info{};
  ASSERT_EQ(module->C_GetSessionInfo(good.session, &info), CKR_OK);
  // Still logged in, because C_Logout and C_CloseSession were called with the wrong session only.
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

  // Initialize arguments: reserved must be NULL, the mutex calls all or none.
  finalize();
  // Needs the finalize() before it: on an initialized module C_Initialize would answer
  // CKR_CRYPTOKI_ALREADY_INITIALIZED whatever the arguments.
  CK_C_INITIALIZE_ARGS args{};
  args.pReserved = &args;
  EXPECT_EQ(module->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  // Clears pReserved, so that the next refusal is about the mutex calls alone: CreateMutex is set,
  // the other three stay NULL.
  args = CK_C_INITIALIZE_ARGS{};
  args.CreateMutex = [](void**) -> CK_RV { return CKR_OK; };
  EXPECT_EQ(module->C_Initialize(&args), CKR_ARGUMENTS_BAD);
}

TEST_F(BadInputTest, ABufferOneShortGetsTheSize) {
  prepare();
  CK_FUNCTION_LIST* f = module.functions();
  CK_SESSION_HANDLE s = good.session;
  // Each output: the size a NULL buffer reports, then one byte less, then exactly it.
  auto check = [&](const char* what, auto call) {
    CK_ULONG size = 0;
    // Asking for the size must leave the operation active, as the next two calls belong to it.
    ASSERT_EQ(call(nullptr, &size), CKR_OK) << what;
    // Also guards the subtraction below, which would wrap around at 0.
    ASSERT_GT(size, 0u) << what;
    // Room for the elements of the lists too.
    std::vector<CK_BYTE> buffer(size * sizeof(CK_ULONG));
    // For a list of one element this is 0 with a buffer that is not NULL, which still has to count
    // as too small.
    CK_ULONG shorter = size - 1;
    EXPECT_EQ(call(buffer.data(), &shorter), CKR_BUFFER_TOO_SMALL) << what;
    EXPECT_EQ(shorter, size) << what;
    CK_ULONG exact = size;
    EXPECT_EQ(call(buffer.data(), &exact), CKR_OK) << what << ": the operation went on";
    // The size reported at first has to be exact; an upper bound would differ from what the last
    // call writes back.
    EXPECT_EQ(exact, size) << what;
  };
  check("C_GetSlotList", [&](CK_BYTE* out, CK_ULONG* n) {
    // n counts elements in the two lists. For two slots size is 2, the buffer has 16 bytes where
    // CK_ULONG has 8, and one less means room for one slot.
    return f->C_GetSlotList(CK_FALSE, reinterpret_cast<CK_SLOT_ID*>(out), n);
  });
  check("C_GetMechanismList", [&](CK_BYTE* out, CK_ULONG* n) {
    return f->C_GetMechanismList(good.slot, reinterpret_cast<CK_MECHANISM_TYPE*>(out), n);
  });
  CK_BYTE data[32] = {1, 2, 3};
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0}, sha256{CKM_SHA256, nullptr, 0};
  // One C_SignInit serves all three C_Sign calls in check. The last one succeeds and so ends the
  // operation.
  ASSERT_EQ(f->C_SignInit(s, &ecdsa, good.object), CKR_OK);
  check("C_Sign", [&](CK_BYTE* out, CK_ULONG* n) { return f->C_Sign(s, data, 32, out, n); });
  ASSERT_EQ(f->C_DigestInit(s, &sha256), CKR_OK);
  check("C_Digest", [&](CK_BYTE* out, CK_ULONG* n) { return f->C_Digest(s, data, 32, out, n); });
  CK_MECHANISM keygen{CKM_KAVU_SM4_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE key = 0;
  // A NULL template is fine with a count of 0; the table's NULL comes with a count of 1.
  ASSERT_EQ(f->C_GenerateKey(s, &keygen, nullptr, 0, &key), CKR_OK);
  CK_BYTE iv[16] = {};
  CK_MECHANISM cbc{CKM_KAVU_SM4_CBC_PAD, iv, sizeof iv};
  ASSERT_EQ(f->C_EncryptInit(s, &cbc, key), CKR_OK);
  // 20 bytes are padded to the next multiple of the 16-byte block, so the size is 32 and the
  // refused length 31.
  check("C_Encrypt", [&](CK_BYTE* out, CK_ULONG* n) { return f->C_Encrypt(s, data, 20, out, n); });
  // C_GetAttributeValue has its own way: no size for a buffer too small.
  CK_BYTE id[20];
  // The buffer has 20 bytes but claims 19, one less than the key's ID.
  CK_ATTRIBUTE a{CKA_ID, id, 19};
  EXPECT_EQ(f->C_GetAttributeValue(s, good.object, &a, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // The failed call has overwritten the length, so it must be set again before the entry is
  // reused.
  a.ulValueLen = 20;
  EXPECT_EQ(f->C_GetAttributeValue(s, good.object, &a, 1), CKR_OK);
}

} // namespace
} // namespace kavu::test
