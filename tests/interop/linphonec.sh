#!/usr/bin/env bash
# linphonec against kestrum-ua on loopback, hold from either side:
#  1. linphonec calls `kestrum-ua serve`, pauses (sendonly -> recvonly), resumes, terminates;
#  2. `kestrum-ua call` calls linphonec (auto-answer), linphonec pauses, resumes and terminates:
#     the agent answers both re-INVITEs and reports the hang-up;
#  3. `kestrum-ua call --hold 2` holds and resumes the call itself, linphonec terminates;
#  4. `kestrum-ua call --duration 3` ends the call with its own BYE;
#  5. as 1, over TCP.
# linphonec runs headless: a private HOME and configuration file, IPv4 only, no video, commands on
# its standard input through a FIFO. Each step waits for linphonec's own report of the state it
# expects (bounded), and the outcome is judged from kestrum-ua's trace (the SIP ladder) and exit status.
# usage: linphonec.sh KESTRUM_UA. Exit 77 when linphonec is not installed.
set -uo pipefail
ua=$1
command -v linphonec >/dev/null || { echo "linphonec: not installed"; exit 77; }
. "$(dirname "$0")/announced_port.sh"
work=$(mktemp -d)
cleanup() {
  exec 3>&-
  local p; for p in $(jobs -p); do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "linphonec: interrupted" >&2; exit 1' INT TERM
# A free UDP port; with "pair", an even one whose successor is free too (RTP and RTCP).
free_port() {
  python3 - "${1:-}" <<'PY'
import socket, sys
while True:
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    if sys.argv[1] != "pair": print(p); break
    if p % 2 or p >= 65535: continue
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try: b.bind(("127.0.0.1", p + 1))
    except OSError: continue
    print(p); break
PY
}
status=0
fail() { echo "linphonec: FAILED $*"; status=1; }

lp_port=0
# start_linphonec NAME [ARGS]: a fresh linphonec whose stdin is fd 3, output in $work/NAME.out,
# its own SIP log (level 6) in $work/NAME.log.
start_linphonec() {
  local name=$1; shift
  lp_port=$(free_port); local rtp; rtp=$(free_port pair)
  mkdir -p "$work/home/.local/share/linphone"
  cat > "$work/$name.rc" <<CFG
[sip]
sip_port=$lp_port
sip_tcp_port=-1
sip_tls_port=-1
bind_address=127.0.0.1
use_ipv6=0
contact=sip:lp@127.0.0.1
register_only_when_network_is_up=0
[rtp]
audio_rtp_port=$rtp
[video]
capture=0
display=0
CFG
  on_track=1
  rm -f "$work/in"; mkfifo "$work/in"
  HOME=$work/home timeout 60 linphonec -c "$work/$name.rc" -d 6 -l "$work/$name.log" "$@" \
    < "$work/in" > "$work/$name.out" 2>&1 &
  lp=$!
  exec 3> "$work/in"
  wait_for "$name" "linphonec> " 1 10 || { fail "$name: linphonec did not start"; return 1; }
  # The call steps need its SIP port bound (a bind of ours then fails); give it a moment.
  local i; for i in $(seq 50); do
    python3 -c 'import socket,sys;socket.socket(socket.AF_INET,socket.SOCK_DGRAM).bind(("127.0.0.1",int(sys.argv[1])))' \
      "$lp_port" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "$name: linphonec does not listen on udp 127.0.0.1:$lp_port"; return 1
}
send() { echo "$1" >&3; }
# wait_for NAME PATTERN COUNT SECONDS: until PATTERN occurs COUNT times in linphonec's output.
wait_for() {
  local name=$1 pat=$2 count=$3 deadline=$((SECONDS + $4))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(grep -acF -- "$pat" "$work/$name.out" 2>/dev/null)" -ge "$count" ] && return 0
    sleep 0.1
  done
  return 1
}
# step NAME PATTERN COUNT SECONDS WHAT: wait_for, or record the failure; after a failed step the
# scenario's further steps are skipped (on_track=0) so that a broken call fails fast.
on_track=1
step() {
  [ $on_track -eq 1 ] || return 1
  wait_for "$1" "$2" "$3" "$4" && return 0
  fail "$1: no \"$2\" (x$3) within $4 s while $5"; on_track=0; return 1
}
stop_linphonec() {
  send quit 2>/dev/null
  exec 3>&-
  local i; for i in $(seq 50); do kill -0 "$lp" 2>/dev/null || break; sleep 0.1; done
  kill "$lp" 2>/dev/null; wait "$lp" 2>/dev/null
}
# The SIP ladder of a kestrum-ua trace, one line per message: "<" received, ">" sent, the start
# line without its URI, and the SDP direction when there is one.
ladder() {
  tr -d '\r' < "$1" | awk '
    /^----- .* received from / { dir = "<"; start = 1; next }
    /^----- .* sent to /       { dir = ">"; start = 1; next }
    start && /^(SIP\/2\.0 |[A-Z]+ [^ ]+ SIP\/2\.0$)/ {
      line = $0; sub(/ [^ ]+ SIP\/2\.0$/, "", line); print dir " " line; start = 0; next }
    /^a=(sendonly|recvonly|sendrecv|inactive)$/ { print "  " $0 }'
}
expect_ladder() {  # expect_ladder TRACE WHAT PATTERN...: the patterns in order in the ladder
  local trace=$1 what=$2; shift 2
  local text; text=$(ladder "$trace" | tr '\n' '|')
  local pat; pat=$(printf '%s.*' "$@")
  if grep -qE -- "$pat" <<<"$text"; then echo "linphonec: $what: ok"; else fail "$what: $text"; fi
}
show() {  # on failure, what linphonec said (its console lines)
  [ $status -eq 0 ] || grep -avE "soundcard|^$" "$work/$1.out" | sed "s/^/  $1| /" | tail -n 25
}
# The re-INVITEs as ladder patterns (a 100 to a re-INVITE is optional, so is an explicit sendrecv).
hold_in='< INVITE\|  a=sendonly\|(> SIP/2.0 100[^|]*\|)?> SIP/2.0 200 OK\|  a=recvonly\|< ACK'
resume_in='< INVITE\|(  a=sendrecv\|)?(> SIP/2.0 100[^|]*\|)?> SIP/2.0 200 OK\|(  a=sendrecv\|)?< ACK'
hold_out='> INVITE\|  a=sendonly\|(< SIP/2.0 100[^|]*\|)?< SIP/2.0 200[^|]*\|  a=recvonly\|> ACK'
resume_out='> INVITE\|(  a=sendrecv\|)?(< SIP/2.0 100[^|]*\|)?< SIP/2.0 200[^|]*\|(  a=sendrecv\|)?> ACK'

# 1. linphonec calls serve, pauses, resumes, terminates (TRANSPORT udp or tcp).
linphonec_calls_serve() {  # NAME TRANSPORT
  local name=$1 transport=$2 before=$status ua_port serve
  timeout 60 "$ua" serve --bind 127.0.0.1 --port 0 --max-seconds 50 --trace > "$work/$name-serve.out" 2>&1 &
  serve=$!
  if ! ua_port=$(announced_port "$work/$name-serve.out"); then
    echo "linphonec: FAILED $name: serve did not start"; cat "$work/$name-serve.out"; status=1; return
  fi
  if start_linphonec "$name"; then
    send "call sip:kestrum@127.0.0.1:$ua_port;transport=$transport"
    step "$name" "connected." 1 10 "calling serve over $transport"
    send pause;  step "$name" "is now paused." 1 10 "pausing"
    send resume; step "$name" "Media streams established" 2 10 "resuming"
    send terminate; step "$name" "ended" 1 10 "terminating"
    stop_linphonec
  fi
  kill -TERM $serve 2>/dev/null; wait $serve
  expect_ladder "$work/$name-serve.out" "linphonec calls serve over $transport, pauses, resumes, terminates" \
    "< INVITE" "> SIP/2.0 180" "> SIP/2.0 200 OK" "< ACK" "$hold_in" "$resume_in" "< BYE\|> SIP/2.0 200 OK"
  grep -q "ended by BYE 1" "$work/$name-serve.out" ||
    fail "serve did not count the call ended by BYE: $(grep stopped "$work/$name-serve.out")"
  grep -q "received from 127.0.0.1:[0-9]*/${transport^^}" "$work/$name-serve.out" ||
    fail "serve received nothing over $transport"
  [ $status -eq $before ] || show "$name"
}
linphonec_calls_serve s1 udp

# 2. kestrum-ua call calls linphonec (auto-answer); linphonec pauses, resumes, terminates.
before=$status
if start_linphonec s2 -a; then
  timeout 40 "$ua" call "sip:lp@127.0.0.1:$lp_port" --port "$(free_port)" --duration 20 --trace \
    > "$work/call2.out" 2>&1 &
  call=$!
  step s2 "connected." 1 10 "answering"
  send pause;  step s2 "is now paused." 1 10 "pausing"
  send resume; step s2 "Media streams established" 2 10 "resuming"
  send terminate; step s2 "ended" 1 10 "terminating"
  wait $call; rc=$?
  stop_linphonec
  expect_ladder "$work/call2.out" "kestrum-ua calls linphonec, linphonec pauses, resumes, terminates" \
    "> INVITE" "< SIP/2.0 200" "> ACK" "$hold_in" "$resume_in" "< BYE\|> SIP/2.0 200 OK"
  if [ $rc -ne 0 ] || ! grep -q "the peer hung up" "$work/call2.out"; then
    fail "kestrum-ua call exited $rc: $(grep '^kestrum-ua' "$work/call2.out" | tail -n 3)"
  fi
fi
[ $status -eq $before ] || show s2

# 3. kestrum-ua call calls linphonec, holds and resumes the call itself; linphonec terminates.
before=$status
if start_linphonec s3 -a; then
  timeout 40 "$ua" call "sip:lp@127.0.0.1:$lp_port" --port "$(free_port)" --duration 20 --hold 2 --trace \
    > "$work/call3.out" 2>&1 &
  call=$!
  step s3 "connected." 1 10 "answering"
  step s3 "has been paused by" 1 10 "being held"
  step s3 "Media streams established" 2 10 "being resumed"
  send terminate; step s3 "ended" 1 10 "terminating"
  wait $call; rc=$?
  stop_linphonec
  expect_ladder "$work/call3.out" "kestrum-ua calls linphonec, holds and resumes it, linphonec terminates" \
    "> INVITE" "< SIP/2.0 200" "> ACK" "$hold_out" "$resume_out" "< BYE\|> SIP/2.0 200 OK"
  if [ $rc -ne 0 ] || ! grep -q "hold: 200" "$work/call3.out" || ! grep -q "resume: 200" "$work/call3.out" \
     || ! grep -q "the peer hung up" "$work/call3.out"; then
    fail "kestrum-ua call --hold exited $rc: $(grep '^kestrum-ua' "$work/call3.out" | tail -n 4)"
  fi
fi
[ $status -eq $before ] || show s3

# 4. kestrum-ua call calls linphonec and hangs up itself after 3 s.
before=$status
if start_linphonec s4 -a; then
  timeout 30 "$ua" call "sip:lp@127.0.0.1:$lp_port" --port "$(free_port)" --duration 3 --trace \
    > "$work/call4.out" 2>&1 &
  call=$!
  step s4 "connected." 1 10 "answering"
  step s4 "ended" 1 10 "waiting for the agent's BYE"
  wait $call; rc=$?
  stop_linphonec
  expect_ladder "$work/call4.out" "kestrum-ua calls linphonec and hangs up" \
    "> INVITE" "< SIP/2.0 200" "> ACK" "> BYE\|< SIP/2.0 200"
  [ $rc -eq 0 ] || fail "kestrum-ua call --duration 3 exited $rc: $(grep '^kestrum-ua' "$work/call4.out" | tail -n 3)"
fi
[ $status -eq $before ] || show s4

# 5. As 1, over TCP (linphonec connects from its own random port).
linphonec_calls_serve s5 tcp
exit $status
