// Message boxes and beeps. All boxes go through one path (the platform's dialog back end); the
// style and result values are the family's (Windows) message-box values.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/core/window.h"

namespace shared {

// Caption of every information box of the family.
inline constexpr std::string_view kInfoCaption = "Atenção";

// Warning: default beep, then a task-modal box with the warning icon; otherwise the same box with
// the information icon and no sound. Caption "Atenção"; Owner may be kNoWindow.
void ShowInfo(platform::HWND Owner, std::string_view Text, bool Warning);
// The environment menu's form: always the information icon; Beep only adds the sound.
void ShowInfoPlain(platform::HWND Owner, std::string_view Text, bool Beep);
// A task-modal question with Yes and No; true for Yes.
bool AskYesNo(platform::HWND Owner, std::string_view Text, std::string_view Caption);
// The system's message box with the low 16 bits of Type as its style; the pressed button's id
// (1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No).
int MsgBox(platform::HWND Owner, std::string_view Text, std::string_view Caption, int Type);
// A message beep of type 65535.
void BeepDefault();

}  // namespace shared
