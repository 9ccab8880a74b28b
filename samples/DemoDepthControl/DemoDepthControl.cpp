// DemoDepthControl: how a host drives depth and reconstruction through the exported interface. It builds
// the pipeline see-through camera -> depth -> reconstruction, then turns single keys read from standard
// input into parameter, command, link and callback calls and prints each call's result. Two displays show
// the output: the depth window (colour-mapped depth, a distance read-out and the colour-bar legend) and
// the 3D viewer on a render thread of its own (the reconstruction's live point cloud or mesh over the
// depth module's colour image).
//
// Keys come one a line so that a script can drive the program (the line end is ignored). The end of
// standard input leaves the key loop as the grave accent does.
//
// With QUORKX_SAMPLE_OUTPUT naming a folder the program also keeps there, twice a second, the viewer's
// frame (viewer.png), the depth window's two images (depth.png, depth-color.png) and a status file
// (status.txt: lines "<name> <count>" of the frames each callback has seen), for scripts and tests.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ColorBarLegend.h"
#include "DemoPointCloudViewer.h"
#include "DepthView.h"
#include "LiveDeliveryElements.h"
#include "LiveMeshStore.h"
#include "QuorKX_API.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------
// Process-wide state

int g_seeThroughId = -1;
int g_depthId = -1;
int g_reconId = -1;
double g_cameraParams[QUORKX_CAMERA_PARAM_COUNT] = {};
float g_focal = 0.0f;

// Toggles, written by the key loop; the render thread reads the grouping toggle and the white flag.
bool g_refinement = true;
bool g_edgeEnhance = true;
int g_depthCase = DepthCase_CloseRange;
bool g_depthLink = true;
bool g_extractPointCloud = true;
bool g_extractDepthMesh = false;
bool g_fpsControl = false;
std::atomic<bool> g_grouping{false};
int g_displayMode = 0;
std::atomic<float> g_white{0.0f};
std::atomic<float> g_pointSizeScale{1.0f};
float g_maxGridSize = 0.0f;
float g_minGridSize = 0.0f;
float g_errorThreshold = 0.0f;

cv::Mat g_legend;

// The elements the callbacks hand over, copied under the lock while their pooled frame is still
// current: the pool reuses a frame's buffers once the module has published two more, so pointers kept
// for the render thread would be read while the module writes the next frame into them. Every published
// reconstruction frame is a new delivery; with sector grouping it carries only the sectors that changed,
// so the deliveries the render thread has not drawn yet are merged (a sector meshed again to nothing
// stays as the news that it is gone) rather than replaced by the newest.

struct BackgroundCopy {
  std::vector<uint8_t> image;  // 640 x 480 RGBA
  float pose[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  bool fresh = false;
};

std::mutex g_frameMutex;
quorviewer::LiveMeshStore g_viewerChanges(true);
BackgroundCopy g_background;

// The render thread and the viewer's stop flag (the viewer itself lives on the render thread).
std::thread* g_renderThread = nullptr;
std::atomic<bool> g_viewerCreated{false};
std::atomic<bool> g_viewerStop{false};

// The depth window's own thread. The windows' toolkit serves its windows on the thread that opened the
// first of them, and the depth module calls its frame callbacks on more than one thread (its module
// thread, and its mesh thread while the depth mesh is on): a window call from the other one would wait
// for a thread that never serves it. The callback hands its images over; this thread alone shows them.
std::mutex g_depthViewMutex;
std::condition_variable g_depthViewReady;
demodepth::DepthViewImages g_depthView;
bool g_depthViewFresh = false;
bool g_depthWindowStop = false;
std::thread* g_depthWindowThread = nullptr;

// Key actions and the console handler's shut-down exclude each other.
std::mutex g_actionMutex;
bool g_stopped = false;

// ---------------------------------------------------------------------------------------------------
// Output for scripts (QUORKX_SAMPLE_OUTPUT)

std::string g_outputDir;
std::atomic<long long> g_depthFrames{0}, g_viewerImageFrames{0}, g_reconFrames{0}, g_viewerFrames{0};
// The last reconstruction data copied for the viewer: its vertex, index and sector counts.
std::atomic<long long> g_reconVertices{0}, g_reconIndices{0}, g_reconSectors{0};
// The reconstructor's own frame count (element 0) of the newest frame handed over: the frames fused so
// far, which the callbacks undercount (a frame reaches the host only with new live geometry).
std::atomic<long long> g_reconFused{0};
std::mutex g_statusMutex;
Clock::time_point g_lastStatus{}, g_lastDepthSnapshot{};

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
    std::fprintf(
        f,
        "depth_frames %lld\nviewer_image_frames %lld\nreconstruction_frames %lld\nviewer_frames %lld\n"
        "reconstruction_vertices %lld\nreconstruction_indices %lld\nreconstruction_sectors %lld\n"
        "reconstruction_fused_frames %lld\n",
        g_depthFrames.load(), g_viewerImageFrames.load(), g_reconFrames.load(), g_viewerFrames.load(),
        g_reconVertices.load(), g_reconIndices.load(), g_reconSectors.load(), g_reconFused.load());
    std::fclose(f);
    std::rename(partial.c_str(), path.c_str());
  }
}

void WriteImage(const std::string& name, const cv::Mat& image)
{
  const std::string path = g_outputDir + "/" + name;
  const std::string partial = path + ".part.png";
  if (cv::imwrite(partial, image)) std::rename(partial.c_str(), path.c_str());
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

// Shows the newest depth view in the two windows, and keeps them served between frames.
void DepthWindowThread()
{
  demodepth::DepthViewImages view;
  for (;;) {
    bool show = false;
    {
      std::unique_lock<std::mutex> lock(g_depthViewMutex);
      g_depthViewReady.wait_for(lock, std::chrono::milliseconds(30),
                                [] { return g_depthViewFresh || g_depthWindowStop; });
      if (g_depthWindowStop) break;
      if (g_depthViewFresh) {
        view = g_depthView;
        g_depthViewFresh = false;
        show = true;
      }
    }
    if (show) {
      cv::imshow("Callback Depth", view.depth);
      cv::imshow("Callback Depth-Color", view.color);
    }
    cv::waitKey(1);
  }
  cv::destroyAllWindows();
}

void StopDepthWindow()
{
  std::thread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_depthViewMutex);
    g_depthWindowStop = true;
    thread = g_depthWindowThread;
    g_depthWindowThread = nullptr;
  }
  g_depthViewReady.notify_one();
  if (thread) {
    if (thread->joinable()) thread->join();
    delete thread;
  }
}

// The depth window's images, on the depth module's threads for every depth frame.
void DepthViewCallback(int frameHandle)
{
  const auto* color = static_cast<const uint8_t*>(Element(frameHandle, DepthElement_Colour));
  const auto* depth = static_cast<const float*>(Element(frameHandle, DepthElement_Depth));
  if (!color || !depth) return;
  const int indexCount = ReadInt(Element(frameHandle, DepthElement_IndexCount));
  if (indexCount > 0) std::printf("idx data size is %d\n", indexCount);

  const demodepth::DepthViewImages view = demodepth::RenderDepthView(color, depth, g_focal, g_legend);
  {
    std::lock_guard<std::mutex> lock(g_depthViewMutex);
    if (!g_depthWindowThread && !g_depthWindowStop) g_depthWindowThread = new std::thread(DepthWindowThread);
    g_depthView = view;
    g_depthViewFresh = true;
  }
  g_depthViewReady.notify_one();

  ++g_depthFrames;
  if (!g_outputDir.empty() && Due(g_lastDepthSnapshot, 0.5)) {
    WriteImage("depth.png", view.depth);
    cv::Mat bgr;
    cv::cvtColor(view.color, bgr, cv::COLOR_BGRA2BGR);
    WriteImage("depth-color.png", bgr);
  }
  WriteStatus(false);
}

// The viewer's background and view, on the depth module's thread.
void ViewerImageCallback(int frameHandle)
{
  const auto* color = static_cast<const uint8_t*>(Element(frameHandle, DepthElement_Colour));
  float pose[16];
  int32_t poseSize = 0;
  DataElementRequest request{pose, SeeThroughElement_LeftPose, &poseSize};
  bool havePose = false;
  if (QuorKX_GetMultiDataSize(g_seeThroughId, &request, 1) == 0) {
    // The size query points at the element's own size; copy no more than the pose copy holds.
    int32_t bytes = request.size ? *request.size : 0;
    if (bytes > static_cast<int32_t>(sizeof pose)) bytes = sizeof pose;
    poseSize = bytes;
    request.size = &poseSize;
    havePose =
        bytes == static_cast<int32_t>(sizeof pose) && QuorKX_GetMultiData(g_seeThroughId, &request, 1) == 0;
  }
  {
    std::lock_guard<std::mutex> lock(g_frameMutex);
    if (color) {
      g_background.image.assign(color, color + demodepth::kDepthWidth * demodepth::kDepthHeight * 4);
      g_background.fresh = true;
    }
    if (havePose) std::memcpy(g_background.pose, pose, sizeof pose);
  }
  ++g_viewerImageFrames;
  WriteStatus(false);
}

// The reconstruction's live output, on the reconstruction module's thread.
void ReconstructionCallback(int frameHandle)
{
  void* elements[ReconstructionElement_Count];
  for (unsigned short i = 0; i < ReconstructionElement_Count; ++i) elements[i] = Element(frameHandle, i);
  float pointSize = 0.0f;
  if (QuorKX_GetParameterFloat(g_reconId, ReconstructionParam_PointRenderSize, &pointSize) == 0 &&
      pointSize > 0.0f) {
    g_pointSizeScale = pointSize / 0.01f;
  }
  ++g_reconFrames;
  if (elements[ReconstructionElement_FrameCount]) {
    g_reconFused.store(ReadInt(elements[ReconstructionElement_FrameCount]));
    const quorviewer::LiveDelivery d = quorviewer::LiveDeliveryFromElements(elements);
    const bool grouping = g_grouping;
    std::lock_guard<std::mutex> lock(g_frameMutex);
    g_viewerChanges.Apply(d, grouping);
    g_reconVertices = d.vertexCount;
    g_reconIndices = d.indexCount;
    g_reconSectors = d.sectorCount;
  }
  WriteStatus(false);
}

// ---------------------------------------------------------------------------------------------------
// Render thread

void RenderThread()
{
  quorviewer::DemoPointCloudViewer viewer;
  if (!viewer.Init(g_focal)) {
    std::fprintf(stderr, "Viewer: no window or OpenGL context; the 3D view stays closed\n");
    return;
  }
  g_viewerCreated = true;
  quorviewer::LiveFlat recon;
  std::vector<uint8_t> image;
  float pose[16];
  Clock::time_point lastScreenshot{};
  while (!g_viewerStop) {
    bool update = false, background = false;
    {
      std::lock_guard<std::mutex> lock(g_frameMutex);
      update = g_viewerChanges.Take(recon);
      if (g_background.fresh) {
        image.swap(g_background.image);
        std::memcpy(pose, g_background.pose, sizeof pose);
        g_background.fresh = false;
        background = true;
      }
    }
    if (update) {
      viewer.UpdateMeshes(recon.vertexCount, recon.vertexStride, static_cast<int>(recon.sectorKeys.size()),
                          recon.indexCount, recon.vertices.data(), recon.indices.data(),
                          recon.sectorKeys.data(), recon.sectorVertexCounts.data(),
                          recon.sectorIndexCounts.data(), recon.grouping);
    }
    if (background) {
      viewer.UpdateBackground(image.data());
      viewer.SetViewFromPose(pose);
    }
    if (!g_outputDir.empty() && Due(lastScreenshot, 0.5))
      viewer.RequestScreenshot(g_outputDir + "/viewer.png");
    viewer.DrawFrame(g_pointSizeScale, g_white);
    ++g_viewerFrames;
  }
  // The last frame drawn, for whoever looks at the folder afterwards.
  if (!g_outputDir.empty()) {
    viewer.RequestScreenshot(g_outputDir + "/viewer.png");
    viewer.DrawFrame(g_pointSizeScale, g_white);
  }
  viewer.ClearMeshes();
}

// ---------------------------------------------------------------------------------------------------
// Keys

const char* OnOff(bool on, const char* yes, const char* no) { return on ? yes : no; }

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

// Keys b, n, o and t: a switch flipped and sent as a bool command.
struct ToggleKey {
  int key;
  const int* moduleId;
  int commandId;
  bool* state;
  const char* format;
  const char* on;
  const char* off;
};
const ToggleKey kToggleKeys[] = {
    {'b', &g_depthId, DepthCommand_Refine, &g_refinement, "Send Command : %s DEPTH REFINEMENT(%d)\n",
     "ENABLE", "DISABLE"},
    {'n', &g_depthId, DepthCommand_ADCensus, &g_edgeEnhance, "Send Command : %s DEPTH EDGE ENHANCE(%d)\n",
     "ENABLE", "DISABLE"},
    {'o', &g_depthId, DepthCommand_Mesh, &g_extractDepthMesh, "Command : %s EXTRACT_DEPTH_MESH(%d)\n",
     "START", "STOP"},
    {'t', &g_reconId, ReconstructionCommand_LiveExtraction, &g_extractPointCloud,
     "Send Command : %s EXTRACT POINT CLOUD(%d)\n", "START", "STOP"},
};

void HandleKey(int key)
{
  for (const ToggleKey& t : kToggleKeys) {
    if (t.key == key) {
      *t.state = !*t.state;
      const int r = QuorKX_SetCommandBool(*t.moduleId, t.commandId, *t.state);
      std::fprintf(stderr, t.format, *t.state ? t.on : t.off, r);
      return;
    }
  }
  for (const ScaleKey& s : kScaleKeys) {
    if (s.key == key) {
      ScaleFloat(s.paramId, *s.copy, s.factor, s.offset, s.format);
      return;
    }
  }
  int r = 0;
  switch (key) {
    case 'j':
      r = QuorKX_SetParameterInt(g_depthId, DepthParam_MedianFilterSize, 5);
      std::fprintf(stderr, "Depth change DENOISE_M to %d(%d)\n", 5, r);
      break;
    case 'k':
      r = QuorKX_SetParameterInt(g_depthId, DepthParam_FilterRadius, 7);
      std::fprintf(stderr, "Depth change DENOISE_G to %d(%d)\n", 7, r);
      break;
    case 'l':
      r = QuorKX_SetParameterFloat(g_depthId, DepthParam_Confidence, 1.0f);
      std::fprintf(stderr, "Depth change CONFIDENCE_TH %f(%d)\n", 1.0, r);
      break;
    case 'm':
      r = QuorKX_SetCommandInt(g_depthId, DepthCommand_DepthCase, g_depthCase);
      std::fprintf(stderr, "Send Command : Change Depth case to : %s(%d)\n",
                   g_depthCase == DepthCase_CloseRange ? "CLOSE_RANGE" : "DEFAULT", r);
      g_depthCase = g_depthCase == DepthCase_CloseRange ? DepthCase_DefaultRange : DepthCase_CloseRange;
      break;
    case 'p':
      g_fpsControl = !g_fpsControl;
      QuorKX_SetParameterBool(g_depthId, FramePacingParam_Enabled, g_fpsControl);
      QuorKX_SetParameterInt(g_depthId, FramePacingParam_FrameRate, 1);
      if (g_fpsControl) {
        std::fprintf(stderr, "[Depth Module] %s\n", "ENABLE_FPSCONTROL : 1");
      } else {
        std::fprintf(stderr, "[Depth Module] %s\n", "DISABLE_FPSCONTROL");
      }
      break;
    case '6':
      r = QuorKX_RegisterCallback(g_depthId, CallbackType_FrameData,
                                  reinterpret_cast<void*>(&DepthViewCallback));
      std::fprintf(stderr, "QuorKX_RegisterDepthDataCallback %d\n", r);
      break;
    case '7':
      r = QuorKX_UnregisterCallback(g_depthId, CallbackType_FrameData,
                                    reinterpret_cast<void*>(&DepthViewCallback));
      std::fprintf(stderr, "QuorKX_UnregisterDepthDataCallback %d\n", r);
      break;
    case '9':
      g_depthLink = !g_depthLink;
      std::fprintf(stderr, "EnableDepth %s\n", OnOff(g_depthLink, "On", "Off"));
      r = QuorKX_ChangeModuleLinkStatus(g_seeThroughId, g_depthId,
                                        g_depthLink ? LinkMode_Link : LinkMode_Unlink);
      std::fprintf(stderr, "QuorKX_ChangeModuleLinkStatus %d\n", r);
      break;
    case 'q':
      if (!g_renderThread) g_renderThread = new std::thread(RenderThread);
      r = QuorKX_RegisterCallback(g_depthId, CallbackType_FrameData,
                                  reinterpret_cast<void*>(&ViewerImageCallback));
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
    case 'y': {
      const char* name = "QuorPro";
      r = QuorKX_SetCommandString(g_reconId, ReconstructionCommand_ExportBase, name);
      std::fprintf(stderr, "Send Command : Save Reconstruction Data to %s(%d)\n", name, r);
      break;
    }
    case 'r': {
      static const struct {
        const char* name;
        bool ray, adaptive, full;
        float white;
        bool grouping;
      } kModes[] = {{"LITE_POINT_CLOUD", true, false, false, 0.0f, false},
                    {"LIVE_ADAPTIVE", false, true, false, 1.0f, true},
                    {"FULL_POINT_CLOUD", false, false, true, 0.0f, true}};
      g_displayMode = (g_displayMode + 1) % 3;
      const auto& mode = kModes[g_displayMode];
      QuorKX_SetParameterBool(g_reconId, ReconstructionParam_LiveRaycast, mode.ray);
      QuorKX_SetParameterBool(g_reconId, ReconstructionParam_LiveAdaptiveMesh, mode.adaptive);
      QuorKX_SetParameterBool(g_reconId, ReconstructionParam_LivePointCloud, mode.full);
      g_white = mode.white;
      std::fprintf(stderr, "Reconstruction data : %s mode\n", mode.name);
      SetGrouping(mode.grouping);
      break;
    }
    case 'f':
      SetGrouping(!g_grouping);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------------
// Shut-down and the console handler

// The first two steps of shut-down: the render thread, then the modules. Callers hold g_actionMutex.
void StopEverything()
{
  if (g_stopped) return;
  if (g_renderThread) {
    g_viewerStop = true;
    if (g_renderThread->joinable()) g_renderThread->join();
    delete g_renderThread;
    g_renderThread = nullptr;
  }
  QuorKX_Stop();
  StopDepthWindow();
  g_stopped = true;
  WriteStatus(true);
}

// The console's control events arrive as signals, taken by this thread (they are blocked in every other
// one). An interrupt (Ctrl+C) is taken as handled and the program goes on, as it does for every control
// event; a closed terminal (SIGHUP) or a request to end (SIGTERM) stops the render thread and the modules
// as the console-close event does, and then ends the process, as the system does after that event.
void ConsoleHandlerThread(sigset_t signals)
{
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGINT) continue;
    {
      std::lock_guard<std::mutex> lock(g_actionMutex);
      StopEverything();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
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
  QuorKX_SetParameterInt(g_depthId, DepthParam_DepthCase, DepthCase_DefaultRange);
  QuorKX_SetParameterString(g_reconId, ReconstructionParam_ConfigFile, "QuorKX_Config.txt");
  QuorKX_SetParameterFloat(g_reconId, ReconstructionParam_DatasetFocalLength, g_focal);
  QuorKX_SetParameterInt(g_reconId, ReconstructionParam_Quality, ReconstructionPreset_MiddleQuality);
  QuorKX_SetParameterInt(g_reconId, ReconstructionParam_LiveInterval, 300);

  const struct {
    int* id;
    int number;
  } starts[] = {{&g_seeThroughId, 2}, {&g_depthId, 4}, {&g_reconId, 5}};
  for (const auto& s : starts) {
    const int r = QuorKX_StartModule(*s.id);
    if (r != 0) {
      std::fprintf(stderr, "QuorKX_StartModule %d failed(%d)\n", s.number, r);
      return false;
    }
  }

  int r = QuorKX_ModuleLink(g_seeThroughId, g_depthId, LinkMode_Link);
  if (r != 0) {
    std::fprintf(stderr, "QuorKXs_link %d to %d failed(%d)\n", 2, 4, r);
    return false;
  }
  r = QuorKX_ModuleLink(g_depthId, g_reconId, LinkMode_Link);
  if (r != 0) {
    std::fprintf(stderr, "QuorKXs_link %d to %d failed(%d)\n", 4, 5, r);
    return false;
  }
  return true;
}

}  // namespace

int main()
{
  // Blocked before any thread exists, so that every thread inherits the mask and only the handler
  // thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(ConsoleHandlerThread, signals).detach();
  g_legend = quorviewer::BuildColorBarLegend();

  if (const char* dir = std::getenv("QUORKX_SAMPLE_OUTPUT")) g_outputDir = dir;

  if (StartUp()) {
    for (;;) {
      std::fprintf(stderr, "wait for key event : \n");
      const int key = ReadKey();
      if (key == '`' || key == EOF) break;
      if (key == '\n' || key == '\r') continue;
      std::lock_guard<std::mutex> lock(g_actionMutex);
      HandleKey(key);
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_actionMutex);
    StopEverything();
  }
  std::fprintf(stderr, "Exit. Please press any key to close it.\n");
  ReadKey();
  return 0;
}
