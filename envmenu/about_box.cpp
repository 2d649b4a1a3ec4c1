/*
 * Each time the about box activates, it fills in the version text from the program's file. When
 * the address is clicked, the box opens it through the shell.
 */
#include "envmenu/about_box.h"

#include <utility>

#include "envmenu/menu_window.h"
#include "shared/file_version.h"
#include "shared/process_helpers.h"

namespace envmenu {

TfrSobre::TfrSobre(std::string ExePath) : lbUrlQel(kMakerUrl), ExePath_(std::move(ExePath)) {}

void TfrSobre::FormActivate() { lbVersao = shared::VersionText(ExePath_); }

void TfrSobre::lbUrlQelClick() {
  (void)shared::ShellOpenDocument(lbUrlQel, "", shared::kShowNormal);
}

}  // namespace envmenu
