#include "envmenu/config_name.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/testing.h"

namespace envmenu {
namespace {

TEST(ConfigNameTest, TrimRemovesBlanksAndControlCharacters) {
  EXPECT_EQ(TrimName("  Teste  "), "Teste");
  EXPECT_EQ(TrimName("\t\r\nTeste 2\x01"), "Teste 2");
  EXPECT_EQ(TrimName("   "), "");
  EXPECT_EQ(TrimName(""), "");
  EXPECT_EQ(TrimName("a b"), "a b");
}

TEST(ConfigNameTest, CheckRefusesBadCharactersAndTakenNames) {
  pavrix_testing::TempDir dir;
  pavrix_testing::WriteFileBytes(dir.File("Teste.INI"), "");
  struct Case {
    std::string name;
    NameCheck want;
  };
  const Case cases[] = {
      {"", NameCheck::kEmpty},
      {"Novo", NameCheck::kAccepted},
      {"Novo (2)", NameCheck::kAccepted},
      {"Produção", NameCheck::kAccepted},
      {"teste", NameCheck::kExists},
      {"TESTE", NameCheck::kExists},
      {"a.b", NameCheck::kInvalid},
      {"x:y", NameCheck::kInvalid},
      {"a\\b", NameCheck::kInvalid},
      {"a/b", NameCheck::kInvalid},
      {"a|b", NameCheck::kInvalid},
      {"a*b", NameCheck::kInvalid},
      {"a?b", NameCheck::kInvalid},
      {"a<b", NameCheck::kInvalid},
      {"a>b", NameCheck::kInvalid},
      {"a\"b", NameCheck::kInvalid},
      {"a\tb", NameCheck::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckConfigName(c.name, CandidatePath(dir.path(), c.name)), c.want);
  }
}

TEST(ConfigNameTest, CopyNamesTakeTheFirstFreeNumber) {
  pavrix_testing::TempDir dir;
  EXPECT_EQ(CopyTargetName(dir.path(), "Teste", "ini"), dir.File("Teste(Copia 1).ini"));
  pavrix_testing::WriteFileBytes(dir.File("Teste(Copia 1).ini"), "");
  pavrix_testing::WriteFileBytes(dir.File("teste(copia 2).INI"), "");  // taken in any case
  EXPECT_EQ(CopyTargetName(dir.path(), "Teste", "ini"), dir.File("Teste(Copia 3).ini"));
  EXPECT_EQ(CopyTargetName(dir.path(), "Padrao", "INI"), dir.File("Padrao(Copia 1).INI"));
}

}  // namespace
}  // namespace envmenu
