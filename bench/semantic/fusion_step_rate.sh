#!/usr/bin/env bash
# The reconstruction's step rate through the exported functions with semantic fusion off and on, in
# alternating runs of bench_host_reconstruction (see-through -> depth -> reconstruction, paced at the
# recording's rate; with fusion on an AI vision module segments the keyframes behind the reconstruction).
#
#   bench/semantic/fusion_step_rate.sh <recording> <model root> [repeats 3] [fps 30] [frames 120] [extra...]
#
# Extra arguments go to the runs with fusion on (for example --semantic-refine 0).
#
# Prints each run's line and the median step rate of each mode.
set -euo pipefail
BIN="$(cd "$(dirname "$0")/../.." && pwd)/build/release/bin/bench_host_reconstruction"
REC="$1"
MODELS="$2"
REPEATS="${3:-3}"
FPS="${4:-30}"
FRAMES="${5:-120}"
shift $(($# < 5 ? $# : 5))
off=()
on=()
for ((i = 0; i < REPEATS; i++)); do
  for mode in off on; do
    args=(--recording "$REC" --fps "$FPS" --frames "$FRAMES" --all 1)
    [ "$mode" = on ] && args+=(--semantic "$MODELS" "$@")
    line="$("$BIN" "${args[@]}" 2>/dev/null | grep -E "reconstruction steps|semantic fusion" | tr '\n' ' ')"
    echo "$mode: $line"
    rate="$(sed -n 's/.*reconstruction steps \([0-9.]*\) fps.*/\1/p' <<<"$line")"
    if [ "$mode" = on ]; then on+=("$rate"); else off+=("$rate"); fi
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_off="$(median "${off[@]}")"
m_on="$(median "${on[@]}")"
echo "median step rate: fusion off $m_off fps, fusion on $m_on fps ($(awk -v a="$m_off" -v b="$m_on" 'BEGIN { printf "%+.1f", 100 * (b - a) / a }') %)"
