/*
 * Tests drive the registry only through its public functions, and each RegistryTest points
 * PAVRIX_PLATFORM_DIR at a fresh temporary folder, so every test starts with no root files. They
 * cover case-insensitive matching, values that must survive escaping and reloading, writers racing
 * on one root, subtree deletion and what counts as a registered class. The access test runs calls
 * as the account nobody in a child process and reads its Status back as text. The library tests
 * register shared libraries that call back into pavrix_testlib_write_class, which this executable
 * exports, and then check the key that call wrote.
 */
#include "platform/os/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/os/library.h"
#include "platform/os/paths.h"
#include "platform/os/system_error.h"
#include "platform/testing/testing.h"

// The registry write the test library calls back into (the test executable exports it).
extern "C" __attribute__((visibility("default"))) int pavrix_testlib_write_class(
    const char* key, const char* value) {
  // The Status is reduced to 0 or 1 for the library's C caller. The class's key gets its default
  // value.
  return platform::RegistryWriteString(platform::RegistryRoot::kClassesRoot, key, "", value).ok()
             ? 0
             : 1;
}

namespace platform {
namespace {

constexpr RegistryRoot kHkcr = RegistryRoot::kClassesRoot;
// This id is unbraced and lower case, while keys use BracedClassId's upper-case braced form, so
// lookups rely on case-insensitive matching.
constexpr const char* kTestClass = "5a1c0de0-0000-4000-8000-00000000c0de";

class RegistryTest : public ::testing::Test {
 protected:
  // Each test gets an empty registry of its own.
  pavrix_testing::TempDir dir_;
  // Members are initialized in declaration order, so dir_ exists before the variable names a
  // folder inside it.
  pavrix_testing::ScopedEnv platform_dir_{"PAVRIX_PLATFORM_DIR", dir_.File("state")};
};

TEST_F(RegistryTest, KeysAndNamesMatchWithoutRegardToCase) {
  ASSERT_TRUE(RegistryWriteString(kHkcr, "CLSID\\{ABC}\\InprocServer32", "", "/opt/x.so").ok());
  ASSERT_TRUE(RegistryWriteString(kHkcr, "clsid\\{abc}", "ThreadingModel", "Apartment").ok());
  EXPECT_EQ(RegistryReadString(kHkcr, "Clsid\\{Abc}\\inprocserver32", ""), "/opt/x.so");
  EXPECT_EQ(RegistryReadString(kHkcr, "CLSID\\{ABC}", "threadingmodel"), "Apartment");
  // Only ThreadingModel was written on {ABC}. Creating InprocServer32 created {ABC} with no
  // values.
  EXPECT_EQ(RegistryReadString(kHkcr, "CLSID\\{ABC}", ""), std::nullopt)
      << "the key has no default value";
  // Each root is its own file, so the same key path under another root is absent.
  EXPECT_EQ(RegistryReadString(RegistryRoot::kLocalMachine, "CLSID\\{ABC}", "ThreadingModel"),
            std::nullopt);
  EXPECT_TRUE(RegistryKeyExists(kHkcr, "CLSID"));
  EXPECT_EQ(RegistrySubKeys(kHkcr, "clsid\\{ABC}"), (std::vector<std::string>{"InprocServer32"}));
  ASSERT_TRUE(RegistryWriteString(kHkcr, "CLSID\\{ABC}", "THREADINGMODEL", "Both").ok());
  // Only the backslash separates parts; "/" belongs to the name (as in "text/html").
  ASSERT_TRUE(
      RegistryWriteString(kHkcr, "\\MIME\\Content Type\\text/html\\", "Extension", ".htm").ok());
  EXPECT_EQ(RegistryReadString(kHkcr, "mime\\content type\\TEXT/HTML", "extension"), ".htm");
  EXPECT_EQ(RegistrySubKeys(kHkcr, "MIME\\Content Type"), (std::vector<std::string>{"text/html"}));
  // Because '/' is not a separator, no key "text" was created.
  EXPECT_FALSE(RegistryKeyExists(kHkcr, "MIME\\Content Type\\text"));
  EXPECT_EQ(RegistryReadString(kHkcr, "CLSID\\{ABC}", "ThreadingModel"), "Both");
}

TEST_F(RegistryTest, ValuesKeepEveryCharacterAndSurviveAReload) {
  // Tabs, a newline, a backslash and surrounding spaces must all come back unchanged. Each read
  // opens and parses the file again, so an equal value proves the escaping survives a reload.
  const std::string odd = "  tab\there, newline\nand back\\slash  ";
  ASSERT_TRUE(
      RegistryWriteString(RegistryRoot::kLocalMachine, "Software\\Parvenkom", "Odd", odd).ok());
  ASSERT_TRUE(
      RegistryWriteString(RegistryRoot::kLocalMachine, "Software\\Parvenkom", "Vazio", "").ok());
  EXPECT_EQ(RegistryReadString(RegistryRoot::kLocalMachine, "software\\parvenkom", "odd"), odd);
  EXPECT_EQ(RegistryReadString(RegistryRoot::kLocalMachine, "software\\parvenkom", "vazio"), "");
  struct stat st {};
  ASSERT_EQ(stat((dir_.File("state") + "/registry/HKEY_LOCAL_MACHINE.reg").c_str(), &st), 0);
  // The root file did not exist before this test, so it was created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Four threads each write 20 values under their own key in the same root file. Each write loads,
// changes and saves the file under an exclusive flock on a descriptor of its own, so the threads
// exclude each other. A writer that loaded before another saved would drop that value, and the
// checks afterward would fail.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(RegistryWriteString(RegistryRoot::kCurrentUser,
                                        "Software\\T" + std::to_string(t), name, name)
                        .ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 20; ++i) {
      std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
      ASSERT_EQ(
          RegistryReadString(RegistryRoot::kCurrentUser, "Software\\T" + std::to_string(t), name),
          name);
    }
  }
}

TEST_F(RegistryTest, DeletingAKeyTakesItsSubKeysOnly) {
  ASSERT_TRUE(RegistryWriteString(kHkcr, "CLSID\\{A}\\Sub", "", "1").ok());
  // "{A}B" shares the prefix "{A}" without being below it, which tests IsBelow's boundary.
  ASSERT_TRUE(RegistryWriteString(kHkcr, "CLSID\\{A}B", "", "2").ok());
  ASSERT_TRUE(RegistryDeleteKey(kHkcr, "clsid\\{a}").ok());
  EXPECT_FALSE(RegistryKeyExists(kHkcr, "CLSID\\{A}\\Sub"));
  EXPECT_FALSE(RegistryKeyExists(kHkcr, "CLSID\\{A}"));
  EXPECT_EQ(RegistryReadString(kHkcr, "CLSID\\{A}B", ""), "2");
  // The first delete took the key, so a second delete finds nothing.
  EXPECT_EQ(RegistryDeleteKey(kHkcr, "CLSID\\{A}").code(), kErrorFileNotFound);
  EXPECT_EQ(RegistryDeleteValue(kHkcr, "CLSID\\{A}B", "none").code(), kErrorFileNotFound);
  // Deleting the default value keeps the key.
  EXPECT_TRUE(RegistryDeleteValue(kHkcr, "CLSID\\{A}B", "").ok());
  EXPECT_TRUE(RegistryKeyExists(kHkcr, "CLSID\\{A}B"));
}

TEST_F(RegistryTest, AClassIsRegisteredOnlyWithANonEmptyDefaultValue) {
  EXPECT_FALSE(ClassRegistered(kTestClass));
  // A braced lower-case id still matches the upper-case form ClassRegistered looks for.
  ASSERT_TRUE(RegistryCreateKey(kHkcr, std::string("CLSID\\{") + kTestClass + "}").ok());
  EXPECT_FALSE(ClassRegistered(kTestClass)) << "a key without its default value";
  ASSERT_TRUE(
      RegistryWriteString(kHkcr, std::string("CLSID\\") + BracedClassId(kTestClass), "", "").ok());
  EXPECT_FALSE(ClassRegistered(kTestClass)) << "an empty default value";
  ASSERT_TRUE(
      RegistryWriteString(kHkcr, std::string("CLSID\\") + BracedClassId(kTestClass), "", "Control")
          .ok());
  EXPECT_TRUE(ClassRegistered(kTestClass));
  // An id that is already braced passes through BracedClassId with only its case changed.
  EXPECT_TRUE(ClassRegistered(BracedClassId(kTestClass)));
}

// What `fn` returns when run as the account nobody, in a child process.
Status AsNobody(const std::function<Status()>& fn) {
  // The child reports its Status as "code|message". A child that fails or sends no '|' becomes
  // kErrorInvalidParameter, which the tests' code checks then reject.
  const pavrix_testing::AccountRun run = pavrix_testing::RunAsAccount("nobody", [&](auto* text) {
    const Status s = fn();
    *text = std::to_string(s.code()) + "|" + s.message();
    return 0;
  });
  const auto bar = run.text.find('|');
  if (run.exit_code != 0 || bar == std::string::npos) {
    return Status(kErrorInvalidParameter, "the child as nobody failed");
  }
  return Status(std::stoi(run.text.substr(0, bar)), run.text.substr(bar + 1));
}

// As another account for real: a root it cannot read is named with its file and the account, and
// is never taken for an empty one (which a write would then replace, losing every key).
TEST(RegistryAccess, ARootTheAccountCannotReadIsNamedAndNeverReplaced) {
  if (const std::string why = pavrix_testing::WhyNoOtherAccount(); !why.empty())
    GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir everyone;
  if (everyone.path().empty()) GTEST_SKIP() << everyone.why();
  const std::string platform_dir = everyone.File("platform");
  pavrix_testing::ScopedEnv env("PAVRIX_PLATFORM_DIR", platform_dir);
  const std::string key = std::string("CLSID\\") + BracedClassId(kTestClass);
  // Written first as the test's own account, so the root file and its lock exist and are owned by
  // it.
  ASSERT_TRUE(RegistryWriteString(kHkcr, key, "", "Control").ok());
  const std::string folder = platform_dir + "/registry";
  const std::string file = folder + "/HKEY_CLASSES_ROOT.reg";
  const std::string lock = folder + "/HKEY_CLASSES_ROOT.lock";
  // 0711 lets nobody pass through the folder without listing it.
  ASSERT_EQ(::chmod(platform_dir.c_str(), 0711), 0);
  // Open to all but sticky, as a state folder others may write must be.
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string before = pavrix_testing::ReadFileBytes(file);

  struct Case {
    const char* what;
    mode_t file_mode, lock_mode;
    std::string named;
  };
  // In the first case nobody can lock but not read the file. In the second the file is readable,
  // but the lock is opened read-write, so a lock closed to nobody fails before any read.
  const Case cases[] = {
      {"the root's file closed", 0600, 0666, "read registry " + file + ": Permission denied"},
      {"its lock closed", 0644, 0600, lock + ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(lock.c_str(), c.lock_mode), 0);
    const Status read = AsNobody([] { return RegistryCheckReadable(kHkcr); });
    EXPECT_EQ(read.code(), kErrorAccessDenied) << read.message();
    EXPECT_NE(read.message().find("the account \"nobody\" cannot read the registry "
                                  "HKEY_CLASSES_ROOT"),
              std::string::npos)
        << read.message();
    EXPECT_NE(read.message().find(c.named), std::string::npos) << read.message();
    // A write as nobody fails while loading and never reaches Save, so the file's bytes must stay
    // exactly as before.
    const Status wrote = AsNobody([] { return RegistryWriteString(kHkcr, "CLSID\\{Y}", "", "y"); });
    EXPECT_FALSE(wrote.ok());
    EXPECT_EQ(pavrix_testing::ReadFileBytes(file), before);
  }
  // Open to it, the same root reads.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // The lock needs write permission even for readers, because it is opened O_RDWR.
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  const Status read = AsNobody([] { return RegistryCheckReadable(kHkcr); });
  EXPECT_TRUE(read.ok()) << read.message();
  EXPECT_TRUE(RegistryCheckReadable(kHkcr).ok());
}

TEST_F(RegistryTest, ALibraryIsRegisteredByItsAbsolutePathAndUnloaded) {
  std::string lib = PAVRIX_TESTLIB_REGISTER;
  // The surrounding spaces are trimmed, since the stored path equals lib without them. The library
  // is unloaded again afterward.
  ASSERT_TRUE(RegisterLibrary("  " + lib + "  ").ok());
  EXPECT_TRUE(ClassRegistered(kTestClass));
  EXPECT_EQ(RegistryReadString(
                kHkcr, std::string("CLSID\\") + BracedClassId(kTestClass) + "\\InprocServer32", ""),
            lib);
  EXPECT_FALSE(LibraryLoaded(lib));
}

TEST_F(RegistryTest, AFailingRegistrationReportsItsResult) {
  // The registration's status code must equal the number placed in this variable.
  pavrix_testing::ScopedEnv result("PAVRIX_TESTLIB_RESULT", "-2147467259");
  Status st = RegisterLibrary(PAVRIX_TESTLIB_REGISTER);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), -2147467259);
  EXPECT_FALSE(LibraryLoaded(PAVRIX_TESTLIB_REGISTER));
}

TEST_F(RegistryTest, ALibraryWithoutTheExportFailsAndIsUnloaded) {
  // Each kind of failure has its own code: a missing export, a file that is not a library, a
  // missing file, and a name that is blank.
  Status st = RegisterLibrary(PAVRIX_TESTLIB_NOEXPORT);
  EXPECT_EQ(st.code(), kErrorProcNotFound);
  EXPECT_FALSE(LibraryLoaded(PAVRIX_TESTLIB_NOEXPORT));
  pavrix_testing::WriteFileBytes(dir_.File("fake.so"), "not a library");
  EXPECT_EQ(RegisterLibrary(dir_.File("fake.so")).code(), kErrorModNotFound);
  EXPECT_EQ(RegisterLibrary(dir_.File("missing.so")).code(), kErrorFileNotFound);
  EXPECT_EQ(RegisterLibrary("   ").code(), kErrorInvalidName);
}

TEST_F(RegistryTest, ABareNameIsTakenInTheAppFolderNeverTheSearchPath) {
  // "libc.so.6" would be found by the library search path; here it is looked for only in the
  // application folder, where it does not exist.
  ScopedAppFolder app(dir_.path());
  // The bare name resolves into the application folder even though nothing is there.
  EXPECT_EQ(ResolveLibraryPath("libc.so.6"), dir_.File("libc.so.6"));
  EXPECT_EQ(RegisterLibrary("libc.so.6").code(), kErrorFileNotFound);
  EXPECT_FALSE(ClassRegistered(kTestClass));

  // A copy in the application folder, named as the product names its control, is found by its
  // name without regard to case.
  std::string copy = dir_.File("ParvenkomApiXControl.OCX");
  pavrix_testing::WriteFileBytes(copy, pavrix_testing::ReadFileBytes(PAVRIX_TESTLIB_REGISTER));
  // The file is found without regard to case and with surrounding spaces trimmed. A backslash in a
  // name becomes a '/' folder separator.
  EXPECT_EQ(ResolveLibraryPath(" parvenkomapixcontrol.ocx "), copy);
  EXPECT_EQ(ResolveLibraryPath("sub\\x.ocx"), dir_.File("sub/x.ocx"));
  ASSERT_TRUE(RegisterLibrary("ParvenkomApiXControl.OCX").ok());
  EXPECT_TRUE(ClassRegistered(kTestClass));
  EXPECT_EQ(RegistryReadString(
                kHkcr, std::string("CLSID\\") + BracedClassId(kTestClass) + "\\InprocServer32", ""),
            copy);
  EXPECT_FALSE(LibraryLoaded(copy));
}

}  // namespace
}  // namespace platform
