#!/usr/bin/env bash
# Configures and builds one variant of Kelvra with CMake and Ninja.
#
#   scripts/build.sh linux    [cmake args...]   -> build/          (g++)
#   scripts/build.sh asan     [cmake args...]   -> build-asan/     (g++, ASan + UBSan)
#   scripts/build.sh windows  [cmake args...]   -> build-windows/  (MinGW-w64, runs under Wine)
#
# KELVRA_BUILD_DIR overrides the build directory (relative to the repository
# root or absolute); KELVRA_JOBS the number of parallel jobs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
variant="${1:-linux}"
[ $# -gt 0 ] && shift

case "$variant" in
  linux)   dir=build;         args=() ;;
  asan)    dir=build-asan;    args=(-DKELVRA_SANITIZE=ON) ;;
  windows) dir=build-windows; args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake") ;;
  *)
    echo "usage: scripts/build.sh linux|asan|windows [cmake args...]" >&2
    exit 2 ;;
esac
dir="${KELVRA_BUILD_DIR:-$dir}"
case "$dir" in
  /*) ;;
  *) dir="$root/$dir" ;;
esac

cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" "$@"
cmake --build "$dir" --parallel "${KELVRA_JOBS:-$(nproc)}"
echo "build.sh: $variant build in $dir"
