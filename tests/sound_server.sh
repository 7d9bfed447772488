#!/usr/bin/env bash
# Runs a private sound server with a null sink until it is sent SIGTERM,
# then kills it abruptly (SIGKILL), as a crashing server would go.
#   usage: tests/sound_server.sh pulseaudio|pipewire DIR
# Its socket is DIR/run/pulse/native; DIR/ready appears once the null sink
# "testbed_sink" exists. Logs go to DIR/*.log. DIR may be used again by a
# later run, on the same socket.
set -uo pipefail
kind=$1
dir=$2
mkdir -p "$dir/home"
mkdir -m 700 -p "$dir/run"
rm -f "$dir/ready"
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home"
export PULSE_SERVER="unix:$dir/run/pulse/native"
unset PULSE_COOKIE

pids=()
sleeper=""
stop() {
  local pid
  rm -f "$dir/ready"
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  exit 0
}
trap stop TERM INT EXIT

wait_for_socket() {
  local i
  for i in $(seq 100); do
    [ -S "$1" ] && return 0
    sleep 0.1
  done
  echo "sound_server: $1 did not appear" >&2
  cat "$dir"/*.log >&2
  exit 1
}

case "$kind" in
  pulseaudio)
    # Off the session bus: the org.PulseAudio1 name there is one per bus.
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" pulseaudio --daemonize=no -n --use-pid-file=no --exit-idle-time=-1 \
      --disallow-exit --disable-shm=yes \
      -L "module-null-sink sink_name=testbed_sink" \
      -L "module-native-protocol-unix auth-anonymous=1" \
      >"$dir/pulseaudio.log" 2>&1 &
    pids+=($!)
    wait_for_socket "$dir/run/pulse/native"
    ;;
  pipewire)
    pipewire >"$dir/pipewire.log" 2>&1 &
    pids+=($!)
    wait_for_socket "$dir/run/pipewire-0"
    wireplumber >"$dir/wireplumber.log" 2>&1 &
    pids+=($!)
    pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    pids+=($!)
    wait_for_socket "$dir/run/pulse/native"
    pactl load-module module-null-sink sink_name=testbed_sink >/dev/null
    pactl set-default-sink testbed_sink
    ;;
  *)
    echo "sound_server: unknown kind $kind" >&2
    exit 2
    ;;
esac

for i in $(seq 100); do
  pactl list short sinks 2>/dev/null | grep -q testbed_sink && break
  sleep 0.1
done
touch "$dir/ready"
# Sleep in the background so that SIGTERM is taken at once.
while :; do
  sleep 3600 </dev/null >/dev/null 2>&1 &
  sleeper=$!
  wait "$sleeper"
done
