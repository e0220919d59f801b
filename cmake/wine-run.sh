#!/usr/bin/env bash
# Runs a Windows test program under Wine for ctest. Now and then (about once
# in four CI runs) Wine drops a program before it has run a line of it: the
# start fails at once and not a byte is printed. Such a start, and only such
# a start, is made again, up to twice. A program that printed anything is
# never run a second time, so a test that fails on its own still fails. The
# output goes through as it comes, so a program that hangs until ctest's
# timeout still shows how far it got.
set -o pipefail
out="$(mktemp)" || exit 1
trap 'rm -f "$out"' EXIT
trap 'exit 143' TERM INT
try=1
while :; do
  "${KVR_WINE:-wine}" "$@" 2>&1 </dev/null | tee "$out"
  rc=$?
  if [ "$rc" -eq 0 ] || [ -s "$out" ] || [ "$try" -ge 3 ]; then
    break
  fi
  echo "wine-run: $1 ended with $rc before printing anything (start $try); starting it again"
  try=$((try + 1))
  sleep 1
done
exit "$rc"
