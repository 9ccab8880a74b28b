#!/usr/bin/env bash
# The reconstruction's step rate through the exported functions with semantic fusion off and on, in
# alternating runs of bench_host_reconstruction (see-through -> depth -> reconstruction, paced at the
# recording's rate; with fusion on an AI vision module segments the keyframes behind the reconstruction).
#
#   bench/semantic/fusion_step_rate.sh <recording> <model root> [repeats 3] [fps 30] [frames 120] [extra...]
#
# Extra arguments go to every run (for example --busy 2 for the host's own threads; --semantic-refine 0
# reaches only the runs with fusion on). With BEFORE=<build folder> of another build (say the commit
# before a change), each round also runs that build's benchmark with fusion on, between the two runs of
# this one: off, on (before), on.
#
# Prints each run's line, the median step rate of each mode and the median of the rounds' changes
# against the round's run with fusion off (which the machine's load swings less than the rates).
set -euo pipefail
BIN="$(cd "$(dirname "$0")/../.." && pwd)/build/release/bin/bench_host_reconstruction"
REC="$1"
MODELS="$2"
REPEATS="${3:-3}"
FPS="${4:-30}"
FRAMES="${5:-120}"
shift $(($# < 5 ? $# : 5))
modes=(off on)
[ -n "${BEFORE:-}" ] && modes=(off before on)
declare -A rates
for ((i = 0; i < REPEATS; i++)); do
  for mode in "${modes[@]}"; do
    bin="$BIN"
    [ "$mode" = before ] && bin="$BEFORE/bin/bench_host_reconstruction"
    args=(--recording "$REC" --fps "$FPS" --frames "$FRAMES" --all 1)
    [ "$mode" != off ] && args+=(--semantic "$MODELS")
    line="$("$bin" "${args[@]}" "$@" 2>/dev/null | grep -E "reconstruction steps|semantic fusion" | tr '\n' ' ')"
    echo "$mode: $line"
    rates[$mode,$i]="$(sed -n 's/.*reconstruction steps \([0-9.]*\) fps.*/\1/p' <<<"$line")"
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
change() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f", 100 * (b - a) / a }'; }
all() { for ((i = 0; i < REPEATS; i++)); do echo "${rates[$1,$i]}"; done; }
m_off="$(median $(all off))"
summary="median step rate: fusion off $m_off fps"
for mode in "${modes[@]:1}"; do
  m="$(median $(all "$mode"))"
  per=()
  for ((i = 0; i < REPEATS; i++)); do per+=("$(change "${rates[off,$i]}" "${rates[$mode,$i]}")"); done
  summary+=", fusion on$([ "$mode" = before ] && echo " (before)") $m fps ($(change "$m_off" "$m") %; rounds' median $(median "${per[@]}") %)"
done
echo "$summary"
