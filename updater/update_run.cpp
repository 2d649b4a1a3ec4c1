// The update run, in the order of its steps: arguments checked, the user asked to close the
// programs, the file loop (self-update, in-use question, replacement), the post-update script,
// the closing box for files left unreplaced, and the start of the program to run.
#include "updater/update_run.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/crash_point.h"
#include "platform/core/text.h"
#include "platform/core/window.h"
#include "platform/os/beneath.h"
#include "platform/os/dialogs.h"
#include "platform/os/files.h"
#include "platform/os/find.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"
#include "platform/os/system_info.h"
#include "shared/dialogs.h"
#include "shared/file_helpers.h"
#include "shared/path_helpers.h"
#include "shared/process_helpers.h"
#include "shared/text_helpers.h"
#include "updater/command_line.h"
#include "updater/file_replace.h"

namespace updater {
namespace {

constexpr int kIconInformation = platform::kMbIconAsterisk;
constexpr int kIconWarning = platform::kMbIconExclamation;
// How long the relaunched copy lets the first process end before its own file counts as in use.
constexpr std::chrono::milliseconds kRelauncherGrace{5000};
constexpr auto kOwnFilePoll = std::chrono::milliseconds(20);

CopyFileFn g_marker_copy = nullptr;
ShellOpenFn g_script_open = nullptr;

// The marker's copy is staged and takes its name only once the script has been started, so that
// a run ended in between leaves no marker and the next run starts the script again. The test seam
// writes dst itself.
int StageMarker(const std::string& src, const std::string& dst, platform::StagedFile* staged) {
  if (g_marker_copy != nullptr) return g_marker_copy(src, dst);
  return staged->Stage(shared::NativePath(src), shared::NativePath(dst), /*may_link=*/false).code();
}

int OpenScript(const std::string& file, std::string_view dir, int show) {
  platform::CrashPoint("start", file);
  return g_script_open != nullptr ? g_script_open(file, dir, show)
                                  : shared::ShellOpen(file, dir, show);
}

// The system's text for code without the line end it carries.
std::string SystemText(int code) {
  std::string text = shared::SystemErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string ErrorText(const platform::Status& st) {
  std::string text = SystemText(st.code());
  return text.empty() ? st.message() : text;
}

// A name listed from a folder that would reach another folder once taken into a path.
bool NameIsAPath(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of("/\\") != std::string_view::npos;
}

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.append(1, '"').append(s).append(1, '"');
  return out;
}

// The updater's own file among the new ones; our executables carry no extension.
bool IsUpdaterName(std::string_view name) {
  const std::string upper = platform::UpperText(name);
  return upper == "PAVRIXUG.EXE" || upper == "PAVRIXUG";
}

// An absolute, normalised folder without a trailing separator ("" stays "").
std::string NormalFolder(std::string_view folder) {
  if (folder.empty()) return "";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(shared::NativePath(folder), ec);
  if (ec) p = shared::NativePath(folder);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool SameFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// A fixed name of the product, found in folder without regard to case; the name as spelt when
// there is none.
std::string FixedNameIn(const std::string& folder, std::string_view name) {
  std::vector<platform::FoundEntry> found;
  if (platform::FindEntries(folder, name, platform::FindKind::kFiles, &found).ok() &&
      !found.empty()) {
    return shared::AddTrailingBackslash(folder) + found.front().name;
  }
  return shared::AddTrailingBackslash(folder) + std::string(name);
}

int StartDetached(std::vector<std::string> argv) {
  platform::CrashPoint("start", argv.front());
  platform::SpawnRequest request;
  request.argv = std::move(argv);
  return platform::SpawnDetached(request);
}

struct NotReplaced {
  std::string path;
  std::string reason;
};

// An installed file whose permission bits are not those of its new file (see InstalledMode).
struct ModeDropped {
  std::string path;
  mode_t from = 0;
  mode_t to = 0;
};

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// The folder of new files, refused when a link on the way is one another account could have
// made or changed (the rules of a walk beneath the root folder); its files are read through it.
platform::Status OpenNewFilesFolder(const std::string& path, platform::CheckedFolder* out) {
  platform::CheckedFolder root, walked;
  platform::Status s = platform::CheckedFolder::Open("/", &root);
  if (s.ok()) s = root.OpenFolder(path.substr(1), &walked);
  if (!s.ok()) return s;
  // Opened once more as the configured folder, whose owner may own the files in it.
  s = platform::CheckedFolder::Open(path, out);
  if (!s.ok()) return s;
  struct stat a {
  }, b{};
  if (platform::Sys().fstat(walked.fd(), &a) != 0 || platform::Sys().fstat(out->fd(), &b) != 0 ||
      a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    *out = platform::CheckedFolder();
    return platform::Status(platform::kErrorAccessDenied, path + ": replaced while it was opened");
  }
  return platform::Status::Ok();
}

class UpdateRun {
 public:
  explicit UpdateRun(UpdaterCommandLine cmd)
      : cmd_(std::move(cmd)),
        source_(NormalFolder(cmd_.SourceDir)),
        target_(NormalFolder(cmd_.TargetDir)) {
    if (cmd_.SelfUpdate) relauncher_ = platform::ParentProcess::Open();
  }

  int Execute();

 private:
  std::vector<std::string> ArgumentProblems(bool* program_ok) const;
  bool FileLoop();
  bool RelaunchCopy(const std::string& target_path, const std::string& name);
  bool WaitUntilFree(const std::string& target_path, const std::string& name);
  void ReplaceOne(const std::string& name);
  void PostUpdateScript();
  void ReportClosing();
  void StartProgram();
  void Skip(const std::vector<platform::BeneathEntry>& found, std::size_t from, std::string reason);

  std::string TargetPathOf(std::string_view name) const {
    return shared::AddTrailingBackslash(target_) + std::string(name);
  }

  UpdaterCommandLine cmd_;
  std::string source_;
  std::string target_;
  std::string stamp_;
  bool relaunched_ = false;
  platform::CheckedFolder new_files_;
  std::vector<NotReplaced> not_replaced_;
  std::vector<ModeDropped> mode_dropped_;
  // The copy's: the process that relaunched it, held from the start, before it can have ended.
  std::optional<platform::ParentProcess> relauncher_;
};

std::vector<std::string> UpdateRun::ArgumentProblems(bool* program_ok) const {
  std::vector<std::string> problems;
  if (source_.empty()) problems.push_back("A pasta dos arquivos novos não foi informada.");
  if (target_.empty()) problems.push_back("A pasta a atualizar não foi informada.");
  if (!source_.empty() && !target_.empty() && SameFolder(source_, target_)) {
    problems.push_back("A pasta dos arquivos novos " + Quoted(source_) +
                       " é a própria pasta a atualizar.");
  }
  *program_ok = cmd_.ProgramToRun.empty() || !shared::FolderOf(cmd_.ProgramToRun).empty();
  if (!*program_ok) {
    problems.push_back("O programa " + Quoted(cmd_.ProgramToRun) +
                       " não foi informado com a sua pasta e não será executado.");
  }
  return problems;
}

int UpdateRun::Execute() {
  bool program_ok = true;
  const std::vector<std::string> problems = ArgumentProblems(&program_ok);
  if (!problems.empty()) {
    std::string text = "Atualização não realizada.";
    for (const std::string& p : problems) text += "\n" + p;
    InfoMessage(text, kIconWarning);
    if (program_ok) StartProgram();
    return 0;
  }
  if (const platform::Status opened = OpenNewFilesFolder(source_, &new_files_);
      opened.code() == platform::kErrorAccessDenied) {
    InfoMessage("Atualização não realizada.\nA pasta dos arquivos novos " + Quoted(source_) +
                    " foi recusada: " + opened.message(),
                kIconWarning);
    StartProgram();
    return 0;
  }

  InfoMessage("Caso exista algum programa do sistema " + ProductWord(cmd_.ProgramToRun) +
                  " carregado neste momento, " +
                  "queira por favor encerrá-lo, para que seja possível concluir as atualizações.",
              kIconInformation);
  if (!shared::FileExistsPlain(target_)) (void)shared::MakeDirPath(target_);
  stamp_ = FormatStamp(platform::CurrentClock().Now());

  std::optional<std::string> error;
  try {
    if (FileLoop()) PostUpdateScript();
  } catch (const std::exception& e) {
    error = e.what();
  }
  ReportClosing();
  // The relaunched copy starts the program when it has finished the update.
  if (!relaunched_) StartProgram();
  if (error) {
    shared::MsgBox(platform::kNoWindow, *error, kAppTitle, platform::kMbOk | platform::kMbIconHand);
    return 1;
  }
  return 0;
}

// True when the post-update script is to follow.
bool UpdateRun::FileLoop() {
  // What an interrupted run left half-copied goes first; its new files are still in the source.
  platform::RemoveLeftoverTempFiles(target_);
  std::vector<platform::BeneathEntry> listed, found;
  if (!new_files_.is_open() || !new_files_.List("", &listed).ok()) return true;
  for (platform::BeneathEntry& e : listed) {
    if (e.kind == platform::BeneathEntry::Kind::kFolder) continue;  // no sub-folders
    found.push_back(std::move(e));
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::string& name = found[i].name;
    const std::string target_path = TargetPathOf(name);
    if (NameIsAPath(name)) {
      not_replaced_.push_back({target_path, SystemText(platform::kErrorInvalidName)});
      continue;
    }
    // A link, a FIFO, a socket or a device: never opened, so never waited on.
    if (found[i].kind != platform::BeneathEntry::Kind::kFile) {
      not_replaced_.push_back({target_path, "não é um arquivo comum"});
      continue;
    }
    if (IsUpdaterName(name) && !cmd_.SelfUpdate && shared::FileExistsPlain(target_path)) {
      relaunched_ = RelaunchCopy(target_path, name);
      if (!relaunched_) Skip(found, i, "não processado");
      return false;
    }
    if (!WaitUntilFree(target_path, name)) {
      Skip(found, i, "atualização interrompida");
      return false;
    }
    ReplaceOne(name);
  }
  return true;
}

bool UpdateRun::RelaunchCopy(const std::string& target_path, const std::string& name) {
  const std::string copy_path = shared::AddTrailingBackslash(target_) + "Old_" + name;
  if (shared::CopyFileErr(target_path, copy_path) != 0) {
    InfoMessage("Não conseguiu fazer cópia de " + Quoted(target_path) + " para " +
                    Quoted(copy_path) + ", para conseguir atualizar a si próprio.",
                kIconInformation);
    return false;
  }
  std::vector<std::string> argv = {copy_path, std::string(kSelfUpdateSwitch), source_, target_,
                                   cmd_.ProgramToRun};
  argv.insert(argv.end(), cmd_.Arguments.begin(), cmd_.Arguments.end());
  const int r = StartDetached(std::move(argv));
  if (r != 0) {
    InfoMessage("Não conseguiu executar programa " + Quoted(copy_path) +
                    ", para conseguir atualizar a si próprio (" +
                    Quoted(shared::SystemErrorText(r)) + ")",
                kIconInformation);
    return false;
  }
  return true;
}

// False when the user chose to abort.
bool UpdateRun::WaitUntilFree(const std::string& target_path, const std::string& name) {
  // The entry itself: a name with "*" or "?" is a plain file name here.
  if (!platform::EntryExists(shared::NativePath(target_path))) return true;
  // The process that relaunched us runs from this file until it has ended, and it does not wait
  // for us: it is given a few seconds to end first.
  if (cmd_.SelfUpdate && IsUpdaterName(name)) {
    const auto deadline = std::chrono::steady_clock::now() + kRelauncherGrace;
    if (relauncher_ && relauncher_->RunsFrom(shared::NativePath(target_path))) {
      (void)relauncher_->WaitForEnd(static_cast<int>(kRelauncherGrace.count()));
    }
    // The system may let go of an ended program's file a moment after the end itself.
    while (FileIsLocked(target_path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kOwnFilePoll);
    }
  }
  while (FileIsLocked(target_path)) {
    const int answer = shared::MsgBox(
        platform::kNoWindow,
        "Arquivo " + target_path +
            " é protegido contra alteração ou está sendo utilizado por outro processo. Encerre "
            "todos os programa para que esta atualização possa ser concluída. Ou proceda esta "
            "atualização utilizando um usuário com perfil de administrador nesta máquina",
        kInUseCaption, platform::kMbAbortRetryIgnore);
    if (answer == platform::kIdRetry) continue;
    return answer == platform::kIdIgnore;
  }
  return true;
}

void UpdateRun::ReplaceOne(const std::string& name) {
  const std::string target_path = TargetPathOf(name);
  const std::string backup_path =
      shared::UniqueFileName(shared::AddTrailingBackslash(target_) + "Old_" + stamp_ + "_" + name);
  const ReplaceResult r = ReplaceInstalledFile(new_files_, name, target_path, backup_path);
  if (r.moved && r.installed_mode != r.source_mode) {
    mode_dropped_.push_back({target_path, r.source_mode, r.installed_mode});
  }
  if (r.failure.ok()) return;
  std::string reason =
      r.refused ? "arquivo novo recusado: " + r.failure.message() : ErrorText(r.failure);
  if (r.moved) reason = "já substituído, mas o arquivo novo não pôde ser removido: " + reason;
  not_replaced_.push_back({target_path, reason});
}

void UpdateRun::Skip(const std::vector<platform::BeneathEntry>& found, std::size_t from,
                     std::string reason) {
  for (std::size_t i = from; i < found.size(); ++i) {
    not_replaced_.push_back({TargetPathOf(found[i].name), reason});
  }
}

void UpdateRun::PostUpdateScript() {
  // The script runs only from beside a program named by its absolute path.
  const std::string program = shared::NativePath(cmd_.ProgramToRun);
  if (program.empty() || !platform::IsAbsolutePath(program)) return;
  const std::string folder = shared::FolderOf(program);
  const std::string bat_path = FixedNameIn(folder, kScriptName);
  const std::string ctl_path = ControlFileName(bat_path);
  if (shared::FileExistsPlain(ctl_path)) return;

  platform::RemoveLeftoverTempFiles(folder);
  platform::StagedFile marker;
  const int c = StageMarker(bat_path, ctl_path, &marker);
  if (c != 0) {
    InfoMessage("Não gerou arquivo de controle " + Quoted(ctl_path) +
                    ". Erro FileCopy=" + std::to_string(c),
                kIconInformation);
    (void)platform::DeleteFile(ctl_path);
    return;
  }
  const int b = OpenScript(bat_path, folder, shared::kShowHide);
  if (b <= 32) {
    InfoMessage(std::to_string(b) + "-Não conseguiu executar comando " + Quoted(bat_path) +
                    " após concluir atualização do sistema.",
                kIconInformation);
    marker.Discard();
    (void)platform::DeleteFile(ctl_path);
    return;
  }
  if (!marker.staged()) return;
  const platform::Status published = marker.PublishReplacing();
  if (!published.ok()) {
    InfoMessage("Não gerou arquivo de controle " + Quoted(ctl_path) +
                    ". Erro FileCopy=" + std::to_string(published.code()),
                kIconInformation);
  }
}

void UpdateRun::ReportClosing() {
  if (not_replaced_.empty() && mode_dropped_.empty()) return;
  std::string text;
  if (!not_replaced_.empty()) {
    text =
        "Atualização incompleta. Os arquivos abaixo não foram substituídos; os "
        "arquivos novos continuam em " +
        Quoted(source_) + ":";
    for (const NotReplaced& n : not_replaced_) text += "\n" + n.path + " (" + n.reason + ")";
    text += "\n";
  } else {
    text = "Atualização concluída. ";
  }
  if (!mode_dropped_.empty()) {
    text +=
        "Os arquivos abaixo foram instalados sem os bits set-user-id e set-group-id e sem "
        "permissão de escrita para o grupo e para os outros, que tinham em " +
        Quoted(source_) + ":";
    for (const ModeDropped& m : mode_dropped_) {
      text += "\n" + m.path + " (modo " + OctalMode(m.from) + " instalado como " + OctalMode(m.to) +
              ")";
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  InfoMessage(text, kIconWarning);
}

void UpdateRun::StartProgram() {
  if (cmd_.ProgramToRun.empty()) return;
  std::vector<std::string> argv = {cmd_.ProgramToRun};
  argv.insert(argv.end(), cmd_.Arguments.begin(), cmd_.Arguments.end());
  if (StartDetached(std::move(argv)) != 0) {
    InfoMessage("Não conseguiu executar programa " + Quoted(cmd_.ProgramToRun) +
                    " após concluir atualização do sistema.",
                kIconInformation);
  }
}

}  // namespace

void InfoMessage(std::string_view Text, int Type) {
  platform::MessageBeep(static_cast<std::uint32_t>(Type));
  shared::MsgBox(platform::kNoWindow, Text, shared::kInfoCaption, Type | platform::kMbTaskModal);
}

CopyFileFn SetMarkerCopyForTesting(CopyFileFn fn) {
  CopyFileFn old = g_marker_copy;
  g_marker_copy = fn;
  return old;
}

ShellOpenFn SetScriptOpenForTesting(ShellOpenFn fn) {
  ShellOpenFn old = g_script_open;
  g_script_open = fn;
  return old;
}

int UpdaterMain(const std::vector<std::string>& args) {
  UpdateRun run(ParseUpdaterCommandLine(args));
  return run.Execute();
}

}  // namespace updater
