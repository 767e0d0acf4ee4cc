#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, where missing.
set -euo pipefail

# netbase holds the service database that gives the port of "domain"; without it no query
# goes out. fonts-dejavu-core gives the window a font on a machine that has none. iproute2 and
# util-linux make the tests' loopback-only network namespace; nsd serves their zones and
# kdig (knot-dnsutils) is the peer their record texts are compared with. GnuTLS and libcurl
# carry DNS over TLS and HTTPS; Unbound, Knot, certtool (gnutls-bin) and python3 are the tests'
# resolvers, signer, test CA and scripted peers. libldns checks DNSSEC signatures, dns-root-data
# holds the root's trust anchor and delv is the validator our verdicts are compared with; Postfix
# is the real mail host of the SMTP tests; adns-tools and dnsperf are the benchmarks' peers.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
          qt6-base-dev nlohmann-json3-dev dnsmasq-base netbase fonts-dejavu-core xvfb xauth
          iproute2 util-linux libxcb1-dev pkg-config libidn2-dev
          dpkg-dev file lintian desktop-file-utils appstream nsd knot-dnsutils
          libgnutls28-dev libcurl4-gnutls-dev unbound knot gnutls-bin python3
          libldns-dev dns-root-data bind9-dnsutils postfix adns-tools dnsperf)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
