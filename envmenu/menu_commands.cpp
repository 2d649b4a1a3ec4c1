// The environment commands of the window: create, rename, copy and delete.
#include "envmenu/config_list.h"
#include "envmenu/menu_window.h"
#include "platform/core/clock.h"
#include "platform/os/dialogs.h"
#include "platform/os/files.h"
#include "shared/dialogs.h"
#include "shared/file_helpers.h"
#include "shared/ini_helpers.h"
#include "shared/path_helpers.h"

namespace envmenu {

// True only when the name was refused and a message was shown. An empty name is not refused, so
// the caller can end the command.
bool TfrMenuAmbientes::InvalidConfigName(std::string_view Name, const std::string& Candidate) {
  switch (CheckConfigName(Name, Candidate)) {
    case NameCheck::kEmpty:
    case NameCheck::kAccepted:
      return false;
    case NameCheck::kInvalid:
      ShowMessage(kInvalidNameText);
      return true;
    case NameCheck::kExists:
      ShowMessage(kExistingNameText);
      return true;
  }
  // The four enum values all return above; any other value counts as refused.
  return true;
}

std::string TfrMenuAmbientes::AskConfigName(std::string_view Caption, std::string_view Prompt) {
  for (;;) {
    platform::InputBoxRequest box;
    box.caption = std::string(Caption);
    box.prompt = std::string(Prompt);
    // A cancelled box gives nullopt, which is read as an empty name; that ends the loop as kEmpty.
    const std::string name = TrimName(platform::InputBox(box).value_or(""));
    // The box is asked again only after a refusal message.
    if (!InvalidConfigName(name, CandidatePath(ConfigsDir_, name))) return name;
  }
}

void TfrMenuAmbientes::CreateConfiguration() {
  const std::string name = AskConfigName("Nova configuração", "Qual o nome para a configuração?");
  // An empty name ends the command before anything on disk is touched.
  if (name.empty()) return;
  (void)shared::ForceDirs(ConfigsDir_);
  // The result of ForceDirs is ignored; whether the folder exists afterwards decides if the file
  // is written.
  if (platform::FolderExists(shared::NativePath(ConfigsDir_))) {
    // The new ini is created by writing its creation stamp, the text that the Created column later
    // shows.
    const std::string file = CandidatePath(ConfigsDir_, name);
    (void)ReportFailure(
        shared::WriteIniString(shared::NativePath(file), kConfigSection, kCreatedKey,
                               StampText(platform::CurrentClock().Now())),
        "criar", file);
  } else {
    ShowMessage("Não conseguiu criar diretório " + ConfigsDir_);
  }
  // The list is rebuilt even after a failure, so it reflects the disk.
  RefreshList();
}

void TfrMenuAmbientes::RenameConfiguration() {
  // The default environment is never renamed, and renaming needs the selected row to be the
  // focused one.
  if (!SelectionFocused() || SelectionIsDefault()) return;
  const std::string from = lvAmbientes.Items[lvAmbientes.Selected].FilePath;
  const std::string name =
      AskConfigName("Renomear configuração", "Qual o novo nome para a configuração?");
  if (name.empty()) return;
  const std::string to = shared::NativePath(CandidatePath(ConfigsDir_, name));
  // Never over another file, even one that appeared after the name test; done only once the new
  // name would survive a power cut.
  platform::Status renamed = platform::MoveFileNoReplace(shared::NativePath(from), to);
  // The flush runs only after a successful move; a flush failure is reported under the same rename
  // message.
  if (renamed.ok()) renamed = platform::FlushFolderOf(to);
  (void)ReportFailure(renamed, "renomear", from);
  RefreshList();
}

void TfrMenuAmbientes::CopyConfiguration() {
  if (!SelectionFocused()) return;
  const ConfigItem& item = lvAmbientes.Items[lvAmbientes.Selected];
  // The default environment is copied into the Configs folder as "Padrao(Copia k)". A named one is
  // copied beside itself, keeping its base name and extension.
  const std::string source = item.IsDefault ? DefaultIni() : item.FilePath;
  const std::string ext = shared::ExtNoDot(source);
  const std::string target =
      item.IsDefault ? CopyTargetName(ConfigsDir_, "Padrao", ext)
                     : CopyTargetName(shared::FolderOf(source), shared::NameNoExt(source), ext);
  // The target was free a moment ago; a file that appears there meanwhile is not replaced.
  const platform::Status copied =
      platform::CopyFile(shared::NativePath(source), shared::NativePath(target), false);
  // On failure the list is left as it was.
  if (ReportFailure(copied, "copiar", source)) return;
  RefreshList();
}

void TfrMenuAmbientes::DeleteConfiguration() {
  if (!SelectionFocused() || SelectionIsDefault()) return;
  const int index = lvAmbientes.Selected;
  const ConfigItem item = lvAmbientes.Items[index];
  // The title of the question names the environment by its caption.
  const bool yes =
      shared::AskYesNo(platform::kNoWindow, "Deseja realmente excluir esta configuração? \r\r",
                       "Confirme Exclusão do Usuário \"" + item.Caption + "\"");
  if (yes && !ReportFailure(platform::DeleteFile(shared::NativePath(item.FilePath)), "excluir",
                            item.FilePath)) {
    // Only the deleted row is removed, without reading the folder again. The selection and focus
    // are then cleared.
    lvAmbientes.Items.erase(lvAmbientes.Items.begin() + index);
    SelectItem(-1, -1);
  }
  // The count text is updated whether or not the file was deleted. If one row is left, it becomes
  // selected.
  UpdateStatus();
}

}  // namespace envmenu
