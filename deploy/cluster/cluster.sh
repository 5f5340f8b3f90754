#!/usr/bin/env bash
# A kestrum-ua cluster on one machine: a Kamailio dispatcher, a Redis instance and
# N `kestrum-ua serve` nodes, each in its own network namespace, joined by a bridge
# (in a namespace of its own) on 10.77.0.0/24. Needs root, iproute2, kamailio,
# redis-server.
#
#   cluster.sh run KESTRUM-UA [N] -- COMMAND...   bring it up, run COMMAND, tear down
#   cluster.sh up KESTRUM-UA [N]                  bring it up and wait for Ctrl-C
#
# Addresses: balancer 10.77.0.1, Redis 10.77.0.2, clients 10.77.0.3, node i
# 10.77.0.(10+i), all on port 5060 (Redis 6379). COMMAND runs with the environment
# below and the functions of this file (node_kill i, node_start i, nsx NS CMD...).
# Everything is torn down on exit, also on failure or a signal (trap).
# Environment: CLUSTER_ID (name suffix, default the shell's pid), CLUSTER_WORK (logs),
# PROBE (OPTIONS probe interval in s, default 1), NODE_ARGS (extra serve options),
# KAM_SHM (Kamailio shared memory in MiB, default 128).
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CLUSTER_ID=${CLUSTER_ID:-$(( $$ % 100000 ))}
CLUSTER_WORK=${CLUSTER_WORK:-$(mktemp -d /tmp/kcl-work.XXXXXX)}
PROBE=${PROBE:-1}
NODE_ARGS=${NODE_ARGS:-}
KAM_SHM=${KAM_SHM:-128}  # MiB of Kamailio shared memory: transactions of a few hundred calls/s need more
NET=10.77.0
LB_ADDR=$NET.1
REDIS_ADDR=$NET.2
CLIENT_ADDR=$NET.3
REDIS_URL=redis://$REDIS_ADDR:6379/0
declare -A PIDS=()
NAMESPACES=()

ns() { echo "kcl-$CLUSTER_ID-$1"; }
# Runs CMD in a namespace of ours; background jobs use ip netns exec directly so that $! is the
# process itself (ip execs the command).
nsx() { local n=$1; shift; ip netns exec "$(ns "$n")" "$@"; }
node_addr() { echo "$NET.$((10 + $1))"; }
log() { echo "cluster: $*" >&2; }

teardown() {
  local name pid n
  for name in "${!PIDS[@]}"; do
    pid=${PIDS[$name]}
    kill -TERM "$pid" 2>/dev/null
  done
  for _ in $(seq 1 30); do  # up to 3 s for the nodes to print their counters
    local alive=0
    for name in "${!PIDS[@]}"; do kill -0 "${PIDS[$name]}" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for name in "${!PIDS[@]}"; do
    pid=${PIDS[$name]}
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  PIDS=()
  for n in "${NAMESPACES[@]}"; do
    # Anything still running in one of our namespaces was started by this script.
    for pid in $(ip netns pids "$n" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
  NAMESPACES=()
}

add_ns() {  # add_ns NAME ADDR: a namespace with eth0 on the bridge
  local n=$1 addr=$2 full
  full=$(ns "$n")
  ip netns add "$full" || return 1
  NAMESPACES+=("$full")
  ip -n "$full" link set lo up
  ip link add name eth0 netns "$full" type veth peer name "v-$n" netns "$(ns hub)" || return 1
  ip -n "$(ns hub)" link set "v-$n" master br0 up
  ip -n "$full" addr add "$addr/24" dev eth0
  ip -n "$full" link set eth0 up
}

wait_udp() {  # wait_udp NS ADDR: until something answers OPTIONS-less: a bound UDP 5060
  local i
  for i in $(seq 1 50); do
    nsx "$1" ss -lun 2>/dev/null | grep -q "$2:5060" && return 0
    sleep 0.1
  done
  return 1
}

node_start() {  # node_start I: (re)starts serve node I
  local i=$1 addr
  addr=$(node_addr "$i")
  # shellcheck disable=SC2086
  ip netns exec "$(ns "n$i")" "$KUA" serve --bind "$addr" --port 5060 --stacks 2 --registrar "$REDIS_URL" --need-binding $NODE_ARGS \
    >> "$CLUSTER_WORK/node$i.log" 2>&1 &
  PIDS[node$i]=$!
  wait_udp "n$i" "$addr" || { log "node $i did not start"; return 1; }
}

node_kill() {  # node_kill I: SIGKILL node I
  kill -KILL "${PIDS[node$1]}" 2>/dev/null
  wait "${PIDS[node$1]}" 2>/dev/null
  unset "PIDS[node$1]"
}

node_stop() {  # node_stop I: SIGTERM node I and wait (its counters go to its log)
  kill -TERM "${PIDS[node$1]}" 2>/dev/null
  wait "${PIDS[node$1]}" 2>/dev/null
  unset "PIDS[node$1]"
}

cluster_up() {  # cluster_up: namespaces, Redis, nodes, balancer
  local i mod
  command -v kamailio >/dev/null && command -v redis-server >/dev/null || { log "needs kamailio and redis-server"; return 1; }
  mod=$(ls -d /usr/lib/*/kamailio/modules 2>/dev/null | head -1)
  [ -n "$mod" ] || { log "kamailio modules not found"; return 1; }
  ip netns add "$(ns hub)" || return 1
  NAMESPACES+=("$(ns hub)")
  ip -n "$(ns hub)" link add br0 type bridge
  ip -n "$(ns hub)" link set br0 up
  add_ns lb "$LB_ADDR" && add_ns db "$REDIS_ADDR" && add_ns cl "$CLIENT_ADDR" || return 1
  for i in $(seq 1 "$N"); do add_ns "n$i" "$(node_addr "$i")" || return 1; done

  ip netns exec "$(ns db)" redis-server --bind "$REDIS_ADDR" --port 6379 --save "" --appendonly yes --dir "$CLUSTER_WORK" --protected-mode no \
    --logfile "$CLUSTER_WORK/redis.log" &
  PIDS[redis]=$!
  for i in $(seq 1 50); do nsx cl redis-cli -h "$REDIS_ADDR" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
  nsx cl redis-cli -h "$REDIS_ADDR" ping 2>/dev/null | grep -q PONG || { log "redis did not start"; return 1; }

  for i in $(seq 1 "$N"); do node_start "$i" || return 1; done

  : > "$CLUSTER_WORK/dispatcher.list"
  for i in $(seq 1 "$N"); do echo "1 sip:$(node_addr "$i"):5060 0 0" >> "$CLUSTER_WORK/dispatcher.list"; done
  sed -e "s|@LISTEN@|$LB_ADDR|g" -e "s|@MODULES@|$mod|" -e "s|@LIST@|$CLUSTER_WORK/dispatcher.list|" \
      -e "s|@PROBE@|$PROBE|" "$HERE/kamailio-dispatcher.cfg.in" > "$CLUSTER_WORK/kamailio.cfg"
  ip netns exec "$(ns lb)" kamailio -f "$CLUSTER_WORK/kamailio.cfg" -DD -E -m "$KAM_SHM" -M 8 -Y "$CLUSTER_WORK" \
    > "$CLUSTER_WORK/kamailio.log" 2>&1 &
  PIDS[kamailio]=$!
  wait_udp lb "$LB_ADDR" || { log "kamailio did not start"; tail -20 "$CLUSTER_WORK/kamailio.log" >&2; return 1; }
  log "up: balancer $LB_ADDR:5060, redis $REDIS_URL, $N node(s), logs in $CLUSTER_WORK"
}

main() {
  local verb=${1:-}
  KUA=$(readlink -f "${2:-}")
  N=${3:-3}
  [ "$verb" = run ] || [ "$verb" = up ] || { sed -n '2,17p' "$0"; exit 2; }
  [ -x "$KUA" ] || { log "not an executable: ${2:-}"; exit 2; }
  [ "$(id -u)" = 0 ] || { log "needs root (network namespaces)"; exit 77; }
  shift 3 2>/dev/null || shift $#
  [ "${1:-}" = -- ] && shift
  trap teardown EXIT
  trap 'exit 130' INT TERM
  cluster_up || exit 1
  if [ "$verb" = up ]; then
    log "Ctrl-C tears it down"
    while sleep 3600; do :; done
  fi
  "$@"
}

# Sourced (by a test): only the functions; executed: the command line.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
