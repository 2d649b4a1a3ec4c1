# Sourced by tools/test.sh: the system calls that open, read, write, close, remove, rename and
# flush files, and those on folder watches, libraries and signals, are made in platform/ only,
# through its table (platform/os/sys_calls.h), so that a test can inject a fault into any of them
# and each quirk (EINTR, short writes) is handled once. Fails naming every product file outside
# platform/ that calls one directly; tests, fuzz targets and stand-ins of what lies outside the
# system may.
syscalls_check() {
  local top=$1
  local calls='(^|[^[:alnum:]_])::(open|openat|read|write|pread|pwrite|close|unlink|unlinkat|rename|renameat2?|fsync|fdatasync)[[:space:]]*\('
  # Unqualified too (std::rename and the like), but not a method of the same name: these take a
  # descriptor or a path, so an empty argument list is no system call.
  local removing='(^|[^[:alnum:]_.>])(close|unlink|unlinkat|rename|renameat2?|fsync|fdatasync)[[:space:]]*\([[:space:]]*[^)[:space:]]'
  local named='(^|[^[:alnum:]_.>])(inotify_init1?|inotify_add_watch|inotify_rm_watch|dlopen|dlsym|dlclose|sigaction)[[:space:]]*\('
  local files=() hits
  mapfile -t files < <(git -C "$top" ls-files '*.cpp' '*.h' '*.cc' '*.hpp' |
    grep -v -E '^platform/|(^|/)tests?/|_test\.(cpp|h)$|^fuzz/|/standin_control/|/test_[^/]*\.(cpp|h)$')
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
unset -f syscalls_check
