#!/usr/bin/env bash
# Runs a benchmark command on a private Xvfb at 1920x1080, the display the capture figures are quoted for,
# optionally with the busy picture shown by velarn-bench-screen (for benchmarks whose host is a program of
# its own). The X server's pid goes to VELARN_BENCH_XSERVER_PID, so its CPU can be counted.
#   bench/on_display.sh [--busy] -- command args...
set -euo pipefail
cd "$(dirname "$0")/.."

busy=0
while (($#)); do
  case "$1" in
    --busy) busy=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

dir=$(mktemp -d)
xvfb_pid=
screen_pid=
cleanup() {
  [[ -n $screen_pid ]] && { exec 4>&-; wait "$screen_pid" 2>/dev/null || true; }
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
if ! read -r -t 20 number <"$dir/display"; then
  echo "on_display: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number" XAUTHORITY=/dev/null VELARN_BENCH_XSERVER_PID=$xvfb_pid XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY

if ((busy)); then
  # The picture stays up while the program's input stays open.
  mkfifo "$dir/screen-in" "$dir/screen-out"
  build/bench/bench/velarn-bench-screen <"$dir/screen-in" >"$dir/screen-out" &
  screen_pid=$!
  exec 4>"$dir/screen-in"
  read -r -t 20 shown <"$dir/screen-out"
fi

"$@"
