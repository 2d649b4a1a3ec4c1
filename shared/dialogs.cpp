/*
 * Shows message boxes and plays beeps. Each public function builds a style from flags and passes
 * it to ShowBox, which copies owner, caption and text into a platform request and returns the
 * platform's result. ShowInfo and ShowInfoPlain discard that result, AskYesNo compares it with
 * kIdYes, and MsgBox returns it unchanged.
 */
#include "shared/dialogs.h"

#include <string>

#include "platform/os/dialogs.h"
#include "platform/os/system_info.h"

namespace shared {
namespace {

constexpr std::uint32_t kBeepOk = 0;
constexpr std::uint32_t kBeepSimple = 65535;

// The one path every box of this library takes.
int ShowBox(platform::HWND owner, std::string_view text, std::string_view caption,
            std::uint32_t style) {
  platform::MessageBoxRequest box;
  box.caption = std::string(caption);
  box.text = std::string(text);
  box.style = style;
  box.owner = owner;
  return platform::MessageBox(box);
}

}  // namespace

void ShowInfo(platform::HWND Owner, std::string_view Text, bool Warning) {
  // Only the warning form beeps, and the same flag picks the exclamation icon over the asterisk.
  if (Warning) platform::MessageBeep(kBeepOk);
  const std::uint32_t icon = Warning ? platform::kMbIconExclamation : platform::kMbIconAsterisk;
  ShowBox(Owner, Text, kInfoCaption, platform::kMbOk | icon | platform::kMbTaskModal);
}

void ShowInfoPlain(platform::HWND Owner, std::string_view Text, bool Beep) {
  if (Beep) platform::MessageBeep(kBeepOk);
  // The icon is fixed here; Beep only decides whether the sound comes first.
  ShowBox(Owner, Text, kInfoCaption,
          platform::kMbOk | platform::kMbIconAsterisk | platform::kMbTaskModal);
}

bool AskYesNo(platform::HWND Owner, std::string_view Text, std::string_view Caption) {
  // Any returned value other than kIdYes counts as No.
  return ShowBox(Owner, Text, Caption,
                 platform::kMbYesNo | platform::kMbIconQuestion | platform::kMbTaskModal) ==
         platform::kIdYes;
}

int MsgBox(platform::HWND Owner, std::string_view Text, std::string_view Caption, int Type) {
  // The cast and mask keep the low 16 bits: Type 0x10024 gives style 0x0024, and Type -1 gives
  // 0xFFFF.
  return ShowBox(Owner, Text, Caption, static_cast<std::uint32_t>(Type) & 0xFFFF);
}

void BeepDefault() { platform::MessageBeep(kBeepSimple); }

}  // namespace shared
