// DemoVision3D: reconstruction with scene understanding through the exported interface. It builds the
// pipeline see-through camera -> depth -> reconstruction, lets the AI vision module observe the
// reconstruction (so that keyframes are segmented and their labels fused into the room), switches semantic
// scene understanding on, and exports the detected scene objects on key u with a progress read-out. The
// viewer draws the live reconstruction over the camera image, one frame per depth frame, on the depth
// module's thread.
//
// Keys come one a line so that a script can drive the program (the line end is ignored). The end of
// standard input leaves the key loop as the grave accent does. Every message goes to standard error.
//
// With QUORKX_SAMPLE_OUTPUT naming a folder the program also keeps there, twice a second, the viewer's
// frame (viewer.png) and a status file (status.txt: lines "<name> <count>"), for scripts and tests, and
// at the end the live mesh as it has received it (live_mesh.ply, the newest piece of every sector, a
// sector meshed again to nothing dropped, with the vertices' colours), so that a script can judge what a
// host gets. QUORKX_SAMPLE_LIVE_SEMANTIC=1 has the
// live mesh coloured by class (the reconstruction's live semantic switch) and the viewer draw it in those
// colours instead of white. QUORKX_SAMPLE_EXPORT_TIMEOUT (seconds, default 900) bounds how long the progress
// read-out waits for an export that reports no end.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DemoPointCloudViewer.h"
#include "ExportProgress.h"
#include "LiveDeliveryElements.h"
#include "LiveMeshStore.h"
#include "QuorKX_API.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------
// Process-wide state

int g_seeThroughId = -1;
int g_depthId = -1;
int g_visionId = -1;
int g_reconId = -1;
double g_cameraParams[QUORKX_CAMERA_PARAM_COUNT] = {};
float g_focal = 0.0f;

// The AI vision module's settings block: model folder at byte 0 (260 characters), its length at byte
// 260, the compute device at byte 336; the other bytes are carried as the module gave them.
constexpr int kVisionSettingsSize = 368;
constexpr int kModelPathOffset = 0;
constexpr int kModelPathCapacity = 260;
constexpr int kModelPathLengthOffset = 260;
uint8_t g_visionSettings[kVisionSettingsSize] = {};

// The semantic configuration: the most object instances per class (floor, wall, ceiling, chair, and two
// more classes).
int32_t g_semanticConfig[SemanticInstance_Count] = {1, 1, 1, 5, 5, 5};

bool g_extractPointCloud = true;
bool g_liveSemantic = false;  // QUORKX_SAMPLE_LIVE_SEMANTIC
std::atomic<bool> g_grouping{false};
int g_displayMode = 0;
std::atomic<float> g_white{0.0f};
std::atomic<float> g_pointSizeScale{1.0f};
float g_maxGridSize = 0.0f;
float g_minGridSize = 0.0f;
float g_errorThreshold = 0.0f;

// The reconstruction's live output, copied under the lock while its pooled frame is still current: the
// pool reuses a frame's buffers once the module has published two more, so pointers kept for the depth
// thread's drawing would be read while the module writes the next frame into them. Every published frame
// is a new delivery; with sector grouping it carries only the sectors that changed, so the deliveries the
// viewer has not drawn yet are merged (a sector meshed again to nothing stays as the news that it is
// gone) rather than replaced by the newest.
std::mutex g_frameMutex;
quorviewer::LiveMeshStore g_viewerChanges(true);

// The viewer, created by the first depth frame after key q and used only on the depth module's thread.
quorviewer::DemoPointCloudViewer* g_viewer = nullptr;
bool g_viewerFailed = false;
quorviewer::LiveFlat g_viewerUpdate;  // the depth thread's own copy

// The export's progress: phase 0 (the volume pass) or 1 (the object extraction) and the overall
// percentage, written by the reconstruction module's thread and read by the progress thread.
demovision3d::ExportProgress g_exportPhase;  // on the reconstruction module's thread once requested
std::atomic<int> g_exportPercent{0};
std::atomic<int> g_exportError{0};  // the module's SemanticExportError, 0 while none
std::atomic<bool> g_exportRunning{false};
std::atomic<bool> g_quit{false};  // the program is shutting down: the read-out ends early
std::thread g_progressThread;

// Key actions and the shut-down exclude each other.
std::mutex g_actionMutex;

// ---------------------------------------------------------------------------------------------------
// Output for scripts (QUORKX_SAMPLE_OUTPUT)

std::string g_outputDir;
std::atomic<long long> g_depthFrames{0}, g_reconFrames{0}, g_viewerFrames{0};
std::atomic<long long> g_reconVertices{0}, g_reconIndices{0}, g_reconFused{0};
std::mutex g_statusMutex;
Clock::time_point g_lastStatus{}, g_lastScreenshot{};

bool Due(Clock::time_point& last, double seconds)
{
  const Clock::time_point now = Clock::now();
  if (last != Clock::time_point{} && std::chrono::duration<double>(now - last).count() < seconds)
    return false;
  last = now;
  return true;
}

void WriteStatus(bool force)
{
  if (g_outputDir.empty()) return;
  std::lock_guard<std::mutex> lock(g_statusMutex);
  if (!Due(g_lastStatus, 0.2) && !force) return;
  const std::string path = g_outputDir + "/status.txt";
  const std::string partial = path + ".part";
  if (FILE* f = std::fopen(partial.c_str(), "w")) {
    std::fprintf(f,
                 "depth_frames %lld\nreconstruction_frames %lld\nviewer_frames %lld\n"
                 "reconstruction_vertices %lld\nreconstruction_indices %lld\n"
                 "reconstruction_fused_frames %lld\nexport_percent %d\n",
                 g_depthFrames.load(), g_reconFrames.load(), g_viewerFrames.load(), g_reconVertices.load(),
                 g_reconIndices.load(), g_reconFused.load(), g_exportPercent.load());
    std::fclose(f);
    std::rename(partial.c_str(), path.c_str());
  }
}

// The live output as a host holds it, for QUORKX_SAMPLE_OUTPUT: the newest piece of every sector, a
// sector meshed again to nothing dropped, as the viewer keeps one drawable per sector; without grouping a
// frame is the whole output. Kept by the reconstruction callback under g_frameMutex.
quorviewer::LiveMeshStore g_kept;

// The kept output as a binary PLY: positions, the colours the module gave the vertices (bytes 12 to 14 of
// a 16-byte vertex; a point cloud of wider vertices has float colours at byte 16) and the triangles.
bool WriteLiveMesh(const std::string& path, long long* vertexTotal, long long* triangleTotal)
{
  long long vertices = 0, triangles = 0;
  for (const auto& entry : g_kept.Pieces()) {
    if (entry.second.stride < 16) return false;
    vertices += static_cast<long long>(entry.second.vertices.size() / entry.second.stride);
    triangles += static_cast<long long>(entry.second.indices.size() / 3);
  }
  if (vertices == 0) return false;
  std::ofstream out(path + ".part", std::ios::binary);
  out << "ply\nformat binary_little_endian 1.0\nelement vertex " << vertices
      << "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
         "property uchar blue\nelement face "
      << triangles << "\nproperty list uchar int vertex_indices\nend_header\n";
  for (const auto& entry : g_kept.Pieces()) {
    const quorviewer::LivePiece& piece = entry.second;
    const bool floatColours = piece.stride > 16 && piece.indices.empty();
    for (size_t i = 0; i + piece.stride <= piece.vertices.size(); i += piece.stride) {
      const uint8_t* v = piece.vertices.data() + i;
      uint8_t rgb[3];
      if (floatColours) {
        float c[3];
        std::memcpy(c, v + 16, sizeof c);
        for (int k = 0; k < 3; ++k)
          rgb[k] = static_cast<uint8_t>(c[k] <= 0.0f ? 0 : c[k] >= 1.0f ? 255 : c[k] * 255.0f);
      } else {
        std::memcpy(rgb, v + 12, sizeof rgb);
      }
      out.write(reinterpret_cast<const char*>(v), 12);
      out.write(reinterpret_cast<const char*>(rgb), 3);
    }
  }
  long long first = 0;
  for (const auto& entry : g_kept.Pieces()) {
    const quorviewer::LivePiece& piece = entry.second;
    const long long count = static_cast<long long>(piece.vertices.size() / piece.stride);
    for (size_t t = 0; t + 3 <= piece.indices.size(); t += 3) {
      const uint8_t n = 3;
      int32_t face[3];
      for (int k = 0; k < 3; ++k) {
        // An index past the piece's vertices would join another sector's: it points at the piece's first.
        const uint32_t index = piece.indices[t + k];
        face[k] = static_cast<int32_t>(first + (index < count ? index : 0));
      }
      out.write(reinterpret_cast<const char*>(&n), 1);
      out.write(reinterpret_cast<const char*>(face), sizeof face);
    }
    first += count;
  }
  out.close();
  if (!out) return false;
  *vertexTotal = vertices;
  *triangleTotal = triangles;
  return std::rename((path + ".part").c_str(), path.c_str()) == 0;
}

// At the end, with the modules stopped.
void KeepLastLiveMesh()
{
  if (g_outputDir.empty()) return;
  std::lock_guard<std::mutex> lock(g_frameMutex);
  const std::string path = g_outputDir + "/live_mesh.ply";
  long long vertices = 0, triangles = 0;
  if (WriteLiveMesh(path, &vertices, &triangles))
    std::fprintf(stderr,
                 "Live mesh kept: %s (%lld vertices, %lld triangles in %zu pieces; %lld pieces dropped by "
                 "sectors meshed again to nothing)\n",
                 path.c_str(), vertices, triangles, g_kept.Pieces().size(), g_kept.Dropped());
  else
    std::fprintf(stderr, "No live mesh kept: none received\n");
}

// ---------------------------------------------------------------------------------------------------
// Callbacks

void* Element(int frameHandle, unsigned short index)
{
  void* pointer = nullptr;
  QuorKX_GetPointer(frameHandle, index, &pointer);
  return pointer;
}

int ReadInt(void* pointer) { return pointer ? *static_cast<const int32_t*>(pointer) : 0; }

// The reconstruction's live output, on the reconstruction module's thread.
void ReconstructionCallback(int frameHandle)
{
  void* elements[ReconstructionElement_Count];
  for (unsigned short i = 0; i < ReconstructionElement_Count; ++i) elements[i] = Element(frameHandle, i);
  float pointSize = 0.0f;
  if (QuorKX_GetParameterFloat(g_reconId, ReconstructionParam_PointRenderSize, &pointSize) == 0 &&
      pointSize > 0.0f)
    g_pointSizeScale = pointSize / 0.01f;
  ++g_reconFrames;
  if (elements[ReconstructionElement_FrameCount]) {
    g_reconFused.store(ReadInt(elements[ReconstructionElement_FrameCount]));
    const quorviewer::LiveDelivery d = quorviewer::LiveDeliveryFromElements(elements);
    const bool grouping = g_grouping;
    std::lock_guard<std::mutex> lock(g_frameMutex);
    g_viewerChanges.Apply(d, grouping);
    if (!g_outputDir.empty()) g_kept.Apply(d, grouping);
    g_reconVertices = d.vertexCount;
    g_reconIndices = d.indexCount;
  }
  WriteStatus(false);
}

// One viewer frame per depth frame, on the depth module's thread.
void DepthFrameCallback(int frameHandle)
{
  ++g_depthFrames;
  if (!g_viewer && !g_viewerFailed) {
    auto* viewer = new quorviewer::DemoPointCloudViewer;
    if (viewer->Init(g_focal)) {
      g_viewer = viewer;
    } else {
      delete viewer;
      g_viewerFailed = true;
      std::fprintf(stderr, "Viewer: no window or OpenGL context; the 3D view stays closed\n");
    }
  }
  if (!g_viewer) {
    {
      std::lock_guard<std::mutex> lock(g_frameMutex);
      g_viewerChanges.Clear();  // nothing will draw them
    }
    WriteStatus(false);
    return;
  }
  const auto* color = static_cast<const uint8_t*>(Element(frameHandle, DepthElement_Colour));
  bool update = false;
  {
    // Taken under the lock, uploaded after it: the reconstruction's callback waits for this lock.
    std::lock_guard<std::mutex> lock(g_frameMutex);
    update = g_viewerChanges.Take(g_viewerUpdate);
  }
  if (update) {
    const quorviewer::LiveFlat& r = g_viewerUpdate;
    g_viewer->UpdateMeshes(r.vertexCount, r.vertexStride, static_cast<int>(r.sectorKeys.size()), r.indexCount,
                           r.vertices.data(), r.indices.data(), r.sectorKeys.data(),
                           r.sectorVertexCounts.data(), r.sectorIndexCounts.data(), r.grouping);
  }
  float pose[16];
  int32_t poseSize = 0;
  DataElementRequest request{pose, SeeThroughElement_LeftPose, &poseSize};
  if (QuorKX_GetMultiDataSize(g_seeThroughId, &request, 1) != 0) return;
  // The size query points at the element's own size; copy no more than the pose holds.
  int32_t bytes = request.size ? *request.size : 0;
  if (bytes != static_cast<int32_t>(sizeof pose)) return;
  poseSize = bytes;
  request.size = &poseSize;
  if (QuorKX_GetMultiData(g_seeThroughId, &request, 1) != 0) return;
  g_viewer->SetViewFromPose(pose);
  if (color) g_viewer->UpdateBackground(color);
  if (!g_outputDir.empty() && Due(g_lastScreenshot, 0.5))
    g_viewer->RequestScreenshot(g_outputDir + "/viewer.png");
  g_viewer->DrawFrame(g_pointSizeScale, g_white);
  ++g_viewerFrames;
  WriteStatus(false);
}

// The export's stages: 48 the volume pass, 49 the object extraction; on the reconstruction module's
// thread.
void SemanticProgressCallback(int stage, int percent)
{
  g_exportPercent = g_exportPhase.Update(stage, percent);
  g_exportError = g_exportPhase.error;
}

double ExportTimeoutSeconds()
{
  if (const char* text = std::getenv("QUORKX_SAMPLE_EXPORT_TIMEOUT")) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end != text && v > 0.0) return v;
  }
  return 900.0;
}

void RestoreSwitches(bool sectors, bool kept20)
{
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_Sectors, sectors);
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_EnableFrustumCulling, kept20);
}

// The read-out of a requested export: once a second until the export reaches 100 %, or until the
// timeout, then the two switches the export turned off are set back.
void ProgressThread(bool sectors, bool kept20)
{
  const auto end = Clock::now() + std::chrono::duration<double>(ExportTimeoutSeconds());
  bool complete = false;
  for (;;) {
    const int percent = g_exportPercent.load();
    std::fprintf(stderr, "Processing: %d %%\n", percent);
    WriteStatus(true);
    if (percent >= 100) {
      complete = true;
      break;
    }
    if (g_exportError.load() != 0 || Clock::now() >= end || g_quit) break;
    for (int i = 0; i < 10 && !g_quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (complete) {
    std::fprintf(stderr, "Export complete\n");
  } else if (g_exportError.load() != 0) {
    std::fprintf(stderr, "Export failed: error %d (the reason is in the reconstruction's log)\n",
                 g_exportError.load());
  } else if (g_quit) {
    std::fprintf(stderr, "Export abandoned at %d %%: the program ends\n", g_exportPercent.load());
  } else {
    std::fprintf(stderr, "Export did not complete: no end reported in %g s\n", ExportTimeoutSeconds());
  }
  RestoreSwitches(sectors, kept20);
  g_exportRunning = false;
}

// ---------------------------------------------------------------------------------------------------
// Keys

void SetGrouping(bool on)
{
  g_grouping = on;
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_Sectors, on);
  std::fprintf(stderr, "ENABLE_SECTOR_GROUPING %d\n", on ? 1 : 0);
  if (on) {
    float size = 0.0f;
    int perSide = 0;
    QuorKX_GetParameterFloat(g_reconId, ReconstructionParam_SectorSize, &size);
    QuorKX_GetParameterInt(g_reconId, ReconstructionParam_SectorNumPerSide, &perSide);
    std::fprintf(stderr, "SECTOR_SIZE %f\n", size);
    std::fprintf(stderr, "SECTOR_NUM_PER_SIDE %d\n", perSide);
  }
}

void ApplyDisplayMode(int mode)
{
  static const struct {
    const char* name;
    bool ray, adaptive, full;
    float white;
    bool grouping;
  } kModes[] = {{"LITE_POINT_CLOUD", true, false, false, 0.0f, false},
                {"LIVE_ADAPTIVE", false, true, false, 1.0f, true},
                {"FULL_POINT_CLOUD", false, false, true, 0.0f, true}};
  const auto& m = kModes[mode];
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_LiveRaycast, m.ray);
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_LiveAdaptiveMesh, m.adaptive);
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_LivePointCloud, m.full);
  // The mesh coloured by class is drawn in its colours.
  g_white = g_liveSemantic ? 0.0f : m.white;
  std::fprintf(stderr, "Reconstruction data : %s mode\n", m.name);
  g_grouping = m.grouping;
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_Sectors, m.grouping);
  std::fprintf(stderr, "%s SECTOR_GROUPING\n", m.grouping ? "ENABLE" : "DISABLE");
}

void ScaleFloat(int paramId, float& copy, float factor, float offset, const char* format)
{
  QuorKX_GetParameterFloat(g_reconId, paramId, &copy);  // a failed read keeps the program's copy
  copy = copy * factor + offset;
  QuorKX_SetParameterFloat(g_reconId, paramId, copy);
  std::fprintf(stderr, format, copy);
}

// Keys a, z, s, x, d and c: one reconstruction setting scaled and stepped, read back first.
struct ScaleKey {
  int key;
  int paramId;
  float* copy;
  float factor, offset;
  const char* format;
};
const ScaleKey kScaleKeys[] = {
    {'a', ReconstructionParam_LowestTreeNodeSize, &g_maxGridSize, 2.0f, 0.0f, "max grid size : %f\n"},
    {'z', ReconstructionParam_LowestTreeNodeSize, &g_maxGridSize, 0.5f, 0.0f, "max grid size : %f\n"},
    {'s', ReconstructionParam_FinestTreeNodeSize, &g_minGridSize, 2.0f, 0.0f, "min grid size : %f\n"},
    {'x', ReconstructionParam_FinestTreeNodeSize, &g_minGridSize, 0.5f, 0.0f, "min grid size : %f\n"},
    {'d', ReconstructionParam_CurvatureThreshold, &g_errorThreshold, 1.0f, 0.02f, "error threshold : %f\n"},
    {'c', ReconstructionParam_CurvatureThreshold, &g_errorThreshold, 1.0f, -0.02f, "error threshold : %f\n"},
};

// Key u: the scene-object export with its progress read-out.
void ExportSceneObjects()
{
  if (g_exportRunning) {
    std::fprintf(stderr, "Semantic export already running\n");
    return;
  }
  if (g_progressThread.joinable()) g_progressThread.join();
  bool sectors = false, kept20 = false;
  QuorKX_GetParameterBool(g_reconId, ReconstructionParam_Sectors, &sectors);
  QuorKX_GetParameterBool(g_reconId, ReconstructionParam_EnableFrustumCulling, &kept20);
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_Sectors, false);
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_EnableFrustumCulling, false);
  QuorKX_RegisterCallback(g_reconId, CallbackType_SemanticProgress,
                          reinterpret_cast<void*>(&SemanticProgressCallback));
  // Reset before the request: an export can report its end before a thread started after it would
  // have cleared the figure.
  g_exportPhase = demovision3d::ExportProgress();
  g_exportError = 0;
  g_exportPercent = 0;
  const int r = QuorKX_SetCommandString(g_reconId, ReconstructionCommand_SemanticExport, "SceneObjList");
  if (r != 0) {
    std::fprintf(stderr, "Semantic export refused(%d)\n", r);
    RestoreSwitches(sectors, kept20);
    return;
  }
  g_exportRunning = true;
  g_progressThread = std::thread(ProgressThread, sectors, kept20);
  std::fprintf(stderr, "Semantic scene understanding complete\n");
}

void HandleKey(int key)
{
  for (const ScaleKey& s : kScaleKeys) {
    if (s.key == key) {
      ScaleFloat(s.paramId, *s.copy, s.factor, s.offset, s.format);
      return;
    }
  }
  int r = 0;
  switch (key) {
    case 'q':
      r = QuorKX_RegisterCallback(g_depthId, CallbackType_FrameData,
                                  reinterpret_cast<void*>(&DepthFrameCallback));
      std::fprintf(stderr, "QuorKX_RegisterDepthDataCallback %d\n", r);
      r = QuorKX_RegisterCallback(g_reconId, CallbackType_FrameData,
                                  reinterpret_cast<void*>(&ReconstructionCallback));
      std::fprintf(stderr, "QuorKX_RegisterRigidReconstructionDataCallback %d\n", r);
      break;
    case 'w':
      r = QuorKX_SetCommandBool(g_reconId, ReconstructionCommand_Start, true);
      std::fprintf(stderr, "Send Command : START RIGID RECONSTRUCTION(%d)\n", r);
      break;
    case 'e':
      r = QuorKX_SetCommandBool(g_reconId, ReconstructionCommand_Stop, true);
      std::fprintf(stderr, "Send Command : STOP RIGID RECONSTRUCTION(%d)\n", r);
      break;
    case 'r':
      g_displayMode = (g_displayMode + 1) % 3;
      ApplyDisplayMode(g_displayMode);
      break;
    case 't':
      g_extractPointCloud = !g_extractPointCloud;
      r = QuorKX_SetCommandBool(g_reconId, ReconstructionCommand_LiveExtraction, g_extractPointCloud);
      std::fprintf(stderr, "Send Command : %s EXTRACT POINT CLOUD(%d)\n",
                   g_extractPointCloud ? "START" : "STOP", r);
      break;
    case 'y': {
      const char* name = "QuorPro";
      r = QuorKX_SetCommandString(g_reconId, ReconstructionCommand_ExportBase, name);
      std::fprintf(stderr, "Send Command : Save Reconstruction Data to %s(%d)\n", name, r);
      break;
    }
    case 'u':
      ExportSceneObjects();
      break;
    case 'f':
      SetGrouping(!g_grouping);
      break;
    case ';': {
      // The reconstruction module takes the pointer passed as its caller's 24-byte block itself (not as
      // the place of a pointer to it, as the vision modules' settings blocks do).
      int32_t config[SemanticInstance_Count] = {};
      QuorKX_GetParameterStruct(g_reconId, ReconstructionParam_SemanticInstanceLimits,
                                reinterpret_cast<void**>(config));
      std::fprintf(stderr, "Semantic config: maxNumInst for chair %d, floor %d, wall %d, ceiling %d\n",
                   config[SemanticInstance_Chair], config[SemanticInstance_Floor],
                   config[SemanticInstance_Wall], config[SemanticInstance_Ceiling]);
      break;
    }
    default:
      break;
  }
}

// Standard input one character at a time: the line end after each key is a key of its own.
int ReadKey()
{
  for (;;) {
    const int c = std::getchar();
    if (c == EOF && std::ferror(stdin) && errno == EINTR) {
      std::clearerr(stdin);
      continue;
    }
    return c;
  }
}

bool StartUp()
{
  const int initial = QuorKX_Initial();
  if (initial != 0) {
    std::fprintf(stderr, "QuorKX_Initial failed %d\n", initial);
    return false;
  }
  QuorKX_EnableLog(1);
  QuorKX_SetLogLevel(5);

  const struct {
    int type;
    int* id;
  } modules[] = {{ModuleType_SeeThrough, &g_seeThroughId},
                 {ModuleType_Depth, &g_depthId},
                 {ModuleType_AIVision, &g_visionId},
                 {ModuleType_RigidReconstruction, &g_reconId}};
  for (const auto& m : modules) {
    const int r = QuorKX_CreateModule(m.type, m.id);
    std::fprintf(stderr, "QuorKX_CreateModule %d %s(%d)\n", *m.id, r == 0 ? "success" : "failed", r);
    if (r != 0) return false;
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  QuorKX_GetCameraParams(g_cameraParams);
  g_focal = static_cast<float>(g_cameraParams[CameraParam_FocalLengthLeft]);

  QuorKX_SetParameterBool(g_seeThroughId, SeeThroughParam_InitVR, true);
  QuorKX_SetParameterInt(g_seeThroughId, SeeThroughParam_ApplicationType, 1);

  // The models lie two folders above the working folder.
  static const char kModelRoot[] = "../../.";
  void* block = g_visionSettings;
  QuorKX_GetParameterStruct(g_visionId, AIVisionParam_Settings, &block);
  std::memset(g_visionSettings + kModelPathOffset, 0, kModelPathCapacity);
  std::memcpy(g_visionSettings + kModelPathOffset, kModelRoot, sizeof kModelRoot - 1);
  const int32_t length = static_cast<int32_t>(sizeof kModelRoot - 1);
  std::memcpy(g_visionSettings + kModelPathLengthOffset, &length, sizeof length);
  QuorKX_SetParameterStruct(g_visionId, AIVisionParam_Settings, g_visionSettings);

  QuorKX_SetParameterString(g_reconId, ReconstructionParam_ConfigFile, "QuorKX_Config.txt");
  QuorKX_SetParameterFloat(g_reconId, ReconstructionParam_DatasetFocalLength, g_focal);
  QuorKX_SetParameterInt(g_reconId, ReconstructionParam_Quality, ReconstructionPreset_MiddleQuality);
  QuorKX_SetParameterInt(g_reconId, ReconstructionParam_LiveInterval, 300);
  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_EnableFrustumCulling, true);
  QuorKX_SetParameterFloat(g_reconId, ReconstructionParam_SectorSize, 0.8f);

  if (g_liveSemantic) QuorKX_SetParameterBool(g_reconId, ReconstructionParam_LiveSemantic, true);
  ApplyDisplayMode(1);

  QuorKX_SetParameterBool(g_reconId, ReconstructionParam_Segmentation, true);
  std::fprintf(stderr, "Semantic scene understanding is enabled\n");
  QuorKX_SetParameterStruct(g_reconId, ReconstructionParam_SemanticInstanceLimits, g_semanticConfig);

  const int* starts[] = {&g_seeThroughId, &g_depthId, &g_visionId, &g_reconId};
  for (const int* id : starts) {
    const int r = QuorKX_StartModule(*id);
    if (r != 0) {
      std::fprintf(stderr, "QuorKX_StartModule %d failed(%d)\n", *id, r);
      return false;
    }
  }

  const struct {
    const int* from;
    const int* to;
  } links[] = {{&g_seeThroughId, &g_depthId}, {&g_depthId, &g_reconId}, {&g_reconId, &g_visionId}};
  for (const auto& l : links) {
    const int r = QuorKX_ModuleLink(*l.from, *l.to, LinkMode_Link);
    if (r != 0) {
      std::fprintf(stderr, "QuorKXs_link %d to %d failed(%d)\n", *l.from, *l.to, r);
      return false;
    }
  }
  return true;
}

}  // namespace

int main()
{
  if (const char* dir = std::getenv("QUORKX_SAMPLE_OUTPUT")) g_outputDir = dir;
  if (const char* on = std::getenv("QUORKX_SAMPLE_LIVE_SEMANTIC")) g_liveSemantic = std::strcmp(on, "1") == 0;

  if (StartUp()) {
    int previous = 0;
    for (;;) {
      if (previous != '\n' && previous != '\r' && previous != EOF)
        std::fprintf(stderr, "wait for key event : \n");
      const int key = ReadKey();
      previous = key;
      if (key == '`' || key == EOF) break;
      if (key == '\n' || key == '\r') continue;
      std::lock_guard<std::mutex> lock(g_actionMutex);
      HandleKey(key);
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_actionMutex);
    // The read-out sets its switches back while the modules still run.
    g_quit = true;
    if (g_progressThread.joinable()) g_progressThread.join();
    QuorKX_Stop();
    KeepLastLiveMesh();
    // The viewer's context belongs to the depth module's thread, which has ended with the modules: the
    // window goes with the process.
    WriteStatus(true);
  }
  std::fprintf(stderr, "Exit. Please press any key to close it.\n");
  ReadKey();
  return 0;
}
