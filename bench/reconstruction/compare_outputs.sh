#!/usr/bin/env bash
# Byte-for-byte comparison of the reconstruction's outputs of two builds (say the commit before a change
# and after it), one run each on the same inputs:
#   - the recording of scripts/demo.sh (the synthetic room, 60 frames, PNG, with its ground truth), made
#     once by the recording maker of the second build, which renders it deterministically;
#   - the depth module's maps on that recording and the room the engine fuses from them (recon_fusion_check
#     of each build: --variants own --dump-depth 1, so depth/NNNNNN.f32 and own/room.ply);
#   - the engine on the recording's ground-truth dataset, with headset poses and tracked by ICP
#     (recon_outputs, loading each build's libQuorStaticReconstructionLib.so in turn): every frame's pose,
#     the live ray-cast view, the live mesh of the scene and the exported room, textured, as OBJ with its
#     PNG atlases.
#
#   bench/reconstruction/compare_outputs.sh BEFORE_BUILD AFTER_BUILD [--work DIR] [--frames N] [--threads N]
#
#   BEFORE_BUILD, AFTER_BUILD  build folders (e.g. build/release of two worktrees) with recon_fusion_check,
#                              QuorMakeRecording and the reconstruction library built; AFTER_BUILD also
#                              with recon_outputs (bench/reconstruction)
#   --work DIR     where the recording and both runs' outputs go (default: a new folder under /tmp)
#   --frames N     frames of the recording (default 60, as scripts/demo.sh)
#   --threads N    OpenMP threads of every run (default 1). On more than one thread the order in which
#                  the CPU backend's workers append vertices and points (the export's meshes, the ray-cast
#                  view's points) varies from run to run, also between two runs of one build; on one
#                  thread every output is the same in every run.
#
# Prints each group of outputs with its file count and whether the two runs are identical, lists the
# files that differ, and exits 0 only when every output of the two runs is byte-identical.
set -euo pipefail

die() {
  echo "compare_outputs: $*" >&2
  exit 2
}

[ $# -ge 2 ] || die "usage: compare_outputs.sh BEFORE_BUILD AFTER_BUILD [--work DIR] [--frames N] [--threads N]"
BEFORE="$(cd "$1" && pwd)" || die "no build folder $1"
AFTER="$(cd "$2" && pwd)" || die "no build folder $2"
shift 2
WORK=""
FRAMES=60
THREADS=1
while [ $# -gt 0 ]; do
  case "$1" in
    --work) WORK="$2"; shift 2 ;;
    --frames) FRAMES="$2"; shift 2 ;;
    --threads) THREADS="$2"; shift 2 ;;
    *) die "unknown argument '$1'" ;;
  esac
done
[ -n "$WORK" ] || WORK="$(mktemp -d /tmp/compare_outputs.XXXXXX)"
mkdir -p "$WORK"
WORK="$(cd "$WORK" && pwd)"

for b in "$BEFORE" "$AFTER"; do
  for f in bin/recon_fusion_check lib/libQuorStaticReconstructionLib.so; do
    [ -e "$b/$f" ] || die "$b/$f is missing (build recon_fusion_check and QuorStaticReconstructionLib there)"
  done
done
[ -x "$AFTER/bin/QuorMakeRecording" ] || die "$AFTER/bin/QuorMakeRecording is missing"
[ -x "$AFTER/bin/recon_outputs" ] || die "$AFTER/bin/recon_outputs is missing (target recon_outputs)"
export OMP_NUM_THREADS="$THREADS"

RECORDING="$WORK/recording"
echo "== recording: $FRAMES frames by $AFTER/bin/QuorMakeRecording into $RECORDING"
rm -rf "$RECORDING"
"$AFTER/bin/QuorMakeRecording" --out "$RECORDING" --frames "$FRAMES" --png --groundtruth scene,dataset \
  >"$WORK/recording.log" 2>&1 || { tail -n 20 "$WORK/recording.log" >&2; die "the recording failed"; }

# Each side runs in the same folder (WORK/run), moved to WORK/<side> afterwards: the exported OBJ names
# the path it was written to.
run_side() {
  local name="$1" build="$2"
  local out="$WORK/run"
  rm -rf "$out" "$WORK/$name"
  mkdir -p "$out"
  echo "== $name ($build): depth module and fusion (recon_fusion_check)"
  (cd "$build/bin" && ./recon_fusion_check --recording "$RECORDING" --out "$out/fusion" --variants own \
    --dump-depth 1) >"$out/fusion.log" 2>&1 || { tail -n 20 "$out/fusion.log" >&2; die "recon_fusion_check of $name failed"; }
  echo "== $name ($build): engine on the dataset (recon_outputs)"
  (cd "$build/bin" && "$AFTER/bin/recon_outputs" --library "$build/lib/libQuorStaticReconstructionLib.so" \
    --dataset "$RECORDING/groundtruth/dataset" --frames "$FRAMES" --out "$out/engine") >"$out/engine.log" 2>&1 ||
    { tail -n 20 "$out/engine.log" >&2; die "recon_outputs of $name failed"; }
  grep -E "^(headset|icp):" "$out/engine.log" | sed 's/^/   /'
  mv "$out" "$WORK/$name"
}

run_side before "$BEFORE"
run_side after "$AFTER"

# The groups of outputs: a label and the paths below each side's folder.
status=0
compare_group() {
  local label="$1"
  shift
  local files=() f
  for pattern in "$@"; do
    while IFS= read -r f; do files+=("$f"); done < <(cd "$WORK/before" && find $pattern -type f 2>/dev/null | sort)
    while IFS= read -r f; do
      [ -e "$WORK/before/$f" ] || files+=("$f")
    done < <(cd "$WORK/after" && find $pattern -type f 2>/dev/null | sort)
  done
  local same=0 differ=() bytes=0
  for f in "${files[@]}"; do
    if [ -f "$WORK/before/$f" ] && [ -f "$WORK/after/$f" ] && cmp -s "$WORK/before/$f" "$WORK/after/$f"; then
      same=$((same + 1))
      bytes=$((bytes + $(stat -c %s "$WORK/before/$f")))
    else
      differ+=("$f")
    fi
  done
  if [ ${#files[@]} -eq 0 ]; then
    echo "$label: no files (FAILED: nothing to compare)"
    status=1
  elif [ ${#differ[@]} -eq 0 ]; then
    echo "$label: ${#files[@]} files, $bytes bytes, identical"
  else
    echo "$label: ${#files[@]} files, ${#differ[@]} DIFFER:"
    printf '   %s\n' "${differ[@]}"
    status=1
  fi
}

echo "== comparison (before: $BEFORE, after: $AFTER)"
compare_group "depth module maps (fusion/depth/*.f32)" fusion/depth
compare_group "room fused from the depth module's frames (fusion/own/room.ply)" fusion/own
for run in headset icp; do
  compare_group "$run: poses" "engine/$run/poses.txt"
  compare_group "$run: live ray-cast view" "engine/$run/raycast.bin"
  compare_group "$run: live mesh" "engine/$run/livemesh.bin"
  compare_group "$run: exported room (OBJ, MTL, PNG atlases)" "engine/$run/export"
done
if [ $status -eq 0 ]; then
  echo "compare_outputs: every output is byte-identical ($WORK)"
else
  echo "compare_outputs: the outputs DIFFER ($WORK)"
fi
exit $status
