#!/usr/bin/env bash
# Takes the README's screenshots into docs/: the notch collapsed and
# expanded while mpv plays a tagged track with a cover, expanded while it is
# paused, expanded with a title and artist in other scripts, and the settings
# window. Everything runs on the private servers of
# the test bed, with openbox and the picom compositor over a plain desktop.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--inside" ]; then
  # Inside the test bed: DISPLAY, the session bus and the sound server are ours.
  source scripts/bed_helpers.sh
  # Everything at the top centre of the 1280 x 800 screen, with some desktop.
  notch_shot() { import -window root -crop 610x124+335+0 +repage "$1"; }

  hsetroot -solid "#4a6f96" >/dev/null  # a root pixmap, which picom draws
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  picom --backend xrender >"$work/picom.log" 2>&1 &
  pids+=($!)
  xdotool mousemove 640 600

  # A tagged track and, beside it, the cover mpv-mpris reports.
  mkdir "$work/music" "$work/home"
  sox -n -r 44100 -c 2 --comment "TITLE=Northern Lights Over the Harbour" \
    --comment "ARTIST=The Quiet Tides" "$work/music/track.ogg" synth 240 sine 220 vol 0.1
  # A second track whose tags are in other scripts.
  sox -n -r 44100 -c 2 --comment "TITLE=夜明けの歌 🌅 Canción del alba" \
    --comment "ARTIST=فرقة البحر · 바다" "$work/music/track2.ogg" synth 240 sine 330 vol 0.1
  convert -size 300x300 radial-gradient:"#ffd27a"-"#c8553d" \
    -fill "#2b2d42" -draw "circle 150,150 150,60" \
    -fill "#ffd27a" -draw "circle 150,150 150,125" "$work/music/cover.jpg"
  HOME="$work/home" mpv --no-config --load-scripts=no --script=/usr/lib/mpv-mpris/mpris.so \
    --no-video --ao=pulse --really-quiet --no-terminal --start=83 "$work/music/track.ogg" "$work/music/track2.ogg" &
  pids+=($!)
  wait_for sh -c 'playerctl -p mpv status | grep -qx Playing'

  (cd data && exec ../build/orvane-notch) &
  pids+=($!)
  wait_for xwininfo -name "orvane Zuvuv"
  sleep 2.5  # the first read of the player, the artwork and the bars' fade-in
  mkdir -p docs
  notch_shot docs/notch-collapsed.png

  xdotool mousemove 640 10
  sleep 1.5
  notch_shot docs/notch-expanded.png

  playerctl -p mpv pause
  sleep 1  # the notch follows the player's signal
  notch_shot docs/notch-paused.png

  playerctl -p mpv next
  playerctl -p mpv play
  sleep 1.5
  notch_shot docs/notch-scripts.png

  xdotool mousemove 882 13 click 1  # the gear
  wait_for xwininfo -name "Orvane Zuvuv Settings"
  sleep 1
  # The window with its frame and a margin of desktop.
  eval "$(xdotool search --name "Orvane Zuvuv Settings" getwindowgeometry --shell)"
  import -window root -crop "$((WIDTH + 60))x$((HEIGHT + 80))+$((X - 30))+$((Y - 50))" +repage \
    docs/settings.png
  ls -l docs/*.png
  exit 0
fi

bash scripts/setup.sh --screenshots
if [ -f build/CMakeCache.txt ]; then
  cmake --build build --target orvane-notch
else
  bash scripts/build.sh build
fi
exec tests/testbed.sh bash scripts/screenshots.sh --inside
