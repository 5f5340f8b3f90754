#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each for the given
# number of seconds from its seed corpus, a few at a time.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz > build-fuzz.log 2>&1 && cmake --build --preset fuzz >> build-fuzz.log 2>&1 || {
  tail -n 40 build-fuzz.log; exit 1; }
work=$(mktemp -d)
parallel=$(( $(nproc) / 2 )); [ "$parallel" -ge 1 ] || parallel=1
status=0
pids=()
for target in build/fuzz/fuzz/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  mkdir -p "$work/$name"
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=
  ( "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      "$work/$name" $seeds > "$work/$name.log" 2>&1
    rc=$?
    echo "fuzz_$name: exit $rc, $(grep -E 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') executions"
    [ $rc -eq 0 ] || tail -n 40 "$work/$name.log"
    exit $rc ) &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1; pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
rm -rf "$work"
exit $status
