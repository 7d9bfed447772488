#!/usr/bin/env bash
# Runs the notch beside an in-design floor program (a separate C program
# that does only the frame work the design asks for), each on its own Xvfb,
# at the same time, in five states, and prints per state:
#   - main-thread CPU of the notch / of the floor, as a ratio;
#   - the CPU of the notch's X server / of the floor's, as a ratio;
#   - syscalls and recvmsg calls (replies read) per frame of each.
#   usage: scripts/floor_bench.sh [FLOOR.c] [SECONDS]
# FLOOR.c defaults to ../shared/bench/floor-pango.c beside the clone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" = "--inside" ]; then
  shift
  floor_src=$1
  seconds=$2
  notch_exe=${ORVANE_BENCH_EXE:-$root/build/orvane-notch}
  source "$root/scripts/bed_helpers.sh"

  cc -O2 -o "$work/floor" "$floor_src" \
    $(pkg-config --cflags --libs x11 cairo cairo-xlib pangocairo librsvg-2.0 gdk-pixbuf-2.0) -lm
  # An X server each.
  start_x notchx
  start_x floorx
  export DISPLAY=$notchx_display

  # A 300 x 300 cover, as a player would name it.
  make_cover "$work/cover.png"

  cpu_ns() {  # all threads of a process, or one thread: PID [TID]
    if [ -n "${2:-}" ]; then
      awk '{print $1}' "/proc/$1/task/$2/schedstat"
    else
      cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%.0f\n", s}'
    fi
  }
  syscalls_per_frame() {  # TID: all syscalls and recvmsg per frame sleep, over 3 s
    timeout -s INT 3 strace -c -p "$1" -o "$work/strace" >/dev/null 2>&1 || true
    awk '$1 ~ /^-/ {next}
         $NF ~ /nanosleep$/ {f += $4} $NF == "recvmsg" {r = $4} $NF == "total" {t = $4}
         END {if (f > 0) printf "%.1f %.1f", t / f, r / f; else printf "- -"}' "$work/strace"
  }
  cc -O2 -o "$work/window_pixels" "$root/bench/window_pixels.c" $(pkg-config --cflags --libs x11)
  differing_pixels() {  # two dumps of window_pixels
    python3 -c '
import sys
a, b = (open(p, "rb").read().partition(b"\n") for p in sys.argv[1:3])
if a[0] != b[0]:
    print("size")
else:
    print(sum(a[2][i:i + 4] != b[2][i:i + 4] for i in range(0, len(a[2]), 4)))
' "$1" "$2"
  }

  title_latin="Northern Lights Over the Harbour"
  artist_latin="The Quiet Tides"
  title_japanese="夜明けの歌 空の向こうへ"
  artist_japanese="月の光"
  title_emoji="🌅🌊 Sunrise 🎶🎧"
  artist_emoji="🐦 Birds"
  printf '%-20s %9s %9s %16s %16s %7s\n' state "main CPU" "X CPU" "syscalls/frame" "recvmsg/frame" "differ"
  for state in collapsed-idle collapsed-bars expanded-latin expanded-japanese expanded-emoji; do
    player_dir="$work/player-$state"
    mkdir -p "$player_dir"
    floor_args=()
    case $state in
      collapsed-*) xdotool mousemove 640 600 ;;
    esac
    if [ "$state" = collapsed-bars ]; then
      mkdir -p "$work/stream"
      "$root/build/tests/test_stream" "$work/stream" &
      pids+=($!)
      wait_for test -e "$work/stream/ready"
      floor_args+=(--bars)
    fi
    if [[ $state == expanded-* ]]; then
      case $state in
        expanded-latin) title=$title_latin artist=$artist_latin ;;
        expanded-japanese) title=$title_japanese artist=$artist_japanese ;;
        expanded-emoji) title=$title_emoji artist=$artist_emoji ;;
      esac
      printf "{'xesam:title': <'%s'>, 'xesam:artist': <['%s']>, 'mpris:length': <int64 240000000>, 'mpris:artUrl': <'file://%s'>}" \
        "$title" "$artist" "$work/cover.png" >"$player_dir/Metadata"
      echo "int64 90000000" >"$player_dir/Position"
      echo "'Playing'" >"$player_dir/PlaybackStatus"
      "$root/build/tests/fake_player" org.mpris.MediaPlayer2.bench "$player_dir" &
      pids+=($!)
      wait_for test -e "$player_dir/ready"
      floor_args+=(--expanded --playing --art "$work/cover.png" --length 240000000
        --position 90000000 --title "$title" --artist "$artist")
    fi
    (cd "$root/data" && exec "$notch_exe") &
    notch=$!
    pids+=($notch)
    (cd "$root/data" && DISPLAY=$floorx_display exec "$work/floor" --data . "${floor_args[@]}") &
    floor=$!
    pids+=($floor)
    if [[ $state == expanded-* ]]; then
      wait_for xwininfo -name "orvane Zuvuv"
      sleep 1
      xdotool mousemove 640 10
    fi
    sleep 3  # the first read, the artwork, the growth and the fade-in
    n0=$(cpu_ns "$notch" "$notch"); f0=$(cpu_ns "$floor" "$floor")
    xn0=$(cpu_ns "$notchx_pid"); xf0=$(cpu_ns "$floorx_pid")
    sleep "$seconds"
    n1=$(cpu_ns "$notch" "$notch"); f1=$(cpu_ns "$floor" "$floor")
    xn1=$(cpu_ns "$notchx_pid"); xf1=$(cpu_ns "$floorx_pid")
    read -r notch_calls notch_reads <<<"$(syscalls_per_frame "$notch")"
    read -r floor_calls floor_reads <<<"$(syscalls_per_frame "$floor")"
    differ="-"  # the bars move: no two grabs of them match
    if [ "$state" != collapsed-bars ]; then
      "$work/window_pixels" "orvane Zuvuv" "$work/notch.dump" &&
        DISPLAY=$floorx_display "$work/window_pixels" floor-pango "$work/floor.dump" &&
        differ=$(differing_pixels "$work/notch.dump" "$work/floor.dump")
      [ -n "${ORVANE_BENCH_KEEP:-}" ] && cp "$work/notch.dump" "$ORVANE_BENCH_KEEP/$state.notch" && cp "$work/floor.dump" "$ORVANE_BENCH_KEEP/$state.floor"
    fi
    awk -v s="$state" -v n=$((n1 - n0)) -v f=$((f1 - f0)) -v xn=$((xn1 - xn0)) -v xf=$((xf1 - xf0)) \
      -v t="$seconds" -v nc="$notch_calls" -v fc="$floor_calls" -v nr="$notch_reads" \
      -v fr="$floor_reads" -v d="$differ" 'BEGIN {
        printf "%-20s %9.3f %9.3f %16s %16s %7s\n", s, n / f, xn / xf, nc " / " fc, nr " / " fr, d
        printf "  (notch %.2f %%, floor %.2f %% of a core; X servers %.2f %% / %.2f %%)\n",
          n / t / 1e7, f / t / 1e7, xn / t / 1e7, xf / t / 1e7 }'
    stop_all
  done
  exit 0
fi

floor_src=$(realpath "${1:-../shared/bench/floor-pango.c}")
seconds=${2:-20}
[ -f "$floor_src" ] || { echo "floor_bench: no floor program at $floor_src" >&2; exit 2; }
bash scripts/setup.sh --bench
bash scripts/build.sh build -DBUILD_TESTING=ON -DORVANE_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec tests/testbed.sh bash scripts/floor_bench.sh --inside "$floor_src" "$seconds"
