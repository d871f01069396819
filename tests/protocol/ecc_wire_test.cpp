// SPDX-License-Identifier: Apache-2.0
// ECC key generation, envelope import, signing and verification on the wire: command layouts
// per curve, values taken from and put into their fields, the container-type query, refusals
// before anything is sent, and answers that do not fit their layout.
#include "app_fixture.h"
#include "skf/container_record.h"
#include "test_bytes.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Bytes Field(const std::uint8_t* field) {
  return Bytes(field, field + 64);
}
// A 64-byte field holding `value` right-aligned after `pad` bytes.
Bytes Aligned(const Bytes& value, std::uint8_t pad = 0) {
  Bytes out(64 - value.size(), pad);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

const Bytes kContainerId = {0x05, 0xC0};
const Bytes kIds = Concat({kAppId, kContainerId});

ECCPUBLICKEYBLOB PublicKey(ULONG bits) {
  ECCPUBLICKEYBLOB key{};
  key.BitLen = bits;
  std::size_t n = bits / 8;
  std::memcpy(key.XCoordinate + 64 - n, Counting(n, 0x10).data(), n);
  std::memcpy(key.YCoordinate + 64 - n, Counting(n, 0x50).data(), n);
  return key;
}
ECCSIGNATUREBLOB Signature(std::size_t n) {
  ECCSIGNATUREBLOB sig{};
  std::memcpy(sig.r + 64 - n, Counting(n, 0xA0).data(), n);
  std::memcpy(sig.s + 64 - n, Counting(n, 0xC0).data(), n);
  return sig;
}

// An enveloped key blob with room for `cipherLen` cipher bytes.
struct Envelope {
  explicit Envelope(std::uint32_t cipherLen, ULONG bits = 256)
      : bytes(sizeof(ENVELOPEDKEYBLOB) + cipherLen, 0) {
    ENVELOPEDKEYBLOB& b = *get();
    std::size_t n = bits / 8;
    b.Version = 1;
    b.ulSymmAlgID = SGD_SM4_ECB;
    b.ulBits = bits;
    std::memcpy(b.cbEncryptedPriKey, Counting(64, 0x01).data(), 64);
    b.PubKey.BitLen = bits;
    std::memcpy(b.PubKey.XCoordinate + 64 - n, Counting(n, 0x10).data(), n);
    std::memcpy(b.PubKey.YCoordinate + 64 - n, Counting(n, 0x30).data(), n);
    std::memcpy(b.ECCCipherBlob.XCoordinate + 64 - n, Counting(n, 0x50).data(), n);
    std::memcpy(b.ECCCipherBlob.YCoordinate + 64 - n, Counting(n, 0x70).data(), n);
    std::memcpy(b.ECCCipherBlob.HASH, Counting(32, 0x90).data(), 32);
    b.ECCCipherBlob.CipherLen = cipherLen;
    std::memcpy(b.ECCCipherBlob.Cipher, Counting(cipherLen, 0xB0).data(), cipherLen);
  }
  ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data()); }
  Bytes bytes;
};

class EccWireTest : public AppWireTest {
protected:
  EccWireTest() {
    container.applicationId = static_cast<std::uint16_t>((kAppId[0] << 8) | kAppId[1]);
    container.containerId = static_cast<std::uint16_t>((kContainerId[0] << 8) | kContainerId[1]);
    container.device = device;
    token->answer = [this](const WireCommand& c) {
      if (c.ins() == 0xE6) return Answer(typeStatus, {containerType});
      return Answer(status, answer);
    };
    ClearCommands();
  }

  skf::ContainerRecord container;
  std::uint8_t containerType = 2;
  std::uint16_t typeStatus = 0;
  std::uint16_t status = 0;
  Bytes answer;
};

struct GenerationCase {
  ULONG algId;
  std::uint8_t p2;
  std::uint32_t bits;
  std::uint16_t le;
  Bytes answerHead; // answer bytes before X
};

// SM2 goes by its signature identifier (0x00020200) or by SM2 as a whole (0x00020100), with the
// same bytes on the wire.
TEST_F(EccWireTest, GenerationInAContainerSendsTheCurveAndRightAlignsThePoint) {
  for (const GenerationCase& c :
       {GenerationCase{SGD_SM2_1, 0, 256, 0x40, {}}, GenerationCase{SGD_SM2, 0, 256, 0x40, {}},
        GenerationCase{KAVU_ALG_ECC192, 1, 192, 0x34, U32(0xEEEEEEEE)}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.algId);
    ClearCommands();
    std::size_t n = c.bits / 8;
    answer = Concat({c.answerHead, Counting(n, 0x10), Counting(n, 0x80)});
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xAB, sizeof blob);
    ASSERT_EQ(SKF_GenECCKeyPair(&container, c.algId, &blob), SAR_OK);

    ASSERT_EQ(token->commands.size(), 1u);
    const WireCommand& sent = token->commands[0];
    EXPECT_EQ(HeaderOf(sent),
              (Bytes{0x80, 0x70, 0x00, c.p2, 0x08, 0x00, static_cast<std::uint8_t>(c.le), 0x00}));
    EXPECT_EQ(sent.data, Concat({kIds, U32(c.bits)}));
    EXPECT_EQ(blob.BitLen, c.bits);
    EXPECT_EQ(Field(blob.XCoordinate), Aligned(Counting(n, 0x10)));
    EXPECT_EQ(Field(blob.YCoordinate), Aligned(Counting(n, 0x80)));
  }
}

TEST_F(EccWireTest, ExternalGenerationFillsBothBlobs) {
  for (const GenerationCase& c :
       {GenerationCase{SGD_SM2_1, 0, 256, 0xC4, {}}, GenerationCase{SGD_SM2, 0, 256, 0xC4, {}},
        GenerationCase{KAVU_ALG_ECC192, 1, 192, 0x4C, {}}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.algId);
    ClearCommands();
    std::size_t n = c.bits / 8;
    answer = Concat({U32(0x77777777), Counting(n, 0x10), Counting(n, 0x50), Counting(n, 0x90)});
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB pri;
    std::memset(&pub, 0xAB, sizeof pub);
    std::memset(&pri, 0xAB, sizeof pri);
    ASSERT_EQ(SKF_GenExtECCKeyPair(device, c.algId, &pub, &pri), SAR_OK);

    ASSERT_EQ(token->commands.size(), 1u);
    EXPECT_EQ(HeaderOf(token->commands[0]),
              (Bytes{0x80, 0xE0, 0x00, c.p2, 0x04, 0x00, static_cast<std::uint8_t>(c.le), 0x00}));
    EXPECT_EQ(token->commands[0].data, U32(c.bits));
    EXPECT_EQ(pub.BitLen, c.bits);
    EXPECT_EQ(pri.BitLen, c.bits);
    EXPECT_EQ(Field(pub.XCoordinate), Aligned(Counting(n, 0x10)));
    EXPECT_EQ(Field(pub.YCoordinate), Aligned(Counting(n, 0x50)));
    EXPECT_EQ(Field(pri.PrivateKey), Aligned(Counting(n, 0x90)));
  }
}

TEST_F(EccWireTest, UnknownAlgorithmsAreRefusedWithAllBitsSetAndNothingSent) {
  ECCPUBLICKEYBLOB pub{};
  ECCPRIVATEKEYBLOB pri{};
  for (ULONG alg : {0u, 0x00020101u, static_cast<ULONG>(SGD_SM2_2), static_cast<ULONG>(SGD_SM2_3),
                    static_cast<ULONG>(SGD_RSA), 0x00040001u}) {
    SCOPED_TRACE(alg);
    EXPECT_EQ(SKF_GenECCKeyPair(&container, alg, &pub), 0xFFFFFFFFu);
    EXPECT_EQ(SKF_GenExtECCKeyPair(device, alg, &pub, &pri), 0xFFFFFFFFu);
  }
  EXPECT_TRUE(token->commands.empty());
}

// Refusals and answers that do not fit: the outputs keep what the caller put there.
TEST_F(EccWireTest, GenerationFailuresLeaveTheBlobsUntouched) {
  struct Case {
    const char* what;
    std::uint16_t status;
    Bytes answer;
    ULONG result;
  };
  for (const Case& c : {Case{"token status", 0x2D, {}, SAR_USER_NOT_LOGGED_IN},
                        Case{"answer one byte short", 0, Counting(63, 1), SAR_FAIL},
                        Case{"empty answer", 0, {}, SAR_FAIL}}) {
    SCOPED_TRACE(c.what);
    status = c.status;
    answer = c.answer;
    ECCPUBLICKEYBLOB pub, before;
    ECCPRIVATEKEYBLOB pri, priBefore;
    std::memset(&pub, 0xAB, sizeof pub);
    std::memset(&pri, 0xAB, sizeof pri);
    before = pub;
    priBefore = pri;
    EXPECT_EQ(SKF_GenECCKeyPair(&container, SGD_SM2_1, &pub), c.result);
    EXPECT_EQ(SKF_GenExtECCKeyPair(device, SGD_SM2_1, &pub, &pri), c.result);
    EXPECT_EQ(std::memcmp(&pub, &before, sizeof pub), 0);
    EXPECT_EQ(std::memcmp(&pri, &priBefore, sizeof pri), 0);
  }
}

TEST_F(EccWireTest, NullArgumentsAreRefusedBeforeTheMutex) {
  ECCPUBLICKEYBLOB pub = PublicKey(256);
  ECCPRIVATEKEYBLOB pri{};
  ECCSIGNATUREBLOB sig{};
  Envelope envelope(16);
  BYTE data[32] = {};
  struct Case {
    const char* name;
    std::function<ULONG()> call;
  };
  const Case cases[] = {
      {"SKF_GenECCKeyPair", [&] { return SKF_GenECCKeyPair(nullptr, SGD_SM2_1, &pub); }},
      {"SKF_GenECCKeyPair", [&] { return SKF_GenECCKeyPair(&container, SGD_SM2_1, nullptr); }},
      {"SKF_GenExtECCKeyPair",
       [&] { return SKF_GenExtECCKeyPair(device, SGD_SM2_1, &pub, nullptr); }},
      {"SKF_GenExtECCKeyPair",
       [&] { return SKF_GenExtECCKeyPair(nullptr, SGD_SM2_1, &pub, &pri); }},
      {"SKF_ImportECCKeyPair", [&] { return SKF_ImportECCKeyPair(&container, nullptr); }},
      {"SKF_ImportECCKeyPair", [&] { return SKF_ImportECCKeyPair(nullptr, envelope.get()); }},
      {"SKF_ECCSignData", [&] { return SKF_ECCSignData(&container, nullptr, 32, &sig); }},
      {"SKF_ECCSignData", [&] { return SKF_ECCSignData(&container, data, 32, nullptr); }},
      {"SKF_ECCVerify", [&] { return SKF_ECCVerify(device, nullptr, data, 32, &sig); }},
      {"SKF_ECCVerify", [&] { return SKF_ECCVerify(device, &pub, data, 32, nullptr); }},
      {"SKF_ExtECCSign", [&] { return SKF_ExtECCSign(device, &pri, nullptr, 32, &sig); }},
      {"SKF_ExtECCSign", [&] { return SKF_ExtECCSign(nullptr, &pri, data, 32, &sig); }},
      {"SKF_ExtECCVerify", [&] { return SKF_ExtECCVerify(device, &pub, data, 32, nullptr); }},
      {"SKF_ExtECCVerify", [&] { return SKF_ExtECCVerify(nullptr, &pub, data, 32, &sig); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->debugMessages.clear();
    int creates = fake->mutexCreates;
    EXPECT_EQ(c.call(), SAR_INVALIDPARAMERR);
    EXPECT_THAT(fake->debugMessages,
                ElementsAre(std::string(c.name) +
                            ", warning!! input pointer parameter is NULL, return!! \n"));
    EXPECT_EQ(fake->mutexCreates, creates);
  }
  EXPECT_TRUE(token->commands.empty());
}

struct VerifyCase {
  ULONG bits;
  std::uint8_t p2;
  std::size_t dataLen;
};

TEST_F(EccWireTest, VerificationsSendKeyDigestAndSignatureValuesForTheBlobsCurve) {
  struct Call {
    std::uint8_t ins;
    ULONG (*verify)(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB);
  };
  for (Call call : {Call{0x76, SKF_ECCVerify}, Call{0x7F, SKF_ExtECCVerify}}) {
    for (const VerifyCase& c : {VerifyCase{256, 0, 32}, VerifyCase{192, 1, 20},
                                VerifyCase{256, 0, 3856}, VerifyCase{384, 1, 48}}) {
      SCOPED_TRACE(testing::Message() << int(call.ins) << " bits " << c.bits << " L " << c.dataLen);
      ClearCommands();
      std::size_t n = c.bits / 8;
      ECCPUBLICKEYBLOB key = PublicKey(c.bits);
      ECCSIGNATUREBLOB sig = Signature(n);
      Bytes data = Counting(c.dataLen, 0x33);
      ASSERT_EQ(call.verify(device, &key, data.data(), static_cast<ULONG>(data.size()), &sig),
                SAR_OK);

      ASSERT_EQ(token->commands.size(), 1u);
      const WireCommand& sent = token->commands[0];
      EXPECT_EQ(sent.ins(), call.ins);
      EXPECT_EQ(sent.p1(), 0);
      EXPECT_EQ(sent.p2(), c.p2);
      EXPECT_EQ(sent.le(), 0);
      EXPECT_EQ(sent.lc(), 8 + 4 * n + c.dataLen);
      EXPECT_EQ(sent.data, Concat({U32(c.bits), Counting(n, 0x10), Counting(n, 0x50),
                                   U32(static_cast<std::uint32_t>(c.dataLen)), data,
                                   Counting(n, 0xA0), Counting(n, 0xC0)}));
    }
  }
}

TEST_F(EccWireTest, VerificationGivesTheTokensVerdictAndRefusesWhatCannotBeSent) {
  ECCPUBLICKEYBLOB key = PublicKey(256);
  ECCSIGNATUREBLOB sig = Signature(32);
  Bytes data = Counting(3857, 1);
  status = 0x01;
  EXPECT_EQ(SKF_ECCVerify(device, &key, data.data(), 32, &sig), SAR_FAIL);
  status = 0;
  // One byte more than a command holds.
  EXPECT_EQ(SKF_ECCVerify(device, &key, data.data(), 3857, &sig), SAR_INDATALENERR);
  // A bit length whose values would not fit their 64-byte fields.
  key.BitLen = 520;
  EXPECT_EQ(SKF_ExtECCVerify(device, &key, data.data(), 32, &sig), SAR_INVALIDPARAMERR);
  key.BitLen = 0xFFFFFFF8;
  EXPECT_EQ(SKF_ECCVerify(device, &key, data.data(), 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_THAT(token->insSent(), ElementsAre(0x76));
}

TEST_F(EccWireTest, ExternalSigningSendsTheScalarAndTakesAtMost3800Bytes) {
  for (const VerifyCase& c :
       {VerifyCase{256, 0, 32}, VerifyCase{192, 1, 24}, VerifyCase{256, 0, 3800}}) {
    SCOPED_TRACE(testing::Message() << "bits " << c.bits << " L " << c.dataLen);
    ClearCommands();
    std::size_t n = c.bits / 8;
    ECCPRIVATEKEYBLOB key{};
    key.BitLen = c.bits;
    std::memcpy(key.PrivateKey + 64 - n, Counting(n, 0x90).data(), n);
    Bytes data = Counting(c.dataLen, 0x33);
    answer = Concat({Counting(n, 0x10), Counting(n, 0x50)});
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xCC, sizeof sig);
    ASSERT_EQ(SKF_ExtECCSign(device, &key, data.data(), static_cast<ULONG>(data.size()), &sig),
              SAR_OK);

    ASSERT_EQ(token->commands.size(), 1u);
    const WireCommand& sent = token->commands[0];
    EXPECT_EQ(HeaderOf(sent).size(), 8u);
    EXPECT_EQ(sent.ins(), 0x7E);
    EXPECT_EQ(sent.p2(), c.p2);
    EXPECT_EQ(sent.le(), 0x40);
    EXPECT_EQ(sent.lc(), 8 + n + c.dataLen);
    EXPECT_EQ(sent.data, Concat({U32(c.bits), Counting(n, 0x90),
                                 U32(static_cast<std::uint32_t>(c.dataLen)), data}));
    // The caller's 0xCC in front of the values is gone: each field is the number itself.
    EXPECT_EQ(Field(sig.r), Aligned(Counting(n, 0x10)));
    EXPECT_EQ(Field(sig.s), Aligned(Counting(n, 0x50)));
  }
  EXPECT_EQ(token->commands[0].lc(), 3840);

  ClearCommands();
  ECCPRIVATEKEYBLOB key{};
  key.BitLen = 256;
  Bytes data(3801, 1);
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF_ExtECCSign(device, &key, data.data(), 3801, &sig), SAR_INVALIDPARAMERR);
  key.BitLen = 0x10000;
  EXPECT_EQ(SKF_ExtECCSign(device, &key, data.data(), 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(token->commands.empty());

  // r and s must both arrive whole.
  answer = Counting(63, 1);
  key.BitLen = 256;
  ECCSIGNATUREBLOB before;
  std::memset(&sig, 0xCC, sizeof sig);
  before = sig;
  EXPECT_EQ(SKF_ExtECCSign(device, &key, data.data(), 32, &sig), SAR_FAIL);
  EXPECT_EQ(std::memcmp(&sig, &before, sizeof sig), 0);
}

TEST_F(EccWireTest, ContainerSigningAsksTheTypeThenSignsAndPlacesTheValues) {
  struct Case {
    std::uint8_t type;
    std::uint32_t bits;
  };
  // Every placement is right-aligned (for an SM2 container's 256-bit values that is byte 32),
  // with zeros in front whatever the caller's blob held.
  for (const Case& c : {Case{2, 256}, Case{0, 256}, Case{1, 192}, Case{2, 192}, Case{2, 384}}) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " bits " << c.bits);
    ClearCommands();
    containerType = c.type;
    std::size_t n = c.bits / 8;
    answer = Concat({U32(c.bits), Counting(n, 0x10), Counting(n, 0x50)});
    if (answer.size() > 0x44) answer.resize(0x44); // what fits the command's Le
    Bytes digest = Counting(32, 0x01);
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xCC, sizeof sig);
    ULONG result = SKF_ECCSignData(&container, digest.data(), 32, &sig);

    ASSERT_THAT(token->insSent(), ElementsAre(0xE6, 0x74));
    EXPECT_EQ(token->commands[0].data, kContainerId);
    const WireCommand& sent = token->commands[1];
    EXPECT_EQ(HeaderOf(sent), (Bytes{0x80, 0x74, 0x02, 0x00, 36, 0x00, 0x44, 0x00}));
    EXPECT_EQ(sent.data, Concat({kIds, digest}));
    if (n * 2 + 4 > 0x44) {
      EXPECT_EQ(result, SAR_FAIL); // r and s cannot both have arrived
      continue;
    }
    ASSERT_EQ(result, SAR_OK);
    EXPECT_EQ(Field(sig.r), Aligned(Counting(n, 0x10)));
    EXPECT_EQ(Field(sig.s), Aligned(Counting(n, 0x50)));
  }
}

TEST_F(EccWireTest, ContainerSigningFailuresLeaveTheSignatureUntouched) {
  struct Case {
    const char* what;
    std::uint16_t typeStatus;
    std::uint16_t status;
    Bytes answer;
    ULONG result;
    std::vector<std::uint8_t> sent;
  };
  const Case cases[] = {
      {"type query refused", 0x05, 0, {}, SAR_INVALIDHANDLEERR, {0xE6}},
      {"token status", 0, 0x2D, {}, SAR_USER_NOT_LOGGED_IN, {0xE6, 0x74}},
      {"bit length above 512", 0, 0, U32(513), SAR_INVALIDPARAMERR, {0xE6, 0x74}},
      {"bit length cut", 0, 0, {0x00, 0x01}, SAR_FAIL, {0xE6, 0x74}},
      {"values cut", 0, 0, Concat({U32(256), Counting(63, 1)}), SAR_FAIL, {0xE6, 0x74}},
      {"no value bytes", 0, 0, U32(0), SAR_FAIL, {0xE6, 0x74}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearCommands();
    typeStatus = c.typeStatus;
    status = c.status;
    answer = c.answer;
    BYTE digest[32] = {};
    ECCSIGNATUREBLOB sig, before;
    std::memset(&sig, 0xCC, sizeof sig);
    before = sig;
    EXPECT_EQ(SKF_ECCSignData(&container, digest, 32, &sig), c.result);
    EXPECT_EQ(std::memcmp(&sig, &before, sizeof sig), 0);
    EXPECT_EQ(token->insSent(), c.sent);
  }

  // More data than the token's 512-byte command buffer takes: nothing is sent.
  ClearCommands();
  typeStatus = status = 0;
  Bytes data(509, 1);
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF_ECCSignData(&container, data.data(), 509, &sig), SAR_INDATALENERR);
  EXPECT_TRUE(token->commands.empty());
  answer = Concat({U32(256), Counting(64, 1)});
  EXPECT_EQ(SKF_ECCSignData(&container, data.data(), 508, &sig), SAR_OK);
}

TEST_F(EccWireTest, ImportLayoutDependsOnTheContainerType) {
  const Bytes head = Concat({kIds, U32(1), U32(SGD_SM4_ECB), U32(256), Counting(64, 0x01)});
  const Bytes values =
      Concat({Counting(32, 0x10), Counting(32, 0x30), Counting(32, 0x50), Counting(32, 0x70)});
  struct Case {
    std::uint8_t type;
    Bytes tail;
  };
  for (const Case& c : {Case{2, Concat({Counting(32, 0x90), U32(16), Counting(16, 0xB0)})},
                        Case{0, Counting(16, 0xB0)}, Case{1, Counting(16, 0xB0)}}) {
    SCOPED_TRACE(int(c.type));
    ClearCommands();
    containerType = c.type;
    Envelope envelope(16);
    ASSERT_EQ(SKF_ImportECCKeyPair(&container, envelope.get()), SAR_OK);
    ASSERT_THAT(token->insSent(), ElementsAre(0xE6, 0x72));
    const WireCommand& sent = token->commands[1];
    EXPECT_EQ(sent.p1(), 0);
    EXPECT_EQ(sent.p2(), 0);
    EXPECT_EQ(sent.le(), 0);
    EXPECT_EQ(sent.data, Concat({head, values, c.tail}));
  }
  // Lc 80 + 4n + CipherLen for the 192-bit values of an empty container.
  ClearCommands();
  containerType = 0;
  Envelope small(8, 192);
  ASSERT_EQ(SKF_ImportECCKeyPair(&container, small.get()), SAR_OK);
  EXPECT_EQ(token->commands[1].lc(), 80 + 4 * 24 + 8);
  EXPECT_EQ(Bytes(token->commands[1].data.begin() + 80, token->commands[1].data.begin() + 104),
            Counting(24, 0x10));
}

TEST_F(EccWireTest, ImportRefusesWhatDoesNotFitItsCommandAfterTheTypeQuery) {
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint32_t cipherLen;
    ULONG bits;
    ULONG result;
  };
  const Case cases[] = {
      {"largest cipher of an SM2 container", 2, 268, 256, SAR_OK},
      {"one byte more", 2, 269, 256, SAR_INDATALENERR},
      {"largest cipher of another container", 0, 304, 256, SAR_OK},
      {"one byte more there", 0, 305, 256, SAR_INDATALENERR},
      {"values beyond byte 32 of an SM2 container's fields", 2, 16, 264, SAR_INVALIDPARAMERR},
      {"values beyond their fields", 0, 16, 520, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearCommands();
    containerType = c.type;
    Envelope envelope(c.cipherLen, c.bits <= 512 ? c.bits : 256);
    envelope.get()->ulBits = c.bits;
    EXPECT_EQ(SKF_ImportECCKeyPair(&container, envelope.get()), c.result);
    std::size_t expected = c.result == SAR_OK ? 2 : 1;
    EXPECT_EQ(token->commands.size(), expected);
    if (c.result == SAR_OK) {
      EXPECT_EQ(token->commands[1].lc(), 512);
    }
  }
  // A failed type query is the result; nothing else goes.
  ClearCommands();
  typeStatus = 0x05;
  Envelope envelope(16);
  EXPECT_EQ(SKF_ImportECCKeyPair(&container, envelope.get()), SAR_INVALIDHANDLEERR);
  EXPECT_THAT(token->insSent(), ElementsAre(0xE6));
  // The token's refusal of the import is the result.
  ClearCommands();
  typeStatus = 0;
  status = 0x11;
  EXPECT_EQ(SKF_ImportECCKeyPair(&container, envelope.get()), SAR_INDATAERR);
}

TEST_F(EccWireTest, MutexFailureSendsNothing) {
  fake->failMutexCreation = true;
  ECCPUBLICKEYBLOB pub = PublicKey(256);
  ECCSIGNATUREBLOB sig{};
  BYTE data[32] = {};
  EXPECT_EQ(SKF_GenECCKeyPair(&container, SGD_SM2_1, &pub), SAR_MUTEX_FAILED);
  EXPECT_EQ(SKF_ECCSignData(&container, data, 32, &sig), SAR_MUTEX_FAILED);
  EXPECT_EQ(SKF_ECCVerify(device, &pub, data, 32, &sig), SAR_MUTEX_FAILED);
  EXPECT_TRUE(token->commands.empty());
}

} // namespace
} // namespace kavu::test
