/* A host written in C that reconstructs a recorded room through the exported functions alone:
 * see-through (type 1) -> depth (type 4) -> reconstruction (type 5), linked by the host.
 *
 *   ReconstructionHost live <export root> <frames>
 *       live frames from the virtual headset (QUORKX_VR_RECORDING): command 0 starts, after <frames>
 *       depth frames command 5 exports "QuorPro" (coordinate system 0) and command 6 "QuorPro_xz" (2) as
 *       PLY files (the configuration file switches texturing off) with their collider files "_cld.obj";
 *       a name that leaves the export folder is refused. Before the exports the scene colliders of both
 *       kinds are read from the module's elements 7 to 12.
 *   ReconstructionHost dataset <export root> <dataset folder> <frames>
 *       the reconstructor reads the dataset itself (configuration file: dataSource = 1); the end of the
 *       dataset exports "AutoExport".
 *
 * Prints what it saw and exits non-zero at the first check that fails. */
#include <math.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QuorKX_API.h"

static atomic_int g_depthFrames;
static atomic_int g_reconFrames;
static atomic_int g_reconFramesWithPose;
static atomic_int g_progressEvents;
static atomic_int g_lastProgressCode;
static atomic_int g_lastProgressValue;
static atomic_int g_saved;         /* "Status" code 25 with 100: a mesh file written */
static atomic_int g_collidersDone; /* "Status" code 26 with 100: the collider pass is over */

#define CHECK(cond, ...)                     \
  do {                                       \
    if (!(cond)) {                           \
      fprintf(stderr, "FAILED %s: ", #cond); \
      fprintf(stderr, __VA_ARGS__);          \
      fprintf(stderr, "\n");                 \
      QuorKX_Stop();                         \
      exit(1);                               \
    }                                        \
  } while (0)

static void onDepthFrame(int frame)
{
  (void)frame;
  atomic_fetch_add(&g_depthFrames, 1);
}

static void onReconFrame(int frame)
{
  void* pose = NULL;
  void* count = NULL;
  atomic_fetch_add(&g_reconFrames, 1);
  if (QuorKX_GetPointer(frame, ReconstructionElement_Pose, &pose) == 0 && pose &&
      QuorKX_GetPointer(frame, ReconstructionElement_VertexCount, &count) == 0 && count) {
    const float* p = (const float*)pose;
    int finite = 1;
    for (int i = 0; i < 16; ++i) finite = finite && isfinite(p[i]);
    if (finite && p[15] == 1.0f && *(const float*)count >= 0) atomic_fetch_add(&g_reconFramesWithPose, 1);
  }
}

static void onProgress(int code, int value)
{
  atomic_fetch_add(&g_progressEvents, 1);
  atomic_store(&g_lastProgressCode, code);
  atomic_store(&g_lastProgressValue, value);
  if (code == ReconstructionProgress_MeshFileWriting && value == 100) atomic_fetch_add(&g_saved, 1);
  if (code == ReconstructionProgress_Colliders && value == 100) atomic_fetch_add(&g_collidersDone, 1);
}

static long fileSize(const char* path)
{
  struct stat s;
  return stat(path, &s) == 0 ? (long)s.st_size : -1;
}

/* Waits until the counter reaches the value; false after the time is up. */
static bool waitFor(atomic_int* counter, int value, int seconds)
{
  for (int i = 0; i < seconds * 100; ++i) {
    if (atomic_load(counter) >= value) return true;
    usleep(10000);
  }
  return false;
}

static void writeConfig(const char* path, const char* text)
{
  FILE* f = fopen(path, "w");
  if (f) {
    fputs(text, f);
    fclose(f);
  }
}

/* Files whose values do not convert whole, or name no frame source or preset of the reconstructor: each
 * is refused when it is read, and the settings stay those of the module. */
static void checkRefusedConfigurations(int recon)
{
  static const struct {
    const char* text;
    size_t bytes;
  } files[] = {
      {"quality = 1e400\n", 16},       {"quality = 2   x\n", 16}, {"quality = 2\0 4\n", 15},
      {"dataSource = -1\n", 16},       {"dataSource = 7\n", 15},  {"dataSource = 1\nquality = best\n", 30},
      {"numDatasetFrame = 1e3\n", 22}, {"quality = 9\n", 12},
  };
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    FILE* f = fopen("QuorKX_Config_bad.txt", "wb");
    CHECK(f != NULL, "bad configuration file");
    CHECK(fwrite(files[i].text, 1, files[i].bytes, f) == files[i].bytes, "bad configuration file");
    fclose(f);
    CHECK(QuorKX_SetParameterString(recon, ReconstructionParam_ConfigFile, "QuorKX_Config_bad.txt") == -1,
          "configuration file %zu taken", i);
    int quality = -1;
    CHECK(QuorKX_GetParameterInt(recon, ReconstructionParam_Quality, &quality) == 0 &&
              quality == ReconstructionPreset_MiddleQuality,
          "quality after refused file %zu: %d", i, quality);
  }
}

/* Setters given a preset or a frame source the reconstructor does not have refuse at once and keep the
 * value in force. */
static void checkRefusedSettings(int recon)
{
  static const int presets[] = {-1, 6, 1000};
  static const int sources[] = {-1, 2, 7};
  for (size_t i = 0; i < 3; ++i) {
    int quality = -1, source = -1;
    CHECK(QuorKX_SetParameterInt(recon, ReconstructionParam_Quality, presets[i]) == KXResult_ValueRefused,
          "preset %d", presets[i]);
    CHECK(QuorKX_GetParameterInt(recon, ReconstructionParam_Quality, &quality) == 0 &&
              quality == ReconstructionPreset_MiddleQuality,
          "quality after preset %d: %d", presets[i], quality);
    CHECK(QuorKX_SetParameterInt(recon, ReconstructionParam_SensorIdx, sources[i]) == KXResult_ValueRefused,
          "source %d", sources[i]);
    CHECK(QuorKX_GetParameterInt(recon, ReconstructionParam_SensorIdx, &source) == 0 && source == 0,
          "source after %d: %d", sources[i], source);
  }
  static const int sizes[] = {ReconstructionParam_SDFVoxelSize, ReconstructionParam_ColorVoxelSize,
                              ReconstructionParam_SectorSize};
  for (size_t i = 0; i < 3; ++i) {
    float before = -1.0f, after = -2.0f;
    CHECK(QuorKX_GetParameterFloat(recon, sizes[i], &before) == 0 && before > 0.0f, "size %d", sizes[i]);
    CHECK(QuorKX_SetParameterFloat(recon, sizes[i], 0.0f) == KXResult_ValueRefused, "size %d of 0", sizes[i]);
    CHECK(QuorKX_SetParameterFloat(recon, sizes[i], -0.5f) == KXResult_ValueRefused, "negative size %d",
          sizes[i]);
    CHECK(QuorKX_GetParameterFloat(recon, sizes[i], &after) == 0 && after == before, "size %d after: %f",
          sizes[i], (double)after);
  }
}

static int startPipeline(const char* configText, const char* root, int* recon, int* depth)
{
  int seeThrough = -1;
  CHECK(QuorKX_Initial() == 0, "initial");
  CHECK(QuorKX_CreateModule(ModuleType_SeeThrough, &seeThrough) == 0, "see-through module");
  CHECK(QuorKX_CreateModule(ModuleType_Depth, depth) == 0, "depth module");
  CHECK(QuorKX_CreateModule(ModuleType_RigidReconstruction, recon) == 0, "reconstruction module");

  /* The configuration file: a missing one gives -1 and changes nothing; a malformed one too. */
  CHECK(QuorKX_SetParameterString(*recon, ReconstructionParam_ConfigFile, "no_such_config.txt") == -1,
        "missing configuration file");
  checkRefusedConfigurations(*recon);
  checkRefusedSettings(*recon);
  writeConfig("QuorKX_Config.txt", configText);
  CHECK(QuorKX_SetParameterString(*recon, ReconstructionParam_ConfigFile, "QuorKX_Config.txt") == 0,
        "configuration file");
  CHECK(QuorKX_SetParameterInt(*recon, ReconstructionParam_Quality, ReconstructionPreset_MiddleQuality) == 0,
        "quality preset");
  CHECK(QuorKX_SetParameterInt(*recon, ReconstructionParam_LiveInterval, 300) == 0, "live interval");
  CHECK(QuorKX_SetParameterString(*recon, ReconstructionParam_ExportRoot, root) == 0, "export root");

  CHECK(QuorKX_StartModule(seeThrough) == 0, "start see-through");
  CHECK(QuorKX_StartModule(*depth) == 0, "start depth");
  CHECK(QuorKX_StartModule(*recon) == 0, "start reconstruction");
  CHECK(QuorKX_ModuleLink(seeThrough, *depth, LinkMode_Default) == 0, "link see-through -> depth");
  CHECK(QuorKX_ModuleLink(*depth, *recon, LinkMode_Default) == 0, "link depth -> reconstruction");
  CHECK(QuorKX_RegisterCallback(*depth, CallbackType_FrameData, (void*)&onDepthFrame) == 0, "depth callback");
  CHECK(QuorKX_RegisterCallback(*recon, CallbackType_FrameData, (void*)&onReconFrame) == 0, "frame callback");
  /* Registered twice: called once per event all the same. */
  CHECK(QuorKX_RegisterCallback(*recon, CallbackType_ReconstructionProgress, (void*)&onProgress) == 0,
        "progress");
  CHECK(QuorKX_RegisterCallback(*recon, CallbackType_ReconstructionProgress, (void*)&onProgress) == 0,
        "again");
  return seeThrough;
}

/* Untextured exports are binary PLY files (the OBJ with its material comes with a textured export). */
static void exportAndCheck(int recon, int command, const char* root, const char* name)
{
  char ply[1024], obj[1024];
  snprintf(ply, sizeof ply, "%sRecons3DAsset/%s.ply", root, name);
  snprintf(obj, sizeof obj, "%sRecons3DAsset/%s.obj", root, name);
  const int saved = atomic_load(&g_saved);
  const int colliders = atomic_load(&g_collidersDone);
  const int events = atomic_load(&g_progressEvents);
  CHECK(QuorKX_SetCommandString(recon, command, name) == 0, "command %d", command);
  CHECK(waitFor(&g_saved, saved + 1, 120), "no file saved for command %d", command);
  CHECK(fileSize(ply) > 0, "%s", ply);
  CHECK(fileSize(obj) < 0, "%s", obj);
  /* The collider pass follows the mesh file. */
  CHECK(waitFor(&g_collidersDone, colliders + 1, 120), "no collider pass for command %d", command);
  char cld[1024];
  snprintf(cld, sizeof cld, "%sRecons3DAsset/%s_cld.obj", root, name);
  CHECK(fileSize(cld) > 0, "%s", cld);
  printf("command %d: %s (%ld bytes), %s (%ld bytes), progress events %d\n", command, ply, fileSize(ply), cld,
         fileSize(cld), atomic_load(&g_progressEvents) - events);
}

/* Scene colliders of one kind from the module's current frame: counts within the element sizes, and each
 * sub-mesh's indices local to it (box colliders: 4 corners and 6 indices each). */
static void sceneCollidersAndCheck(int recon, int kind)
{
  enum { kSubMeshes = 200, kVertices = 50000, kIndices = 100000 }; /* element sizes of elements 9 to 12 */
  static int vertexCounts[kSubMeshes], indexCounts[kSubMeshes];
  static float vertices[3 * kVertices];
  static unsigned indices[kIndices];
  int elementKind = -1, subMeshes = -1;
  CHECK(QuorKX_SetParameterInt(recon, ReconstructionParam_SceneColliders, kind) == 0, "collider kind %d",
        kind);
  CHECK(QuorKX_SetParameterBool(recon, ReconstructionParam_SceneColliders, true) == 0, "scene colliders on");
  const int seen = atomic_load(&g_reconFrames);
  CHECK(waitFor(&g_reconFrames, seen + 3, 120), "frames with scene colliders of kind %d", kind);
  int sizes[6] = {0};
  DataElementRequest r[6] = {{&elementKind, ReconstructionElement_ColliderKind, &sizes[0]},
                             {&subMeshes, ReconstructionElement_ColliderSubMeshCount, &sizes[1]},
                             {vertexCounts, ReconstructionElement_ColliderVertexCounts, &sizes[2]},
                             {indexCounts, ReconstructionElement_ColliderIndexCounts, &sizes[3]},
                             {vertices, ReconstructionElement_ColliderVertices, &sizes[4]},
                             {indices, ReconstructionElement_ColliderIndices, &sizes[5]}};
  CHECK(QuorKX_GetMultiDataSize(recon, r, 6) == 0, "collider element sizes");
  CHECK(*r[2].size == 4 * kSubMeshes && *r[4].size == 12 * kVertices && *r[5].size == 4 * kIndices,
        "collider element sizes %d %d %d", *r[2].size, *r[4].size, *r[5].size);
  int s0 = 4, s1 = 4, s2 = 4 * kSubMeshes, s3 = 4 * kSubMeshes, s4 = 12 * kVertices, s5 = 4 * kIndices;
  r[0].size = &s0, r[1].size = &s1, r[2].size = &s2, r[3].size = &s3, r[4].size = &s4, r[5].size = &s5;
  CHECK(QuorKX_GetMultiData(recon, r, 6) == 0, "collider elements");
  CHECK(elementKind == kind, "element 7 holds %d", elementKind);
  CHECK(subMeshes >= 1 && subMeshes <= kSubMeshes, "%d collider sub-meshes of kind %d", subMeshes, kind);
  int firstIndex = 0, totalVertices = 0;
  for (int k = 0; k < subMeshes; ++k) {
    CHECK(kind == 0 || (vertexCounts[k] == 4 && indexCounts[k] == 6), "box %d: %d, %d", k, vertexCounts[k],
          indexCounts[k]);
    CHECK(firstIndex + indexCounts[k] <= kIndices, "indices beyond element 12");
    for (int e = 0; e < indexCounts[k]; ++e)
      CHECK(indices[firstIndex + e] < (unsigned)vertexCounts[k], "sub-mesh %d index %u of %d", k,
            indices[firstIndex + e], vertexCounts[k]);
    firstIndex += indexCounts[k];
    totalVertices += vertexCounts[k];
  }
  CHECK(totalVertices <= kVertices, "vertices beyond element 11");
  printf("scene colliders of kind %d: %d sub-meshes, %d vertices, %d indices\n", kind, subMeshes,
         totalVertices, firstIndex);
  CHECK(QuorKX_SetParameterBool(recon, ReconstructionParam_SceneColliders, false) == 0,
        "scene colliders off");
}

static int runLive(const char* root, int frames)
{
  int recon = -1, depth = -1;
  startPipeline("dataSource = 0\nquality = 3\nexportCollider = true\nexportTexturedModel = false\n", root,
                &recon, &depth);
  /* Frames wait while the reconstruction is stopped; command 0 starts it. */
  CHECK(QuorKX_SetCommandBool(recon, ReconstructionCommand_Start, true) == 0, "command 0");
  const int start = atomic_load(&g_depthFrames);
  CHECK(waitFor(&g_depthFrames, start + frames, 300), "depth frames: %d",
        atomic_load(&g_depthFrames) - start);
  /* Depth frames come faster than they are fused: the export waits for as many reconstructed frames, so
     that the surfaces it meshes have been observed often enough. */
  CHECK(waitFor(&g_reconFrames, frames, 240), "reconstruction frames: %d", atomic_load(&g_reconFrames));
  sceneCollidersAndCheck(recon, 0);
  sceneCollidersAndCheck(recon, 1);
  exportAndCheck(recon, ReconstructionCommand_ExportBase, root, "QuorPro");
  exportAndCheck(recon, ReconstructionCommand_Export, root, "QuorPro_xz");

  /* A name that would leave the export folder: refused, nothing written. */
  CHECK(QuorKX_SetCommandString(recon, ReconstructionCommand_Export, "../escaped") == 0,
        "command 6 refused name");
  const int before = atomic_load(&g_depthFrames);
  waitFor(&g_depthFrames, before + 5, 30);
  char outside[1024];
  snprintf(outside, sizeof outside, "%sescaped.obj", root);
  CHECK(fileSize(outside) < 0 && fileSize("escaped.obj") < 0, "a file left the export folder");

  printf("depth frames %d, reconstruction frames published %d (with pose %d)\n", atomic_load(&g_depthFrames),
         atomic_load(&g_reconFrames), atomic_load(&g_reconFramesWithPose));
  /* The live outputs reach the host: frames with the pose and the live geometry's counts. */
  CHECK(atomic_load(&g_reconFramesWithPose) > 0, "no reconstruction frame with a pose reached the host");
  QuorKX_Stop();
  return 0;
}

static int runDataset(const char* root, const char* dataset, int frames)
{
  char config[2048];
  int recon = -1, depth = -1;
  snprintf(config, sizeof config,
           "dataSource = 1\nnumDatasetFrame = %d\ndatasetPath = %s\nexportCollider = "
           "false\nexportTexturedModel = false\n",
           frames, dataset);
  startPipeline(config, root, &recon, &depth);
  /* The dataset's own poses (a reconstructor setting, forwarded by the module). */
  CHECK(QuorKX_SetParameterBool(recon, ReconstructionParam_DatasetExternalPose, true) == 0, "dataset poses");
  /* The reconstructor reads the dataset on the module thread, one entry per depth frame that arrives. */
  CHECK(QuorKX_SetCommandBool(recon, ReconstructionCommand_Start, true) == 0, "command 0");
  CHECK(waitFor(&g_saved, 1, 300), "the end of the dataset exported nothing");
  char obj[1024];
  snprintf(obj, sizeof obj, "%sRecons3DAsset/AutoExport.ply", root);
  CHECK(fileSize(obj) > 0, "%s", obj);
  printf("dataset end: %s (%ld bytes), last progress (%d, %d)\n", obj, fileSize(obj),
         atomic_load(&g_lastProgressCode), atomic_load(&g_lastProgressValue));
  QuorKX_Stop();
  return 0;
}

int main(int argc, char** argv)
{
  if (argc >= 4 && strcmp(argv[1], "live") == 0) return runLive(argv[2], atoi(argv[3]));
  if (argc >= 5 && strcmp(argv[1], "dataset") == 0) return runDataset(argv[2], argv[3], atoi(argv[4]));
  fprintf(stderr, "usage: %s live <root> <frames> | dataset <root> <dataset folder> <frames>\n", argv[0]);
  return 2;
}
