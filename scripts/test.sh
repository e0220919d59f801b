#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways: the
# Linux build with warnings as errors, the same with ASan + UBSan, and the
# Windows build (MinGW-w64) with its tests run under Wine; last, the Windows
# release zip is unpacked and run under Wine. Exits non-zero if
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

# The end-to-end test programs of the Linux build, run against kelvra.exe
# under Wine: the program as a user starts it, with the same checks. One
# Wine server stays up for all their program starts (each would otherwise
# start and stop a server of its own). Two lanes run at once, their reports
# kept in files and shown at the end. Without a display Wine shows no dialog
# that would wait for a user; every program start has a timeout besides.
wine_e2e() {
  local start=$SECONDS exe="$prefix-windows/kelvra.exe" out="$prefix-windows/wine-e2e" t rc
  local programs=(kelvra_e2e_tests hostile_input_tests kelvra_fault_tests)
  echo
  echo "=== windows e2e"
  for t in "${programs[@]}"; do
    if [ ! -f "$exe" ] || [ ! -x "$prefix/tests/app/$t" ]; then
      echo "windows e2e: needs the Linux and the Windows build"
      failed+=("windows e2e (no build)")
      return
    fi
  done
  rm -rf "$out"
  mkdir -p "$out"
  run_one() {
    env -u DISPLAY -u WAYLAND_DISPLAY KELVRA_TEST_EXE="$exe" timeout -k 10 1800 \
      "$prefix/tests/app/$1" --gtest_brief=1 >"$out/$1.txt" 2>&1 </dev/null
    echo $? >"$out/$1.rc"
  }
  # The server of the stage above may still linger (and would refuse -p).
  wineserver -k 2>/dev/null
  wineserver -w
  wineserver -p
  run_one kelvra_fault_tests &
  (run_one kelvra_e2e_tests; run_one hostile_input_tests) &
  wait
  wineserver -k
  for t in "${programs[@]}"; do
    rc="$(cat "$out/$t.rc" 2>/dev/null || echo none)"
    echo "--- $t against kelvra.exe under Wine: exit code $rc"
    cat "$out/$t.txt"
    [ "$rc" = 0 ] || failed+=("windows e2e ($t)")
  done
  echo "=== windows e2e: $((SECONDS - start)) s"
}
wine_e2e

# The release package as a user gets it: unpacked into an empty folder, its
# own kelvra.exe makes the practice file system of its samples and runs the
# install sample on it under Wine, with the registry naming that folder as
# FIFA 09's; the file the sample added is taken out again and compared.
zip_check() {
  local start=$SECONDS dir="$prefix-windows/zip-check" zip pkg rc=0
  local key='HKLM\Software\EA Sports\FIFA 09'
  echo
  echo "=== windows zip"
  zip="$(ls "$prefix-windows"/kelvra-*-win64.zip 2>/dev/null | head -n 1)"
  if [ -z "$zip" ]; then
    failed+=("windows zip (not built)")
    return
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  pkg="$dir/$(basename "$zip" .zip)"
  (cd "$dir" && cmake -E tar xf "$zip") || rc=1
  for f in kelvra.exe kvrpbar.dll README.txt docs/README.md samples/scripts/install-mod.kvr; do
    [ -f "$pkg/$f" ] || { echo "windows zip: $f is missing"; rc=1; }
  done
  grep -q $'\r$' "$pkg/README.txt" 2>/dev/null || { echo "windows zip: README.txt has no CR LF line ends"; rc=1; }
  if [ "$rc" = 0 ]; then
    wineserver -p
    (
      set -e
      cd "$pkg/samples"
      run() { timeout -k 10 300 wine ../kelvra.exe "$@" >>console.txt 2>&1 </dev/null; }
      run -createfs fs 'files\*' -fshhashing=off
      timeout -k 10 120 wine reg add "$key" /v "Install Dir" /d "Z:${PWD//\//\\}\\fs" /f >/dev/null 2>&1
      run 'scripts\install-mod.kvr'
      grep -q '^WARNINGS: 0' kelvra0.log
      run -e fs newball.dat added.dat
      run -decompress added.dat
      cmp added.dat mod/newball.dat
    ) || rc=1
    timeout -k 10 120 wine reg delete "$key" /f >/dev/null 2>&1
    wineserver -k
  fi
  if [ "$rc" != 0 ]; then
    cat "$pkg/samples/console.txt" "$pkg/samples/kelvra0.log" 2>/dev/null
    failed+=("windows zip")
  fi
  echo "=== windows zip: $((SECONDS - start)) s"
}
zip_check
# Wine's server lingers for a few seconds after the last program; wait for it.
wineserver -w

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "test.sh: all stages passed"
