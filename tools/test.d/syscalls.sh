# Sourced by tools/test.sh: the system calls that open, read, write, close, remove, rename and
# flush files, and those on folder watches, libraries and signals, are made in platform/ only,
# through its table (platform/os/sys_calls.h), so that a test can inject a fault into any of them
# and each quirk (EINTR, short writes) is handled once; so are those that lock files and make,
# remove or change the mode of folders and files. Fails naming every product file outside
# platform/ that calls one directly. Tests may: the sources of test targets (as the CMake files
# declare them) and what lies in tests/ folders; so may fuzz targets, benchmarks (bench/ folders,
# whose plain references are the system's own calls) and stand-ins of what lies outside the system.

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
    grep -v -E '^platform/|(^|/)tests?/|(^|/)bench/|^fuzz/|/standin_control/' | grep -v -x -F -e "$tests")
  [ ${#files[@]} -ne 0 ] || return 0
  hits=$(cd "$top" && grep -nE "$calls|$named|$removing" "${files[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
  if [ -n "$hits" ]; then
    echo "syscalls: product code outside platform/ calls the system directly (use platform/os):" >&2
    printf '%s\n' "$hits" | sed 's/^/  /' >&2
    return 1
  fi
  echo "syscalls: ${#files[@]} product files outside platform/ go through platform/os"
}
# Inside platform/ too, only the table itself calls the system for files and folders (the
# descriptor reads and writes of sockets and pipes aside): opens, names made, moved and removed,
# modes and owners, locks, flushes, the stat family and folder listings; nor do the std::filesystem
# calls that change files and folders go around it. Besides the test sources, the layer's test
# support may: the fault tables, the crash points (beneath the table, in core), the test service
# and its driver, and the benchmarks.
syscalls_platform_check() {
  local top=$1 files=() hits direct changed tests
  local changing='(std::filesystem|(^|[^[:alnum:]_:])fs)::(remove|remove_all|rename|create_directory|create_directories|create_directory_symlink|create_symlink|create_hard_link|copy|copy_file|copy_symlink|permissions|resize_file)[[:space:]]*\(|(std::filesystem|(^|[^[:alnum:]_:])fs)::last_write_time[[:space:]]*\([^,()]*(\([^()]*\))?[^,()]*,'
  local calls='(^|[^[:alnum:]_.>])(::)?(open|openat|openat2|unlink|unlinkat|rename|renameat2?|mkdir|mkdirat|rmdir|stat|lstat|fstat|fstatat|opendir|fdopendir|readlink|readlinkat|chmod|fchmod|fchmodat|chown|fchown|lchown|link|linkat|symlink|symlinkat|truncate|ftruncate|flock|fsync|fdatasync|mkfifo|mknod|access|faccessat)[[:space:]]*\([[:space:]]*[^)[:space:]]'
  tests=$(syscalls_test_sources "$top")
  mapfile -t files < <(git -C "$top" ls-files 'platform/*.cpp' 'platform/*.h' |
    grep -v -E '^platform/testing/|(^|/)tests?/|(^|/)bench/|^platform/os/sys_calls\.cpp$|^platform/os/test_faults\.|^platform/core/crash_point\.cpp$|^platform/service/(test_process|service_test_program)\.cpp$' |
    grep -v -x -F -e "$tests")
  [ ${#files[@]} -ne 0 ] || return 0
  direct=$(cd "$top" && grep -nE "$calls" "${files[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' |
    grep -vE '^[^:]+:[0-9]+:.*//.*[[:alpha:]]+ \(' | grep -v -E 'std::filesystem::|fs::')
  changed=$(cd "$top" && grep -nE "$changing" "${files[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
  hits=$(printf '%s\n%s\n' "$direct" "$changed" | sed '/^$/d')
  if [ -n "$hits" ]; then
    echo "syscalls: platform code outside platform/os/sys_calls.cpp changes files directly or through std::filesystem (use Sys()):" >&2
    printf '%s\n' "$hits" | sed 's/^/  /' >&2
    return 1
  fi
  echo "syscalls: ${#files[@]} platform files reach files and folders through the table"
}
syscalls_check "$top" || exit 1
syscalls_platform_check "$top" || exit 1
unset -f syscalls_check syscalls_platform_check syscalls_test_sources
