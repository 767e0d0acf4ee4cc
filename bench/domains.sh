#!/usr/bin/env bash
# tarnelo-lookup with lists of domains beside adnshost and dnsperf, against one responder on
# every loopback address, in a private network namespace (as root: the responder listens on
# port 53). Needs adns-tools and dnsperf. Extra arguments go to the benchmark.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TARNELO_BUILD:-$root/build-release}
if [[ -z ${TARNELO_LOOPBACK_ONLY:-} ]]; then
    if [[ -z ${TARNELO_BUILD:-} ]]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
              -DTARNELO_TESTS=OFF -DTARNELO_BENCH=ON >/dev/null
    fi
    cmake --build "$build" --target domains_bench
    exec unshare --net -- env TARNELO_LOOPBACK_ONLY=1 TARNELO_BUILD="$build" \
        bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
"$build/bench/domains_bench" "$@"
