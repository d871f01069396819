// SPDX-License-Identifier: Apache-2.0
// RSA key and operation calls on the wire: command layouts and sizes, blobs filled from the
// token's packed answers, size-only calls that send nothing, refusals before anything is sent,
// and answers whose lengths do not fit their layout leaving every output untouched.
#include "app_fixture.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"
#include "test_bytes.h"

namespace kavu::test {
namespace {

using ::testing::HasSubstr;

// Compares a blob as raw memory, so unused bytes in its fields are checked along with the values.
template <class T> Bytes BytesOf(const T& value) {
  return Slice(&value, 0, sizeof(T));
}

// The ids go over the wire high byte first, so these bytes stand for the container id 0x05C0.
// Lengths in the same commands go low byte first.
const Bytes kContainerId = {0x05, 0xC0};
const Bytes kKeyId = {0xB1, 0x7C};
const Bytes kIds = Concat({kAppId, kContainerId});
const Bytes kExponent = {0x00, 0x01, 0x00, 0x01};

// A private blob of `bits` whose values are recognisable patterns right-aligned in their fields.
RSAPRIVATEKEYBLOB PrivateKey(ULONG bits) {
  RSAPRIVATEKEYBLOB key{};
  key.BitLen = bits;
  // n is the byte length of the modulus and h that of a prime: 128 and 64 for 1024 bits, 256 and
  // 128 for 2048.
  std::size_t n = bits / 8, h = bits / 16;
  auto put = [](BYTE* field, std::size_t size, const Bytes& v) {
    // The value ends where the field ends, so a 128-byte modulus lands at offsets 128 to 255. A
    // value longer than its field would be written in front of it, which limits bits to 2048.
    std::memcpy(field + size - v.size(), v.data(), v.size());
  };
  // Each field gets its own starting byte, so two values that were swapped or shifted cannot
  // compare equal.
  put(key.Modulus, 256, Counting(n, 0x10));
  put(key.PublicExponent, 4, kExponent);
  put(key.PrivateExponent, 256, Counting(n, 0x30));
  put(key.Prime1, 128, Counting(h, 0x50));
  put(key.Prime2, 128, Counting(h, 0x60));
  put(key.Prime1Exponent, 128, Counting(h, 0x70));
  put(key.Prime2Exponent, 128, Counting(h, 0x80));
  put(key.Coefficient, 128, Counting(h, 0x90));
  return key;
}
RSAPUBLICKEYBLOB PublicKey(ULONG bits) {
  // Taken from the private blob so that both kinds of key hold the same modulus and exponent.
  RSAPRIVATEKEYBLOB priv = PrivateKey(bits);
  RSAPUBLICKEYBLOB key{};
  key.BitLen = bits;
  std::memcpy(key.Modulus, priv.Modulus, 256);
  std::memcpy(key.PublicExponent, priv.PublicExponent, 4);
  return key;
}
// The token's packing of the blob's values for n and h bytes.
Bytes Packed(std::size_t n, std::size_t h) {
  // The values follow each other without padding: 2n + 4 + 5h bytes, which is 580 for 1024 bits
  // and 1156 for 2048.
  return Concat({Counting(n, 0x10), kExponent, Counting(n, 0x30), Counting(h, 0x50),
                 Counting(h, 0x60), Counting(h, 0x70), Counting(h, 0x80), Counting(h, 0x90)});
}

class RsaWireTest : public AppWireTest {
protected:
  RsaWireTest() {
    // Builds the numbers from the wire bytes, so the commands must split them again high byte
    // first to match kIds.
    container.applicationId = static_cast<std::uint16_t>((kAppId[0] << 8) | kAppId[1]);
    container.containerId = static_cast<std::uint16_t>((kContainerId[0] << 8) | kContainerId[1]);
    container.device = device;
    // The lambda reads both members when a command arrives, so a test can change the token's reply
    // between calls by assigning to them.
    token->answer = [this](const WireCommand&) { return Answer(status, answer); };
  }
  ~RsaWireTest() override {
    // The exported handles are heap records that the library hands to the caller. They are deleted
    // through their real type, since deleting a bare HANDLE would not run the right destructor.
    for (HANDLE h : handles)
      delete static_cast<skf::HandleRecord*>(h);
  }
  // The one command sent since the last ClearCommands.
  WireCommand Sent() {
    EXPECT_EQ(token->commands.size(), 1u);
    // The expectation above does not stop the test, so an empty command is returned when none was
    // sent. Calling back() on an empty vector would be undefined.
    return token->commands.empty() ? WireCommand{} : token->commands.back();
  }

  skf::ContainerRecord container;
  std::uint16_t status = 0;
  Bytes answer;
  std::vector<HANDLE> handles;
};

TEST_F(RsaWireTest, NullArgumentsAreRefusedWithTheCallsNameBeforeTheMutex) {
  RSAPUBLICKEYBLOB pub{};
  RSAPRIVATEKEYBLOB priv{};
  BYTE data[16] = {};
  ULONG len = 0;
  // All the calls run while this table is built, before the loop looks at any result. The debug
  // text therefore holds every message by then.
  struct Case {
    const char* name;
    ULONG result;
  } cases[] = {
      {"SKF_GenRSAKeyPair", SKF_GenRSAKeyPair(&container, 1024, nullptr)},
      {"SKF_GenRSAKeyPairQDRA", SKF_GenRSAKeyPairQDRA(nullptr, 1024, 0, &pub)},
      {"SKF_GenExtRSAKey", SKF_GenExtRSAKey(device, 1024, nullptr)},
      {"GenExtRSAKey_Raw", GenExtRSAKey_Raw(nullptr, 1024, data)},
      {"SKF_ImportRSAKeyPair", SKF_ImportRSAKeyPair(&container, SGD_SM4_ECB, data, 1, nullptr, 1)},
      {"SKF_ImportRSAKey", SKF_ImportRSAKey(&container, nullptr, 1)},
      {"SKF_ImportRSAKeySeparate", SKF_ImportRSAKeySeparate(nullptr, &priv, 1, 1)},
      {"SKF_RSASignData", SKF_RSASignData(&container, nullptr, 1, data, &len)},
      {"SKF_RSAVerify", SKF_RSAVerify(device, &pub, data, 1, nullptr, 1)},
      {"SKF_RSAExportSessionKey",
       SKF_RSAExportSessionKey(&container, SGD_SM4_ECB, nullptr, data, &len, nullptr)},
      {"SKF_ExtRSAPubKeyOperation",
       SKF_ExtRSAPubKeyOperation(device, &pub, nullptr, 1, data, &len)},
      {"SKF_ExtRSAPriKeyOperation", SKF_ExtRSAPriKeyOperation(nullptr, &priv, data, 1, data, &len)},
      {"SKF_ExtKeyOperation", SKF_ExtKeyOperation(&container, 0, 0, 0, nullptr, 1, data, &len)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, SAR_INVALIDPARAMERR) << c.name;
    // The comma after the name matters: SKF_GenRSAKeyPair is also the start of
    // SKF_GenRSAKeyPairQDRA, and without it the longer name's message would satisfy the shorter
    // one.
    EXPECT_THAT(fake->allDebug(),
                HasSubstr(std::string(c.name) +
                          ", warning!! input pointer parameter is NULL, return!! \n"));
  }
  EXPECT_TRUE(token->commands.empty());
  // The arguments are checked before the lock is taken, so a bad call neither waits for another
  // process nor has a lock to give back.
  EXPECT_EQ(fake->mutexWaits, 0);
}

TEST_F(RsaWireTest, GenerationFillsThePublicBlobFromThePackedAnswer) {
  struct Case {
    ULONG bits;
    bool qdra;
    BYTE flag;
    // The plain call sends a P1 of 1, while the QDRA call passes on the caller's flag.
    std::uint8_t p1;
    // The expected length is the modulus plus the 4-byte exponent: 256 + 4 = 0x104 and 128 + 4 =
    // 0x84.
    std::uint16_t le;
  } cases[] = {{2048, false, 0, 1, 0x104},
               {1024, false, 0, 1, 0x84},
               {1024, true, 0, 0, 0x84},
               {2048, true, 1, 1, 0x104}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << (c.qdra ? " qdra" : ""));
    ClearCommands();
    std::size_t n = c.bits / 8;
    answer = Concat({Counting(n, 0x21), kExponent});
    RSAPUBLICKEYBLOB blob;
    // The blob starts full of 0xEE, so the zeros expected below must have been written by the
    // call.
    std::memset(&blob, 0xEE, sizeof(blob));
    ULONG result = c.qdra ? SKF_GenRSAKeyPairQDRA(&container, c.bits, c.flag, &blob)
                          : SKF_GenRSAKeyPair(&container, c.bits, &blob);
    ASSERT_EQ(result, SAR_OK);
    WireCommand sent = Sent();
    EXPECT_EQ(sent.ins(), 0x54);
    EXPECT_EQ(sent.p1(), c.p1);
    EXPECT_EQ(sent.p2(), 0);
    EXPECT_EQ(sent.le(), c.le);
    // The bit length takes two bytes, low byte first, so 2048 goes out as 00 08.
    EXPECT_EQ(sent.data, Concat({kIds,
                                 {static_cast<std::uint8_t>(c.bits),
                                  static_cast<std::uint8_t>(c.bits >> 8)}}));
    EXPECT_EQ(blob.AlgID, 0u);
    EXPECT_EQ(blob.BitLen, c.bits);
    // A 1024-bit modulus fills the last 128 bytes of the field, and the 128 in front must be zero.
    EXPECT_EQ(Slice(blob.Modulus, 0, 256), Concat({Bytes(256 - n, 0), Counting(n, 0x21)}));
    EXPECT_EQ(Slice(blob.PublicExponent, 0, 4), kExponent);
  }
}

TEST_F(RsaWireTest, AnExternalPairIsSplitIntoItsRightAlignedFields) {
  answer = Packed(128, 64);
  RSAPRIVATEKEYBLOB blob;
  std::memset(&blob, 0xEE, sizeof(blob));
  ASSERT_EQ(SKF_GenExtRSAKey(device, 1024, &blob), SAR_OK);
  WireCommand sent = Sent();
  EXPECT_EQ(sent.ins(), 0x52);
  // The expected length is 1164 even for 1024 bits, while the packed answer is only 580 bytes. The
  // length check has to go by the key size and not by this number.
  EXPECT_EQ(sent.le(), 0x48C);
  EXPECT_EQ(sent.data, (Bytes{0x00, 0x04}));
  // Comparing the whole blob also proves that the unused front of each field was cleared, since
  // the blob began as 0xEE.
  EXPECT_EQ(BytesOf(blob), BytesOf(PrivateKey(1024)));
  EXPECT_EQ(Slice(blob.Prime1, 0, 64), Bytes(64, 0));

  // The raw variant copies the answer as it came, and nothing beyond it.
  ClearCommands();
  Bytes raw(sizeof(RSAPRIVATEKEYBLOB), 0xEE);
  ASSERT_EQ(GenExtRSAKey_Raw(device, 1024, raw.data()), SAR_OK);
  EXPECT_EQ(Sent().le(), 0x48C);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 580), answer);
  // The caller's buffer is as large as a blob, but only the 580 bytes of the answer may be written
  // to it.
  EXPECT_EQ(Bytes(raw.begin() + 580, raw.end()), Bytes(raw.size() - 580, 0xEE));
}

// A short answer, a refusal and a length the blobs cannot hold all leave the outputs as they
// were; only the last is refused before a command.
TEST_F(RsaWireTest, GenerationFailuresLeaveTheBlobsUntouched) {
  struct Case {
    const char* name;
    bool external; // SKF_GenExtRSAKey, else SKF_GenRSAKeyPair
    ULONG bits;
    std::uint16_t status;
    // The short answers miss by one byte: 131 where 128 + 4 = 132 are needed, and 579 where 580
    // are.
    Bytes answer;
    ULONG result;
    // 2056 bits would need 257 bytes in a 256-byte field, so that length is refused with no
    // command sent. The other failures are known only after the token has answered.
    std::size_t sent;
  } cases[] = {
      {"short public key", false, 1024, 0, Counting(131, 1), SAR_FAIL, 1},
      {"short private key", true, 1024, 0, Counting(579, 1), SAR_FAIL, 1},
      {"token status", false, 1024, 0x15, {}, SAR_GENRSAKEYERR, 1},
      {"token status, external", true, 1024, 0x15, {}, SAR_GENRSAKEYERR, 1},
      {"longer than the blobs", false, 2056, 0, {}, SAR_MODULUSLENERR, 0},
      {"longer than the blobs, external", true, 2056, 0, {}, SAR_MODULUSLENERR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    answer = c.answer;
    RSAPUBLICKEYBLOB pub;
    RSAPRIVATEKEYBLOB priv;
    std::memset(&pub, 0xEE, sizeof(pub));
    std::memset(&priv, 0xEE, sizeof(priv));
    ClearCommands();
    EXPECT_EQ(c.external ? SKF_GenExtRSAKey(device, c.bits, &priv)
                         : SKF_GenRSAKeyPair(&container, c.bits, &pub),
              c.result);
    EXPECT_EQ(token->commands.size(), c.sent);
    // Nothing may be written until the whole answer has been checked, otherwise a caller could be
    // left with half a key.
    EXPECT_EQ(BytesOf(pub), Bytes(sizeof(pub), 0xEE));
    EXPECT_EQ(BytesOf(priv), Bytes(sizeof(priv), 0xEE));
  }
}

TEST_F(RsaWireTest, PlainImportsSendTheSizesOfTheirBitLengthAndPart) {
  struct Case {
    ULONG bits;
    // 1 selects the modulus and exponent, 2 the private exponent, and 3 the five prime values.
    // Other numbers send the whole key.
    int part; // -1: SKF_ImportRSAKey
    // Parts 1 to 3 are repeated in P2, and the other numbers, such as 7 and 9, go out as 0.
    std::uint8_t p2;
    // The whole key follows 6 bytes, so 6 + 580 = 586. A part follows 8, so part 1 is 8 + 132 =
    // 140 and part 3 is 8 + 5 * 64 = 328 for 1024 bits. Part 0 matches the whole-key import, but
    // part 7 keeps the longer header: 8 + 580 = 588.
    std::uint16_t lc;
  } cases[] = {
      {1024, -1, 0, 586}, {2048, -1, 0, 1162}, {1536, -1, 0, 1162}, {1024, 1, 1, 140},
      {2048, 1, 1, 268},  {1024, 2, 2, 136},   {2048, 2, 2, 264},   {1024, 3, 3, 328},
      {2048, 3, 3, 648},  {1024, 0, 0, 586},   {2048, 0, 0, 1162},  {1024, 7, 0, 588},
      {2048, 9, 0, 1164},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " part " << c.part);
    ClearCommands();
    RSAPRIVATEKEYBLOB key = PrivateKey(c.bits == 1024 ? 1024 : 2048);
    // Lets 1536 bits travel with fields laid out for 2048. The command then has the 2048-bit size
    // of 1162 bytes but still names 1536 as its length.
    key.BitLen = c.bits;
    ULONG result =
        c.part < 0 ? SKF_ImportRSAKey(&container, &key, 0x01)
                   : SKF_ImportRSAKeySeparate(&container, &key, 0x01, static_cast<BYTE>(c.part));
    ASSERT_EQ(result, SAR_OK);
    WireCommand sent = Sent();
    EXPECT_EQ(sent.ins(), 0xD8);
    EXPECT_EQ(sent.p1(), 0x01);
    EXPECT_EQ(sent.p2(), c.p2);
    EXPECT_EQ(sent.lc(), c.lc);
    // Only the first six bytes are the same for every row. What follows depends on the part.
    EXPECT_EQ(Slice(sent.data.data(), 0, 6), Concat({kIds,
                                                     {static_cast<std::uint8_t>(c.bits),
                                                      static_cast<std::uint8_t>(c.bits >> 8)}}));
  }

  // The data of one part and of the whole key, value by value.
  ClearCommands();
  RSAPRIVATEKEYBLOB key = PrivateKey(2048);
  ASSERT_EQ(SKF_ImportRSAKeySeparate(&container, &key, 0, 2), SAR_OK);
  // Two more bytes follow the bit length when a part is sent, and then come the 256 bytes of the
  // private exponent.
  EXPECT_EQ(Sent().data, Concat({kIds, {0x00, 0x08, 0x00, 0x00}, Counting(256, 0x30)}));
  ClearCommands();
  key = PrivateKey(1024);
  ASSERT_EQ(SKF_ImportRSAKey(&container, &key, 0), SAR_OK);
  EXPECT_EQ(Sent().data, Concat({kIds, {0x00, 0x04}, Packed(128, 64)}));
}

TEST_F(RsaWireTest, AWrappedImportCarriesBothPartsWithTheirLengthsUpToItsCommandArea) {
  Bytes wrapped = Counting(128, 0x11), encrypted = Counting(1168, 0x22);
  ASSERT_EQ(
      SKF_ImportRSAKeyPair(&container, SGD_SM4_ECB, wrapped.data(), 128, encrypted.data(), 1168),
      SAR_OK);
  WireCommand sent = Sent();
  EXPECT_EQ(sent.ins(), 0x5E);
  EXPECT_EQ(sent.le(), 0);
  // The ids, the algorithm and the two lengths take 4 bytes each, which is the 16 in the limit
  // tested below.
  EXPECT_EQ(sent.data, Concat({kIds, U32(SGD_SM4_ECB), U32(128), wrapped, U32(1168), encrypted}));

  ClearCommands();
  Bytes big(2048);
  EXPECT_EQ(SKF_ImportRSAKeyPair(&container, SGD_SM4_ECB, big.data(), 1000, big.data(), 1032),
            SAR_OK)
      << "16 + W + E = 2048 still fits";
  ClearCommands();
  // One byte more makes 16 + 1000 + 1033 = 2049, and the call is refused before it is sent.
  EXPECT_EQ(SKF_ImportRSAKeyPair(&container, SGD_SM4_ECB, big.data(), 1000, big.data(), 1033),
            SAR_INDATALENERR);
  // In 32 bits, 16 + 0xFFFFFFFF + 1 wraps round to 16 and would pass a simple limit check. The
  // refusal shows that the sum cannot be fooled this way, and the buffer is never read that far.
  EXPECT_EQ(SKF_ImportRSAKeyPair(&container, SGD_SM4_ECB, big.data(), 0xFFFFFFFF, big.data(), 1),
            SAR_INDATALENERR);
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(RsaWireTest, SigningReportsTheTokensSignatureAndOnlyWhatFitsTheLayout) {
  Bytes data = Counting(35, 0x40);
  ULONG size = 0;
  ASSERT_EQ(SKF_RSASignData(&container, data.data(), 35, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 256u) << "whatever the key's length";
  EXPECT_TRUE(token->commands.empty());

  // The token puts a 4-byte length in front of the signature. The expected length is 4 + 256 =
  // 0x104 whatever the key, since the call does not know its size.
  answer = Concat({U32(128), Counting(128, 0x61)});
  Bytes signature(256, 0xEE);
  ASSERT_EQ(SKF_RSASignData(&container, data.data(), 35, signature.data(), &size), SAR_OK);
  WireCommand sent = Sent();
  EXPECT_EQ(sent.ins(), 0x58);
  EXPECT_EQ(sent.le(), 0x104);
  EXPECT_EQ(sent.data, Concat({kIds, data}));
  EXPECT_EQ(size, 128u);
  EXPECT_EQ(Bytes(signature.begin(), signature.begin() + 128), Counting(128, 0x61));
  // The caller's buffer has room for 256 bytes, but only the 128 that the token reported may
  // change.
  EXPECT_EQ(signature[128], 0xEE);

  struct Case {
    const char* name;
    Bytes answer;
  } bad[] = {{"length beyond the answer", Concat({U32(129), Counting(128, 1)})},
             {"length beyond the room", Concat({U32(257), Counting(256, 1)})},
             {"no length", {1, 0}}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    // An odd starting value, so that a failing call that writes any length at all is noticed.
    size = 7;
    Bytes out(256, 0xEE);
    EXPECT_EQ(SKF_RSASignData(&container, data.data(), 35, out.data(), &size), SAR_FAIL);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(out, Bytes(256, 0xEE));
  }

  ClearCommands();
  Bytes longData(509);
  // With the 4 bytes of ids this makes 512 bytes of command data, the most that is sent. The
  // answer is still the last bad one, so the call fails after sending and not before.
  EXPECT_EQ(SKF_RSASignData(&container, longData.data(), 508, signature.data(), &size), SAR_FAIL)
      << "508 bytes go out (and the answer above is refused)";
  EXPECT_EQ(token->commands.size(), 1u);
  ClearCommands();
  EXPECT_EQ(SKF_RSASignData(&container, longData.data(), 509, signature.data(), &size),
            SAR_INDATALENERR);
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(RsaWireTest, VerificationSendsKeyDataAndSignatureWithTheirLengths) {
  RSAPUBLICKEYBLOB key = PublicKey(2048);
  Bytes data = Counting(32, 0x01), signature = Counting(256, 0x81);
  status = 0x1A;
  // The verdict is the token's status itself, added to 0x0A000000. No answer data is expected.
  EXPECT_EQ(SKF_RSAVerify(device, &key, data.data(), 32, signature.data(), 256), 0x0A00001Au);
  WireCommand sent = Sent();
  EXPECT_EQ(sent.ins(), 0xEC);
  // 4 + 256 + 4 for the key, 4 + 32 for the data and 4 + 256 for the signature add up to 560.
  EXPECT_EQ(sent.lc(), 560);
  EXPECT_EQ(sent.le(), 0);
  EXPECT_EQ(sent.data, Concat({U32(2048), Counting(256, 0x10), kExponent, U32(32), data, U32(256),
                               signature}));

  ClearCommands();
  key.BitLen = 2056;
  EXPECT_EQ(SKF_RSAVerify(device, &key, data.data(), 32, signature.data(), 256), SAR_MODULUSLENERR);
  key.BitLen = 2048;
  Bytes huge(4000);
  // These lengths would make a command of 4 + 256 + 4 + 4 + 3720 + 4 + 1 = 3993 bytes, which is
  // refused before it is sent.
  EXPECT_EQ(SKF_RSAVerify(device, &key, huge.data(), 3720, signature.data(), 1), SAR_INDATALENERR);
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(RsaWireTest, ASessionKeyExportMakesAHandleOnlyWhenTheTokenGaveTheKey) {
  RSAPUBLICKEYBLOB key = PublicKey(1024);
  ULONG size = 0;
  HANDLE h = nullptr;
  // Asking for the size must not create a session key, so neither a command nor a handle comes of
  // it.
  ASSERT_EQ(SKF_RSAExportSessionKey(&container, SGD_SM4_CBC, &key, nullptr, &size, &h), SAR_OK);
  EXPECT_EQ(size, 128u);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(token->commands.empty());

  // The answer is the 2-byte key id and then the wrapped key, which gives the expected length of 2
  // + 128 = 130.
  answer = Concat({kKeyId, Counting(128, 0x33)});
  Bytes wrapped(128);
  ASSERT_EQ(SKF_RSAExportSessionKey(&container, SGD_SM4_CBC, &key, wrapped.data(), &size, &h),
            SAR_OK);
  // Stored at once so that the destructor frees the record even if a later assertion ends the
  // test.
  handles.push_back(h);
  WireCommand sent = Sent();
  EXPECT_EQ(sent.ins(), 0x5A);
  EXPECT_EQ(sent.lc(), 144);
  EXPECT_EQ(sent.le(), 130);
  EXPECT_EQ(sent.data, Concat({kIds, U32(SGD_SM4_CBC), U32(1024), Counting(128, 0x10), kExponent}));
  EXPECT_EQ(wrapped, Counting(128, 0x33));
  EXPECT_EQ(size, 128u);
  ASSERT_NE(h, nullptr);
  const auto& record = *static_cast<skf::HandleRecord*>(h);
  EXPECT_EQ(record.algId, ULONG{SGD_SM4_CBC});
  // The key id is read high byte first from B1 7C. Later commands for this key depend on it, and
  // on the ids and the device copied from the container.
  EXPECT_EQ(record.keyId, 0xB17C);
  EXPECT_EQ(record.applicationId, container.applicationId);
  EXPECT_EQ(record.containerId, container.containerId);
  EXPECT_EQ(record.device, device);
  EXPECT_EQ(record.agreementId, 0u);

  // Without a handle output the key still goes to the caller.
  ClearCommands();
  ASSERT_EQ(SKF_RSAExportSessionKey(&container, SGD_SM4_CBC, &key, wrapped.data(), &size, nullptr),
            SAR_OK);

  // A refusal or a short answer: the length still reported, no handle, the buffer untouched.
  for (auto [s, a, result] :
       {std::tuple{std::uint16_t{0x18}, Bytes{}, ULONG{SAR_RSAENCERR}},
        std::tuple{std::uint16_t{0}, Concat({kKeyId, Counting(127, 1)}), ULONG{SAR_FAIL}}}) {
    status = s;
    answer = a;
    size = 0;
    h = nullptr;
    Bytes out(128, 0xEE);
    EXPECT_EQ(SKF_RSAExportSessionKey(&container, SGD_SM4_CBC, &key, out.data(), &size, &h),
              result);
    // The length is set from the key size before the token's answer is judged, so it is reported
    // even on failure. Signing differs: there a failed call leaves the length alone.
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(out, Bytes(128, 0xEE));
  }
}

TEST_F(RsaWireTest, RawOperationsWithCallerKeys) {
  // The public operation asks the token even for the size alone.
  RSAPUBLICKEYBLOB pub = PublicKey(1024);
  Bytes input = Counting(128, 0x05);
  // Only the first two bytes are the output length, low byte first: 80 00 is 128. AA BB must be
  // ignored, as reading all four as one number would give a huge length.
  answer = Concat({{0x80, 0x00, 0xAA, 0xBB}, Counting(128, 0x44)});
  ULONG size = 0;
  ASSERT_EQ(SKF_ExtRSAPubKeyOperation(device, &pub, input.data(), 128, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 128u);
  WireCommand sent = Sent();
  EXPECT_EQ(sent.ins(), 0xEA);
  EXPECT_EQ(sent.le(), 132);
  // The bit length, the key and the input length come first, and the input follows as given, with
  // no padding added here.
  EXPECT_EQ(sent.data, Concat({U32(1024), Counting(128, 0x10), kExponent, U32(128), input}));
  Bytes out(128, 0xEE);
  ASSERT_EQ(SKF_ExtRSAPubKeyOperation(device, &pub, input.data(), 128, out.data(), &size), SAR_OK);
  EXPECT_EQ(out, Counting(128, 0x44));

  // An output length beyond the answer or beyond the n bytes the caller has room for.
  for (const Bytes& a : {Concat({{0x81, 0x00, 0, 0}, Counting(128, 1)}),
                         Concat({{0x00, 0x01, 0, 0}, Counting(124, 1)})}) {
    // The first answer claims 129 bytes where 128 follow, and the second 256 where 124 follow.
    // Both are more than the 128 bytes the caller has room for.
    answer = a;
    size = 9;
    out.assign(128, 0xEE);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device, &pub, input.data(), 128, out.data(), &size),
              SAR_FAIL);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(out, Bytes(128, 0xEE));
  }

  // The private operation answers the size itself and sends the whole key.
  ClearCommands();
  RSAPRIVATEKEYBLOB priv = PrivateKey(2048);
  // The size follows from the modulus length alone. The 128-byte input is too short for this key,
  // yet it is not looked at here.
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(device, &priv, input.data(), 128, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 256u);
  EXPECT_TRUE(token->commands.empty());
  Bytes in256 = Counting(256, 0x02);
  answer = Concat({{0x00, 0x01, 0, 0}, Counting(256, 0x55)});
  out.assign(256, 0xEE);
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(device, &priv, in256.data(), 256, out.data(), &size), SAR_OK);
  sent = Sent();
  EXPECT_EQ(sent.ins(), 0xE8);
  // 4 bytes of bit length, 1156 of packed key, 4 of input length and 256 of input make 1420.
  EXPECT_EQ(sent.lc(), 1420);
  EXPECT_EQ(sent.le(), 260);
  EXPECT_EQ(sent.data, Concat({U32(2048), Packed(256, 128), U32(256), in256}));
  EXPECT_EQ(out, Counting(256, 0x55));
  EXPECT_EQ(size, 256u);

  ClearCommands();
  // The blob's fields end at 2048 bits, so a length of 4096 would make the call read beyond them.
  // It has to be refused before the key is packed.
  priv.BitLen = 4096;
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(device, &priv, in256.data(), 256, out.data(), &size),
            SAR_MODULUSLENERR);
  pub.BitLen = 4096;
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device, &pub, input.data(), 128, out.data(), &size),
            SAR_MODULUSLENERR);
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(RsaWireTest, AContainerKeyOperationCarriesTheCallersFieldAndParameters) {
  Bytes input = Counting(128, 0x07);
  ULONG size = 0;
  // Only the container is given and not the key, so the size reported is 256, the most a 2048-bit
  // key can produce.
  ASSERT_EQ(SKF_ExtKeyOperation(&container, 0x01, 1, 0, input.data(), 128, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 256u);
  EXPECT_TRUE(token->commands.empty());

  answer = Counting(20, 0x99);
  Bytes out(256, 0xEE);
  ASSERT_EQ(SKF_ExtKeyOperation(&container, 0x01, 1, 0, input.data(), 128, out.data(), &size),
            SAR_OK);
  WireCommand sent = Sent();
  EXPECT_EQ(sent.ins(), 0x5C);
  EXPECT_EQ(sent.p1(), 1);
  EXPECT_EQ(sent.p2(), 0);
  // The ids, a two-byte field and the input: 4 + 2 + 128 = 134.
  EXPECT_EQ(sent.lc(), 134);
  EXPECT_EQ(sent.le(), 0);
  EXPECT_EQ(sent.data, Concat({kIds, {0x01, 0x00}, input}));
  // This answer has no length in front, so all of it is output and its own size is what the caller
  // gets.
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), answer);
  EXPECT_EQ(out[20], 0xEE);

  ClearCommands();
  Bytes big(2043);
  // With the 6 bytes in front, 2043 makes 2049, one over the 2048 that fit. The call below with
  // 2042 goes out, which shows in the token's own error coming back.
  EXPECT_EQ(SKF_ExtKeyOperation(&container, 0, 0, 0, big.data(), 2043, out.data(), &size),
            SAR_INDATALENERR);
  EXPECT_TRUE(token->commands.empty());
  status = 0x19;
  EXPECT_EQ(SKF_ExtKeyOperation(&container, 0, 0, 0, big.data(), 2042, out.data(), &size),
            SAR_RSADECERR);
}

} // namespace
} // namespace kavu::test
