#!/usr/bin/env bash
# tarnelo-lookup beside dnsperf against one responder on every loopback address, in a private
# network namespace (as root: the responder listens on port 53). Needs knotd and dnsperf.
# Extra arguments go to the benchmark, e.g. --benchmark_filter=SideBySide.
exec bash "$(dirname "${BASH_SOURCE[0]}")/in-namespace.sh" responder_speed_bench "$@"
