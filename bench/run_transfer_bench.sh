#!/usr/bin/env bash
# Builds the bench preset and runs the transfer benchmark in rounds, printing what a chunk costs beside the
# stop-and-wait bound: one 4096-byte chunk per round trip of a small message through the same relay, and the
# longest the transfer's thread is held while a 100 MiB file is offered (staged and hashed). With
# VELARN_BENCH_BASELINE naming a directory that holds an earlier build's transfer_bench, its rounds alternate
# with this build's and both are printed side by side (medians over the rounds).
#   bench/run_transfer_bench.sh [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
while (($#)); do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N]" >&2; exit 2 ;;
  esac
done
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target transfer_bench >/dev/null

builds=(after)
declare -A program=([after]=build/bench/bench/transfer_bench)
if [[ -n ${VELARN_BENCH_BASELINE:-} ]]; then
  builds=(before after)
  program[before]=$VELARN_BENCH_BASELINE/transfer_bench
fi
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
filter='Transfer50MiB|RoundTrip|ChunkWork|OfferStall100MiB'
for ((r = 0; r < rounds; r++)); do
  for build in "${builds[@]}"; do
    "${program[$build]}" --benchmark_filter="$filter" --benchmark_format=json 2>/dev/null |
      jq -c '[.benchmarks[] | {key: (.name | split("/")[0]), value: .}] | from_entries |
        {chunk: .Transfer50MiB["us/chunk"], rate: .Transfer50MiB["chunk_phase_MiB/s"],
         trip: .RoundTrip.real_time, work: .ChunkWork.real_time,
         stall: (.OfferStall100MiB.stall_ms // null), offer: (.OfferStall100MiB.real_time // null)}' \
      >>"$samples/$build"
  done
done

median() { jq -s "map($1) | sort | .[(length - 1) / 2 | floor]" "$2"; }
printf 'file transfer on loopback through the relay double, %d rounds, medians\n' "$rounds"
printf '  %-8s %12s %12s %14s %14s %10s\n' build "us/chunk" "MiB/s" "round trip us" "chunk work us" "of bound"
for build in "${builds[@]}"; do
  chunk=$(median .chunk "$samples/$build")
  rate=$(median .rate "$samples/$build")
  trip=$(median .trip "$samples/$build")
  work=$(median .work "$samples/$build")
  share=$(jq -s 'map(100 * .trip / .chunk) | sort | .[(length - 1) / 2 | floor]' "$samples/$build")
  printf '  %-8s %12.1f %12.2f %14.1f %14.1f %9.0f%%\n' "$build" "$chunk" "$rate" "$trip" "$work" "$share"
done
echo "  aim: at least 80% of the bound (a round trip per chunk)"
printf 'offering a 100 MiB file, %d rounds, medians\n' "$rounds"
printf '  %-8s %16s %12s\n' build "longest stall ms" "offer ms"
tenths() { jq -rs "map($1) | sort | .[(length - 1) / 2 | floor] | if . == null then \"-\" else (. * 10 | round / 10) end" "$2"; }
for build in "${builds[@]}"; do
  printf '  %-8s %16s %12s\n' "$build" "$(tenths .stall "$samples/$build")" "$(tenths .offer "$samples/$build")"
done
echo "  aim: the transfer's thread never held for 20 ms or more"
