#!/usr/bin/env bash
# Builds the Debian package and checks it: what it holds and where, its dependencies from the
# binaries, the desktop entry and AppStream metainfo, and lintian without errors.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/package.sh" >/dev/null
deb=$(ls "$root"/dist/tarnelo_*.deb)
fail() { echo "package check: $*" >&2; exit 1; }

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
module=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/tarnelo/tarnelo-secure.so
for path in /usr/bin/tarnelo /usr/bin/tarnelo-lookup "$module" \
            /usr/share/applications/tarnelo.desktop \
            /usr/share/icons/hicolor/scalable/apps/tarnelo.svg \
            /usr/share/man/man1/tarnelo.1.gz /usr/share/man/man1/tarnelo-lookup.1.gz \
            /usr/share/bash-completion/completions/tarnelo-lookup \
            /usr/share/metainfo/org.tarnelo.Tarnelo.metainfo.xml \
            /usr/share/doc/tarnelo/copyright /usr/share/doc/tarnelo/changelog.gz; do
    grep -qx "$path" <<<"$contents" || fail "$path is missing"
done
outside=$(grep -v '^/usr/\(bin\|share\)/' <<<"$contents" | grep -v '/$' | grep -vx "$module" || true)
[[ -z $outside ]] || fail "files outside /usr/bin, /usr/share and the module: $outside"
# The program looks for its TLS and HTTPS module where the package puts it.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
grep -qaF "$module" "$unpacked/usr/bin/tarnelo-lookup" || fail "tarnelo-lookup does not look for $module"
nm -D --defined-only "$unpacked$module" | grep -q ' TarneloSecure$' || fail "the module does not export its entry"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6widgets6 libqt6gui6 libqt6core6 libidn2-0 libgnutls30 libcurl3-gnutls; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg-deb -f "$deb" Recommends | grep -q bash-completion || fail "Recommends lacks bash-completion"
# --dnssec's default trust anchor, and the library of its checks, which the module links.
dpkg-deb -f "$deb" Recommends | grep -q dns-root-data || fail "Recommends lacks dns-root-data"
grep -q libldns3 <<<"$depends" || fail "Depends lacks libldns3: $depends"
dpkg-deb -f "$deb" Depends | grep -q libidn2-0 || fail "Depends lacks libidn2-0 (loaded when needed)"
grep -q "^License: MIT" "$root/packaging/copyright" || fail "copyright does not say MIT"

desktop-file-validate "$root/app/tarnelo.desktop"
appstreamcli validate --no-net --pedantic "$root/packaging/org.tarnelo.Tarnelo.metainfo.xml"
lintian --fail-on error --no-tag-display-limit "$deb"
echo "package check: $deb is complete"
