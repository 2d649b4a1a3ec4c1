#include "shared/process_helpers.h"

#include <algorithm>
#include <utility>

#include "platform/core/loop.h"
#include "platform/core/status.h"
#include "platform/os/command_line.h"
#include "platform/os/shell_open.h"
#include "platform/os/system_error.h"
#include "shared/dialogs.h"
#include "shared/path_helpers.h"

namespace shared {
namespace {

// Waits never shorter than this between two polls, so a zero time-out does not spin.
constexpr int kMinPollMs = 1;

// The one spawn routine behind every start of this library. Show is not used: a Linux program has
// no first window for it.
int SpawnCommandLine(std::string_view cmd_line, platform::Process* out) {
  platform::SpawnRequest request;
  request.argv = platform::SplitCommandLine(cmd_line);
  if (request.argv.empty() || request.argv[0].empty()) return platform::kErrorFileNotFound;
  return platform::Spawn(request, out);
}

bool LooksLikeAddress(std::string_view file) {
  return file.find("://") != std::string_view::npos || file.starts_with("mailto:");
}

std::string ShellTarget(std::string_view File) {
  return LooksLikeAddress(File) ? std::string(File) : NativePath(File);
}

}  // namespace

int StartProcess(std::string_view CmdLine, int Show, ProcessInformation& Info) {
  (void)Show;
  platform::Process process;
  const int rc = SpawnCommandLine(CmdLine, &process);
  if (rc != 0) return rc;
  auto handle = std::make_shared<ProcessHandle>();
  handle->Process = std::move(process);
  Info.ProcessId = static_cast<int>(handle->Process.pid());
  Info.Process = std::move(handle);
  return 0;
}

int StartProcessSimple(std::string_view CmdLine, int Show) {
  ProcessInformation info;
  const int rc = StartProcess(CmdLine, Show, info);
  if (rc == 0) info.Process->Process.Detach();
  return rc;
}

int RunAndWait(std::string_view Cmd, int Show, int WaitMs, bool NoMessages) {
  (void)Show;
  platform::Process process;
  const int rc = SpawnCommandLine(Cmd, &process);
  if (rc != 0) return rc;
  // The end of the process ends the wait, whatever its exit code (even the "still active" 259).
  for (;;) {
    const bool ended = process.Wait(std::max(WaitMs, kMinPollMs));
    if (!NoMessages) platform::ProcessMessages();
    if (ended) break;
  }
  // The beep says the program ended with a readable exit code; one reaped elsewhere (its code
  // lost) still counts as ended, silently.
  if (process.ExitCodeKnown()) BeepDefault();
  return 0;
}

int RunAndWaitSimple(std::string_view Cmd, int Show) { return RunAndWait(Cmd, Show, 0, false); }

int ShellOpen(std::string_view File, std::string_view Dir, int Show) {
  (void)Show;
  return platform::ShellOpenProgram(ShellTarget(File), NativePath(Dir));
}

int ShellOpenDocument(std::string_view File, std::string_view Dir, int Show) {
  (void)Show;
  return platform::ShellOpenDocument(ShellTarget(File), NativePath(Dir));
}

std::string SystemErrorText(int Code) { return platform::SystemErrorText(Code); }

}  // namespace shared
