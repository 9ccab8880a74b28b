// Command 8 as a host meets it: through the exported QuorKX_* functions, on the reconstruction module with
// the real reconstructor, fed by a source module of the test's own in the depth module's layout (handed
// to the interface through its test-only module hook). Every export that cannot write its objects ends
// with a failure on the host's semantic progress callback (type 2), and the modules stop after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
    return publishOutputFrame();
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

}  // namespace
