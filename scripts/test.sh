#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways: the
# Linux build with warnings as errors, the same with ASan + UBSan, and the
# Windows build (MinGW-w64) with its tests run under Wine. Exits non-zero if
# any stage fails; every stage runs regardless, so one report shows them all.
#
# KELVRA_CI_PREFIX names the build directories (default "build": build/,
# build-asan/, build-windows/), relative to the repository root or absolute.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root" || exit 1
prefix="${KELVRA_CI_PREFIX:-build}"
case "$prefix" in
  /*) ;;
  *) prefix="$root/$prefix" ;;
esac
failed=()

scripts/install-deps.sh || exit 1

# stage <name> <build dir> <variant> [cmake args...]: build, then run the
# registered tests.
stage() {
  local name="$1" dir="$2" variant="$3" start=$SECONDS
  shift 3
  echo
  echo "=== $name"
  if ! KELVRA_BUILD_DIR="$dir" scripts/build.sh "$variant" "$@"; then
    failed+=("$name (build)")
  elif ! (cd "$dir" && ctest --output-on-failure -j2 --timeout 600); then
    failed+=("$name (tests)")
  fi
  echo "=== $name: $((SECONDS - start)) s"
}

stage "linux" "$prefix" linux -DKELVRA_WERROR=ON

# Warnings are held to errors in the plain build above; GCC's sanitizer
# instrumentation brings false -Wmaybe-uninitialized alarms of its own.
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
stage "asan" "$prefix-asan" asan -DKELVRA_WERROR=OFF
unset ASAN_OPTIONS UBSAN_OPTIONS

# Wine runs in a prefix of its own inside the build directory, so CI starts
# clean and ~/.wine is never touched. Mono and Gecko are not wanted (and
# their installers would wait for a user).
export WINEPREFIX="$prefix-windows/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  echo "=== creating the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || failed+=("wine prefix")
  wineserver -w
fi
stage "windows" "$prefix-windows" windows -DKELVRA_WERROR=ON
# Wine's server lingers for a few seconds after the last program; wait for it.
wineserver -w

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "test.sh: all stages passed"
