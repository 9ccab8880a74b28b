// The reconstructor through its exported interface: factory, lifecycle and results, the sizing of the
// volume, the accessors, and the per-frame driver in both tracking modes on a synthetic box room whose
// depth is rendered exactly (live input with known poses), plus the faults the driver must survive.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CUDARayCastSDF.h"
#include "DatasetFixture.h"
#include "DatasetReader.h"
#include "GlobalAppState.h"
#include "LivingRoomDataset.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "SyntheticRoom.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"

namespace {

using Quor::Matrix4x4;

// ---- every event of the engine's log, in order

struct Event {
  int type;
  unsigned code;
  std::string message;
};
std::mutex g_eventsMutex;
std::vector<Event> g_events;

void Record(const EventData* e)
{
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  g_events.push_back({e->type, e->code, e->message});
}

bool Logged(int type, unsigned code, const std::string& text)
{
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  for (const Event& e : g_events)
    if (e.type == type && e.code == code && e.message == text) return true;
  return false;
}

int CountLogged(int type, unsigned code)
{
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  int n = 0;
  for (const Event& e : g_events) n += (e.type == type && e.code == code) ? 1 : 0;
  return n;
}

// A fresh engine whose log is recorded; released at the end of the test.
class EngineTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    QuorStaticReconstructionLib::ReleaseReconstructorInstance();
    lib = QuorStaticReconstructionLib::CreateReconstructorInstance();
    engine = static_cast<ReconstructionEngine*>(lib);
    IEventHandler* log = lib->GetEventHandlerManager()->GetDefaultHandler();
    log->EnableStdOut(false);
    for (int level = 0; level < 3; ++level)
      log->AddCallback(level, "0recorder", Record);  // before the handler's raising callback
    // A smaller block pool than the default sizing: the room's visible surfaces need a few thousand
    // blocks, and a test should not allocate gigabytes.
    Quor::GlobalAppState::GetInstance().s_reconsBufferSizeRatio = 0.1f;
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.clear();
  }
  void TearDown() override { QuorStaticReconstructionLib::ReleaseReconstructorInstance(); }

  void SetUInt(int id, unsigned v) { ASSERT_TRUE(lib->SetParameter(id, &v, 3)); }
  void SetFloat(int id, float v) { ASSERT_TRUE(lib->SetParameter(id, &v, 4)); }
  void SetString(int id, const std::string& v)
  {
    std::string copy = v;
    ASSERT_TRUE(lib->SetParameter(id, &copy, 5));
  }

  // A live source of the synthetic room: 640 x 480, focal length 525 at the image centre.
  void InitLive(int preset)
  {
    lib->ApplyConfigPreset(preset);
    SetUInt(2, 0);
    SetFloat(8, 525.f);
    ASSERT_TRUE(lib->Init());
  }

  static CudaCameraParams Camera()
  {
    CudaCameraParams c = tracktest::Camera640();
    c.mx = 320.f;
    c.my = 240.f;
    c.m_depthMin = 0.1f;
    c.m_depthMax = 10.f;
    return c;
  }

  // Depth in metres of the room seen from the pose (0 where nothing is seen); keepEvery > 1 keeps only
  // every n-th row of depth, so that the frame has little valid depth.
  static std::vector<float> RoomDepth(const Matrix4x4& pose, int keepEvery = 1)
  {
    const std::vector<float4> p = tracktest::RenderPoints(tracktest::BoxRoom(), pose, Camera());
    std::vector<float> d(p.size(), 0.f);
    for (size_t i = 0; i < p.size(); ++i) {
      const int row = static_cast<int>(i / 640);
      if (std::isfinite(p[i].z) && p[i].x != -INFINITY && row % keepEvery == 0) d[i] = p[i].z;
    }
    return d;
  }

  // One live frame of the room: grey colour, the given depth.
  int Frame(const std::vector<float>& depth)
  {
    static const std::vector<uint32_t> grey(640 * 480, 0xff808080u);
    lib->SetInputDataRGBA(grey.data(), depth.data(), 1.0f);
    return lib->RunTrackingProcess();
  }

  // Mean absolute difference (mm) between the z of the engine's last ray cast and the depth, over
  // pixels valid in both, and the share of the depth's valid pixels that the ray cast hit.
  void RayCastError(const std::vector<float>& depth, double& maeMm, double& hitShare)
  {
    Quor::gpu::DeviceBuffer<float4> target(640 * 480);
    float4* ptr = target.data();
    ASSERT_TRUE(lib->GetRayCastWorldPos_Device(&ptr));
    std::vector<float4> host(640 * 480);
    ASSERT_EQ(
        Quor::gpu::Memcpy(host.data(), ptr, host.size() * sizeof(float4), Quor::gpu::MemcpyDeviceToHost),
        Quor::gpu::cudaSuccess);
    double sum = 0;
    size_t n = 0, valid = 0;
    for (size_t i = 0; i < host.size(); ++i) {
      if (depth[i] <= 0.f) continue;
      ++valid;
      if (!std::isfinite(host[i].z) || host[i].z <= 0.f) continue;
      sum += std::fabs(host[i].z - depth[i]);
      ++n;
    }
    maeMm = n ? 1000.0 * sum / n : 1e9;
    hitShare = valid ? static_cast<double>(n) / valid : 0.0;
  }

  QuorStaticReconstructionLib* lib = nullptr;
  ReconstructionEngine* engine = nullptr;
};

// A camera at (x, 0, 0.5) in the room looking along +z, turned by `yaw` degrees about y.
Matrix4x4 RoomPose(double x, double yaw = 0.0)
{
  return tracktest::RigidTransform(yaw, 0, 1, 0, x, 0.0, 0.5);
}

bool IsFinite(const Matrix4x4& m)
{
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(m[i])) return false;
  return true;
}

double TranslationError(const Matrix4x4& a, const Matrix4x4& b)
{
  double degrees, metres;
  tracktest::PoseError(a, b, degrees, metres);
  return metres;
}

// ---- factory

TEST_F(EngineTest, FactoryHandsOutOneInstanceAndAReleasedOneStartsFromDefaults)
{
  EXPECT_EQ(QuorStaticReconstructionLib::CreateReconstructorInstance(), lib);
  float voxel = 0.02f;
  ASSERT_TRUE(lib->SetParameter(0, &voxel, 4));
  QuorStaticReconstructionLib::ReleaseReconstructorInstance();
  QuorStaticReconstructionLib::ReleaseReconstructorInstance();  // nothing left to release: no effect
  lib = QuorStaticReconstructionLib::CreateReconstructorInstance();
  ASSERT_NE(lib, nullptr);
  float read = 0.f;
  ASSERT_TRUE(lib->GetParameter(0, &read, 4));
  EXPECT_FLOAT_EQ(read, 0.01f);
  EXPECT_TRUE(lib->IsAvailable());
}

// ---- lifecycle and results

TEST_F(EngineTest, StoppedEngineAnswersThreeWithItsText)
{
  Matrix4x4 untouched = Matrix4x4::Identity();
  untouched(0, 3) = 7.f;
  Matrix4x4 pose = untouched;
  EXPECT_FALSE(lib->GetCameraPose(pose));
  EXPECT_EQ(pose(0, 3), 7.f);
  float4* target = nullptr;
  EXPECT_FALSE(lib->GetRayCastWorldPos_Device(&target));

  // Before Init, even after Start: there is no pipeline to run a frame on.
  EXPECT_EQ(lib->RunTrackingProcess(), 3);
  lib->Start();
  EXPECT_EQ(lib->RunTrackingProcess(), 3);
  EXPECT_TRUE(Logged(0, 0, "Engine is Stopped : Stop() is called or Start() is not called, return"));

  // Init ends in Reset: frames run before Start. After Stop the frame given stays unread.
  InitLive(1);
  EXPECT_EQ(Frame(RoomDepth(RoomPose(0))), 0);
  lib->Stop();
  const std::vector<float> d = RoomDepth(RoomPose(0.01));
  EXPECT_EQ(Frame(d), 3);
  EXPECT_EQ(lib->GetFrameCount(), 1);
  lib->Start();
  EXPECT_EQ(lib->RunTrackingProcess(), 0);  // the frame handed in before Stop
  EXPECT_EQ(lib->GetFrameCount(), 2);
  EXPECT_TRUE(lib->HasNewTrackingResult());
  EXPECT_FALSE(lib->HasNewTrackingResult());
}

TEST_F(EngineTest, DatasetEndsWithFinishDatasetUntilReset)
{
  recontest::TempFolder folder;
  ASSERT_TRUE(recontest::LayOutLivingRoom(folder.path(), 3));
  lib->ApplyConfigPreset(1);
  SetUInt(2, 1);
  SetString(3, folder.path());
  SetString(4, ".jpg");
  SetUInt(5, 3);
  ASSERT_TRUE(lib->Init());
  DatasetReader* reader = dynamic_cast<DatasetReader*>(engine->g_sensor.get());
  ASSERT_NE(reader, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lib->RunTrackingProcess(), 0) << i;
    // The next frame is read while the engine waits for the host; past the last one nothing is.
    EXPECT_EQ(reader->readingAhead(), i < 2) << i;
  }
  EXPECT_EQ(lib->RunTrackingProcess(), 2);
  EXPECT_TRUE(Logged(0, 0, "Finish Dataset"));
  EXPECT_EQ(lib->RunTrackingProcess(), 2);
  EXPECT_EQ(lib->GetFrameCount(), 3);
  EXPECT_EQ(lib->GetTrackingState(), 0);
  Matrix4x4 pose;
  ASSERT_TRUE(lib->GetCameraPose(pose));
  EXPECT_TRUE(IsFinite(pose));

  // Reset clears the counters; the reader goes on where it stood, so the dataset is rewound to replay.
  lib->RewindDataset(3);
  lib->Reset();
  EXPECT_EQ(lib->GetFrameCount(), 0);
  EXPECT_EQ(lib->RunTrackingProcess(), 0);
  // A reset leaves nothing of the engine running: the frame being read ahead is dropped.
  EXPECT_TRUE(reader->readingAhead());
  lib->Reset();
  EXPECT_FALSE(reader->readingAhead());
  EXPECT_EQ(lib->RunTrackingProcess(), 0);
  EXPECT_TRUE(lib->IsDevModeFailDetection() == false);
}

TEST_F(EngineTest, LiveSourceWithoutAFrameAnswersFour)
{
  InitLive(1);
  EXPECT_EQ(lib->RunTrackingProcess(), 4);
  EXPECT_TRUE(Logged(2, 7, "No RGBD Data"));
  // Processing stays off until Reset: a frame is imported and counted but not reconstructed.
  EXPECT_EQ(Frame(RoomDepth(RoomPose(0))), 0);
  EXPECT_EQ(engine->g_sceneVolume->GetNumIntegratedFrames(), 0u);
  lib->Reset();
  EXPECT_EQ(Frame(RoomDepth(RoomPose(0))), 0);
  EXPECT_EQ(engine->g_sceneVolume->GetNumIntegratedFrames(), 1u);
}

TEST_F(EngineTest, UnknownSensorFailsInitAndTheEngineCanBeInitialisedAfterwards)
{
  lib->ApplyConfigPreset(1);
  SetUInt(2, 9);
  EXPECT_FALSE(lib->Init());
  {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    bool seenError = false;
    for (const Event& e : g_events) {
      if (e.type != 2) continue;
      EXPECT_EQ(e.code, 5u);
      EXPECT_EQ(e.message, "unknown sensor id 9");
      seenError = true;
      break;
    }
    EXPECT_TRUE(seenError);
  }
  EXPECT_TRUE(Logged(0, 0, "Reconstruction Engine Init Failed Due to Exception: 5"));
  EXPECT_FALSE(engine->m_initialized);
  EXPECT_EQ(engine->g_cameraTracking, nullptr);
  EXPECT_EQ(lib->RunTrackingProcess(), 3);

  // Sensors this system does not carry fail the same way, with their own texts.
  const std::pair<unsigned, const char*> missing[] = {
      {2, "Requires KINECT V1 SDK and enable KINECT macro"},
      {3, "Requires  Kinect 2.0 SDK and enable KINECT_ONE macro"},
      {4, "Requires INTEL_SENSOR macro"},
      {5, "Requires Real Sense SDK and REAL_SENSE macro"}};
  for (const auto& m : missing) {
    SetUInt(2, m.first);
    EXPECT_FALSE(lib->Init());
    EXPECT_TRUE(Logged(2, 5, m.second)) << m.first;
  }

  // Nothing of the failed attempts is left behind (the sanitizer build checks the memory).
  SetUInt(2, 0);
  EXPECT_TRUE(lib->Init());
  // A second Init would build a second pipeline over the first: refused.
  EXPECT_FALSE(lib->Init());
  EXPECT_FALSE(lib->Create());
  EXPECT_TRUE(lib->Destroy());
  EXPECT_TRUE(lib->Destroy());
  EXPECT_EQ(lib->RunTrackingProcess(), 3);
  EXPECT_TRUE(lib->Init());
  EXPECT_EQ(Frame(RoomDepth(RoomPose(0))), 0);
}

// Every object of the pipeline is owned by the engine once: a build that fails at any stage leaves
// nothing behind, and so does a release that fails at any stage; nothing is released twice (the GPU
// layer would answer an invalid pointer, raised as an error event; the sanitizer build checks the host
// memory) and the engine can be built again afterwards.
TEST_F(EngineTest, AFailedBuildOrReleaseReleasesEveryObjectExactlyOnce)
{
  Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  s.s_relocEnabled = true;  // the navigator and the relocaliser too
  SetUInt(2, 0);
  SetFloat(8, 525.f);
  const bool tracked = !Quor::gpu::GetDefaultDevice().IsCUDA();
  const size_t before = Quor::gpu::LiveAllocationCount();
  auto nothingOwned = [&](const std::string& what) {
    EXPECT_FALSE(engine->m_initialized) << what;
    EXPECT_EQ(engine->g_cameraTracking, nullptr) << what;
    EXPECT_EQ(engine->g_imageErrorCalculator, nullptr) << what;
    EXPECT_EQ(engine->g_navigator, nullptr) << what;
    EXPECT_EQ(engine->g_relocalizer, nullptr) << what;
    EXPECT_EQ(engine->g_trackerStateTrainer, nullptr) << what;
    EXPECT_EQ(engine->g_sceneVolume, nullptr) << what;
    EXPECT_EQ(engine->g_occupiedBlocks, nullptr) << what;
    EXPECT_EQ(engine->g_rayCast, nullptr) << what;
    EXPECT_EQ(engine->g_marchingCubes, nullptr) << what;
    EXPECT_EQ(engine->g_externalTracker, nullptr) << what;
    EXPECT_EQ(engine->g_sensor, nullptr) << what;
    EXPECT_EQ(engine->g_sectorGrid, nullptr) << what;
    EXPECT_EQ(engine->g_pointCloud, nullptr) << what;
    EXPECT_EQ(engine->g_dualMarchingCubes, nullptr) << what;
    EXPECT_EQ(engine->m_liveThread, nullptr) << what;
    if (tracked) {
      EXPECT_EQ(Quor::gpu::LiveAllocationCount(), before) << what;
    }
    EXPECT_EQ(CountLogged(2, 19) + CountLogged(2, 65535), 0) << what << ": a release failed";
  };
  // The live outputs and the sector grid as well, so that their release runs too.
  auto buildAll = [&] {
    ASSERT_TRUE(lib->Init());
    lib->SetSectorEnable(true);
    ASSERT_TRUE(lib->SetLivePointCloudEnable(true));
    ASSERT_TRUE(lib->SetLiveAdaptiveMeshEnable(true));
  };

  // The stages of a whole build and release, as the hooks see them.
  std::vector<std::string> builds, releases;
  engine->m_createStageHook = [&](const char* stage) { builds.push_back(stage); };
  engine->m_releaseStageHook = [&](const char* stage) { releases.push_back(stage); };
  buildAll();
  ASSERT_TRUE(lib->Destroy());
  nothingOwned("a whole build and release");
  const std::vector<std::string> expectedBuild = {
      "external tracker", "frame import", "navigator",       "relocalizer", "camera tracking",
      "image error",      "scene volume", "occupied blocks", "ray cast",    "marching cubes"};
  EXPECT_EQ(builds, expectedBuild);
  ASSERT_GE(releases.size(), 15u);

  // A build that fails at each stage: Init answers false and nothing is left.
  for (const std::string& failing : expectedBuild) {
    engine->m_createStageHook = [&](const char* stage) {
      if (failing == stage) throw std::runtime_error("injected at " + failing);
    };
    engine->m_releaseStageHook = nullptr;
    EXPECT_FALSE(lib->Init()) << failing;
    nothingOwned("build failing at " + failing);
    EXPECT_TRUE(Logged(0, 0, "Reconstruction Engine Init Failed Due to Exception: injected at " + failing));
  }
  engine->m_createStageHook = nullptr;

  // A release that fails at each stage: Destroy still releases every other object, each once, and says
  // so; a second Destroy has nothing left to do.
  for (const std::string& failing : releases) {
    buildAll();
    engine->m_releaseStageHook = [&](const char* stage) {
      if (failing == stage) throw std::runtime_error("injected at " + failing);
    };
    {
      std::lock_guard<std::mutex> lock(g_eventsMutex);
      g_events.clear();
    }
    EXPECT_TRUE(lib->Destroy()) << failing;
    EXPECT_TRUE(Logged(0, 0, "Destroy Exception for GPU Memory")) << failing;
    engine->m_releaseStageHook = nullptr;
    nothingOwned("release failing at " + failing);
    EXPECT_TRUE(lib->Destroy());
  }

  // And the engine builds and runs again.
  buildAll();
  EXPECT_EQ(Frame(RoomDepth(RoomPose(0))), 0);
}

// A host thread writing a string setting while another reads it must never see a torn value.
TEST_F(EngineTest, StringSettingsAreWrittenAndReadUnderTheEngineLock)
{
  const std::string longValue(300, 'a'), shortValue = "b";
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::string v = (i % 2) ? longValue : shortValue;
      lib->SetParameter(3, &v, 5);
      ++writes;
    }
  });
  int torn = 0;
  for (int i = 0; i < 20000 || writes < 20000; ++i) {
    std::string out;
    lib->GetParameter(3, &out, 5);
    torn += (out == longValue || out == shortValue || out.empty()) ? 0 : 1;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

// ---- sizing

TEST_F(EngineTest, VolumeIsSizedFromTheDepthRangeAndVoxelSize)
{
  struct Case {
    float voxel, depthMin, depthMax, extent;
  };
  const Case cases[] = {{0.01f, 0.4f, 4.0f, 0.4f}, {0.02f, 0.4f, 4.0f, 0.4f}, {0.01f, 0.2f, 3.0f, 1.0f}};
  Quor::GlobalAppState::GetInstance().s_reconsBufferSizeRatio = 0.7f;  // the default
  for (const Case& c : cases) {
    Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
    s.s_SDFVoxelSize = c.voxel;
    s.s_sensorDepthMin = c.depthMin;
    s.s_sensorDepthMax = c.depthMax;
    s.s_streamingVoxelExtents = make_float3(c.extent * 0.5f, c.extent, c.extent * 0.25f);
    ComputeVolumeSizing(s);
    const double h = (c.depthMax - c.depthMin) / 2.0;
    // The sphere around the depth range's middle that holds every block a frame can touch.
    const double radius = h * std::sqrt(3.0) + c.extent * std::sqrt(3.0) / 2.0;
    EXPECT_NEAR(s.s_streamingPos.z, c.depthMin + h, 1e-6);
    EXPECT_NEAR(s.s_streamingRadius, radius, 1e-5);
    const double blocksInSphere = 4.0 / 3.0 * M_PI * std::pow(radius, 3) / std::pow(8.0 * c.voxel, 3);
    EXPECT_NEAR(s.m_voxelBlockCount, blocksInSphere * 0.7, blocksInSphere * 1e-5 + 1);
    EXPECT_NEAR(s.m_hashBucketCount, s.m_voxelBlockCount * 1.44, 1.0);
  }
  // The defaults' figures: centre 2.2 m, radius 3.4641013 m; doubling the voxel divides by eight.
  Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  s.s_SDFVoxelSize = 0.01f;
  s.s_sensorDepthMin = 0.4f;
  s.s_sensorDepthMax = 4.0f;
  s.s_streamingVoxelExtents = make_float3(0.4f, 0.4f, 0.4f);
  ComputeVolumeSizing(s);
  EXPECT_FLOAT_EQ(s.s_streamingPos.z, 2.2f);
  EXPECT_FLOAT_EQ(s.s_streamingRadius, 3.4641013f);
  const unsigned fine = s.m_voxelBlockCount;
  s.s_SDFVoxelSize = 0.02f;
  ComputeVolumeSizing(s);
  EXPECT_NEAR(static_cast<double>(fine) / s.m_voxelBlockCount, 8.0, 1e-3);
}

// ---- accessors

TEST_F(EngineTest, PosesAreMirroredInAndOutAndTheLiveSwitchesKeepTheirRules)
{
  // Input mirroring: translation (1, 2, 3) becomes (1, 2, -3); a turn by t about y becomes a turn by -t.
  lib->SetInputPoseNativeAxes(false);
  Matrix4x4 in = tracktest::RigidTransform(30, 0, 1, 0, 1, 2, 3);
  lib->SetExternalCameraPose(in);
  const Matrix4x4 expected = tracktest::RigidTransform(-30, 0, 1, 0, 1, 2, -3);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(engine->m_externalPoseInput[i], expected[i], 1e-6) << i;
  lib->SetInputPoseNativeAxes(true);
  lib->SetExternalCameraPose(in);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(engine->m_externalPoseInput[i], in[i]);

  // Output mirroring of the volume's pose.
  InitLive(1);
  engine->g_sceneVolume->m_cameraToWorld = in;
  lib->SetOutputNativeAxes(false);
  Matrix4x4 out;
  float3 position;
  ASSERT_TRUE(lib->GetCameraPose(out));
  ASSERT_TRUE(lib->GetCameraPosition(position));
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(out[i], MirrorPoseZ(in)[i], 1e-6) << i;
  EXPECT_FLOAT_EQ(position.x, 1.f);
  EXPECT_FLOAT_EQ(position.y, 2.f);
  EXPECT_FLOAT_EQ(position.z, -3.f);
  lib->SetOutputNativeAxes(true);
  ASSERT_TRUE(lib->GetCameraPosition(position));
  EXPECT_FLOAT_EQ(position.z, 3.f);

  const std::pair<int, int> intervals[] = {{100, 300}, {299, 300}, {300, 300}, {1500, 1500}, {-5, 300}};
  for (const auto& iv : intervals) {
    lib->SetLiveExtractionInterval(iv.first);
    EXPECT_EQ(engine->m_liveIntervalMs, iv.second) << iv.first;
  }
  EXPECT_FALSE(lib->SetLiveRaycastViewEnable(true));
  EXPECT_TRUE(lib->SetLiveRaycastViewEnable(true));
  EXPECT_TRUE(lib->SetLiveRaycastViewEnable(false));
  EXPECT_FALSE(lib->SetLiveRaycastViewEnable(false));

  // The imported images come back as the import holds them (metres; colour in 0..1).
  const std::vector<float> depth = RoomDepth(RoomPose(0));
  ASSERT_EQ(Frame(depth), 0);
  std::vector<float> back(640 * 480);
  ASSERT_TRUE(lib->GetSensorRawDepth_Host(back.data()));
  for (size_t i = 0; i < back.size(); i += 997) {
    if (depth[i] > 0.45f && depth[i] < 3.9f) {
      EXPECT_NEAR(back[i], depth[i], 1e-6) << i;
    }
  }
  std::vector<float4> colour(640 * 480);
  ASSERT_TRUE(lib->GetSensorRawColor_Host(colour.data()));
  EXPECT_NEAR(colour[1000].x, 128.f / 255.f, 1e-6);
  engine->m_deviceError = true;  // a failed live thread makes the image copies refuse
  EXPECT_FALSE(lib->GetSensorRawDepth_Host(back.data()));
  engine->m_deviceError = false;

  // Scene understanding is absent: reported once, nothing else.
  lib->SemanticFusion(1);
  lib->SemanticFusionFlushAllTasks();
  lib->SemanticFusionSyncAfterConsume();
  EXPECT_EQ(CountLogged(1, 255), 1);
  EXPECT_EQ(lib->GetLabeledMeshObjectDetection(), nullptr);
}

// ---- headset poses

TEST_F(EngineTest, HeadsetModeFusesAtTheGivenPosesAndRayCastsTheTrueDepth)
{
  InitLive(0);
  ASSERT_EQ(Quor::GlobalAppState::GetInstance().s_trackingMode, 1);
  std::vector<Matrix4x4> poses;
  for (int i = 0; i < 12; ++i) poses.push_back(RoomPose(0.01 * i, 1.0 * i));
  for (const Matrix4x4& p : poses) {
    lib->SetExternalCameraPose(p);
    ASSERT_EQ(Frame(RoomDepth(p)), 0);
    EXPECT_EQ(lib->IsTrackingLost(), 0);
    Matrix4x4 used;
    ASSERT_TRUE(lib->GetCameraPose(used));
    EXPECT_LT(TranslationError(used, p), 1e-6);
  }
  // One more frame at the last pose: its ray cast (at the previous pose) against the true depth.
  lib->SetExternalCameraPose(poses.back());
  const std::vector<float> truth = RoomDepth(poses.back());
  ASSERT_EQ(Frame(truth), 0);
  double mae, hit;
  RayCastError(truth, mae, hit);
  EXPECT_LT(mae, 5.0);
  EXPECT_GT(hit, 0.9);
  const ReconstructionEngine::StageTimes& t = engine->GetLastStageTimes();
  EXPECT_GT(t.total, 0.0);
  EXPECT_GT(t.raycast, 0.0);
}

// Poses and focal lengths that no camera has are refused where they come in: a refused pose skips the
// next frame (the volume keeps its pose) and the engine goes on with the next good one; a refused focal
// length is not stored, and one from the settings file fails the pipeline's creation.
TEST_F(EngineTest, PosesAndFocalLengthsNoCameraHasAreRefused)
{
  for (float f : {1.0f, 2.0f, 0.0f, -525.0f, NAN, INFINITY, 63.9f, 2e6f}) {
    EXPECT_FALSE(lib->SetParameter(8, &f, 4)) << f;
    EXPECT_NE(Quor::GlobalAppState::GetInstance().s_datasetFocalLength, f);
  }
  EXPECT_EQ(CountLogged(1, 13), 8);
  EXPECT_TRUE(
      Logged(1, 13, "SetParameter: s_datasetFocalLength 2.000000 is no focal length of a 640 x 480 camera"));
  float usable = 64.0f;
  EXPECT_TRUE(lib->SetParameter(8, &usable, 4));
  // The depth range: finite, not negative, within 100 m.
  for (int id : {6, 7}) {
    for (float d : {-0.5f, NAN, INFINITY, 1e30f, 100.5f})
      EXPECT_FALSE(lib->SetParameter(id, &d, 4)) << id << " " << d;
    for (float d : {0.0f, 0.3f, 100.0f}) EXPECT_TRUE(lib->SetParameter(id, &d, 4)) << id << " " << d;
  }
  EXPECT_EQ(CountLogged(1, 13), 18);
  EXPECT_TRUE(Logged(1, 13, "SetParameter: s_sensorDepthMax inf is no depth a camera measures"));
  SetFloat(7, 0.4f);
  SetFloat(6, 4.0f);

  InitLive(0);
  const Matrix4x4 good = RoomPose(0.0);
  lib->SetExternalCameraPose(good);
  ASSERT_EQ(Frame(RoomDepth(good)), 0);
  const int frames = lib->GetFrameCount();
  auto with = [&](int index, float value) {
    Matrix4x4 m = RoomPose(0.02);
    m[index] = value;
    return m;
  };
  const std::pair<Matrix4x4, const char*> bad[] = {
      {with(3, NAN), "an element is not finite"},
      {with(7, INFINITY), "an element is not finite"},
      {with(11, 1e9f), "the translation is out of range"},
      {with(3, -2000.0f), "the translation is out of range"},
      {with(0, 3.0f), "the rotation part is no rotation"},
      {with(14, 1.0f), "the last row is not 0 0 0 1"},
  };
  for (const auto& [pose, why] : bad) {
    g_events.clear();
    lib->SetExternalCameraPose(pose);
    EXPECT_TRUE(
        Logged(1, 18, std::string("External camera pose refused: ") + why + "; the next frame is skipped"))
        << why;
    EXPECT_EQ(Frame(RoomDepth(good)), 1) << why;
    EXPECT_TRUE(Logged(1, 3, "Frame skipped: its camera pose was refused")) << why;
    EXPECT_EQ(lib->GetFrameCount(), frames);
    Matrix4x4 used;
    ASSERT_TRUE(lib->GetCameraPose(used));
    EXPECT_LT(TranslationError(used, good), 1e-6) << why;
  }
  // At the edge of the range the volume streams its blocks out and in as anywhere (the sanitizer build
  // checks the integer coordinates on the way), and comes back.
  for (const Matrix4x4& far : {RoomPose(999.0), RoomPose(-999.0), RoomPose(0.01)}) {
    lib->SetExternalCameraPose(far);
    EXPECT_EQ(Frame(RoomDepth(good)), 0);
    Matrix4x4 used;
    ASSERT_TRUE(lib->GetCameraPose(used));
    EXPECT_LT(TranslationError(used, far), 1e-3);
  }
  EXPECT_EQ(lib->GetFrameCount(), frames + 3);
  EXPECT_TRUE(lib->Destroy());

  // A focal length from the settings file (not through the parameter) fails the creation.
  g_events.clear();
  Quor::GlobalAppState::GetInstance().s_datasetFocalLength = 2.0f;
  EXPECT_FALSE(lib->Init());
  EXPECT_TRUE(Logged(2, 5, "Focal length 2.000000 is no focal length of a 640 x 480 camera"));
  EXPECT_FALSE(engine->m_initialized);
  SetFloat(8, 525.f);
  EXPECT_TRUE(lib->Init());
  EXPECT_EQ(Frame(RoomDepth(good)), 0);
}

// With the image error check on, a frame casts after integration and the next one before tracking; a
// camera that stands still sees the same volume from the same pose in both only when nothing was fused or
// streamed in between. The engine's images after every frame are those of a fresh cast of its volume.
TEST_F(EngineTest, ImageErrorCastIsReusedOnlyWhileTheVolumeIsUnchanged)
{
  InitLive(0);
  Quor::GlobalAppState::GetInstance().s_enableTrackingImageError = true;
  // Streaming changes the volume every frame; without it, fusion is the only change between the casts.
  Quor::GlobalAppState::GetInstance().s_streamingEnabled = false;
  CUDARayCastSDF& cast = *engine->g_rayCast;
  CUDARayCastSDF fresh(cast.getRayCastParams(), cast.getCameraParams());
  const size_t n = 640 * 480;
  auto sameAsFresh = [&] {
    SceneVolumeManager& v = *engine->g_sceneVolume;
    fresh.render(v.GetSceneData(), v, Matrix4x4(v.m_cameraToWorld));
    const RayCastData& a = cast.getRayCastData();
    const RayCastData& b = fresh.getRayCastData();
    for (auto images : {std::make_pair(a.d_depth4, b.d_depth4), std::make_pair(a.d_normals, b.d_normals),
                        std::make_pair(a.d_colors, b.d_colors)}) {
      std::vector<float4> x(n), y(n);
      EXPECT_EQ(Quor::gpu::Memcpy(x.data(), images.first, n * sizeof(float4), Quor::gpu::MemcpyDeviceToHost),
                Quor::gpu::cudaSuccess);
      EXPECT_EQ(Quor::gpu::Memcpy(y.data(), images.second, n * sizeof(float4), Quor::gpu::MemcpyDeviceToHost),
                Quor::gpu::cudaSuccess);
      if (std::memcmp(x.data(), y.data(), n * sizeof(float4)) != 0) return false;
    }
    return true;
  };
  const Matrix4x4 still = RoomPose(0.0, 5.0);
  lib->SetExternalCameraPose(still);
  ASSERT_EQ(Frame(RoomDepth(still)), 0);
  EXPECT_TRUE(sameAsFresh());
  // Standing still and fusing: the cast before tracking is the last frame's check cast, which stands;
  // the check after this frame's fusion casts anew.
  for (int i = 0; i < 2; ++i) {
    const uint64_t casts = cast.getNumCasts();
    ASSERT_EQ(Frame(RoomDepth(still)), 0);
    EXPECT_EQ(cast.getNumCasts(), casts + 1) << i;
    EXPECT_TRUE(sameAsFresh()) << i;
  }
  // A headset that lost its tracking: nothing is fused; standing still there, both casts are the last
  // check's.
  const Matrix4x4 untracked = RoomPose(0.02, 0.0);
  lib->SetExternalCameraPose(untracked);
  ASSERT_EQ(Frame(RoomDepth(untracked)), 0);
  EXPECT_TRUE(sameAsFresh());
  const uint64_t casts = cast.getNumCasts();
  ASSERT_EQ(Frame(RoomDepth(untracked)), 0);
  ASSERT_TRUE(Logged(1, 4, "Light House Lost Tracking"));
  EXPECT_EQ(cast.getNumCasts(), casts);
  EXPECT_TRUE(sameAsFresh());
  // Back to tracking, with streaming: the volume changes again.
  Quor::GlobalAppState::GetInstance().s_streamingEnabled = true;
  const Matrix4x4 back = RoomPose(0.0, 5.5);
  lib->SetExternalCameraPose(back);
  ASSERT_EQ(Frame(RoomDepth(back)), 0);
  EXPECT_TRUE(sameAsFresh());
}

TEST_F(EngineTest, HeadsetReportingNoTrackingOrJumpingSuspendsIntegration)
{
  InitLive(0);
  const Matrix4x4 start = RoomPose(0.0, 10.0);
  lib->SetExternalCameraPose(start);
  ASSERT_EQ(Frame(RoomDepth(start)), 0);

  // A rotation diagonal of exactly (1, 1, 1): the headset lost its tracking. The pose still becomes
  // the camera's, nothing is fused.
  const Matrix4x4 untracked = RoomPose(0.02, 0.0);
  lib->SetExternalCameraPose(untracked);
  const uint32_t fused = engine->g_sceneVolume->GetNumIntegratedFrames();
  ASSERT_EQ(Frame(RoomDepth(untracked)), 0);
  EXPECT_TRUE(Logged(1, 4, "Light House Lost Tracking"));
  EXPECT_EQ(lib->IsTrackingLost(), 1);
  EXPECT_EQ(engine->g_sceneVolume->GetNumIntegratedFrames(), fused);
  Matrix4x4 used;
  ASSERT_TRUE(lib->GetCameraPose(used));
  EXPECT_LT(TranslationError(used, untracked), 1e-6);

  const Matrix4x4 back = RoomPose(0.0, 10.5);
  lib->SetExternalCameraPose(back);
  ASSERT_EQ(Frame(RoomDepth(back)), 0);
  EXPECT_EQ(lib->IsTrackingLost(), 0);

  // A jump of 0.2 m between two frames.
  const Matrix4x4 jumped = tracktest::RigidTransform(10.5, 0, 1, 0, 0.2, 0.0, 0.5);
  lib->SetExternalCameraPose(jumped);
  const uint32_t before = engine->g_sceneVolume->GetNumIntegratedFrames();
  ASSERT_EQ(Frame(RoomDepth(jumped)), 0);
  EXPECT_EQ(lib->IsTrackingLost(), 1);
  EXPECT_EQ(engine->g_sceneVolume->GetNumIntegratedFrames(), before);
}

TEST_F(EngineTest, FirstFrameWithLittleDepthRestartsTheVolumeAtTheNextFramesPose)
{
  InitLive(0);
  // Frame 1: 10 % of the rows (10 % valid depth) at one pose.
  const Matrix4x4 first = RoomPose(-0.3, -20.0);
  lib->SetExternalCameraPose(first);
  ASSERT_EQ(Frame(RoomDepth(first, 10)), 0);
  EXPECT_EQ(CountLogged(1, 21), 1);
  EXPECT_TRUE(Logged(1, 21, "First frame depth quality is not enough"));
  EXPECT_FALSE(engine->m_firstFrameAccepted.load());

  // Frame 2 at another pose with full depth: the volume starts again and is fused at frame 2's pose,
  // not at the rejected frame's.
  const Matrix4x4 second = RoomPose(0.2, 15.0);
  lib->SetExternalCameraPose(second);
  const std::vector<float> truth = RoomDepth(second);
  ASSERT_EQ(Frame(truth), 0);
  EXPECT_EQ(CountLogged(1, 21), 1);
  EXPECT_TRUE(engine->m_firstFrameAccepted.load());
  EXPECT_EQ(engine->g_sceneVolume->GetNumIntegratedFrames(), 1u);
  Matrix4x4 used;
  ASSERT_TRUE(lib->GetCameraPose(used));
  EXPECT_LT(TranslationError(used, second), 1e-6);

  // Frame 3 at the same pose ray casts the volume of frame 2 alone.
  lib->SetExternalCameraPose(second);
  ASSERT_EQ(Frame(truth), 0);
  double mae, hit;
  RayCastError(truth, mae, hit);
  EXPECT_LT(mae, 5.0);
  EXPECT_GT(hit, 0.9);
}

// ---- depth ICP

TEST_F(EngineTest, IcpTracksTheRoomAndRecoversFromAFailedAlignment)
{
  InitLive(1);
  ASSERT_EQ(Quor::GlobalAppState::GetInstance().s_trackingMode, 0);
  std::vector<Matrix4x4> truth;
  for (int i = 0; i < 8; ++i) truth.push_back(RoomPose(0.01 * i, 0.5 * i));
  auto relative = [&](int i) {  // the true pose relative to the first frame's, which is the identity
    Matrix4x4 inv0;
    truth[0].Inverse(inv0);
    return inv0 * truth[i];
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Frame(RoomDepth(truth[i])), 0) << i;
    EXPECT_EQ(lib->GetTrackingState(), 0) << i;
    Matrix4x4 pose;
    ASSERT_TRUE(lib->GetCameraPose(pose));
    EXPECT_LT(TranslationError(pose, relative(i)), 0.003) << i;
  }
  Matrix4x4 good;
  ASSERT_TRUE(lib->GetCameraPose(good));

  // A frame without any depth: the alignment fails. The pose stays the last good one and nothing is
  // fused at an unknown pose.
  const uint32_t fused = engine->g_sceneVolume->GetNumIntegratedFrames();
  ASSERT_EQ(Frame(std::vector<float>(640 * 480, 0.f)), 0);
  EXPECT_EQ(lib->GetTrackingState(), 3);
  EXPECT_EQ(lib->IsTrackingLost(), 1);
  EXPECT_EQ(engine->g_sceneVolume->GetNumIntegratedFrames(), fused);
  Matrix4x4 pose;
  ASSERT_TRUE(lib->GetCameraPose(pose));
  ASSERT_TRUE(IsFinite(pose));
  EXPECT_LT(TranslationError(pose, good), 1e-6);
  EXPECT_TRUE(IsFinite(engine->m_currentPose));

  // The next frames are aligned from there again.
  for (int i = 5; i < 8; ++i) {
    ASSERT_EQ(Frame(RoomDepth(truth[i])), 0) << i;
    EXPECT_EQ(lib->GetTrackingState(), 0) << i;
    EXPECT_EQ(lib->IsTrackingLost(), 0) << i;
    ASSERT_TRUE(lib->GetCameraPose(pose));
    EXPECT_LT(TranslationError(pose, relative(i)), 0.005) << i;
  }
}

TEST_F(EngineTest, RelocalisationRunsInTheLoop)
{
  InitLive(5);
  ASSERT_NE(engine->g_relocalizer, nullptr);
  std::vector<Matrix4x4> truth;
  for (int i = 0; i < 10; ++i) truth.push_back(RoomPose(0.01 * (i % 5), 0.5 * (i % 5)));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Frame(RoomDepth(truth[i])), 0) << i;
  if (engine->m_keyframeTask.valid()) engine->m_keyframeTask.wait();

  ASSERT_EQ(Frame(std::vector<float>(640 * 480, 0.f)), 0);
  EXPECT_TRUE(Logged(0, 0, "Camera tracking is temporarily lost. Relocalizing...0"));
  EXPECT_EQ(lib->GetTrackingState(), 2);
  EXPECT_TRUE(IsFinite(engine->m_currentPose));

  // Back in view of what the volume holds: found again.
  ASSERT_EQ(Frame(RoomDepth(truth[2])), 0);
  EXPECT_TRUE(Logged(0, 0, "Camera tracking is recovered"));
  EXPECT_EQ(lib->GetTrackingState(), 0);
  Matrix4x4 inv0, pose;
  truth[0].Inverse(inv0);
  ASSERT_TRUE(lib->GetCameraPose(pose));
  EXPECT_LT(TranslationError(pose, inv0 * truth[2]), 0.01);
}

// ---- device failures

TEST_F(EngineTest, AFailedKernelFailsTheFrameAndTheEngineCanBeResetAndUsedAgain)
{
  InitLive(1);
  ASSERT_EQ(Frame(RoomDepth(RoomPose(0))), 0);
  // A launch failure as the GPU layer records it; it surfaces when the frame waits for the device.
  Quor::gpu::detail::RecordLaunchStatus(Quor::gpu::cudaErrorLaunchFailure);
  EXPECT_EQ(Frame(RoomDepth(RoomPose(0.01))), 1);
  EXPECT_TRUE(Logged(2, 19, "cudaErrorLaunchFailure"));
  EXPECT_TRUE(Logged(0, 0, "Reconstruction Failed Due to Exception: 19"));

  // A failure of the live thread is reported by the next frame.
  engine->m_deviceError = true;
  EXPECT_EQ(Frame(RoomDepth(RoomPose(0.01))), 1);
  EXPECT_TRUE(Logged(2, 19, "Test Cuda Error"));

  lib->Reset();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Frame(RoomDepth(RoomPose(0.01 * i))), 0) << i;
  EXPECT_EQ(lib->GetTrackingState(), 0);
  EXPECT_EQ(lib->GetFrameCount(), 3);
}

}  // namespace
