#!/usr/bin/env bash
# Installs the Debian packages the notch needs to build and run, and with
# --test those its tests need too. Does nothing when all are present.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config
  libx11-dev libxrandr-dev libcairo2-dev librsvg2-dev libgdk-pixbuf-2.0-dev libglib2.0-dev libpulse-dev
  fonts-dejavu-core)
if [ "${1:-}" = "--test" ]; then
  packages+=(libgtest-dev libbenchmark-dev libxtst-dev xvfb xdotool x11-utils x11-xserver-utils
    dbus pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber mpv mpv-mpris sox libsox-fmt-all playerctl openbox)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "Installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
