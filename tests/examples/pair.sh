#!/usr/bin/env bash
# Runs the example client against the example responder over loopback: the
# responder binds a free port and answers one OPTIONS, the client must print
# the 200, and both must exit 0 on their own (which includes their check that
# no block of the libraries is left).
# usage: pair.sh RESPONDER CLIENT
set -u
responder=$1
client=$2
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

"$responder" 0 1 >"$logs/responder" 2>&1 &
pid=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$logs/responder")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "pair: the responder did not start"; cat "$logs/responder"
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  exit 1
fi

timeout 60 "$client" "sip:responder@127.0.0.1:$port" >"$logs/client" 2>&1
client_rc=$?
for _ in $(seq 1 100); do  # the responder stops by itself after its answer
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$pid" 2>/dev/null && kill "$pid"
wait "$pid"
responder_rc=$?

echo "--- responder (exit $responder_rc)"; cat "$logs/responder"
echo "--- client (exit $client_rc)"; cat "$logs/client"
failed=0
[ "$client_rc" -eq 0 ] || { echo "pair: the client failed"; failed=1; }
[ "$responder_rc" -eq 0 ] || { echo "pair: the responder failed"; failed=1; }
grep -q '^SIP/2.0 200 OK' "$logs/client" || { echo "pair: the client printed no 200"; failed=1; }
grep -q '^answered 1 OPTIONS$' "$logs/responder" || { echo "pair: the responder did not answer one OPTIONS"; failed=1; }
if grep -q '^stopping on signal' "$logs/responder"; then echo "pair: the responder did not stop by itself"; failed=1; fi
[ "$failed" -eq 0 ] && echo "pair: ok"
exit "$failed"
