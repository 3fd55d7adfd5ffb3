#!/usr/bin/env bash
# Builds the bench preset and runs the capture benchmark on a private Xvfb at 1920x1080. With
# VELARN_BENCH_BASELINE naming a directory with an earlier build's velarn-capture and velarn-shrink, those run
# beside this build's, frame by frame.
#   bench/run_capture_bench.sh [benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target capture_bench velarn-capture velarn-shrink >/dev/null
exec bench/on_display.sh -- build/bench/bench/capture_bench "$@"
