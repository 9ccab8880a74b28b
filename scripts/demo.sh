#!/usr/bin/env bash
# The main job, end to end: a room reconstructed from a recording of the virtual headset through the
# exported interface, by the sample program DemoDepthControl driven through its own keys, then the same
# recording understood by DemoVision3D (the labels fused into the room, the scene objects exported).
#
#   scripts/demo.sh [--recording DIR] [--frames N] [--pace FPS]
#
#   --recording DIR  a recording folder of your own (tools/README.md); default: the synthetic room,
#                    rendered once by the recording maker into build/release/demo/recording
#   --frames N       frames of the default recording (default 60; a new N renders it again)
#   --pace FPS       frames per second the virtual headset replays at (default 3: what the CPU pipeline
#                    takes without dropping many)
#
# It installs what is missing (scripts/install-deps.sh), builds what it needs in build/release (with the
# scene and person models the build fits into build/model), runs DemoDepthControl on the recording (in a
# window where a display answers, else under a private Xvfb), types its keys (depth window, viewer, start
# the reconstruction, let the recording play once, export the room with its colliders, stop, quit), then
# DemoVision3D on the same recording (viewer with the mesh coloured by class, start, let it play once,
# export the scene objects, quit). It prints where the files and screenshots are, the room's accuracy
# against the recording's ground truth, the colliders written and their area off the room, the live
# mesh's long triangles and area off the room with the label accuracy of the fused room, and the scene
# objects found against the truth, and draws the colliders and objects over the room. Any step
# that fails ends it with a message and a non-zero status.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/release"
DEMO="$BUILD/demo"
RECORDING=""
FRAMES=60
PACE=3
JOBS="${QUOR_JOBS:-$(nproc)}"

die() {
  echo "demo: FAILED: $*" >&2
  exit 1
}
step() { echo "== demo: $*"; }

while [ $# -gt 0 ]; do
  case "$1" in
    --recording) [ $# -ge 2 ] || die "--recording needs a folder"; RECORDING="$2"; shift 2 ;;
    --frames) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || die "--frames needs a positive number"; FRAMES="$2"; shift 2 ;;
    --pace) [[ "${2:-}" =~ ^[0-9]+([.][0-9]+)?$ ]] || die "--pace needs a number"; PACE="$2"; shift 2 ;;
    -h | --help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
done
START=$(date +%s)

step "1/8 Debian packages (scripts/install-deps.sh)"
"$ROOT/scripts/install-deps.sh" || die "the Debian packages could not be installed (see above)"

step "2/8 release build of DemoDepthControl, DemoVision3D, the scene and person models, the recording maker and the sample driver (build/release, $JOBS jobs)"
cd "$ROOT"
mkdir -p "$BUILD"
if [ ! -f "$BUILD/build.ninja" ]; then
  echo "   configuring (cmake --preset release)"
  cmake --preset release >"$BUILD/demo-configure.log" 2>&1 ||
    { tail -n 30 "$BUILD/demo-configure.log" >&2; die "configuring the build failed (log: $BUILD/demo-configure.log)"; }
fi
# Ninja's [done/total] lines, one in twenty, as progress; the whole log is kept.
if ! cmake --build "$BUILD" -j "$JOBS" --target DemoDepthControl DemoVision3D QuorRoomModels QuorMakeRecording QuorSampleDriver 2>&1 |
  tee "$BUILD/demo-build.log" | awk '/^\[[0-9]+\/[0-9]+\]/ { n++; if (n % 20 == 1) { print "   building " $1; fflush() } }'; then
  tail -n 30 "$BUILD/demo-build.log" >&2
  die "the build failed (log: $BUILD/demo-build.log)"
fi
grep -q "FAILED:" "$BUILD/demo-build.log" && { tail -n 30 "$BUILD/demo-build.log" >&2; die "the build failed (log: $BUILD/demo-build.log)"; }
for t in DemoDepthControl DemoVision3D QuorMakeRecording QuorSampleDriver; do
  [ -x "$BUILD/bin/$t" ] || die "$BUILD/bin/$t was not built (log: $BUILD/demo-build.log)"
done
[ -d "$ROOT/build/model/sceneSemantic" ] ||
  die "the build fitted no scene model into $ROOT/build/model (log: $BUILD/demo-build.log)"

step "3/8 recording"
mkdir -p "$DEMO"
if [ -z "$RECORDING" ]; then
  RECORDING="$DEMO/recording"
  if [ -f "$RECORDING/.complete" ] && [ "$(cat "$RECORDING/.complete")" = "$FRAMES" ]; then
    echo "   the synthetic room, rendered before: $RECORDING ($FRAMES frames)"
  else
    echo "   rendering the synthetic room: $FRAMES frames, PNG, with the ground truth the report needs"
    rm -rf "$RECORDING"
    "$BUILD/bin/QuorMakeRecording" --out "$RECORDING" --frames "$FRAMES" --png --groundtruth scene,dataset \
      >"$DEMO/recording.log" 2>&1 &
    maker=$!
    while kill -0 "$maker" 2>/dev/null; do
      sleep 2
      n=$(find "$RECORDING/frames" -name '*.png' 2>/dev/null | wc -l)
      echo "   rendered $n of $FRAMES frames"
    done
    wait "$maker" || { cat "$DEMO/recording.log" >&2; die "the recording maker failed (log: $DEMO/recording.log)"; }
    # The report needs the dataset's depth, poses and labels (what the path saw of each object).
    find "$RECORDING/groundtruth/dataset" -name '*.color.png' -delete
    echo "$FRAMES" >"$RECORDING/.complete"
    echo "   $(tail -n 1 "$DEMO/recording.log"); $(du -sh "$RECORDING" | cut -f1) kept in $RECORDING"
  fi
else
  [ -d "$RECORDING" ] || die "no recording folder $RECORDING"
  RECORDING="$(cd "$RECORDING" && pwd)"
  [ -f "$RECORDING/headset.json" ] || die "$RECORDING has no headset.json: not a recording (tools/README.md)"
  echo "   your recording: $RECORDING"
fi
COUNT=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["frame_count"])' "$RECORDING/headset.json") ||
  die "cannot read frame_count from $RECORDING/headset.json"
PLAY=$(awk -v n="$COUNT" -v f="$PACE" 'BEGIN { s = n / f; printf "%d", (s == int(s)) ? s : int(s) + 1 }')

step "4/8 DemoDepthControl on the recording ($COUNT frames at $PACE a second: about $PLAY s of play)"
RUN="$DEMO/run"
rm -rf "$RUN"
mkdir -p "$RUN/screens"
cp "$ROOT/samples/DemoDepthControl/QuorKX_Config.txt" "$RUN/"
cat >"$RUN/keys.txt" <<EOF
wait 180 wait for key event
say pipeline started; depth window (key 6)
key 6
wait 20 QuorKX_RegisterDepthDataCallback 0
say 3D viewer (key q)
key q
wait 20 QuorKX_RegisterRigidReconstructionDataCallback 0
say start the reconstruction (key w), live mesh (key r)
key w
wait 20 Send Command : START RIGID RECONSTRUCTION\\(0\\)
key r
wait 20 Reconstruction data : LIVE_ADAPTIVE mode
wait 20 ENABLE_SECTOR_GROUPING 1
say the recording plays once
watch $PLAY depth_frames reconstruction_frames reconstruction_fused_frames reconstruction_vertices
say the live mesh reaches the viewer (the live extraction runs when the reconstruction is not busy)
status 180 reconstruction_indices 1
sleep 2
say export the room (key y): textured, takes a while on the processor
key y
wait 30 Send Command : Save Reconstruction Data to QuorPro\\(0\\)
wait 900 Done\\. File is Saved to|Write Mesh File: No triangles|Export Failed|export refused|Model export is not available in this build
say the collider file follows the room (quitting before it would end the export there)
wait 300 Done\\. File is Saved to [^ ]*_cld\\.obj|No triangles|Export Failed|Export Cancelled|export refused|Model export is not available in this build
say stop the reconstruction (key e), quit (grave accent, then any key)
key e
wait 30 Send Command : STOP RIGID RECONSTRUCTION\\(0\\)
key \`
wait 60 Exit\\. Please press any key to close it\\.
key x
exit 30 0
EOF
if ! QUORKX_VR_RECORDING="$RECORDING" QUORKX_VR_FRAME_RATE="$PACE" QUORKX_SAMPLE_OUTPUT="$RUN/screens" \
  "$BUILD/bin/QuorSampleDriver" --display auto --workdir "$RUN" --status screens/status.txt \
  --log "$RUN/console.log" --script "$RUN/keys.txt" -- "$BUILD/bin/DemoDepthControl"; then
  die "DemoDepthControl did not run through its keys (its console: $RUN/console.log)"
fi

step "5/8 the exported room"
MESH=""
for ext in obj ply; do
  [ -s "$RUN/Recons3DAsset/QuorPro.$ext" ] && MESH="$RUN/Recons3DAsset/QuorPro.$ext" && break
done
echo "   screenshots: $RUN/screens/viewer.png (viewer), $RUN/screens/depth.png and depth-color.png (depth window)"
grep -E "^(depth_frames|reconstruction_frames|reconstruction_fused_frames|reconstruction_vertices|reconstruction_indices|reconstruction_sectors) " "$RUN/screens/status.txt" | sed 's/^/   /' || true
if [ -z "$MESH" ]; then
  why=$(grep -Eo "Model export is not available in this build|Export Failed[^\n]*|export refused[^\n]*" "$RUN/console.log" | head -n 1 || true)
  die "no exported room in $RUN/Recons3DAsset/ (${why:-the console says nothing of the export}; console: $RUN/console.log)"
fi
echo "   exported room: $MESH ($(ls "$RUN/Recons3DAsset" | tr '\n' ' '))"
COLLIDERS="${MESH%.*}_cld.obj"

# DemoVision3D takes its models from "../../." of its working folder: a folder two levels below build/.
step "6/8 DemoVision3D on the same recording: labels fused into the room, the scene objects exported"
VISION="$ROOT/build/demo/vision3d"
rm -rf "$VISION"
mkdir -p "$VISION/screens"
cp "$ROOT/samples/DemoDepthControl/QuorKX_Config.txt" "$VISION/"
cat >"$VISION/keys.txt" <<EOF
wait 180 wait for key event
say pipeline started with the AI vision module; 3D viewer, the live mesh coloured by class (key q)
key q
wait 20 QuorKX_RegisterRigidReconstructionDataCallback 0
say start the reconstruction with semantic fusion (key w)
key w
wait 20 Send Command : START RIGID RECONSTRUCTION\\(0\\)
say the recording plays once
watch $PLAY depth_frames reconstruction_frames reconstruction_fused_frames reconstruction_vertices
status 180 reconstruction_indices 1
sleep 2
say export the scene objects (key u) as SceneObjList
key u
wait 30 Semantic scene understanding complete|Semantic export refused
wait 900 Export complete|Export did not complete|Semantic export refused
say quit (grave accent, then any key); the last live mesh is kept
key \`
wait 60 Live mesh kept|No live mesh kept
wait 60 Exit\\. Please press any key to close it\\.
key x
exit 30 0
EOF
if ! QUORKX_VR_RECORDING="$RECORDING" QUORKX_VR_FRAME_RATE="$PACE" QUORKX_SAMPLE_OUTPUT="$VISION/screens" \
  QUORKX_SAMPLE_LIVE_SEMANTIC=1 "$BUILD/bin/QuorSampleDriver" --display auto --workdir "$VISION" \
  --status screens/status.txt --log "$VISION/console.log" --script "$VISION/keys.txt" -- "$BUILD/bin/DemoVision3D"; then
  die "DemoVision3D did not run through its keys (its console: $VISION/console.log)"
fi
if ! grep -q "Export complete" "$VISION/console.log"; then
  why=$(grep -Eo "Semantic export refused.*|Export did not complete.*|export refused.*" "$VISION/console.log" | head -n 1 || true)
  die "the scene-object export did not complete (${why:-no message}; console: $VISION/console.log)"
fi
OBJECTS="$VISION/Recons3DAsset/SceneObjList"
LIVE="$VISION/screens/live_mesh.ply"
[ -s "$LIVE" ] || die "DemoVision3D kept no live mesh (console: $VISION/console.log)"
grep -E "^(depth_frames|reconstruction_fused_frames|reconstruction_vertices|reconstruction_indices) " "$VISION/screens/status.txt" | sed 's/^/   /' || true
echo "   screenshot: $VISION/screens/viewer.png (viewer, the live mesh coloured by class)"
echo "   $(grep -Eo "Live mesh kept: .*" "$VISION/console.log" | tail -n 1)"
echo "   scene objects: $OBJECTS: $(cd "$OBJECTS" 2>/dev/null && ls | tr '\n' ' ')"

step "7/8 the room's accuracy against the recording's ground truth"
TRUTH=0
[ -d "$RECORDING/groundtruth/dataset" ] && [ -f "$RECORDING/groundtruth/scene.json" ] && TRUTH=1
if [ "$TRUTH" = 1 ]; then
  /usr/bin/python3 "$ROOT/scripts/room_accuracy.py" "$MESH" "$RECORDING" | sed 's/^/   /' ||
    die "the accuracy could not be measured (see above)"
else
  echo "   the recording has no ground truth (groundtruth/scene.json and dataset/): accuracy not measured"
fi

step "8/8 the understood room: colliders, labels, scene objects"
if [ -s "$COLLIDERS" ]; then
  echo "   colliders: $COLLIDERS: $(awk '/^g / { n++; split($2, k, "_"); c[k[1]]++ } /^f / { t++ }
    END { printf "%d sub-meshes (", n; s = ""; for (x in c) { printf "%s%d %s", s, c[x], x; s = ", " }
          printf "), %d triangles", t }' "$COLLIDERS")"
  if [ "$TRUTH" = 1 ]; then
    /usr/bin/python3 "$ROOT/scripts/collider_accuracy.py" "$COLLIDERS" "$RECORDING" | sed 's/^/     /' ||
      die "the colliders could not be compared with the room (see above)"
  fi
else
  echo "   colliders: none written beside the room (exportCollider in $RUN/QuorKX_Config.txt)"
fi
if [ "$TRUTH" = 1 ]; then
  echo "   the live mesh as DemoVision3D received it, coloured by class, against room.obj: its long triangles, its area off the room, the label accuracy of the fused room:"
  /usr/bin/python3 "$ROOT/scripts/label_accuracy.py" "$LIVE" "$RECORDING" | sed 's/^/     /' ||
    die "the label accuracy could not be measured (see above)"
  echo "   scene objects against the recording's truth ($OBJECTS):"
  /usr/bin/python3 "$ROOT/scripts/scene_objects_accuracy.py" "$OBJECTS" "$RECORDING" | sed 's/^/     /' ||
    die "the scene objects could not be compared with the truth (see above)"
else
  echo "   the recording has no ground truth: label and scene-object accuracy not measured"
fi
/usr/bin/python3 "$ROOT/scripts/render_understood_room.py" "$MESH" "$COLLIDERS" "$OBJECTS" "$DEMO/understood_room.png" |
  sed 's/^/   /' || die "the picture of the colliders and objects could not be drawn (see above)"
echo "== demo: done in $(($(date +%s) - START)) s"
