// A menu folder in a temporary directory: the application folder points at it, boxes take
// scripted answers and are logged, beeps are counted, and the stand-in client can be put in place.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "envmenu/menu_window.h"
#include "platform/os/dialogs.h"
#include "platform/os/paths.h"
#include "platform/testing/testing.h"

namespace envmenu::testing {

class MenuFolderTest : public ::testing::Test {
 protected:
  MenuFolderTest();
  ~MenuFolderTest() override;

  std::string Path(const std::string& name) const { return dir_.File(name); }
  std::string ConfigsDir() const { return dir_.File("Configs"); }
  // Writes Configs/<file> (the folder is created).
  void WriteEnvironment(const std::string& file, const std::string& content);
  // The client's stand-in as PavrixCl in the menu's folder.
  void InstallClient();
  // Sets the scripted answers of the boxes to come ("" for none).
  void Answers(const std::string& answers);
  // Every box shown so far.
  std::vector<platform::DialogLogEntry> Boxes() const;
  // The stand-in's starts so far, one argument vector each.
  std::vector<std::vector<std::string>> ClientStarts() const;
  // Waits (bounded) until the stand-in has been started count times.
  bool WaitForClientStarts(std::size_t count) const;
  // A program on PATH named xdg-open that records its arguments; PATH holds nothing else.
  void InstallFakeOpener();
  // Waits (bounded) for the opener's first recorded line; "" when none came.
  std::string WaitForOpened() const;
  // The form as the program creates it, with the given arguments, after FormCreate.
  std::unique_ptr<TfrMenuAmbientes> MakeForm(std::vector<std::string> args = {});
  int Beeps() const;

  pavrix_testing::TempDir dir_;
  platform::ScopedAppFolder app_folder_{dir_.path()};
  pavrix_testing::ScopedEnv dialog_log_{"PAVRIX_DIALOG_LOG", dir_.File("dialogs.log")};
  pavrix_testing::ScopedEnv client_log_{"ENVMENU_STANDIN_LOG", dir_.File("client.log")};
  std::optional<pavrix_testing::ScopedEnv> answers_;
  std::optional<pavrix_testing::ScopedEnv> path_;
};

}  // namespace envmenu::testing
