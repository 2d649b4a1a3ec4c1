// A library with the registration export, for the registration tests: it records its class and
// its own path in the class registry of the process that loads it, and returns
// PAVRIX_TESTLIB_RESULT when that is set. It links nothing of ours (so that nothing keeps it
// loaded after dlclose); the registry write is the host's, found at run time.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int Anchor = 0;
using WriteFn = int (*)(const char* key, const char* value);

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t DllRegisterServer() {
  auto write = reinterpret_cast<WriteFn>(dlsym(RTLD_DEFAULT, "pavrix_testlib_write_class"));
  if (write == nullptr) return 2;
  Dl_info info{};
  const char* self = dladdr(&Anchor, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
  const char* key = "CLSID\\{5A1C0DE0-0000-4000-8000-00000000C0DE}";
  char server_key[128];
  std::strcpy(server_key, key);
  std::strcat(server_key, "\\InprocServer32");
  if (write(key, "Pavrix test control") != 0 || write(server_key, self) != 0) return 1;
  const char* result = std::getenv("PAVRIX_TESTLIB_RESULT");
  return result != nullptr ? static_cast<std::int32_t>(std::atoi(result)) : 0;
}
