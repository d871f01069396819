// SPDX-License-Identifier: Apache-2.0
// KAVU_GetErrorString: the GBK message table, the default text, and what is left untouched.
#include "fake_platform.h"
#include "frame/frame.h"
#include "skf.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <iconv.h>
#include <string>

namespace {

using kavu::test::FakePlatformScope;

// The texts as a reader sees them; the library must deliver them in GBK.
struct Entry {
  ULONG code;
  const char* utf8;
};

// Holds 0, then 0x0A000001 to 0x0A000031 without a gap. Codes 0x0A000003 and 0x0A000014 lie inside
// that range yet carry the same text as the default, so they cannot be told from unlisted codes by
// the text alone.
constexpr Entry kTable[] = {
    {0x00000000, "命令成功!"},
    {0x0A000001, "命令失败!"},
    {0x0A000002, "异常错误!"},
    {0x0A000003, "未知错误"},
    {0x0A000004, "不支持的服务!"},
    {0x0A000005, "无效的句柄!"},
    {0x0A000006, "无效的参数!"},
    {0x0A000007, "读文件错误!"},
    {0x0A000008, "写文件错误!"},
    {0x0A000009, "名称长度错误!"},
    {0x0A00000A, "密钥用途错误!"},
    {0x0A00000B, "模的长度错误!"},
    {0x0A00000C, "未初始化!"},
    {0x0A00000D, "对象错误!"},
    {0x0A00000E, "内存错误!"},
    {0x0A00000F, "超时!"},
    {0x0A000010, "输入数据长度错误"},
    {0x0A000011, "输入数据错误!"},
    {0x0A000012, "生成随机数错误!"},
    {0x0A000013, "HASH对象错误!"},
    {0x0A000014, "未知错误"},
    {0x0A000015, "生成RSA密钥错误!"},
    {0x0A000016, "RSA密钥模长错误!"},
    {0x0A000017, "CSP服务导入公钥错误!"},
    {0x0A000018, "RSA加密错误!"},
    {0x0A000019, "RSA解密错误!"},
    {0x0A00001A, "HASH值不相等!"},
    {0x0A00001B, "密钥未发现!"},
    {0x0A00001C, "证书未发现!"},
    {0x0A00001D, "对象未导出!"},
    {0x0A00001E, "解密时做补丁错误!"},
    {0x0A00001F, "MAC长度错误!"},
    {0x0A000020, "缓冲区不足!"},
    {0x0A000021, "密钥类型错误!"},
    {0x0A000022, "无事件错误!"},
    {0x0A000023, "设备已移除!"},
    {0x0A000024, "PIN不正确!"},
    {0x0A000025, "PIN被锁死!"},
    {0x0A000026, "PIN无效!"},
    {0x0A000027, "PIN长度错误!"},
    {0x0A000028, "用户已经登陆!"},
    {0x0A000029, "没有初始化用户口令!"},
    {0x0A00002A, "PIN类型错误!"},
    {0x0A00002B, "应用名称无效!"},
    {0x0A00002C, "应用已经存在!"},
    {0x0A00002D, "用户没有登录!"},
    {0x0A00002E, "应用不存在!"},
    {0x0A00002F, "文件已经存在!"},
    {0x0A000030, "空间不足!"},
    {0x0A000031, "文件不存在!"},
    // Beyond the table, the library's own codes, status-derived results: the default text.
    {0x0A000032, "未知错误"},
    {0x0C00000A, "未知错误"},
    {0x0C00000B, "未知错误"},
    {0x0A000324, "未知错误"},
    {0x0A006A82, "未知错误"},
    {0xFFFFFFFF, "未知错误"},
};

std::string ToGbk(const char* utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // iconv takes a pointer to non-const characters, so the text is copied into a string that can
  // supply one.
  std::string in(utf8);
  // GBK needs at most two bytes for a character and UTF-8 at least one, so twice the input length
  // is enough.
  std::string out(in.size() * 2 + 4, '\0');
  char* src = in.data();
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  // iconv moves both pointers and lowers both counts as it goes; a result of -1 cast to size_t
  // means the conversion failed.
  EXPECT_NE(iconv(cd, &src, &srcLeft, &dst, &dstLeft), static_cast<std::size_t>(-1)) << utf8;
  iconv_close(cd);
  // What is left in dstLeft was not written. Cutting it off leaves exactly the converted bytes,
  // without a terminator.
  out.resize(out.size() - dstLeft);
  return out;
}

class ErrorStringTest : public ::testing::Test {
protected:
  // The converted descriptor outlives a call, so it is dropped before each test; otherwise the
  // conversion counts and forced failures would depend on which test ran earlier.
  void SetUp() override { kavu::frame::ForgetSecurityDescriptor(); }
  FakePlatformScope fake;
};

TEST_F(ErrorStringTest, EveryCodeGetsItsGbkTextAndNothingBehindTheNulChanges) {
  for (const Entry& e : kTable) {
    std::array<char, 64> buffer;
    // A fresh fill for each code keeps the tail of a longer earlier text from being mistaken for
    // bytes written by this call.
    buffer.fill('\x5A');
    ASSERT_EQ(KAVU_GetErrorString(e.code, buffer.data()), SAR_OK) << std::hex << e.code;
    std::string expected = ToGbk(e.utf8);
    // Must hold before the checks below, which read the expected text and the byte after it from
    // the 64-byte buffer.
    ASSERT_LE(expected.size() + 1, buffer.size());
    EXPECT_EQ(std::string(buffer.data(), expected.size()), expected) << std::hex << e.code;
    EXPECT_EQ(buffer[expected.size()], '\0') << std::hex << e.code;
    for (std::size_t i = expected.size() + 1; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], '\x5A') << std::hex << e.code << " byte " << i;
    }
  }
}

TEST_F(ErrorStringTest, TimeoutTextIsExactlyTheseBytes) {
  // The "!" is ASCII, not a full-width mark.
  unsigned char buffer[64];
  std::memset(buffer, 0xEE, sizeof buffer);
  ASSERT_EQ(KAVU_GetErrorString(SAR_TIMEOUTERR, reinterpret_cast<CHAR*>(buffer)), SAR_OK);
  // These bytes are spelled out instead of coming from ToGbk, so this check does not depend on
  // iconv.
  const unsigned char expected[] = {0xB3, 0xAC, 0xCA, 0xB1, 0x21, 0x00};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
  EXPECT_EQ(buffer[sizeof expected], 0xEE);
}

TEST_F(ErrorStringTest, EachCallTakesAndGivesBackTheMutex) {
  char buffer[64];
  ASSERT_EQ(KAVU_GetErrorString(SAR_OK, buffer), SAR_OK);
  ASSERT_EQ(KAVU_GetErrorString(SAR_FAIL, buffer), SAR_OK);
  // Two calls make two creations: the handle is opened anew for each call and closed at its end,
  // not kept like the descriptor.
  EXPECT_EQ(fake->mutexCreates, 2);
  EXPECT_EQ(fake->mutexWaits, 2);
  EXPECT_EQ(fake->mutexReleases, 2);
  EXPECT_EQ(fake->openMutexHandles(), 0);
}

TEST_F(ErrorStringTest, NoMutexLeavesTheBufferUntouched) {
  // The failed conversion has to come first. The second pass converts successfully and the
  // descriptor is then kept, so a conversion failure set after it would have no effect.
  for (bool failConversion : {true, false}) {
    fake->failDescriptorConversion = failConversion;
    fake->failMutexCreation = !failConversion;
    std::array<char, 64> buffer;
    buffer.fill('\x33');
    EXPECT_EQ(KAVU_GetErrorString(SAR_OK, buffer.data()), SAR_MUTEX_FAILED);
    for (char c : buffer)
      ASSERT_EQ(c, '\x33');
  }
  // Neither pass obtained a handle, so there was nothing to wait on.
  EXPECT_EQ(fake->mutexWaits, 0);
}

TEST_F(ErrorStringTest, NullBufferIsRefusedSilentlyBeforeTheMutex) {
  EXPECT_EQ(KAVU_GetErrorString(SAR_OK, nullptr), SAR_INVALIDPARAMERR);
  // Zero conversions and zero creations place the NULL check ahead of getMutexHandle. The empty
  // message list sets this export apart from NullArgument, which does post a debug message.
  EXPECT_EQ(fake->convertCalls, 0);
  EXPECT_EQ(fake->mutexCreates, 0);
  EXPECT_TRUE(fake->debugMessages.empty());
}

} // namespace
