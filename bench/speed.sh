#!/usr/bin/env bash
# tarnelo-lookup beside dnsperf against one responder on every loopback address, in a private
# network namespace (as root: the responder listens on port 53). Needs knotd and dnsperf.
# Extra arguments go to the benchmark, e.g. --benchmark_filter=TWildcardResponder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TARNELO_BUILD:-$root/build-release}
if [[ -z ${TARNELO_LOOPBACK_ONLY:-} ]]; then
    if [[ -z ${TARNELO_BUILD:-} ]]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
              -DTARNELO_TESTS=OFF -DTARNELO_BENCH=ON >/dev/null
    fi
    cmake --build "$build" --target responder_speed_bench
    exec unshare --net -- env TARNELO_LOOPBACK_ONLY=1 TARNELO_BUILD="$build" \
        bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
"$build/bench/responder_speed_bench" "$@"
