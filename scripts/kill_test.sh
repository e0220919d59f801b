#!/usr/bin/env bash
# Stops real kelvra runs dead (SIGKILL) at random moments and checks that a
# run changes a file system all or nothing; a third of the runs are stopped
# the user's way instead (SIGINT or SIGTERM), and must tidy up themselves.
#
# Usage: scripts/kill_test.sh [kelvra binary] [runs] [seed]
#
# Each run restores a small file system of two archives, starts one job on
# it and kills it: a third of the runs after a random 0-200 ms, a third
# through the fault seam at a random write, flush, size change or rename
# (KVR_FAULT=any:<k>:kill). The last third get SIGINT or SIGTERM after a
# random 0-200 ms: such a run ends with exit code 130 and "nothing was
# changed" (every file as before) or "the changes are complete" (every file
# as after), or with 0 when it was done first, and in every case leaves
# nothing of itself behind (checked before the next run tidies up). The jobs: an addition (the directory grows),
# many small files added with compression (and with best compression, one
# file large enough for its second thread among them), a replacement that fits and one
# that does not, a deletion, a script touching both archives, a mixed
# update, -fix, -makeover of one archive, -createfs, and -undo of a job that
# changed one archive in place, wrote the other anew and made a third. Then
# "kelvra -l" mounts the file system (or opens the archive), which finishes
# or undoes the interrupted job, and every file is compared byte for byte
# with the state before the job and the state an uninterrupted run leaves,
# the files of the history ("kelvra.history/<N>/...") too. A job's manifest
# records times, which differ from run to run: it is compared by its size,
# and "kelvra -history" must list the jobs (times aside) as in that state.
#
# Per run: "before" or "after" when every file is in that state; "damaged"
# when a file is in neither state, when the files of a file-system job are
# not all in the same state, when "kelvra -l" fails, when anything of the
# stopped run is left in the file system (temporaries, journals, the job
# record, the scratch folder, the lock file), when the history's listing is
# not the one of the files' state, or when the FAT and the .bh
# files differ from what "kelvra -fix" rebuilds from the archives. The
# single archive of -makeover keeps its own rule: its unfinished copy may
# stay beside it. The script exits 1 on any damage.
set -u

KELVRA=$(realpath "${1:-build/kelvra}")
RUNS=${2:-200}
RANDOM=${3:-$$}
[ -x "$KELVRA" ] || { echo "no kelvra binary at $KELVRA" >&2; exit 2; }

# Everything below lives in ROOT: without it the script must not go on.
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kvr_kill.XXXXXX") && [ -d "$ROOT" ] || { echo "cannot make a scratch directory" >&2; exit 2; }
trap '[ -n "${KVR_KILL_KEEP:-}" ] || rm -rf "$ROOT"' EXIT
export WINEPREFIX="$ROOT/noprefix"  # registry reads stay empty
unset KVR_FAULT KVR_FAULT_MARK
RUN="$ROOT/run"
mkdir -p "$RUN/src" "$RUN/new" "$RUN/small" "$ROOT/before" "$ROOT/after" "$ROOT/between"
cd "$RUN" || exit 2

kelvra() { "$KELVRA" "$@" >"$ROOT/last.out" 2>&1; }
fail_setup() { echo "setup failed: $*" >&2; cat "$ROOT/last.out" >&2; exit 2; }
# A file system with an empty FAT: the mask finds no file, which the run
# reports as a task not done (exit code 3).
empty_fs() { kelvra -createfs "$1" 'nothing/*.none'; [ $? -eq 3 ]; }

# Large enough that a job takes a while; random, so nothing compresses.
i=0
for name in a b c d e f; do
  i=$((i + 1))
  head -c $((i * 750000 + 1234)) /dev/urandom >"src/$name.dat"
done
mkdir -p src2 many
for name in g h i; do head -c 400000 /dev/urandom >"src2/$name.dat"; done
head -c 200000 /dev/urandom >new/a.dat    # fits a's space
head -c 3000000 /dev/urandom >new/b.dat   # outgrows b's space
head -c 50000 /dev/urandom >new/f.dat     # the last entry, cut
head -c 700000 /dev/urandom >new/x.dat
for n in 1 2 3; do head -c $((n * 20000)) /dev/urandom >"small/s$n.dat"; done
# Compressible text, so that -c has work to do.
for n in $(seq 1 300); do yes "line $n of a text file that compresses" | head -c $((2000 + n * 37)) >"many/m$n.txt"; done
# One file large enough that the best mode searches it on a second thread.
mkdir -p big
for n in $(seq 1 20000); do echo "row $n, $((n * 7919 % 1000)) of a table that compresses"; done >big/table.txt

# The base file system: a FAT, then the files added uncompressed, in two
# archives.
empty_fs base || fail_setup createfs
kelvra -a:1 base 'src/*.dat' || fail_setup add
kelvra -a:2 base 'src2/*.dat' || fail_setup add2
# Every starting point has a history of one job at most: a run keeps the
# history within its limits by dropping old jobs after its commit, which a
# job finished by the next mount does not do (the history is trimmed after
# the next job).
rm -rf base/kelvra.history
rm -f kelvra*.log

script() {  # name, task lines...
  local file="$1.txt"
  shift
  printf 'mountfs fs\n' >"$file"
  printf '%s\n' "$@" >>"$file"
}
script mixed "-r a.dat,new/a.dat" "-r b.dat,new/b.dat" "-del c.dat" "-a|1 x.dat,new/x.dat"
script grow "-a|1 x.dat,new/x.dat"
script addc "-a|1 *|c, many/*.txt"
script addbest "bestcompression on" "-a|1 *|c, many/*.txt" "-a|2 *|c, big/*.txt"
script rfits "-r a.dat,new/a.dat" "-r f.dat,new/f.dat"
script rgrows "-r b.dat,new/b.dat"
script del "-del c.dat"
script two "-r a.dat,new/a.dat" "-r h.dat,new/b.dat" "-del i.dat" "-a|2 x.dat,new/x.dat"
script three "-r a.dat,new/a.dat" "-r h.dat,new/b.dat" "-del i.dat" "-a|3 x.dat,new/x.dat"

JOBS=(mixed grow addc addbest rfits rgrows del two fix makeover createfs undo)
declare -A ARGS TARGET
for j in mixed grow addc addbest rfits rgrows del two; do ARGS[$j]="$j.txt"; done
ARGS[fix]="-fix fs"
ARGS[makeover]="-makeover fs/zdata_01.big"
ARGS[createfs]="-createfs fs small/*.dat"
ARGS[undo]="-undo fs"
for j in "${JOBS[@]}"; do TARGET[$j]=fs; done
TARGET[makeover]=fs/zdata_01.big

restore() {  # state directory
  rm -rf fs
  cp -a "$1" fs
}

# Starting points: the base for the updates; for -fix the mixed update with
# the old FAT and .bh put back; for -makeover the in-place update, which
# leaves gaps; an empty directory for -createfs; for -undo the base with a
# job over three archives done (cp -a keeps the files' times, which the
# undo compares with those the history recorded).
for j in mixed grow addc addbest rfits rgrows del two; do cp -a base "$ROOT/before/$j"; done
restore base
kelvra mixed.txt || fail_setup mixed
cp -a fs "$ROOT/before/fix"
cp base/fifa.fat base/zdata_01.bh "$ROOT/before/fix/"
rm -rf "$ROOT/before/fix/kelvra.history"
restore base
kelvra rfits.txt || fail_setup rfits
cp -a fs "$ROOT/before/makeover"
rm -rf "$ROOT/before/makeover/kelvra.history"
restore base
kelvra three.txt || fail_setup three
cp -a fs "$ROOT/before/undo"
mkdir "$ROOT/before/createfs"

# The state an uninterrupted run leaves.
for j in "${JOBS[@]}"; do
  restore "$ROOT/before/$j"
  set -f  # the pattern of -createfs is kelvra's to expand
  # shellcheck disable=SC2086
  set -- ${ARGS[$j]}
  set +f
  kelvra "$@" || fail_setup "$j"
  cp -a fs "$ROOT/after/$j"
done
# The history's listing of a file system, without the jobs' times (nothing
# without a FAT).
history_of() {  # directory
  [ -e "$1/fifa.fat" ] || return
  "$KELVRA" -history "$1" 2>&1 | sed -n 's/^\(Job [0-9]*\), [0-9-]* [0-9:]*,/\1,/p; /^     WARNING \|^     FATAL /p'
}
mkdir -p "$ROOT/history"
for j in "${JOBS[@]}"; do
  for state in before after; do
    restore "$ROOT/$state/$j"
    history_of fs >"$ROOT/history/$state.$j"
  done
done
grep -q "^Job .*, three.txt: " "$ROOT/history/before.undo" || fail_setup "no job to undo"
# -createfs passes through a new empty FAT and a new empty archive.
rm -rf fs
empty_fs fs || fail_setup empty fat
cp fs/fifa.fat "$ROOT/between/fifa.fat"
kelvra -createbig "$ROOT/between/zdata_01.big" || fail_setup empty big
rm -rf fs kelvra*.log

# The files under a directory, by their paths there; empty folders do not
# count.
files_of() {  # directory
  [ -d "$1" ] && (cd "$1" && find . -type f | sed 's|^\./||')
}

# Whether two files are the same; a manifest by its size (see above).
same_file() {  # file, file
  case "$1" in
    */manifest) [ "$(wc -c <"$1")" -eq "$(wc -c <"$2")" ] ;;
    *) cmp -s "$1" "$2" ;;
  esac
}

# One file's state: b (as before), a (as after), m (an intermediate state
# the job passes through), X (none of them).
file_state() {  # job, name
  local j=$1 n=$2 s=""
  if [ -e "fs/$n" ]; then
    [ -e "$ROOT/before/$j/$n" ] && same_file "fs/$n" "$ROOT/before/$j/$n" && s+=b
    [ -e "$ROOT/after/$j/$n" ] && same_file "fs/$n" "$ROOT/after/$j/$n" && s+=a
    [ "$j" = createfs ] && [ -e "$ROOT/between/$n" ] && cmp -s "fs/$n" "$ROOT/between/$n" && s+=m
  else
    [ -e "$ROOT/before/$j/$n" ] || s+=b
    [ -e "$ROOT/after/$j/$n" ] || s+=a
  fi
  echo "${s:-X}"
}

declare -A COUNT
COUNT[before]=0; COUNT[after]=0; COUNT[damaged]=0
KILLED_MID_RUN=0
for ((run = 1; run <= RUNS; run++)); do
  j=${JOBS[$((RANDOM % ${#JOBS[@]}))]}
  restore "$ROOT/before/$j"
  set -f
  # shellcheck disable=SC2086
  set -- ${ARGS[$j]}
  set +f
  expect=""
  mode=$((RANDOM % 3))
  if ((mode == 2)); then
    how="stop"
    sig=INT
    ((RANDOM % 2)) && sig=TERM
    # With job control, so that the background run does not ignore SIGINT.
    set -m
    "$KELVRA" "$@" >"$ROOT/stop.out" 2>&1 &
    pid=$!
    set +m
    sleep "$(printf '0.%03d' $((RANDOM % 201)))"
    kill -"$sig" "$pid" 2>/dev/null
    wait "$pid"
    code=$?
    how="stop $sig"
    if ((code == 130)); then
      KILLED_MID_RUN=$((KILLED_MID_RUN + 1))
      grep -q "^Stopped by the user: nothing was changed" "$ROOT/stop.out" && expect=before
      grep -q "^Stopped by the user: the changes are complete" "$ROOT/stop.out" && expect=after
      [ -n "$expect" ] || expect=unsaid
    elif ((code == 0)); then
      expect=after
    else
      expect="exit $code"
    fi
    for n in $( (ls -A fs 2>/dev/null; files_of fs) | sort -u); do
      case "$n" in
        */* | kelvra.history) ;;  # in the history: its state is checked below
        *.~tmp* | *-journal | kelvra.job | kelvra.tmp | kelvra.lock) expect="left $n" ;;
      esac
    done
  elif ((mode == 1)); then
    how="sleep"
    "$KELVRA" "$@" >/dev/null 2>&1 &
    pid=$!
    sleep "$(printf '0.%03d' $((RANDOM % 201)))"
    kill -9 "$pid" 2>/dev/null && KILLED_MID_RUN=$((KILLED_MID_RUN + 1))
    wait "$pid" 2>/dev/null
  else
    how="fault"
    # An undo makes fewer changes than the other jobs.
    points=40
    [ "$j" = undo ] && points=14
    KVR_FAULT="any:$((1 + RANDOM % points)):kill:/run/fs/" "$KELVRA" "$@" >/dev/null 2>&1
    [ $? -eq 137 ] && KILLED_MID_RUN=$((KILLED_MID_RUN + 1))
  fi

  # The check run: mounting finishes or undoes the interrupted job.
  verdict=""
  if [ "$j" = createfs ] && [ ! -e fs/fifa.fat ]; then
    # Stopped before its FAT was written: there is no file system yet, and
    # the check run must say so (the next -createfs clears what is left).
    "$KELVRA" -l fs >"$ROOT/list.out" 2>&1
    grep -q "Nothing found at" "$ROOT/list.out" || verdict=damaged
  else
    "$KELVRA" -l "${TARGET[$j]}" >"$ROOT/list.out" 2>&1 || verdict=damaged
  fi
  grep -q "KvrError" "$ROOT/list.out" && verdict=damaged
  all_b=1; all_a=1; all_m=1
  # The files, and what else the file-system directory holds (a scratch
  # folder left behind).
  names=$( (files_of "$ROOT/before/$j"; files_of "$ROOT/after/$j"; files_of fs; ls -A fs 2>/dev/null) | sort -u)
  for n in $names; do
    case "$n" in
      kelvra.history) continue ;;
      */*) ;;  # the history's journals and kept files are undo data
      *.~tmp*)
        # A single archive's unfinished copy may stay; in a file system
        # (once it has a FAT to mount) nothing of the stopped run may.
        { [ "$j" = makeover ] || [ ! -e fs/fifa.fat ]; } && continue
        verdict=damaged; continue ;;
      kelvra.lock)
        # Before its FAT is written there is no file system to mount and
        # tidy: a stale lock file there holds nothing (as in the fault test).
        [ ! -e fs/fifa.fat ] && continue
        verdict=damaged; continue ;;
      *-journal | kelvra.job | kelvra.tmp) verdict=damaged; continue ;;
    esac
    s=$(file_state "$j" "$n")
    [ "$s" = X ] && { verdict=damaged; echo "run $run ($j): $n is in neither state" >&2; }
    [[ $s == *b* ]] || all_b=0
    [[ $s == *a* ]] || all_a=0
    [[ $s == *[bm]* ]] || all_m=0
  done
  if [ -z "$verdict" ]; then
    if ((all_a)); then verdict=after; elif ((all_b)); then verdict=before
    elif [ "$j" = createfs ] && ((all_m)); then verdict=before
    else verdict=damaged; fi
  fi
  # The history lists the jobs of the state the files are in.
  if [ "$verdict" = before ] || [ "$verdict" = after ]; then
    history_of fs >"$ROOT/history.now"
    if ! cmp -s "$ROOT/history.now" "$ROOT/history/$verdict.$j"; then
      echo "run $run ($j): the history is not the one $verdict the job" >&2
      diff "$ROOT/history/$verdict.$j" "$ROOT/history.now" >&2
      verdict=damaged
    fi
  fi
  # A run stopped the user's way said what it left, and left nothing else.
  if [ -n "$expect" ] && [ "$verdict" != "$expect" ]; then
    echo "run $run ($j, $how): expected $expect, found $verdict" >&2
    cat "$ROOT/stop.out" >&2
    verdict=damaged
  fi
  # The FAT and the .bh files agree with the archives: a rebuild from the
  # archives writes the same bytes (aside: the stale FAT -fix starts from,
  # and -makeover, which works on the archive alone).
  if [ "$verdict" != damaged ] && [ -e fs/fifa.fat ] && [ "$j" != makeover ] &&
    ! { [ "$j" = fix ] && [ "$verdict" = before ]; }; then
    rm -rf "$ROOT/check"
    cp -a fs "$ROOT/check"
    "$KELVRA" -fix "$ROOT/check" >/dev/null 2>&1 || verdict=damaged
    for f in fs/fifa.fat fs/*.bh; do
      [ -e "$f" ] || continue
      cmp -s "$f" "$ROOT/check/${f#fs/}" || { verdict=damaged; echo "run $run: $f disagrees with the archives" >&2; }
    done
  fi
  COUNT[$verdict]=$((COUNT[$verdict] + 1))
  if [ "$verdict" = damaged ]; then
    echo "run $run ($j, $how): DAMAGED" >&2
    cat "$ROOT/list.out" >&2
  fi
  rm -f kelvra*.log
done

echo "runs: $RUNS (killed before the end: $KILLED_MID_RUN)"
echo "before: ${COUNT[before]}  after: ${COUNT[after]}"
echo "damaged: ${COUNT[damaged]}"
[ "${COUNT[damaged]}" -eq 0 ]
