/* A library that records where it was registered from: the path it was loaded by is appended to
   the file named by UPDATER_REGISTER_LOG. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int DllRegisterServer(void) {
  const char* log = getenv("UPDATER_REGISTER_LOG");
  Dl_info info;
  FILE* f;
  if (log == NULL) return 0;
  if (dladdr((void*)&DllRegisterServer, &info) == 0 || info.dli_fname == NULL) return 1;
  f = fopen(log, "a");
  if (f == NULL) return 1;
  fprintf(f, "%s\n", info.dli_fname);
  fclose(f);
  return 0;
}
