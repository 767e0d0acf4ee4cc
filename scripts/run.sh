#!/usr/bin/env bash
# Installs what is missing, builds, and opens the window (in the current working directory,
# where it reads and writes dns.txt).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTARNELO_TESTS=OFF -DTARNELO_BENCH=OFF >/dev/null
cmake --build "$root/build" --target tarnelo
exec "$root/build/app/tarnelo" "$@"
