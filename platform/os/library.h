// Libraries loaded by path, and the registration of a library that exports "DllRegisterServer"
// (a C function without arguments returning a 32-bit result, 0 for success).
#pragma once

#include <string>

#include "platform/core/status.h"

namespace platform {

// A library loaded from a path (dlopen, RTLD_NOW | RTLD_LOCAL), unloaded on every path.
class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // Unloads the one held and loads path; false with Error() saying why.
  [[nodiscard]] bool Load(const std::string& path);
  // The address of an export; nullptr when there is none or nothing is loaded.
  void* Symbol(const char* name) const;
  void Close();
  bool Loaded() const { return handle_ != nullptr; }
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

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
