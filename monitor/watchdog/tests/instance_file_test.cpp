/*
 * Tests the instance files in the Parvenkom.mon folder. ListInstanceFiles returns only regular
 * files of the current user named with a .#i# extension in any case, leaving out a bare extension,
 * directories, links and a name containing a backslash. ReadInstanceFile reads Config and Exec
 * from [Instancia], each with a default, and takes ServiceName from the [Servico] section of the
 * file Config names.
 */
#include "monitor/watchdog/instance_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "monitor/watchdog/tests/watchdog_fixture.h"

namespace {

using watchdog_test::WatchdogTest;

class InstanceFileTest : public WatchdogTest {
 protected:
  InstanceFileTest() { ::mkdir(folder_.c_str(), 0750); }
  std::string folder_ = app_ + "Parvenkom.mon";
};

TEST_F(InstanceFileTest, ListsRegularInstanceFilesOfThisUserWhateverTheCaseOfTheExtension) {
  pavrix_testing::WriteFileBytes(folder_ + "/A.INI.#i#", "");
  pavrix_testing::WriteFileBytes(folder_ + "/B.INI.#I#", "");
  pavrix_testing::WriteFileBytes(folder_ + "/C.INI", "");
  // A name that is only the extension is not listed.
  pavrix_testing::WriteFileBytes(folder_ + "/.#i#", "");
  // Read as a path, this name would lead to a file of another folder.
  pavrix_testing::WriteFileBytes(folder_ + "/..\\Srv.INI.#i#", "");
  ::mkdir((folder_ + "/D.INI.#i#").c_str(), 0750);
  // A link is left out even though it points to a listed file.
  ASSERT_EQ(::symlink((folder_ + "/A.INI.#i#").c_str(), (folder_ + "/E.INI.#i#").c_str()), 0);
  // Only root can give a file another owner, so the owner check runs only as root.
  if (::geteuid() == 0) {
    pavrix_testing::WriteFileBytes(folder_ + "/F.INI.#i#", "");
    ASSERT_EQ(::chown((folder_ + "/F.INI.#i#").c_str(), 12345, 12345), 0);
  }
  std::vector<std::string> names = monitor::ListInstanceFiles(folder_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.INI.#i#", "B.INI.#I#"}));
}

TEST_F(InstanceFileTest, ReadsConfigExecAndTheServiceNameWithTheirDefaults) {
  // The server INI that Config names supplies the service name SrvOne.
  const std::string server_ini = WriteServerIni("Srv.INI", "SrvOne");
  pavrix_testing::WriteFileBytes(folder_ + "/Srv.INI.#i#",
                                 "[Instancia]\r\nConfig=" + server_ini + "\r\nExec=/opt/srv\r\n");
  monitor::InstanceEntry e = monitor::ReadInstanceFile(folder_, "Srv.INI.#i#", "/default/exec");
  EXPECT_EQ(e.Config, server_ini);
  EXPECT_EQ(e.Exec, "/opt/srv");
  EXPECT_EQ(e.ServiceName, "SrvOne");
  // Path joins the folder and the given name.
  EXPECT_EQ(e.Path, folder_ + "/Srv.INI.#i#");

  // Without keys: Config is the instance folder's file of the same name, Exec the default; a
  // Config without [Servico] ServiceName gives the empty name.
  pavrix_testing::WriteFileBytes(folder_ + "/Other.INI.#i#", "[Instancia]\r\n");
  // Without keys, Config becomes the folder's file named without .#i#, and Exec falls back to the
  // given default.
  e = monitor::ReadInstanceFile(folder_, "Other.INI.#i#", "/default/exec");
  EXPECT_EQ(e.Config, folder_ + "/Other.INI");
  EXPECT_EQ(e.Exec, "/default/exec");
  EXPECT_EQ(e.ServiceName, "");
}

}  // namespace
