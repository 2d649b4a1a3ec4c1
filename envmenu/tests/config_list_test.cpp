#include "envmenu/config_list.h"

#include <gtest/gtest.h>

#include "platform/core/clock.h"

namespace envmenu {
namespace {

TEST(ConfigListTest, StatusTexts) {
  EXPECT_EQ(StatusTextFor(0), "Nenhuma configuração criada");
  EXPECT_EQ(StatusTextFor(1), "1 configuração encontrada");
  EXPECT_EQ(StatusTextFor(2), "2 configurações encontradas");
  EXPECT_EQ(StatusTextFor(12), "12 configurações encontradas");
}

TEST(ConfigListTest, DefaultItemIsTheFileInTheMenuFolder) {
  const ConfigItem def = MakeConfigItem("/nada/menu/PavrixCl.INI", "/nada/menu/");
  EXPECT_TRUE(def.IsDefault);
  EXPECT_EQ(def.Caption, "** PADRÃO **");
  EXPECT_EQ(def.ImageIndex, kImageDefault);
  EXPECT_EQ(def.Modified, "");
  EXPECT_EQ(def.Created, "n/d");
  const ConfigItem named = MakeConfigItem("/nada/menu/Configs/Vendas.ini", "/nada/menu");
  EXPECT_FALSE(named.IsDefault);
  EXPECT_EQ(named.Caption, "Vendas");
  EXPECT_EQ(named.ImageIndex, kImageNamed);
}

TEST(ConfigListTest, UsableNamesAndStamps) {
  EXPECT_TRUE(UsableConfigName("Vendas 2024 (Copia 1).ini"));
  EXPECT_TRUE(UsableConfigName("Configuração.ini"));
  EXPECT_FALSE(UsableConfigName("a\"b.ini"));
  EXPECT_FALSE(UsableConfigName("a\nb.ini"));
  EXPECT_FALSE(UsableConfigName("a\\b.ini"));
  EXPECT_FALSE(
      UsableConfigName("a\x7f"
                       "b.ini"));
  EXPECT_EQ(StampText(platform::EncodeDateTime({2026, 1, 2, 3, 4, 5, 600})), "02/01/2026 03:04:05");
}

}  // namespace
}  // namespace envmenu
