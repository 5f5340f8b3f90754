#!/usr/bin/env bash
# Interop of kestrum-ua with real SIP peers on loopback: installs SIPp, Kamailio, baresip,
# linphonec (linphone-cli) and tshark, builds the dev preset and runs the CTest label interop.
set -uo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends sip-tester kamailio tshark python3 baresip \
  linphone-cli >/dev/null || {
  echo "interop: packages could not be installed"; exit 1; }
if [ ! -x build/dev/apps/kestrum-ua/kestrum-ua ]; then
  cmake --preset dev >/dev/null && cmake --build --preset dev --target kestrum-ua || exit 1
fi
# The hostile-input and soak runs have their own stage (.ci/reliability.sh).
ctest --test-dir build/dev -L interop -E "kestrum_hostile_input|kestrum_hostile_attacks|kestrum_soak_60s" --output-on-failure --timeout 300
