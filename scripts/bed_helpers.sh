# Helpers of the scripts that run inside the test bed (benchmarks,
# screenshots), sourced there.
# Sets work (a folder removed on exit); background processes go in pids
# (stop_all ends them) or, for X servers that outlive them, in pids_x.
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bed.XXXXXX")
pids=()
pids_x=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  local pid
  stop_all
  for pid in "${pids_x[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {  # a command, up to 15 s
  local i
  for i in $(seq 150); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $*" >&2
  return 1
}
start_x() {  # NAME: a private Xvfb of the test bed's kind; sets NAME_pid, NAME_display
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -s 0 3>"$work/$1" \
    >/dev/null 2>&1 &
  eval "$1_pid=$!"
  pids_x+=($!)
  wait_for test -s "$work/$1"
  eval "$1_display=:$(head -n1 "$work/$1")"
}
make_cover() {  # PATH: a 300 x 300 PNG cover with a gradient, as a player would name it
  python3 - "$1" <<'PY'
import struct, sys, zlib
w = h = 300
rows = b"".join(b"\0" + b"".join(bytes((x * 255 // w, y * 255 // h, 160)) for x in range(w))
                for y in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
}
