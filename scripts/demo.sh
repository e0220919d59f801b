#!/usr/bin/env bash
# Sets up the machine, builds Kelvra for Linux and runs it once.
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
if [ ! -x "$build/kelvra" ]; then
  echo "demo.sh: $build/kelvra was not built"
  exit 1
fi
# Kelvra writes its log into the current directory; keep it out of the tree.
work="$build/demo"
mkdir -p "$work"
cd "$work"
echo "demo.sh: running kelvra -info in $work"
"$build/kelvra" -info
