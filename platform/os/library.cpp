/*
 * Wraps dlopen, dlsym and dlclose, reached through Sys(), in LoadedLibrary, and resolves library
 * names against the application folder. RegisterLibrary runs the steps in order: resolve, require
 * an absolute and existing path, load, look up "DllRegisterServer", call it. Each failing step
 * gives its own Status code. The LoadedLibrary is a local, so its destructor closes the handle on
 * every return.
 */
#include "platform/os/library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>

#include "platform/os/files.h"
#include "platform/os/ini.h"
#include "platform/os/os_util.h"
#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

using RegisterFn = std::int32_t (*)();

}  // namespace

LoadedLibrary::~LoadedLibrary() { Close(); }

bool LoadedLibrary::Load(const std::string& path) {
  // Closing first means a second Load on the same object does not keep the earlier handle open.
  Close();
  // dlerror's text belongs to the thread; read it at once.
  (void)dlerror();
  // RTLD_NOW resolves every undefined symbol here, so a library with missing dependencies fails to
  // load instead of failing at its first call.
  handle_ = Sys().dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ != nullptr) return true;
  const char* why = dlerror();
  // Gives a message even when dlerror returns nothing.
  error_ = why != nullptr ? why : "cannot load " + path;
  return false;
}

void* LoadedLibrary::Symbol(const char* name) const {
  return handle_ != nullptr ? Sys().dlsym(handle_, name) : nullptr;
}

void LoadedLibrary::Close() {
  if (handle_ != nullptr) (void)Sys().dlclose(handle_);
  handle_ = nullptr;
}

std::string ResolveLibraryPath(const std::string& name) {
  std::string path = ToNativePath(detail::TrimBlanks(name));
  if (path.empty() || IsAbsolutePath(path)) return path;
  std::string full = AppFolder() + "/" + path;
  // The "/" inserted just before always exists, so the split is safe. With AppFolder() as
  // "/opt/app", "libs\Foo.so" becomes "/opt/app/libs" and "Foo.so" for ResolveFixedName.
  std::size_t slash = full.find_last_of('/');
  return ResolveFixedName(full.substr(0, slash), full.substr(slash + 1));
}

Status RegisterLibrary(const std::string& name) {
  std::string path = ResolveLibraryPath(name);
  if (path.empty()) return Status(kErrorInvalidName, "register library: empty name");
  // dlopen searches the library path only for names without "/"; ours always hold one.
  if (!IsAbsolutePath(path))
    return Status(kErrorInvalidName, "register library " + path + ": not an absolute path");
  // Checked before dlopen so a missing file gets a file-not-found code rather than
  // kErrorModNotFound.
  if (!EntryExists(path))
    return Status(WinErrorForPath(ENOENT, path), "register library " + path + ": no such file");
  LoadedLibrary lib;
  if (!lib.Load(path))
    return Status(kErrorModNotFound, "register library " + path + ": " + lib.Error());
  void* sym = lib.Symbol("DllRegisterServer");
  if (sym == nullptr)
    return Status(kErrorProcNotFound, "register library " + path + ": no DllRegisterServer");
  auto fn = reinterpret_cast<RegisterFn>(sym);
  std::int32_t rc = fn();
  if (rc != 0) {
    // The export's own non-zero result becomes the Status code unchanged.
    return Status(static_cast<int>(rc), "register library " + path +
                                            ": DllRegisterServer returned " + std::to_string(rc));
  }
  return Status::Ok();
}

bool LibraryLoaded(const std::string& path) {
  // RTLD_NOLOAD returns a handle only for a library already loaded, and that handle counts as a
  // reference, so it is closed again at once.
  void* h = Sys().dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  (void)Sys().dlclose(h);
  return true;
}

}  // namespace platform
