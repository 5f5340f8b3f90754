#!/usr/bin/env bash
# Soak: kestrum-ua serve under SIPp's uac scenario at a steady rate on loopback.
# usage: soak.sh KESTRUM_UA SECONDS [RATE]. Fails on any failed call, on a UA that
# leaks blocks or exits badly; prints VmRSS after warm-up and at the end.
set -uo pipefail
ua=$1; seconds=$2; rate=${3:-20}
command -v sipp >/dev/null || { echo "soak: sipp not installed"; exit 77; }
. "$(dirname "$0")/../interop/announced_port.sh"
work=$(mktemp -d)
# --rate sizes the agent's stacks for transactions that live 161 s (timers H and J). Port 0: the
# agent binds UDP and TCP to one free port itself and announces it.
"$ua" serve --bind 127.0.0.1 --port 0 --rate "$rate" --ring-ms 0 --max-seconds $((seconds + 60)) > "$work/ua.out" 2> "$work/ua.err" &
uapid=$!
port=$(announced_port "$work/ua.out" "$uapid") || { echo "soak: the agent did not start: $(cat "$work/ua.err")"; kill "$uapid" 2>/dev/null; rm -rf "$work"; exit 1; }
calls=$((seconds * rate))
sipp -sn uac 127.0.0.1:"$port" -i 127.0.0.1 -p 0 -r "$rate" -m "$calls" -d 1000 -timeout $((seconds + 40))s \
     -timeout_error -bg -trace_stat -stf "$work/stat.csv" > "$work/sipp.out" 2>&1
sippid=$(grep -o 'PID=\[[0-9]*' "$work/sipp.out" | grep -o '[0-9]*$')
[ -n "$sippid" ] || { cat "$work/sipp.out"; kill -TERM $uapid; exit 1; }
# Warm-up: until the first transactions end (161 s) on long runs, 10 s on short ones.
warm=10; [ "$seconds" -ge 400 ] && warm=200
sleep $warm
rss_warm=$(awk '/VmRSS/{print $2}' /proc/$uapid/status)
for _ in $(seq 1 $((seconds + 40))); do kill -0 "$sippid" 2>/dev/null || break; sleep 1; done
kill -0 "$sippid" 2>/dev/null && kill -TERM "$sippid"
rss_end=$(awk '/VmRSS/{print $2}' /proc/$uapid/status)
sleep 1
kill -TERM $uapid; wait $uapid; rc=$?
last=$(tail -n 1 "$work/stat.csv")
ok=$(head -n1 "$work/stat.csv" | tr ';' '\n' | grep -n '^SuccessfulCall(C)$' | cut -d: -f1)
bad=$(head -n1 "$work/stat.csv" | tr ';' '\n' | grep -n '^FailedCall(C)$' | cut -d: -f1)
succ=$(echo "$last" | cut -d';' -f"$ok"); fail=$(echo "$last" | cut -d';' -f"$bad")
echo "soak: $seconds s at $rate calls/s: $succ successful, $fail failed calls; VmRSS after ${warm} s warm-up ${rss_warm} kB, end ${rss_end} kB"
tail -n 1 "$work/ua.out"
status=0
[ "$fail" = 0 ] && [ "$succ" = "$calls" ] || status=1
[ $rc -eq 0 ] && ! grep -q "still allocated" "$work/ua.err" || status=1
rm -rf "$work"
exit $status
