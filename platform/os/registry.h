// The class registry: a file-backed tree of keys with named text values, one file per root under
// $PAVRIX_PLATFORM_DIR/registry/. Key paths use "\" between their parts; key and value names match
// without regard to case; the value named "" is the key's default value. Every change rewrites the
// root's file atomically under an exclusive lock, so several processes may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"

namespace platform {

enum class RegistryRoot {
  kClassesRoot,
  kCurrentUser,
  kLocalMachine,
  kUsers,
};

// "HKEY_CLASSES_ROOT" ... ; the file name of the root is this name + ".reg".
std::string RegistryRootName(RegistryRoot root);

// The text value, or nullopt when the key or the value does not exist.
std::optional<std::string> RegistryReadString(RegistryRoot root, std::string_view key,
                                              std::string_view name);
// Creates the key (and its parents) when missing.
[[nodiscard]] Status RegistryWriteString(RegistryRoot root, std::string_view key,
                                         std::string_view name, std::string_view value);
[[nodiscard]] Status RegistryCreateKey(RegistryRoot root, std::string_view key);
// Deletes the key, its values and every key below it. A missing key is kErrorFileNotFound.
[[nodiscard]] Status RegistryDeleteKey(RegistryRoot root, std::string_view key);
[[nodiscard]] Status RegistryDeleteValue(RegistryRoot root, std::string_view key,
                                         std::string_view name);
bool RegistryKeyExists(RegistryRoot root, std::string_view key);
// The names of the keys directly below key, in the order they were created.
std::vector<std::string> RegistrySubKeys(RegistryRoot root, std::string_view key);

// Whether this process can read the root: the failure names the root's file and the account
// of the process when it cannot (a root nobody wrote yet is readable, and empty).
[[nodiscard]] Status RegistryCheckReadable(RegistryRoot root);

// A class id in its braced form: "{...}" as given, or with braces added; upper-cased.
std::string BracedClassId(std::string_view class_id);
// True when the default value of HKEY_CLASSES_ROOT\CLSID\{class id} exists and is not empty.
bool ClassRegistered(std::string_view class_id);

}  // namespace platform
