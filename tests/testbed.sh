#!/usr/bin/env bash
# Runs a command inside private servers: an Xvfb display, a session bus and
# a sound server with a null sink (PulseAudio, or PipeWire with
# ORVANE_SOUND=pipewire). All are stopped by process id on every way out.
#   usage: tests/testbed.sh COMMAND [ARG...]
set -euo pipefail

bed=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bed.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$bed"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for_file() {  # wait until $1 is non-empty, up to 10 s
  local i
  for i in $(seq 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "testbed: $2 did not start" >&2
  return 1
}

# Fonts: only those the test bed installs, with fontconfig's own rules, so
# that text has the same pixels on a bare machine and on a desktop with
# many more fonts and font rules.
font_packages=(fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji)
{
  echo '<?xml version="1.0"?>'
  echo '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">'
  echo '<fontconfig>'
  echo '  <dir>/usr/share/fonts</dir>'
  echo '  <cachedir>/var/cache/fontconfig</cachedir>'
  echo "  <cachedir>$bed/fontconfig</cachedir>"
  for rule in 10-hinting-slight 10-scale-bitmap-fonts 10-yes-antialias 11-lcdfilter-default \
    20-unhint-small-vera 30-metric-aliases 40-nonlatin 45-generic 45-latin 48-spacing \
    49-sansserif 60-generic 60-latin 65-fonts-persian 65-nonlatin 69-unifont 70-no-bitmaps \
    80-delicious 90-synthetic; do
    echo "  <include ignore_missing=\"yes\">/usr/share/fontconfig/conf.avail/$rule.conf</include>"
  done
  # Every other font file under the folder is refused by name (a pattern
  # that refuses all would refuse the folders too).
  echo '  <selectfont>'
  echo '    <rejectfont>'
  find /usr/share/fonts -type f | sort >"$bed/fonts.all"
  dpkg-query -L "${font_packages[@]}" | sort >"$bed/fonts.kept"
  comm -23 "$bed/fonts.all" "$bed/fonts.kept" | sed 's|.*|      <glob>&</glob>|'
  echo '    </rejectfont>'
  echo '  </selectfont>'
  echo '</fontconfig>'
} >"$bed/fonts.conf"
export FONTCONFIG_FILE="$bed/fonts.conf"

# X server: 1280x800x24 also offers a 32-bit TrueColor visual; no screen saver
# of its own (-s 0): only a test that starts it sees it.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -s 0 3>"$bed/display" \
  >"$bed/xvfb.log" 2>&1 &
pids+=($!)
wait_for_file "$bed/display" Xvfb
export DISPLAY=":$(head -n1 "$bed/display")"

# Session bus.
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$bed/bus" \
  >"$bed/dbus.log" 2>&1 &
pids+=($!)
wait_for_file "$bed/bus" dbus-daemon
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$bed/bus")"

# Sound server with a null sink: PulseAudio, or with ORVANE_SOUND=pipewire
# PipeWire with its PulseAudio server, as current desktops run.
export ORVANE_SOUND="${ORVANE_SOUND:-pulseaudio}"
export XDG_RUNTIME_DIR="$bed/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
"$(dirname "$0")/sound_server.sh" "$ORVANE_SOUND" "$bed/sound" &
pids+=($!)
for i in $(seq 100); do
  [ -e "$bed/sound/ready" ] && break
  sleep 0.1
done
[ -e "$bed/sound/ready" ] || { echo "testbed: $ORVANE_SOUND did not start" >&2; exit 1; }
export PULSE_SERVER="unix:$bed/sound/run/pulse/native"
export PULSE_COOKIE="$bed/pulse-cookie"

export ORVANE_TESTBED="$bed"
status=0
"$@" || status=$?

# What the command started must have ended with it: any process that still
# carries this bed in its environment was left behind by a test.
leftovers() {
  local e p
  for e in /proc/[0-9]*/environ; do
    p=${e#/proc/}
    p=${p%/environ}
    [ "$p" = "$$" ] || [ "$p" = "$BASHPID" ] && continue
    if { tr '\0' '\n' <"$e"; } 2>/dev/null | grep -qx "ORVANE_TESTBED=$bed"; then
      ps -o pid=,args= -p "$p" 2>/dev/null
    fi
  done
}
left=""
for i in $(seq 50); do
  left=$(leftovers)
  [ -z "$left" ] && break
  sleep 0.1
done
if [ -n "$left" ]; then
  echo "testbed: processes left behind by the tests:" >&2
  echo "$left" >&2
  echo "$left" | awk '{print $1}' | xargs -r kill -KILL 2>/dev/null || true
  [ "$status" = 0 ] && status=1
fi
exit "$status"
