#!/usr/bin/env bash
# Sets up, builds and packages the notch as a Debian package:
# dist/orvane-notch_<version>_<arch>.deb, installed under /usr.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --package  # the build and dpkg-dev only, not the test bed
dir=build-package
# Debian's own compiler and linker flags, hardening included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DORVANE_WERROR=ON \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" >/dev/null
cmake --build "$dir"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
mkdir -p dist
rm -f dist/orvane-notch_*.deb
cp "$dir"/orvane-notch_*.deb dist/
ls dist/orvane-notch_*.deb
