#!/usr/bin/env bash
# tarnelo-lookup with lists of domains beside adnshost and dnsperf, against one responder on
# every loopback address, in a private network namespace (as root: the responder listens on
# port 53). Needs adns-tools and dnsperf. Extra arguments go to the benchmark.
exec bash "$(dirname "${BASH_SOURCE[0]}")/in-namespace.sh" domains_bench "$@"
