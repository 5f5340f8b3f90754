#!/usr/bin/env bash
# Calls per second through the cluster: registers USERS users (through node 1),
# then SIPp calls them through the balancer at each rate for SECONDS s (INVITE,
# 1 s call, BYE; every INVITE looks its user up in Redis) and prints, per rate,
# the calls that succeeded and failed and the Redis commands per second.
#   load.sh KESTRUM_UA N "RATE..."      (root; see cluster.sh)
set -uo pipefail
KUA_BIN=$(readlink -f "$1"); NODES=$2; RATES=$3
USERS=${USERS:-1000}; SECONDS_PER_RATE=${SECONDS_PER_RATE:-10}
SCEN=$(cd "$(dirname "$0")/../../tests/cluster" && pwd)
export CLUSTER_WORK=${CLUSTER_WORK:-$(mktemp -d /tmp/kcl-load.XXXXXX)}
export NODE_ARGS=${NODE_ARGS:---ring-ms 100 --rate 2000}
source "$(dirname "$0")/cluster.sh"
trap teardown EXIT
trap 'exit 130' INT TERM
KUA=$KUA_BIN; N=$NODES
cd "$CLUSTER_WORK" && cluster_up || exit 1
{ echo SEQUENTIAL; for i in $(seq -w 1 "$USERS"); do echo "user$i"; done; } > users.csv
nsx cl sipp "$(node_addr 1):5060" -sf "$SCEN/register.xml" -inf users.csv -r 500 -m "$USERS" -i "$CLIENT_ADDR" \
  -p 5071 -nostdin -timeout 60 > /dev/null 2>&1
echo "nodes $N, registered $(nsx cl redis-cli -h "$REDIS_ADDR" dbsize) users"
port=5072
for rate in $RATES; do
  c0=$(nsx cl redis-cli -h "$REDIS_ADDR" info stats | awk -F: '/total_commands_processed/ {print $2+0}')
  nsx cl sipp "$LB_ADDR:5060" -sf "$SCEN/call.xml" -inf users.csv -r "$rate" -m $((rate * SECONDS_PER_RATE)) \
    -i "$CLIENT_ADDR" -p $port -nostdin -timeout $((SECONDS_PER_RATE + 40)) -trace_screen -screen_file "screen-$rate.log" \
    > /dev/null 2>&1
  c1=$(nsx cl redis-cli -h "$REDIS_ADDR" info stats | awk -F: '/total_commands_processed/ {print $2+0}')
  ok=$(grep 'Successful call' "screen-$rate.log" | tail -1 | awk -F'|' '{gsub(/ /,"",$3); print $3}')
  bad=$(grep 'Failed call' "screen-$rate.log" | tail -1 | awk -F'|' '{gsub(/ /,"",$3); print $3}')
  echo "rate $rate calls/s for $SECONDS_PER_RATE s: successful ${ok:-?} failed ${bad:-?}; Redis commands $((c1 - c0))"
  port=$((port + 1))
done
