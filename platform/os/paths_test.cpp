// The state folders' test, run with folders and links another account (nobody) made.
#include "platform/os/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/os/files.h"
#include "platform/os/registry.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

using testing::HasSubstr;

// The fixture builds, in a reachable temporary folder, folders of every ownership and mode the
// check must tell apart: mine (0700, with state inside), theirs (owned by the other account), open
// (0777), sticky (01777) and group (0770, owned by root with the other account's group).
class StateFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = pavrix_testing::WhyNoOtherAccount();
    // A non-empty reason means no other account can be used here, so the test is skipped.
    if (!why.empty()) GTEST_SKIP() << why;
    if (!dir_.ok()) GTEST_SKIP() << dir_.why();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    account_ = nobody->pw_uid;
    group_ = nobody->pw_gid;
    MakeFolder("mine", 0700);
    MakeFolder("mine/state", 0700);
    MakeFolder("theirs", 0755);
    ASSERT_EQ(::chown(At("theirs").c_str(), account_, group_), 0);
    MakeFolder("open", 0777);
    MakeFolder("sticky", 01777);
    MakeFolder("group", 0770);
    // The folder is root's, but a group other than root's may write it, which the check must
    // refuse.
    ASSERT_EQ(::chown(At("group").c_str(), 0, group_), 0);
  }

  std::string At(const std::string& rel) const { return dir_.File(rel); }
  void MakeFolder(const std::string& rel, mode_t mode) {
    // mkdir's mode is reduced by the umask, so chmod then sets the exact bits, sticky bit
    // included.
    ASSERT_EQ(::mkdir(At(rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(::chmod(At(rel).c_str(), mode), 0) << rel;
  }
  // Runs make as the account nobody.
  void AsTheAccount(const std::function<int()>& make) {
    // Exit code 0 means make returned 0 in the other account's process.
    ASSERT_EQ(
        pavrix_testing::RunAsAccount("nobody", [&](std::string*) { return make(); }).exit_code, 0);
  }

  pavrix_testing::ReachableTempDir dir_;
  uid_t account_ = 0;
  gid_t group_ = 0;
};

TEST_F(StateFolderTest, OnlyFoldersAndLinksNoOtherAccountCanChangeLeadToATrustedOne) {
  const std::string mine = At("mine"), theirs = At("theirs"), sticky = At("sticky");
  AsTheAccount([&] {
    // The results are OR-ed together, so any call that returns -1 makes the run's result non-zero
    // and the assertion fail.
    return ::mkdir((theirs + "/state").c_str(), 0700) |
           ::mkdir((sticky + "/.local").c_str(), 0777) |
           ::chmod((sticky + "/.local").c_str(), 0777) |
           ::symlink(mine.c_str(), (theirs + "/link").c_str()) |
           ::symlink(mine.c_str(), (sticky + "/their-link").c_str());
  });
  // These links belong to the test's own account and sit in the sticky and in the open folder.
  ASSERT_EQ(::symlink(mine.c_str(), At("sticky/root-link").c_str()), 0);
  ASSERT_EQ(::symlink(mine.c_str(), At("open/root-link").c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), At("mine/to-theirs").c_str()), 0);
  // The relative target is resolved against the temporary folder where the link itself lies.
  ASSERT_EQ(::symlink("../mine", At("relative-link").c_str()), 0);

  struct Case {
    std::string path;
    std::string refused;  // the folder or link named, "" when trusted
  };
  // theirs/not-yet-made names theirs because a missing folder is judged by the first existing one.
  // open/root-link/state names open because the link's folder fails even though the link is ours.
  // mine/to-theirs/state names the resolved target, not the link.
  const Case cases[] = {
      {At("mine/state"), ""},
      {At("mine/not/yet/made"), ""},
      {At("sticky/made-by-us"), ""},  // a sticky folder of root's, as /tmp
      {At("sticky/root-link/state"), ""},
      {At("relative-link/state/../state"), ""},
      {At("theirs/state"), At("theirs/state")},
      {At("theirs/not-yet-made"), At("theirs")},
      {At("open/state"), At("open")},
      {At("group/state"), At("group")},
      {At("sticky/.local/state/parvenkom"), At("sticky/.local")},
      {At("theirs/link/state"), At("theirs/link")},
      {At("sticky/their-link/state"), At("sticky/their-link")},
      {At("open/root-link/state"), At("open")},
      {At("mine/to-theirs/state"), theirs + "/state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Status s = CheckStateFolder(c.path);
    if (c.refused.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    EXPECT_EQ(s.code(), kErrorAccessDenied) << s.message();
    // Only the "state folder <path>: " prefix is matched, so the reason text after it may vary.
    EXPECT_THAT(s.message(), HasSubstr("state folder " + c.refused + ": "));
  }
}

TEST_F(StateFolderTest, APlatformFolderOfAnotherAccountIsNeitherReadNorWritten) {
  // The account's platform folder holds a class registry and a lock that is a link to a file
  // root would make.
  const std::string platform = At("theirs/platform"), target = At("mine/made-through-link");
  AsTheAccount([&] {
    const std::string registry = platform + "/registry";
    if (::mkdir(platform.c_str(), 0777) != 0 || ::mkdir(registry.c_str(), 0777) != 0) return 1;
    pavrix_testing::WriteFileBytes(registry + "/HKEY_CLASSES_ROOT.reg",
                                   "# registry 1\nK\tCLSID\\{X}\nV\tCLSID\\{X}\t\tplanted\n");
    return ::symlink(target.c_str(), (registry + "/HKEY_CLASSES_ROOT.lock").c_str());
  });
  // Points PlatformDir at the planted folder for the length of this test.
  pavrix_testing::ScopedEnv env("PAVRIX_PLATFORM_DIR", platform);
  const std::string before =
      pavrix_testing::ReadFileBytes(platform + "/registry/" + "HKEY_CLASSES_ROOT.reg");

  // The planted class entry must not be read from the refused folder.
  EXPECT_FALSE(ClassRegistered("X"));
  const Status wrote = RegistryWriteString(RegistryRoot::kClassesRoot, "CLSID\\{Y}", "", "y");
  EXPECT_EQ(wrote.code(), kErrorAccessDenied);
  EXPECT_THAT(wrote.message(), HasSubstr("state folder " + platform + "/registry: "));
  const Status readable = RegistryCheckReadable(RegistryRoot::kClassesRoot);
  EXPECT_THAT(readable.message(), HasSubstr(platform + "/registry"));
  std::string made;
  // The subfolder must be neither accepted nor created, as the later check of platform/windows
  // confirms.
  EXPECT_FALSE(EnsurePlatformDir("windows", &made).ok());
  // Proves that nothing was created through the lock's link.
  EXPECT_FALSE(EntryExists(target)) << "nothing made through the lock's link";
  EXPECT_FALSE(EntryExists(platform + "/windows"));
  EXPECT_EQ(pavrix_testing::ReadFileBytes(platform + "/registry/HKEY_CLASSES_ROOT.reg"), before);
}

// An account with no home: its state folder lies in the temporary folder, where another account
// may have made it first.
TEST_F(StateFolderTest, AStateFolderAnotherAccountMadeFirstInTheTemporaryFolderIsRefused) {
  // The other account plants the folders, and daemon plays the account with no home whose state
  // folder falls into the temporary folder.
  if (::getpwnam("daemon") == nullptr) GTEST_SKIP() << "no second account (daemon) here";
  const std::string tmp = At("sticky");
  AsTheAccount([&] {
    const std::string folder = tmp + "/.local/state/parvenkom/registry";
    // Every level is made by the other account and left writable by all.
    const std::string made[] = {tmp + "/.local", tmp + "/.local/state",
                                tmp + "/.local/state/parvenkom", folder};
    for (const std::string& f : made) {
      if (::mkdir(f.c_str(), 0777) != 0 || ::chmod(f.c_str(), 0777) != 0) return 1;
    }
    pavrix_testing::WriteFileBytes(folder + "/HKEY_CLASSES_ROOT.reg",
                                   "# registry 1\nK\tCLSID\\{X}\nV\tCLSID\\{X}\t\tplanted\n");
    return 0;
  });
  // With HOME, XDG_STATE_HOME and PAVRIX_PLATFORM_DIR unset, PlatformDir falls back to TMPDIR plus
  // "/.local/state/parvenkom", the planted path.
  const pavrix_testing::AccountRun run =
      pavrix_testing::RunAsAccount("daemon", [&](std::string* text) {
        ::unsetenv("HOME");
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("PAVRIX_PLATFORM_DIR");
        ::setenv("TMPDIR", tmp.c_str(), 1);
        *text = PlatformDir() + "\n";
        if (ClassRegistered("X")) *text += "registered\n";
        *text += RegistryWriteString(RegistryRoot::kClassesRoot, "CLSID\\{Y}", "", "y").message();
        return 0;
      });
  ASSERT_EQ(run.exit_code, 0) << run.text;
  EXPECT_THAT(run.text, testing::StartsWith(tmp + "/.local/state/parvenkom\n"));
  // The planted class must not have been read, and the write must have been refused.
  EXPECT_THAT(run.text, testing::Not(HasSubstr("registered")));
  EXPECT_THAT(run.text, HasSubstr("state folder " + tmp + "/.local/state/parvenkom/registry: "));
  EXPECT_THAT(pavrix_testing::ReadFileBytes(tmp + "/.local/state/parvenkom/registry/"
                                                  "HKEY_CLASSES_ROOT.reg"),
              testing::Not(HasSubstr("{Y}")));
}

}  // namespace
}  // namespace platform
