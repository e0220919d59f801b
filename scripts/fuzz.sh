#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs them.
#
#   scripts/fuzz.sh [-t SECONDS] [TARGET...]
#
# TARGET is the <name> of fuzz/fuzz_<name>.cpp; without one, every target runs
# in turn. Each runs for SECONDS (default 60) on a working corpus in
# build-fuzz/corpus/<name>, seeded from fuzz/corpus/<name> (the seeds in the
# repository are only read); what it finds lands in build-fuzz/artifacts/<name>/.
# Prints the executions and findings per target; exits 1 if anything was found.
# To keep a finding as a regression input, copy it into fuzz/corpus/<name>/:
# the replay_<name> test of every build then runs it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=60
while getopts "t:h" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    *) sed -n '2,12p' "$0"; exit 2 ;;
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

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DKELVRA_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
fi
ninja -C "$build" -j2 "${targets[@]/#/fuzz_}"

found=0
printf '%-16s %12s %8s  %s\n' target executions findings artifacts
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/fuzz_$t.log"
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  before=$(find "$artifacts" -type f | wc -l)
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$log" 2>&1 || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  findings=$(( $(find "$artifacts" -type f | wc -l) - before ))
  if grep -q -E '^==[0-9]+==ERROR|runtime error:|deadly signal' "$log" && [ "$findings" -eq 0 ]; then
    findings=1  # a failure that left no artifact; the log has it
  fi
  [ "$findings" -gt 0 ] && found=1
  printf '%-16s %12s %8s  %s\n' "$t" "${runs:-?}" "$findings" "$artifacts (log: $log)"
done
exit $found
