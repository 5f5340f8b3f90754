#!/usr/bin/env bash
# Reliability stage (called by .ci/run): hostile network input and the attacks of a
# hostile peer at kestrum-ua serve, and a 60 s SIPp soak, both on loopback. Builds the agent in build/reliability.
# Finishes well under 5 minutes.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/reliability
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_WERROR=ON > "$build.log" 2>&1 &&
  cmake --build "$build" --target kestrum-ua >> "$build.log" 2>&1 || { tail -n 40 "$build.log"; exit 1; }
ua=$build/apps/kestrum-ua/kestrum-ua
status=0
timeout 120 python3 tests/hostile/hostile.py "$ua" --table || status=1
timeout 240 python3 tests/hostile/attacks.py "$ua" || status=1
timeout 150 bash tests/hostile/soak.sh "$ua" 60 20
rc=$?; [ $rc -eq 0 ] || [ $rc -eq 77 ] || status=1
exit $status
