#!/usr/bin/env bash
# Configures and builds one variant of Kelvra with CMake and Ninja.
#
#   scripts/build.sh linux    [cmake args...]   -> build/          (g++)
#   scripts/build.sh asan     [cmake args...]   -> build-asan/     (g++, ASan + UBSan)
#   scripts/build.sh windows  [cmake args...]   -> build-windows/  (MinGW-w64 Release; tests run under Wine)
#
# KELVRA_BUILD_DIR overrides the build directory (relative to the repository
# root or absolute); KELVRA_JOBS the number of parallel jobs; KELVRA_TARGETS
# (blank-separated) builds only those targets, such as "kelvra kvrpbar".
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
variant="${1:-linux}"
[ $# -gt 0 ] && shift

case "$variant" in
  linux)   dir=build;         args=() ;;
  # -O1 as the sanitizers advise (and much quicker to build), asserts on.
  asan)    dir=build-asan;    args=(-DKELVRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
                                    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g") ;;
  # Release, for a kelvra.exe to hand out without megabytes of debug
  # information; at -O2 like the Linux builds (GCC 12 at -O3 raises false
  # -Wrestrict alarms inside std::string).
  windows) dir=build-windows; args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
                                    -DCMAKE_BUILD_TYPE=Release
                                    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG") ;;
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
targets=()
for t in ${KELVRA_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "${KELVRA_JOBS:-$(nproc)}" "${targets[@]}"
echo "build.sh: $variant build in $dir"
