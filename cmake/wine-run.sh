#!/bin/sh
# Runs a Windows test program under Wine for ctest. Now and then Wine drops
# a program before it has run a line of it: the start fails at once and not
# a byte is printed (seen while the server of the program before is still
# going down). Such a start, and only such a start, is made again, up to
# twice. A program that printed anything is never run a second time, so a
# test that fails on its own still fails.
out="$(mktemp)" || exit 1
trap 'rm -f "$out"' EXIT
try=1
while :; do
  "${KVR_WINE:-wine}" "$@" >"$out" 2>&1 </dev/null
  rc=$?
  if [ "$rc" -eq 0 ] || [ -s "$out" ] || [ "$try" -ge 3 ]; then
    break
  fi
  echo "wine-run: $1 ended with $rc before printing anything (start $try); starting it again" >&2
  try=$((try + 1))
  sleep 1
done
cat "$out"
exit "$rc"
