// SPDX-License-Identifier: Apache-2.0
// Files against the software token: contents written and read back whole and in parts, the
// chunks on the wire, rights before and after the user's login, attributes and the list.
#include "app_e2e_fixture.h"

namespace kavu::test {
namespace {

using ::testing::ElementsAre;

// Each test gets an application from the constructor and works on it through small wrappers around
// the C calls, which also hold the checks that every use shares. Creating a file needs the user's
// login here, so each test verifies the user PIN before its first successful MakeFile.
class FileServicesTest : public TokenE2eTest {
protected:
  FileServicesTest() { app = Create("APP", 5, 3, SECURE_USER_ACCOUNT); }

  // Since 31 is odd, the values repeat only after 256 bytes (7, 38, 69, ...), so data shifted by a
  // few bytes does not compare equal.
  static Bytes Pattern(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
      data[i] = static_cast<std::uint8_t>((i * 31 + 7) % 256);
    return data;
  }

  // The default rights concern later reads and writes only; creating the file is still governed by
  // the application's own right.
  ULONG MakeFile(const char* name, ULONG size, ULONG readRights = SECURE_ANYONE_ACCOUNT,
                 ULONG writeRights = SECURE_ANYONE_ACCOUNT) {
    return SKF_CreateFile(app, const_cast<char*>(name), size, readRights, writeRights);
  }
  // Taken by value because the call wants a pointer to writable bytes, which a const argument such
  // as the pattern could not give.
  ULONG Write(const char* name, ULONG offset, Bytes data) {
    return SKF_WriteFile(app, const_cast<char*>(name), offset, data.data(),
                         static_cast<ULONG>(data.size()));
  }
  Bytes Read(const char* name, ULONG offset, ULONG size, ULONG expected = SAR_OK) {
    // The 0xEE fill keeps bytes the call never wrote from passing as zeros, which matters where a
    // test expects zeros.
    Bytes out(size + 16, 0xEE);
    ULONG length = 0;
    EXPECT_EQ(SKF_ReadFile(app, const_cast<char*>(name), offset, size, out.data(), &length),
              expected);
    // After an expected refusal the length means nothing, so the result is empty.
    if (expected != SAR_OK) return {};
    out.resize(length);
    return out;
  }
  std::vector<std::string> List() {
    ULONG size = 0;
    // The first call, without a buffer, only asks for the size; the second fills a list of that
    // size.
    EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    EXPECT_EQ(SKF_EnumFiles(app, list.data(), &size), SAR_OK);
    return Names(list.data(), size);
  }

  HAPPLICATION app = nullptr;
};

TEST_F(FileServicesTest, AFileIsReadBackWholeAndInParts) {
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  const Bytes data = Pattern(3000);
  ASSERT_EQ(MakeFile("big", 3000), SAR_OK);
  // Forgetting the earlier commands makes the count below cover this write alone: 3000 bytes go as
  // 1024 + 1024 + 952.
  fake->requests.clear();
  ASSERT_EQ(Write("big", 0, data), SAR_OK);
  EXPECT_EQ(CommandsSent(0x3A), 3);

  EXPECT_EQ(Read("big", 0, 3000), data);
  fake->requests.clear();
  EXPECT_EQ(Read("big", 0, 2500), Bytes(data.begin(), data.begin() + 2500));
  EXPECT_EQ(CommandsSent(0x38), 3);
  // Only 1500 bytes follow offset 1500, so asking for 5000 gives those.
  EXPECT_EQ(Read("big", 1500, 5000), Bytes(data.begin() + 1500, data.end()));
  // An offset equal to the file's size is a valid, empty read; one byte further is an error.
  EXPECT_EQ(Read("big", 3000, 10), Bytes{});

  // A part written in the middle replaces only its bytes.
  ASSERT_EQ(Write("big", 1000, Bytes(1025, 0x5A)), SAR_OK);
  Bytes expected = data;
  // The write covers 1000 to 2024 inclusive. Being one byte over 1024, it also crosses from one
  // command into a second, which starts at offset 2024.
  std::fill(expected.begin() + 1000, expected.begin() + 2025, 0x5A);
  EXPECT_EQ(Read("big", 0, 3000), expected);
}

TEST_F(FileServicesTest, AReadPastTheEndIsCutToTheFile) {
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  const Bytes data = Pattern(1000);
  ASSERT_EQ(MakeFile("small", 1000), SAR_OK);
  ASSERT_EQ(Write("small", 0, data), SAR_OK);
  EXPECT_EQ(Read("small", 950, 100), Bytes(data.begin() + 950, data.end()));
  Read("small", 1001, 1, SAR_INVALIDPARAMERR);
}

TEST_F(FileServicesTest, AWriteOf1025BytesIsTwoCommands) {
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  // With 2048 bytes, the last write of this test, 2000 + 49, ends just one byte too far.
  ASSERT_EQ(MakeFile("f", 2048), SAR_OK);
  fake->requests.clear();
  ASSERT_EQ(Write("f", 0, Pattern(1025)), SAR_OK);
  EXPECT_EQ(CommandsSent(0x3A), 2);
  fake->requests.clear();
  ASSERT_EQ(Write("f", 0, Pattern(1024)), SAR_OK);
  EXPECT_EQ(CommandsSent(0x3A), 1);
  // What does not fit is the token's to refuse.
  EXPECT_EQ(Write("f", 2000, Pattern(49)), SAR_INVALIDPARAMERR);
}

TEST_F(FileServicesTest, RightsRefuseUntilTheUserHasLoggedIn) {
  // The application lets only its user create files.
  EXPECT_EQ(MakeFile("user-file", 64, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT),
            SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  ASSERT_EQ(MakeFile("user-file", 64, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(MakeFile("public", 64, SECURE_ANYONE_ACCOUNT, SECURE_ADM_ACCOUNT), SAR_OK);
  ASSERT_EQ(Write("user-file", 0, Pattern(64)), SAR_OK);
  // Drops the login, so the refusals below come from the files' rights and not from a missing
  // file.
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);

  EXPECT_EQ(Write("user-file", 0, Pattern(8)), SAR_USER_NOT_LOGGED_IN);
  Read("user-file", 0, 8, SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_DeleteFile(app, const_cast<char*>("user-file")), SAR_USER_NOT_LOGGED_IN);
  // Never written, so its contents are the zeros it was created with.
  EXPECT_EQ(Read("public", 0, 4), Bytes(4, 0));
  // The user does not hold the administrator's write right.
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  // The same code answers a missing administrator login, even while the user is logged in.
  EXPECT_EQ(Write("public", 0, Pattern(4)), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Read("user-file", 0, 64), Pattern(64));
  ASSERT_EQ(Verify(app, ADMIN_TYPE, kAdminPin), SAR_OK);
  EXPECT_EQ(Write("public", 0, Pattern(4)), SAR_OK);
}

TEST_F(FileServicesTest, AttributesListAndDeletion) {
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  ASSERT_EQ(MakeFile("cert", 700, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(MakeFile("key-info", 32), SAR_OK);
  EXPECT_EQ(MakeFile("cert", 10), SAR_FILE_ALREADY_EXIST);
  EXPECT_THAT(List(), ElementsAre("cert", "key-info"));

  FILEATTRIBUTE info;
  // Filled beforehand so that the 28 zeros expected after "cert" must come from the call.
  std::memset(&info, 'X', sizeof info);
  ASSERT_EQ(SKF_GetFileInfo(app, const_cast<char*>("cert"), &info), SAR_OK);
  EXPECT_EQ(std::string(info.FileName, 32), std::string("cert") + std::string(28, '\0'));
  EXPECT_EQ(info.FileSize, 700u);
  EXPECT_EQ(info.ReadRights, static_cast<ULONG>(SECURE_ANYONE_ACCOUNT));
  EXPECT_EQ(info.WriteRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));

  EXPECT_EQ(SKF_DeleteFile(app, const_cast<char*>("cert")), SAR_OK);
  EXPECT_THAT(List(), ElementsAre("key-info"));
  EXPECT_EQ(SKF_GetFileInfo(app, const_cast<char*>("cert"), &info), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_DeleteFile(app, const_cast<char*>("cert")), SAR_FILE_NOT_EXIST);
}

TEST_F(FileServicesTest, ALongNameIsKnownByTheBytesItsFieldHolds) {
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  // Only the first 32 characters count, so the suffix is dropped and any name sharing them means
  // the same file.
  const std::string name40 = std::string(32, 'n') + "-suffix";
  ASSERT_EQ(MakeFile(name40.c_str(), 100), SAR_OK);
  EXPECT_THAT(List(), ElementsAre(std::string(32, 'n')));
  ASSERT_EQ(Write(name40.c_str(), 0, Pattern(100)), SAR_OK);
  EXPECT_EQ(Read(name40.c_str(), 0, 100), Pattern(100));
  EXPECT_EQ(MakeFile((std::string(32, 'n') + "-other").c_str(), 10), SAR_FILE_ALREADY_EXIST);
  EXPECT_EQ(SKF_DeleteFile(app, const_cast<char*>(name40.c_str())), SAR_OK);
  EXPECT_EQ(List(), std::vector<std::string>{});
}

TEST_F(FileServicesTest, FilesGoWithTheirApplication) {
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  ASSERT_EQ(MakeFile("f", 10), SAR_OK);
  HAPPLICATION other = Create("OTHER");
  EXPECT_EQ(SKF_EnumFiles(other, nullptr, nullptr), SAR_OK);
  // The missing output is refused before the name is looked up, since "f" does not exist in this
  // application either.
  EXPECT_EQ(SKF_GetFileInfo(other, const_cast<char*>("f"), nullptr), SAR_INVALIDPARAMERR);
  FILEATTRIBUTE info{};
  EXPECT_EQ(SKF_GetFileInfo(other, const_cast<char*>("f"), &info), SAR_FILE_NOT_EXIST);

  ASSERT_EQ(SKF_DeleteApplication(device, const_cast<char*>("APP")), SAR_OK);
  // A new application under the old name starts without the old one's files.
  HAPPLICATION again = Create("APP");
  EXPECT_EQ(SKF_GetFileInfo(again, const_cast<char*>("f"), &info), SAR_FILE_NOT_EXIST);
}

TEST_F(FileServicesTest, TheTokenRefusesFilesItHasNoRoomFor) {
  ASSERT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  EXPECT_EQ(MakeFile("huge", 65537), SAR_NO_ROOM);
  EXPECT_EQ(MakeFile("largest", 65536), SAR_OK);
  // The bytes of the largest file are all reachable.
  ASSERT_EQ(Write("largest", 65535, Bytes{0x42}), SAR_OK);
  // 64511 + 1025 is 65536, so the last byte returned is the one written at offset 65535.
  EXPECT_EQ(Read("largest", 64511, 1025).back(), 0x42);
}

} // namespace
} // namespace kavu::test
