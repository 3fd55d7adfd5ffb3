#!/usr/bin/env bash
# Builds the bench preset and runs the input latency benchmark on a private Xvfb at 1920x1080.
#   bench/run_input_latency_bench.sh [--moves N]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target input_latency_bench velarn-capture velarn-shrink >/dev/null
exec bench/on_display.sh -- build/bench/bench/input_latency_bench "$@"
