#!/usr/bin/env bash
# Losing a node under load: N kestrum-ua serve nodes behind Kamailio's dispatcher,
# registrations in Redis (deploy/cluster/cluster.sh builds it in network namespaces).
#   1. USERS registrations are made through node 1 directly; Redis must hold them all.
#   2. SIPp calls those users through the balancer at RATE calls/s for SECONDS s; every
#      node needs the binding (--need-binding: 404 otherwise), so INVITEs hashed to the
#      other nodes find registrations made through node 1.
#   3. Node 2 is killed (SIGKILL) after KILL_AT s and restarted RESTART_AFTER s later.
# Checked: the balancer stops sending new requests to node 2 within its probe interval
# (plus the probe's own timeout); every call that fails was on node 2 and started
# before the balancer took node 2 out (they are counted and reported); node 2 comes
# back into rotation and answers calls again; Redis holds every binding throughout.
# Usage: run.sh KESTRUM_UA [N]. Exit 0 pass, 1 fail, 77 skipped (not root, no netns,
# or a peer not installed).
set -u
KUA_BIN=$(readlink -f "${1:?usage: run.sh KESTRUM_UA [N]}")
NODES=${2:-3}
TEST_DIR=$(cd "$(dirname "$0")" && pwd)
USERS=${USERS:-200}
RATE=${RATE:-20}
SECONDS_OF_LOAD=${SECONDS_OF_LOAD:-40}
KILL_AT=${KILL_AT:-10}
RESTART_AFTER=${RESTART_AFTER:-6}
PROBE=${PROBE:-1}
FR_TIMER=1  # tm fr_timer of the balancer's config, in s

skip() { echo "skip: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
ip netns list >/dev/null 2>&1 || skip "ip netns not available"
for tool in sipp kamailio redis-server redis-cli; do command -v $tool >/dev/null || skip "$tool not installed"; done

export CLUSTER_WORK=${CLUSTER_WORK:-$(mktemp -d /tmp/kcl-test.XXXXXX)}
export PROBE
# The nodes ring 100 ms: the 180 and the 200 cross the balancer's processes apart, so the
# 180 never arrives after the 200 (which SIPp would take as unexpected).
export NODE_ARGS=${NODE_ARGS:---ring-ms 100}
# shellcheck source=../../deploy/cluster/cluster.sh
source "$TEST_DIR/../../deploy/cluster/cluster.sh"
finish() {
  teardown
  [ "${KEEP:-0}" = 1 ] && echo "logs kept in $CLUSTER_WORK" || rm -rf "$CLUSTER_WORK"
}
trap finish EXIT
trap 'exit 130' INT TERM
KUA=$KUA_BIN
N=$NODES
cd "$CLUSTER_WORK" || exit 1
cluster_up || exit 1
fail=0
bad() { echo "cluster: FAIL: $*"; fail=1; }
now() { date +%s.%N; }
redis() { nsx cl redis-cli -h "$REDIS_ADDR" "$@"; }
screen_count() {  # screen_count FILE "Successful call"|"Failed call"
  grep "$2" "$1" 2>/dev/null | tail -1 | awk -F'|' '{gsub(/ /,"",$3); print $3}'
}

{ echo SEQUENTIAL; for i in $(seq -w 1 "$USERS"); do echo "user$i"; done; } > users.csv

# 1. Registrations through node 1.
nsx cl sipp "$(node_addr 1):5060" -sf "$TEST_DIR/register.xml" -inf users.csv -r 100 -m "$USERS" \
  -i "$CLIENT_ADDR" -p 5071 -nostdin -timeout 30 -trace_screen -screen_file register-screen.log \
  > register.out 2>&1
registered=$(screen_count register-screen.log "Successful call")
keys=$(redis --scan --pattern 'kua:reg:*' | wc -l)
echo "cluster: registered through node 1: ${registered:-0} of $USERS; Redis keys $keys"
[ "${registered:-0}" = "$USERS" ] && [ "$keys" = "$USERS" ] || bad "registrations missing"

# Redis is watched through the run: the smallest number of registrar keys seen.
( while sleep 0.5; do redis dbsize 2>/dev/null || echo 0; done ) > redis-watch.log &
PIDS[watch]=$!

# 2. Calls through the balancer; 3. node 2 lost and back.
calls=$((RATE * SECONDS_OF_LOAD))
nsx cl sipp "$LB_ADDR:5060" -sf "$TEST_DIR/call.xml" -inf users.csv -r "$RATE" -m "$calls" \
  -i "$CLIENT_ADDR" -p 5070 -nostdin -timeout $((SECONDS_OF_LOAD + 60)) \
  -trace_logs -log_file calls-log.log -trace_err -error_file calls-errors.log -trace_screen -screen_file calls-screen.log > calls.out 2>&1 &
PIDS[sipp]=$!
sleep "$KILL_AT"
t_kill=$(now)
node_kill 2
echo "cluster: node 2 killed at $t_kill"
sleep "$RESTART_AFTER"
t_restart=$(now)
node_start 2 || bad "node 2 did not restart"
echo "cluster: node 2 restarted at $t_restart"
wait "${PIDS[sipp]}"
unset "PIDS[sipp]"
kill "${PIDS[watch]}" 2>/dev/null; wait "${PIDS[watch]}" 2>/dev/null; unset "PIDS[watch]"
for i in $(seq 1 "$N"); do node_stop "$i"; done

ok=$(screen_count calls-screen.log "Successful call")
failed=$(screen_count calls-screen.log "Failed call")
echo "cluster: calls $calls at $RATE/s: successful ${ok:-?}, failed ${failed:-?}"
[ -n "$ok" ] && [ $(( ${ok:-0} + ${failed:-0} )) = "$calls" ] || bad "SIPp did not finish every call"

# When the balancer took node 2 out, and the last new request it sent there before the restart.
n2="sip:$(node_addr 2):5060"
# Out of rotation: a failed probe (dst-down) or a request that failed over (marked-down).
t_down=$(awk -v n="$n2" -v k="$t_kill" 'NF > 3 && ($(NF-2) == "dst-down" || $(NF-2) == "marked-down") && $(NF-1) == n && $NF > k { print $NF; exit }' kamailio.log)
t_up=$(awk -v d="dst-up $n2" -v r="$t_restart" 'index($0, d) && $NF > r { print $NF; exit }' kamailio.log)
last_new=$(awk -v n="$n2" -v k="$t_kill" -v r="$t_restart" \
  '/ relay / && !/failover/ && $(NF-1) == n && $NF > k && $NF < r { t = $NF } END { print t }' kamailio.log)
failovers=$(awk -v k="$t_kill" -v r="$t_restart" '/ relay .* failover$/ && $(NF-1) > k && $(NF-1) < r' kamailio.log | wc -l)
[ -n "$t_down" ] || bad "the balancer never took node 2 out"
if [ -n "$t_down" ]; then
  detect=$(echo "$t_down - $t_kill" | bc)
  stop=$(echo "${last_new:-$t_kill} - $t_kill" | bc)
  echo "cluster: node 2 out of rotation $detect s after the kill; last new request sent to it at +$stop s;" \
       "$failovers request(s) failed over meanwhile (probe interval $PROBE s, probe timeout $FR_TIMER s)"
  [ "$(echo "$stop <= $PROBE + $FR_TIMER + 0.2" | bc)" = 1 ] || bad "requests went to node 2 for $stop s"
fi
if [ -n "$t_up" ]; then
  rejoin=$(echo "$t_up - $t_restart" | bc)
  after=$(awk -v n="$n2" -v u="$t_up" '/ relay INVITE/ && $(NF-1) == n && $NF > u' kamailio.log | wc -l)
  echo "cluster: node 2 back in rotation $rejoin s after its restart; INVITEs sent to it since: $after"
  [ "$after" -gt 0 ] || bad "node 2 took no load after it rejoined"
else
  bad "node 2 never came back into rotation"
fi

# Every failed call: started (its INVITE relayed) before node 2 went out, and on node 2.
grep -o 'start [^ ]*' calls-log.log | awk '{print $2}' | sort -u > started.txt
grep -o 'done [^ ]*' calls-log.log | awk '{print $2}' | sort -u > done.txt
comm -23 started.txt done.txt > lost.txt
lost=$(wc -l < lost.txt)
late=0; elsewhere=0
while read -r cid; do
  line=$(grep " relay INVITE $cid " kamailio.log | tail -1)
  t=$(echo "$line" | awk '{print $NF}'); dst=$(echo "$line" | awk '{print $(NF-1)}')
  if [ -n "$t_down" ] && [ -n "$t" ] && [ "$(echo "$t > $t_down" | bc)" = 1 ]; then late=$((late + 1)); fi
  if [ "$dst" != "$n2" ]; then elsewhere=$((elsewhere + 1)); fi
done < lost.txt
echo "cluster: calls lost: $lost (in flight on node 2 when it was killed); started after it was taken out: $late;" \
     "lost on other nodes: $elsewhere"
[ "$late" = 0 ] || bad "$late call(s) started after node 2 was taken out failed"
[ "$elsewhere" = 0 ] || bad "$elsewhere call(s) failed on nodes that stayed up"

# Registrations were found across nodes, and never missing.
grep -h 'Request-URI lookups' node*.log | sed 's/^/cluster: /'
others=$(for i in $(seq 2 "$N"); do grep -h 'Request-URI lookups' "node$i.log"; done | awk '{s += $6} END {print s + 0}')
missing=$(grep -h 'Request-URI lookups' node*.log | awk '{gsub(",", "", $9); s += $9} END {print s + 0}')
[ "$others" -gt 0 ] || bad "no INVITE reached a node other than the one that took the registrations"
[ "$missing" = 0 ] || bad "$missing INVITE(s) found no registration"
minkeys=$(sort -n redis-watch.log | head -1)
endkeys=$(redis --scan --pattern 'kua:reg:*' | wc -l)
echo "cluster: Redis registrar keys: at least ${minkeys:-?} throughout, $endkeys at the end (of $USERS)"
[ "${minkeys:-0}" = "$USERS" ] && [ "$endkeys" = "$USERS" ] || bad "Redis lost bindings"

[ "$fail" = 0 ] && echo "cluster: PASS" || { echo "cluster: logs in $CLUSTER_WORK"; KEEP=1; }
exit "$fail"
