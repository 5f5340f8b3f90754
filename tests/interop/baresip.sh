#!/usr/bin/env bash
# baresip against kestrum-ua on loopback, hold from either side:
#  1. baresip calls `kestrum-ua serve`, holds (sendonly -> recvonly), resumes, hangs up;
#  2. `kestrum-ua call` calls baresip (auto-answer), baresip holds, resumes and hangs up:
#     the agent answers both re-INVITEs and reports the hang-up;
#  3. `kestrum-ua call --hold 2` holds and resumes the call itself, baresip hangs up.
# usage: baresip.sh KESTRUM_UA. Exit 77 when baresip is not installed.
set -uo pipefail
ua=$1
command -v baresip >/dev/null || { echo "baresip: not installed"; exit 77; }
. "$(dirname "$0")/announced_port.sh"
free_port() { python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
bs_port=$(free_port); cons_port=$(free_port)
python3 - "$work/src.wav" <<'PY'
import math, struct, sys, wave
w = wave.open(sys.argv[1], "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i * 2 * math.pi * 440 / 8000))) for i in range(8000 * 30)))
PY
cat > "$work/config" <<CFG
poll_method epoll
sip_listen 127.0.0.1:$bs_port
audio_player aufile,$work/out.wav
audio_source aufile,$work/src.wav
audio_alert aufile,$work/alert.wav
module_path /usr/lib/baresip/modules
module g711.so
module aufile.so
module cons.so
module_tmp uuid.so
module_tmp account.so
module_app menu.so
cons_listen 127.0.0.1:$cons_port
CFG
echo "<sip:bs@127.0.0.1:$bs_port>;regint=0;answermode=auto" > "$work/accounts"
cmd() { python3 -c 'import socket,sys;socket.socket(socket.AF_INET,socket.SOCK_DGRAM).sendto(sys.argv[1].encode()+b"\n",("127.0.0.1",int(sys.argv[2])))' "$1" "$cons_port"; }
# The SIP messages baresip traced, one line each: start line or SDP direction.
ladder() { grep -aE "^(INVITE|ACK|BYE|SIP/2.0) |^a=(sendonly|recvonly|sendrecv|inactive)" "$1" | tr -d '\r' | sed 's/ sip:[^ ]*//'; }
status=0
expect() {  # expect LOG WHAT PATTERN...: the patterns in order in the ladder
  local log=$1 what=$2; shift 2
  local text; text=$(ladder "$log" | tr '\n' '|')
  local pat; pat=$(printf '%s.*' "$@")
  if ! grep -qE "$pat" <<<"$text"; then echo "baresip: FAILED $what: $text"; status=1; else echo "baresip: $what: ok"; fi
}

# 1. baresip calls serve.
"$ua" serve --bind 127.0.0.1 --port 0 --max-seconds 40 > "$work/serve.out" 2>&1 &
ua_port=$(announced_port "$work/serve.out") || { echo "baresip: FAILED serve did not start"; cat "$work/serve.out"; exit 1; }
(cd "$work" && timeout 20 baresip -f "$work" -s -e "/dial sip:kestrum@127.0.0.1:$ua_port" > "$work/bs1.log" 2>&1) &
bs=$!
sleep 3; cmd /hold; sleep 2; cmd /resume; sleep 2; cmd /hangup; sleep 1; cmd /quit
wait $bs
expect "$work/bs1.log" "baresip calls serve, holds, resumes, hangs up" \
  "INVITE SIP/2.0" "SIP/2.0 200" "ACK" "INVITE SIP/2.0\|a=sendonly" "SIP/2.0 200 OK\|a=recvonly" "ACK" \
  "INVITE SIP/2.0\|a=sendrecv" "SIP/2.0 200 OK\|ACK" "BYE" "SIP/2.0 200"

# 2. kestrum-ua call calls baresip; baresip holds, resumes, hangs up.
(cd "$work" && timeout 20 baresip -f "$work" -s > "$work/bs2.log" 2>&1) &
bs=$!
sleep 1.5
timeout 30 "$ua" call "sip:bs@127.0.0.1:$bs_port" --duration 15 > "$work/call.out" 2>&1 &
call=$!
sleep 3; cmd /hold; sleep 2; cmd /resume; sleep 2; cmd /hangup
wait $call; rc=$?
sleep 1; cmd /quit; wait $bs
expect "$work/bs2.log" "kestrum-ua calls baresip, baresip holds, resumes, hangs up" \
  "INVITE SIP/2.0" "SIP/2.0 200" "ACK" "INVITE SIP/2.0\|a=sendonly" "SIP/2.0 200 OK\|a=recvonly" "ACK" \
  "INVITE SIP/2.0\|a=sendrecv" "SIP/2.0 200 OK\|ACK" "BYE" "SIP/2.0 200"
if [ $rc -ne 0 ] || ! grep -q "the peer hung up" "$work/call.out"; then
  echo "baresip: FAILED kestrum-ua call exited $rc: $(tail -n 3 "$work/call.out")"; status=1
fi

# 3. kestrum-ua call calls baresip and holds the call itself, then resumes; baresip hangs up.
(cd "$work" && timeout 20 baresip -f "$work" -s > "$work/bs3.log" 2>&1) &
bs=$!
sleep 1.5
timeout 30 "$ua" call "sip:bs@127.0.0.1:$bs_port" --duration 15 --hold 2 > "$work/call3.out" 2>&1 &
call=$!
sleep 6.5; cmd /hangup
wait $call; rc=$?
sleep 1; cmd /quit; wait $bs
expect "$work/bs3.log" "kestrum-ua calls baresip, holds and resumes it, baresip hangs up" \
  "INVITE SIP/2.0" "SIP/2.0 200" "ACK" "INVITE SIP/2.0\|a=sendonly" "SIP/2.0 200 OK\|a=recvonly" "ACK" \
  "INVITE SIP/2.0" "SIP/2.0 200 OK\|a=sendrecv" "ACK" "BYE" "SIP/2.0 200"
if [ $rc -ne 0 ] || ! grep -q "hold: 200" "$work/call3.out" || ! grep -q "resume: 200" "$work/call3.out"; then
  echo "baresip: FAILED kestrum-ua call --hold exited $rc: $(tail -n 4 "$work/call3.out")"; status=1
fi
exit $status
