#!/usr/bin/env bash
# Installs what is missing, builds the Kelvra program for Linux and runs its
# main job on the bundled sample: build a file system from samples/files,
# replace a file and add one with compression, list it against its FAT,
# extract a file again. Only the program and its progress library are built
# (no tests), in build-demo/ (KELVRA_BUILD_DIR overrides it); each step says
# how long it took.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
start_all="$(now)"

t="$(now)"
scripts/install-deps.sh --demo
echo "demo.sh: packages checked in $(took "$t") s"

build="${KELVRA_BUILD_DIR:-build-demo}"
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
# Release flags as the Windows package has them; no tests, so no GoogleTest.
t="$(now)"
KELVRA_BUILD_DIR="$build" KELVRA_TARGETS="kelvra kvrpbar" scripts/build.sh linux \
  -DKELVRA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
echo "demo.sh: kelvra and kvrpbar built in $(took "$t") s"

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
  local t
  t="$(now)"
  "$kelvra" "$@"
  echo "--- kelvra0.log:"
  cat kelvra0.log
  echo "demo.sh: kelvra $1 took $(took "$t") s"
}

t_demo="$(now)"
step -createfs fs "$root/samples/files/*"
step -r fs "$root/samples/mod/teams.ini"
step -a fs "$root/samples/mod/newball.dat" -c
step -l fs
step -e fs teams.ini teams_out.ini
cmp -s teams_out.ini "$root/samples/mod/teams.ini" && echo "demo.sh: extracted teams.ini matches the replacement"
echo
echo "demo.sh: the sample file system is in $work/fs:"
ls -l fs
echo
echo "demo.sh: the sample ran in $(took "$t_demo") s; all of demo.sh took $(took "$start_all") s"
