#!/usr/bin/env bash
# Installs the Debian packages the notch needs to build and run, plus with
#   --test           those its tests need (the whole test bed),
#   --package        those that build the .deb,
#   --package-checks those that judge it (lintian, desktop-file-validate, man),
#   --screenshots    those that take the README's screenshots,
#   --bench          those the benchmarks use besides the test bed.
# With --list it prints the packages it would want instead, one a line.
# Does nothing when all are present.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config
  libx11-dev libx11-xcb-dev libxrandr-dev libxcomposite-dev libxss-dev libcairo2-dev librsvg2-dev libgdk-pixbuf-2.0-dev libglib2.0-dev
  libpulse-dev libpango1.0-dev libsoup-3.0-dev glib-networking fonts-dejavu-core
  libwayland-dev wayland-protocols librust-wayland-protocols-dev libxkbcommon-dev)
test_packages=(libgtest-dev libbenchmark-dev libxtst-dev libxdamage-dev xvfb xdotool x11-utils
  x11-xserver-utils dbus pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
  mpv mpv-mpris sox libsox-fmt-all playerctl openbox picom xcompmgr mutter i3-wm fluxbox xsettingsd
  i3lock xsecurelock systemd dex gvfs weston xwayland bspwm polybar awesome
  dwm spectrwm sway waybar swaylock grim wtype plasma-wayland-protocols gsettings-desktop-schemas libglib2.0-bin xdg-desktop-portal xdg-desktop-portal-gtk
  python3-gi gir1.2-gtk-3.0
  faketime fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji)
# Installed without their recommendations: GNOME Shell's and KWin's would
# bring a display manager and a whole desktop.
bare_test_packages=(gnome-shell chromium kwin-wayland)
bare=()
package_packages=(dpkg-dev file)
check_packages=(lintian desktop-file-utils man-db groff-base)
list=0
for option in "$@"; do
  case "$option" in
    --test) packages+=("${test_packages[@]}"); bare+=("${bare_test_packages[@]}") ;;
    --package) packages+=("${package_packages[@]}") ;;
    --package-checks) packages+=("${package_packages[@]}" "${check_packages[@]}") ;;
    --screenshots) packages+=("${test_packages[@]}" picom hsetroot imagemagick) ;;
    --bench) packages+=("${test_packages[@]}" strace python3); bare+=("${bare_test_packages[@]}") ;;
    --list) list=1 ;;
    *) echo "setup.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}" "${bare[@]}" | sort -u
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
missing_bare=()
for p in "${bare[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing_bare+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_bare[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "Installing: ${missing[*]} ${missing_bare[*]}"
$sudo apt-get update
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
if [ ${#missing_bare[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing_bare[@]}"
fi
