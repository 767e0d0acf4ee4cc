#!/usr/bin/env bash
# Times the window's start against a bare Qt window on a private Xvfb server, with no window
# manager: both programs are started in turn, several times each, and each is measured until its
# window is mapped. Extra arguments go to the benchmark (e.g. --benchmark_repetitions=7).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNELO_TESTS=OFF \
      -DTARNELO_BENCH=ON >/dev/null
cmake --build "$root/build-release" --target startup_bench
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    [[ -e /tmp/.X11-unix/X${display#:} ]] && break
    sleep 0.1
done
DISPLAY=$display "$root/build-release/bench/startup_bench" "$@"
