#!/usr/bin/env bash
# Runs a command inside private servers: an Xvfb display, a session bus and
# a PulseAudio server with a null sink. All three are stopped by process id
# on every way out.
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

# X server: 1280x800x24 also offers a 32-bit TrueColor visual.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$bed/display" \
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

# Sound server with a null sink, in a runtime folder of its own.
export XDG_RUNTIME_DIR="$bed/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
export PULSE_COOKIE="$bed/pulse-cookie"
HOME="$bed" pulseaudio --daemonize=no -n --use-pid-file=no --exit-idle-time=-1 \
  --disallow-exit --disable-shm=yes \
  -L "module-null-sink sink_name=testbed_sink" \
  -L "module-native-protocol-unix auth-anonymous=1" \
  >"$bed/pulse.log" 2>&1 &
pids+=($!)
for i in $(seq 100); do
  [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && break
  sleep 0.1
done
[ -S "$XDG_RUNTIME_DIR/pulse/native" ] || { echo "testbed: pulseaudio did not start" >&2; cat "$bed/pulse.log" >&2; exit 1; }

export ORVANE_TESTBED="$bed"
"$@"
