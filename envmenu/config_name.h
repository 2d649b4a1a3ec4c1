// Names of environments: the test that creation and renaming share, and the names of copies.
#pragma once

#include <string>
#include <string_view>

namespace envmenu {

enum class NameCheck {
  kEmpty,    // nothing typed: the command ends
  kInvalid,  // a character a file name or the client's command line cannot carry
  kExists,   // a file of that name is there already (names match without regard to case)
  kAccepted,
};

inline constexpr std::string_view kInvalidNameText =
    "Nome inválido! Informe nome válido para arquivo.";
inline constexpr std::string_view kExistingNameText =
    "Já existe configuração com este nome! Por favor, informe nome diferente.";

// The answer of a name box without leading and trailing blanks and control characters.
std::string TrimName(std::string_view Answer);

// ConfigsDir + "/" + Name + ".ini".
std::string CandidatePath(std::string_view ConfigsDir, std::string_view Name);

// True when a file of that name (any case) exists in its folder.
bool FileExistsNoCase(const std::string& Path);

// The test of a trimmed name against its candidate path. Refused: . : \ / | * ? < > and, because
// the name goes into the client's command line, a double quote or a control character.
NameCheck CheckConfigName(std::string_view Name, const std::string& Candidate);

// The first free copy name: Folder + "/" + Base + "(Copia k)." + Ext for k = 1, 2, ...
std::string CopyTargetName(std::string_view Folder, std::string_view Base, std::string_view Ext);

}  // namespace envmenu
