// The reconstruction module driven step by step from the test thread: a source module of the tests' own
// publishes frames in the depth module's layout, and the reconstructor is the recording stand-in of
// FakeReconstructor.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeReconstructor.h"
#include "HostileFiles.h"

#include "QuorKX_API.h"
#include "ReconstructionProgress.h"
#include "RigidReconstructionModule.h"
#include "TessaroLog.h"
#include "d3d11.h"
#include "quorcore/FileRead.h"
#include "quorkx/ExternalCommandModule.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

namespace {

// Publishes frames laid out as the depth module's: colour window, depth, pose in element 4 (column by
// column). A smaller colour block gives a foreign layout.
class DepthSource : public Observer {
public:
  explicit DepthSource(int32_t colourBytes = 640 * 480 * 4) : m_colourBytes(colourBytes)
  {
    m_name = "Depth";
    m_outputSubject = new SubjectType(*this, m_name);
    setLifecycleFlags(kFlagConstructed);
  }
  void receive(Subject*) override {}
  int receiveRaw(const unsigned char*, float*) override { return 0; }
  int initial() override { return 0; }
  int start() override { return createOutputDescriptors() ? 0 : -1; }
  int release() override { return 0; }
  void process() override {}
  int GetParameterDoubleArray(int, double*) override { return -1; }
  int GetParameterDouble(int, double*) override { return -1; }
  int GetParameterString(int, void*) override { return -1; }
  int GetParameterFloatArray(int, void*) override { return -1; }
  int GetParameterFloat(int, float*) override { return -1; }
  int GetParameterInt(int, int*) override { return -1; }
  int GetParameterBool(int, bool*) override { return -1; }
  int SetParameterDoubleArray(int, const double*) override { return -1; }
  int SetParameterDouble(int, double) override { return -1; }
  int SetParameterString(int, const char*) override { return -1; }
  int SetParameterFloatArray(int, const float*) override { return -1; }
  int SetParameterFloat(int, float) override { return -1; }
  int SetParameterInt(int, int) override { return -1; }
  int SetParameterBool(int, bool) override { return -1; }
  void mainf() override {}
  int threadEnd() override { return 0; }
  bool createOutputDescriptors() override
  {
    OutputElement e[15];
    for (uint16_t i = 0; i < 15; ++i) e[i] = {MakeElementCode(kElementScalar, i), 4};
    e[0].size = m_colourBytes;
    e[1].size = 640 * 480 * 4;
    e[4].size = 64;
    return registerOutputElements(e, 15);
  }
  // Frame k: colour byte i = (i + k) mod 256, depth 100 + k (centimetres), pose element i = i + k.
  FrameHandle publish(uint32_t k)
  {
    if (!acquireOutputFrame()) return -1;
    auto* colour = static_cast<uint8_t*>(outputElement(0));
    for (int32_t i = 0; i < m_colourBytes; ++i) colour[i] = uint8_t(i + k);
    auto* depth = static_cast<float*>(outputElement(1));
    for (int i = 0; i < 640 * 480; ++i) depth[i] = 100.0f + k;
    auto* pose = static_cast<float*>(outputElement(4));
    for (int i = 0; i < 16; ++i) pose[i] = float(i + k);
    const FrameHandle handle = m_writeHandle;
    return publishOutputFrame() ? handle : -1;
  }

private:
  int32_t m_colourBytes;
};

TessaroLogSystem* makeLog(const std::string& name)
{
  Tessaro_Log::KXIEventHandler* handler = Tessaro_Log::CreateHandlerManager()->CreateHandler(name);
  handler->SetEnabled(true);
  handler->SetLevel(10);
  handler->EnableStdOut(false);
  handler->EnableTextOut(false);
  return new TessaroLogSystem(handler);
}

int countLines(const std::vector<std::string>& lines, const std::string& text)
{
  return int(std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

bool hasCall(const std::vector<std::string>& calls, const std::string& call)
{
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// What the reconstructor's default handler logged (information events).
// Written by the module's threads too: read once they have ended.
std::vector<std::string> g_logged;
std::mutex g_loggedMutex;
void onLogged(const EventData* e)
{
  std::lock_guard<std::mutex> lock(g_loggedMutex);
  g_logged.push_back(e->message);
}

std::vector<std::pair<int, int>> g_progress;
void onProgress(int code, int value) { g_progress.emplace_back(code, value); }

class ReconstructionModuleTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    fakerecon::Reset();
    Tessaro_Log::SetMemoryCapture(true);
    Tessaro_Log::TakeCapturedLines();
    g_logged.clear();
    g_progress.clear();
    m_module = std::make_unique<RigidReconstructionModule>();
    m_module->m_moduleType = 5;
    m_module->m_log = makeLog("ENGINE_RIGID_RECONSTRUCTION_0");
    m_module->reconstructor()->GetEventHandlerManager()->GetDefaultHandler()->AddCallback(0, "TEST",
                                                                                          &onLogged);
    m_commands = std::make_unique<ExternalCommandModule>();
  }

  void TearDown() override
  {
    if (m_source) m_module->unlink(m_source->outputSubject());
    m_module.reset();
    m_source.reset();
    m_commands.reset();
    FrameBufferPool::DestroyInstance();
    Tessaro_Log::SetMemoryCapture(false);
  }

  void Start(std::unique_ptr<DepthSource> source = std::make_unique<DepthSource>())
  {
    m_source = std::move(source);
    ASSERT_EQ(m_source->start(), 0);
    m_module->link(m_source->outputSubject());
    m_module->link(&m_commands->commandSubject());
    ASSERT_EQ(m_module->initial(), 0);
    ASSERT_EQ(m_module->start(), 0);
    fakerecon::TakeCalls();
  }

  // One depth frame through the module; the frame it published, or -1.
  FrameHandle Frame(uint32_t k)
  {
    const FrameHandle before = m_module->dataSubject()->currentFrame();
    if (m_source->publish(k) < 0) return -1;
    m_module->process();
    const FrameHandle after = m_module->dataSubject()->currentFrame();
    return after != before ? after : -1;
  }

  // Started with semantic fusion asked for (bool 40): the registration follows at the next step, and the
  // listener hears the semantic progress.
  void StartWithSemanticFusion(void (*listener)(int, int))
  {
    Start();
    RigidReconstructionModule::SetSemanticProgressCallback(reinterpret_cast<void*>(listener));
    fakerecon::Get().semanticFusion = true;
    EXPECT_EQ(0, m_module->SetParameterBool(40, true));
  }

  int Bool(int id, bool v) { return m_commands->commandSubject().SetCommandBool(id, v); }
  int Int(int id, int v) { return m_commands->commandSubject().SetCommandInt(id, v); }
  int Text(int id, const char* v) { return m_commands->commandSubject().SetCommandString(id, v); }

  std::unique_ptr<RigidReconstructionModule> m_module;
  std::unique_ptr<DepthSource> m_source;
  std::unique_ptr<ExternalCommandModule> m_commands;
};

template <class T>
T elementValue(FrameHandle frame, uint16_t index)
{
  T v{};
  if (const void* p = FrameBufferPool::Instance()->GetElementPointer(frame, index))
    std::memcpy(&v, p, sizeof v);
  return v;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

TEST_F(ReconstructionModuleTest, ParametersOfTheReconstructorAreForwardedWithTheirTypeTag)
{
  struct Case {
    const char* what;
    std::function<int()> call;
    std::string expectedCall;  // empty: the reconstructor is not asked
    int result;
  };
  bool b = false;
  int i = 0;
  float f = 0;
  const Case cases[] = {
      {"bool 10", [&] { return m_module->SetParameterBool(10, true); }, "SetParameter 10 1 1", 0},
      {"bool 43", [&] { return m_module->SetParameterBool(43, false); }, "SetParameter 43 0 1", 0},
      {"bool 17 (labels of the dataset)",
       [&] { return m_module->SetParameterBool(ReconstructionParam_SemanticLabelFromExternalSrc, true); },
       "SetParameter 17 1 1", 0},
      {"bool 19 (evaluation dump)",
       [&] { return m_module->SetParameterBool(ReconstructionParam_SemanticSaveDebugDumpToFile, true); },
       "SetParameter 19 1 1", 0},
      {"int 16", [&] { return m_module->SetParameterInt(16, 50); }, "SetParameter 16 50 2", 0},
      {"float 0", [&] { return m_module->SetParameterFloat(0, 0.02f); }, "SetParameter 0 0.020000 4", 0},
      {"get bool 20", [&] { return m_module->GetParameterBool(20, &b); }, "GetParameter 20 1", 0},
      {"get int 5", [&] { return m_module->GetParameterInt(5, &i); }, "GetParameter 5 2", 0},
      {"get float 6", [&] { return m_module->GetParameterFloat(6, &f); }, "GetParameter 6 4", 0},
      {"int 43 is not the reconstructor's", [&] { return m_module->SetParameterInt(43, 1); }, "", 1003},
      {"float 25", [&] { return m_module->SetParameterFloat(25, 1.0f); }, "", 1003},
      {"bool 25", [&] { return m_module->SetParameterBool(25, true); }, "", 1003},
      {"string 5", [&] { return m_module->SetParameterString(5, "x"); }, "", 1003},
      {"float array 30", [&] { return m_module->SetParameterFloatArray(30, &f); }, "", 1003},
      {"native 7", [&] { return m_module->SetParameterNativePtr(7, nullptr); }, "", 1013},
      {"double", [&] { return m_module->SetParameterDouble(0, 1.0); }, "", -1},
      {"string getter",
       [&] {
         char s[8];
         return m_module->GetParameterString(36, s);
       },
       "", 1003},
  };
  for (const Case& c : cases) {
    fakerecon::TakeCalls();
    EXPECT_EQ(c.result, c.call()) << c.what;
    const auto calls = fakerecon::TakeCalls();
    if (c.expectedCall.empty())
      EXPECT_TRUE(calls.empty()) << c.what;
    else
      EXPECT_EQ(std::vector<std::string>{c.expectedCall}, calls) << c.what;
  }
  EXPECT_TRUE(b);
  EXPECT_EQ(7, i);
  EXPECT_EQ(0.5f, f);
  // A setting the reconstructor refuses gives -1.
  fakerecon::Get().parameterResult = false;
  EXPECT_EQ(-1, m_module->SetParameterInt(2, 1));
  EXPECT_EQ(-1, m_module->GetParameterFloat(0, &f));
}

TEST_F(ReconstructionModuleTest, OwnParametersAndTheirReconstructorCalls)
{
  struct Case {
    const char* what;
    std::function<int()> set;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"ray-cast view",
       [&] { return m_module->SetParameterBool(32, false); },
       {"SetLiveRaycastViewEnable 0"}},
      {"point cloud", [&] { return m_module->SetParameterBool(33, true); }, {"SetLivePointCloudEnable 1"}},
      {"adaptive mesh",
       [&] { return m_module->SetParameterBool(34, true); },
       {"SetLiveAdaptiveMeshEnable 1"}},
      {"sectors", [&] { return m_module->SetParameterBool(38, true); }, {"SetSectorEnable 1"}},
      {"colliders", [&] { return m_module->SetParameterBool(35, true); }, {}},
      {"interval", [&] { return m_module->SetParameterInt(37, 300); }, {"SetLiveExtractionInterval 300"}},
      {"quality", [&] { return m_module->SetParameterInt(22, 4); }, {"ApplyConfigPreset 4"}},
      {"int 40", [&] { return m_module->SetParameterInt(40, 9); }, {}},
      {"pacing rate", [&] { return m_module->SetParameterInt(1002, 0); }, {}},
      {"export collider", [&] { return m_module->SetParameterBool(23, false); }, {}},
      {"export textured", [&] { return m_module->SetParameterBool(24, false); }, {}},
  };
  for (const Case& c : cases) {
    fakerecon::TakeCalls();
    EXPECT_EQ(0, c.set()) << c.what;
    EXPECT_EQ(c.calls, fakerecon::TakeCalls()) << c.what;
  }
  bool b = true;
  int i = 0;
  EXPECT_EQ(0, m_module->GetParameterBool(32, &b));
  EXPECT_FALSE(b);
  EXPECT_EQ(0, m_module->GetParameterBool(34, &b));
  EXPECT_TRUE(b);
  EXPECT_EQ(0, m_module->GetParameterBool(23, &b));
  EXPECT_FALSE(b);
  EXPECT_EQ(0, m_module->GetParameterInt(22, &i));
  EXPECT_EQ(4, i);
  EXPECT_EQ(0, m_module->GetParameterInt(37, &i));
  EXPECT_EQ(300, i);
  EXPECT_EQ(1003, m_module->GetParameterBool(35, &b));  // set only
  // The scene colliders' kind: 0 convex, 1 box, nothing else.
  EXPECT_EQ(0, m_module->GetParameterInt(35, &i));
  EXPECT_EQ(0, i);
  EXPECT_EQ(0, m_module->SetParameterInt(35, 1));
  EXPECT_EQ(-1, m_module->SetParameterInt(35, 2));
  EXPECT_EQ(0, m_module->GetParameterInt(35, &i));
  EXPECT_EQ(1, i);
  EXPECT_EQ(30, m_module->m_targetFrameRate.load());  // below 1 gives 30
  // A preset the reconstructor does not have, or a frame source, is refused at once: nothing reaches
  // the reconstructor and the value in force stays.
  fakerecon::TakeCalls();
  for (int preset : {-1, 6, 9}) {
    EXPECT_EQ(KXResult_ValueRefused, m_module->SetParameterInt(22, preset)) << preset;
    EXPECT_EQ(0, m_module->GetParameterInt(22, &i));
    EXPECT_EQ(4, i) << preset;
  }
  for (int source : {-1, 2, 7})
    EXPECT_EQ(KXResult_ValueRefused, m_module->SetParameterInt(2, source)) << source;
  // Sizes the reconstructor divides by: none of 0 or less, none not finite.
  for (int id : {0, 1, 11, 12, 15})
    for (float size : {0.0f, -0.01f, NAN, INFINITY})
      EXPECT_EQ(KXResult_ValueRefused, m_module->SetParameterFloat(id, size)) << id << " " << size;
  EXPECT_TRUE(fakerecon::TakeCalls().empty());
  EXPECT_EQ(0, m_module->SetParameterInt(2, 1));
  // A preset the reconstructor refuses gives -1, and the quality is still stored.
  fakerecon::Get().presetResult = false;
  EXPECT_EQ(-1, m_module->SetParameterInt(22, 2));
  EXPECT_EQ(0, m_module->GetParameterInt(22, &i));
  EXPECT_EQ(2, i);

  // The 16 floats of the external pose go to the reconstructor as they stand (a quarter turn about z and
  // a step).
  const float pose[16] = {0, -1, 0, 1.5f, 1, 0, 0, -2, 0, 0, 1, 3, 0, 0, 0, 1};
  EXPECT_EQ(0, m_module->SetParameterFloatArray(31, pose));
  EXPECT_EQ(0, std::memcmp(pose, fakerecon::Get().lastPose, 64));
  // A pose no camera has is refused with a warning and reaches nobody.
  Tessaro_Log::TakeCapturedLines();
  const std::pair<int, float> bad[] = {{3, NAN}, {7, INFINITY}, {11, 5e3f}, {0, 4.0f}, {15, 0.0f}};
  for (const auto& [index, value] : bad) {
    float b[16];
    std::memcpy(b, pose, sizeof b);
    b[index] = value;
    EXPECT_EQ(-1, m_module->SetParameterFloatArray(31, b)) << index;
    EXPECT_EQ(0, std::memcmp(pose, fakerecon::Get().lastPose, 64)) << index;
  }
  EXPECT_EQ(5, countLines(Tessaro_Log::TakeCapturedLines(), "external pose refused"));

  // Instance limits: 24 bytes in and out through the caller's buffer.
  int32_t limits[6] = {1, 1, 1, 5, 5, 5}, back[6] = {};
  EXPECT_EQ(0, m_module->SetParameterNativePtr(42, limits));
  EXPECT_EQ(0, m_module->GetParameterNativePtr(42, reinterpret_cast<void**>(back)));
  EXPECT_EQ(0, std::memcmp(limits, back, 24));
}

TEST_F(ReconstructionModuleTest, ConfigurationFileIsPassedOnAtTheInitialStep)
{
  {
    FILE* f = std::fopen("recon_config.txt", "w");
    std::fputs("dataSource = 1\nnumDatasetFrame = 40\ndatasetPath = /data/room\nquality = 1\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(-1, m_module->SetParameterString(21, "no_such_file.txt"));
  // Special and oversized files are refused whole: nothing of them is taken.
  for (quortest::HostileKind kind : quortest::AllHostileKinds()) {
    ASSERT_TRUE(quortest::MakeHostile("hostile_config.txt", kind, Quor::kSettingsTextLimit, "quality = 0\n"))
        << quortest::HostileName(kind);
    EXPECT_EQ(-1, m_module->SetParameterString(21, "hostile_config.txt")) << quortest::HostileName(kind);
    int unchanged = -1;
    EXPECT_EQ(0, m_module->GetParameterInt(22, &unchanged));
    EXPECT_EQ(3, unchanged) << quortest::HostileName(kind);
  }
  std::remove("hostile_config.txt");
  std::remove("hostile_config.txt.fifo");
  // Values that do not convert whole, or name no source or preset of the reconstructor, refuse the file
  // with its line in the module's log; the settings in force stay.
  struct Refused {
    std::string text;
    const char* line;
  };
  const Refused refused[] = {
      {"quality = 1e400\n", "line 1: quality = 1e400 refused"},
      {"dataSource = 0\nquality = 2   x\n", "line 2: quality = 2   x refused"},
      {std::string("quality = 2\0 5\n", 15), "line 1: quality = 2\\0 5 refused"},
      {"datasetPath = /data\nnumDatasetFrame = -1\n", "line 2: numDatasetFrame = -1 refused"},
      {"dataSource = -1\n", "line 1: dataSource = -1 refused"},
      {"quality = 1\ndataSource = 7\n", "line 2: dataSource = 7 refused"},
      {"dataSource = 2\n", "line 1: dataSource = 2 refused"},
      {"quality = 6\n", "line 1: quality = 6 refused"},
      {"quality = x\n", "line 1: quality = x refused"},
  };
  for (const Refused& r : refused) {
    {
      std::ofstream f("recon_refused.txt", std::ios::binary);
      f << r.text;
    }
    Tessaro_Log::TakeCapturedLines();
    EXPECT_EQ(-1, m_module->SetParameterString(21, "recon_refused.txt")) << r.line;
    EXPECT_EQ(1, countLines(Tessaro_Log::TakeCapturedLines(), std::string("recon_refused.txt ") + r.line))
        << r.line;
    int unchanged = -1;
    EXPECT_EQ(0, m_module->GetParameterInt(22, &unchanged));
    EXPECT_EQ(3, unchanged) << r.line;
  }
  std::remove("recon_refused.txt");
  EXPECT_EQ(0, m_module->SetParameterString(21, "recon_config.txt"));
  int quality = 0;
  EXPECT_EQ(0, m_module->GetParameterInt(22, &quality));
  EXPECT_EQ(1, quality);
  // Loading stores the quality and applies no preset.
  EXPECT_FALSE(hasCall(fakerecon::TakeCalls(), "ApplyConfigPreset 1"));
  m_module->initial();
  EXPECT_EQ((std::vector<std::string>{"ApplyConfigPreset 0", "SetParameter 2 1 3", "SetParameter 5 40 3",
                                      "SetParameter 3 /data/room 5", "SetParameter 4 .png 5", "Init"}),
            fakerecon::TakeCalls());
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(ReconstructionModuleTest, LifecycleDrivesTheReconstructor)
{
  EXPECT_EQ(Observer::kFlagConstructed, m_module->lifecycleFlags());
  Start();
  EXPECT_EQ(17, m_module->m_elementCount);
  const uint32_t sizes[17] = {4,   64,  4,      4,      80000000, 4,       10000000, 4,      4,
                              800, 800, 600000, 400000, 4,        4000000, 4000000,  4000000};
  for (uint16_t k = 0; k < 17; ++k) EXPECT_EQ(int32_t(sizes[k]), *m_module->m_elementList[k].size) << k;
  EXPECT_EQ(m_module->m_elementList[1].code, MakeElementCode(kElementFloatData, 1));
  ASSERT_TRUE(quorkx::AddProgressCallback(&onProgress));
  m_module->threadEnd();
  EXPECT_EQ(std::vector<std::string>{"Stop"}, fakerecon::TakeCalls());
  m_module->release();
  EXPECT_FALSE(fakerecon::Exists());
  EXPECT_EQ(0, quorkx::ProgressCallbackCount());
  EXPECT_TRUE(m_module->lifecycleFlags() & Observer::kFlagReleased);
}

// ---------------------------------------------------------------------------------------------------
// Frames

TEST_F(ReconstructionModuleTest, FramesWaitUntilCommandZeroStartsTheReconstruction)
{
  Start();
  fakerecon::Get().liveVertices = 10;
  EXPECT_EQ(-1, Frame(0));  // stopped: queued, not processed
  EXPECT_TRUE(fakerecon::TakeCalls().empty());
  EXPECT_EQ(0, Bool(0, true));
  EXPECT_EQ((std::vector<std::string>{"Reset", "Start"}), fakerecon::TakeCalls());
  EXPECT_EQ(RigidReconstructionModule::kRunning, m_module->runState());
  // Command 0 while running only logs.
  EXPECT_EQ(0, Bool(0, true));
  EXPECT_TRUE(fakerecon::TakeCalls().empty());
  EXPECT_EQ(2, std::count(g_logged.begin(), g_logged.end(), "CMD: Start Process"));

  fakerecon::Get().frameCount = 1;
  const FrameHandle frame = Frame(3);
  ASSERT_GE(frame, 0);
  EXPECT_EQ((std::vector<std::string>{"SetInputDataRGBA", "SetExternalCameraPose", "RunTrackingProcess",
                                      "GetLiveRaycastView"}),
            fakerecon::TakeCalls());
  // Colour and depth of the depth frame moved by one pixel left and up (pixel (c, r) is the frame's
  // (c + 1, r + 1): the window's principal point (321, 241) comes to the centre), depth scale 0.01, the
  // pose transposed. The last column and row have no source: no depth there.
  EXPECT_EQ(0.01f, fakerecon::Get().lastDepthScale);
  EXPECT_EQ(103.0f, fakerecon::Get().lastDepth[1234]);
  EXPECT_EQ(uint8_t(4 * (2 * 640 + 611) + 3), fakerecon::Get().lastColour[4 * (1 * 640 + 610)]);
  EXPECT_EQ(0.0f, fakerecon::Get().lastDepth[639]);
  EXPECT_EQ(0.0f, fakerecon::Get().lastDepth[479 * 640 + 5]);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(float(4 * c + r + 3), fakerecon::Get().lastPose[4 * r + c]);
  EXPECT_EQ(1, elementValue<int32_t>(frame, 0));
  EXPECT_EQ(105.0f, elementValue<float>(frame, 1) + 5.0f);
  EXPECT_EQ(10u, elementValue<uint32_t>(frame, 2));
  EXPECT_EQ(16, elementValue<int32_t>(frame, 3));
  EXPECT_EQ(0, elementValue<int32_t>(frame, 13));  // the ray-cast view has no sectors

  // Command 1 stops: the next frame is not processed.
  EXPECT_EQ(0, Bool(1, true));
  EXPECT_EQ(std::vector<std::string>{"Stop"}, fakerecon::TakeCalls());
  EXPECT_EQ(-1, Frame(4));
  EXPECT_TRUE(fakerecon::TakeCalls().empty());
}

TEST_F(ReconstructionModuleTest, LiveOutputSelectionAndPublishing)
{
  Start();
  Bool(0, true);
  struct Case {
    const char* what;
    bool raycast, adaptive, pointCloud, liveSwitch, liveResult;
    unsigned vertices;
    std::string getter;  // empty: none asked
    bool published;
    int sectors = 2;
  };
  const Case cases[] = {
      {"ray-cast view", true, false, false, true, true, 5, "GetLiveRaycastView", true},
      {"adaptive mesh", false, true, false, true, true, 5, "GetLiveAdaptiveMesh", true},
      {"point cloud", false, false, true, true, true, 5, "GetLivePointCloud", true},
      {"nothing new", false, true, false, true, false, 5, "GetLiveAdaptiveMesh", false},
      {"empty", false, false, true, true, true, 0, "GetLivePointCloud", false, 0},
      {"live extraction off", true, false, false, false, true, 5, "", false},
      // Sectors extracted again to nothing come as sectors without vertices.
      {"adaptive mesh, emptied sectors only", false, true, false, true, true, 0, "GetLiveAdaptiveMesh", true},
      {"point cloud, emptied sectors only", false, false, true, true, true, 0, "GetLivePointCloud", true},
      {"adaptive mesh, empty", false, true, false, true, true, 0, "GetLiveAdaptiveMesh", false, 0},
  };
  for (const Case& c : cases) {
    m_module->SetParameterBool(32, c.raycast);
    m_module->SetParameterBool(34, c.adaptive);
    m_module->SetParameterBool(33, c.pointCloud);
    Bool(3, c.liveSwitch);
    fakerecon::Get().liveResult = c.liveResult;
    fakerecon::Get().liveVertices = c.vertices;
    fakerecon::Get().liveIndices = 6;
    fakerecon::Get().liveSectors = c.sectors;
    fakerecon::TakeCalls();
    const FrameHandle frame = Frame(1);
    const auto calls = fakerecon::TakeCalls();
    EXPECT_EQ(c.published, frame >= 0) << c.what;
    EXPECT_EQ(!c.getter.empty(), hasCall(calls, c.getter.empty() ? "GetLive" : c.getter)) << c.what;
    if (c.getter.empty()) {
      for (const std::string& call : calls) EXPECT_EQ(std::string::npos, call.find("GetLive")) << c.what;
    }
    if (frame >= 0 && !c.raycast) {
      EXPECT_EQ(c.sectors, elementValue<int32_t>(frame, 13)) << c.what;
    }
  }
  // Command 3 switches the three outputs off, and on again as the parameters have them.
  m_module->SetParameterBool(32, false);
  m_module->SetParameterBool(34, true);
  m_module->SetParameterBool(33, false);
  fakerecon::TakeCalls();
  Bool(3, false);
  EXPECT_EQ((std::vector<std::string>{"SetLivePointCloudEnable 0", "SetLiveAdaptiveMeshEnable 0",
                                      "SetLiveRaycastViewEnable 0"}),
            fakerecon::TakeCalls());
  Bool(3, true);
  EXPECT_EQ((std::vector<std::string>{"SetLivePointCloudEnable 0", "SetLiveAdaptiveMeshEnable 1",
                                      "SetLiveRaycastViewEnable 0"}),
            fakerecon::TakeCalls());
  Int(4, 2);
  EXPECT_EQ(std::vector<std::string>{"SetLivePointCloudMode 2"}, fakerecon::TakeCalls());
}

TEST_F(ReconstructionModuleTest, StatusLineEveryFiftyFramesWhileTheFrameLogIsOn)
{
  Start();
  Bool(0, true);
  fakerecon::Get().liveResult = false;  // the line comes whether or not the frame is published
  for (int count : {0, 1, 49, 50, 100}) {
    fakerecon::Get().frameCount = count;
    Frame(1);
  }
  Bool(2, false);
  fakerecon::Get().frameCount = 150;
  Frame(1);
  std::vector<std::string> status;
  for (const std::string& l : g_logged)
    if (l.rfind("Frame:", 0) == 0) status.push_back(l);
  EXPECT_EQ((std::vector<std::string>{"Frame:0, FPS:30.000000, #Vert:0, Stride:0, #Idx:0",
                                      "Frame:50, FPS:30.000000, #Vert:0, Stride:0, #Idx:0",
                                      "Frame:100, FPS:30.000000, #Vert:0, Stride:0, #Idx:0"}),
            status);
}

TEST_F(ReconstructionModuleTest, ForeignLayoutIsDroppedUnread)
{
  Start(std::make_unique<DepthSource>(1000));
  Bool(0, true);
  fakerecon::TakeCalls();
  EXPECT_EQ(-1, Frame(0));
  EXPECT_TRUE(fakerecon::TakeCalls().empty());
  EXPECT_EQ(1, countLines(Tessaro_Log::TakeCapturedLines(), "not the depth frame layout"));
}

// ---------------------------------------------------------------------------------------------------
// Export

TEST_F(ReconstructionModuleTest, ExportCommandsRunAtTheModulesNextStep)
{
  Start();
  struct Case {
    int command;
    const char* name;
    int system;
  };
  for (const Case& c : {Case{5, "QuorPro", 0}, Case{6, "QuorPro", 2}}) {
    Bool(0, true);
    fakerecon::TakeCalls();
    ASSERT_EQ(0, Text(c.command, c.name));
    EXPECT_EQ(RigidReconstructionModule::kStopped, m_module->runState());
    EXPECT_EQ(c.system, m_module->exportCoordinateSystem());
    EXPECT_TRUE(fakerecon::TakeCalls().empty());  // nothing before the module's next step
    Frame(0);
    EXPECT_EQ(std::vector<std::string>{"ExportModel ./Recons3DAsset/QuorPro " + std::to_string(c.system) +
                                       " 11111"},
              fakerecon::TakeCalls());
    EXPECT_FALSE(m_module->exportRequested());
  }
  EXPECT_EQ(2, std::count(g_logged.begin(), g_logged.end(), "CMD: Export to ./Recons3DAsset/QuorPro"));

  // The two switches of the configuration reach the export; the root is the host's.
  m_module->SetParameterBool(24, false);
  m_module->SetParameterBool(23, false);
  m_module->SetParameterString(36, "/tmp/scans/");
  Text(6, "room");
  Frame(0);
  EXPECT_EQ(std::vector<std::string>{"ExportModel /tmp/scans/Recons3DAsset/room 2 00011"},
            fakerecon::TakeCalls());
}

TEST_F(ReconstructionModuleTest, ExportNamesLeavingTheFolderAreRefused)
{
  Start();
  RigidReconstructionModule::AddProgressCallback(reinterpret_cast<void*>(&onProgress));
  for (const char* name : {"../../etc/evil", "/tmp/abs", "a/b", ".."}) {
    Tessaro_Log::TakeCapturedLines();
    g_progress.clear();
    Text(6, name);
    Frame(0);
    EXPECT_TRUE(fakerecon::TakeCalls().empty()) << name;
    EXPECT_EQ(1, countLines(Tessaro_Log::TakeCapturedLines(), "export refused")) << name;
    // The host hears it as well.
    EXPECT_EQ(g_progress, (std::vector<std::pair<int, int>>{
                              {ReconstructionProgress_ExportFailed, ModelExportError_Refused}}))
        << name;
  }
  m_module->SetParameterString(36, "./x/../../");
  Text(6, "fine");
  Frame(0);
  EXPECT_TRUE(fakerecon::TakeCalls().empty());
}

TEST_F(ReconstructionModuleTest, DatasetEndExportsOnceAndStops)
{
  Start();
  quorkx::AddProgressCallback(&onProgress);
  Bool(0, true);
  fakerecon::Get().trackingResult = 2;
  fakerecon::Get().liveVertices = 10;
  fakerecon::TakeCalls();
  EXPECT_EQ(-1, Frame(0));  // not published
  const auto calls = fakerecon::TakeCalls();
  EXPECT_TRUE(hasCall(calls, "ExportModel ./Recons3DAsset/AutoExport 1 11111"));
  EXPECT_EQ(RigidReconstructionModule::kStopped, m_module->runState());
  // The export's progress on "Status" reached the host's callback as (code, value).
  EXPECT_EQ((std::vector<std::pair<int, int>>{{25, 50}, {25, 100}}), g_progress);
  // No further frame is processed, even after the result is read again.
  Frame(1);
  EXPECT_TRUE(fakerecon::TakeCalls().empty());
  quorkx::ClearProgressCallbacks();
}

// ---------------------------------------------------------------------------------------------------
// Render event

TEST_F(ReconstructionModuleTest, RenderEventCopiesThePublishedGeometryIntoTheHostBuffers)
{
  Start();
  ID3D11Device* device = nullptr;
  ASSERT_EQ(S_OK, D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                    D3D11_SDK_VERSION, &device, nullptr, nullptr));
  auto make = [&](UINT bytes, UINT bind) {
    D3D11_BUFFER_DESC desc{bytes, D3D11_USAGE_DYNAMIC, bind, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer* b = nullptr;
    EXPECT_EQ(S_OK, device->CreateBuffer(&desc, nullptr, &b));
    return b;
  };
  // A vertex buffer for 8 vertices only.
  ID3D11Buffer* vertices = make(8 * 16, D3D11_BIND_VERTEX_BUFFER);
  ID3D11Buffer* indices = make(195000 * 2, D3D11_BIND_INDEX_BUFFER);
  m_module->m_graphicsDevice.store(device);
  EXPECT_EQ(0, m_module->SetParameterNativePtr(99, vertices));
  EXPECT_EQ(0, m_module->SetParameterNativePtr(100, indices));
  void* back = nullptr;
  EXPECT_EQ(0, m_module->GetParameterNativePtr(99, &back));
  EXPECT_EQ(vertices, back);

  m_module->renderEvent(0);  // nothing published yet: nothing to do
  Bool(0, true);
  m_module->SetParameterBool(32, false);
  m_module->SetParameterBool(34, true);
  fakerecon::Get().liveVertices = 20;
  fakerecon::Get().liveIndices = 30;
  ASSERT_GE(Frame(0), 0);
  Tessaro_Log::TakeCapturedLines();
  m_module->renderEvent(0);
  // The vertex buffer took the 8 vertices it holds and the host heard how much it needs.
  EXPECT_EQ(1, countLines(Tessaro_Log::TakeCapturedLines(), "320 bytes needed"));
  D3D11_BUFFER_DESC desc{8 * 16, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
  ID3D11Buffer* staging = nullptr;
  ASSERT_EQ(S_OK, device->CreateBuffer(&desc, nullptr, &staging));
  ID3D11DeviceContext* context = nullptr;
  device->GetImmediateContext(&context);
  context->CopyResource(staging, vertices);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(S_OK, context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(float(k), static_cast<const float*>(mapped.pData)[4 * k]);
  context->Unmap(staging, 0);
  // The flag is cleared: a second event copies nothing and reports nothing.
  m_module->renderEvent(0);
  EXPECT_EQ(0, countLines(Tessaro_Log::TakeCapturedLines(), "bytes needed"));
  context->Release();
  staging->Release();
  m_module->SetParameterNativePtr(99, nullptr);
  m_module->SetParameterNativePtr(100, nullptr);
  m_module->m_graphicsDevice.store(nullptr);
  vertices->Release();
  indices->Release();
  device->Release();
}

// ---------------------------------------------------------------------------------------------------
// Commands and progress listeners

TEST_F(ReconstructionModuleTest, OtherCommandsOnlyLog)
{
  Start();
  fakerecon::TakeCalls();
  Bool(7, true);
  EXPECT_EQ(1, std::count(g_logged.begin(), g_logged.end(),
                          "CMD: Exporting scene objects as right-handed coordinate is yet to be supported"));
  Int(42, 1);
  EXPECT_EQ(0, m_commands->commandSubject().SetCommandFloat3(9, 1, 2, 3));
  EXPECT_TRUE(fakerecon::TakeCalls().empty());
}

TEST_F(ReconstructionModuleTest, SemanticExportWithARegistrationThatTheReconstructorRefusesExportsNothing)
{
  Start();
  Bool(0, true);
  Text(8, "objects");
  EXPECT_EQ(2, m_module->exportCoordinateSystem());
  EXPECT_EQ(1, std::count(g_logged.begin(), g_logged.end(),
                          "CMD: Export semantic info to ./Recons3DAsset/objects"));
  Frame(0);
  EXPECT_FALSE(hasCall(fakerecon::TakeCalls(), "ExportSceneObjectAttributes"));
  // Registration asked for: the stand-in creates no "SemanticFusionProgress" handler, so the
  // registration is not done and the export never starts.
  EXPECT_EQ(0, m_module->SetParameterBool(40, true));
  Frame(1);
  const auto calls = fakerecon::TakeCalls();
  EXPECT_TRUE(hasCall(calls, "RegisterSemanticSegmentationCallback"));
  EXPECT_FALSE(hasCall(calls, "ExportSceneObjectAttributes"));
  bool registered = true;
  EXPECT_EQ(0, m_module->GetParameterBool(40, &registered));
  EXPECT_FALSE(registered);
}

}  // namespace

namespace {

std::mutex g_semanticMutex;
std::vector<std::pair<int, int>> g_semantic;
void onSemantic(int stage, int percent)
{
  std::lock_guard<std::mutex> lock(g_semanticMutex);
  g_semantic.emplace_back(stage, percent);
}
std::vector<std::pair<int, int>> takeSemantic()
{
  std::lock_guard<std::mutex> lock(g_semanticMutex);
  std::vector<std::pair<int, int>> events;
  events.swap(g_semantic);
  return events;
}

using Status = QuorStaticReconstructionLib::SceneObjectExportStatus;

Status statusOf(int code, const char* message)
{
  Status s;
  s.code = code;
  s.message = message;
  return s;
}

TEST_F(ReconstructionModuleTest, EveryOutcomeOfTheSemanticExportReachesTheHost)
{
  Start();
  RigidReconstructionModule::SetSemanticProgressCallback(reinterpret_cast<void*>(&onSemantic));
  Bool(0, true);
  takeSemantic();
  // Semantic scene understanding off: the host hears so at the next step, and nothing is exported.
  Text(8, "objects");
  Frame(0);
  EXPECT_EQ(takeSemantic(), (std::vector<std::pair<int, int>>{{50, SemanticExportError_SegmentationOff}}));
  EXPECT_FALSE(hasCall(fakerecon::TakeCalls(), "ExportSceneObjectAttributes"));
  EXPECT_EQ(1, countLines(Tessaro_Log::TakeCapturedLines(), "semantic scene understanding is off"));
  Frame(1);  // the request is gone
  EXPECT_TRUE(takeSemantic().empty());

  fakerecon::Get().semanticFusion = true;
  EXPECT_EQ(0, m_module->SetParameterBool(40, true));
  struct Case {
    const char* what;
    const char* name;
    Status status;  // the reconstructor's answer
    bool exported;  // the reconstructor was asked
    std::pair<int, int> last;
    const char* logged;  // in the module's error, or null for none
  };
  const Case cases[] = {
      {"exported", "objects", statusOf(0, ""), true, {49, 100}, nullptr},
      {"name refused by the module",
       "a/b",
       statusOf(0, ""),
       false,
       {50, SemanticExportError_FolderRefused},
       "export refused"},
      {"fusion off",
       "objects",
       statusOf(1, "semantic fusion is not enabled"),
       true,
       {50, SemanticExportError_FusionOff},
       "semantic fusion is not enabled"},
      {"no volume",
       "objects",
       statusOf(2, "no volume"),
       true,
       {50, SemanticExportError_NoVolume},
       "no volume"},
      {"folder refused by the reconstructor",
       "objects",
       statusOf(3, "climbs out"),
       true,
       {50, SemanticExportError_FolderRefused},
       "climbs out"},
      {"a file not written",
       "objects",
       statusOf(4, "cannot write Wall_0.obj"),
       true,
       {50, SemanticExportError_WriteFailed},
       "cannot write Wall_0.obj"},
      {"nothing found",
       "objects",
       statusOf(5, "no object was found"),
       true,
       {50, SemanticExportError_NoneFound},
       "no object was found"},
      {"an exception",
       "objects",
       statusOf(6, "bad_alloc"),
       true,
       {50, SemanticExportError_Failed},
       "bad_alloc"},
  };
  uint32_t k = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakerecon::Get().sceneExportStatus = c.status;
    Text(8, c.name);
    Tessaro_Log::TakeCapturedLines();
    fakerecon::TakeCalls();
    Frame(k++);
    const auto events = takeSemantic();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), std::make_pair(48, 0));
    EXPECT_EQ(events.back(), c.last);
    // One end only: a failed export never reports (49, 100).
    EXPECT_EQ(1, std::count_if(events.begin(), events.end(), [](const std::pair<int, int>& e) {
                return e.first == 50 || e == std::make_pair(49, 100);
              }));
    EXPECT_EQ(c.exported, hasCall(fakerecon::TakeCalls(), "ExportSceneObjectAttributes"));
    const auto lines = Tessaro_Log::TakeCapturedLines();
    if (c.logged) {
      EXPECT_EQ(1, countLines(lines, "semantic export failed")) << c.logged;
      EXPECT_EQ(1, countLines(lines, c.logged));
    } else {
      EXPECT_EQ(0, countLines(lines, "semantic export failed"));
    }
  }
  // The host's limits by label id, in the reconstructor's table.
  EXPECT_EQ(fakerecon::Get().lastSceneExportPath, "./Recons3DAsset/objects");
  EXPECT_EQ(fakerecon::Get().lastSceneExportLimits.size(), 16u);
}

TEST_F(ReconstructionModuleTest, AStalledSemanticExportIsGivenUpAndAwaitedBeforeTheReconstructorGoes)
{
  StartWithSemanticFusion(&onSemantic);
  Frame(0);
  bool registered = false;
  EXPECT_EQ(0, m_module->GetParameterBool(40, &registered));
  ASSERT_TRUE(registered);
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, go = false, reconstructorAtEnd = false;
  fakerecon::Get().duringSceneExport = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
    reconstructorAtEnd = fakerecon::Exists();
  };
  // Longer than the module's own pause of 500 ms before the export, which is no stall.
  m_module->setSemanticExportStallLimit(std::chrono::milliseconds(1000));
  takeSemantic();
  Text(8, "objects");
  Frame(1);  // returns although the export still runs
  const auto events = takeSemantic();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), std::make_pair(50, int(SemanticExportError_TimedOut)));
  // A second request while the first still runs fails at once instead of waiting for it.
  Text(8, "again");
  Frame(2);
  const auto again = takeSemantic();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back(), std::make_pair(50, int(SemanticExportError_Failed)));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
    go = true;
  }
  changed.notify_all();
  // Released while the worker may still be inside the reconstructor: it is awaited first.
  m_module->release();
  EXPECT_TRUE(reconstructorAtEnd);
  EXPECT_FALSE(fakerecon::Exists());
}

// On its own thread, as the interface runs it: after an export that failed without a word of progress
// from the reconstructor, the module thread ends within a second of the host's stop.
TEST_F(ReconstructionModuleTest, TheModuleThreadEndsWithinASecondOfAFailedExport)
{
  Start();
  RigidReconstructionModule::SetSemanticProgressCallback(reinterpret_cast<void*>(&onSemantic));
  fakerecon::Get().semanticFusion = true;
  struct Case {
    const char* what;
    bool segmentation;
    int code;  // the reconstructor's answer
    int heard;
  };
  const Case cases[] = {
      {"semantic scene understanding off", false, 0, SemanticExportError_SegmentationOff},
      {"no volume", true, QuorStaticReconstructionLib::SceneObjectsNoVolume, SemanticExportError_NoVolume},
  };
  uint32_t k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, m_module->SetParameterBool(40, c.segmentation));
    fakerecon::Get().sceneExportStatus = statusOf(c.code, "refused");
    takeSemantic();
    std::thread thread;
    m_module->startThread(thread);
    Text(8, "objects");
    auto heard = [&] {
      for (const auto& e : takeSemantic())
        if (e.first == 50) return e.second;
      return 0;
    };
    int error = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (error == 0 && std::chrono::steady_clock::now() < end) {
      m_source->publish(k++);
      error = heard();
      if (error == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(error, c.heard);
    const auto stopping = std::chrono::steady_clock::now();
    m_module->m_running.store(false);
    m_module->notifyDataReady();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
  }
}


// The end events of the host's semantic progress: (49, 100) and every (50, error).
std::vector<std::pair<int, int>> endsOf(const std::vector<std::pair<int, int>>& events)
{
  std::vector<std::pair<int, int>> ends;
  for (const auto& e : events)
    if (e.first == 50 || e == std::make_pair(49, 100)) ends.push_back(e);
  return ends;
}

// A scene-object export as the engine runs it: a progress event on "SemanticFusionProgress" every
// `period` for `steps` steps (the percent climbing to 95), the cancel check asked before each step.
struct ScriptedExport {
  int steps = 60;
  std::chrono::milliseconds period{100};
  std::atomic<int> stepsRun{0};
  std::atomic<bool> cancelled{false};

  Status operator()(IEventHandlerManager* events, const QuorStaticReconstructionLib::CancelCheck& cancel)
  {
    IEventHandler* progress = events->GetHandler("SemanticFusionProgress");
    for (int k = 0; k < steps; ++k) {
      if (cancel && cancel()) {
        cancelled.store(true);
        return statusOf(QuorStaticReconstructionLib::SceneObjectsCancelled, "cancelled");
      }
      if (progress) progress->Info(49, std::to_string(5 + 90 * k / std::max(1, steps - 1)), 2);
      stepsRun.fetch_add(1);
      std::this_thread::sleep_for(period);
    }
    if (progress) progress->Info(49, "100", 2);
    return statusOf(0, "");
  }
};

// On the module's own thread, stopped as QuorKX_Stop stops it, at several delays after command 8 while
// the export (6 s) runs: the thread ends within 2 s, the export is cancelled, and the host hears exactly
// one end, "stopped", before the thread has ended.
TEST_F(ReconstructionModuleTest, AStopDuringTheSceneObjectExportEndsItSoonWithOneOutcome)
{
  StartWithSemanticFusion(&onSemantic);
  IEventHandlerManager* events = m_module->reconstructor()->GetEventHandlerManager();
  uint32_t k = 0;
  for (const int delayMs : {0, 50, 500, 2000}) {
    SCOPED_TRACE("stopped " + std::to_string(delayMs) + " ms after command 8");
    auto script = std::make_shared<ScriptedExport>();
    fakerecon::Get().sceneExport = [script, events](const QuorStaticReconstructionLib::CancelCheck& cancel) {
      return (*script)(events, cancel);
    };
    std::thread thread;
    m_module->startThread(thread);
    m_source->publish(k++);  // the registration
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    takeSemantic();
    Text(8, "objects");
    m_source->publish(k++);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const auto stopping = std::chrono::steady_clock::now();
    m_module->m_running.store(false);
    m_module->notifyDataReady();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_EQ(endsOf(takeSemantic()), (std::vector<std::pair<int, int>>{{50, SemanticExportError_Stopped}}));
    EXPECT_LT(script->stepsRun.load(), script->steps);
    if (delayMs >= 2000) {
      EXPECT_TRUE(script->cancelled.load());
    }
  }
}

TEST_F(ReconstructionModuleTest, EverySceneObjectRequestIsRunOrRefusedAndHeard)
{
  StartWithSemanticFusion(&onSemantic);
  Frame(0);
  takeSemantic();
  // Two back to back, both before the module takes the first up: one runs, the other is refused.
  Text(8, "objects");
  Text(8, "objects");
  fakerecon::TakeCalls();
  Frame(1);
  EXPECT_EQ(1, countLines(fakerecon::TakeCalls(), "ExportSceneObjectAttributes"));
  auto ends = endsOf(takeSemantic());
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::pair<int, int>>{{49, 100}, {50, SemanticExportError_Failed}}));
  // One sent while the export runs is refused too; the export's own end is heard after it.
  fakerecon::Get().duringSceneExport = [this] { Text(8, "again"); };
  Text(8, "objects");
  Frame(2);
  EXPECT_EQ(endsOf(takeSemantic()),
            (std::vector<std::pair<int, int>>{{50, SemanticExportError_Failed}, {49, 100}}));
  Frame(3);
  EXPECT_TRUE(takeSemantic().empty());
}

// The stall is judged on the events the fusion and the export send: the flush ends at (48, 100), after
// which the pair the host hears stays there, yet the export's own (49, 5 ... 95) keep it alive.
TEST_F(ReconstructionModuleTest, AnExportThatKeepsReportingIsNeverTimedOut)
{
  StartWithSemanticFusion(&onSemantic);
  Frame(0);
  IEventHandlerManager* events = m_module->reconstructor()->GetEventHandlerManager();
  fakerecon::Get().duringFlush = [events] {
    for (const char* percent : {"0", "50", "100"})
      events->GetHandler("SemanticFusionProgress")->Info(48, percent, 2);
  };
  auto script = std::make_shared<ScriptedExport>();
  script->steps = 19;  // 1.9 s, almost four times the limit
  fakerecon::Get().sceneExport = [script, events](const QuorStaticReconstructionLib::CancelCheck& cancel) {
    return (*script)(events, cancel);
  };
  m_module->setSemanticExportStallLimit(std::chrono::milliseconds(500));
  takeSemantic();
  Text(8, "objects");
  Frame(1);
  const auto heard = takeSemantic();
  EXPECT_EQ(endsOf(heard), (std::vector<std::pair<int, int>>{{49, 100}}));
  EXPECT_EQ(script->stepsRun.load(), 19);
  EXPECT_TRUE(std::find(heard.begin(), heard.end(), std::make_pair(48, 100)) != heard.end());
}

// A flush that waits for a segmenter that does not return counts toward the stall limit: the host hears
// the time-out on time, and the export never runs after it.
TEST_F(ReconstructionModuleTest, AFlushThatNeverEndsIsTimedOutAndNothingIsExportedAfter)
{
  StartWithSemanticFusion(&onSemantic);
  Frame(0);
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  fakerecon::Get().duringFlush = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
  };
  m_module->setSemanticExportStallLimit(std::chrono::milliseconds(500));
  takeSemantic();
  fakerecon::TakeCalls();
  Text(8, "objects");
  const auto asked = std::chrono::steady_clock::now();
  Frame(1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(endsOf(takeSemantic()), (std::vector<std::pair<int, int>>{{50, SemanticExportError_TimedOut}}));
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  released.notify_all();
  m_module->release();  // awaits the worker, which ends without exporting
  EXPECT_FALSE(hasCall(fakerecon::TakeCalls(), "ExportSceneObjectAttributes"));
  EXPECT_TRUE(takeSemantic().empty());
}

// Holds the module thread in its frame callback until the test lets it go.
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
bool g_holding = false, g_held = false;
void holdInTheCallback(int)
{
  std::unique_lock<std::mutex> lock(g_holdMutex);
  g_held = true;
  g_holdChanged.notify_all();
  g_holdChanged.wait(lock, [] { return !g_holding; });
}

// A room export asked for just before the host stops, and not yet run: the host hears that it was
// stopped, and nothing is exported after.
TEST_F(ReconstructionModuleTest, ARoomExportNotRunBeforeTheStopIsHeardAsStopped)
{
  Start();
  RigidReconstructionModule::AddProgressCallback(reinterpret_cast<void*>(&onProgress));
  g_progress.clear();
  // The module thread is busy with a frame (held in the host's callback) while the export is asked for
  // and the host stops: it never gets to the export.
  Bool(0, true);
  fakerecon::Get().liveVertices = 3;
  g_holding = true;
  g_held = false;
  ASSERT_EQ(0, m_module->dataSubject()->addCallback(&holdInTheCallback));
  std::thread thread;
  m_module->startThread(thread);
  m_source->publish(0);
  {
    std::unique_lock<std::mutex> lock(g_holdMutex);
    ASSERT_TRUE(g_holdChanged.wait_for(lock, std::chrono::seconds(30), [] { return g_held; }));
  }
  Text(6, "room");
  m_module->m_running.store(false);
  m_module->notifyDataReady();
  {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holding = false;
  }
  g_holdChanged.notify_all();
  thread.join();
  m_module->dataSubject()->removeCallback(&holdInTheCallback);
  EXPECT_EQ(g_progress,
            (std::vector<std::pair<int, int>>{{ReconstructionProgress_ExportFailed, ModelExportError_Stopped}}));
  EXPECT_FALSE(hasCall(fakerecon::TakeCalls(), "ExportModel ./Recons3DAsset/room 2 11111"));
  EXPECT_EQ(0, fakerecon::Get().exports);
}

// ---------------------------------------------------------------------------------------------------
// Commands whatever the frames do

// Runs `step` on a thread of its own. One that has not ended within a minute is deadlocked: the test
// binary ends there, since its threads can be neither ended nor joined.
void runOrDie(const std::function<void()>& step, const std::string& what)
{
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread thread([step, done] {
    step();
    done->set_value();
  });
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << ": not ended after 60 s, deadlocked";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  thread.join();
}

// The command module the frame callbacks below send to, and what they were answered.
ExternalCommandModule* g_callbackCommands = nullptr;
std::atomic<int> g_callbackAnswer{-100};
std::atomic<int> g_callbackCommandsSent{0};
void stopFromTheCallback(int)
{
  g_callbackAnswer = g_callbackCommands->commandSubject().SetCommandBool(ReconstructionCommand_Stop, true);
  g_callbackCommandsSent.fetch_add(1);
}
void exportOnceFromTheCallback(int)
{
  if (g_callbackCommandsSent.load() > 0) return;
  g_callbackAnswer = g_callbackCommands->commandSubject().SetCommandString(ReconstructionCommand_Export, "cb");
  g_callbackCommandsSent.fetch_add(1);
}

// Thread-safe record of the host's progress callback (type 1), written by the module thread.
std::mutex g_heardMutex;
std::vector<std::pair<int, int>> g_heard;
void onProgressHeard(int code, int value)
{
  std::lock_guard<std::mutex> lock(g_heardMutex);
  g_heard.emplace_back(code, value);
}
std::vector<std::pair<int, int>> takeHeard()
{
  std::lock_guard<std::mutex> lock(g_heardMutex);
  std::vector<std::pair<int, int>> events;
  events.swap(g_heard);
  return events;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit)
{
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The host's pause button in the module's frame callback: command 1 from the module thread itself, while
// Stop waits for a fusion job in flight, whose keyframe goes out through the module's data subject. Then
// command 0 from the host's thread, six times over.
TEST_F(ReconstructionModuleTest, CommandOneFromTheFrameCallbackWhileAFusionJobHandsOnItsKeyframe)
{
  StartWithSemanticFusion(&onSemantic);
  fakerecon::Get().liveVertices = 3;
  Bool(0, true);
  ASSERT_GE(Frame(0), 0);  // the registration
  {
    std::lock_guard<std::mutex> lock(fakerecon::Get().mutex);
    ASSERT_TRUE(bool(fakerecon::Get().segmentation));
    fakerecon::Get().fusionJobInStop = true;
  }
  g_callbackCommands = m_commands.get();
  g_callbackCommandsSent = 0;
  ASSERT_EQ(0, m_module->dataSubject()->addCallback(&stopFromTheCallback));
  for (uint32_t round = 1; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(0, Bool(ReconstructionCommand_Start, true));
    ASSERT_EQ(RigidReconstructionModule::kRunning, m_module->runState());
    FrameHandle published = -1;
    runOrDie([&] { published = Frame(round); }, "a frame whose callback sends command 1");
    EXPECT_GE(published, 0);
    EXPECT_EQ(int(round), g_callbackCommandsSent.load());
    EXPECT_EQ(0, g_callbackAnswer.load());
    EXPECT_EQ(RigidReconstructionModule::kStopped, m_module->runState());
  }
  m_module->dataSubject()->removeCallback(&stopFromTheCallback);
  std::lock_guard<std::mutex> lock(fakerecon::Get().mutex);
  EXPECT_EQ(6, fakerecon::Get().fusionJobsDone);
  fakerecon::Get().fusionJobInStop = false;
}

// No frame reaches the module (the feed is cut): every export is carried out by the module thread all
// the same, and its end is heard; commands 1 and 0 work, and the thread ends at once when stopped.
TEST_F(ReconstructionModuleTest, ExportsAskedWhileNoFrameArrivesRunAndAreHeard)
{
  Start();
  RigidReconstructionModule::AddProgressCallback(reinterpret_cast<void*>(&onProgressHeard));
  RigidReconstructionModule::SetSemanticProgressCallback(reinterpret_cast<void*>(&onSemantic));
  fakerecon::Get().semanticFusion = true;
  takeHeard();
  takeSemantic();
  struct Case {
    const char* what;
    int command;
    bool segmentation;  // bool parameter 40 before the command
    std::string call;   // the reconstructor call the export makes
    std::pair<int, int> end;  // what the host hears last
    bool semanticEnd;   // on the semantic progress callback (type 2), else on type 1
  };
  const Case cases[] = {
      {"command 5", 5, false, "ExportModel ./Recons3DAsset/room 0 11111", {25, 100}, false},
      {"command 6", 6, false, "ExportModel ./Recons3DAsset/room 2 11111", {25, 100}, false},
      {"command 8 without semantic fusion: refused", 8, false, "", {50, SemanticExportError_SegmentationOff},
       true},
      {"command 8", 8, true, "ExportSceneObjectAttributes", {49, 100}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.segmentation) {
      ASSERT_EQ(0, m_module->SetParameterBool(ReconstructionParam_Segmentation, true));
    }
    fakerecon::TakeCalls();
    std::thread thread;
    m_module->startThread(thread);
    ASSERT_EQ(0, Text(c.command, "room"));
    std::pair<int, int> last{0, 0};
    const bool heard = waitUntil(
        [&] {
          for (const auto& e : c.semanticEnd ? takeSemantic() : takeHeard()) last = e;
          return last == c.end;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(heard) << "last heard (" << last.first << ", " << last.second << ")";
    if (!c.call.empty()) {
      EXPECT_TRUE(hasCall(fakerecon::TakeCalls(), c.call));
    }
    // Commands 1 and 0 are carried out on the sender's thread as ever.
    EXPECT_EQ(0, Bool(ReconstructionCommand_Stop, true));
    EXPECT_EQ(RigidReconstructionModule::kStopped, m_module->runState());
    EXPECT_EQ(0, Bool(ReconstructionCommand_Start, true));
    EXPECT_EQ(RigidReconstructionModule::kRunning, m_module->runState());
    const auto stopping = std::chrono::steady_clock::now();
    m_module->m_running.store(false);
    m_module->notifyDataReady();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  }
  EXPECT_EQ(m_source->outputSubject()->observers().size(), 1u);  // linked all along, silent
}

// An export asked from inside the frame callback comes while the module thread is processing that frame;
// no other frame follows. It still runs, at the thread's next pass.
TEST_F(ReconstructionModuleTest, AnExportAskedWhileTheModuleProcessesItsLastFrameRuns)
{
  Start();
  Bool(0, true);
  fakerecon::Get().liveVertices = 3;
  g_callbackCommands = m_commands.get();
  g_callbackCommandsSent = 0;
  ASSERT_EQ(0, m_module->dataSubject()->addCallback(&exportOnceFromTheCallback));
  std::thread thread;
  m_module->startThread(thread);
  m_source->publish(0);
  const bool exported = waitUntil(
      [] {
        std::lock_guard<std::mutex> lock(fakerecon::Get().mutex);
        return fakerecon::Get().exports == 1;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(exported);
  EXPECT_EQ(0, g_callbackAnswer.load());
  m_module->m_running.store(false);
  m_module->notifyDataReady();
  thread.join();
  m_module->dataSubject()->removeCallback(&exportOnceFromTheCallback);
  EXPECT_EQ("./Recons3DAsset/cb", fakerecon::Get().lastExportPath);
}

}  // namespace
