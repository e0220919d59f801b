#!/usr/bin/env bash
# Sets up the machine, builds Kelvra for Linux and runs its main job on the
# bundled sample: build a file system from samples/files, replace a file and
# add one with compression, list it against its FAT, extract a file again.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
scripts/build.sh linux

build="${KELVRA_BUILD_DIR:-build}"
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
kelvra="$build/kelvra"
if [ ! -x "$kelvra" ]; then
  echo "demo.sh: $kelvra was not built"
  exit 1
fi
# Kelvra writes its log into the current directory; keep it out of the tree.
work="$build/demo"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

step() {
  echo
  echo "demo.sh: kelvra $*"
  "$kelvra" "$@"
  echo "--- kelvra0.log:"
  cat kelvra0.log
}

step -createfs fs "$root/samples/files/*"
step -r fs "$root/samples/mod/teams.ini"
step -a fs "$root/samples/mod/newball.dat" -c
step -l fs
step -e fs teams.ini teams_out.ini
cmp -s teams_out.ini "$root/samples/mod/teams.ini" && echo "demo.sh: extracted teams.ini matches the replacement"
echo
echo "demo.sh: the sample file system is in $work/fs:"
ls -l fs
