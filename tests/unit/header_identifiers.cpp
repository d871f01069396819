// SPDX-License-Identifier: Apache-2.0
// The algorithm identifiers of skf.h against the table of GM/T 0006 (cryptographic application
// identifiers), written out here from the standard: a client built on another vendor's header
// sends these values, and one built on ours must send the same.
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <skf.h>
#include <sstream>
#include <string>

namespace kavu::test {
namespace {

struct Identifier {
  const char* name;
  unsigned long header; // the macro as skf.h defines it
  unsigned long standard;
};

#define KAVU_ROW(name, value)                                                                      \
  { #name, static_cast < unsigned long>(name), value }

// GM/T 0006: block ciphers (algorithm in bits 8 to 15, mode in bits 0 to 7), the public-key
// algorithms, the hash algorithms. SMS4 is the older name of SM4, with the same values.
const Identifier kTable[] = {
    KAVU_ROW(SGD_SM1_ECB, 0x00000101),   KAVU_ROW(SGD_SM1_CBC, 0x00000102),
    KAVU_ROW(SGD_SM1_CFB, 0x00000104),   KAVU_ROW(SGD_SM1_OFB, 0x00000108),
    KAVU_ROW(SGD_SM1_MAC, 0x00000110),   KAVU_ROW(SGD_SSF33_ECB, 0x00000201),
    KAVU_ROW(SGD_SSF33_CBC, 0x00000202), KAVU_ROW(SGD_SSF33_CFB, 0x00000204),
    KAVU_ROW(SGD_SSF33_OFB, 0x00000208), KAVU_ROW(SGD_SSF33_MAC, 0x00000210),
    KAVU_ROW(SGD_SM4_ECB, 0x00000401),   KAVU_ROW(SGD_SM4_CBC, 0x00000402),
    KAVU_ROW(SGD_SM4_CFB, 0x00000404),   KAVU_ROW(SGD_SM4_OFB, 0x00000408),
    KAVU_ROW(SGD_SM4_MAC, 0x00000410),   KAVU_ROW(SGD_SMS4_ECB, 0x00000401),
    KAVU_ROW(SGD_SMS4_CBC, 0x00000402),  KAVU_ROW(SGD_SMS4_CFB, 0x00000404),
    KAVU_ROW(SGD_SMS4_OFB, 0x00000408),  KAVU_ROW(SGD_SMS4_MAC, 0x00000410),
    KAVU_ROW(SGD_RSA, 0x00010000),       KAVU_ROW(SGD_SM2, 0x00020100),
    KAVU_ROW(SGD_SM2_1, 0x00020200),     KAVU_ROW(SGD_SM2_2, 0x00020400),
    KAVU_ROW(SGD_SM2_3, 0x00020800),     KAVU_ROW(SGD_SM3, 0x00000001),
    KAVU_ROW(SGD_SHA1, 0x00000002),      KAVU_ROW(SGD_SHA256, 0x00000004),
};

#undef KAVU_ROW

TEST(HeaderIdentifiers, EveryValueIsTheStandards) {
  for (const Identifier& id : kTable) {
    EXPECT_EQ(id.header, id.standard) << id.name;
  }
}

// Every SGD_ name the header defines is in the table, so none can be added with a value of its
// own making.
TEST(HeaderIdentifiers, TheHeaderDefinesNoOtherSgdName) {
  std::ifstream file(KAVU_PUBLIC_HEADER);
  ASSERT_TRUE(file) << KAVU_PUBLIC_HEADER;
  std::stringstream text;
  text << file.rdbuf();
  const std::string header = text.str();

  std::map<std::string, unsigned long> table;
  for (const Identifier& id : kTable)
    table[id.name] = id.standard;
  const std::regex define(R"(#define\s+(SGD_\w+)\s)");
  int found = 0;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), define);
       it != std::sregex_iterator(); ++it) {
    ++found;
    EXPECT_TRUE(table.count((*it)[1].str())) << (*it)[1].str() << " is not a GM/T 0006 name";
  }
  EXPECT_GT(found, 0);
}

} // namespace
} // namespace kavu::test
