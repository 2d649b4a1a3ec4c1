// The real PavrixUG ended abruptly before each of its file-system changes in turn (the crash
// points of test builds, PAVRIX_CRASH_AT), then run once more with the same arguments. After
// the crash every installed file holds its old or its new version, whole; after the rerun the
// folders are as an uninterrupted run leaves them (backups aside).
//
// The scenario: replaced files, a new file, a library to register, a file in use answered with
// Ignore, the post-update script and a self-update through the relaunched copy.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/process.h"
#include "updater/tests/updater_fixture.h"

namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::WriteFileBytes;

// The versions of one file of the scenario; "" for a file that does not exist in that version.
struct FileVersions {
  std::string name;
  std::string old_bytes;
  std::string new_bytes;
};

const std::vector<FileVersions>& Scenario() {
  static const std::vector<FileVersions> files = [] {
    const std::string updater = ReadFileBytes(UPDATER_PAVRIXUG_PATH);
    const std::string library = ReadFileBytes(UPDATER_REGISTER_PROBE);
    // Bytes after the end of a program or library change nothing in how it runs or loads.
    return std::vector<FileVersions>{
        {"a.txt", "old a", "new a, longer than the old one"},
        {"b.DLL", library + "old", library + "new"},
        {"c.txt", "", "new c"},
        {"lock.bin", std::string(70000, 'o'), std::string(90000, 'n')},
        {"PavrixUG", updater + "old", updater + "new"},
        {"keep.txt", "kept", ""},
    };
  }();
  return files;
}

std::string AsanOptions() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
}

bool IsBackupName(const std::string& name) {
  static const std::regex backup(R"(Old_\d{14}_.*)");
  return name == "Old_PavrixUG" || std::regex_match(name, backup);
}

// A second backup of a file in the same second gets "(n)" before its extension ("b(1).DLL",
// "PavrixUG(1)."): the name of the file it backs up, without that mark.
std::string BackedUpName(const std::string& backup) {
  static const std::regex numbered(R"((.*)\(\d+\)\.([^.]*))");
  std::smatch m;
  if (!std::regex_match(backup, m, numbered)) return backup;
  return m[2].length() == 0 ? m[1].str() : m[1].str() + "." + m[2].str();
}

std::vector<std::string> Lines(const std::string& path) { return updater_test::ReadLines(path); }

std::size_t CountEntries(const std::vector<std::string>& trace, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(trace.begin(), trace.end(),
                    [&](const std::string& l) { return l.find(prefix) != std::string::npos; }));
}

// One fresh set of folders with the scenario, the file in use held locked.
class CrashFixture {
 public:
  CrashFixture() {
    for (const FileVersions& f : Scenario()) {
      if (!f.old_bytes.empty()) Write(folders_.TargetFile(f.name), f.old_bytes);
      if (!f.new_bytes.empty()) Write(folders_.SourceFile(f.name), f.new_bytes);
    }
    WriteFileBytes(folders_.Script(), "echo ran >> '" + ScriptRecord() + "'\n");
    const std::string locked = folders_.TargetFile("lock.bin");
    lock_fd_ = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    EXPECT_EQ(::fstat(lock_fd_, &st), 0);
    locked_inode_ = st.st_ino;
    EXPECT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~CrashFixture() { ::close(lock_fd_); }

  std::string Trace(int run) const { return folders_.File("trace" + std::to_string(run) + ".txt"); }
  std::string ScriptRecord() const { return folders_.File("script.txt"); }
  std::string RegisterRecord() const { return folders_.File("registered.txt"); }
  const updater_test::UpdateFolders& folders() const { return folders_; }

  // Runs the installed updater as an administrator would, up to the end of the update (the
  // relaunched copy included) or the crash. Returns what went wrong, "" when nothing did.
  std::string Run(int run, long crash_at) {
    // The in-use question comes only while the installed file is the one held.
    struct stat st {};
    const bool in_use =
        ::stat(folders_.TargetFile("lock.bin").c_str(), &st) == 0 && st.st_ino == locked_inode_;
    platform::SpawnRequest request;
    request.argv = {
        "/usr/bin/env", "PAVRIX_DIALOG_ANSWERS=" + std::string(in_use ? "OK,Ignore" : "OK"),
        "PAVRIX_DIALOG_LOG=" + folders_.File("dialogs.txt"), "PAVRIX_CRASH_TRACE=" + Trace(run),
        "PAVRIX_CRASH_AT=" + std::to_string(crash_at), "UPDATER_REGISTER_LOG=" + RegisterRecord(),
        // Leaks are the other tests' business; their check at each exit is slow.
        "ASAN_OPTIONS=" + AsanOptions() + "detect_leaks=0", folders_.TargetFile("PavrixUG")};
    for (const std::string& a : folders_.Args()) request.argv.push_back(a);
    platform::Process process;
    if (platform::Spawn(request, &process) != 0) return "the updater did not start";
    if (!process.Wait(120000)) return "the updater did not end";
    // The relaunched copy ends the update: with the start of the program, or its crash.
    const bool ended = updater_test::WaitUntil(
        [&] {
          const std::vector<std::string> trace = Lines(Trace(run));
          const auto relaunch = std::find_if(trace.begin(), trace.end(), [&](const std::string& l) {
            return l.ends_with("\tstart\t" + folders_.TargetFile("Old_PavrixUG"));
          });
          if (relaunch == trace.end() || (!trace.empty() && trace.back().starts_with("crash")))
            return true;
          return std::any_of(relaunch, trace.end(), [&](const std::string& l) {
            return l.ends_with("\tstart\t" + folders_.Program());
          });
        },
        std::chrono::seconds(60));
    if (!ended) return "the relaunched copy did not end";
    // A crashed copy is gone only once its process is: until then it holds its locks.
    const std::vector<std::string> trace = Lines(Trace(run));
    if (trace.empty() || !trace.back().starts_with("crash\t")) return "";
    const std::string proc = "/proc/" + trace.back().substr(trace.back().rfind('\t') + 1) + "/stat";
    const bool gone = updater_test::WaitUntil([&] {
      const std::string stat = platform::EntryExists(proc) ? ReadFileBytes(proc) : "";
      const std::size_t paren = stat.rfind(')');
      return paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
    });
    return gone ? "" : "the crashed process did not end";
  }

  // Waits for the programs and scripts the runs started; "" when they all ran.
  std::string WaitForStarted(int runs) const {
    std::size_t programs = 0, scripts = 0;
    for (int run = 0; run < runs; ++run) {
      const std::vector<std::string> trace = Lines(Trace(run));
      programs += CountEntries(trace, "\tstart\t" + folders_.Program());
      scripts += CountEntries(trace, "\tstart\t" + folders_.Script());
    }
    if (!updater_test::WaitUntil(
            [&] { return Lines(folders_.ProgramRecord()).size() >= programs; })) {
      return "the program did not run";
    }
    if (!updater_test::WaitUntil([&] { return Lines(ScriptRecord()).size() >= scripts; })) {
      return "the script did not run";
    }
    return "";
  }

  // Every installed file holds its old or its new version, whole; a backup holds one of its
  // file's versions; a new file still in the update folder is whole.
  std::vector<std::string> CheckEveryFileWhole() const {
    std::vector<std::string> problems;
    for (const FileVersions& f : Scenario()) {
      const std::string installed = folders_.TargetFile(f.name);
      const bool present = platform::EntryExists(installed);
      if (!f.old_bytes.empty() && !present) problems.push_back(f.name + " is missing");
      if (present) {
        const std::string bytes = ReadFileBytes(installed);
        if (bytes != f.old_bytes && bytes != f.new_bytes)
          problems.push_back(f.name + " is neither version");
      }
      const std::string source = folders_.SourceFile(f.name);
      if (platform::EntryExists(source) && ReadFileBytes(source) != f.new_bytes) {
        problems.push_back("the new " + f.name + " changed");
      }
    }
    for (const std::string& name : updater_test::ListFolder(folders_.Target())) {
      if (!IsBackupName(name)) continue;
      const std::string bytes = ReadFileBytes(folders_.TargetFile(name));
      const bool known =
          std::any_of(Scenario().begin(), Scenario().end(), [&](const FileVersions& f) {
            return BackedUpName(name).ends_with(f.name) &&
                   (bytes == f.old_bytes || bytes == f.new_bytes);
          });
      if (!known) problems.push_back("backup " + name + " holds no whole version");
    }
    return problems;
  }

  // The three folders, backups aside, as name -> bytes; and what the run made happen.
  // Paths are taken relative to the fixture and the script's marker without its time stamp, so
  // that two fixtures compare.
  std::map<std::string, std::string> State() const {
    static const std::regex marker_stamp(R"(\.\d{8}_\d{6}_)");
    std::map<std::string, std::string> state;
    for (const std::string& folder :
         {folders_.Source(), folders_.Target(), folders_.ProgramDir()}) {
      for (const std::string& name : updater_test::ListFolder(folder)) {
        if (IsBackupName(name)) continue;
        const std::string relative = folder.substr(folders_.Root().size()) + "/" + name;
        state[std::regex_replace(relative, marker_stamp, ".<stamp>_")] =
            WithoutRoot(ReadFileBytes(folder + "/" + name));
      }
    }
    auto as_set = [&](const std::vector<std::string>& lines) {
      std::set<std::string> unique;
      for (const std::string& l : lines) unique.insert(WithoutRoot(l));
      std::string out;
      for (const std::string& l : unique) out += l + "\n";
      return out;
    };
    state["<registered>"] = as_set(Lines(RegisterRecord()));
    state["<program started>"] = as_set(Lines(folders_.ProgramRecord()));
    state["<script ran>"] = as_set(Lines(ScriptRecord()));
    return state;
  }

  std::string Dialogs() const { return ReadFileBytes(folders_.File("dialogs.txt")); }

 private:
  std::string WithoutRoot(std::string text) const {
    const std::string& root = folders_.Root();
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
      text.erase(at, root.size());
    }
    return text;
  }

  // Every fixture writes files of its own, never links of one shared copy: a program's file is
  // busy ("in use") under every name it has while any process runs it, so the updater one fixture
  // runs would be in use in all the others that run beside it.
  static void Write(const std::string& path, const std::string& bytes) {
    WriteFileBytes(path, bytes);
    ::chmod(path.c_str(), 0755);
  }

  updater_test::UpdateFolders folders_;
  int lock_fd_ = -1;
  ino_t locked_inode_ = 0;
};

// The entries of state that differ from expected.
std::string Differences(const std::map<std::string, std::string>& state,
                        const std::map<std::string, std::string>& expected) {
  std::string out;
  auto show = [](const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return std::string("<none>");
    return it->second.size() > 60 ? std::to_string(it->second.size()) + " bytes" : it->second;
  };
  std::set<std::string> keys;
  for (const auto& [key, bytes] : state) keys.insert(key);
  for (const auto& [key, bytes] : expected) keys.insert(key);
  for (const std::string& key : keys) {
    if (show(state, key) == show(expected, key) && state.count(key) == expected.count(key) &&
        (state.count(key) == 0 || state.at(key) == expected.at(key))) {
      continue;
    }
    out += "  " + key + ": " + show(state, key) + " instead of " + show(expected, key) + "\n";
  }
  return out;
}

TEST(UpdaterCrashTest, EndedAtAnyChangeTheRerunFinishesTheUpdateAndNoFileIsEverPartial) {
  // The uninterrupted run: the state to reach and the number of changes.
  std::map<std::string, std::string> expected;
  long changes = 0;
  {
    CrashFixture f;
    ASSERT_EQ(f.Run(0, 0), "");
    ASSERT_EQ(f.WaitForStarted(1), "");
    EXPECT_THAT(f.CheckEveryFileWhole(), testing::IsEmpty());
    expected = f.State();
    changes = static_cast<long>(Lines(f.Trace(0)).size());
    // The scenario did what it is for.
    ASSERT_EQ(ReadFileBytes(f.folders().TargetFile("lock.bin")), Scenario()[3].new_bytes);
    ASSERT_EQ(ReadFileBytes(f.folders().TargetFile("PavrixUG")), Scenario()[4].new_bytes);
    ASSERT_THAT(f.Dialogs(), testing::HasSubstr("\tIgnore"));
    ASSERT_EQ(expected["<registered>"], "/instalado/b.DLL\n");
    ASSERT_EQ(expected["<script ran>"], "ran\n");
    ASSERT_TRUE(updater_test::ListFolder(f.folders().Source()).empty());
  }
  ASSERT_GT(changes, 15) << "every step of the scenario is a change";

  // Each crash point in its own fixture; a few at a time.
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<long> next{1};
  auto work = [&] {
    for (long n = next++; n <= changes; n = next++) {
      CrashFixture f;
      std::vector<std::string> problems;
      if (std::string e = f.Run(0, n); !e.empty()) problems.push_back(e);
      if (Lines(f.Trace(0)).empty() ||
          !Lines(f.Trace(0)).back().starts_with("crash\t" + std::to_string(n) + "\t")) {
        problems.push_back("did not end at its change");
      }
      for (const std::string& p : f.CheckEveryFileWhole())
        problems.push_back("after the crash: " + p);
      if (std::string e = f.Run(1, 0); !e.empty()) problems.push_back("rerun: " + e);
      if (std::string e = f.WaitForStarted(2); !e.empty()) problems.push_back(e);
      for (const std::string& p : f.CheckEveryFileWhole())
        problems.push_back("after the rerun: " + p);
      const std::map<std::string, std::string> state = f.State();
      if (state != expected) {
        problems.push_back("the rerun ends elsewhere:\n" + Differences(state, expected));
      }
      if (problems.empty()) continue;
      const std::vector<std::string> trace = Lines(f.Trace(0));
      std::string report =
          "ended before change " + std::to_string(n) + " (" +
          (static_cast<std::size_t>(n) <= trace.size() + 1 && n >= 2 ? trace[n - 2] : "") +
          " was the last done):";
      for (const std::string& p : problems) report += "\n  " + p;
      report += "\nboxes:\n" + f.Dialogs();
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back(report);
    }
  };
  const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
