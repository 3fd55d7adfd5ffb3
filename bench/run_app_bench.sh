#!/usr/bin/env bash
# Builds the benchmark configuration (Release) with the program, the relay double and the trivial WebKitGTK
# page, and measures the application's start, bridge round trip and memory inside a private desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench -DVELARN_BUILD_RELAY_DOUBLE=ON >/dev/null
cmake --build --preset bench -j3 --target velarn velarn-test-relay trivial_webview >/dev/null
build=build/bench
VELARN_APP="$PWD/$build/bin/velarn" VELARN_TEST_RELAY="$PWD/$build/tests/velarn-test-relay" \
  VELARN_TRIVIAL_WEBVIEW="$PWD/$build/bench/trivial_webview" \
  tests/support/desktop-session.sh -- node bench/app_bench.mjs
