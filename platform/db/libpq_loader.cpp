#include "platform/db/libpq_loader.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "platform/db/error.h"

namespace platform::db {
namespace detail {

Libpq LoadLibpq(const char* library) {
  // dlerror's text belongs to the thread and the next dl call replaces it: read it at once.
  auto failure = [library](const std::string& fallback) {
    const char* why = dlerror();
    return DbError(std::string("PostgreSQL client library ") + library +
                   " not available: " + (why != nullptr ? why : fallback));
  };
  (void)dlerror();
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw failure("cannot load it");

  Libpq table;
  const char* missing = nullptr;
  auto bind = [&](auto& pointer, const char* name) {
    if (missing != nullptr) return;
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) missing = name;
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(symbol);
  };
#define PAVRIX_LIBPQ_BIND(name) bind(table.name, #name);
  PAVRIX_LIBPQ_FUNCTIONS(PAVRIX_LIBPQ_BIND)
#undef PAVRIX_LIBPQ_BIND
  if (missing != nullptr) {
    DbError error = failure(std::string("no function ") + missing);
    dlclose(handle);
    throw error;
  }
  return table;
}

}  // namespace detail

const Libpq& LoadedLibpq() {
  // A throwing initialiser leaves the static unset, so the next connection tries again.
  static const Libpq table = detail::LoadLibpq("libpq.so.5");
  return table;
}

}  // namespace platform::db
