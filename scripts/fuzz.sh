#!/usr/bin/env bash
# Fuzzing campaign: builds the libFuzzer targets with clang, ASan and UBSan in
# build-fuzz and runs them one after another.
#
#   scripts/fuzz.sh [-t SECONDS] [-n] [TARGET...]
#
#   -t SECONDS  fuzzing time per target (default 60)
#   -n          do not fold new inputs into the corpus kept in the repository
#
# TARGET is the <name> of fuzz/fuzz_<name>.cpp; without one, every target runs
# in turn. Each runs in a single process (libFuzzer's in-process mode: no
# -jobs, -workers or -fork) at the lowest priority, since the machine is
# shared, on a working corpus in build-fuzz/corpus/<name>, seeded from
# fuzz/corpus/<name>. Afterwards the inputs that add coverage are chosen
# greedily into fuzz/corpus/<name>/ (named by their SHA-1), at most 50 files
# and 200 KB per target; hand-written inputs there (any other name) always
# stay. Crashes, leaks, timeouts and out-of-memory inputs land in
# build-fuzz/artifacts/<name>/ together with a minimized copy, never in the
# repository: to keep one as a regression input, copy it into
# fuzz/corpus/<name>/ under a name that says what it is; the replay_<name>
# test of every build then runs it.
#
# Prints per target the executions, the final coverage (edges and features),
# the corpus kept and the findings; exits 1 if anything was found.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=60
merge=1
while getopts "t:nh" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    n) merge=0 ;;
    *) sed -n '2,24p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

# Longest input per target: enough for a directory of a few dozen entries, a
# FAT with its 100 name slots and some records, a configuration document or a
# script page; longer inputs only slow the search down.
max_len() {
  case $1 in
    fat) echo 8192 ;;
    xml_config) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

max_files=50
max_bytes=$((200 * 1024))

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DKELVRA_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
fi
nice -n 19 ninja -C "$build" -j2 "${targets[@]/#/fuzz_}"

# Greedy set cover over a merge control file: the fixed inputs first, then,
# while they add features, the candidate that adds most (the smaller on a
# tie), within the file and byte limits. Prints the chosen candidates' paths.
choose() {
  python3 - "$@" <<'EOF'
import os, re, sys
control, max_files, max_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fixed_dir = os.path.realpath(sys.argv[4])
lines = open(control).read().splitlines()
count = int(lines[0])
files = lines[2:2 + count]
features = {}
for line in lines[2 + count:]:
    if line.startswith("FT "):
        parts = line.split()
        features[int(parts[1])] = set(parts[2:])
generated = re.compile(r"^[0-9a-f]{40}$")
def is_fixed(path):
    return os.path.dirname(os.path.realpath(path)) == fixed_dir and not generated.match(os.path.basename(path))
# The merge skips empty files, so the fixed inputs are counted on disk.
fixed = [os.path.join(fixed_dir, f) for f in os.listdir(fixed_dir)]
fixed = [f for f in fixed if os.path.isfile(f) and not generated.match(os.path.basename(f))]
covered, used_files, used_bytes = set(), len(fixed), sum(os.path.getsize(f) for f in fixed)
candidates = []
for k, path in enumerate(files):
    if is_fixed(path):
        covered |= features.get(k, set())
    elif k in features:
        candidates.append((path, os.path.getsize(path), features[k]))
chosen, names = [], set()
while candidates and used_files < max_files:
    best = max(candidates, key=lambda c: (len(c[2] - covered), -c[1]))
    if not best[2] - covered:
        break
    candidates.remove(best)
    if used_bytes + best[1] > max_bytes or os.path.basename(best[0]) in names:
        continue
    chosen.append(best[0])
    names.add(os.path.basename(best[0]))
    covered |= best[2]
    used_files += 1
    used_bytes += best[1]
print("\n".join(chosen))
EOF
}

found=0
table=$(printf '%-14s %11s %7s %8s %12s %9s  %s' target executions edges features kept findings artifacts)
for t in "${targets[@]}"; do
  fuzzer="$build/fuzz/fuzz_$t"
  seeds="$root/fuzz/corpus/$t"
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/fuzz_$t.log"
  mkdir -p "$work" "$artifacts" "$seeds"
  dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=("-dict=$root/fuzz/dict/$t.dict")
  before=$(find "$artifacts" -type f ! -name 'minimized-*' | sort)

  nice -n 19 "$fuzzer" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" "$work" "$seeds" >"$log" 2>&1 || true

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  edges=$(echo "$coverage" | awk '{print $2}')
  feats=$(echo "$coverage" | awk '{print $4}')
  new=$(comm -13 <(echo "$before") <(find "$artifacts" -type f ! -name 'minimized-*' | sort) | grep . || true)
  findings=$(echo -n "$new" | grep -c . || true)
  if grep -q -E '^==[0-9]+==ERROR|runtime error:|deadly signal' "$log" && [ "$findings" -eq 0 ]; then
    findings=1  # a failure that left no artifact; the log has it
  fi
  for crash in $new; do
    case $(basename "$crash") in
      crash-*|leak-*|oom-*|timeout-*)
        nice -n 19 "$fuzzer" -minimize_crash=1 -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
          -exact_artifact_path="$artifacts/minimized-$(basename "$crash")" "$crash" >>"$log.minimize" 2>&1 || true ;;
    esac
  done
  [ "$findings" -gt 0 ] && found=1

  kept=$(find "$seeds" -type f | wc -l)
  if [ "$merge" -eq 1 ]; then
    scratch="$build/merge/$t"
    rm -rf "$scratch"
    mkdir -p "$scratch/out"
    # The merge runs every input once more and records what each one covers.
    if nice -n 19 "$fuzzer" -merge=1 -merge_control_file="$scratch/control" -max_len="$(max_len "$t")" \
        -timeout=10 -rss_limit_mb=2048 "$scratch/out" "$seeds" "$work" >"$scratch/log" 2>&1; then
      chosen=$(choose "$scratch/control" "$max_files" "$max_bytes" "$seeds")
      mkdir -p "$scratch/keep"
      for f in $chosen; do cp "$f" "$scratch/keep/$(sha1sum "$f" | cut -c1-40)"; done
      find "$seeds" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
      cp "$scratch/keep/"* "$seeds/" 2>/dev/null || true
      kept=$(find "$seeds" -type f | wc -l)
    else
      echo "merge for $t failed, corpus left unchanged (see $scratch/log)" >&2
    fi
  fi
  table+=$'\n'$(printf '%-14s %11s %7s %8s %12s %9s  %s' "$t" "${runs:-?}" "${edges:-?}" "${feats:-?}" \
    "$kept/$(( ($(find "$seeds" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}') + 1023) / 1024 ))K" "$findings" "$artifacts (log: $log)")
  echo "$table" | tail -1
done
echo
echo "$table"
exit $found
