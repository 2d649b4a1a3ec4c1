// Registration of a library that exports "DllRegisterServer" (a C function without arguments
// returning a 32-bit result, 0 for success).
#pragma once

#include <string>

#include "platform/core/status.h"

namespace platform {

// The path a library name is loaded from: blanks around it are trimmed, backslashes become "/";
// an absolute path stays as it is; anything else is taken in the application folder (never the
// library search path), its last part found without regard to case.
std::string ResolveLibraryPath(const std::string& name);

// dlopen of ResolveLibraryPath(name), dlsym("DllRegisterServer"), call, dlclose on every path.
// Errors: the library cannot be loaded (kErrorModNotFound, 126, or kErrorFileNotFound when the
// file is missing), no such export (kErrorProcNotFound, 127), the call's own non-zero result.
[[nodiscard]] Status RegisterLibrary(const std::string& name);

// True while a library at that path is loaded in this process (RTLD_NOLOAD), for tests.
bool LibraryLoaded(const std::string& path);

}  // namespace platform
