// See-through, depth and reconstruction as a host drives them: only the exported QuorKX_* functions and
// the modules' defaults. The host creates the see-through, depth and reconstruction modules, links them
// in that order, starts the reconstruction (command 0), registers frame callbacks on all three and lets
// the virtual headset replay a recording (QuorMakeRecording) paced at a frame rate. Over one pass of the
// recording's frames after a warm-up it reports:
//   - frames reconstructed a second: the steps the reconstructor ran over the pass, by the frame count
//     its frames carry (element 0), and the frames the host's callback received (the module publishes
//     a step's frame only when its live geometry is ready: the default ray-cast view is made beside the
//     steps, so not every step has one);
//   - dropped frames: camera frames of the pass that no reconstruction step took;
//   - latency: from the see-through callback of a camera frame to the reconstruction callback of the
//     step that fused it (the step is matched to its depth frame by the camera position it carries);
//   - the depth callbacks' rate, cores busy (process time over wall time) and the see-through's rate.
// With --export ROOT, command 5 then exports the room (coordinate system 0, untextured PLY unless
// --textured 1) to ROOT + "Recons3DAsset/HostBench", for recon_room_accuracy.py.
// Optional busy threads stand for the host's own work (a game engine rendering on several threads).
//
//   bench_host_reconstruction --recording <folder> [--fps 30] [--frames 150] [--mesh 0] [--busy 0]
//                             [--export <root>] [--textured 0] [--all 0] [--depth-rate 30]
//                             [--semantic <model root>] [--eval-dump <folder>] [--external-labels 0]
//                             [--drop-depth-jumps 0|1] [--sectors 0|1]
//                             [--stop-during 5|6|8 --stop-after MS]
//                             [--cycles 0] [--cycle-seconds 4] [--cycle-pause 0.25] [--cycle-objects 0]
//
// --stop-during C sends command C (5 or 6: the room as "StopRoom" into ROOT + "Recons3DAsset/", with
// --export ROOT; 8: the scene objects, with --semantic) after the pass and calls QuorKX_Stop --stop-after
// milliseconds later: it prints how long the stop took, what the host heard of the export and whether
// every file the export left is whole, and exits 1 when the stop took 2 s or more or a file is not whole.
// --all 1 counts every frame of the recording once (the pass starts with the recording's first frame after
// the warm-up and lasts --frames camera frames, so frames = the recording's count covers it whole); --mesh 1
// switches the depth module's mesh on as well (depth command 0); --depth-rate R paces the depth module at R
// frames a second (its parameter 1002) in place of its default 30, as a host that wants only the room may
// do to leave the reconstruction the processor time of the depth frames it would drop.
// --drop-depth-jumps 0 switches off the depth module's drop of the depth along depth jumps (its bool
// parameter 14, on by default), for figures of the room with and without it from one build.
// --sectors 1 (with --live-semantic 1) has the live adaptive mesh grouped by sectors (bool parameter 38),
// as a viewer that keeps one piece per sector takes it.
// --cycles N stops and starts the reconstruction N times after the warm-up, as a host's pause button would
// (command 1, then --cycle-pause seconds later command 0, whose reset empties the room), each start
// followed by --cycle-seconds of reconstruction; --cycle-objects K (with --export) sends command 8 halfway
// through every K-th cycle (without --semantic the module refuses it, with code 1) and before the pass
// waits for every such export's end (its progress (49, 100) or (50, code)). The pass that follows rebuilds
// the room from the last start.
// --pause-in-callback 1 (with --cycles) sends each cycle's command 1 from inside the reconstruction
// module's frame callback, as a host's pause button handled there does: the host arms it, the next
// reconstruction callback sends it, and command 0 follows from the host's thread. A command that has not
// returned within 60 s is a hang: the run prints it and exits 3 without QuorKX_Stop (which would wait for
// ever). The cycles line then tells how long QuorKX_Stop took.
// --no-frames C (5 or 6 with --export; 8 with --semantic) cuts the feed after the pass (the depth module
// unlinked from the reconstruction module, as a host does when the headset's cameras pause), sends command
// C and waits for the end the host hears of it: (25, 100) or (27, error) on the progress callback for 5
// and 6, (49, 100) or (50, error) on the semantic one for 8; then commands 1 and 0, then QuorKX_Stop. It
// prints the times and exits 1 when no end was heard within 300 s or the stop took 2 s or more.
// --semantic ROOT switches semantic fusion on: an AI vision module with the scene model under ROOT is
// linked behind the reconstruction module, which registers its segmentation with the reconstructor
// (bool parameter 40), so that keyframes are segmented and fused beside the steps. --live-semantic 1 (with
// --semantic) switches the live adaptive mesh on in place of the ray-cast view, with the module's live
// colouring by label (bool parameter 41, every class's instance limit 1), and reports how many vertices
// of the host's last mesh carry a class colour. --semantic-refine 0 switches the CRF refinement off
// (parameter 43). --scene-objects NAME (with --semantic and --export) sends command 8 after the pass, with
// every class's instance limit 3 (parameter 42), and waits for the semantic progress (49, 100): the scene
// objects are then in ROOT + "Recons3DAsset/" + NAME, for scripts/scene_objects_accuracy.py.
// --eval-dump DIR (with --semantic) asks for the fused labels' evaluation dump: the reconstructor keeps
// its keyframes and writes the dumps (bool parameters 18 and 19), a configuration file DIR/QuorKX_Config.txt
// names DIR as the dataset folder (read at the module's start), and after the pass command 8 (objects into
// DIR/Recons3DAsset/EvalObjects unless --export and --scene-objects say otherwise) writes DIR/Eval:
// FUSIONED_, ORIGINAL_ and CAMERA_ files per keyframe, for bench/semantic/host_fusion_accuracy.py.
// --external-labels 1 takes the labels of the recording's own dataset (groundtruth/dataset, written by
// QuorMakeRecording --groundtruth dataset) in place of a segmentation: the module's configuration file
// (parameter 21; DIR/QuorKX_Config.txt with --eval-dump, else written into the export root) names the
// dataset as the reconstructor's source, whose frames, poses (parameter 14) and labels (parameter 17) the
// reconstructor reads itself, one frame per step that the replayed headset's depth frames trigger; without
// --semantic, semantic fusion is registered (parameter 40) without a segmenting module. The pass lasts
// until the dataset's last frame is reconstructed; with --eval-dump the dump is written into
// groundtruth/dataset/Eval. The steps carry the dataset's poses, which match no depth frame of the replay:
// the rates and latencies printed mean nothing in this mode. At the dataset's end the module exports the
// room by itself (AutoExport in the export root).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostFrames.h"
#include "QuorKX_API.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stamp {
  double at = 0;  // seconds since the start of the run
  uint32_t sequence = 0, recordingFrame = 0;
  std::array<float, 3> position{};
};

Clock::time_point g_start;
std::mutex g_mutex;
std::vector<double> g_seeThroughAt;  // by sequence number
std::vector<Stamp> g_depth;          // depth callbacks: the camera frame and its position
std::vector<Stamp> g_recon;          // reconstruction callbacks: the camera position of the step
std::atomic<int> g_saved{0};
// The live mesh the host received last: vertices, and those coloured by a class (not the grey of others).
std::atomic<uint32_t> g_meshVertices{0}, g_meshClassVertices{0};
std::atomic<int> g_meshFrames{0};
// --pause-in-callback: the reconstruction callback sends command 1 to this module once armed.
std::atomic<int> g_pauseModule{-1};
std::atomic<bool> g_pauseArmed{false};
std::atomic<int> g_pausesSent{0}, g_pauseAnswer{0};

double since() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

void onSeeThrough(int frame)
{
  const double at = since();
  const uint32_t sequence = frameElement<uint32_t>(frame, SeeThroughElement_FrameSequence);
  std::lock_guard<std::mutex> lock(g_mutex);
  noteFirstTime(g_seeThroughAt, sequence, at);
}

void onDepth(int frame)
{
  Stamp s;
  s.at = since();
  s.sequence = frameElement<uint32_t>(frame, DepthElement_FrameSequence);
  s.recordingFrame = frameElement<uint32_t>(frame, DepthElement_MetadataA);
  void* pose = nullptr;
  if (QuorKX_GetPointer(frame, DepthElement_Pose, &pose) == 0 &&
      pose)  // column-major: the position is 12 .. 14
    std::memcpy(s.position.data(), static_cast<const float*>(pose) + 12, sizeof s.position);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_depth.push_back(s);
}

void onReconstruction(int frame)
{
  Stamp s;
  s.at = since();
  s.sequence =
      frameElement<uint32_t>(frame, ReconstructionElement_FrameCount);  // the reconstructor's frame count
  void* pose = nullptr;
  if (QuorKX_GetPointer(frame, ReconstructionElement_Pose, &pose) == 0 &&
      pose) {  // row-major: the position is 3, 7, 11
    const float* p = static_cast<const float*>(pose);
    s.position = {p[3], p[7], p[11]};
  }
  const uint32_t vertices = frameElement<uint32_t>(frame, 2);
  void* mesh = nullptr;
  if (vertices > 0 && QuorKX_GetPointer(frame, ReconstructionElement_Vertices, &mesh) == 0 && mesh) {
    const unsigned char* v = static_cast<const unsigned char*>(mesh);
    uint32_t classed = 0;
    for (uint32_t k = 0; k < vertices; ++k)
      classed += !(v[16 * k + 12] == 32 && v[16 * k + 13] == 32 && v[16 * k + 14] == 32);
    g_meshVertices = vertices;
    g_meshClassVertices = classed;
    g_meshFrames.fetch_add(1);
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recon.push_back(s);
  }
  if (g_pauseArmed.exchange(false)) {
    g_pauseAnswer = QuorKX_SetCommandBool(g_pauseModule.load(), ReconstructionCommand_Stop, true);
    g_pausesSent.fetch_add(1);
  }
}

std::atomic<int> g_objectProgress{-1}, g_objectEvents{0};
// The ends the host heard of scene-object exports: (49, 100) and (50, error) in order, written ones, and
// failed ones by their code.
std::vector<std::pair<int, int>> g_semanticEnds;
std::atomic<int> g_objectsWritten{0};
std::array<std::atomic<int>, 16> g_objectFailures{};
// The model export's progress the host heard: the last (code, value) and the files written.
std::atomic<int> g_lastProgressCode{0}, g_lastProgressValue{0}, g_collidersDone{0}, g_exportFailures{0};
void onSemanticProgress(int stage, int percent)
{
  if (stage == SemanticProgress_Failed || (stage == SemanticProgress_ObjectExport && percent == 100)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_semanticEnds.emplace_back(stage, percent);
  }
  if (stage == SemanticProgress_Failed) {
    g_objectFailures[size_t(std::clamp(percent, 0, 15))].fetch_add(1);
    return;
  }
  if (stage != SemanticProgress_ObjectExport) return;
  g_objectProgress = percent;
  g_objectEvents.fetch_add(1);
  if (percent == 100) g_objectsWritten.fetch_add(1);
}
int objectExportEnds()
{
  int ends = g_objectsWritten.load();
  for (const std::atomic<int>& f : g_objectFailures) ends += f.load();
  return ends;
}

void onProgress(int code, int value)
{
  g_lastProgressCode = code;
  g_lastProgressValue = value;
  if (code == ReconstructionProgress_MeshFileWriting && value == 100) g_saved.fetch_add(1);
  if (code == ReconstructionProgress_Colliders && value == 100) g_collidersDone.fetch_add(1);
  if (code == ReconstructionProgress_ExportFailed) g_exportFailures.fetch_add(1);
}

// Whether a file an export wrote is whole: an OBJ's faces name only vertices it has and it ends with a
// line end; an XML file closes its root; a PNG ends with its IEND chunk; a PLY holds what its header
// announces. Other files only need to be there.
bool fileComplete(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string ext = path.extension().string();
  if (ext == ".obj") {
    if (data.empty() || data.back() != '\n') return false;
    long vertices = 0;
    size_t at = 0;
    while (at < data.size()) {
      const size_t end = data.find('\n', at);
      const std::string line = data.substr(at, end - at);
      at = end + 1;
      if (line.rfind("v ", 0) == 0) ++vertices;
      if (line.rfind("f ", 0) != 0) continue;
      for (size_t p = 2; p < line.size();) {
        char* next = nullptr;
        const long index = std::strtol(line.c_str() + p, &next, 10);
        if (next == line.c_str() + p) break;
        if (index < 1 || index > vertices) return false;
        p = line.find(' ', p);
        if (p == std::string::npos) break;
        ++p;
      }
    }
    return vertices > 0;
  }
  if (ext == ".xml") {
    const size_t open = data.find('<', data.find("?>") == std::string::npos ? 0 : data.find("?>"));
    if (open == std::string::npos) return false;
    const size_t nameEnd = data.find_first_of(" >/", open + 1);
    const std::string root = data.substr(open + 1, nameEnd - open - 1);
    return !root.empty() && data.find("</" + root + ">") != std::string::npos;
  }
  if (ext == ".png") return data.size() > 12 && data.compare(data.size() - 8, 4, "IEND") == 0;
  if (ext == ".ply") {
    const size_t header = data.find("end_header\n");
    if (header == std::string::npos) return false;
    long vertices = 0, faces = 0;
    const size_t vertexLine = data.find("element vertex"), faceLine = data.find("element face");
    if (vertexLine == std::string::npos || vertexLine > header) return false;
    std::sscanf(data.c_str() + vertexLine, "element vertex %ld", &vertices);
    if (faceLine < header) std::sscanf(data.c_str() + faceLine, "element face %ld", &faces);
    if (vertices < 0 || faces < 0) return false;
    int vertexBytes = 0;
    for (size_t p = data.find("property"); p < header; p = data.find("property", p + 1)) {
      if (p > faceLine) break;
      vertexBytes += data.compare(p, 20, "property uchar") == 0 ? 1 : 4;
    }
    return data.size() >= header + 11 + size_t(vertices) * vertexBytes + size_t(faces) * 13;
  }
  return true;
}

bool waitUntil(double seconds, const std::function<bool()>& done)
{
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// The module's configuration file that makes the recording's dataset the reconstructor's source; false
// when it cannot be written.
bool writeDatasetConfig(const std::string& path, const std::string& dataset, int frames)
{
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream f(path);
  f << "dataSource = 1\nnumDatasetFrame = " << frames << "\ndatasetPath = " << dataset << "\n";
  return bool(f);
}

}  // namespace

int main(int argc, char** argv)
{
  std::string recording, exportRoot, semanticRoot, sceneObjects, evalDir;
  double fps = 30;
  int mesh = 0, busy = 0, frames = 150, textured = 0, all = 0, depthRate = 30, liveSemantic = 0, refine = 1;
  int externalLabels = 0, dropDepthJumps = -1, sectors = 0, stopDuring = 0, stopAfter = 0, cycles = 0,
      cycleObjects = 0, pauseInCallback = 0, noFrames = 0;
  double cycleSeconds = 4, cyclePause = 0.25;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--recording") recording = argv[i + 1];
    if (key == "--fps") fps = std::atof(argv[i + 1]);
    if (key == "--mesh") mesh = std::atoi(argv[i + 1]);
    if (key == "--busy") busy = std::atoi(argv[i + 1]);
    if (key == "--frames") frames = std::atoi(argv[i + 1]);
    if (key == "--export") exportRoot = argv[i + 1];
    if (key == "--textured") textured = std::atoi(argv[i + 1]);
    if (key == "--all") all = std::atoi(argv[i + 1]);
    if (key == "--depth-rate") depthRate = std::atoi(argv[i + 1]);
    if (key == "--semantic") semanticRoot = argv[i + 1];
    if (key == "--live-semantic") liveSemantic = std::atoi(argv[i + 1]);
    if (key == "--semantic-refine") refine = std::atoi(argv[i + 1]);
    if (key == "--scene-objects") sceneObjects = argv[i + 1];
    if (key == "--eval-dump") evalDir = argv[i + 1];
    if (key == "--external-labels") externalLabels = std::atoi(argv[i + 1]);
    if (key == "--drop-depth-jumps") dropDepthJumps = std::atoi(argv[i + 1]);
    if (key == "--sectors") sectors = std::atoi(argv[i + 1]);
    if (key == "--stop-during") stopDuring = std::atoi(argv[i + 1]);
    if (key == "--stop-after") stopAfter = std::atoi(argv[i + 1]);
    if (key == "--cycles") cycles = std::atoi(argv[i + 1]);
    if (key == "--cycle-seconds") cycleSeconds = std::atof(argv[i + 1]);
    if (key == "--cycle-objects") cycleObjects = std::atoi(argv[i + 1]);
    if (key == "--cycle-pause") cyclePause = std::atof(argv[i + 1]);
    if (key == "--pause-in-callback") pauseInCallback = std::atoi(argv[i + 1]);
    if (key == "--no-frames") noFrames = std::atoi(argv[i + 1]);
  }
  if (recording.empty() || !(fps > 0) || frames < 2) {
    std::fprintf(stderr,
                 "usage: %s --recording <folder> [--fps F > 0] [--frames N >= 2] [--mesh 0|1] [--busy N] "
                 "[--export <root>] [--textured 0|1] [--all 0|1] [--depth-rate R] [--semantic <model root>] "
                 "[--eval-dump <folder>] [--external-labels 0|1] [--drop-depth-jumps 0|1] [--sectors 0|1] "
                 "[--cycles N] [--cycle-seconds S] [--cycle-pause S] [--cycle-objects K] "
                 "[--pause-in-callback 0|1] [--no-frames 5|6|8]\n",
                 argv[0]);
    return 2;
  }
  if (!exportRoot.empty() && exportRoot.back() != '/') exportRoot += '/';
  if (!evalDir.empty() && semanticRoot.empty() && !externalLabels) {
    std::fprintf(stderr, "--eval-dump needs --semantic or --external-labels 1\n");
    return 2;
  }
  // The evaluation dump: command 8 writes it, into the folder the configuration file names.
  std::string objectRoot = exportRoot, configFile, evalFolder;
  if (!evalDir.empty()) {
    if (evalDir.back() != '/') evalDir += '/';
    if (objectRoot.empty()) objectRoot = evalDir;
    if (sceneObjects.empty()) sceneObjects = "EvalObjects";
    const std::string dataset = externalLabels ? recording + "/groundtruth/dataset" : evalDir;
    evalFolder = dataset + (dataset.back() == '/' ? "" : "/") + "Eval";
    configFile = evalDir + "QuorKX_Config.txt";
    std::error_code made;
    std::filesystem::create_directories(evalDir, made);
    std::ofstream config(configFile);
    config << "dataSource = " << (externalLabels ? 1 : 0) << "\nnumDatasetFrame = " << frames
           << "\ndatasetPath = " << dataset << "\n";
    if (!config) {
      std::fprintf(stderr, "cannot write %s\n", configFile.c_str());
      return 1;
    }
  } else if (externalLabels) {
    configFile = (objectRoot.empty() ? std::string("./") : objectRoot) + "QuorKX_Config_dataset.txt";
    if (!writeDatasetConfig(configFile, recording + "/groundtruth/dataset", frames)) {
      std::fprintf(stderr, "cannot write %s\n", configFile.c_str());
      return 1;
    }
  }
  setenv("QUORKX_VR_RECORDING", recording.c_str(), 1);
  setenv("QUORKX_VR_FRAME_RATE", std::to_string(fps).c_str(), 1);

  BusyThreads busyThreads(busy);

  g_start = Clock::now();
  int seeThrough = -1, depth = -1, recon = -1;
  if (!startDepthPipeline(recording, seeThrough, depth)) return 1;
  if (dropDepthJumps >= 0 &&
      QuorKX_SetParameterBool(depth, DepthParam_DropDepthJumps, dropDepthJumps != 0) != 0) {
    std::fprintf(stderr, "the depth module refused its bool parameter %d\n", int(DepthParam_DropDepthJumps));
    QuorKX_Stop();
    return 1;
  }
  if (QuorKX_CreateModule(ModuleType_RigidReconstruction, &recon) != 0 ||
      (!objectRoot.empty() &&
       QuorKX_SetParameterString(recon, ReconstructionParam_ExportRoot, objectRoot.c_str()) != 0) ||
      (!configFile.empty() &&
       QuorKX_SetParameterString(recon, ReconstructionParam_ConfigFile, configFile.c_str()) != 0) ||
      QuorKX_SetParameterBool(recon, ReconstructionParam_ExportTextured, textured != 0) != 0 ||
      // Before the start: the dataset reader, made at the start, reads labels only when asked by then.
      (externalLabels &&
       (QuorKX_SetParameterBool(recon, ReconstructionParam_SemanticLabelFromExternalSrc, true) != 0 ||
        QuorKX_SetParameterBool(recon, ReconstructionParam_DatasetExternalPose, true) != 0)) ||
      QuorKX_StartModule(recon) != 0 || QuorKX_ModuleLink(depth, recon, LinkMode_Default) != 0) {
    std::fprintf(stderr, "the reconstruction module did not start\n");
    QuorKX_Stop();
    return 1;
  }
  int vision = -1;
  bool semantic = !semanticRoot.empty();
  if (externalLabels && semanticRoot.empty()) {
    // The segmentation registration makes the fusion run, on the dataset's labels.
    int32_t limits[6] = {3, 3, 3, 3, 3, 3};
    int code = QuorKX_SetParameterBool(recon, ReconstructionParam_Segmentation, true);
    if (code == 0)
      code = QuorKX_SetParameterNativePtr(recon, ReconstructionParam_SemanticInstanceLimits, limits);
    for (int id :
         {ReconstructionParam_SemanticEnableDebugDump, ReconstructionParam_SemanticSaveDebugDumpToFile})
      if (code == 0 && !evalDir.empty()) code = QuorKX_SetParameterBool(recon, id, true);
    if (code != 0) {
      std::fprintf(stderr, "the dataset's labels were refused\n");
      QuorKX_Stop();
      return 1;
    }
    semantic = true;
  } else if (!semanticRoot.empty()) {
    // The AI vision settings as the module has them, with the model root and its length set.
    unsigned char settings[368] = {};
    void* block = settings;
    const int32_t length = int32_t(std::min<size_t>(semanticRoot.size(), 259));
    int step = 0, code = QuorKX_CreateModule(ModuleType_AIVision, &vision);
    if (code == 0) ++step, code = QuorKX_GetParameterStruct(vision, AIVisionParam_Settings, &block);
    if (code == 0) {
      std::memset(settings, 0, 260);
      std::memcpy(settings, semanticRoot.data(), size_t(length));
      std::memcpy(settings + 260, &length, 4);
      code = QuorKX_SetParameterStruct(vision, AIVisionParam_Settings, settings);
    }
    if (code == 0) ++step, code = QuorKX_StartModule(vision);
    if (code == 0) ++step, code = QuorKX_ModuleLink(recon, vision, LinkMode_Default);
    if (code == 0) ++step, code = QuorKX_SetParameterBool(recon, ReconstructionParam_Segmentation, true);
    int32_t limits[6] = {1, 1, 1, 1, 1, 1};
    if (!sceneObjects.empty()) std::fill(limits, limits + 6, 3);
    if (code == 0 && !refine)
      ++step, code = QuorKX_SetParameterBool(recon, ReconstructionParam_SemanticEnableRefinement, false);
    if (code == 0 && (liveSemantic || !sceneObjects.empty()))
      ++step, code = QuorKX_SetParameterNativePtr(recon, ReconstructionParam_SemanticInstanceLimits, limits);
    for (int id :
         {ReconstructionParam_SemanticEnableDebugDump, ReconstructionParam_SemanticSaveDebugDumpToFile})
      if (code == 0 && !evalDir.empty()) ++step, code = QuorKX_SetParameterBool(recon, id, true);
    if (code == 0 && liveSemantic)
      ++step, code = QuorKX_SetParameterBool(recon, ReconstructionParam_LiveSemantic, true);
    if (code == 0 && liveSemantic)
      ++step, code = QuorKX_SetParameterBool(recon, ReconstructionParam_LiveRaycast, false);
    if (code == 0 && liveSemantic)
      ++step, code = QuorKX_SetParameterBool(recon, ReconstructionParam_LiveAdaptiveMesh, true);
    if (code == 0 && liveSemantic && sectors)
      ++step, code = QuorKX_SetParameterBool(recon, ReconstructionParam_Sectors, true);
    if (code != 0) {
      std::fprintf(stderr, "semantic fusion did not start (step %d answered %d; is %s a model root?)\n", step,
                   code, semanticRoot.c_str());
      QuorKX_Stop();
      return 1;
    }
  }
  QuorKX_RegisterCallback(seeThrough, CallbackType_FrameData, reinterpret_cast<void*>(&onSeeThrough));
  QuorKX_RegisterCallback(depth, CallbackType_FrameData, reinterpret_cast<void*>(&onDepth));
  QuorKX_RegisterCallback(recon, CallbackType_FrameData, reinterpret_cast<void*>(&onReconstruction));
  QuorKX_RegisterCallback(recon, CallbackType_ReconstructionProgress, reinterpret_cast<void*>(&onProgress));
  QuorKX_RegisterCallback(recon, CallbackType_SemanticProgress, reinterpret_cast<void*>(&onSemanticProgress));
  if (depthRate != 30) QuorKX_SetParameterInt(depth, FramePacingParam_FrameRate, depthRate);
  if (mesh) QuorKX_SetCommandBool(depth, DepthCommand_Mesh, true);
  QuorKX_SetCommandBool(recon, ReconstructionCommand_Start, true);

  // Warm-up: the first reconstruction frames (engine set-up, the mesh command's case change).
  waitUntil(90, [] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_recon.size() >= 5;
  });
  // Stop and start cycles, some with a scene-object export in the middle.
  int objectsSent = 0;
  const auto pause = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(seconds, 0.0)));
  };
  const bool cycleExports = cycleObjects > 0 && !objectRoot.empty();
  g_pauseModule = recon;
  for (int c = 0; c < cycles; ++c) {
    if (pauseInCallback) {
      const int sent = g_pausesSent.load();
      g_pauseArmed = true;
      if (!waitUntil(60, [&] { return g_pausesSent.load() > sent; })) {
        std::printf("HANG: command 1 of cycle %d, armed for the reconstruction's frame callback, not sent or "
                    "not returned within 60 s\n",
                    c + 1);
        std::fflush(stdout);
        _exit(3);
      }
      if (g_pauseAnswer.load() != 0)
        std::printf("cycle %d: command 1 in the callback answered %d\n", c + 1, g_pauseAnswer.load());
    } else {
      QuorKX_SetCommandBool(recon, ReconstructionCommand_Stop, true);
    }
    pause(cyclePause);
    QuorKX_SetCommandBool(recon, ReconstructionCommand_Start, true);
    if (cycleExports && (c + 1) % cycleObjects == 0) {
      pause(cycleSeconds / 2);
      QuorKX_SetCommandString(recon, ReconstructionCommand_SemanticExport,
                              ("Cycle" + std::to_string(c)).c_str());
      ++objectsSent;
      pause(cycleSeconds / 2);
    } else {
      pause(cycleSeconds);
    }
  }
  if (objectsSent > 0) waitUntil(900, [&] { return objectExportEnds() >= objectsSent; });
  const int objectsHeard = objectExportEnds();
  const int objectsWrittenInCycles = g_objectsWritten.load();
  std::string cycleFailures;
  for (size_t code = 0; code < g_objectFailures.size(); ++code)
    if (g_objectFailures[code].load() > 0)
      cycleFailures +=
          " " + std::to_string(g_objectFailures[code].load()) + " x code " + std::to_string(code);
  // The pass: the camera frames from the next one (or, with --all, the next start of the recording).
  uint32_t firstSequence = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_depth.empty()) {
      std::fprintf(stderr, "no depth frame arrived\n");
      QuorKX_Stop();
      return 1;
    }
    firstSequence = g_depth.back().sequence + 1;
    // The replay loops over the recording: its next start is `frames` camera frames after the start of
    // the loop the last depth frame belongs to.
    if (all) firstSequence = g_depth.back().sequence - g_depth.back().recordingFrame + uint32_t(frames);
  }
  const uint32_t lastSequence = firstSequence + uint32_t(frames) - 1;
  waitUntil(600, [&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return !g_depth.empty() && g_depth.back().sequence >= firstSequence;
  });
  const double wallStart = since(), cpuStart = cpuSeconds();
  waitUntil(600, [&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return !g_depth.empty() && g_depth.back().sequence > lastSequence + 2;
  });
  // Reading the dataset itself, the reconstructor takes one of its frames a step: it has reached the last
  // when its steps end (the module stops at the dataset's end).
  if (externalLabels)
    waitUntil(900, [] {
      std::lock_guard<std::mutex> lock(g_mutex);
      return !g_recon.empty() && since() - g_recon.back().at > 5.0;
    });
  const double wallEnd = since(), cpuEnd = cpuSeconds();
  bool semanticRegistered = false;
  if (semantic) QuorKX_GetParameterBool(recon, ReconstructionParam_Segmentation, &semanticRegistered);

  // A host that stops while an export runs: command 5, 6 or 8, then QuorKX_Stop after --stop-after ms.
  if (stopDuring != 0) {
    const bool objects = stopDuring == ReconstructionCommand_SemanticExport;
    const std::string name = objects ? (sceneObjects.empty() ? std::string("StopObjects") : sceneObjects)
                                     : std::string("StopRoom");
    const std::string root = objectRoot.empty() ? std::string("./") : objectRoot;
    const std::filesystem::path folder = std::filesystem::path(root) / "Recons3DAsset";
    if (objects) {
      int limits[SemanticInstance_Count] = {3, 3, 3, 3, 3, 3};
      QuorKX_SetParameterNativePtr(recon, ReconstructionParam_SemanticInstanceLimits, limits);
    }
    const int saved = g_saved.load(), colliders = g_collidersDone.load();
    const int sent = QuorKX_SetCommandString(recon, stopDuring, name.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(stopAfter));
    const auto stopping = Clock::now();
    QuorKX_Stop();
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
    busyThreads.stop();
    std::string heard;
    if (objects) {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (const auto& e : g_semanticEnds) heard += " (" + std::to_string(e.first) + ", " + std::to_string(e.second) + ")";
      heard = std::to_string(g_semanticEnds.size()) + " end(s):" + heard;
    } else {
      heard = "mesh file " + std::string(g_saved.load() > saved ? "saved (25, 100)" : "not saved") +
              ", colliders " + (g_collidersDone.load() > colliders ? "(26, 100)" : "not done") + ", last (" +
              std::to_string(g_lastProgressCode.load()) + ", " + std::to_string(g_lastProgressValue.load()) + ")";
    }
    int files = 0, incomplete = 0;
    std::string listed;
    std::error_code ec;
    const std::filesystem::path where = objects ? folder / name : folder;
    for (const auto& entry : std::filesystem::directory_iterator(where, ec)) {
      if (!entry.is_regular_file()) continue;
      const std::string file = entry.path().filename().string();
      if (!objects && file.rfind(name, 0) != 0) continue;
      ++files;
      const bool whole = fileComplete(entry.path());
      incomplete += !whole;
      listed += " " + file + (whole ? "" : " (INCOMPLETE)");
    }
    std::printf("stop during command %d (answered %d) after %d ms: QuorKX_Stop took %.2f s; heard %s; %s: %d "
                "files, %d incomplete:%s\n",
                stopDuring, sent, stopAfter, stopSeconds, heard.c_str(), where.string().c_str(), files,
                incomplete, listed.c_str());
    return stopSeconds < 2.0 && incomplete == 0 ? 0 : 1;
  }

  // The feed cut, then a command the module thread carries out.
  if (noFrames != 0) {
    const bool objects = noFrames == ReconstructionCommand_SemanticExport;
    const int unlinked = QuorKX_ChangeModuleLinkStatus(depth, recon, LinkMode_Unlink);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the step in progress ends
    size_t reconBefore = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      reconBefore = g_recon.size();
    }
    if (objects) {
      int limits[SemanticInstance_Count] = {3, 3, 3, 3, 3, 3};
      QuorKX_SetParameterNativePtr(recon, ReconstructionParam_SemanticInstanceLimits, limits);
    }
    const int saved = g_saved.load(), failures = g_exportFailures.load(), ends = objectExportEnds();
    const double t0 = since();
    const int sent = QuorKX_SetCommandString(recon, noFrames, "NoFrames");
    const bool heard = waitUntil(300, [&] {
      return objects ? objectExportEnds() > ends : g_saved.load() > saved || g_exportFailures.load() > failures;
    });
    const double endSeconds = since() - t0;
    std::string end;
    if (objects) {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!g_semanticEnds.empty())
        end = "(" + std::to_string(g_semanticEnds.back().first) + ", " + std::to_string(g_semanticEnds.back().second) + ")";
    } else {
      end = g_saved.load() > saved ? "(25, 100)" : "(27, " + std::to_string(g_lastProgressValue.load()) + ")";
    }
    const int stopped = QuorKX_SetCommandBool(recon, ReconstructionCommand_Stop, true);
    const int started = QuorKX_SetCommandBool(recon, ReconstructionCommand_Start, true);
    size_t reconAfter = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      reconAfter = g_recon.size();
    }
    const auto stopping = Clock::now();
    QuorKX_Stop();
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
    busyThreads.stop();
    std::printf("no frames (unlink answered %d, %zu reconstruction frames meanwhile): command %d answered %d, "
                "end %s %s after %.2f s; command 1 answered %d, command 0 answered %d; QuorKX_Stop took %.2f s\n",
                unlinked, reconAfter - reconBefore, noFrames, sent, heard ? "heard" : "NOT heard",
                heard ? end.c_str() : "-", endSeconds, stopped, started, stopSeconds);
    return heard && stopSeconds < 2.0 ? 0 : 1;
  }

  // The export, while the pipeline still runs as the host's would.
  bool exported = false;
  double exportSeconds = 0;
  if (!exportRoot.empty()) {
    const int saved = g_saved.load();
    const double t0 = since();
    QuorKX_SetCommandString(recon, ReconstructionCommand_ExportBase, "HostBench");
    exported = waitUntil(900, [&] { return g_saved.load() > saved; });
    exportSeconds = since() - t0;
  }
  // The scene objects: command 8, then the export's progress until (49, 100).
  bool objectsDone = false;
  double objectSeconds = 0;
  if (!sceneObjects.empty() && !objectRoot.empty() && semantic) {
    const double t0 = since();
    g_objectProgress = -1;
    QuorKX_SetCommandString(recon, ReconstructionCommand_SemanticExport, sceneObjects.c_str());
    objectsDone = waitUntil(900, [] { return g_objectProgress.load() == 100; });
    objectSeconds = since() - t0;
  }
  const auto stopping = Clock::now();
  QuorKX_Stop();
  const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
  busyThreads.stop();

  std::lock_guard<std::mutex> lock(g_mutex);
  // Each reconstruction step to its depth frame: the depth frame of the same camera position (the pose
  // passes through the reconstructor unchanged, or with z negated in its mirrored output).
  std::vector<double> latencies, intervals;
  std::vector<uint32_t> fused;  // camera frames whose step published
  size_t unmatched = 0, reconInPass = 0;
  double firstAt = NAN, lastAt = NAN;
  uint32_t firstCount = UINT32_MAX, lastCount = 0;
  size_t from = 0;
  for (const Stamp& r : g_recon) {
    const Stamp* best = nullptr;
    double bestD = 1e9;
    for (size_t k = from; k < g_depth.size() && g_depth[k].at <= r.at; ++k)
      for (float zs : {1.0f, -1.0f}) {
        const Stamp& d = g_depth[k];
        const double dd = std::fabs(d.position[0] - r.position[0]) +
                          std::fabs(d.position[1] - r.position[1]) +
                          std::fabs(d.position[2] - zs * r.position[2]);
        if (dd < bestD) bestD = dd, best = &d;
      }
    if (!best || bestD > 1e-5) {
      ++unmatched;
      continue;
    }
    from = size_t(best - g_depth.data());
    if (best->sequence < firstSequence || best->sequence > lastSequence) continue;
    ++reconInPass;
    if (std::isfinite(lastAt)) intervals.push_back(1000.0 * (r.at - lastAt));
    if (!std::isfinite(firstAt)) firstAt = r.at;
    lastAt = r.at;
    fused.push_back(best->sequence);
    firstCount = std::min(firstCount, r.sequence);
    lastCount = std::max(lastCount, r.sequence);
    if (best->sequence < g_seeThroughAt.size() && g_seeThroughAt[best->sequence] >= 0)
      latencies.push_back(1000.0 * (r.at - g_seeThroughAt[best->sequence]));
  }
  // Steps between the first and the last published frame of the pass, the first one's own excluded; the
  // steps outside that span are counted at the same rate.
  const double stepRate = reconInPass > 1 ? double(lastCount - firstCount) / (lastAt - firstAt) : 0.0;
  const double fusedFrames = std::min(double(frames), stepRate * double(frames) / fps);
  size_t depthInPass = 0;
  for (const Stamp& d : g_depth) depthInPass += d.sequence >= firstSequence && d.sequence <= lastSequence;
  size_t seeThroughFrames = 0;
  for (double at : g_seeThroughAt) seeThroughFrames += at >= wallStart && at <= wallEnd;
  const double span = wallEnd - wallStart;
  std::printf(
      "fps %d mesh %d busy %d depth rate %d: %d camera frames; reconstruction steps %.1f fps, dropped %.0f; "
      "reconstruction "
      "callbacks %zu, %.1f fps (interval median %.1f ms, p90 %.1f, max %.1f), latency median %.1f ms p90 "
      "%.1f p99 %.1f; depth callbacks %zu (%.1f fps); cores busy %.2f; see-through %.1f fps; unmatched "
      "callbacks %zu\n",
      int(fps), mesh, busy, depthRate, frames, stepRate, double(frames) - fusedFrames, reconInPass,
      reconInPass > 1 ? double(reconInPass - 1) / (lastAt - firstAt) : 0.0, quantile(intervals, 0.5),
      quantile(intervals, 0.9), quantile(intervals, 1.0), quantile(latencies, 0.5), quantile(latencies, 0.9),
      quantile(latencies, 0.99), depthInPass, double(depthInPass) / span, (cpuEnd - cpuStart) / span,
      double(seeThroughFrames) / span, unmatched);
  if (semantic)
    std::printf("  semantic fusion %s%s\n", semanticRegistered ? "registered" : "NOT registered",
                externalLabels ? " (the dataset's labels)" : "");
  if (liveSemantic)
    std::printf(
        "  live mesh by label: %d meshes received, the last with %u of %u vertices in a class colour\n",
        g_meshFrames.load(), g_meshClassVertices.load(), g_meshVertices.load());
  if (!exportRoot.empty())
    std::printf("  export %s: %sRecons3DAsset/HostBench.%s in %.1f s\n", exported ? "done" : "FAILED",
                exportRoot.c_str(), textured ? "obj" : "ply", exportSeconds);
  if (!sceneObjects.empty())
    std::printf(
        "  scene objects %s: %sRecons3DAsset/%s in %.1f s (%d object-export progress events, last %d)\n",
        objectsDone ? "done" : "FAILED", objectRoot.c_str(), sceneObjects.c_str(), objectSeconds,
        g_objectEvents.load(), g_objectProgress.load());
  if (!evalFolder.empty()) std::printf("  evaluation dump: %s\n", evalFolder.c_str());
  if (cycles > 0)
    std::printf(
        "  %d stop / start cycles of %.1f s%s: %d scene-object exports sent, %d ends heard (%d written%s%s); "
        "QuorKX_Stop took %.2f s\n",
        cycles, cycleSeconds, pauseInCallback ? " (command 1 in the frame callback)" : "", objectsSent,
        objectsHeard, objectsWrittenInCycles, cycleFailures.empty() ? "" : ", failed:", cycleFailures.c_str(),
        stopSeconds);
  if (!sceneObjects.empty() && !objectsDone) return 1;
  return exportRoot.empty() || exported ? 0 : 1;
}
