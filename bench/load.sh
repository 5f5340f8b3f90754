#!/usr/bin/env bash
# Highest call rate each server sustains under SIPp's built-in uac scenario
# (0 failed calls and at least 95 % of the target rate achieved), and its CPU
# seconds per 1000 calls at that rate. At each rate Kamailio and kestrum-ua run
# one after the other, so machine noise hits both.
#   bench/load.sh KESTRUM_UA SERVER_CORE(S) SIPP_CORES SECONDS OUTDIR [PORT [udp|tcp [RATE...]]]
# PORT (default 5090) is the servers' port, SIPp's PORT+1 (and up); tcp drives both over one
# TCP connection (SIPp -t t1). With several server cores kestrum-ua runs one worker per
# core it may use (or KESTRUM_WORKERS), Kamailio KAMAILIO_WORKERS processes (default 1).
# Kamailio gets 4 GiB of shared memory: with its default 64 MiB the transactions
# of a few hundred calls per second exhaust it and calls fail for that alone.
# LOAD_SERVERS picks the servers (default "kamailio kestrum-ua"). KESTRUM_SHED_AFTER is
# kestrum-ua's --shed-after in ms (default 200; 0 turns shedding off, the agent's own default).
set -uo pipefail
ua=$1; core=$2; sipp_cores=$3; seconds=$4; out=$5
port=${6:-5090}; proto=${7:-udp}; shift $(( $# < 7 ? $# : 7 ))
root=$(cd "$(dirname "$0")/.." && pwd)
rates=(250 500 1000 2000 3000 4000 6000 8000 12000 16000)
[ $# -gt 0 ] && rates=("$@")
. "$root/bench/sipp.sh"
raise_receive_cap "${rates[@]}"
sipp_transport=(); [ "$proto" = tcp ] && sipp_transport=(-t t1)
: > "$out/load.tsv"
: > "$out/load-runs.tsv"

cpu_ticks() {  # sum of utime+stime of the given pids, in clock ticks
  local total=0 p
  for p in "$@"; do
    [ -r /proc/$p/stat ] || continue
    set -- $(sed 's/^.*) //' /proc/$p/stat)
    total=$(( total + ${12} + ${13} ))
  done
  echo $total
}

server_pids() {  # pids of the server started as $1 (its process group)
  pgrep -g "$1" 2>/dev/null | tr '\n' ' '
}

start_server() {  # start_server NAME RATE -> prints the process-group id
  local name=$1 rate=$2
  if [ "$name" = kestrum-ua ]; then
    setsid taskset -c "$core" "$ua" serve --bind 127.0.0.1 --port $port --rate "$rate" --shed-after "${KESTRUM_SHED_AFTER:-200}" \
      ${KESTRUM_WORKERS:+--workers "$KESTRUM_WORKERS"} > "$out/server-$name-$proto-$rate.log" 2>&1 &
  else
    setsid taskset -c "$core" kamailio -f "$root/bench/kamailio/uas.cfg" -l "$proto:127.0.0.1:$port" \
      -n "${KAMAILIO_WORKERS:-1}" -m 4096 -M 64 -b "$(kamailio_receive_ask "$rate")" -DD -E -w "$out" > "$out/server-$name-$proto-$rate.log" 2>&1 &
  fi
  echo $!
}

stop_server() {
  kill -TERM -- -"$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 -- -"$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL -- -"$1" 2>/dev/null
}

run_rate() {  # run_rate NAME RATE -> prints "ok|fail calls failed cpu_s_per_1000"
  local name=$1 rate=$2 pg calls stat before after ok
  pg=$(start_server "$name" "$rate")
  sleep 1.5
  calls=$(( rate * seconds ))
  before=$(cpu_ticks $(server_pids "$pg"))
  rm -f "$out"/sipp*.csv
  local i share
  for (( i = 0; i < sipp_instances; i++ )); do
    share=$(sipp_share $i "$rate")
    timeout $(( seconds + 40 )) taskset -c "$sipp_cores" sipp -sn uac 127.0.0.1:$port -p $(( port + 1 + i )) "${sipp_transport[@]}" \
      -r "$share" -m $(( share * seconds )) \
      -l $(( share * 4 + 100 )) -recv_timeout 8000 -timeout $(( seconds + 30 ))s -nostdin -buff_size "$sipp_buffer" \
      -trace_stat -stf "$out/sipp-$i.csv" -fd 1 -max_socket 60000 > /dev/null 2>&1 &
  done
  wait
  after=$(cpu_ticks $(server_pids "$pg"))
  stop_server "$pg"
  stat=$(sipp_totals "$out"/sipp-*.csv)
  set -- $stat
  ok=fail
  [ "$1" -eq "$calls" ] && [ "$2" -eq 0 ] && [ $(( $3 * 100 )) -ge $(( rate * 95 )) ] && ok=ok
  local tck; tck=$(getconf CLK_TCK)
  local dropped
  dropped=$(grep -o ' dropped [0-9]*' "$out/server-$name-$proto-$rate.log" 2>/dev/null | awk '{print $2}')
  echo "$ok $1 $2 $(python3 -c "print(f'{($after-$before)/$tck/max($1,1)*1000:.3f}')") $3 ${dropped:--}"
}

declare -A best best_cpu climbing
servers=${LOAD_SERVERS:-kamailio kestrum-ua}
for name in $servers; do best[$name]=0; best_cpu[$name]=-; climbing[$name]=1; done
for rate in "${rates[@]}"; do
  for name in $servers; do
    [ "${climbing[$name]}" = 1 ] || continue
    set -- $(run_rate "$name" "$rate")
    echo "  $name at $rate calls/s for ${seconds}s: $1 ($2 completed, $3 failed, $5 calls/s achieved, $4 CPU s/1000 calls, intake drops $6)"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$rate" "$1" "$2" "$3" "$4" "$5" "$6" >> "$out/load-runs.tsv"
    if [ "$1" = ok ]; then best[$name]=$rate; best_cpu[$name]=$4; else climbing[$name]=0; fi
  done
done
for name in $servers; do
  printf '%s\t%s\t%s\n' "$name" "${best[$name]}" "${best_cpu[$name]}" >> "$out/load.tsv"
done
