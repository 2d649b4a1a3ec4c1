# Sourced by tools/test.sh: every C++ file git tracks must match .clang-format, so that a change's
# diff holds only what it means to change. Prints the files that differ and fails.
format_check() {
  local top=$1
  local files=() bad=()
  mapfile -t files < <(git -C "$top" ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
  # One file at a time each, on every core.
  mapfile -t bad < <(cd "$top" && printf '%s\0' "${files[@]}" |
    xargs -0 -P "$(nproc)" -n 16 sh -c \
      'for f; do clang-format --style=file "$f" | cmp -s - "$f" || echo "$f"; done' sh | sort)
  if [ ${#bad[@]} -ne 0 ]; then
    echo "format: ${#bad[@]} file(s) differ from .clang-format (run clang-format -i on them):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    return 1
  fi
  echo "format: ${#files[@]} files match .clang-format"
}
format_check "$top" || exit 1
unset -f format_check
