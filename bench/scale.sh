#!/usr/bin/env bash
# Runs tarnelo-lookup against ten thousand loopback servers in a private network namespace
# (as root: the servers listen on port 53). Extra arguments go to the benchmark.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -z ${TARNELO_LOOPBACK_ONLY:-} ]]; then
    bash "$root/scripts/setup.sh"
    cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DTARNELO_TESTS=OFF -DTARNELO_BENCH=ON >/dev/null
    cmake --build "$root/build-release" --target lookup_scale_bench
    exec unshare --net -- env TARNELO_LOOPBACK_ONLY=1 bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
"$root/build-release/bench/lookup_scale_bench" "$@"
