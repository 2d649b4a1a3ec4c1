/*
 * Checks the about box. Each activation writes the program's build version into lbVersao, and a
 * file that carries no version shows zeros. Clicking the address hands kMakerUrl to the shell's
 * opener and shows no box when the opener is missing. Run with no display, the program exits with
 * code 1.
 */
#include "envmenu/about_box.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "envmenu/menu_window.h"
#include "envmenu/tests/menu_fixture.h"
#include "platform/os/process.h"
#include "platform/os/version.h"

namespace envmenu {
namespace {

class AboutBoxTest : public testing::MenuFolderTest {};

TEST_F(AboutBoxTest, ShowsTheProgramVersionEachTimeItIsActivated) {
  const platform::FileVersion v = platform::BuildVersion();
  // The expected text is built from the same BuildVersion fields the box reads, so it holds for
  // any build: major.minor first, then release.build inside "(R.…)".
  const std::string expected = "Versão " + std::to_string(v.major) + "." + std::to_string(v.minor) +
                               " (R." + std::to_string(v.release) + "." + std::to_string(v.build) +
                               ")";
  TfrSobre about(ENVMENU_PROGRAM);
  EXPECT_EQ(about.Caption, "Sobre Menu de Usuários");
  EXPECT_EQ(about.ProductName, "Parvenkom - Menu de Configurações");
  EXPECT_EQ(about.lbVersao, "");
  about.FormActivate();
  EXPECT_EQ(about.lbVersao, expected);
  // A changed text does not survive: each FormActivate reads the version again and overwrites
  // lbVersao.
  about.lbVersao = "x";
  about.FormActivate();
  EXPECT_EQ(about.lbVersao, expected);

  pavrix_testing::WriteFileBytes(Path("plain"), "no version here");
  TfrSobre plain(Path("plain"));
  plain.FormActivate();
  EXPECT_EQ(plain.lbVersao, "Versão 0.0 (R.0.0)");
}

TEST_F(AboutBoxTest, TheAddressOpensWithTheShellAndFailuresAreSilent) {
  InstallFakeOpener();
  TfrSobre about(ENVMENU_PROGRAM);
  EXPECT_EQ(about.lbUrlQel, std::string(kMakerUrl));
  about.lbUrlQelClick();
  EXPECT_EQ(WaitForOpened(), std::string(kMakerUrl));
  std::filesystem::remove(Path("bin/xdg-open"));
  about.lbUrlQelClick();
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(AboutBoxTest, TheProgramWithoutADisplaySaysSoAndEnds) {
  pavrix_testing::ScopedEnv display("DISPLAY", std::nullopt);
  pavrix_testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  pavrix_testing::ScopedEnv platform("QT_QPA_PLATFORM", std::nullopt);
  platform::SpawnRequest request;
  request.argv = {ENVMENU_PROGRAM};
  int exit_code = -1;
  ASSERT_EQ(platform::SpawnAndWait(request, &exit_code), 0);
  EXPECT_EQ(exit_code, 1);
}

}  // namespace
}  // namespace envmenu
