// SPDX-License-Identifier: Apache-2.0
// ECC encryption, session-key export, key agreement, Diffie-Hellman and public-key export on
// the wire: command layouts and sizes, the curve branch, refusals before anything is sent, the
// handles made, and answers whose lengths do not fit their layout.
#include "app_fixture.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"
#include "test_bytes.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Identifiers travel high byte first: these two bytes are 0x05C0 in a record, and the key
// identifier below is 0xB17C.
const Bytes kContainerId = {0x05, 0xC0};
const Bytes kKeyId = {0xB1, 0x7C};
const Bytes kIds = Concat({kAppId, kContainerId});

// A key blob with BitLen `bits` whose fields hold 0x10.. (X), 0x50.. (Y) right-aligned.
ECCPUBLICKEYBLOB PublicKey(ULONG bits) {
  ECCPUBLICKEYBLOB key{};
  key.BitLen = bits;
  // The value takes n bytes at the end of each 64-byte field: 24 bytes at offset 40 for 192 bits,
  // 32 bytes at offset 32 for 256. n must not exceed 64, or 64 - n wraps around and the copies
  // leave the field.
  std::size_t n = bits / 8;
  Bytes x = Counting(n, 0x10), y = Counting(n, 0x50);
  std::memcpy(key.XCoordinate + 64 - n, x.data(), n);
  std::memcpy(key.YCoordinate + 64 - n, y.data(), n);
  return key;
}
ECCPRIVATEKEYBLOB PrivateKey(ULONG bits) {
  ECCPRIVATEKEYBLOB key{};
  key.BitLen = bits;
  std::size_t n = bits / 8;
  Bytes d = Counting(n, 0x90);
  std::memcpy(key.PrivateKey + 64 - n, d.data(), n);
  return key;
}

// A cipher blob with room for `cipherLen` bytes, every byte 0xEE before the call.
struct CipherBlob {
  // The structure and its cipher share one byte vector, because the cipher runs on past the end of
  // the structure. A pointer from get() lasts only as long as this vector's storage.
  explicit CipherBlob(std::size_t cipherLen) : bytes(sizeof(ECCCIPHERBLOB) + cipherLen, 0xEE) {}
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
  Bytes bytes;
};

// The type query 0xE6 succeeds and gives containerType, and every other command gets status and
// answer. A refusal set through status therefore hits the command under test and not the type
// query sent before it. Handles passed to Record() are deleted when the test ends.
class EccExchangeWireTest : public AppWireTest {
protected:
  EccExchangeWireTest() {
    container.applicationId = static_cast<std::uint16_t>((kAppId[0] << 8) | kAppId[1]);
    container.containerId = static_cast<std::uint16_t>((kContainerId[0] << 8) | kContainerId[1]);
    container.device = device;
    token->answer = [this](const WireCommand& c) {
      if (c.ins() == 0xE6) return Answer(0, {containerType});
      return Answer(status, answer);
    };
  }
  ~EccExchangeWireTest() override {
    for (HANDLE h : handles)
      delete static_cast<skf::HandleRecord*>(h);
  }
  // Takes over the handle and returns its record for checking. Pass each handle once, and only
  // after the call that made it succeeded: a second time would delete it twice, and a null handle
  // has no record to refer to.
  skf::HandleRecord& Record(HANDLE h) {
    handles.push_back(h);
    return *static_cast<skf::HandleRecord*>(h);
  }

  skf::ContainerRecord container;
  std::uint8_t containerType = 2;
  std::uint16_t status = 0;
  Bytes answer;
  std::vector<HANDLE> handles;
};

TEST_F(EccExchangeWireTest, NullArgumentsAreRefusedWithTheCallsNameBeforeTheMutex) {
  ECCPUBLICKEYBLOB pub = PublicKey(256);
  ECCPRIVATEKEYBLOB priv = PrivateKey(192);
  CipherBlob cipher(16);
  BYTE data[16] = {};
  HANDLE h = nullptr;
  ULONG len = 0;
  // The calls run while the array is being filled, in the order listed, and the loop afterwards
  // only compares. By then all messages have collected, so each is looked up by the call's name
  // and not by position.
  struct Case {
    const char* name;
    ULONG result;
  } cases[] = {
      {"SKF_ECCExportSessionKey",
       SKF_ECCExportSessionKey(&container, SGD_SM4_ECB, &pub, cipher.get(), nullptr)},
      {"SKF_ExtECCEncrypt", SKF_ExtECCEncrypt(device, &pub, nullptr, 16, cipher.get())},
      {"SKF_ExtECCDecrypt", SKF_ExtECCDecrypt(device, nullptr, cipher.get(), data, &len)},
      {"SKF_GenerateAgreementDataWithECC",
       SKF_GenerateAgreementDataWithECC(&container, SGD_SM4_ECB, &pub, nullptr, 0, &h)},
      {"SKF_GenerateAgreementDataAndKeyWithECC",
       SKF_GenerateAgreementDataAndKeyWithECC(&container, SGD_SM4_ECB, &pub, &pub, &pub, data, 1,
                                              nullptr, 1, &h)},
      {"SKF_GenerateKeyWithECC", SKF_GenerateKeyWithECC(nullptr, &pub, &pub, data, 1, &h)},
      {"SKF_GenECDHKey", SKF_GenECDHKey(device, &pub, nullptr, 0, &priv, data, nullptr)},
      {"SKF_ExportPublicKey", SKF_ExportPublicKey(nullptr, TRUE, data, &len)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, SAR_INVALIDPARAMERR) << c.name;
    EXPECT_THAT(fake->allDebug(),
                HasSubstr(std::string(c.name) +
                          ", warning!! input pointer parameter is NULL, return!! \n"));
  }
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(EccExchangeWireTest, Sm2EncryptionSendsTheKeyAndPlaintextAndFillsTheCipherBlob) {
  ECCPUBLICKEYBLOB pub = PublicKey(256);
  Bytes plain = Counting(16, 0xA0);
  Bytes x = Counting(32, 1), y = Counting(32, 0x21), hash = Counting(32, 0x41),
        c = Counting(16, 0x61);
  // The leading byte, X, Y, the hash and the cipher make 1 + 32 + 32 + 32 + 16 = 113 bytes, the
  // length the command asks for. The command itself carries 4 + 64 + 4 + 16 = 88.
  answer = Concat({{0x04}, x, y, hash, c});
  CipherBlob blob(16);
  ASSERT_EQ(SKF_ExtECCEncrypt(device, &pub, plain.data(), 16, blob.get()), SAR_OK);

  ASSERT_EQ(token->commands.size(), 1u);
  const WireCommand& cmd = token->commands[0];
  EXPECT_EQ(cmd.ins(), 0x7A);
  EXPECT_EQ(cmd.p2(), 0);
  EXPECT_EQ(cmd.lc(), 88);
  EXPECT_EQ(cmd.le(), 113);
  EXPECT_EQ(cmd.data, Concat({U32(256), Counting(32, 0x10), Counting(32, 0x50), U32(16), plain}));

  ECCCIPHERBLOB* out = blob.get();
  // The caller's 0xEE in front of the coordinates is gone: each field is the number itself.
  EXPECT_EQ(Slice(out->XCoordinate, 0, 64), Concat({Bytes(32, 0), x}));
  EXPECT_EQ(Slice(out->YCoordinate, 0, 64), Concat({Bytes(32, 0), y}));
  EXPECT_EQ(Slice(out->HASH, 0, 32), hash);
  EXPECT_EQ(out->CipherLen, 16u);
  EXPECT_EQ(Slice(out->Cipher, 0, 16), c);
}

TEST_F(EccExchangeWireTest, PlaintextLengthLimitsByCurve) {
  Bytes plain(3901, 0x33);
  CipherBlob blob(3901);
  // On the 256-bit curve 3900 is a limit of its own: 72 + 3900 = 3972 would still leave room in a
  // 3992-byte command. The 192-bit curve takes exactly 48 bytes, no less and no more.
  struct Case {
    ULONG bits, length, result;
  } cases[] = {
      {256, 3900, SAR_OK},
      {256, 3901, SAR_INVALIDPARAMERR},
      {192, 48, SAR_OK},
      {192, 47, SAR_INVALIDPARAMERR},
      {192, 49, SAR_INVALIDPARAMERR},
      // No curve has values wider than a 64-byte field.
      {1024, 256, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    ClearCommands();
    // PublicKey(1024) would make n 128 and write outside the blob, so a 256-bit key is built first
    // and only its BitLen is changed.
    ECCPUBLICKEYBLOB pub = PublicKey(c.bits == 1024 ? 256 : c.bits);
    pub.BitLen = c.bits;
    std::size_t n = c.bits / 8;
    // Each answer has the length that suits its case, so a refusal comes from the arguments and
    // not from the answer: 97 + length on the 256-bit curve, otherwise two coordinates and the
    // cipher.
    answer = c.bits == 256 ? Bytes(97 + c.length, 0x01) : Bytes(2 * n + c.length, 0x01);
    EXPECT_EQ(SKF_ExtECCEncrypt(device, &pub, plain.data(), c.length, blob.get()), c.result)
        << c.bits << "/" << c.length;
    EXPECT_EQ(token->commands.size(), c.result == SAR_OK ? 1u : 0u) << c.bits << "/" << c.length;
  }
}

TEST_F(EccExchangeWireTest, P192EncryptionRightAlignsAndZeroesTheHash) {
  ECCPUBLICKEYBLOB pub = PublicKey(192);
  Bytes plain = Counting(48, 0xA0);
  Bytes x = Counting(24, 1), y = Counting(24, 0x21), c = Counting(48, 0x61);
  // This curve's answer has no leading 0x04 and no hash: 24 + 24 + 48 = 96 bytes, against 4 + 48 +
  // 4 + 48 = 104 sent.
  answer = Concat({x, y, c});
  CipherBlob blob(48);
  ASSERT_EQ(SKF_ExtECCEncrypt(device, &pub, plain.data(), 48, blob.get()), SAR_OK);
  const WireCommand& cmd = token->commands.at(0);
  EXPECT_EQ(cmd.p2(), 1);
  EXPECT_EQ(cmd.lc(), 104);
  EXPECT_EQ(cmd.le(), 96);
  EXPECT_EQ(cmd.data, Concat({U32(192), Counting(24, 0x10), Counting(24, 0x50), U32(48), plain}));
  ECCCIPHERBLOB* out = blob.get();
  EXPECT_EQ(Slice(out->XCoordinate, 40, 24), x);
  EXPECT_EQ(Slice(out->YCoordinate, 40, 24), y);
  EXPECT_EQ(Slice(out->HASH, 0, 32), Bytes(32, 0));
  EXPECT_EQ(out->CipherLen, 48u);
  EXPECT_EQ(Slice(out->Cipher, 0, 48), c);
}

TEST_F(EccExchangeWireTest, ShortEncryptionAnswerLeavesTheBlobAlone) {
  ECCPUBLICKEYBLOB pub = PublicKey(256);
  Bytes plain(16, 1);
  answer = Bytes(97 + 15, 0x01);
  CipherBlob blob(16);
  EXPECT_EQ(SKF_ExtECCEncrypt(device, &pub, plain.data(), 16, blob.get()), SAR_FAIL);
  // The answer had 112 of the 113 bytes needed. Comparing with a fresh blob covers every field and
  // the cipher, so a write made before the length check would show.
  EXPECT_EQ(blob.bytes, CipherBlob(16).bytes);
}

TEST_F(EccExchangeWireTest, DecryptionReportsTheSizeWithoutTheTokenAndSendsEachCurvesLayout) {
  ECCPRIVATEKEYBLOB sm2 = PrivateKey(256);
  CipherBlob blob(20);
  ECCCIPHERBLOB* in = blob.get();
  std::memset(in, 0, sizeof(ECCCIPHERBLOB));
  Bytes x = Counting(32, 1), y = Counting(32, 0x21), hash = Counting(32, 0x41),
        c = Counting(20, 0x61);
  std::memcpy(in->XCoordinate + 32, x.data(), 32);
  std::memcpy(in->YCoordinate + 32, y.data(), 32);
  std::memcpy(in->HASH, hash.data(), 32);
  in->CipherLen = 20;
  std::memcpy(in->Cipher, c.data(), 20);

  ULONG length = 0;
  ASSERT_EQ(SKF_ExtECCDecrypt(device, &sm2, in, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 20u);
  EXPECT_TRUE(token->commands.empty());

  answer = Concat({U32(20), Counting(20, 0xC0)});
  Bytes plain(20, 0);
  ASSERT_EQ(SKF_ExtECCDecrypt(device, &sm2, in, plain.data(), &length), SAR_OK);
  EXPECT_EQ(plain, Counting(20, 0xC0));
  EXPECT_EQ(length, 20u);
  const WireCommand& cmd = token->commands.at(0);
  EXPECT_EQ(cmd.ins(), 0x7C);
  EXPECT_EQ(cmd.p2(), 0);
  // 40 is the bit length, the 32-byte private key and the cipher length field; 96 is X, Y and the
  // hash. With 20 bytes of cipher that makes 156 sent, and 4 + 20 are asked back.
  EXPECT_EQ(cmd.lc(), 40 + 96 + 20);
  EXPECT_EQ(cmd.le(), 24);
  EXPECT_EQ(cmd.data, Concat({U32(256), Counting(32, 0x90), x, y, hash, U32(20), c}));

  // A plaintext longer than the cipher could not fit the caller's buffer.
  answer = Concat({U32(21), Counting(19, 0xC0)});
  Bytes untouched(20, 0x55);
  length = 7;
  EXPECT_EQ(SKF_ExtECCDecrypt(device, &sm2, in, untouched.data(), &length), SAR_FAIL);
  EXPECT_EQ(untouched, Bytes(20, 0x55));
  EXPECT_EQ(length, 7u);

  ClearCommands();
  ECCPRIVATEKEYBLOB p192 = PrivateKey(192);
  // The first blob has room for 20 cipher bytes only. Its CipherLen is raised to 48 just for the
  // copy of the structure; the 48 bytes themselves go into the bigger blob.
  in->CipherLen = 48;
  Bytes c48 = Counting(48, 0x61);
  CipherBlob big(48);
  std::memcpy(big.get(), in, sizeof(ECCCIPHERBLOB));
  // Copied after the structure, because the structure may include the first bytes of Cipher and
  // would overwrite them.
  std::memcpy(big.get()->Cipher, c48.data(), 48);
  // The leading field says 0, yet 48 bytes are returned: on this curve the length is not taken
  // from that field.
  answer = Concat({U32(0), Counting(48, 0xD0)});
  Bytes plain48(48, 0);
  ASSERT_EQ(SKF_ExtECCDecrypt(device, &p192, big.get(), plain48.data(), &length), SAR_OK);
  EXPECT_EQ(plain48, Counting(48, 0xD0));
  EXPECT_EQ(length, 48u);
  const WireCommand& cmd192 = token->commands.at(0);
  EXPECT_EQ(cmd192.p2(), 1);
  // The 72 bytes are the private key, X and Y at 24 each. Unlike on the other curve, neither the
  // hash nor a cipher length is sent.
  EXPECT_EQ(cmd192.lc(), 4 + 72 + 48);
  // The 32-byte X begins at offset 32 of its field and a 24-byte value at offset 40, so the
  // command carries x from its byte 8 on; the same holds for y.
  EXPECT_EQ(cmd192.data, Concat({U32(192), Counting(24, 0x90), Slice(x.data(), 8, 24),
                                 Slice(y.data(), 8, 24), c48}));
}

TEST_F(EccExchangeWireTest, DecryptionOfMoreThanTheCommandCarriesIsRefused) {
  ECCPRIVATEKEYBLOB sm2 = PrivateKey(256);
  // 3856 would be the longest cipher that fits, as 136 + 3856 = 3992.
  CipherBlob blob(3857);
  blob.get()->CipherLen = 3857; // 136 + 3857 > 3992
  Bytes plain(3857);
  ULONG length = 0;
  EXPECT_EQ(SKF_ExtECCDecrypt(device, &sm2, blob.get(), plain.data(), &length), SAR_INDATALENERR);
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(EccExchangeWireTest, SessionKeyExportMakesAHandleFromTheAnswer) {
  ECCPUBLICKEYBLOB pub = PublicKey(256);
  Bytes x = Counting(32, 1), y = Counting(32, 0x21), hash = Counting(32, 0x41),
        c = Counting(16, 0x61);
  // After the key identifier comes the length of what follows: 113 = 1 + 96 + 16. The CipherLen
  // expected below is that total less the fixed 97 bytes.
  answer = Concat({kKeyId, U32(113), {0x04}, x, y, hash, c});
  CipherBlob blob(16);
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(&container, SGD_SM4_CBC, &pub, blob.get(), &h), SAR_OK);
  const WireCommand& cmd = token->commands.at(0);
  EXPECT_EQ(cmd.ins(), 0x78);
  EXPECT_EQ(cmd.lc(), 76);
  EXPECT_EQ(cmd.le(), 0x87);
  EXPECT_EQ(cmd.data,
            Concat({kIds, U32(256), Counting(32, 0x10), Counting(32, 0x50), U32(SGD_SM4_CBC)}));
  EXPECT_EQ(Slice(blob.get()->XCoordinate, 0, 64), Concat({Bytes(32, 0), x}));
  EXPECT_EQ(Slice(blob.get()->YCoordinate, 0, 64), Concat({Bytes(32, 0), y}));
  EXPECT_EQ(blob.get()->CipherLen, 16u);
  EXPECT_EQ(Slice(blob.get()->Cipher, 0, 16), c);
  EXPECT_EQ(Slice(blob.get()->HASH, 0, 32), hash);

  skf::HandleRecord& key = Record(h);
  EXPECT_EQ(key.algId, SGD_SM4_CBC);
  EXPECT_EQ(key.keyId, 0xB17C);
  EXPECT_EQ(key.containerId, container.containerId);
  EXPECT_EQ(key.applicationId, container.applicationId);
  EXPECT_EQ(key.device, device);
}

TEST_F(EccExchangeWireTest, SessionKeyExportOfTheOtherCurveSkipsSixBytes) {
  ECCPUBLICKEYBLOB pub = PublicKey(192);
  Bytes x = Counting(24, 1), y = Counting(24, 0x21), c = Counting(48, 0x61);
  // The 0x77 bytes stand between the key identifier and X and must turn up nowhere in the blob.
  // They give no usable length either: the cipher is 48 bytes on this curve.
  answer = Concat({kKeyId, Bytes(6, 0x77), x, y, c});
  CipherBlob blob(48);
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(&container, SGD_SM4_ECB, &pub, blob.get(), &h), SAR_OK);
  Record(h);
  const WireCommand& cmd = token->commands.at(0);
  EXPECT_EQ(cmd.p2(), 1);
  EXPECT_EQ(cmd.lc(), 12 + 48);
  EXPECT_EQ(cmd.le(), 0x88);
  EXPECT_EQ(Slice(blob.get()->XCoordinate, 0, 64), Concat({Bytes(40, 0), x}));
  EXPECT_EQ(Slice(blob.get()->YCoordinate, 0, 64), Concat({Bytes(40, 0), y}));
  EXPECT_EQ(Slice(blob.get()->HASH, 0, 32), Bytes(32, 0));
  EXPECT_EQ(blob.get()->CipherLen, 48u);
  EXPECT_EQ(Slice(blob.get()->Cipher, 0, 48), c);
}

TEST_F(EccExchangeWireTest, SessionKeyExportMakesNoHandleFromARefusalOrABadAnswer) {
  ECCPUBLICKEYBLOB pub = PublicKey(256);
  // The fixed part is 97 bytes (the leading byte, X, Y and the hash), so a total of 96 is one too
  // small. 114 is one more than the 113 bytes that follow it.
  struct Case {
    std::uint16_t status;
    Bytes answer;
    ULONG result;
  } cases[] = {
      {0x1B, {}, 0x0A00001B},
      // A total below the fixed part, and one beyond what arrived.
      {0, Concat({kKeyId, U32(96), Bytes(96, 1)}), SAR_FAIL},
      {0, Concat({kKeyId, U32(114), Bytes(113, 1)}), SAR_FAIL},
  };
  for (const Case& c : cases) {
    status = c.status;
    answer = c.answer;
    CipherBlob blob(16);
    // A made-up value shows that a failed call does not even set the output to null. It points to
    // no record, so it must not go to Record().
    HANDLE h = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(SKF_ECCExportSessionKey(&container, SGD_SM4_ECB, &pub, blob.get(), &h), c.result);
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x1));
    EXPECT_EQ(blob.bytes, CipherBlob(16).bytes);
  }
}

TEST_F(EccExchangeWireTest, InitiatorAgreementKeepsItsIdentifierForTheKeyCommand) {
  Bytes id = Counting(16, 0x30);
  Bytes x = Counting(32, 1), y = Counting(32, 0x21), agreementId = {0xA1, 0xA2, 0xA3, 0xA4};
  answer = Concat({U32(256), x, y, agreementId});
  ECCPUBLICKEYBLOB temp;
  std::memset(&temp, 0xEE, sizeof(temp));
  HANDLE agreement = nullptr;
  ASSERT_EQ(
      SKF_GenerateAgreementDataWithECC(&container, SGD_SM4_ECB, &temp, id.data(), 16, &agreement),
      SAR_OK);
  const WireCommand& data = token->commands.at(0);
  EXPECT_EQ(data.ins(), 0x82);
  EXPECT_EQ(data.lc(), 28);
  EXPECT_EQ(data.le(), 0x48);
  EXPECT_EQ(data.data, Concat({kIds, U32(SGD_SM4_ECB), U32(16), id}));
  EXPECT_EQ(temp.BitLen, 256u);
  EXPECT_EQ(Slice(temp.XCoordinate, 0, 64), Concat({Bytes(32, 0), x}));
  EXPECT_EQ(Slice(temp.YCoordinate, 0, 64), Concat({Bytes(32, 0), y}));
  skf::HandleRecord& record = Record(agreement);
  // The four identifier bytes are read low byte first, unlike the key and container identifiers,
  // and the key command below sends them back in the order they came.
  EXPECT_EQ(record.agreementId, 0xA4A3A2A1u);
  EXPECT_EQ(record.keyId, 0);

  ECCPUBLICKEYBLOB responder = PublicKey(256), responderTemp = PublicKey(256);
  answer = kKeyId;
  // Clearing ends the life of the command that `data` refers to, so `data` must not be used from
  // here on.
  ClearCommands();
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &responder, &responderTemp, id.data(), 16, &key),
            SAR_OK);
  const WireCommand& keyCmd = token->commands.at(0);
  EXPECT_EQ(keyCmd.ins(), 0x86);
  EXPECT_EQ(keyCmd.p2(), 0);
  // 4 bytes of application and container identifiers, 4 of agreement identifier, two points of 68,
  // the ID length and 16 bytes of ID.
  EXPECT_EQ(keyCmd.lc(), 164);
  EXPECT_EQ(keyCmd.le(), 4);
  Bytes point = Concat({U32(256), Counting(32, 0x10), Counting(32, 0x50)});
  EXPECT_EQ(keyCmd.data, Concat({kIds, agreementId, point, point, U32(16), id}));
  skf::HandleRecord& made = Record(key);
  EXPECT_EQ(made.keyId, 0xB17C);
  // The key call takes no algorithm argument; this one was kept in the agreement's record by the
  // first call.
  EXPECT_EQ(made.algId, SGD_SM4_ECB);
  EXPECT_EQ(made.containerId, container.containerId);
  EXPECT_EQ(made.applicationId, container.applicationId);
  EXPECT_EQ(made.device, device);
}

TEST_F(EccExchangeWireTest, ResponderSendsBothKeysAndBothIdsInOrder) {
  ECCPUBLICKEYBLOB initiator = PublicKey(256), initiatorTemp = PublicKey(256);
  // The lengths and values differ so that swapped IDs would show. The call takes the responder's
  // own ID first, but the command carries the initiator's first.
  Bytes ownId = Counting(5, 0x30), initiatorId = Counting(3, 0x60);
  Bytes x = Counting(32, 1), y = Counting(32, 0x21);
  answer = Concat({U32(256), x, y, kKeyId});
  ECCPUBLICKEYBLOB temp;
  std::memset(&temp, 0xCC, sizeof temp);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(&container, SGD_SM4_ECB, &initiator,
                                                   &initiatorTemp, &temp, ownId.data(), 5,
                                                   initiatorId.data(), 3, &key),
            SAR_OK);
  const WireCommand& cmd = token->commands.at(0);
  EXPECT_EQ(cmd.ins(), 0x84);
  // 24 is 4 bytes of identifiers, 4 of algorithm, two bit lengths and two ID lengths at 4 each;
  // 128 is four coordinates of 32.
  EXPECT_EQ(cmd.lc(), 24 + 128 + 3 + 5);
  Bytes point = Concat({U32(256), Counting(32, 0x10), Counting(32, 0x50)});
  EXPECT_EQ(cmd.data,
            Concat({kIds, U32(SGD_SM4_ECB), point, point, U32(3), initiatorId, U32(5), ownId}));
  EXPECT_EQ(Slice(temp.XCoordinate, 0, 64), Concat({Bytes(32, 0), x}));
  EXPECT_EQ(Slice(temp.YCoordinate, 0, 64), Concat({Bytes(32, 0), y}));
  EXPECT_EQ(Record(key).keyId, 0xB17C);
}

TEST_F(EccExchangeWireTest, AgreementAnswersWiderThan256BitsOrCutShortMakeNoHandle) {
  Bytes id(4, 1);
  // 264 bits make 33 bytes per coordinate, one more than is accepted. The second answer has 71
  // bytes where 72 are needed, its agreement identifier being one byte short.
  struct Case {
    Bytes answer;
    ULONG result;
  } cases[] = {
      {Concat({U32(264), Bytes(66, 1), U32(7)}), SAR_INDATALENERR},
      {Concat({U32(256), Bytes(64, 1), Bytes(3, 7)}), SAR_FAIL},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    ECCPUBLICKEYBLOB temp{};
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(&container, SGD_SM4_ECB, &temp, id.data(), 4, &h),
              c.result);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(temp.BitLen, 0u);
  }
}

TEST_F(EccExchangeWireTest, AgreementIdsTheCommandCannotCarryAreRefused) {
  // The fixed part is 4 + 4 + 4 = 12 bytes, so 3981 gives 3993, one above the 3992 a command
  // carries.
  Bytes id(3981, 1);
  ECCPUBLICKEYBLOB temp{};
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_GenerateAgreementDataWithECC(&container, SGD_SM4_ECB, &temp, id.data(), 3981, &h),
            SAR_INDATALENERR);
  ECCPUBLICKEYBLOB wide = PublicKey(256);
  wide.BitLen = 512; // values would run past the field from byte 32
  EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(&container, SGD_SM4_ECB, &wide, &wide, &temp,
                                                   id.data(), 1, id.data(), 1, &h),
            SAR_INVALIDPARAMERR);
  EXPECT_TRUE(token->commands.empty());
}

TEST_F(EccExchangeWireTest, EcdhChecksKeysAndLengthInOrder) {
  ECCPUBLICKEYBLOB p192 = PublicKey(192), p256 = PublicKey(256);
  ECCPRIVATEKEYBLOB d192 = PrivateKey(192), d256 = PrivateKey(256);
  Bytes point(48, 0);
  ULONG length = 48;
  // The public key's curve is checked even for a size query. The next call shows that a size query
  // does not look at the private key's curve, and the two after it that, with a buffer given, both
  // the length and that curve count.
  EXPECT_EQ(SKF_GenECDHKey(device, &p256, nullptr, 0, &d192, nullptr, &length),
            SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_GenECDHKey(device, &p192, nullptr, 0, &d256, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 48u);
  length = 47;
  EXPECT_EQ(SKF_GenECDHKey(device, &p192, nullptr, 0, &d192, point.data(), &length),
            SAR_INVALIDPARAMERR);
  length = 48;
  EXPECT_EQ(SKF_GenECDHKey(device, &p192, nullptr, 0, &d256, point.data(), &length),
            SAR_NOTSUPPORTYETERR);
  EXPECT_TRUE(token->commands.empty());

  answer = Concat({U32(192), Counting(48, 0x70)});
  // 100 is above the 48 bytes needed; the call accepts it, writes 48 bytes and sets the length to
  // that.
  length = 100;
  ASSERT_EQ(SKF_GenECDHKey(device, &p192, nullptr, 0, &d192, point.data(), &length), SAR_OK);
  EXPECT_EQ(point, Counting(48, 0x70));
  EXPECT_EQ(length, 48u);
  const WireCommand& cmd = token->commands.at(0);
  // 0x50 = 80 bytes are sent, 4 + 48 for the public key and 4 + 24 for the private one, and 0x34 =
  // 4 + 48 are asked back. SKF_GenerateKeyWithECC uses the same instruction 0x86, but with P2 0
  // instead of 1.
  EXPECT_EQ(Bytes(cmd.header.begin(), cmd.header.end()),
            (Bytes{0x80, 0x86, 0, 1, 0x50, 0, 0x34, 0}));
  EXPECT_EQ(cmd.data, Concat({U32(192), Counting(24, 0x10), Counting(24, 0x50), U32(192),
                              Counting(24, 0x90)}));

  answer = Concat({U32(192), Counting(47, 0x70)});
  Bytes untouched(48, 0x55);
  EXPECT_EQ(SKF_GenECDHKey(device, &p192, nullptr, 0, &d192, untouched.data(), &length), SAR_FAIL);
  EXPECT_EQ(untouched, Bytes(48, 0x55));
}

TEST_F(EccExchangeWireTest, PublicKeyExportReportsTheSizeOfTheContainersType) {
  // An ECC container (type 2) needs 4 + 64 + 64 = 132 bytes, an RSA container (type 1) 4 + 4 + 256
  // + 4 = 268. Type 0 reports the larger size.
  for (auto [type, size] : {std::pair{2, 132u}, {1, 268u}, {0, 268u}}) {
    ClearCommands();
    containerType = static_cast<std::uint8_t>(type);
    ULONG length = 0;
    ASSERT_EQ(SKF_ExportPublicKey(&container, TRUE, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, size) << type;
    EXPECT_THAT(token->insSent(), ElementsAre(0xE6));
  }
}

TEST_F(EccExchangeWireTest, PublicKeyExportFillsAZeroedBlobByType) {
  Bytes x = Counting(32, 1), y = Counting(32, 0x21);
  containerType = 2;
  answer = Concat({U32(256), x, y});
  Bytes out(300, 0xEE);
  ULONG length = 0;
  ASSERT_EQ(SKF_ExportPublicKey(&container, 0x101, out.data(), &length), SAR_OK);
  const WireCommand& cmd = token->commands.at(1);
  EXPECT_EQ(Bytes(cmd.header.begin(), cmd.header.end()),
            (Bytes{0x80, 0x88, 0x01, 0, 4, 0, 0x84, 0}));
  EXPECT_EQ(cmd.data, kIds);
  EXPECT_EQ(length, 132u);
  EXPECT_EQ(
      Concat({Slice(out.data(), 0, 4), Slice(out.data(), 36, 32), Slice(out.data(), 100, 32)}),
      Concat({U32(256), x, y}));
  EXPECT_EQ(Slice(out.data(), 4, 32), Bytes(32, 0));
  EXPECT_EQ(Slice(out.data(), 132, 4), Bytes(4, 0xEE));

  ClearCommands();
  containerType = 1;
  Bytes modulus = Counting(128, 3), exponent = {0, 1, 0, 1};
  // The RSA answer starts with a 2-byte bit length, high byte first (0x0400 = 1024), and has the
  // exponent before the modulus. The 128 modulus bytes end up in the second half of the blob's
  // 256-byte field.
  answer = Concat({{0x00, 0x04}, exponent, modulus});
  std::fill(out.begin(), out.end(), 0xEE);
  ASSERT_EQ(SKF_ExportPublicKey(&container, FALSE, out.data(), &length), SAR_OK);
  EXPECT_EQ(token->commands.at(1).le(), 268);
  EXPECT_EQ(token->commands.at(1).p1(), 0);
  RSAPUBLICKEYBLOB rsa;
  std::memcpy(&rsa, out.data(), sizeof(rsa));
  EXPECT_EQ(length, 268u);
  EXPECT_EQ(rsa.AlgID, 0u);
  EXPECT_EQ(rsa.BitLen, 1024u);
  EXPECT_EQ(Slice(rsa.Modulus, 0, 128), Bytes(128, 0));
  EXPECT_EQ(Slice(rsa.Modulus, 128, 128), modulus);
  EXPECT_EQ(Slice(rsa.PublicExponent, 0, 4), exponent);

  // A 192-bit key, in an ECC container or any other: right-aligned, as generated.
  for (std::uint8_t type : {2, 0}) {
    ClearCommands();
    containerType = type;
    answer = Concat({U32(192), Counting(24, 1), Counting(24, 0x21)});
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_EQ(SKF_ExportPublicKey(&container, TRUE, out.data(), &length), SAR_OK) << int{type};
    // The size written follows the key in the answer: type 0 gives 268 to a size query, but 132
    // once an ECC key has arrived.
    EXPECT_EQ(length, 132u);
    EXPECT_EQ(Slice(out.data(), 0, 4), U32(192));
    EXPECT_EQ(Slice(out.data(), 4, 64), Concat({Bytes(40, 0), Counting(24, 1)})) << int{type};
    EXPECT_EQ(Slice(out.data(), 68, 64), Concat({Bytes(40, 0), Counting(24, 0x21)})) << int{type};
  }
}

TEST_F(EccExchangeWireTest, PublicKeyExportRefusalsKeepTheBufferButReportTheSize) {
  // 0x0808 is 2056 bits, 257 bytes against a field of 256; 264 bits are 33 bytes per coordinate;
  // the last answer has 63 of 64 coordinate bytes. The refusal still reports 132, while the
  // malformed answers leave the length at 7.
  struct Case {
    std::uint8_t type;
    std::uint16_t status;
    Bytes answer;
    ULONG result;
    ULONG length;
  } cases[] = {
      {2, 0x1B, {}, 0x0A00001B, 132},
      // A modulus wider than the blob's field, and values past byte 32 of an SM2 container.
      {1, 0, Concat({{0x08, 0x08}, Bytes(4, 1), Bytes(262, 1)}), SAR_FAIL, 7},
      {2, 0, Concat({U32(264), Bytes(66, 1)}), SAR_FAIL, 7},
      {2, 0, Concat({U32(256), Bytes(63, 1)}), SAR_FAIL, 7},
  };
  for (const Case& c : cases) {
    containerType = c.type;
    status = c.status;
    answer = c.answer;
    Bytes out(300, 0xEE);
    ULONG length = 7;
    EXPECT_EQ(SKF_ExportPublicKey(&container, TRUE, out.data(), &length), c.result);
    EXPECT_EQ(out, Bytes(300, 0xEE));
    EXPECT_EQ(length, c.length);
  }
}

} // namespace
} // namespace kavu::test
