// SPDX-License-Identifier: Apache-2.0
// MACs on the wire: every command carries its key's address, the parameters travel byte for
// byte, inputs go whole, and a token's answer may not make the library write what it is not.
#include "app_fixture.h"
#include "skf/handle_record.h"
#include "test_bytes.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;

// The key's address as stored in its record: application, container, key, first byte high.
const Bytes kAddress = {0x12, 0x34, 0x05, 0xC0, 0xB1, 0x7C};
const Bytes kMacValue = Counting(16, 0xA0);

// The key record is filled in by hand, so no key has to be loaded through the token first. The
// answer reads status and macAnswer when a command arrives, which lets a test change either one
// between calls without installing a new answer.
class MacWireTest : public AppWireTest {
protected:
  MacWireTest() {
    key.algId = SGD_SM4_MAC;
    key.applicationId = 0x1234;
    key.containerId = 0x05C0;
    key.keyId = 0xB17C;
    key.device = device;
    token->answer = [this](const WireCommand& c) {
      if (c.ins() == 0xBE || c.ins() == 0xC2) return Answer(status, macAnswer);
      // The final encryption command succeeds with 16 bytes whatever status is set to.
      if (c.ins() == 0xAA) return Answer(0, Bytes(16, 0xCC));
      return Answer(status);
    };
  }
  ~MacWireTest() override {
    // The cast is needed because a HANDLE does not carry the record's type. A test that closes the
    // handle itself must set mac to null, or it would be deleted twice.
    if (mac != nullptr) delete static_cast<skf::HandleRecord*>(mac);
  }

  // A MAC handle made with the fixture's key; the commands of its making are forgotten.
  HANDLE Init() {
    // Zeroed parameters are enough for tests that look only at the later commands.
    BLOCKCIPHERPARAM param{};
    EXPECT_EQ(SKF_MacInit(&key, &param, &mac), SAR_OK);
    ClearCommands();
    return mac;
  }

  skf::HandleRecord key;
  HANDLE mac = nullptr;
  std::uint16_t status = 0;
  Bytes macAnswer = kMacValue;
};

TEST_F(MacWireTest, InitSendsTheKeyAddressItsAlgorithmAndTheParameters) {
  BLOCKCIPHERPARAM param{};
  Bytes raw = Counting(sizeof(param), 0x40);
  // The structure is filled as raw bytes, so the comparison below covers all of it and not just
  // chosen fields.
  std::memcpy(&param, raw.data(), raw.size());
  ASSERT_EQ(SKF_MacInit(&key, &param, &mac), SAR_OK);
  ASSERT_THAT(token->insSent(), ElementsAre(0xBC));
  const WireCommand& init = token->commands[0];
  // Lc 0x36 is 54: 6 bytes of address, 4 of algorithm and 44 of parameters.
  EXPECT_EQ(HeaderOf(init), (Bytes{0x80, 0xBC, 0, 0, 0x36, 0, 0, 0}));
  EXPECT_EQ(init.data, Concat({kAddress, U32(SGD_SM4_MAC), raw}));

  // The MAC handle names the key and has no algorithm of its own.
  const auto& record = *static_cast<skf::HandleRecord*>(mac);
  EXPECT_EQ(record.device, device);
  EXPECT_EQ(record.algId, 0u);
  EXPECT_EQ(record.applicationId, key.applicationId);
  EXPECT_EQ(record.containerId, key.containerId);
  EXPECT_EQ(record.keyId, key.keyId);

  // Closing it sends the key's address.
  ASSERT_EQ(SKF_CloseHandle(mac), SAR_OK);
  // Keeps the fixture's destructor away from the closed handle.
  mac = nullptr;
  ASSERT_THAT(token->insSent(), ElementsAre(0xBC, 0xC4));
  EXPECT_EQ(token->commands[1].data, kAddress);
}

// The MAC calls keep away from the block-cipher stream: bytes an encryption holds back still
// reach its final command.
TEST_F(MacWireTest, InitLeavesAnEncryptionStreamAsItWas) {
  BLOCKCIPHERPARAM cipherParam{};
  cipherParam.PaddingType = 1;
  ASSERT_EQ(SKF_EncryptInit(&key, cipherParam), SAR_OK);
  Bytes input = Counting(10, 0x70);
  Bytes out(32);
  ULONG outLen = 32;
  // Ten bytes do not fill a 16-byte block, so they are held back, the output length is 0 and no
  // command is sent.
  ASSERT_EQ(SKF_EncryptUpdate(&key, input.data(), 10, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 0u);

  BLOCKCIPHERPARAM macParam{};
  // Differs from the cipher's padding type on purpose. If SKF_MacInit stored it in the shared key
  // record, the final encryption command would lose its padding.
  macParam.PaddingType = 0;
  ASSERT_EQ(SKF_MacInit(&key, &macParam, &mac), SAR_OK);
  Bytes block = Counting(16);
  ASSERT_EQ(SKF_MacUpdate(mac, block.data(), 16), SAR_OK);
  ASSERT_EQ(SKF_EncryptFinal(&key, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 16u);
  ASSERT_THAT(token->insSent(), ElementsAre(0xA4, 0xBC, 0xC0, 0xAA));
  // The ten held bytes are filled up to 16 with six bytes of value 6.
  EXPECT_EQ(token->commands[3].data, Concat({kAddress, input, Bytes(6, 0x06)}));
}

TEST_F(MacWireTest, ARefusedInitGivesNoHandle) {
  // The token's status 0x001B comes back as 0x0A00001B, and the handle variable stays null.
  status = 0x001B;
  BLOCKCIPHERPARAM param{};
  EXPECT_EQ(SKF_MacInit(&key, &param, &mac), 0x0A00001Bu);
  EXPECT_EQ(mac, nullptr);
}

TEST_F(MacWireTest, CommandsCarryTheAddressAndTheWholeInput) {
  Init();
  Bytes out(16);
  ULONG outLen = 0;
  // SKF_Mac takes a length that is not a multiple of 16, while SKF_MacUpdate accepts whole blocks
  // only.
  Bytes seventeen = Counting(17);
  ASSERT_EQ(SKF_Mac(mac, seventeen.data(), 17, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(out, kMacValue);
  EXPECT_EQ(outLen, 16u);
  Bytes thirtyTwo = Counting(32);
  ASSERT_EQ(SKF_MacUpdate(mac, thirtyTwo.data(), 32), SAR_OK);
  // An empty update is still sent, with Lc 6 for the address alone.
  ASSERT_EQ(SKF_MacUpdate(mac, thirtyTwo.data(), 0), SAR_OK);
  // Both calls return the same MAC, so the buffer is cleared to show that SKF_MacFinal wrote it
  // itself.
  std::fill(out.begin(), out.end(), 0);
  ASSERT_EQ(SKF_MacFinal(mac, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(out, kMacValue);

  ASSERT_EQ(token->commands.size(), 4u);
  // Lc is the input plus the 6-byte address, 17 + 6 = 23, and Le asks for the 16-byte MAC. Updates
  // return nothing, so their Le is 0.
  EXPECT_EQ(HeaderOf(token->commands[0]), (Bytes{0x80, 0xBE, 0, 0, 23, 0, 16, 0}));
  EXPECT_EQ(token->commands[0].data, Concat({kAddress, seventeen}));
  EXPECT_EQ(HeaderOf(token->commands[1]), (Bytes{0x80, 0xC0, 0, 0, 38, 0, 0, 0}));
  EXPECT_EQ(token->commands[1].data, Concat({kAddress, thirtyTwo}));
  EXPECT_EQ(HeaderOf(token->commands[2]), (Bytes{0x80, 0xC0, 0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(HeaderOf(token->commands[3]), (Bytes{0x80, 0xC2, 0, 0, 6, 0, 16, 0}));
  EXPECT_EQ(token->commands[3].data, kAddress);
}

TEST_F(MacWireTest, LengthQueriesReportSixteenAndSendNothing) {
  Init();
  Bytes input = Counting(20);
  ULONG outLen = 0;
  EXPECT_EQ(SKF_Mac(mac, input.data(), 20, nullptr, &outLen), SAR_OK);
  EXPECT_EQ(outLen, 16u);
  outLen = 0;
  EXPECT_EQ(SKF_MacFinal(mac, nullptr, &outLen), SAR_OK);
  EXPECT_EQ(outLen, 16u);
  // The length pointer may be null as well, and the call still succeeds.
  EXPECT_EQ(SKF_MacFinal(mac, nullptr, nullptr), SAR_OK);
  EXPECT_TRUE(token->commands.empty());
}

// Inputs the one command cannot carry are refused before anything is sent.
TEST_F(MacWireTest, InputsBeyondOneCommandAreRefused) {
  Init();
  // Sized for the longest input used below, 4000 bytes.
  Bytes input(3987 + 16);
  Bytes out(16, 0xEE);
  // 3986 bytes plus the address make 3992, the most SKF_Mac sends, so 3987 is one too many.
  // Updates move in whole blocks: 3984 gives 3990, and the next multiple of 16, 4000, would give
  // 4006.
  EXPECT_EQ(SKF_Mac(mac, input.data(), 3987, out.data(), nullptr), SAR_INDATALENERR);
  EXPECT_EQ(SKF_MacUpdate(mac, input.data(), 3984 + 16), SAR_INDATALENERR);
  EXPECT_TRUE(token->commands.empty());
  EXPECT_EQ(out, Bytes(16, 0xEE));

  ASSERT_EQ(SKF_Mac(mac, input.data(), 3986, out.data(), nullptr), SAR_OK);
  ASSERT_EQ(SKF_MacUpdate(mac, input.data(), 3984), SAR_OK);
  ASSERT_EQ(token->commands.size(), 2u);
  EXPECT_EQ(token->commands[0].lc(), 3992);
  EXPECT_EQ(token->commands[1].lc(), 3990);
}

// The status and the length of the answer are both checked before the copy, so neither a refusal
// nor a MAC of 15 bytes changes the caller's buffer.
TEST_F(MacWireTest, AnAnswerOutsideItsLayoutWritesNothing) {
  Init();
  Bytes input = Counting(16);
  struct Case {
    const char* name;
    std::uint16_t status;
    Bytes answer;
    ULONG result;
  };
  const Case cases[] = {
      {"refused", 0x000C, {}, 0x0A00000Cu},
      {"short MAC", 0, Counting(15), SAR_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    macAnswer = c.answer;
    Bytes out(16, 0xEE);
    EXPECT_EQ(SKF_Mac(mac, input.data(), 16, out.data(), nullptr), c.result);
    EXPECT_EQ(out, Bytes(16, 0xEE));
    EXPECT_EQ(SKF_MacFinal(mac, out.data(), nullptr), c.result);
    EXPECT_EQ(out, Bytes(16, 0xEE));
  }
}

// These checks come before any shared state is touched. Lengths 15 and 17 are refused with the
// same code and the same message as a null pointer.
TEST_F(MacWireTest, MissingArgumentsAndPartialBlocksAreRefusedBeforeTheMutex) {
  Init();
  Bytes data(32);
  Bytes out(16);
  BLOCKCIPHERPARAM param{};
  HANDLE other = nullptr;
  struct Case {
    const char* name;
    std::function<ULONG()> call;
  };
  const Case cases[] = {
      {"SKF_MacInit", [&] { return SKF_MacInit(nullptr, &param, &other); }},
      {"SKF_MacInit", [&] { return SKF_MacInit(&key, nullptr, &other); }},
      {"SKF_MacInit", [&] { return SKF_MacInit(&key, &param, nullptr); }},
      {"SKF_Mac", [&] { return SKF_Mac(nullptr, data.data(), 16, out.data(), nullptr); }},
      {"SKF_Mac", [&] { return SKF_Mac(mac, nullptr, 16, out.data(), nullptr); }},
      {"SKF_MacUpdate", [&] { return SKF_MacUpdate(nullptr, data.data(), 16); }},
      {"SKF_MacUpdate", [&] { return SKF_MacUpdate(mac, nullptr, 16); }},
      {"SKF_MacUpdate", [&] { return SKF_MacUpdate(mac, data.data(), 15); }},
      {"SKF_MacUpdate", [&] { return SKF_MacUpdate(mac, data.data(), 17); }},
      {"SKF_MacFinal", [&] { return SKF_MacFinal(nullptr, out.data(), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->debugMessages.clear();
    // The count is taken before the call, so an unchanged value shows that the mutex was not
    // waited for.
    int waits = fake->mutexWaits;
    EXPECT_EQ(c.call(), SAR_INVALIDPARAMERR);
    // Exactly one message is expected, so the refusal also comes before anything else the call
    // would log.
    EXPECT_THAT(fake->debugMessages,
                ElementsAre(std::string(c.name) +
                            ", warning!! input pointer parameter is NULL, return!! \n"));
    EXPECT_EQ(fake->mutexWaits, waits);
  }
  EXPECT_TRUE(token->commands.empty());
  EXPECT_EQ(other, nullptr);

  // With valid arguments the call gets as far as the mutex. When that cannot be created, it fails
  // with its own code, sends nothing and leaves the handle null.
  fake->failMutexCreation = true;
  EXPECT_EQ(SKF_MacInit(&key, &param, &other), 0x0C00000Au);
  EXPECT_EQ(other, nullptr);
  EXPECT_TRUE(token->commands.empty());
}

} // namespace
} // namespace kavu::test
