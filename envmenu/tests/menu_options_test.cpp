/*
 * Checks the pure helpers behind the menu's options. It covers the ini path derived from the
 * program path, the yes and no words read from and written to the ini, and the mapping from stored
 * numbers to view styles.
 */
#include "envmenu/menu_options.h"

#include <gtest/gtest.h>

namespace envmenu {
namespace {

TEST(MenuOptionsTest, IniPathIsTheProgramWithoutItsExtension) {
  EXPECT_EQ(MenuIniPath("/opt/parvenkom/PavrixMN"), "/opt/parvenkom/PavrixMN.ini");
  EXPECT_EQ(MenuIniPath("/opt/parvenkom/PavrixMN.exe"), "/opt/parvenkom/PavrixMN.ini");
}

TEST(MenuOptionsTest, YesNoAndViewStyleValues) {
  EXPECT_TRUE(IsYes("SIM"));
  EXPECT_TRUE(IsYes("sim"));
  EXPECT_TRUE(IsYes("Sim"));
  EXPECT_FALSE(IsYes("S"));
  EXPECT_FALSE(IsYes("NÃO"));
  EXPECT_FALSE(IsYes(""));
  EXPECT_EQ(YesNoText(true), "SIM");
  EXPECT_EQ(YesNoText(false), "NÃO");
  struct Case {
    const char* text;
    ViewStyle view;
  };
  // Only the exact digits 0 to 3 select a style. Out-of-range, signed, trailing-text, empty and
  // overflowing values all fall back to kIcon.
  for (const Case& c :
       {Case{"0", ViewStyle::kIcon}, Case{"1", ViewStyle::kSmallIcon}, Case{"2", ViewStyle::kList},
        Case{"3", ViewStyle::kReport}, Case{"7", ViewStyle::kIcon}, Case{"-1", ViewStyle::kIcon},
        Case{"3x", ViewStyle::kIcon}, Case{"", ViewStyle::kIcon},
        Case{"detalhes", ViewStyle::kIcon}, Case{"99999999999", ViewStyle::kIcon}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseViewStyle(c.text), c.view);
  }
}

}  // namespace
}  // namespace envmenu
