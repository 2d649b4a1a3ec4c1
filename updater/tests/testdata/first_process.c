/* Stands in for the first process of a self-update, so that a test decides when it ends: run from
   the installed updater's file, it starts argv[1] with argv[1...] as its arguments (the relaunched
   copy, as the updater starts it) and ends once its standard input is closed. */
#include <errno.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  pid_t copy;
  char c;
  if (argc < 2) return 2;
  if (posix_spawn(&copy, argv[1], NULL, NULL, argv + 1, environ) != 0) return 3;
  for (;;) {
    const ssize_t n = read(0, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  return 0;
}
