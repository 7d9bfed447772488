#!/usr/bin/env bash
# Two builds of the notch side by side at rest, each on its own Xvfb, on one
# session bus and sound server: the whole process's CPU and its wake-ups
# (voluntary context switches of all threads) a second, with no player, with
# a paused player, and with a client that is no player flooding signals.
#   usage: scripts/rest_bench.sh OLD_EXE NEW_EXE [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" = "--inside" ]; then
  old=$2 new=$3 seconds=$4
  source "$root/scripts/bed_helpers.sh"
  start_x oldx
  start_x newx
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  switches() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
  (cd "$root/data" && DISPLAY=$oldx_display exec "$old") &
  p_old=$!
  pids+=($p_old)
  (cd "$root/data" && DISPLAY=$newx_display exec "$new") &
  p_new=$!
  pids+=($p_new)
  hz=$(getconf CLK_TCK)
  measure() {  # LABEL
    sleep 3
    local co cn so sn
    co=$(cpu_ticks $p_old) cn=$(cpu_ticks $p_new) so=$(switches $p_old) sn=$(switches $p_new)
    sleep "$seconds"
    awk -v l="$1" -v co=$(($(cpu_ticks $p_old) - co)) -v cn=$(($(cpu_ticks $p_new) - cn)) \
      -v so=$(($(switches $p_old) - so)) -v sn=$(($(switches $p_new) - sn)) -v t="$seconds" \
      -v hz="$hz" 'BEGIN {
        printf "%-14s CPU %.2f %% / %.2f %% (x %.3f)   wake-ups %.0f / %.0f a second\n",
          l, co * 100 / hz / t, cn * 100 / hz / t, cn / co, so / t, sn / t }'
  }
  echo "old / new"
  measure "no player"
  mkdir "$work/player"
  echo "{'xesam:title': <'Resting'>, 'mpris:length': <int64 240000000>}" >"$work/player/Metadata"
  echo "int64 1000000" >"$work/player/Position"
  echo "'Paused'" >"$work/player/PlaybackStatus"
  "$root/build/tests/fake_player" org.mpris.MediaPlayer2.rest "$work/player" &
  pids+=($!)
  measure "paused player"
  # Someone else's PropertiesChanged on the players' path, 1,000 a second.
  mkdir "$work/chatter"
  echo 10 >"$work/chatter/emit"
  "$root/build/tests/fake_player" org.example.Chatter "$work/chatter" &
  pids+=($!)
  measure "others' flood"
  exit 0
fi

old=$(realpath "$1")
new=$(realpath "$2")
bash scripts/setup.sh --test
bash scripts/build.sh build -DBUILD_TESTING=ON -DORVANE_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec tests/testbed.sh bash scripts/rest_bench.sh --inside "$old" "$new" "${3:-30}"
