/* A host written in C that drives the modules through the exported functions with the named ids of
 * QuorKX_Ids.h alone, over the virtual headset replaying a recording (QUORKX_VR_RECORDING):
 *
 *   - the see-through module: its sizes, its refusals, frame pacing, its frames' sequence numbers and
 *     poses by callback and by copy;
 *   - the depth module: its window sizes, the clamp of the mesh sampling step, parameters of each type
 *     and the refusal codes of the types it does not take, the focal length pushed from the calibration
 *     at start, its frames behind the see-through module, the mesh switched on by command;
 *   - the reconstruction module, created but not started: its file settings, a reconstructor setting it
 *     forwards, the instance limits, a refused configuration file.
 *
 * Every id, element index and result it passes or compares is a name. Prints what it saw and exits
 * non-zero when a check failed. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QuorKX_API.h"
#include "QuorKX_Ids.h"

static int g_failures = 0;
static int g_checks = 0;

static void expectInt(const char* what, int got, int want)
{
  ++g_checks;
  if (got != want) {
    ++g_failures;
    fprintf(stderr, "FAILED %s: %d, expected %d\n", what, got, want);
  }
}

static void expectTrue(const char* what, int condition)
{
  ++g_checks;
  if (!condition) {
    ++g_failures;
    fprintf(stderr, "FAILED %s\n", what);
  }
}

/* The sequence numbers the see-through module published (by callback), to tell the depth module's frames
 * from anything else. */
enum { kSeenSlots = 4096 };
static atomic_int g_seen[kSeenSlots];
static atomic_int g_seeThroughFrames;
static atomic_int g_seeThroughPosed;
static atomic_int g_depthFrames;
static atomic_int g_depthFramesOfSeenSequence;
static atomic_int g_depthBadStride;
static atomic_int g_depthMeshFrames;
static atomic_int g_meshOn;

static int readInt(int frame, unsigned short element, int* value)
{
  void* p = NULL;
  if (QuorKX_GetPointer(frame, element, &p) != KXResult_Success || !p) return 0;
  memcpy(value, p, sizeof *value);
  return 1;
}

static void onSeeThrough(int frame)
{
  int sequence = 0;
  void* pose = NULL;
  if (!readInt(frame, SeeThroughElement_FrameSequence, &sequence)) return;
  atomic_store(&g_seen[(unsigned)sequence % kSeenSlots], sequence);
  atomic_fetch_add(&g_seeThroughFrames, 1);
  /* A pose is a rigid transform stored column by column: its last value is 1. */
  if (QuorKX_GetPointer(frame, SeeThroughElement_LeftPose, &pose) == KXResult_Success && pose &&
      ((const float*)pose)[15] == 1.0f)
    atomic_fetch_add(&g_seeThroughPosed, 1);
}

static void onDepth(int frame)
{
  int sequence = -1, stride = 0, vertices = 0;
  if (!readInt(frame, DepthElement_FrameSequence, &sequence)) return;
  atomic_fetch_add(&g_depthFrames, 1);
  if (atomic_load(&g_seen[(unsigned)sequence % kSeenSlots]) == sequence)
    atomic_fetch_add(&g_depthFramesOfSeenSequence, 1);
  if (!readInt(frame, DepthElement_VertexStride, &stride) || stride != 12)
    atomic_fetch_add(&g_depthBadStride, 1);
  if (atomic_load(&g_meshOn) && readInt(frame, DepthElement_VertexCount, &vertices) && vertices > 0)
    atomic_fetch_add(&g_depthMeshFrames, 1);
}

static void onProgress(int code, int value)
{
  (void)code;
  (void)value;
}

/* Waits until the counter reaches the value; false after the time is up. */
static int waitFor(atomic_int* counter, int value, int seconds)
{
  int i;
  for (i = 0; i < seconds * 100; ++i) {
    if (atomic_load(counter) >= value) return 1;
    usleep(10000);
  }
  return 0;
}

static void seeThroughBeforeStart(int see)
{
  int value = -1;
  bool pacing = false;
  void* pointer = NULL;
  expectInt("undistorted width", QuorKX_GetParameterInt(see, SeeThroughParam_UndistortedWidth, &value),
            KXResult_Success);
  expectInt("its value", value, 1150);
  expectInt("undistorted height", QuorKX_GetParameterInt(see, SeeThroughParam_UndistortedHeight, &value),
            KXResult_Success);
  expectInt("its value", value, 750);
  expectInt("undistorted channels", QuorKX_GetParameterInt(see, SeeThroughParam_UndistortedChannels, &value),
            KXResult_Success);
  expectInt("its value", value, 4);
  expectInt("table bytes", QuorKX_GetParameterInt(see, SeeThroughParam_TableBytes, &value), KXResult_Success);
  expectInt("its value", value, 1150 * 750 * 4 * 4);
  expectInt("distorted width", QuorKX_GetParameterInt(see, SeeThroughParam_DistortedWidth, &value),
            KXResult_Success);
  expectTrue("a camera image width", value > 0);
  expectInt("the id that is never supported",
            QuorKX_GetParameterInt(see, SeeThroughParam_NotSupported, &value), KXResult_NotSupported);
  expectInt("a native pointer past the quality records",
            QuorKX_GetParameterNativePtr(see, CameraQualityParam_Last + 1, &pointer),
            KXResult_ModeNotHandled);
  expectInt("pacing on", QuorKX_SetParameterBool(see, FramePacingParam_Enabled, true), KXResult_Success);
  expectInt("pacing read", QuorKX_GetParameterBool(see, FramePacingParam_Enabled, &pacing), KXResult_Success);
  expectTrue("pacing is on", pacing);
  expectInt("pacing rate", QuorKX_SetParameterInt(see, FramePacingParam_FrameRate, 15), KXResult_Success);
  expectInt("no callback before start",
            QuorKX_RegisterCallback(see, CallbackType_FrameData, (void*)&onSeeThrough),
            KXResult_ModuleNotStarted);
}

static void depthBeforeStart(int depth)
{
  int value = -1;
  double distance = 0.0;
  struct {
    int id, want;
  } sizes[] = {{DepthParam_Width, 640},
               {DepthParam_Height, 480},
               {DepthParam_ColourChannels, 4},
               {DepthParam_DepthChannels, 1}};
  struct {
    int set, want;
  } steps[] = {{0, 1}, {31, 30}, {8, 8}};
  size_t k;
  for (k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
    expectInt("depth size", QuorKX_GetParameterInt(depth, sizes[k].id, &value), KXResult_Success);
    expectInt("its value", value, sizes[k].want);
  }
  for (k = 0; k < sizeof steps / sizeof steps[0]; ++k) {
    expectInt("sampling step", QuorKX_SetParameterInt(depth, DepthParam_MeshSamplingStep, steps[k].set),
              KXResult_Success);
    expectInt("sampling step read", QuorKX_GetParameterInt(depth, DepthParam_MeshSamplingStep, &value),
              KXResult_Success);
    expectInt("sampling step clamped", value, steps[k].want);
  }
  expectInt("near depth", QuorKX_SetParameterDouble(depth, DepthParam_NearDepth, 0.25), KXResult_Success);
  expectInt("near depth read", QuorKX_GetParameterDouble(depth, DepthParam_NearDepth, &distance),
            KXResult_Success);
  expectTrue("near depth kept", distance == 0.25);
  expectInt("depth case", QuorKX_SetParameterInt(depth, DepthParam_DepthCase, DepthCase_DefaultRange),
            KXResult_Success);
  /* A double setting is not an integer one: each type answers its own refusal. */
  expectInt("baseline as an integer", QuorKX_GetParameterInt(depth, DepthParam_Baseline, &value),
            KXResult_NotHandled);
  expectInt("baseline set as an integer", QuorKX_SetParameterInt(depth, DepthParam_Baseline, 1),
            KXResult_ModeNotHandled);
  expectInt("a window size as a double", QuorKX_GetParameterDouble(depth, DepthParam_Width, &distance),
            KXResult_ModeNotHandled);
}

static void reconstructionUnstarted(int recon)
{
  int quality = -1;
  float voxel = 0.0f;
  bool on = false;
  void* pointer = &on;
  int32_t limits[SemanticInstance_Count] = {0};
  int32_t read[SemanticInstance_Count] = {0};
  limits[SemanticInstance_Floor] = 1;
  limits[SemanticInstance_Wall] = 1;
  limits[SemanticInstance_Ceiling] = 1;
  limits[SemanticInstance_Chair] = 5;
  limits[SemanticInstance_Table] = 5;
  limits[SemanticInstance_Bed] = 5;

  expectInt("quality", QuorKX_GetParameterInt(recon, ReconstructionParam_Quality, &quality),
            KXResult_Success);
  expectInt("the file default", quality, ReconstructionPreset_MiddleQuality);
  expectInt("a missing configuration file",
            QuorKX_SetParameterString(recon, ReconstructionParam_ConfigFile, "no_such_config.txt"),
            KXResult_Failed);
  expectInt("a forwarded setting", QuorKX_SetParameterFloat(recon, ReconstructionParam_SDFVoxelSize, 0.02f),
            KXResult_Success);
  expectInt("read back", QuorKX_GetParameterFloat(recon, ReconstructionParam_SDFVoxelSize, &voxel),
            KXResult_Success);
  expectTrue("the voxel size kept", voxel == 0.02f);
  expectInt("the collider switch", QuorKX_SetParameterBool(recon, ReconstructionParam_ExportCollider, false),
            KXResult_Success);
  expectInt("read back", QuorKX_GetParameterBool(recon, ReconstructionParam_ExportCollider, &on),
            KXResult_Success);
  expectTrue("collider switch off", !on);
  expectInt("scene colliders cannot be read",
            QuorKX_GetParameterBool(recon, ReconstructionParam_SceneColliders, &on), KXResult_NotSupported);
  expectInt("instance limits",
            QuorKX_SetParameterNativePtr(recon, ReconstructionParam_SemanticInstanceLimits, limits),
            KXResult_Success);
  /* The pointer passed is the host's buffer of the six limits. */
  expectInt(
      "read back",
      QuorKX_GetParameterNativePtr(recon, ReconstructionParam_SemanticInstanceLimits, (void**)(void*)read),
      KXResult_Success);
  expectTrue("the limits kept", memcmp(read, limits, sizeof limits) == 0);
  expectInt("no host vertex buffer yet",
            QuorKX_GetParameterNativePtr(recon, ReconstructionParam_HostVertexBuffer, &pointer),
            KXResult_Success);
  expectTrue("null", pointer == NULL);
}

static void framesFlow(int see, int depth, const double* camera)
{
  double focal = 0.0;
  int32_t bytes = 0;
  DataElementRequest request;

  /* The calibration reached the depth module under its own id at start. */
  expectInt("depth focal length", QuorKX_GetParameterDouble(depth, DepthParam_FocalLength, &focal),
            KXResult_Success);
  expectTrue("the calibration's", focal == camera[CameraParam_FocalLengthLeft] && focal > 0.0);

  expectInt("unlink refused by the link call", QuorKX_ModuleLink(see, depth, LinkMode_Unlink),
            KXResult_UnlinkRefused);
  expectInt("link", QuorKX_ModuleLink(see, depth, LinkMode_Link), KXResult_Success);
  expectInt("see-through callback",
            QuorKX_RegisterCallback(see, CallbackType_FrameData, (void*)&onSeeThrough), KXResult_Success);
  expectInt("depth callback", QuorKX_RegisterCallback(depth, CallbackType_FrameData, (void*)&onDepth),
            KXResult_Success);
  expectInt("progress is the reconstruction's",
            QuorKX_RegisterCallback(depth, CallbackType_ReconstructionProgress, (void*)&onProgress),
            KXResult_NotHandled);

  expectTrue("depth frames arrive", waitFor(&g_depthFrames, 6, 120));
  expectTrue("each of a see-through frame", atomic_load(&g_depthFramesOfSeenSequence) >= 4);
  expectInt("every depth frame's vertex stride is 12", atomic_load(&g_depthBadStride), 0);
  expectTrue("see-through frames carry poses", atomic_load(&g_seeThroughPosed) > 0);

  /* A copy of the current see-through frame's undistorted image, sized by the query. */
  request.data = NULL;
  request.index = SeeThroughElement_LeftUndistorted;
  request.size = &bytes;
  expectInt("size query", QuorKX_GetMultiDataSize(see, &request, 1), KXResult_Success);
  expectTrue("the undistorted image's size", request.size && *request.size == 1150 * 750 * 4);
  request.index = SeeThroughElement_Count;
  expectInt("no such element", QuorKX_GetMultiDataSize(see, &request, 1), KXResult_NotHandled);

  /* The mesh switched on by command: the frames after the case change carry vertices. */
  atomic_store(&g_meshOn, 1);
  expectInt("mesh command", QuorKX_SetCommandBool(depth, DepthCommand_Mesh, true), KXResult_Success);
  expectTrue("frames with a mesh", waitFor(&g_depthMeshFrames, 2, 120));

  expectInt("remove the depth callback",
            QuorKX_UnregisterCallback(depth, CallbackType_FrameData, (void*)&onDepth), KXResult_Success);
  expectInt("remove it again", QuorKX_UnregisterCallback(depth, CallbackType_FrameData, (void*)&onDepth),
            KXResult_Failed);
  expectInt("unlink", QuorKX_ChangeModuleLinkStatus(see, depth, LinkMode_Unlink), KXResult_Success);
}

int main(void)
{
  int see = -1, depth = -1, recon = -1, odd;
  double camera[QUORKX_CAMERA_PARAM_COUNT];

  if (!getenv("QUORKX_VR_RECORDING")) {
    fprintf(stderr, "QUORKX_VR_RECORDING names no recording\n");
    return 2;
  }
  expectInt("initial", QuorKX_Initial(), KXResult_Success);
  expectInt("see-through", QuorKX_CreateModule(ModuleType_SeeThrough, &see), KXResult_Success);
  expectInt("depth", QuorKX_CreateModule(ModuleType_Depth, &depth), KXResult_Success);
  expectInt("reconstruction", QuorKX_CreateModule(ModuleType_RigidReconstruction, &recon), KXResult_Success);
  if (g_failures) return 1;
  odd = see + 1; /* a command module's position names no module */
  expectInt("odd id", QuorKX_StartModule(odd), KXResult_NoSuchModule);
  expectInt("camera parameters", QuorKX_GetCameraParams(camera), KXResult_Success);
  expectTrue("one focal length twice",
             camera[CameraParam_FocalLengthLeft] == camera[CameraParam_FocalLengthRight]);

  seeThroughBeforeStart(see);
  depthBeforeStart(depth);
  reconstructionUnstarted(recon);

  expectInt("start see-through", QuorKX_StartModule(see), KXResult_Success);
  expectInt("start depth", QuorKX_StartModule(depth), KXResult_Success);
  framesFlow(see, depth, camera);
  printf("see-through frames %d, depth frames %d (%d of a see-through frame, %d with a mesh)\n",
         atomic_load(&g_seeThroughFrames), atomic_load(&g_depthFrames),
         atomic_load(&g_depthFramesOfSeenSequence), atomic_load(&g_depthMeshFrames));

  expectInt("stop", QuorKX_Stop(), KXResult_Success);
  expectInt("modules gone", QuorKX_StartModule(see), KXResult_NoSuchModule);
  printf("%d checks, %d failed\n", g_checks, g_failures);
  return g_failures == 0 ? 0 : 1;
}
