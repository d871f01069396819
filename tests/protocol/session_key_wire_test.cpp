// SPDX-License-Identifier: Apache-2.0
// Session keys on the wire: the set and import commands and their two layouts, the key address
// the close command carries, refusals before anything is sent, and untrusted answers.
#include "app_fixture.h"
#include "skf/container_record.h"
#include "test_bytes.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;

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

  ULONG Import(Bytes wrapped, HANDLE* key) {
    return SKF_ImportSessionKey(&container, SGD_SM4_ECB, wrapped.data(),
                                static_cast<ULONG>(wrapped.size()), key);
  }

  // A cipher blob of `size` bytes whose X and Y coordinates count up from 1 and 101, with a
  // hash of 0xEE and the cipher length field set to `cipherLen`; cipher bytes are 0xC0 + i.
  static Bytes CipherBlob(std::size_t size, std::uint32_t cipherLen) {
    Bytes blob(size, 0);
    for (std::size_t i = 0; i < 64; ++i) {
      blob[i] = static_cast<std::uint8_t>(1 + i);
      blob[64 + i] = static_cast<std::uint8_t>(101 + i);
    }
    std::fill(blob.begin() + 128, blob.begin() + 160, 0xEE);
    Bytes len = U32(cipherLen);
    std::copy(len.begin(), len.end(), blob.begin() + 160);
    for (std::size_t i = 164; i < size; ++i)
      blob[i] = static_cast<std::uint8_t>(0xC0 + i);
    return blob;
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

TEST_F(SessionKeyWireTest, ImportSendsTheWrappedBytesUnchangedForRsaAndSm2Containers) {
  for (std::uint8_t type : {1, 2}) {
    SCOPED_TRACE(int{type});
    ClearCommands();
    containerType = type;
    Bytes wrapped(128);
    for (std::size_t i = 0; i < wrapped.size(); ++i)
      wrapped[i] = static_cast<std::uint8_t>(0x80 ^ i);
    HANDLE handle = nullptr;
    ASSERT_EQ(Import(wrapped, &handle), SAR_OK);
    ASSERT_EQ(SKF_CloseHandle(handle), SAR_OK);

    ASSERT_THAT(token->insSent(), ElementsAre(0xE6, 0xA0, 0xC4));
    // The type query carries the container id alone.
    EXPECT_EQ(token->commands[0].data, kContainerId);
    const WireCommand& import = token->commands[1];
    EXPECT_EQ(HeaderOf(import), (Bytes{0x80, 0xA0, 0x00, 0x00, 0x8C, 0x00, 0x02, 0x00}));
    EXPECT_EQ(import.data, Concat({kAppId, kContainerId, U32(SGD_SM4_ECB), U32(128), wrapped}));
    // The key keeps the identifiers of its container after the container is gone.
    EXPECT_EQ(token->commands[2].data, Concat({kAppId, kContainerId, kKeyId}));
    EXPECT_THAT(fake->debugMessages, ElementsAre("SKF_ImportSessionKey\n"));
  }
}

TEST_F(SessionKeyWireTest, ImportForAnotherTypeBuildsTheCipherBlobLayout) {
  containerType = 0;
  HANDLE handle = nullptr;
  Bytes blob = CipherBlob(292, 64);
  ASSERT_EQ(Import(blob, &handle), SAR_OK);
  ASSERT_EQ(SKF_CloseHandle(handle), SAR_OK);

  ASSERT_THAT(token->insSent(), ElementsAre(0xE6, 0xA0, 0xC4));
  const WireCommand& import = token->commands[1];
  // h = 64 / 2: the last 32 bytes of each coordinate, the cipher, and no hash.
  EXPECT_EQ(import.lc(), 140);
  EXPECT_EQ(import.data, Concat({kAppId, kContainerId, U32(SGD_SM4_ECB), U32(64),
                                 Bytes(blob.begin() + 32, blob.begin() + 64),
                                 Bytes(blob.begin() + 96, blob.begin() + 128),
                                 Bytes(blob.begin() + 164, blob.begin() + 228)}));

  // An odd cipher length rounds h down.
  ClearCommands();
  ASSERT_EQ(Import(CipherBlob(292, 5), &handle), SAR_OK);
  ASSERT_EQ(SKF_CloseHandle(handle), SAR_OK);
  EXPECT_EQ(token->commands[1].lc(), 12 + 2 * 2 + 5);
}

// Wrapped data the commands cannot carry, or a blob that points past the caller's bytes, are
// refused after the type query and before any import command.
TEST_F(SessionKeyWireTest, ImportRefusesDataItsLayoutCannotCarry) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes wrapped;
    ULONG result;
  };
  const Case cases[] = {
      {"blob one byte short", 0, CipherBlob(291, 64), SAR_INVALIDPARAMERR},
      {"cipher past the data", 0, CipherBlob(292, 129), SAR_INDATALENERR},
      {"cipher length wrapping", 3, CipherBlob(400, 0xFFFFFFF0u), SAR_INDATALENERR},
      {"h past the coordinates", 0, CipherBlob(164 + 130, 130), SAR_INDATALENERR},
      {"plain data over a command", 1, Bytes(3981, 0x5A), SAR_INDATALENERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCommands();
    containerType = c.type;
    HANDLE handle = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(Import(c.wrapped, &handle), c.result);
    EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1));
    EXPECT_THAT(token->insSent(), ElementsAre(0xE6));
    EXPECT_THAT(fake->debugMessages, ElementsAre("SKF_ImportSessionKey\n"));
  }

  // The largest that fit are sent.
  for (auto [type, wrapped] : {std::pair{std::uint8_t{1}, Bytes(3980, 0x5A)},
                               std::pair{std::uint8_t{0}, CipherBlob(164 + 129, 129)}}) {
    ClearCommands();
    containerType = type;
    HANDLE handle = nullptr;
    ASSERT_EQ(Import(wrapped, &handle), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(handle), SAR_OK);
  }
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
      {"type query refused", 0x0D, 0, kKeyId, 0x0A00000D},
      {"key refused", 0, 0x1B, kKeyId, 0x0A00001B},
      {"no key identifier", 0, 0, {0x42}, SAR_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typeStatus = c.typeStatus;
    keyStatus = c.keyStatus;
    keyAnswer = c.keyAnswer;
    HANDLE handle = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(Import(Bytes(128, 1), &handle), c.result);
    EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1));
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
  Bytes wrapped(128, 1);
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
  const std::string importMsg =
      "SKF_ImportSessionKey, warning!! input pointer parameter is NULL, return!! \n";
  const Case cases[] = {
      {"set: device", [&] { return SKF_SetSymmKey(nullptr, key.data(), 1, &handle); },
       setNull("SKF_SetSymmKey")},
      {"set: key", [&] { return SKF_SetSymmKey(device, nullptr, 1, &handle); },
       setNull("SKF_SetSymmKey")},
      {"set: out", [&] { return SKF_SetSymmKey(device, key.data(), 1, nullptr); },
       setNull("SKF_SetSymmKey")},
      {"import: container",
       [&] { return SKF_ImportSessionKey(nullptr, 1, wrapped.data(), 128, &handle); },
       {"SKF_ImportSessionKey\n", importMsg}},
      {"import: data",
       [&] { return SKF_ImportSessionKey(&container, 1, nullptr, 128, &handle); },
       {"SKF_ImportSessionKey\n", importMsg}},
      {"import: out",
       [&] { return SKF_ImportSessionKey(&container, 1, wrapped.data(), 128, nullptr); },
       {"SKF_ImportSessionKey\n", importMsg}},
      {"close",
       [&] { return SKF_CloseHandle(nullptr); },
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
  EXPECT_EQ(Import(Bytes(128, 1), &handle), 0x0C00000Au);
  EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1));
  EXPECT_TRUE(token->commands.empty());
}

} // namespace
} // namespace kavu::test
