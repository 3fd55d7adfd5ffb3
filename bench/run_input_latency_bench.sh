#!/usr/bin/env bash
# Builds the bench preset and runs the input latency benchmark on a private Xvfb at 1920x1080. With
# VELARN_BENCH_BASELINE naming a directory that holds an earlier build's input_latency_bench, velarn-capture
# and velarn-shrink, rounds of the earlier and this build alternate and both are printed side by side.
#   bench/run_input_latency_bench.sh [--moves N] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
moves=400
rounds=3
while (($#)); do
  case "$1" in
    --moves) moves=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: $0 [--moves N] [--rounds N]" >&2; exit 2 ;;
  esac
done
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target input_latency_bench velarn-capture velarn-shrink >/dev/null
current=build/bench/bench/input_latency_bench
if [[ -z ${VELARN_BENCH_BASELINE:-} ]]; then
  exec bench/on_display.sh -- "$current" --moves "$moves"
fi
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
per_round=$(((moves + rounds - 1) / rounds))
for ((r = 0; r < rounds; r++)); do
  bench/on_display.sh -- "$VELARN_BENCH_BASELINE/input_latency_bench" --moves "$per_round" \
    --tools "$VELARN_BENCH_BASELINE" --samples "$samples/before"
  bench/on_display.sh -- "$current" --moves "$per_round" --samples "$samples/after"
done
"$current" --report "before=$samples/before" "after=$samples/after"
