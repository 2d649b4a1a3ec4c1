// Folders of one update (new files, installed folder, the program to run) in a temporary folder,
// a program to run that records its arguments, and readers for what a run leaves behind.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/dialogs.h"
#include "platform/testing/testing.h"

namespace updater_test {

class UpdateFolders {
 public:
  UpdateFolders();

  std::string Source() const { return temp_.File("novos"); }
  std::string Target() const { return temp_.File("instalado"); }
  std::string ProgramDir() const { return temp_.File("programa"); }
  std::string Program() const { return ProgramDir() + "/Cliente"; }
  std::string Script() const { return ProgramDir() + "/PavrixUG.bat"; }
  std::string Root() const { return temp_.path(); }
  std::string File(const std::string& name) const { return temp_.File(name); }

  std::string SourceFile(const std::string& name) const { return Source() + "/" + name; }
  std::string TargetFile(const std::string& name) const { return Target() + "/" + name; }

  // An installed file name holding "old" and its new version holding "new".
  void WriteOldAndNew(const std::string& name) const;

  // Each start of Program() appends one line "[arg1][arg2]..." to ProgramRecord().
  std::string ProgramRecord() const { return temp_.File("cliente.txt"); }
  // Writes the post-update script; each run appends "ran" to ScriptRecord(). extra makes another
  // version of the script (another size).
  void WriteScript(const std::string& extra = "") const;
  std::string ScriptRecord() const { return ProgramDir() + "/script.txt"; }

  // The default arguments: source, target, program, then args.
  std::vector<std::string> Args(const std::vector<std::string>& args = {}) const;

 private:
  pavrix_testing::TempDir temp_;
};

// A lock held on a second descriptor, as another program holding the file open would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path);
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void Release();

 private:
  int fd_ = -1;
};

// The lines of a text file; none when it does not exist.
std::vector<std::string> ReadLines(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);
// The boxes logged in a PAVRIX_DIALOG_LOG file.
std::vector<platform::DialogLogEntry> ReadDialogLog(const std::string& path);
// Polls cond every 10 ms until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Waits until path has at least n lines.
bool WaitForLines(const std::string& path, std::size_t n);
// Waits until every process started since the fixture was made, and every process those started,
// has ended: after it, a start we expect not to have happened would have left its record.
// UpdateFolders makes this process the reaper of the orphans of its descendants for that.
[[nodiscard]] bool SettleForStrayStarts();
// Sets the file's last write to the local time given.
void SetModifiedTime(const std::string& path, int year, int month, int day, int hour, int minute,
                     int second);

}  // namespace updater_test
