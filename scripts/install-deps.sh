#!/usr/bin/env bash
# Installs what Kelvra needs to build and test on Debian 12, from Debian's
# archive only, and unpacks Debian's pugixml source package into
# third_party_src/ for the Windows build. Safe to run again: it installs only
# what is missing and touches apt only when something is.
#
# Prints "KELVRA_PUGIXML_SRC=<dir>" as its last line (scripts/build.sh finds
# the same directory by itself).
#
#   scripts/install-deps.sh          everything: tests, benchmarks, fuzzing,
#                                    the Windows build and Wine
#   scripts/install-deps.sh --demo   only what the Linux program needs
#                                    (scripts/demo.sh): compiler, CMake, Ninja,
#                                    libpugixml-dev; no pugixml source
set -euo pipefail

KVR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

KVR_PACKAGES=(
  build-essential cmake ninja-build g++
  libgtest-dev googletest libbenchmark-dev libpugixml-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix wine wine64
  dpkg-dev
)
KVR_DEMO_PACKAGES=(g++ cmake ninja-build libpugixml-dev)
KVR_SRC_LIST=/etc/apt/sources.list.d/kelvra-deb-src.sources

kvr_mode=all
case "${1:-}" in
  "") ;;
  --demo) kvr_mode=demo ;;
  *)
    echo "usage: scripts/install-deps.sh [--demo]" >&2
    exit 2 ;;
esac
if [ "$kvr_mode" = demo ]; then
  KVR_PACKAGES=("${KVR_DEMO_PACKAGES[@]}")
fi

kvr_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "install-deps: need root (or sudo) to run: $*" >&2
    return 1
  fi
}

kvr_installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

kvr_install_packages() {
  local missing=() p
  for p in "${KVR_PACKAGES[@]}"; do
    kvr_installed "$p" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
    return 0
  fi
  echo "install-deps: installing ${missing[*]}"
  kvr_as_root apt-get update
  kvr_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# True when apt already has a deb-src entry (one-line or deb822 form).
kvr_has_deb_src() {
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  files+=(/etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]|^[[:space:]]*Types:.*deb-src' "${files[@]}" 2>/dev/null
}

# Writes a deb-src twin of the machine's Debian "deb" sources.
kvr_add_deb_src() {
  local tmp
  tmp="$(mktemp)"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # deb822: keep each stanza whose Types holds "deb", with Types replaced.
    awk '
      function flush() {
        if (stanza != "" && isdeb) printf "%s\n", stanza
        stanza = ""; isdeb = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      /^Types:/ {
        n = split(substr($0, 7), t, /[[:space:]]+/)
        for (i = 1; i <= n; i++) if (t[i] == "deb") isdeb = 1
        stanza = stanza "Types: deb-src\n"
        next
      }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' /etc/apt/sources.list.d/debian.sources >"$tmp"
  elif [ -f /etc/apt/sources.list ]; then
    # One-line form: write the deb lines again as deb-src lines, in deb822.
    awk '$1 == "deb" {
      i = 2; opts = ""
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $i, $(i + 1)
      for (j = i + 2; j <= NF; j++) printf " %s", $j
      printf "\n\n"
    }' /etc/apt/sources.list >"$tmp"
  fi
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "install-deps: found no Debian sources to copy for deb-src" >&2
    return 1
  fi
  echo "install-deps: adding $KVR_SRC_LIST"
  kvr_as_root install -m 0644 "$tmp" "$KVR_SRC_LIST"
  rm -f "$tmp"
}

kvr_find_pugixml_src() {
  local d
  for d in "$KVR_ROOT"/third_party_src/pugixml-*/; do
    if [ -f "$d/src/pugixml.cpp" ]; then
      (cd "$d" && pwd)
      return 0
    fi
  done
  return 1
}

kvr_fetch_pugixml_src() {
  if kvr_find_pugixml_src >/dev/null; then
    return 0
  fi
  if ! kvr_has_deb_src; then
    kvr_add_deb_src
  fi
  kvr_as_root apt-get update
  mkdir -p "$KVR_ROOT/third_party_src"
  (cd "$KVR_ROOT/third_party_src" && apt-get source pugixml)
  kvr_find_pugixml_src >/dev/null || {
    echo "install-deps: apt-get source pugixml left no src/pugixml.cpp" >&2
    return 1
  }
}

kvr_install_packages
if [ "$kvr_mode" = demo ]; then
  # The Linux build takes Debian's library; the source is for Windows only.
  exit 0
fi
kvr_fetch_pugixml_src
KELVRA_PUGIXML_SRC="$(kvr_find_pugixml_src)"
export KELVRA_PUGIXML_SRC
echo "KELVRA_PUGIXML_SRC=$KELVRA_PUGIXML_SRC"
