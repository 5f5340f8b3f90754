#!/usr/bin/env bash
# Steady load: each server held at one call rate for long enough that live
# transactions reach their plateau (a BYE's server transaction lives 161 s),
# driven by the same SIPp command, with the servers run one after the other
# for every rate (so machine noise hits both).
#   bench/steady.sh KESTRUM_UA SERVER_CORE(S) SIPP_CORES SECONDS PORT OUTDIR RATE...
# (a rate given twice is run twice, as a second round). SERVER_CORES may be a
# list (2-5): kestrum-ua then runs one worker per core it may use (or
# KESTRUM_WORKERS), Kamailio KAMAILIO_WORKERS processes (default 1). STEADY_SERVERS
# picks the servers (default "kamailio kestrum-ua"); SIPP_INSTANCES SIPps share the rate.
# KESTRUM_SHED_AFTER is kestrum-ua's --shed-after in ms (default 200; 0: no shedding).
# Per server and rate, one line of OUTDIR/steady.tsv:
#   server rate seconds successful failed achieved_rate cpu_first30 cpu_last30 rss_idle_kib rss_plateau_kib dropped
# dropped is what kestrum-ua's intake refused as over its bounds (from the counters it
# prints when it stops; "-" for Kamailio).
# cpu_* are CPU seconds per 1000 calls completed in the first and the last 30 s of
# the call generation; RSS is VmRSS for kestrum-ua and the summed Pss of all its
# processes for Kamailio (its workers share memory), sampled every second into
# OUTDIR/steady-<server>-<rate>-<round>.tsv (elapsed s, CPU ticks, calls completed, RSS KiB).
set -uo pipefail
ua=$1; core=$2; sipp_cores=$3; seconds=$4; port=$5; out=$6; shift 6
rates=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)
tck=$(getconf CLK_TCK)
. "$root/bench/sipp.sh"
raise_receive_cap "${rates[@]}"
mkdir -p "$out"
[ -f "$out/steady.tsv" ] || : > "$out/steady.tsv"

pids_of() { pgrep -g "$1" 2>/dev/null | tr '\n' ' '; }

cpu_ticks() {
  local total=0 p f
  for p in $(pids_of "$1"); do
    f=$(sed 's/^.*) //' /proc/$p/stat 2>/dev/null) || continue
    set -- $f
    total=$(( total + ${12} + ${13} ))
  done
  echo $total
}

# kestrum-ua is one process: its VmRSS. Kamailio forks workers that share one
# memory area: the sum of their Pss counts every page once.
memory_kib() {
  local name=$1 pg=$2 total=0 p v
  for p in $(pids_of "$pg"); do
    if [ "$name" = kestrum-ua ]; then
      v=$(awk '/^VmRSS:/ {print $2}' /proc/$p/status 2>/dev/null)
    else
      v=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null)
    fi
    total=$(( total + ${v:-0} ))
  done
  echo $total
}

start_server() {
  local name=$1 rate=$2 log=$3
  if [ "$name" = kestrum-ua ]; then
    setsid taskset -c "$core" "$ua" serve --bind 127.0.0.1 --port "$port" --rate "$rate" --shed-after "${KESTRUM_SHED_AFTER:-200}" \
      ${KESTRUM_WORKERS:+--workers "$KESTRUM_WORKERS"} > "$log" 2>&1 &
  else
    setsid taskset -c "$core" kamailio -f "$root/bench/kamailio/uas.cfg" -l "udp:127.0.0.1:$port" \
      -n "${KAMAILIO_WORKERS:-1}" -m 4096 -M 64 -b "$(kamailio_receive_ask "$rate")" -DD -E -w "$out" > "$log" 2>&1 &
  fi
  echo $!
}

stop_server() {  # kestrum-ua prints its counters when it stops: give it up to 60 s
  kill -TERM -- -"$1" 2>/dev/null
  for _ in $(seq 600); do kill -0 -- -"$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL -- -"$1" 2>/dev/null
}

run() {
  local name=$1 rate=$2 pg idle start now samples calls log
  log="$out/server-$name-$rate-$round.log"
  pg=$(start_server "$name" "$rate" "$log")
  sleep 3
  idle=$(memory_kib "$name" "$pg")
  samples="$out/steady-$name-$rate-$round.tsv"
  : > "$samples"
  rm -f "$out/steady-sipp-$name-$rate-$round"*.csv
  calls=$(( rate * seconds ))
  local i share sipp_pids=() csvs=()
  for (( i = 0; i < sipp_instances; i++ )); do
    share=$(sipp_share $i "$rate")
    csvs+=("$out/steady-sipp-$name-$rate-$round$( [ $i -gt 0 ] && echo "-$i").csv")
    taskset -c "$sipp_cores" sipp -sn uac "127.0.0.1:$port" -p $(( port + 1 + i )) -r "$share" -m $(( share * seconds )) \
      -l $(( share * 4 + 100 )) -recv_timeout 8000 -timeout $(( seconds + 60 ))s -nostdin -buff_size "$sipp_buffer" \
      -trace_stat -stf "${csvs[$i]}" -fd 1 -max_socket 60000 > /dev/null 2>&1 &
    sipp_pids+=($!)
  done
  start=$(date +%s.%N)
  while kill -0 "${sipp_pids[@]}" 2>/dev/null; do
    sleep 1
    now=$(date +%s.%N)
    set -- $(sipp_totals "${csvs[@]}")
    printf '%s\t%s\t%s\t%s\t%s\n' "$(python3 -c "print(f'{$now-$start:.1f}')")" "$(cpu_ticks "$pg")" \
      "$1" "$2" "$(memory_kib "$name" "$pg")" >> "$samples"
  done
  wait "${sipp_pids[@]}"
  stop_server "$pg"
  python3 - "$samples" "$out/steady-sipp-$name-$rate-$round.csv" "$name" "$rate" "$seconds" "$idle" "$tck" "$log" >> "$out/steady.tsv" <<'PY'
import re, sys
samples, csv, name, rate, seconds, idle, tck, log = sys.argv[1:]
rate, seconds, idle, tck = int(rate), int(seconds), int(idle), int(tck)
rows = [l.split() for l in open(samples) if l.strip()]
t = [float(r[0]) for r in rows]; cpu = [int(r[1]) for r in rows]
ok = [int(r[2]) for r in rows]; failed = [int(r[3]) for r in rows]; rss = [int(r[4]) for r in rows]
def at(x):  # index of the last sample at or before x seconds
    i = 0
    while i + 1 < len(t) and t[i + 1] <= x: i += 1
    return i
def cpu_per_1000(a, b):
    i, j = at(a), at(b)
    calls = (ok[j] + failed[j]) - (ok[i] + failed[i])
    return (cpu[j] - cpu[i]) / tck / max(calls, 1) * 1000
end = at(seconds)
achieved = (ok[end]) / t[end] if t[end] > 0 else 0
plateau = max(rss[at(seconds - 30):end + 1])
m = re.search(r" dropped (\d+)", open(log, errors="replace").read()) if name == "kestrum-ua" else None
dropped = m.group(1) if m else "-"
print(f"{name}\t{rate}\t{seconds}\t{ok[-1]}\t{failed[-1]}\t{achieved:.0f}\t{cpu_per_1000(0, 30):.3f}\t"
      f"{cpu_per_1000(seconds - 30, seconds):.3f}\t{idle}\t{plateau}\t{dropped}")
PY
  tail -1 "$out/steady.tsv"
}

declare -A rounds
for rate in "${rates[@]}"; do
  round=$(( ${rounds[$rate]:-0} + 1 )); rounds[$rate]=$round
  for name in ${STEADY_SERVERS:-kamailio kestrum-ua}; do
    run "$name" "$rate"
  done
done
