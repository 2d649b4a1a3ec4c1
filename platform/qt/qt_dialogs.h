// Qt 6 message boxes and input boxes behind the platform's dialog interface, and the beep.
// Boxes are shown on the thread of the QApplication; a call from another thread waits for it.
#pragma once

#include <memory>

#include "platform/os/dialogs.h"

namespace platform {

// The back end itself (a QApplication must exist while it shows boxes).
std::unique_ptr<platform::DialogBackend> MakeQtDialogBackend();

// Installs the Qt boxes as the platform's dialog back end and the application's beep as its beep
// handler. Call after the QApplication is created; RemoveQtDialogs before it goes.
void InstallQtDialogs();
void RemoveQtDialogs();

}  // namespace platform
