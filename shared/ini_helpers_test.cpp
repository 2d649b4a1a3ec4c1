#include "shared/ini_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/testing.h"

namespace shared {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::WriteFileBytes;

class IniHelpersTest : public ::testing::Test {
 protected:
  pavrix_testing::TempDir dir_;
  std::string ini_ = dir_.File("PavrixSr.INI");
};

TEST_F(IniHelpersTest, MissingAndEmptyValuesGiveTheDefault) {
  EXPECT_EQ(ReadIniString(ini_, "TCP", "PortaTcp", "50000"), "50000");  // no file
  WriteFileBytes(ini_, "[TCP]\r\nPortaTcp=\r\nOutra=  7001  \r\n; Comentario=1\r\n");
  EXPECT_EQ(ReadIniString(ini_, "TCP", "PortaTcp", "50000"), "50000");  // empty value
  EXPECT_EQ(ReadIniString(ini_, "tcp", "OUTRA", "x"), "7001");  // names without case, trimmed
  EXPECT_EQ(ReadIniString(ini_, "TCP", "Comentario", "d"), "d");
  EXPECT_EQ(ReadIniString(ini_, "Nada", "PortaTcp", ""), "");
  EXPECT_EQ(ReadIniStringNoDefault(ini_, "TCP", "Outra"), "7001");
  EXPECT_EQ(ReadIniStringNoDefault(ini_, "TCP", "PortaTcp"), "");
  // Empty section or key arguments read nothing and fall back to the default.
  EXPECT_EQ(ReadIniString(ini_, "", "Outra", "d"), "d");
  EXPECT_EQ(ReadIniString(ini_, "TCP", "", "d"), "d");
}

TEST_F(IniHelpersTest, LongValuesAreCutTo511Characters) {
  const std::string value(600, 'v');
  auto cedillas = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ç";
    return s;
  };
  WriteFileBytes(ini_, "[S]\nK=" + value + "\nA=" + std::string(300, 'a') + cedillas(300) + "\n");
  EXPECT_EQ(ReadIniString(ini_, "S", "K", ""), value.substr(0, 511));
  // Characters, not bytes, are counted.
  EXPECT_EQ(ReadIniString(ini_, "S", "A", ""), std::string(300, 'a') + cedillas(211));
}

TEST_F(IniHelpersTest, WriteNeverDeletes) {
  ASSERT_TRUE(WriteIniString(ini_, "Expurgo", "Programado", "SIM").ok());
  EXPECT_EQ(ReadIniString(ini_, "Expurgo", "Programado", ""), "SIM");
  ASSERT_TRUE(WriteIniString(ini_, "Expurgo", "Programado", "").ok());
  // The key stays with an empty value; reading it back gives the reader's default.
  EXPECT_NE(ReadFileBytes(ini_).find("Programado="), std::string::npos);
  EXPECT_EQ(ReadIniString(ini_, "Expurgo", "Programado", "NAO"), "NAO");
}

TEST_F(IniHelpersTest, FailedWriteIsReported) {
  const platform::Status st = WriteIniString(dir_.File("nofolder/x.ini"), "S", "K", "V");
  EXPECT_FALSE(st.ok());
}

TEST_F(IniHelpersTest, OlderWriteDeletesOnEmptyArguments) {
  WriteFileBytes(ini_, "[A]\r\nK1=1\r\nK2=2\r\n[B]\r\nK=3\r\n");
  ASSERT_TRUE(WriteIniOrDelete(ini_, "A", "K1", "").ok());  // an empty value deletes the key
  EXPECT_EQ(ReadFileBytes(ini_).find("K1"), std::string::npos);
  EXPECT_EQ(ReadIniString(ini_, "A", "K2", ""), "2");
  ASSERT_TRUE(WriteIniOrDelete(ini_, "A", "", "x").ok());  // an empty key deletes the section
  EXPECT_EQ(ReadIniString(ini_, "A", "K2", "gone"), "gone");
  EXPECT_EQ(ReadIniString(ini_, "B", "K", ""), "3");
  ASSERT_TRUE(WriteIniOrDelete(ini_, "B", "K", "4").ok());
  EXPECT_EQ(ReadIniString(ini_, "B", "K", ""), "4");
}

}  // namespace
}  // namespace shared
