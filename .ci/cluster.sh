#!/usr/bin/env bash
# The cluster stage: N kestrum-ua serve nodes behind Kamailio's dispatcher with their
# registrations in Redis, in network namespaces; one node is killed under load
# (CTest label cluster, tests/cluster/run.sh). Needs root and `ip netns`.
set -uo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends sip-tester kamailio redis-server redis-tools libhiredis-dev \
  iproute2 bc >/dev/null || { echo "cluster: packages could not be installed"; exit 1; }
# A build configured before hiredis was installed lacks the Redis store: configure again.
cmake --preset dev >/dev/null && cmake --build --preset dev --target kestrum-ua || exit 1
grep -q '^HIREDIS_LIBRARY:FILEPATH=/' build/dev/CMakeCache.txt || { echo "cluster: hiredis not found"; exit 1; }
ctest --test-dir build/dev -L cluster --output-on-failure --timeout 240
