// Session keys on the wire: the set and import commands and their two layouts, the key address
// the close command carries, refusals before anything is sent, and untrusted answers.
#include "app_fixture.h"
#include "skf/container_record.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;

Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes HeaderOf(const WireCommand& c) { return Bytes(c.header.begin(), c.header.end()); }

// Identifiers as a token would hand them out; the library must send them back byte for byte.
const Bytes kKeyId = {0xB1, 0x7C};
const Bytes kContainerId = {0x05, 0xC0};

// A device on E with a container whose type the token reports as `containerType`.
class SessionKeyWireTest : public AppWireTest {
protected:
  SessionKeyWireTest() {
    container.applicationId = static_cast<std::uint16_t>((kAppId[0] << 8) | kAppId[1]);
    container.containerId = static_cast<std::uint16_t>((kContainerId[0] << 8) | kContainerId[1]);
    container.device = device;
    token->answer = [this](const WireCommand& c) {
      if (c.ins() == 0xE6) return Answer(typeStatus, {containerType});
      if (c.ins() == 0xA0 || c.ins() == 0xA2) return Answer(keyStatus, keyAnswer);
      return Answer(closeStatus);
    };
  }

  skf::ContainerRecord container;
  std::uint8_t containerType = 1;
  std::uint16_t typeStatus = 0;
  std::uint16_t keyStatus = 0;
  std::uint16_t closeStatus = 0;
  Bytes keyAnswer = kKeyId;
};

TEST_F(SessionKeyWireTest, SetSymmKeySendsSixteenKeyBytesAndItsAlgorithmAndClosesByAddress) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i + 1);
  HANDLE handle = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM1_CBC, &handle), SAR_OK);
  ASSERT_NE(handle, nullptr);
  EXPECT_THAT(fake->debugMessages, ElementsAre("SKF_SetSymmKey\n"));

  ASSERT_EQ(SKF_CloseHandle(handle), SAR_OK);
  ASSERT_THAT(token->insSent(), ElementsAre(0xA2, 0xC4));
  const WireCommand& set = token->commands[0];
  EXPECT_EQ(HeaderOf(set), (Bytes{0x80, 0xA2, 0x00, 0x00, 0x14, 0x00, 0x02, 0x00}));
  EXPECT_EQ(set.data, Concat({Bytes(key.begin(), key.begin() + 16), U32(SGD_SM1_CBC)}));
  // A plain key belongs to no container: the address starts with four zero bytes.
  const WireCommand& close = token->commands[1];
  EXPECT_EQ(HeaderOf(close), (Bytes{0x80, 0xC4, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00}));
  EXPECT_EQ(close.data, Concat({Bytes(4, 0), kKeyId}));
}

TEST_F(SessionKeyWireTest, FailedCommandsAndShortAnswersGiveNoHandle) {
  struct Case {
    const char* name;
    std::uint16_t typeStatus;
    std::uint16_t keyStatus;
    Bytes keyAnswer;
    ULONG result;
  };
  const Case cases[] = {
      {"key refused", 0, 0x1B, kKeyId, 0x0A00001B},
      {"no key identifier", 0, 0, {0x42}, SAR_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typeStatus = c.typeStatus;
    keyStatus = c.keyStatus;
    keyAnswer = c.keyAnswer;
    HANDLE handle = reinterpret_cast<HANDLE>(0x1);
    if (c.typeStatus == 0) {
      Bytes key(16, 7);
      EXPECT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM4_ECB, &handle), c.result);
      EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1));
    }
  }
  ClearCommands();
  // An answer without even a status is a failed transport.
  token->answer = [](const WireCommand&) { return Bytes{}; };
  Bytes key(16, 7);
  HANDLE handle = reinterpret_cast<HANDLE>(0x1);
  EXPECT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM4_ECB, &handle), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1));
}

TEST_F(SessionKeyWireTest, CloseReturnsTheTokensResult) {
  Bytes key(16, 7);
  HANDLE handle = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM4_ECB, &handle), SAR_OK);
  closeStatus = 0x1B;
  EXPECT_EQ(SKF_CloseHandle(handle), 0x0A00001Bu);
}

TEST_F(SessionKeyWireTest, NullArgumentsAreRefusedBeforeTheMutexAndTheToken) {
  Bytes key(16, 7);
  HANDLE handle = nullptr;
  struct Case {
    const char* name;
    std::function<ULONG()> call;
    std::vector<std::string> messages;
  };
  auto setNull = [](const char* n) {
    return std::vector<std::string>{"SKF_SetSymmKey\n",
                                    std::string(n) +
                                        ", warning!! input pointer parameter is NULL, return!! \n"};
  };
  const Case cases[] = {
      {"set: device", [&] { return SKF_SetSymmKey(nullptr, key.data(), 1, &handle); },
       setNull("SKF_SetSymmKey")},
      {"set: key", [&] { return SKF_SetSymmKey(device, nullptr, 1, &handle); },
       setNull("SKF_SetSymmKey")},
      {"set: out", [&] { return SKF_SetSymmKey(device, key.data(), 1, nullptr); },
       setNull("SKF_SetSymmKey")},
      {"close", [&] { return SKF_CloseHandle(nullptr); },
       {"SKF_CloseHandle, warning!! input pointer parameter is NULL, return!! \n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCommands();
    int mutexCalls = fake->mutexCreates;
    EXPECT_EQ(c.call(), SAR_INVALIDPARAMERR);
    EXPECT_EQ(fake->debugMessages, c.messages);
    EXPECT_TRUE(token->commands.empty());
    EXPECT_EQ(fake->mutexCreates, mutexCalls);
  }
}

TEST_F(SessionKeyWireTest, NoMutexMeansNoCommand) {
  Bytes key(16, 7);
  HANDLE handle = reinterpret_cast<HANDLE>(0x1);
  fake->failMutexCreation = true;
  EXPECT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM4_ECB, &handle), 0x0C00000Au);
  EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1));
  EXPECT_TRUE(token->commands.empty());
}

} // namespace
} // namespace kavu::test
