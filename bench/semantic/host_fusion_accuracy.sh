#!/usr/bin/env bash
# Fused labels against per-frame segmentation through the exported functions: alternating runs of
# bench_host_reconstruction (see-through -> depth -> reconstruction -> AI vision, paced at the recording's
# rate, every frame of the recording once after a warm-up) with the evaluation dump, each variant in its
# own folder, then host_fusion_accuracy.py over the dumps of each variant.
#
#   bench/semantic/host_fusion_accuracy.sh <recording> <model root> <output folder> [repeats 3]
#                                          [variants "seg crf external"] [extra...]
#
# Variants: seg (CRF refinement off), crf (on, the default), external (the recording's own labels, the
# reconstructor reading its groundtruth/dataset). Extra arguments go to every run. The runs work in
# <output folder>/<variant>_<n> (the dumps read the label colour map from the working folder); the
# external variant's dump is copied there from the recording's groundtruth/dataset/Eval.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$ROOT/build/release/bin/bench_host_reconstruction"
SCORE="$ROOT/bench/semantic/host_fusion_accuracy.py"
REC="$(cd "$1" && pwd)"
MODELS="$(cd "$2" && pwd)"
OUT="$3"
REPEATS="${4:-3}"
VARIANTS="${5:-seg crf external}"
shift $(($# < 5 ? $# : 5))
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
FRAMES="$(ls "$REC"/groundtruth/dataset/frame-*.pose.txt | wc -l)"
declare -A dumps
for ((i = 0; i < REPEATS; i++)); do
  for v in $VARIANTS; do
    dir="$OUT/${v}_$i"
    rm -rf "$dir"
    mkdir -p "$dir"
    /usr/bin/python3 "$SCORE" --colormap "$dir"
    args=(--recording "$REC" --fps 30 --frames "$FRAMES" --all 1 --semantic "$MODELS" --eval-dump "$dir/out")
    [ "$v" = seg ] && args+=(--semantic-refine 0)
    [ "$v" = external ] && args+=(--external-labels 1)
    (cd "$dir" && "$BIN" "${args[@]}" "$@" >host.log 2>host.err) || echo "$v $i: the run failed (see $dir)"
    grep -E "reconstruction steps" "$dir/host.log" | sed "s/^/$v $i: /" | cut -c1-160 || true
    if [ "$v" = external ]; then
      rm -rf "$dir/out/Eval"
      cp -r "$REC/groundtruth/dataset/Eval" "$dir/out/Eval"
    fi
    dumps[$v]="${dumps[$v]:-} $dir/out/Eval"
  done
done
for v in $VARIANTS; do
  echo "== $v"
  # shellcheck disable=SC2086
  /usr/bin/python3 "$SCORE" --recording "$REC" ${dumps[$v]}
done
