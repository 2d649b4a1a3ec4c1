/*
 * Thin wrappers over the platform's library and registry calls. A failed read becomes an empty
 * string, and a library is registered only when its class is not already registered.
 */
#include "shared/com_helpers.h"

#include "platform/os/library.h"

namespace shared {

bool RegisterServer(std::string_view File) {
  return platform::RegisterLibrary(std::string(File)).ok();
}

std::string ReadRegString(RegistryRoot Root, std::string_view Key, std::string_view Name) {
  return platform::RegistryReadString(Root, Key, Name).value_or("");
}

bool IsClassRegistered(std::string_view ClassId) { return platform::ClassRegistered(ClassId); }

bool EnsureServerRegistered(std::string_view ClassId, std::string_view File) {
  return IsClassRegistered(ClassId) || RegisterServer(File);
}

}  // namespace shared
