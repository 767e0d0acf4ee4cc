#!/usr/bin/env bash
# Installs what is missing, builds a release and leaves the Debian package in dist/
# (tarnelo_VERSION_ARCH.deb). Its dependencies come from the binaries (dpkg-shlibdeps).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
build="$root/build-package"
# Debian's hardening flags, as a Debian build would use them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
      -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
      -DTARNELO_TESTS=OFF -DTARNELO_BENCH=OFF >/dev/null
cmake --build "$build"
rm -rf "$root/dist"
(cd "$build" && cpack -G DEB -B "$build/cpack" >/dev/null)
mkdir -p "$root/dist"
cp "$build"/cpack/tarnelo_*.deb "$root/dist/"
ls "$root"/dist/*.deb
