#!/usr/bin/env bash
# Builds the bench preset and the viewer module, then runs the frame latency benchmark (headless Chromium)
# on a private Xvfb at 1920x1080 with the busy picture. VELARN_BENCH_BASELINE: see frame/run.mjs.
#   bench/run_frame_latency_bench.sh [--frames N] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target velarn-test-relay velarn-test-host velarn-bench-screen velarn-capture \
  velarn-shrink >/dev/null
(cd web && npm run --silent build >/dev/null)
exec bench/on_display.sh --busy -- node bench/frame/run.mjs "$@"
