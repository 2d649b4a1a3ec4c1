// A stand-in for the product's client control, for tests and the demo: a library whose
// registration entry points record its class in the class registry. Its methods come later.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "platform/os/registry.h"

namespace {

constexpr const char* kClassKey = "CLSID\\{26832664-F5C5-11D6-9FA2-0040332DD3CE}";
constexpr const char* kClassName = "Parvenkom ApiX Control";

std::string OwnPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnPath), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t DllRegisterServer() {
  using platform::RegistryRoot;
  const std::string path = OwnPath();
  if (path.empty()) return 1;
  if (!platform::RegistryWriteString(RegistryRoot::kClassesRoot, kClassKey, "", kClassName).ok()) {
    return 2;
  }
  const std::string server = std::string(kClassKey) + "\\InprocServer32";
  if (!platform::RegistryWriteString(RegistryRoot::kClassesRoot, server, "", path).ok()) return 3;
  return 0;
}

__attribute__((visibility("default"))) std::int32_t DllUnregisterServer() {
  const platform::Status st = platform::RegistryDeleteKey(platform::RegistryRoot::kClassesRoot, kClassKey);
  return st.ok() || st.code() == platform::kErrorFileNotFound ? 0 : 1;
}

}  // extern "C"
