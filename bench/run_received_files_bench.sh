#!/usr/bin/env bash
# Builds the benchmark configuration (Release) with the program and the relay double, and measures the program's
# memory over files accepted through its window inside a private desktop session (see received_files_bench.mjs).
#   bench/run_received_files_bench.sh [--transfers N] [--size BYTES] [--warm-up N] [--recent N]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench -DVELARN_BUILD_RELAY_DOUBLE=ON >/dev/null
cmake --build --preset bench -j3 --target velarn velarn-test-relay >/dev/null
build=build/bench
VELARN_APP="$PWD/$build/bin/velarn" VELARN_TEST_RELAY="$PWD/$build/tests/velarn-test-relay" \
  VELARN_APP_ASSETS="$PWD/$build/src/app/assets" \
  tests/support/desktop-session.sh -- node bench/received_files_bench.mjs "$@"
