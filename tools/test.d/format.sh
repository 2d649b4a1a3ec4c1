# Sourced by tools/test.sh: every C++ file git tracks must match .clang-format, so that a change's
# diff holds only what it means to change. Prints the files that differ and fails.
format_check() {
  local top=$1
  local files=() f bad=()
  mapfile -t files < <(git -C "$top" ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
  for f in "${files[@]}"; do
    if ! clang-format --style=file "$top/$f" | cmp -s - "$top/$f"; then
      bad+=("$f")
    fi
  done
  if [ ${#bad[@]} -ne 0 ]; then
    echo "format: ${#bad[@]} file(s) differ from .clang-format (run clang-format -i on them):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    return 1
  fi
  echo "format: ${#files[@]} files match .clang-format"
}
format_check "$top" || exit 1
unset -f format_check
