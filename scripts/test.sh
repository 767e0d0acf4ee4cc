#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a one-minute fuzz run over reply
# decoding. Any failure or sanitizer finding fails the run. Name servers in the tests listen on
# 127.0.0.N port 53, so this runs as root.
#
# Everything after the package install runs in a private network namespace that holds only
# loopback, so no test can reach the machine's resolver or anything past the machine, and a name
# that must not resolve fails at once. Its private mount namespace lets tests mount small file
# systems without touching the machine's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -z ${TARNELO_LOOPBACK_ONLY:-} ]]; then
    bash "$root/scripts/setup.sh"
    if [[ $(id -u) -ne 0 ]]; then
        echo "The tests bind UDP port 53 on loopback addresses: run them as root." >&2
        exit 1
    fi
    exec unshare --net --mount -- env TARNELO_LOOPBACK_ONLY=1 bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
if [[ $(ip -o link show | wc -l) -ne 1 ]]; then
    echo "The test namespace must hold loopback alone." >&2
    exit 1
fi
jobs=$(nproc)
fuzz_seconds=${TARNELO_FUZZ_SECONDS:-60}

export QT_QPA_PLATFORM=offscreen

echo "== build and test"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTARNELO_TESTS=ON -DTARNELO_BENCH=ON >/dev/null
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

echo "== Debian package"
bash "$root/scripts/check-package.sh"

echo "== sanitizer build and test"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_COMPILER=clang++ -DTARNELO_SANITIZE=ON -DTARNELO_TESTS=ON -DTARNELO_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

echo "== fuzz reply decoding for ${fuzz_seconds}s"
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ -DTARNELO_FUZZ=ON -DTARNELO_GUI=OFF -DTARNELO_TESTS=OFF \
      -DTARNELO_BENCH=OFF >/dev/null
cmake --build "$root/build-fuzz" --target reply_fuzzer -j "$jobs"
corpus="$root/build-fuzz/corpus"
mkdir -p "$corpus"
"$root/build-fuzz/fuzz/reply_fuzzer" -max_total_time="$fuzz_seconds" -timeout=5 -max_len=4096 -rss_limit_mb=2048 \
    -artifact_prefix="$root/build-fuzz/" -print_final_stats=1 "$corpus" "$root/fuzz/seeds"
echo "fuzz run ended without a finding"
