#!/usr/bin/env bash
# tarnelo-lookup --dnssec against 1,000 loopback servers that are one validating Unbound (bound
# to every loopback address), in front of Knot (on port 5300) signing a three-zone chain (a test root, test.,
# shop.test): the whole process's wall time and peak memory, at --timeout 2000. Needs root: it
# runs itself in a private network namespace. Extra arguments go to tarnelo-lookup.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TARNELO_BUILD:-$root/build-release}
if [[ -z ${TARNELO_LOOPBACK_ONLY:-} ]]; then
    if [[ ! -x $build/cli/tarnelo-lookup ]]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNELO_TESTS=OFF \
              -DTARNELO_BENCH=ON >/dev/null
        cmake --build "$build" --target tarnelo-lookup tarnelo-secure
    fi
    exec unshare --net --mount -- env TARNELO_LOOPBACK_ONLY=1 TARNELO_BUILD="$build" \
         bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
sysctl -qw net.core.rmem_max=16777216 || true
mount -t tmpfs tmpfs /tmp
dir=$(mktemp -d)
knot=127.123.200.1
zone() { # name, records
    printf '$ORIGIN %s\n$TTL 300\n%s' "$1" "$2" > "$dir/${3}.zone"
}
zone . "@ SOA ns.root. h.root. 1 3600 600 86400 300
@ NS ns.root.
ns.root. A $knot
test. NS ns.test.
ns.test. A $knot
" root
zone test. "@ SOA ns h 1 3600 600 86400 300
@ NS ns
ns A $knot
shop NS ns.shop
ns.shop A $knot
" test
zone shop.test. "@ SOA ns h 1 3600 600 86400 300
@ NS ns
ns A $knot
@ MX 10 mx1
mx1 A 192.0.2.25
" shop.test
cat > "$dir/knot.conf" <<CONF
server:
    listen: $knot@5300
    rundir: $dir
database:
    storage: $dir
template:
  - id: default
    storage: $dir
policy:
  - id: p
    algorithm: ecdsap256sha256
zone:
  - domain: "."
    file: root.zone
    dnssec-signing: on
    dnssec-policy: p
  - domain: test
    file: test.zone
    dnssec-signing: on
    dnssec-policy: p
  - domain: shop.test
    file: shop.test.zone
    dnssec-signing: on
    dnssec-policy: p
CONF
knotd -c "$dir/knot.conf" -d
trap 'knotc -c "$dir/knot.conf" stop >/dev/null || true' EXIT
sleep 1.5
ds() { keymgr -c "$dir/knot.conf" "$1" ds | awk '$4 == 13 && $5 == 2 {print; exit}'; }
adds() { # child parent label
    read -r _ _ tag alg type digest < <(ds "$1")
    knotc -c "$dir/knot.conf" zone-begin "$2" >/dev/null
    knotc -c "$dir/knot.conf" zone-set "$2" "$3" 300 DS "$tag" "$alg" "$type" "$digest" >/dev/null
    knotc -c "$dir/knot.conf" zone-commit "$2" >/dev/null
}
adds shop.test test shop
adds test . test
ds . > "$dir/root.anchor"
cat > "$dir/unbound.conf" <<CONF
server:
  interface: 0.0.0.0@53
  interface-automatic: yes
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: ""
  use-syslog: no
  logfile: "$dir/unbound.log"
  # A burst of a thousand questions at once must not overflow the resolver's socket.
  num-threads: 4
  so-reuseport: yes
  so-rcvbuf: 8m
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  local-zone: "test." nodefault
  module-config: "validator iterator"
  trust-anchor-file: "$dir/root.anchor"
stub-zone:
  name: "."
  stub-addr: $knot@5300
CONF
unbound -d -c "$dir/unbound.conf" 2>"$dir/unbound.err" &
unbound=$!
trap 'kill $unbound 2>/dev/null || true; knotc -c "$dir/knot.conf" stop >/dev/null || true' EXIT
sleep 1
kill -0 $unbound || { cat "$dir/unbound.err" "$dir/unbound.log"; exit 1; }
for i in $(seq 1 1000); do
    echo "127.123.$((1 + i / 250)).$((i % 250 + 1))"
done > "$dir/servers"
lookup=(--dnssec --trust-anchor "$dir/root.anchor" --timeout 2000 -f "$dir/servers" "$@" shop.test)
"$build/cli/tarnelo-lookup" "${lookup[@]}" >/dev/null || true # the resolver's cache warmed
/usr/bin/time -f '%e s wall, %U s user, %S s system, %M KiB peak' "$build/cli/tarnelo-lookup" "${lookup[@]}" \
    > "$dir/out" || true
grep '^DNSSEC: secure from' "$dir/out"
