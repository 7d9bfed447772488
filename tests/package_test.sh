#!/usr/bin/env bash
# Checks what users install: the .deb (contents, lintian, desktop entry, man
# page, and that the extracted program runs), and a source install to a
# /usr/local-style prefix, which must find its assets from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
# The checks need the judges and, to run the program, the test bed.
bash scripts/setup.sh --package-checks --test
bash scripts/package.sh >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt)
deb="dist/orvane-notch_${version}_$(dpkg --print-architecture).deb"
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ -f "$deb" ] || { echo "FAIL: $deb was not built" >&2; exit 1; }
echo "== $deb"

info=$(dpkg-deb --info "$deb")
for field in "Package: orvane-notch" "Version: $version" "Section: x11" "Maintainer: " \
  "Depends: .*libx11-6" "Depends: .*libpulse0" "Depends: .*librsvg2-2" "Depends: .*libxrandr2" \
  "Depends: .*libxss1" "Depends: .*libxcomposite1" \
  "Depends: .*libpango-1.0-0" "Depends: .*libpangocairo-1.0-0" \
  "Depends: .*libwayland-client0" "Depends: .*libwayland-cursor0" \
  "Suggests: fonts-noto-cjk, fonts-noto-color-emoji" \
  "Description: now-playing notch overlay for X11 and Wayland desktops"; do
  grep -q "^ $field" <<<"$info" || fail "control has no '$field'"
done
grep -q "^ Homepage:" <<<"$info" && fail "control names a homepage"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for file in usr/bin/orvane-notch \
  usr/share/extras/orvane-notch/{notch,prev,next,pause,play,settings}.svg \
  usr/share/applications/orvane-notch.desktop \
  usr/share/man/man1/orvane-notch.1.gz \
  usr/share/icons/hicolor/scalable/apps/orvane-notch.svg \
  usr/share/doc/orvane-notch/copyright; do
  grep -qx "./$file" <<<"$contents" || fail "package lacks /$file"
done

echo "== what the package build installs"
# All that apt would install for it on a machine with nothing installed yet,
# recommended packages included: none of the test bed's servers, players,
# window managers or large fonts.
empty_status="$work/status"
: >"$empty_status"
mapfile -t wanted < <(bash scripts/setup.sh --list --package)
closure=$(apt-get -s -o Dir::State::Status="$empty_status" install "${wanted[@]}" 2>/dev/null |
  awk '$1 == "Inst" {print $2}')
[ -n "$closure" ] || fail "apt could not work out what the package build installs"
for p in xvfb xserver-xorg-core pulseaudio pipewire pipewire-pulse wireplumber mpv openbox picom \
  fonts-noto-cjk fonts-noto-color-emoji xdotool i3lock; do
  grep -qx "$p" <<<"$closure" && fail "the package build installs $p"
done

echo "== lintian"
lintian --fail-on error --info "$deb" || fail "lintian reports errors"

root="$work/root"
dpkg -x "$deb" "$root"
file "$root/usr/bin/orvane-notch" | grep -q ", stripped" || fail "binary is not stripped"

echo "== desktop-file-validate"
out=$(desktop-file-validate "$root/usr/share/applications/orvane-notch.desktop" 2>&1) ||
  fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"

echo "== man page"
zcat "$root/usr/share/man/man1/orvane-notch.1.gz" >"$work/orvane-notch.1"
out=$(groff -man -ww -z "$work/orvane-notch.1" 2>&1) || fail "groff: $out"
[ -z "$out" ] || fail "groff: $out"
out=$(MANWIDTH=80 man -l "$work/orvane-notch.1" 2>&1 >"$work/man.txt") || fail "man: $out"
[ -z "$out" ] || fail "man: $out"
grep -q "orvane-notch $version" "$work/man.txt" || fail "man page does not carry version $version"
grep -q "/usr/share/extras/orvane-notch" "$work/man.txt" || fail "man page lacks the asset folder"

# Runs a program on the test bed's display from a folder, and checks that it
# maps its window, ends with 0 on SIGTERM and prints nothing.
runs_and_stops() {
  local exe=$1 cwd=$2 label=$3
  tests/testbed.sh bash -c '
    cd "$2"
    "$1" >"$3/out" 2>&1 &
    pid=$!
    for i in $(seq 100); do
      xwininfo -name "orvane Zuvuv" 2>/dev/null | grep -q "Map State: IsViewable" && break
      sleep 0.1
    done
    xwininfo -name "orvane Zuvuv" 2>/dev/null | grep -q "Map State: IsViewable" ||
      { echo "no window"; kill -KILL $pid; exit 1; }
    kill -TERM $pid
    wait $pid' _ "$exe" "$cwd" "$work" || fail "$label: did not map its window and end with 0"
  [ ! -s "$work/out" ] || fail "$label printed: $(cat "$work/out")"
}

echo "== the packaged program"
runs_and_stops "$root/usr/bin/orvane-notch" "$root/usr/share/extras/orvane-notch" "extracted package"

echo "== an install to a /usr/local-style prefix"
prefix="$work/usr/local"
cmake -S . -B build-prefix -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF \
  -DORVANE_WERROR=ON >/dev/null
cmake --build build-prefix >/dev/null
cmake --install build-prefix >/dev/null
mkdir "$work/elsewhere"
runs_and_stops "$prefix/bin/orvane-notch" "$work/elsewhere" "install under $prefix"
[ -f "$prefix/share/man/man1/orvane-notch.1.gz" ] || fail "no man page under $prefix"

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
