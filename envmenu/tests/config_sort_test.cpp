#include "envmenu/config_sort.h"

#include <gtest/gtest.h>

namespace envmenu {
namespace {

ConfigItem Item(std::string caption, std::string modified = "", std::string created = "n/d") {
  ConfigItem i;
  i.Caption = std::move(caption);
  i.Modified = std::move(modified);
  i.Created = std::move(created);
  return i;
}

TEST(ConfigSortTest, KeysOfDateColumnsReadYearMonthDayTime) {
  struct Case {
    std::string text, key;
  };
  const Case cases[] = {
      {"16/12/2026 09:08:07", "2026121609:08:07"},
      {"1/2/2024 3:04:05", "2024020103:04:05"},  // the menu's day-first form, short fields
      {"n/d", "n/"},                             // not a date: rearranged by position all the same
      {"", ""},
      {"31/02/2024 00:00:00", "2024023100:00:00"},  // no such day: rearranged as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SortKey(Item("x", c.text, c.text), 1), c.key);
    EXPECT_EQ(SortKey(Item("x", c.text, c.text), 2), c.key);
  }
  EXPECT_EQ(SortKey(Item("Teste"), 0), "Teste");
}

TEST(ConfigSortTest, KeysCompareByTheirEightBitCodes) {
  EXPECT_LT(CompareConfigItems(Item("Zeta"), Item("alfa"), 0, false), 0);    // 'Z' < 'a'
  EXPECT_LT(CompareConfigItems(Item("zeta"), Item("árvore"), 0, false), 0);  // 'z' < 0xE1
  EXPECT_LT(CompareConfigItems(Item("ab"), Item("abc"), 0, false), 0);       // a prefix first
  EXPECT_GT(CompareConfigItems(Item("ab"), Item("abc"), 0, true), 0);
  EXPECT_EQ(CompareConfigItems(Item("ab"), Item("ab"), 0, true), 0);
  ConfigItem def = Item("** PADRÃO **");
  def.IsDefault = true;
  EXPECT_LT(CompareConfigItems(def, Item("!"), 0, false), 0);
  EXPECT_LT(CompareConfigItems(def, Item("!"), 0, true), 0);
  EXPECT_GT(CompareConfigItems(Item("!"), def, 2, true), 0);
}

TEST(ConfigSortTest, DatesSortInTimeOrderAndEqualKeysKeepTheirPlace) {
  std::vector<ConfigItem> items = {Item("a", "", "n/d"), Item("b", "", "05/01/2025 08:00:00"),
                                   Item("c", "", "20/12/2024 23:59:59"), Item("d", "", "n/d")};
  SortConfigItems(items, 2, false);
  EXPECT_EQ(items[0].Caption, "c");
  EXPECT_EQ(items[1].Caption, "b");
  EXPECT_EQ(items[2].Caption, "a");
  EXPECT_EQ(items[3].Caption, "d");
  SortConfigItems(items, 2, true);
  EXPECT_EQ(items[0].Caption, "a");
  EXPECT_EQ(items[1].Caption, "d");
  EXPECT_EQ(items[2].Caption, "b");
  EXPECT_EQ(items[3].Caption, "c");
}

}  // namespace
}  // namespace envmenu
