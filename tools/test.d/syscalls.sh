# Sourced by tools/test.sh: the system calls that open, read, write, close, remove, rename and
# flush files, and those on folder watches, libraries and signals, are made in platform/ only,
# through its table (platform/os/sys_calls.h), so that a test can inject a fault into any of them
# and each quirk (EINTR, short writes) is handled once; so are those that lock files and make,
# remove or change the mode of folders and files. Fails naming every product file outside
# platform/ that calls one directly. Tests may: the sources of test targets (as the CMake files
# declare them) and what lies in tests/ folders; so may fuzz targets and stand-ins of what lies
# outside the system.

# The sources of the test targets, as the CMake files declare them: pavrix_add_test(...) and the
# executables named *_tests, one path (from the top) a line.
syscalls_test_sources() {
  local top=$1 cm
  git -C "$top" ls-files 'CMakeLists.txt' '*/CMakeLists.txt' | while read -r cm; do
    awk -v dir="$(dirname "$cm")" '
      {
        line = $0
        sub(/#.*/, "", line)
        if (!inside && match(line, /(pavrix_add_test|add_executable)[[:space:]]*\([[:space:]]*[[:alnum:]_]+/)) {
          call = substr(line, RSTART, RLENGTH)
          if (call ~ /^pavrix_add_test/ || call ~ /_tests$/) {
            inside = 1
            line = substr(line, RSTART + RLENGTH)
          }
        }
        if (!inside) next
        end = index(line, ")")
        if (end) line = substr(line, 1, end - 1)
        n = split(line, tok, /[[:space:]]+/)
        for (i = 1; i <= n; i++) {
          f = tok[i]
          if (f !~ /\.(cpp|cc|c|h)$/) continue
          if (sub(/^\$\{PROJECT_SOURCE_DIR\}\//, "", f) == 0) {
            sub(/^\$\{CMAKE_CURRENT_SOURCE_DIR\}\//, "", f)
            if (dir != ".") f = dir "/" f
          }
          print f
        }
        if (end) inside = 0
      }' "$top/$cm"
  done
}

syscalls_check() {
  local top=$1
  local calls='(^|[^[:alnum:]_])::(open|openat|read|write|pread|pwrite|close|unlink|unlinkat|rename|renameat2?|fsync|fdatasync)[[:space:]]*\('
  # Unqualified too (std::rename and the like), but not a method of the same name: these take a
  # descriptor or a path, so an empty argument list is no system call.
  local removing='(^|[^[:alnum:]_.>])(close|unlink|unlinkat|rename|renameat2?|fsync|fdatasync|flock|mkdir|mkdirat|rmdir|chmod|fchmod|fchmodat|fchown|chown|lchown)[[:space:]]*\([[:space:]]*[^)[:space:]]'
  local named='(^|[^[:alnum:]_.>])(inotify_init1?|inotify_add_watch|inotify_rm_watch|dlopen|dlsym|dlclose|sigaction)[[:space:]]*\('
  local files=() hits tests
  tests=$(syscalls_test_sources "$top")
  mapfile -t files < <(git -C "$top" ls-files '*.cpp' '*.h' '*.cc' '*.hpp' |
    grep -v -E '^platform/|(^|/)tests?/|^fuzz/|/standin_control/' | grep -v -x -F -e "$tests")
  [ ${#files[@]} -ne 0 ] || return 0
  hits=$(cd "$top" && grep -nE "$calls|$named|$removing" "${files[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
  if [ -n "$hits" ]; then
    echo "syscalls: product code outside platform/ calls the system directly (use platform/os):" >&2
    printf '%s\n' "$hits" | sed 's/^/  /' >&2
    return 1
  fi
  echo "syscalls: ${#files[@]} product files outside platform/ go through platform/os"
}
syscalls_check "$top" || exit 1
unset -f syscalls_check syscalls_test_sources
