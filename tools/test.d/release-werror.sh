# Sourced by tools/test.sh: the release build (GCC at -O2, where some warnings show only with the
# optimiser) must be free of warnings; it is built with -Werror in a folder of its own.
pavrix_release_werror() {
  echo "release build with -Werror"
  cmake --preset release-werror "${pavrix_release_launcher[@]}" >/dev/null || return 1
  pavrix_release_cache cmake --build --preset release-werror -j"$(nproc)" >/dev/null || return 1
}
pavrix_release_werror || exit 1
unset -f pavrix_release_werror
