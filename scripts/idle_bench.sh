#!/usr/bin/env bash
# What the notch costs at rest and in motion, side by side with the two
# floor programs of ../shared/bench (floor-damage: the same pixels painted
# only when they change; floor-pango: everything painted every frame) and
# with a display that shows nothing, each on its own Xvfb with its own
# picom, at the same time. In five states it prints, per program:
#   - CPU of all its threads and of its main thread, wake-ups a second
#     (voluntary and involuntary switches of all threads);
#   - the CPU of its X server and of its picom;
#   - how often its window's pixels change a second (framecount, 60 grabs
#     a second), the notch's against floor-damage's;
#   - the bytes it writes to its X server a second and a frame (strace,
#     3 s after the counters' window).
# All counters are read over the same window for every program.
#   usage: scripts/idle_bench.sh [SECONDS]   (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bench=$(realpath "$root/../shared/bench")

if [ "${1:-}" = "--inside" ]; then
  seconds=$2
  notch_exe=${ORVANE_BENCH_EXE:-$root/build/orvane-notch}
  source "$root/scripts/bed_helpers.sh"
  libs=$(pkg-config --cflags --libs x11 cairo cairo-xlib pangocairo librsvg-2.0 gdk-pixbuf-2.0)
  cc -O2 -o "$work/floor-pango" "$bench/floor-pango.c" $libs -lm
  cc -O2 -o "$work/floor-damage" "$bench/floor-damage.c" -I"$bench" $libs -lm
  cc -O2 -o "$work/framecount" "$bench/framecount.c" -lX11
  programs=(notch damage pango none)
  for p in "${programs[@]}"; do
    start_x "x_$p"
    eval "d=\$x_${p}_display"
    DISPLAY=$d picom --backend xrender >/dev/null 2>&1 &
    eval "picom_$p=$!"
    pids_x+=($!)
  done
  sleep 1

  cpu_ns() {  # PID [TID]: all threads, or one
    if [ -n "${2:-}" ]; then
      awk '{print $1}' "/proc/$1/task/$2/schedstat"
    else
      cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%.0f\n", s}'
    fi
  }
  switches() {
    cat /proc/"$1"/task/*/status |
      awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}'
  }
  # The position a playing player reports, advancing with the clock.
  advance_position() {  # DIR
    local start
    start=$(date +%s%N)
    while :; do
      echo "int64 $((90000000 + ($(date +%s%N) - start) / 1000))" >"$1/Position.new"
      mv "$1/Position.new" "$1/Position"
      sleep 0.1
    done
  }

  # A 300 x 300 cover, as a player would name it.
  make_cover "$work/cover.png"
  # ORVANE_BENCH_STATES picks states; GDK_SCALE is the notch's own.
  states=${ORVANE_BENCH_STATES:-collapsed-no-player collapsed-paused expanded-paused collapsed-playing expanded-playing}
  title="Northern Lights Over the Harbour"
  artist="The Quiet Tides"
  printf '%-18s %-7s %8s %8s %9s %8s %8s %9s %9s %8s\n' state program CPU main wake/s "X CPU" picom \
    changes/s "X bytes/s" bytes/fr
  for state in $states; do
    floor_args=()
    if [ "$state" != collapsed-no-player ]; then
      player_dir="$work/player-$state"
      mkdir -p "$player_dir"
      printf "{'xesam:title': <'%s'>, 'xesam:artist': <['%s']>, 'mpris:length': <int64 240000000>, 'mpris:artUrl': <'file://%s'>}" \
        "$title" "$artist" "$work/cover.png" >"$player_dir/Metadata"
      echo "int64 90000000" >"$player_dir/Position"
      case $state in
        *-playing) echo "'Playing'" >"$player_dir/PlaybackStatus" ;;
        *) echo "'Paused'" >"$player_dir/PlaybackStatus" ;;
      esac
      "$root/build/tests/fake_player" org.mpris.MediaPlayer2.bench "$player_dir" &
      pids+=($!)
      wait_for test -e "$player_dir/ready"
      floor_args+=(--title "$title" --artist "$artist" --length 240000000 --position 90000000
        --art "$work/cover.png")
    fi
    if [[ $state == *-playing ]]; then
      advance_position "$player_dir" &
      pids+=($!)
      mkdir -p "$work/stream-$state"
      "$root/build/tests/test_stream" "$work/stream-$state" &
      pids+=($!)
      wait_for test -e "$work/stream-$state/ready"
      floor_args+=(--bars --playing)
    fi
    [[ $state == expanded-* ]] && floor_args+=(--expanded)
    (cd "$root/data" && DISPLAY=$x_notch_display exec "$notch_exe") &
    pid_notch=$!
    pids+=($pid_notch)
    (cd "$root/data" && DISPLAY=$x_damage_display exec "$work/floor-damage" --data . \
      "${floor_args[@]}") &
    pid_damage=$!
    pids+=($pid_damage)
    (cd "$root/data" && DISPLAY=$x_pango_display exec "$work/floor-pango" --data . \
      "${floor_args[@]}") &
    pid_pango=$!
    pids+=($pid_pango)
    DISPLAY=$x_notch_display wait_for xwininfo -name "orvane Zuvuv"
    if [[ $state == expanded-* ]]; then
      DISPLAY=$x_notch_display xdotool mousemove 640 10
    else
      DISPLAY=$x_notch_display xdotool mousemove 640 600
    fi
    sleep 3  # the first read, the growth and the fade-in
    declare -A c0 m0 s0 x0 p0
    for p in notch damage pango; do
      eval "pid=\$pid_$p"
      c0[$p]=$(cpu_ns "$pid") m0[$p]=$(cpu_ns "$pid" "$pid") s0[$p]=$(switches "$pid")
    done
    for p in "${programs[@]}"; do
      eval "x0[$p]=\$(cpu_ns \$x_${p}_pid) p0[$p]=\$(cpu_ns \$picom_$p)"
    done
    sleep "$seconds"
    # Every program's counters over the same window, read at once.
    declare -A c1 m1 s1 x1 p1
    for p in notch damage pango; do
      eval "pid=\$pid_$p"
      c1[$p]=$(cpu_ns "$pid") m1[$p]=$(cpu_ns "$pid" "$pid") s1[$p]=$(switches "$pid")
    done
    for p in "${programs[@]}"; do
      eval "x1[$p]=\$(cpu_ns \$x_${p}_pid) p1[$p]=\$(cpu_ns \$picom_$p)"
    done
    # Then, outside that window (strace slows what it follows), the bytes
    # each writes to its X server over 3 s, all three at once, and per
    # write (one a frame: each flushes once a frame).
    for p in notch damage pango; do
      eval "pid=\$pid_$p"
      # Xlib (through xcb) writes with writev alone; D-Bus, PulseAudio and
      # the wake-up descriptor do not use it.
      timeout -s INT 3 strace -f -qq -e trace=writev -o "$work/strace-$p" \
        -p "$pid" >/dev/null 2>&1 &
    done
    sleep 3.5
    declare -A bps bpf
    for p in notch damage pango; do
      read -r bps[$p] bpf[$p] < <(awk '/writev\(/ && / = [0-9]+$/ {n++; b += $NF}
        END {if (n > 0) printf "%.0f %.0f\n", b / 3, b / n; else print "0 -"}' "$work/strace-$p")
    done
    for p in "${programs[@]}"; do
      eval "xc=\$((x1[$p] - x0[$p])) pc=\$((p1[$p] - p0[$p]))"
      if [ "$p" = none ]; then
        awk -v s="$state" -v p="$p" -v x="$xc" -v pc="$pc" -v t="$seconds" 'BEGIN {
          printf "%-18s %-7s %8s %8s %9s %7.2f%% %7.2f%% %9s %9s %8s\n", s, p, "-", "-", "-",
            x / t / 1e7, pc / t / 1e7, "-", "-", "-" }'
        continue
      fi
      changes="-"
      case $p in
        notch) changes=$(DISPLAY=$x_notch_display "$work/framecount" "orvane Zuvuv" 3 60 | awk '{print $1}') ;;
        damage) changes=$(DISPLAY=$x_damage_display "$work/framecount" floor-damage 3 60 | awk '{print $1}') ;;
      esac
      awk -v s="$state" -v p="$p" -v c=$((c1[$p] - c0[$p])) \
        -v m=$((m1[$p] - m0[$p])) -v w=$((s1[$p] - s0[$p])) \
        -v x="$xc" -v pc="$pc" -v t="$seconds" -v ch="$changes" -v bs="${bps[$p]}" \
        -v bf="${bpf[$p]}" 'BEGIN {
          printf "%-18s %-7s %7.2f%% %7.2f%% %9.1f %7.2f%% %7.2f%% %9s %9s %8s\n", s, p,
            c / t / 1e7, m / t / 1e7, w / t, x / t / 1e7, pc / t / 1e7, ch, bs, bf }'
    done
    unset c1 m1 s1 x1 p1 bps bpf
    stop_all
  done
  exit 0
fi

seconds=${1:-15}
[ -f "$bench/floor-damage.c" ] || { echo "idle_bench: no floor programs in $bench" >&2; exit 2; }
bash scripts/setup.sh --bench
bash scripts/build.sh build -DBUILD_TESTING=ON -DORVANE_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec tests/testbed.sh bash scripts/idle_bench.sh --inside "$seconds"
