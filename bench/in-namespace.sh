#!/usr/bin/env bash
# Builds the benchmark TARGET (a release build of its own unless TARNELO_BUILD names one) and
# runs it in a private network namespace that holds only loopback, as root: its responders
# listen on port 53 of every loopback address. Extra arguments go to the benchmark.
set -euo pipefail
target=$1
shift
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TARNELO_BUILD:-$root/build-release}
if [[ -z ${TARNELO_LOOPBACK_ONLY:-} ]]; then
    if [[ -z ${TARNELO_BUILD:-} ]]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
              -DTARNELO_TESTS=OFF -DTARNELO_BENCH=ON >/dev/null
    fi
    cmake --build "$build" --target "$target"
    exec unshare --net -- env TARNELO_LOOPBACK_ONLY=1 TARNELO_BUILD="$build" \
        bash "${BASH_SOURCE[0]}" "$target" "$@"
fi
ip link set lo up
"$build/bench/$target" "$@"
