// Commands as a host meets them: through the exported QuorKX_* functions, on the reconstruction module
// with the real reconstructor, fed by a source module of the test's own in the depth module's layout
// (handed to the interface through its test-only module hook). Every command 8 that cannot write its
// objects ends with a failure on the host's semantic progress callback (type 2), and the modules stop
// after it; command 1 may be sent from inside the module's frame callback; the exports are carried out,
// and heard, while no frame reaches the module; and the room exports (commands 5 and 6) on a disk that
// fills up end once each on the progress callback (type 1), and never spoil the export before them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FailingDisk.h"
#include "ModuleFactory.h"
#include "QuorKX_API.h"
#include "TestModules.h"

namespace fs = std::filesystem;

namespace {

// Publishes flat frames in the depth module's layout: colour window, depth (a wall 1.5 m ahead, in
// centimetres), identity pose in element 4.
class DepthLayoutSource : public testmodules::TestModule {
public:
  DepthLayoutSource() : TestModule("TestDepth") {}
  bool createOutputDescriptors() override
  {
    OutputElement e[15];
    for (uint16_t i = 0; i < 15; ++i) e[i] = {MakeElementCode(kElementScalar, i), 4};
    e[DepthElement_Colour].size = 640 * 480 * 4;
    e[DepthElement_Depth].size = 640 * 480 * 4;
    e[DepthElement_Pose].size = 64;
    return registerOutputElements(e, 15);
  }
  bool publishFrame()
  {
    if (!acquireOutputFrame()) return false;
    std::memset(outputElement(DepthElement_Colour), 128, 640 * 480 * 4);
    auto* depth = static_cast<float*>(outputElement(DepthElement_Depth));
    for (int i = 0; i < 640 * 480; ++i) depth[i] = 150.0f;
    auto* pose = static_cast<float*>(outputElement(DepthElement_Pose));
    for (int i = 0; i < 16; ++i) pose[i] = i % 5 == 0 ? 1.0f : 0.0f;
    if (m_turned) {  // the headset turned a little about y: a pose the tracker takes (identity is "lost")
      pose[0] = pose[10] = std::cos(0.1f);
      pose[2] = std::sin(0.1f);
      pose[8] = -std::sin(0.1f);
    }
    return publishOutputFrame();
  }
  std::atomic<bool> m_turned{false};
};

// The segmenter behind the reconstruction module: every pixel of every keyframe is wall.
class WallSegmenter : public testmodules::TestModule {
public:
  WallSegmenter() : TestModule("TestWallSegmenter") {}
  int receiveRaw(const unsigned char*, float* posteriors) override
  {
    if (!posteriors) return 0;
    const size_t pixels = 640 * 480;
    std::fill(posteriors, posteriors + 15 * pixels, 0.0f);
    std::fill(posteriors + (SemanticLabel_Wall - 1) * pixels, posteriors + SemanticLabel_Wall * pixels, 1.0f);
    return 0;
  }
};

std::atomic<DepthLayoutSource*> g_source{nullptr};

std::mutex g_eventsMutex;
std::vector<std::pair<int, int>> g_events;

void onSemanticProgress(int stage, int percent)
{
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  g_events.emplace_back(stage, percent);
}

// The failure the host heard, or 0 while none.
int failureHeard()
{
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  for (const auto& e : g_events)
    if (e.first == SemanticProgress_Failed) return e.second;
  return 0;
}

bool exportDoneHeard()
{
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  for (const auto& e : g_events)
    if (e.first == SemanticProgress_ObjectExport && e.second == 100) return true;
  return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) Observer* QuorKX_TestOnly_CreateModule(
    const quorkx::ModuleCreateContext* ctx)
{
  if (ctx && ctx->type == ModuleType_AIVision) return new WallSegmenter();
  if (!ctx || ctx->type != ModuleType_Depth) return nullptr;  // the real reconstruction module
  auto* source = new DepthLayoutSource();
  g_source.store(source);
  return source;
}

namespace {

struct HostCase {
  const char* what;
  bool segmentation;       // bool parameter 40
  const char* config;      // settings file text the module refuses, or null
  const char* exportName;  // command 8's string
  int failure;             // the SemanticExportError the host hears
};

TEST(SemanticExportThroughTheHost, EveryExportThatCannotWriteEndsWithAFailureTheHostHears)
{
  const std::string work = fs::absolute("semantic_export_host").string();
  fs::remove_all(work);
  fs::create_directories(work);
  // A frame source the reconstructor does not have: the file is refused when it is read, and the
  // reconstruction runs on the host's frames as before (a volume without labels).
  const std::string noSensor = "dataSource = 2\n";
  const HostCase cases[] = {
      {"semantic scene understanding off", false, nullptr, "objects", SemanticExportError_SegmentationOff},
      {"a configuration naming no source of the reconstructor is refused", true, noSensor.c_str(), "objects",
       SemanticExportError_NoneFound},
      {"export name refused", true, nullptr, "a/b", SemanticExportError_FolderRefused},
      {"a volume without labels: nothing to export", true, nullptr, "objects", SemanticExportError_NoneFound},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(g_eventsMutex);
      g_events.clear();
    }
    ASSERT_EQ(0, QuorKX_Initial());
    int depth = -1, recon = -1;
    ASSERT_EQ(0, QuorKX_CreateModule(ModuleType_Depth, &depth));
    ASSERT_EQ(0, QuorKX_CreateModule(ModuleType_RigidReconstruction, &recon));
    ASSERT_EQ(0, QuorKX_SetParameterString(recon, ReconstructionParam_ExportRoot, (work + "/").c_str()));
    if (c.config) {
      const std::string path = work + "/config.txt";
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.config, f);
      std::fclose(f);
      ASSERT_EQ(-1, QuorKX_SetParameterString(recon, ReconstructionParam_ConfigFile, path.c_str()));
    }
    ASSERT_EQ(0, QuorKX_StartModule(depth));
    ASSERT_EQ(0, QuorKX_StartModule(recon));
    ASSERT_EQ(0, QuorKX_ModuleLink(depth, recon, LinkMode_Default));
    ASSERT_EQ(0, QuorKX_RegisterCallback(recon, CallbackType_SemanticProgress,
                                         reinterpret_cast<void*>(&onSemanticProgress)));
    if (c.segmentation) {
      ASSERT_EQ(0, QuorKX_SetParameterBool(recon, ReconstructionParam_Segmentation, true));
    }
    ASSERT_EQ(0, QuorKX_SetCommandBool(recon, ReconstructionCommand_Start, true));
    ASSERT_EQ(0, QuorKX_SetCommandString(recon, ReconstructionCommand_SemanticExport, c.exportName));
    DepthLayoutSource* source = g_source.load();
    ASSERT_NE(source, nullptr);
    // Frames until the host hears how the export ended (a frame a few milliseconds apart: the module
    // serves the request at its next step).
    const bool ended = testmodules::waitFor(
        [&] {
          source->publishFrame();
          return failureHeard() != 0 || exportDoneHeard();
        },
        std::chrono::milliseconds(120000));
    EXPECT_TRUE(ended);
    EXPECT_EQ(failureHeard(), c.failure);
    EXPECT_FALSE(exportDoneHeard());
    // The module thread is not held in a reporting loop: the host stops everything. The bound is the
    // teardown's with the reconstructor's release (0.1 to 0.4 s alone, about 1 s beside six test jobs);
    // the module's own part is held to a second by the module tests.
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(0, QuorKX_Stop());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    EXPECT_LT(seconds, 10.0);
    g_source.store(nullptr);
  }
  EXPECT_FALSE(fs::exists(work + "/Recons3DAsset/objects/Wall_0.obj"));
}

// ---------------------------------------------------------------------------------------------------
// Commands whatever the frames do

std::atomic<int> g_recon{-1};
std::atomic<bool> g_pauseArmed{false};
std::atomic<int> g_pausesSent{0}, g_pauseAnswer{-100};
// The host's pause button, handled in the reconstruction's frame callback.
void pauseInTheFrameCallback(int)
{
  if (!g_pauseArmed.exchange(false)) return;
  g_pauseAnswer = QuorKX_SetCommandBool(g_recon.load(), ReconstructionCommand_Stop, true);
  g_pausesSent.fetch_add(1);
}

std::mutex g_progressMutex;
std::vector<std::pair<int, int>> g_progress;
void onProgress(int code, int value)
{
  std::lock_guard<std::mutex> lock(g_progressMutex);
  g_progress.emplace_back(code, value);
}
// The end of a room export the host heard since `from`: (25, 100) or (27, error); (0, 0) while none.
std::pair<int, int> roomExportEnd(size_t from)
{
  std::lock_guard<std::mutex> lock(g_progressMutex);
  for (size_t i = from; i < g_progress.size(); ++i)
    if (g_progress[i] == std::make_pair(int(ReconstructionProgress_MeshFileWriting), 100) ||
        g_progress[i].first == ReconstructionProgress_ExportFailed)
      return g_progress[i];
  return {0, 0};
}
size_t progressHeard()
{
  std::lock_guard<std::mutex> lock(g_progressMutex);
  return g_progress.size();
}

// A thread of the host's own that feeds the source a frame every few milliseconds while it runs.
class Feeder {
public:
  explicit Feeder(DepthLayoutSource* source)
      : m_thread([this, source] {
          while (!m_stop.load()) {
            source->publishFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        })
  {
  }
  ~Feeder() { stop(); }
  void stop()
  {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Pipeline {
  int depth = -1, recon = -1;
};

// Depth stand-in -> reconstruction, started and linked, progress callbacks registered, semantic fusion
// asked for, the reconstruction started (command 0).
void startPipeline(const std::string& root, Pipeline& p)
{
  ASSERT_EQ(0, QuorKX_Initial());
  ASSERT_EQ(0, QuorKX_CreateModule(ModuleType_Depth, &p.depth));
  ASSERT_EQ(0, QuorKX_CreateModule(ModuleType_RigidReconstruction, &p.recon));
  ASSERT_EQ(0, QuorKX_SetParameterString(p.recon, ReconstructionParam_ExportRoot, root.c_str()));
  ASSERT_EQ(0, QuorKX_SetParameterBool(p.recon, ReconstructionParam_ExportTextured, false));
  ASSERT_EQ(0, QuorKX_StartModule(p.depth));
  ASSERT_EQ(0, QuorKX_StartModule(p.recon));
  ASSERT_EQ(0, QuorKX_ModuleLink(p.depth, p.recon, LinkMode_Default));
  ASSERT_EQ(0, QuorKX_RegisterCallback(p.recon, CallbackType_SemanticProgress,
                                       reinterpret_cast<void*>(&onSemanticProgress)));
  ASSERT_EQ(0, QuorKX_RegisterCallback(p.recon, CallbackType_ReconstructionProgress,
                                       reinterpret_cast<void*>(&onProgress)));
  ASSERT_EQ(0, QuorKX_SetParameterBool(p.recon, ReconstructionParam_Segmentation, true));
  ASSERT_EQ(0, QuorKX_SetCommandBool(p.recon, ReconstructionCommand_Start, true));
  ASSERT_NE(g_source.load(), nullptr);
}

// Waits for `done`; one that is not done within `limit` is a deadlock of the library, whose threads can
// then be neither ended nor joined: the test binary ends there.
void waitOrDie(const std::function<bool()>& done, std::chrono::seconds limit, const std::string& what)
{
  if (testmodules::waitFor(done, limit)) return;
  ADD_FAILURE() << what << ": not done after " << limit.count() << " s, deadlocked";
  std::fflush(nullptr);
  std::_Exit(1);
}

// The host's pause button in the reconstruction's frame callback (command 1 on the module thread), its
// resume from the host's thread (command 0), six times, with semantic fusion on and frames flowing.
TEST(CommandsThroughTheHost, CommandOneInTheFrameCallbackThenCommandZeroSixTimes)
{
  const std::string work = fs::absolute("commands_host_pause").string();
  fs::remove_all(work);
  fs::create_directories(work);
  Pipeline p;
  ASSERT_NO_FATAL_FAILURE(startPipeline(work + "/", p));
  g_recon = p.recon;
  g_pausesSent = 0;
  ASSERT_EQ(0, QuorKX_RegisterCallback(p.recon, CallbackType_FrameData,
                                       reinterpret_cast<void*>(&pauseInTheFrameCallback)));
  Feeder feeder(g_source.load());
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    g_pauseArmed = true;
    waitOrDie([&] { return g_pausesSent.load() == round; }, std::chrono::seconds(120),
              "command 1 from the frame callback");
    EXPECT_EQ(0, g_pauseAnswer.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, QuorKX_SetCommandBool(p.recon, ReconstructionCommand_Start, true));
  }
  feeder.stop();
  // The bound is the teardown's with the reconstructor's release, as above.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(0, QuorKX_Stop());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 10.0);
  g_source.store(nullptr);
}

// The feed cut after a few frames (the depth module unlinked, as a host does when the headset's cameras
// pause): commands 5, 6 and 8 each end with what the host hears of them, and commands 1, 0 and QuorKX_Stop
// still work.
TEST(CommandsThroughTheHost, ExportsWhileNoFrameArrivesEndWithTheirOutcome)
{
  const std::string work = fs::absolute("commands_host_no_frames").string();
  fs::remove_all(work);
  fs::create_directories(work);
  {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.clear();
  }
  Pipeline p;
  ASSERT_NO_FATAL_FAILURE(startPipeline(work + "/", p));
  for (int k = 0; k < 10; ++k) {
    g_source.load()->publishFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(0, QuorKX_ChangeModuleLinkStatus(p.depth, p.recon, LinkMode_Unlink));
  for (const int command : {int(ReconstructionCommand_ExportBase), int(ReconstructionCommand_Export)}) {
    SCOPED_TRACE("command " + std::to_string(command));
    const size_t from = progressHeard();
    ASSERT_EQ(0, QuorKX_SetCommandString(p.recon, command, "room"));
    EXPECT_TRUE(testmodules::waitFor([&] { return roomExportEnd(from).first != 0; },
                                     std::chrono::milliseconds(120000)));
  }
  ASSERT_EQ(0, QuorKX_SetCommandString(p.recon, ReconstructionCommand_SemanticExport, "objects"));
  EXPECT_TRUE(testmodules::waitFor([] { return failureHeard() != 0 || exportDoneHeard(); },
                                   std::chrono::milliseconds(120000)));
  // Commands 1 and 0 run on the host's thread as ever; nothing waits for a frame.
  EXPECT_EQ(0, QuorKX_SetCommandBool(p.recon, ReconstructionCommand_Stop, true));
  EXPECT_EQ(0, QuorKX_SetCommandBool(p.recon, ReconstructionCommand_Start, true));
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(0, QuorKX_Stop());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 10.0);
  g_source.store(nullptr);
}

std::mutex g_roomMutex;
std::vector<std::pair<int, int>> g_room;

void onRoomProgress(int code, int value)
{
  std::lock_guard<std::mutex> lock(g_roomMutex);
  g_room.emplace_back(code, value);
}

// The ends of room exports heard since the last clear: (27, error), (26, 100), and (25, 100) where no
// collider pass follows.
std::vector<std::pair<int, int>> roomEnds()
{
  std::lock_guard<std::mutex> lock(g_roomMutex);
  std::vector<std::pair<int, int>> ends;
  for (const auto& e : g_room)
    if (e.first == ReconstructionProgress_ExportFailed || (e.first == ReconstructionProgress_Colliders && e.second == 100))
      ends.push_back(e);
  return ends;
}

std::map<std::string, std::string> filesIn(const std::string& folder)
{
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path(), std::ios::binary);
    files[it->path().filename().string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

// Whether the files of export "A" are whole: each OBJ has the faces its header names and ends with its
// line end, the MTL file names atlases that are there, and each PNG ends with its IEND chunk.
bool wholeExport(const std::map<std::string, std::string>& files, std::string* why)
{
  auto objWhole = [&](const std::string& name) {
    const auto it = files.find(name);
    if (it == files.end() || it->second.empty() || it->second.back() != '\n') return false;
    const size_t at = it->second.find("# Faces: ");
    if (at == std::string::npos) return false;
    const long faces = std::strtol(it->second.c_str() + at + 9, nullptr, 10);
    long lines = 0;
    for (size_t p = it->second.find("\nf "); p != std::string::npos; p = it->second.find("\nf ", p + 1)) ++lines;
    return faces > 0 && lines == faces;
  };
  for (const char* obj : {"A.obj", "A_cld.obj"})
    if (!objWhole(obj)) return (*why = std::string(obj) + " is not whole"), false;
  const auto mtl = files.find("A.mtl");
  if (mtl == files.end()) return (*why = "no A.mtl"), false;
  for (size_t p = mtl->second.find("map_Kd "); p != std::string::npos; p = mtl->second.find("map_Kd ", p + 1)) {
    const std::string png = mtl->second.substr(p + 7, mtl->second.find('\n', p) - p - 7);
    const auto it = files.find(png);
    if (it == files.end() || it->second.size() < 12 ||
        it->second.compare(it->second.size() - 12, 12, std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12)) != 0)
      return (*why = png + " is missing or not whole"), false;
  }
  for (const auto& f : files)
    if (f.first.find(".part") != std::string::npos || f.first.find(".earlier") != std::string::npos)
      return (*why = "left behind: " + f.first), false;
  return true;
}

size_t totalSize(const std::map<std::string, std::string>& files)
{
  size_t n = 0;
  for (const auto& f : files) n += f.second.size();
  return n;
}

// Commands 5 and 6 with the export root on a small disk of its own (a tmpfs the test mounts: root only,
// skipped otherwise). The first export of a name is whole; with the disk full before the export, and
// with it filling during the export, the host hears the write failure once, and every file of the name
// is the earlier export's, byte for byte, with no partial file left; once space is freed the next export
// is whole and heard as (26, 100) once.
TEST(RoomExportThroughTheHost, ADiskThatFillsUpNeverSpoilsTheExportBefore)
{
  const std::string work = fs::absolute("room_export_host").string();
  fs::remove_all(work);
  // A new export is written beside the one it replaces: the disk holds two sets once space is freed. How
  // large the wall's set is depends on the frames fused (0.6 to 2.6 MB seen).
  quortest::SmallDisk disk(work + "/disk", size_t(32) << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root)";
  ASSERT_EQ(0, QuorKX_Initial());
  int depth = -1, recon = -1;
  ASSERT_EQ(0, QuorKX_CreateModule(ModuleType_Depth, &depth));
  ASSERT_EQ(0, QuorKX_CreateModule(ModuleType_RigidReconstruction, &recon));
  ASSERT_EQ(0, QuorKX_SetParameterString(recon, ReconstructionParam_ExportRoot, (disk.Folder() + "/").c_str()));
  ASSERT_EQ(0, QuorKX_StartModule(depth));
  ASSERT_EQ(0, QuorKX_StartModule(recon));
  ASSERT_EQ(0, QuorKX_ModuleLink(depth, recon, LinkMode_Default));
  ASSERT_EQ(0, QuorKX_RegisterCallback(recon, CallbackType_ReconstructionProgress,
                                       reinterpret_cast<void*>(&onRoomProgress)));
  ASSERT_EQ(0, QuorKX_SetCommandBool(recon, ReconstructionCommand_Start, true));
  DepthLayoutSource* source = g_source.load();
  ASSERT_NE(source, nullptr);
  source->m_turned = true;
  // The modules are stopped however the test ends (a module thread left running outlives the test).
  struct StopAtEnd {
    ~StopAtEnd()
    {
      QuorKX_Stop();
      g_source.store(nullptr);
    }
  } stopAtEnd;
  const auto publishFor = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      source->publishFrame();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  };
  // Enough frames for the wall to be meshed.
  publishFor(std::chrono::milliseconds(1000));
  const std::string folder = disk.Folder() + "/Recons3DAsset";
  auto exportAndWait = [&](int command, const char* name) {
    {
      std::lock_guard<std::mutex> lock(g_roomMutex);
      g_room.clear();
    }
    EXPECT_EQ(0, QuorKX_SetCommandString(recon, command, name));
    // Frames keep the module stepping; the end is waited for, then a while more for a second end.
    EXPECT_TRUE(testmodules::waitFor(
        [&] {
          source->publishFrame();
          return !roomEnds().empty();
        },
        std::chrono::milliseconds(120000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return roomEnds();
  };
  using Ends = std::vector<std::pair<int, int>>;
  const Ends whole = {{ReconstructionProgress_Colliders, 100}};
  const Ends failed = {{ReconstructionProgress_ExportFailed, ModelExportError_WriteFailed}};

  for (int command : {ReconstructionCommand_ExportBase, ReconstructionCommand_Export}) {
    SCOPED_TRACE(command);
    disk.Free();
    fs::remove_all(folder);
    // The wall is meshed once enough frames are fused (on a loaded machine frames are dropped): until
    // then an export finds no surface. An export stops the reconstruction; command 0 starts it again.
    Ends first;
    for (int attempt = 1; attempt <= 10; ++attempt) {
      first = exportAndWait(command, "A");
      if (first != Ends{{ReconstructionProgress_ExportFailed, ModelExportError_NothingToWrite}}) break;
      // Command 0 starts the reconstruction again from an empty room: frames for longer each time.
      EXPECT_EQ(0, QuorKX_SetCommandBool(recon, ReconstructionCommand_Start, true));
      publishFor(std::chrono::milliseconds(1000 * attempt));
    }
    ASSERT_EQ(first, whole);
    const auto earlier = filesIn(folder);
    std::string why;
    ASSERT_TRUE(wholeExport(earlier, &why)) << why;
    const size_t setSize = totalSize(earlier);
    std::printf("command %d: %zu files, %zu bytes\n", command, earlier.size(), setSize);
    ASSERT_GT(disk.FreeBytes(), setSize + setSize / 4) << "the disk cannot hold a second set beside the first";
    // Full before the export, then filling during it (room for a fifth, a half, nine tenths of the set).
    for (size_t keep : {size_t(0), setSize / 5, setSize / 2, setSize * 9 / 10}) {
      SCOPED_TRACE(keep);
      ASSERT_TRUE(disk.Fill(keep));
      const Ends heard = exportAndWait(command, "A");
      EXPECT_EQ(heard, failed);
      EXPECT_EQ(filesIn(folder), earlier);
      std::printf("command %d, %zu bytes free: %zu ends heard, the first (%d, %d)\n", command, keep, heard.size(),
                  heard.empty() ? 0 : heard[0].first, heard.empty() ? 0 : heard[0].second);
    }
    disk.Free();
    EXPECT_EQ(exportAndWait(command, "A"), whole);
    // Whole again (the extraction's vertex order may differ from run to run, so not byte for byte).
    const auto again = filesIn(folder);
    EXPECT_TRUE(wholeExport(again, &why)) << why;
    EXPECT_EQ(again.size(), earlier.size());
  }
}

// Command 8 with the export root on a small disk of its own (a tmpfs: root only, skipped otherwise), a
// segmenter that calls every pixel wall behind the reconstruction module: the first export writes the
// wall; with the disk full before the export, and filling during it, the host hears
// (50, SemanticExportError_WriteFailed) once and the earlier objects are all there as they were; once
// space is freed the next export is heard as (49, 100) once and writes them again.
TEST(SemanticExportThroughTheHost, ADiskThatFillsUpKeepsTheObjectsOfTheExportBefore)
{
  const std::string work = fs::absolute("semantic_export_disk").string();
  fs::remove_all(work);
  quortest::SmallDisk disk(work + "/disk", size_t(4) << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root)";
  ASSERT_EQ(0, QuorKX_Initial());
  int depth = -1, recon = -1, segmenter = -1;
  ASSERT_EQ(0, QuorKX_CreateModule(ModuleType_Depth, &depth));
  ASSERT_EQ(0, QuorKX_CreateModule(ModuleType_RigidReconstruction, &recon));
  ASSERT_EQ(0, QuorKX_CreateModule(ModuleType_AIVision, &segmenter));
  ASSERT_EQ(0, QuorKX_SetParameterString(recon, ReconstructionParam_ExportRoot, (disk.Folder() + "/").c_str()));
  int32_t limits[SemanticInstance_Count] = {0, 2, 0, 0, 0, 0};
  ASSERT_EQ(0, QuorKX_SetParameterNativePtr(recon, ReconstructionParam_SemanticInstanceLimits, limits));
  ASSERT_EQ(0, QuorKX_StartModule(depth));
  ASSERT_EQ(0, QuorKX_StartModule(recon));
  ASSERT_EQ(0, QuorKX_StartModule(segmenter));
  ASSERT_EQ(0, QuorKX_ModuleLink(depth, recon, LinkMode_Default));
  ASSERT_EQ(0, QuorKX_ModuleLink(recon, segmenter, LinkMode_Default));
  ASSERT_EQ(0, QuorKX_RegisterCallback(recon, CallbackType_SemanticProgress,
                                       reinterpret_cast<void*>(&onSemanticProgress)));
  ASSERT_EQ(0, QuorKX_SetParameterBool(recon, ReconstructionParam_Segmentation, true));
  ASSERT_EQ(0, QuorKX_SetCommandBool(recon, ReconstructionCommand_Start, true));
  DepthLayoutSource* source = g_source.load();
  ASSERT_NE(source, nullptr);
  source->m_turned = true;
  struct StopAtEnd {
    ~StopAtEnd()
    {
      QuorKX_Stop();
      g_source.store(nullptr);
    }
  } stopAtEnd;
  for (int i = 0; i < 40; ++i) {
    source->publishFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const std::string folder = disk.Folder() + "/Recons3DAsset/objects";
  // The ends heard: (49, 100) or (50, error).
  auto exportAndWait = [&] {
    {
      std::lock_guard<std::mutex> lock(g_eventsMutex);
      g_events.clear();
    }
    EXPECT_EQ(0, QuorKX_SetCommandString(recon, ReconstructionCommand_SemanticExport, "objects"));
    EXPECT_TRUE(testmodules::waitFor(
        [&] {
          source->publishFrame();
          return failureHeard() != 0 || exportDoneHeard();
        },
        std::chrono::milliseconds(120000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<std::pair<int, int>> ends;
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    for (const auto& e : g_events)
      if (e.first == SemanticProgress_Failed || (e.first == SemanticProgress_ObjectExport && e.second == 100))
        ends.push_back(e);
    return ends;
  };
  using Ends = std::vector<std::pair<int, int>>;
  // The fusion labels the wall over some keyframes: until it has, an export finds no object. How many it
  // takes depends on how many frames the steps kept up with (fewer on a loaded machine, under the
  // sanitizers): asked again until a time limit rather than a count.
  Ends first;
  const auto labelling = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - labelling < std::chrono::seconds(240)) {
    first = exportAndWait();
    if (first != Ends{{SemanticProgress_Failed, SemanticExportError_NoneFound}}) break;
    for (int i = 0; i < 20; ++i) {
      source->publishFrame();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  ASSERT_EQ(first, (Ends{{SemanticProgress_ObjectExport, 100}}));
  const auto earlier = filesIn(folder);
  ASSERT_TRUE(earlier.count("Wall_0.obj") && earlier.count("Wall_0.xml") && earlier.count("Wall_0_cld.obj"));
  const size_t setSize = totalSize(earlier);
  std::printf("command 8: %zu files, %zu bytes\n", earlier.size(), setSize);
  for (size_t keep : {size_t(0), setSize / 3, setSize * 3 / 4}) {
    SCOPED_TRACE(keep);
    ASSERT_TRUE(disk.Fill(keep));
    const Ends heard = exportAndWait();
    EXPECT_EQ(heard, (Ends{{SemanticProgress_Failed, SemanticExportError_WriteFailed}}));
    EXPECT_EQ(filesIn(folder), earlier);
    std::printf("command 8, %zu bytes free: %zu ends heard, the first (%d, %d)\n", keep, heard.size(),
                heard.empty() ? 0 : heard[0].first, heard.empty() ? 0 : heard[0].second);
  }
  disk.Free();
  EXPECT_EQ(exportAndWait(), (Ends{{SemanticProgress_ObjectExport, 100}}));
  const auto again = filesIn(folder);
  EXPECT_EQ(again.size(), earlier.size());
  for (const auto& f : again) EXPECT_TRUE(earlier.count(f.first)) << f.first;
}

}  // namespace
