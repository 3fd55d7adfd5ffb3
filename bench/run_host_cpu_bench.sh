#!/usr/bin/env bash
# Builds the bench preset and runs the host CPU benchmark on a private Xvfb at 1920x1080 with the busy
# picture. VELARN_BENCH_BASELINE: see host_cpu_bench.cc.
#   bench/run_host_cpu_bench.sh [--rounds N] [--seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target host_cpu_bench velarn-test-host velarn-bench-screen velarn-capture \
  velarn-shrink >/dev/null
exec bench/on_display.sh --busy -- build/bench/bench/host_cpu_bench "$@"
