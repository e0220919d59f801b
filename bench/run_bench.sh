#!/usr/bin/env bash
# Whole-program benchmarks: runs kelvra on a synthetic game file system and,
# in the same run, the physical reference of every case; prints one table.
#
#   bench/run_bench.sh [--small] [--work DIR] [--warm] [--repeat N] [--threads "N..."] [--clean] [--undo]
#
#   --small      400 MB, 20,000 files, 4 archives (a couple of minutes)
#                instead of 4 GB, 150,000 files, 8 archives
#   --work DIR   where the file systems are generated and copied, reused
#                while their parameters match (default: $KELVRA_BENCH_DATA,
#                else bench-data/ in the build directory); needs about
#                2.2 GB free with --small, 13 GB without
#   --warm       keep the page cache between runs (default: dropped before
#                every timed command when /proc/sys/vm/drop_caches is writable);
#                the files of the 20,000-file case are read again just before
#                each of its runs
#   --repeat N   run every case and reference N times, report the median
#   --threads "1 2"  run the 20,000-file -c case with each -threads=N, the
#                counts taking turns, and report each one's speed-up over the
#                first
#   --clean      delete the generated data of this size and the 30,000-file
#                file system afterwards (they are kept by default, for the
#                next run)
#   --undo       run only the undo cases: jobs that keep their undo data
#                against the same with -noundo, and -undo itself
#
# Besides the file system of the chosen size, a 30,000-file one (300 MB) is
# generated for the fixed cost of a small change.
#
# Builds (brings up to date) the programs in build-bench/ (Release,
# KELVRA_BENCH=ON); KELVRA_BENCH_BUILD overrides the build directory.
# Google Benchmark's in-process counterparts of these cases: build-bench/bench/fs_bench.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BENCH_BUILD:-$root/build-bench}"
work="${KELVRA_BENCH_DATA:-$build/bench-data}"
small=0
cold=1
clean=0
undo_only=0
REPEAT=1
threads_list=()
while [ $# -gt 0 ]; do
  case "$1" in
    --small) small=1 ;;
    --work) work="$2"; shift ;;
    --warm) cold=0 ;;
    --repeat) REPEAT="$2"; shift ;;
    --threads) read -r -a threads_list <<<"$2"; shift ;;
    --clean) clean=1 ;;
    --undo) undo_only=1 ;;
    *) echo "usage: bench/run_bench.sh [--small] [--work DIR] [--warm] [--repeat N] [--threads \"N...\"] [--clean] [--undo]" >&2; exit 2 ;;
  esac
  shift
done

if [ "$small" = 1 ]; then
  name=small; size_mb=400; files=20000; archives=4
else
  name=full; size_mb=4096; files=150000; archives=8
fi
seed=1
add_few=100; add_few_mb=10        # a mod of 100 files, 10 MB in all
add_many=20000; add_many_mb=80    # a mod of 20,000 small files

# --- build -------------------------------------------------------------------
kelvra="$build/kelvra"
make_fs="$build/bench/kvr_make_fs"
ref="$build/bench/kvr_bench_ref"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DKELVRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 kelvra kvr_make_fs kvr_bench_ref >/dev/null

# --- data --------------------------------------------------------------------
base="$work/$name"
fs="$base/fs"
mods="$base/mods"
manifest="$base/manifest.txt"
params="params $size_mb $files $archives $seed $add_few $add_few_mb $add_many $add_many_mb"
need_kb=$(( size_mb * 1024 * 3 + 1024 * 1024 ))
mkdir -p "$work"
if [ ! -f "$manifest" ] || [ "$(head -n1 "$manifest")" != "$params" ]; then
  avail_kb=$(df -Pk "$work" | awk 'NR==2 {print $4}')
  if [ "$avail_kb" -lt "$need_kb" ]; then
    echo "run_bench: $work has $((avail_kb / 1024)) MB free, needs about $((need_kb / 1024)) MB" >&2
    exit 1
  fi
  rm -rf "$base"
  mkdir -p "$base"
  echo "generating $name file system in $fs ..."
  start=$(date +%s.%N)
  {
    echo "$params"
    "$make_fs" "$fs" --size-mb "$size_mb" --files "$files" --archives "$archives" --seed "$seed"
    "$make_fs" --mod "$mods/add_few" --files "$add_few" --size-mb "$add_few_mb" --seed 2
    "$make_fs" --mod "$mods/add_many" --files "$add_many" --size-mb "$add_many_mb" --seed 3
  } >"$manifest.tmp"
  sync
  mv "$manifest.tmp" "$manifest"
  echo "generated in $(echo "$(date +%s.%N) - $start" | bc) s: $(du -sh "$base" | cut -f1)"
fi

# The file system of 30,000 files in which one small file is replaced.
small_fs_files=30000; small_fs_mb=300; small_fs_archives=4
small_base="$work/fs30k"
small_fs="$small_base/fs"
small_params="params $small_fs_mb $small_fs_files $small_fs_archives $seed"
if [ ! -f "$small_base/manifest.txt" ] || [ "$(head -n1 "$small_base/manifest.txt")" != "$small_params" ]; then
  rm -rf "$small_base"
  mkdir -p "$small_base"
  echo "generating the 30,000-file file system in $small_fs ..."
  {
    echo "$small_params"
    "$make_fs" "$small_fs" --size-mb "$small_fs_mb" --files "$small_fs_files" --archives "$small_fs_archives" \
      --seed "$seed"
  } >"$small_base/manifest.txt.tmp"
  sync
  mv "$small_base/manifest.txt.tmp" "$small_base/manifest.txt"
fi

# Archive facts from the manifest: name, bytes, files, replace target, its size.
mapfile -t arch < <(grep '^archive ' "$manifest")
last=$(awk '/^fs / {print $NF}' "$manifest")
smallest=$(printf '%s\n' "${arch[@]}" | sort -k3,3n | head -n1)
largest=$(printf '%s\n' "${arch[@]}" | sort -k3,3n | tail -n1)
last_line=$(printf '%s\n' "${arch[@]}" | awk -v n="$last" '$2 == n')
fs_bytes=$(awk '/^fs / {print $4}' "$manifest")
many_largest=$(find "$mods/add_many" -type f -printf '%s\n' | sort -n | tail -n1)

run="$base/run"       # the copy that changing cases work on
scratch="$base/scratch"
cwd="$base/cwd"       # kelvra's current directory: logs and temporary files
mkdir -p "$cwd"

can_drop=0
if [ "$cold" = 1 ] && [ -w /proc/sys/vm/drop_caches ] && (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
  can_drop=1
fi
settle() {
  sync
  if [ "$can_drop" = 1 ]; then echo 3 >/proc/sys/vm/drop_caches; fi
}
# fresh_copy [archive...]: the file system for a changing case, as hard
# links (kelvra replaces FAT, .bh files and rebuilt archives by renaming new
# files over them), with real copies of the archives the case may change in
# place. The copies keep their modification times, as the files of an
# installed game do: an archive newer than its FAT has been changed by
# something else, and kelvra then reads all of its entries.
fresh_copy() {
  fresh_copy_of "$fs" "$@"
}
# fresh_copy_of <file system> [archive...]: the same of another file system.
fresh_copy_of() {
  local from="$1" a
  shift
  rm -rf "$run"
  cp -al "$from" "$run"
  for a in "$@"; do cp --preserve=timestamps --remove-destination "$from/$a" "$run/$a"; done
}
# warm_up <dir...>: with --warm, reads the files under the dirs just before
# a timed command. A "warm" input is not warm by itself on every machine: a
# virtual machine may hand the page cache back to its host within seconds,
# and a run that then waits for the disk measures the disk, not the program.
warm_up() {
  if [ "$cold" = 0 ]; then find "$@" -type f -exec cat {} + >/dev/null; fi
}
fresh_scratch() {
  rm -rf "$scratch"
  mkdir -p "$scratch"
}

# measure <command...>: sets T (seconds), C (processor seconds) and M (peak
# resident MB); FAILED to the reason when the command fails.
measure() {
  settle
  local out="$base/time.txt" start end
  FAILED=""
  start=$(date +%s%N)
  if ! /usr/bin/time -f '%e %M %U %S' -o "$out" "$@" >"$base/last_stdout.txt" 2>&1; then
    FAILED=$(grep -v "^Command exited" "$base/last_stdout.txt" | tail -n1 | cut -c1-100)
    echo "run_bench: command failed: $*" >&2
    tail -n 5 "$base/last_stdout.txt" >&2
  fi
  end=$(date +%s%N)
  T=$(echo "scale=3; ($end - $start) / 1000000000" | bc)
  M=$(awk 'END {printf "%.1f", $2 / 1024}' "$out")
  C=$(awk 'END {printf "%.2f", $3 + $4}' "$out")
}

# repeat <prep> <command...>: runs prep (untimed), then measures the
# command; REPEAT times, keeping the run with the median time.
repeat() {
  local prep="$1" i results=()
  shift
  for ((i = 0; i < REPEAT; i++)); do
    eval "$prep"
    measure "$@"
    if [ -n "$FAILED" ]; then return; fi
    results+=("$T $C $M")
  done
  read -r T C M <<<"$(printf '%s\n' "${results[@]}" | sort -n | awk -v m=$(((REPEAT + 1) / 2)) 'NR == m')"
}

# kelvra_case <prep> <args...>: measures kelvra into CT/CC/CM; CFAILED when
# it fails or reports a fatal error. LOG is its log.
kelvra_case() {
  local prep="$1"
  shift
  repeat "rm -f \"\$cwd\"/kelvra*.log; $prep" env -C "$cwd" WINEPREFIX="$base/noprefix" "$kelvra" "$@"
  CT=$T; CM=$M; CC=$C; CFAILED=$FAILED
  LOG=$(ls "$cwd"/kelvra*.log | head -n1)
  if [ -z "$CFAILED" ] && ! grep -aq "FATAL ERRORS: 0" "$LOG"; then
    CFAILED="fatal errors: $(grep -a "FATAL " "$LOG" | head -n1 | cut -c1-80)"
  fi
  # (registry variables of games that are not installed read empty)
  if [ -z "$CFAILED" ] && grep -a "WARNING " "$LOG" | grep -v " is empty" | grep -vq "Trying to create"; then
    echo "run_bench: kelvra $* warned:" >&2
    grep -a "WARNING " "$LOG" | grep -v " is empty" | head -n 5 >&2
  fi
}

rows=()
# row <case> <reference> <mem limit MB> [goal], after measuring the case into
# CT/CC/CM and the reference into T/C/M; the goal is a ratio to the
# reference, 1.5 unless given.
row() {
  local ratio goal memok limit="${4:-1.5}"
  if [ -n "$CFAILED" ]; then
    rows+=("$(printf '%-46s FAILED after %s s: %s' "$1" "$CT" "$CFAILED")")
    return
  fi
  ratio=$(echo "scale=2; $CT / ($T + 0.0005)" | bc)
  goal="${limit}x $(echo "$ratio <= $limit" | bc | sed 's/1/yes/;s/0/no/')"
  memok=$(echo "$CM < $3" | bc | sed 's/1/yes/;s/0/no/')
  rows+=("$(printf '%-46s %8s %7s %8s  %-32s %7s %7s %7s  %-8s %-4s' "$1" "$CT" "$CC" "$CM" "$2" "$T" "$C" "$ratio" \
    "$goal" "$memok")")
}
mb() { echo $(($1 / 1048576)); }
# A copy whose data is on disk when it ends, as kelvra's are.
durable_copy=(sh -c 'cp "$1" "$2" && sync "$2"' sh)

REPL_TIMES=()
THREAD_TIMES=()
replace_case() {
  local an asize target dir file
  # Whether the time depends on the archive's size is read from these two
  # rows, so they get at least three runs each.
  local REPEAT=$((REPEAT < 3 ? 3 : REPEAT))
  read -r _ an asize _ target _ <<<"$1"
  if [ "$target" = "-" ]; then return; fi
  dir="$mods/replace_$an"
  rm -rf "$dir"
  mkdir -p "$dir"
  file="$dir/${target//\//[slash]}"
  head -c 1048576 /dev/zero | tr '\0' K >"$file"
  kelvra_case "fresh_copy $an" -r "$run/" "$file"
  # Kelvra makes the replacement durable before it reports success, so the
  # reference writes its 1 MB durably too.
  repeat fresh_scratch dd if="$file" of="$scratch/one.bin" bs=1M count=1 conv=fsync status=none
  row "-r 1 MB in place, $an ($(mb "$asize") MB)" "dd 1 MB + fsync" 64
  # The physical floor of the whole change: the 1 MB and the new FAT, both
  # made durable.
  local fat_kb=$(($(stat -c %s "$fs/fifa.fat") / 1024))
  repeat fresh_scratch sh -c 'dd if="$1" of="$3/one.bin" bs=1M count=1 conv=fsync status=none &&
    dd if="$2" of="$3/fat.bin" bs=1M conv=fsync status=none' sh "$file" "$fs/fifa.fat" "$scratch"
  row "-r 1 MB in place, $an ($(mb "$asize") MB)" "dd 1 MB + FAT ($fat_kb KB), fsync each" 64
  rm -rf "$dir"
  REPL_TIMES+=("$an $(mb "$asize") $CT")
}

# 8. Undo. A job that keeps its undo data (the default) against the same
# job run with -noundo: keeping costs renames, not copies. Then -undo of a
# job that rewrote the largest archive and of one that wrote into it in
# place, each against a durable copy of the bytes the job changed.
undo_cases() {
  local REPEAT=$((REPEAT < 3 ? 3 : REPEAT))
  local an asize target tsize dir inplace run_kelvra last_name entry RT RC RM
  read -r _ an asize _ target tsize <<<"$largest"
  read -r _ last_name _ <<<"$last_line"
  if [ "$target" = "-" ]; then return; fi
  dir="$mods/undo"
  rm -rf "$dir"
  mkdir -p "$dir"
  entry="${target//\//[slash]}"
  inplace="$dir/$entry"
  head -c 1048576 /dev/zero | tr '\0' K >"$inplace"
  run_kelvra="env -C \"\$cwd\" WINEPREFIX=\"\$base/noprefix\" \"\$kelvra\""
  # against_noundo <label> <goal> <prep> <args...>: the job with -noundo, then
  # as it is; one row.
  against_noundo() {
    local label="$1" limit="$2" prep="$3"
    shift 3
    kelvra_case "$prep" "$@" -noundo
    RT=$CT; RC=$CC; RM=$CM
    kelvra_case "$prep" "$@"
    T=$RT; C=$RC; M=$RM
    row "$label" "the same with -noundo" "$limit" 1.1
  }
  # A deleted entry: the archive is written anew, the old one kept whole.
  against_noundo "-del, rewrites $an ($(mb "$asize") MB)" 64 fresh_copy -del "$run/" "$target"
  kelvra_case "fresh_copy; $run_kelvra -del \"\$run/\" $(printf %q "$target") >/dev/null" -undo "$run/"
  # Every byte of the archive after the deleted entry moved: the bytes the
  # job changed are about the archive's.
  repeat fresh_scratch "${durable_copy[@]}" "$fs/$an" "$scratch/copy.big"
  row "-undo of that (renames)" "cp+fsync $an" 64 1.2
  against_noundo "-r 1 MB in place, $an" 64 "fresh_copy $an" -r "$run/" "$inplace"
  kelvra_case "fresh_copy $an; $run_kelvra -r \"\$run/\" $(printf %q "$inplace") >/dev/null" -undo "$run/"
  # The job changed the 1 MB and the FAT.
  repeat fresh_scratch sh -c 'dd if="$1" of="$3/one.bin" bs=1M count=1 conv=fsync status=none &&
    dd if="$2" of="$3/fat.bin" bs=1M conv=fsync status=none' sh "$inplace" "$fs/fifa.fat" "$scratch"
  row "-undo of that (journal rollback)" "dd 1 MB + FAT, fsync each" 64 1.2
  REPEAT=1
  against_noundo "-a $add_many files -c" $((64 + many_largest / 1048576 + 1)) \
    "fresh_copy $last_name; warm_up $(printf %q "$mods/add_many")" -a "$run/" "$mods/add_many/*" -c
  rm -rf "$dir" "$run" "$scratch"
}

echo "running cases, $REPEAT time(s) each (cache: $([ "$can_drop" = 1 ] && echo cold || echo warm)) ..."
if [ "$undo_only" = 1 ]; then
  undo_cases
else

# 1. Replace one 1 MB file in place, in the smallest and the largest archive.
replace_case "$smallest"
if [ "$largest" != "$smallest" ]; then replace_case "$largest"; fi

# 2. Add 100 files (10 MB): the archive holding the FAT's last record takes
# the first (the rest go to a new archive); the reference is one durable copy
# of that archive.
read -r _ last_name last_size _ <<<"$last_line"
kelvra_case "fresh_copy $last_name" -a "$run/" "$mods/add_few/*"
how="appended to"
if grep -aq "Creating temporary file for .*$last_name" "$LOG"; then how="copied"; fi
repeat fresh_scratch "${durable_copy[@]}" "$fs/$last_name" "$scratch/copy.big"
row "-a $add_few files (${add_few_mb} MB; $last_name $how)" "cp+fsync $last_name ($(mb "$last_size") MB)" 64

# 3. Add 20,000 small files with compression; reference: compressing them.
# Should the case fail (an older build held every loaded file open until the
# work phase, and failed past the open-file limit), it is also run with as
# many files as the limit allows.
THREAD_TIMES=()
# add_many_once <dir> <threads or empty>: one run of the case into
# CT/CC/CM, CFAILED.
add_many_once() {
  local REPEAT=1 args=(-a "$run/" "$1/*" -c)
  if [ -n "$2" ]; then args+=("-threads=$2"); fi
  kelvra_case "fresh_copy $last_name; warm_up $(printf %q "$1")" "${args[@]}"
}
add_many_case() {
  local dir="$1" count="$2" n i key label
  local counts=("${threads_list[@]}")
  if [ ${#counts[@]} -eq 0 ]; then counts=(""); fi
  local -A times=() fails=()
  # The thread counts take turns, run by run: a machine whose speed drifts
  # during the case then weighs on each of them alike. A count that fails
  # is not run again.
  for ((i = 0; i < REPEAT; i++)); do
    for n in "${counts[@]}"; do
      key="x$n"
      if [ -n "${fails[$key]:-}" ]; then continue; fi
      add_many_once "$dir" "$n"
      if [ -n "$CFAILED" ]; then
        fails[$key]="$CT $CFAILED"
      else
        times[$key]+="$CT $CC $CM"$'\n'
      fi
    done
  done
  local any_failed="" mb_in="$(($(du -sb "$dir" | cut -f1) / 1048576))"
  for n in "${counts[@]}"; do
    key="x$n"
    label="-a $count files -c ($mb_in MB)"
    if [ -n "$n" ]; then label="$label -threads=$n"; fi
    if [ -n "${fails[$key]:-}" ]; then
      read -r CT CFAILED <<<"${fails[$key]}"
      any_failed="$CFAILED"
    else
      CFAILED=""
      read -r CT CC CM <<<"$(printf '%s' "${times[$key]}" | sort -n | awk -v m=$(((REPEAT + 1) / 2)) 'NR == m')"
      if [ -n "$n" ]; then THREAD_TIMES+=("$n $CT"); fi
    fi
    repeat "warm_up $(printf %q "$dir")" "$ref" compress "$dir"
    row "$label" "compress them in memory" $((64 + many_largest / 1048576 + 1))
  done
  CFAILED="$any_failed"
}
add_many_case "$mods/add_many" "$add_many"
fit=$(($(ulimit -n) * 3 / 4))
if [ -n "$CFAILED" ] && [ "$fit" -lt "$add_many" ]; then
  sub="$base/mods_fit"
  rm -rf "$sub"
  mkdir -p "$sub"
  find "$mods/add_many" -type f | sort | awk -v n="$fit" 'NR <= n' | xargs -d '\n' ln -t "$sub"
  add_many_case "$sub" "$fit"
  rm -rf "$sub"
fi

# 4. -fix and -l on the whole file system; reference: reading every
# directory and the first 5 bytes of every entry.
kelvra_case fresh_copy -fix "$run/"
repeat : "$ref" peek "$fs"
row "-fix ($files files)" "read dirs + 5 bytes/entry" 64
kelvra_case fresh_scratch -l "$fs/" "$scratch/list.txt"
repeat : "$ref" peek "$fs"
row "-l ($files files, to a list file)" "read dirs + 5 bytes/entry" 64
rm -rf "$run"

# 5. -depackfs of the whole file system; reference: cp -r of it. A second
# row sets it against cp -r of what it wrote (one file per entry), the floor
# for making that many files.
kelvra_case fresh_scratch -depackfs "$fs/" "$scratch/unpacked/"
repeat fresh_scratch cp -r "$fs" "$scratch/copy"
row "-depackfs ($(mb "$fs_bytes") MB)" "cp -r" 64
kelvra_case fresh_scratch -depackfs "$fs/" "$scratch/unpacked/"
repeat "rm -rf \"\$scratch/copy\"" cp -r "$scratch/unpacked" "$scratch/copy"
row "-depackfs ($(mb "$fs_bytes") MB)" "cp -r of its $files files" 64
fresh_scratch

# 6. -makeover of the largest archive; reference: a durable copy of it.
read -r _ big_name big_size _ <<<"$largest"
kelvra_case fresh_copy -makeover "$run/$big_name"
repeat fresh_scratch "${durable_copy[@]}" "$fs/$big_name" "$scratch/copy.big"
row "-makeover $big_name ($(mb "$big_size") MB)" "cp+fsync" 64
rm -rf "$run" "$scratch"

# 7. The fixed cost of a small change: -r of a 35,000-byte file in place in
# the 30,000-file file system. The FAT's records are believed for archives
# no newer than the FAT; an archive changed after it (here: touched) has
# the first bytes of all its entries read for the new FAT. Reference: the
# physical floor, that file and the new FAT written durably.
small_change_case() {
  # Short runs: at least three of each, as for the in-place replacements.
  local REPEAT=$((REPEAT < 3 ? 3 : REPEAT))
  local list="$small_base/list.txt" slot target big dir file fat_kb how label prep floor
  if [ ! -f "$list" ]; then
    env -C "$cwd" WINEPREFIX="$base/noprefix" "$kelvra" -l "$small_fs/" "$list" >/dev/null 2>&1 || true
  fi
  read -r slot target <<<"$(awk -F' ; ' '$5 == "raw" && $3 >= 35000 && $3 <= 40000 && $2 !~ /\.fsh$/ {print $1, $2; exit}' \
    "$list" 2>/dev/null)"
  if [ -z "${target:-}" ]; then
    rows+=("$(printf '%-46s %s' "-r small file, 30,000 files" "FAILED: no entry of 35-40 KB found to replace")")
    return
  fi
  big="zdata_$slot.big"
  dir="$mods/replace_small"
  rm -rf "$dir"
  mkdir -p "$dir"
  file="$dir/${target//\//[slash]}"
  head -c 35000 /dev/zero | tr '\0' S >"$file"
  fat_kb=$(($(stat -c %s "$small_fs/fifa.fat") / 1024))
  floor=(sh -c 'dd if="$1" of="$3/one.bin" bs=1M count=1 conv=fsync status=none &&
    dd if="$2" of="$3/fat.bin" bs=1M conv=fsync status=none' sh "$file" "$small_fs/fifa.fat" "$scratch")
  for how in kept newer; do
    label="-r small file, 30,000 files"
    prep="fresh_copy_of \"\$small_fs\" $big"
    if [ "$how" = newer ]; then
      label="$label, archive newer"
      prep="$prep; touch \"\$run/$big\""
    fi
    kelvra_case "$prep" -r "$run/" "$file"
    repeat fresh_scratch "${floor[@]}"
    row "$label" "dd 35 KB + FAT ($fat_kb KB), fsync each" 64 2
  done
  rm -rf "$dir" "$run" "$scratch"
}
small_change_case
undo_cases
fi

echo
echo "Kelvra whole-program benchmarks: $name file system, $(mb "$fs_bytes") MB in $archives archives, $files files"
echo "cache: $([ "$can_drop" = 1 ] && echo "cold (dropped before every timed command)" ||
  echo "warm (the 20,000 files to add are read just before each of their runs)");" \
  "median of $REPEAT run(s); open-file limit $(ulimit -n); load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-46s %8s %7s %8s  %-32s %7s %7s %7s  %-8s %-4s\n' "case" "time s" "cpu s" "peak MB" "reference" "ref s" \
  "ref cpu" "ratio" "goal" "mem"
printf '%s\n' "${rows[@]}"
if [ ${#REPL_TIMES[@]} -ge 2 ]; then
  read -r a1 s1 t1 <<<"${REPL_TIMES[0]}"
  read -r a2 s2 t2 <<<"${REPL_TIMES[1]}"
  echo "in-place replace: $t1 s in $a1 ($s1 MB) vs $t2 s in $a2 ($s2 MB): ratio $(echo "scale=2; $t2 / $t1" | bc)"
fi
if [ ${#THREAD_TIMES[@]} -ge 2 ]; then
  read -r n1 t1 <<<"${THREAD_TIMES[0]}"
  for entry in "${THREAD_TIMES[@]:1}"; do
    read -r n t <<<"$entry"
    echo "-a -c with -threads=$n: $t s against $t1 s with -threads=$n1: speed-up $(echo "scale=2; $t1 / $t" | bc)"
  done
fi
if [ "$clean" = 1 ]; then rm -rf "$base" "$small_base"; fi
