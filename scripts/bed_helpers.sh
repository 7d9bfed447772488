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
