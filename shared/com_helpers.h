// Registration of component libraries and the class registry.
#pragma once

#include <string>
#include <string_view>

#include "platform/os/registry.h"

namespace shared {

using RegistryRoot = platform::RegistryRoot;

// Loads the library File (blanks trimmed; a name without folder is taken in the application
// folder, never from the library search path), calls its "DllRegisterServer" and unloads it.
// True only when that call returns 0.
bool RegisterServer(std::string_view File);
// The text value Name of Key under Root (an empty Name reads the key's default value); "" when
// the key or value cannot be read. Never creates the key.
std::string ReadRegString(RegistryRoot Root, std::string_view Key, std::string_view Name);
// True when the default value of "CLSID\{...}" under the classes root is not empty. ClassId is
// the class identifier, with or without its braces.
bool IsClassRegistered(std::string_view ClassId);
// IsClassRegistered(ClassId), else RegisterServer(File).
bool EnsureServerRegistered(std::string_view ClassId, std::string_view File);

}  // namespace shared
