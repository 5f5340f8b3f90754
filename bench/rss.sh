#!/usr/bin/env bash
# Resident memory of kestrum-ua serve holding 10000 live transactions: SIPp
# sends 10000 OPTIONS (each answered 200; its non-INVITE server transaction
# then lives 161 s for timer J), and VmRSS is read before and after.
#   bench/rss.sh KESTRUM_UA SERVER_CORE SIPP_CORES OUTDIR
set -uo pipefail
ua=$1; core=$2; sipp_cores=$3; out=$4
root=$(cd "$(dirname "$0")/.." && pwd)
port=5092
count=10000
rate=2000
rss_kib() { awk '/^VmRSS:/ {print $2}' /proc/"$1"/status; }

setsid taskset -c "$core" "$ua" serve --bind 127.0.0.1 --port $port --stacks 8 > "$out/server-rss.log" 2>&1 &
pid=$!
sleep 1.5
idle=$(rss_kib $pid)
timeout 60 taskset -c "$sipp_cores" sipp -sf "$root/bench/sipp/options.xml" 127.0.0.1:$port -r $rate -m $count \
  -l $count -timeout 50s -nostdin -trace_stat -stf "$out/sipp-rss.csv" -fd 1 > /dev/null 2>&1
sleep 1
loaded=$(rss_kib $pid)
kill -TERM $pid 2>/dev/null
wait $pid 2>/dev/null
ok=$(python3 - "$out/sipp-rss.csv" <<'PY'
import os, sys
p = sys.argv[1]
rows = [l.rstrip('\n').split(';') for l in open(p)] if os.path.exists(p) else []
if len(rows) < 2:
    print(0); sys.exit()
h, v = rows[0], rows[-1]
print(int(v[h.index('SuccessfulCall(C)')]) if 'SuccessfulCall(C)' in h else 0)
PY
)
printf 'kestrum-ua\t%s\t%s\t%s\t%s\n' "$ok" "$idle" "$loaded" "$count" > "$out/rss.tsv"
python3 - "$out/rss.tsv" <<'PY'
import sys
name, ok, idle, loaded, count = open(sys.argv[1]).read().split()
per = (int(loaded) - int(idle)) * 1024 / int(count)
print(f"  {name}: {ok}/{count} OPTIONS answered; VmRSS idle {int(idle):,} KiB, "
      f"with {count} live transactions {int(loaded):,} KiB ({per:,.0f} bytes per transaction)")
PY
