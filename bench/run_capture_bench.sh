#!/usr/bin/env bash
# Builds the bench preset and runs the capture benchmark under a private Xvfb at 1920x1080.
#   bench/run_capture_bench.sh [benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target capture_bench velarn-capture velarn-shrink >/dev/null

dir=$(mktemp -d)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
read -r -t 20 number <"$dir/display"
DISPLAY=":$number" XAUTHORITY=/dev/null VELARN_BENCH_XSERVER_PID=$xvfb_pid \
  build/bench/bench/capture_bench "$@"
