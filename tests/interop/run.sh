#!/usr/bin/env bash
# Interop of kestrum-ua with SIPp and Kamailio on loopback. Usage: run.sh KESTRUM_UA CASE
# Every peer binds 127.0.0.1 only, every run is bounded in calls and seconds, and the
# script stops what it started. Exit 0 pass, 1 fail, 77 skipped (a peer is not installed).
set -u
UA=$1
CASE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/announced_port.sh"
WORK=$(mktemp -d /tmp/kestrum-interop.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
need() { command -v "$1" >/dev/null || { echo "skip: $1 not installed"; exit 77; }; }
need sipp
cd "$WORK"
HEUR=(--enable-heuristic sip_udp --enable-heuristic sip_tcp)

# Starts kestrum-ua serve on a free port; sets SERVE_PORT and SERVE_PID.
start_serve() {
  "$UA" serve --port 0 --max-seconds 170 --pcap "$WORK/serve-$CASE.pcap" "$@" > serve.log 2>&1 &
  SERVE_PID=$!
  PIDS+=("$SERVE_PID")
  SERVE_PORT=$(announced_port serve.log) && return 0
  echo "serve did not start"; cat serve.log; exit 1
}
stop_serve() {
  kill -INT "$SERVE_PID" 2>/dev/null; wait "$SERVE_PID" 2>/dev/null
  grep -E 'stopped|transactions' serve.log
}
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sipp_result() {  # sipp_result LOG: prints successful/failed/retransmissions
  local ok fail
  ok=$(grep 'Successful call' "$1" | tail -1 | awk -F'|' '{gsub(/ /,"",$3); print $3}')
  fail=$(grep 'Failed call' "$1" | tail -1 | awk -F'|' '{gsub(/ /,"",$3); print $3}')
  echo "sipp: successful ${ok:-?} failed ${fail:-?}"
}
# tshark must decode every message kestrum-ua wrote as SIP, none malformed.
check_pcap() {
  command -v tshark >/dev/null || { echo "tshark not installed: pcap not checked"; return 0; }
  local f=$1 total sip bad
  total=$(tshark -r "$f" 2>/dev/null | wc -l)
  sip=$(tshark -r "$f" "${HEUR[@]}" -Y sip 2>/dev/null | wc -l)
  bad=$(tshark -r "$f" "${HEUR[@]}" -Y '_ws.malformed' 2>/dev/null | wc -l)
  echo "pcap $(basename "$f"): $total packets, $sip decoded as SIP, $bad malformed"
  [ "$total" -gt 0 ] && [ "$total" -eq "$sip" ] && [ "$bad" -eq 0 ]
}

rc=0
case "$CASE" in
  uac_udp|uac_tcp)
    start_serve
    T=(); [ "$CASE" = uac_tcp ] && T=(-t t1)
    timeout 60 sipp -sn uac 127.0.0.1:"$SERVE_PORT" "${T[@]}" -i 127.0.0.1 -p "$(free_port)" -m 200 -r 20 \
      -timeout 50 -nostdin > sipp.log 2>&1
    src=$?
    sipp_result sipp.log
    stop_serve
    grep -q 'Successful call.*|  *200 *$' sipp.log || rc=1
    [ $src -eq 0 ] || rc=1
    check_pcap "$WORK/serve-$CASE.pcap" || rc=1
    ;;
  uas_udp|uas_tcp)
    P=$(free_port)
    T=(); U=(); [ "$CASE" = uas_tcp ] && { T=(-t t1); U=(--tcp); }
    timeout 30 sipp -sn uas "${T[@]}" -i 127.0.0.1 -p "$P" -m 1 -nostdin > sipp.log 2>&1 &
    PIDS+=($!); SIPP=$!
    sleep 1
    timeout 30 "$UA" call "sip:service@127.0.0.1:$P" "${U[@]}" --duration 1 --pcap "$WORK/call.pcap"
    crc=$?
    wait "$SIPP"; src=$?
    sipp_result sipp.log
    echo "call exit $crc, sipp exit $src"
    [ $crc -eq 0 ] && [ $src -eq 0 ] || rc=1
    check_pcap "$WORK/call.pcap" || rc=1
    ;;
  options|register|invite_486|cancel|ack_withheld)
    EXTRA=()
    [ "$CASE" = invite_486 ] && EXTRA=(--reject 486)
    [ "$CASE" = cancel ] && EXTRA=(--ring-ms 5000)
    start_serve "${EXTRA[@]}"
    timeout 40 sipp 127.0.0.1:"$SERVE_PORT" -sf "$HERE/$CASE.xml" -i 127.0.0.1 -p "$(free_port)" -m 1 \
      -timeout 30 -nostdin > sipp.log 2>&1
    src=$?
    sipp_result sipp.log
    stop_serve
    [ $src -eq 0 ] || { rc=1; tail -40 sipp.log; }
    if [ "$CASE" = ack_withheld ]; then
      grep -Eq 'retransmissions sent [1-9]' serve.log || { echo "the 200 was not retransmitted"; rc=1; }
    fi
    check_pcap "$WORK/serve-$CASE.pcap" || rc=1
    ;;
  loss)
    start_serve
    timeout 150 sipp -sn uac 127.0.0.1:"$SERVE_PORT" -i 127.0.0.1 -p "$(free_port)" -m 50 -r 10 -lost 10 \
      -timeout 140 -nostdin > sipp.log 2>&1
    sipp_result sipp.log
    ok=$(grep 'Successful call' sipp.log | tail -1 | awk -F'|' '{gsub(/ /,"",$3); print $3}')
    retr=$(awk -F'|' '/^ *(INVITE|ACK|BYE|100|180|200)/ {print}' sipp.log | tail -20)
    stop_serve
    echo "loss 10 %: ${ok:-0} of 50 calls completed ($(( ${ok:-0} * 2 ))%)"
    echo "$retr"
    [ "${ok:-0}" -ge 25 ] || rc=1
    ;;
  kamailio)
    need kamailio
    MOD=$(ls -d /usr/lib/*/kamailio/modules 2>/dev/null | head -1)
    [ -n "$MOD" ] || { echo "skip: kamailio modules not found"; exit 77; }
    start_serve --ring-ms 200
    KP=$(free_port)
    sed -e "s|@PROXY_PORT@|$KP|" -e "s|@SERVE_PORT@|$SERVE_PORT|" -e "s|@MODULES@|$MOD/|" \
      "$HERE/kamailio.cfg.in" > kamailio.cfg
    kamailio -f kamailio.cfg -DD -E -m 64 -M 8 -Y "$WORK" > kamailio.log 2>&1 &
    PIDS+=($!)
    sleep 1.5
    timeout 30 "$UA" call "sip:service@127.0.0.1:$KP" --duration 1 --trace --pcap "$WORK/call.pcap" > call.log 2>&1
    crc=$?
    tail -3 call.log
    stop_serve
    # The BYE goes to the proxy (the route set), not straight to serve.
    byes_to_proxy=$(grep -A1 "sent to 127.0.0.1:$KP/UDP" call.log | grep -c '^BYE ')
    rr=$(grep -c '^Record-Route:' call.log)
    echo "call exit $crc, Record-Route lines seen $rr, BYE sent to the proxy $byes_to_proxy"
    [ $crc -eq 0 ] && [ "$byes_to_proxy" -ge 1 ] && [ "$rr" -ge 1 ] || { rc=1; tail -30 kamailio.log; }
    check_pcap "$WORK/call.pcap" || rc=1
    ;;
  *) echo "unknown case $CASE"; exit 2 ;;
esac
[ $rc -eq 0 ] && echo "interop $CASE: passed" || echo "interop $CASE: FAILED"
exit $rc
