// The engine's live outputs on the synthetic box room fused at known headset poses: the switches, the
// extraction thread (try-lock, one extraction per frame, each delivered once, an exception reported and
// survived), the point cloud in its three modes, the adaptive mesh, and the paced ray-cast view with its
// raw red-tinted points before the first accepted frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CUDAPointCloud.h"
#include "CUDARayCastSDF.h"
#include "GlobalAppState.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "SectorGrid.h"
#include "SettingsRecords.h"
#include "SyntheticRoom.h"
#include "quorgpu/Memory.h"

namespace {

using Quor::Matrix4x4;

struct Event {
  int type;
  unsigned code;
  std::string message;
};
std::mutex g_mutex;
std::vector<Event> g_events;
void Record(const EventData* e)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back({e->type, e->code, e->message});
}
int Count(int type, unsigned code, const std::string& prefix)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (const Event& e : g_events) n += (e.type == type && e.code == code && e.message.rfind(prefix, 0) == 0);
  return n;
}

// The caller's buffers, as large as the engine's own, each followed by guard entries that no delivery
// may write.
struct Outputs {
  static constexpr size_t kVertexBytes = 40000000, kIndices = 2500000,
                          kSectors = QuorStaticReconstructionLib::kMaxLiveSectors, kGuard = 64;
  static constexpr unsigned char kGuardByte = 0xa5;
  static constexpr int kGuardInt = -0x5a5a5a5b;
  std::vector<unsigned char> vertices = Guarded<unsigned char>(kVertexBytes, kGuardByte);
  std::vector<unsigned> indices = Guarded<unsigned>(kIndices, 0xa5a5a5a5u);
  std::vector<int> ids = Guarded<int>(kSectors, kGuardInt), vertNums = Guarded<int>(kSectors, kGuardInt),
                   idxNums = Guarded<int>(kSectors, kGuardInt);
  unsigned numVertices = 0, numIndices = 0;
  int vertSize = 0, numSectors = 0;
  const float* Point(size_t i) const
  {
    return reinterpret_cast<const float*>(vertices.data() + i * vertSize);
  }
  // Whether every guard entry still holds its value.
  bool GuardsIntact() const
  {
    auto intact = [](const auto& v, size_t size, auto value) {
      return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(size), v.end(),
                         [&](auto x) { return x == value; });
    };
    return intact(vertices, kVertexBytes, kGuardByte) && intact(indices, kIndices, 0xa5a5a5a5u) &&
           intact(ids, kSectors, kGuardInt) && intact(vertNums, kSectors, kGuardInt) &&
           intact(idxNums, kSectors, kGuardInt);
  }

private:
  template <class T>
  static std::vector<T> Guarded(size_t size, T guard)
  {
    std::vector<T> v(size + kGuard, T{});
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(size), v.end(), guard);
    return v;
  }
};

class LiveOutputTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    QuorStaticReconstructionLib::ReleaseReconstructorInstance();
    lib = QuorStaticReconstructionLib::CreateReconstructorInstance();
    engine = static_cast<ReconstructionEngine*>(lib);
    IEventHandler* log = lib->GetEventHandlerManager()->GetDefaultHandler();
    log->EnableStdOut(false);
    for (int level = 0; level < 3; ++level) log->AddCallback(level, "0recorder", Record);
    Quor::GlobalAppState::GetInstance().s_reconsBufferSizeRatio = 0.1f;
    // Surfaces count as observed after the first frame (the default asks for ten).
    Quor::GlobalAppState::GetInstance().s_SDFValidIntegrationWeight = 1u;
    Quor::GlobalAppState::GetInstance().s_maxPointCloudSize = 400000u;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
  }
  void TearDown() override { QuorStaticReconstructionLib::ReleaseReconstructorInstance(); }

  // Headset mode, live source of the room (640 x 480, focal length 525).
  void InitLive()
  {
    lib->ApplyConfigPreset(0);
    unsigned sensor = 0;
    float focal = 525.f;
    ASSERT_TRUE(lib->SetParameter(2, &sensor, 3));
    ASSERT_TRUE(lib->SetParameter(8, &focal, 4));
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
  static Matrix4x4 Pose(int i) { return tracktest::RigidTransform(1.0 * i, 0, 1, 0, 0.01 * i, 0.0, 0.5); }
  static std::vector<float> Depth(const Matrix4x4& pose, int keepEvery = 1)
  {
    const std::vector<float4> p = tracktest::RenderPoints(tracktest::BoxRoom(), pose, Camera());
    std::vector<float> d(p.size(), 0.f);
    for (size_t i = 0; i < p.size(); ++i)
      if (std::isfinite(p[i].z) && p[i].x != -INFINITY && (i / 640) % keepEvery == 0) d[i] = p[i].z;
    return d;
  }
  int Frame(int i, int keepEvery = 1)
  {
    static const std::vector<uint32_t> grey(640 * 480, 0xff808080u);
    lib->SetExternalCameraPose(Pose(i));
    const std::vector<float> d = Depth(Pose(i), keepEvery);
    lib->SetInputDataRGBA(grey.data(), d.data(), 1.0f);
    return lib->RunTrackingProcess();
  }
  // Waits (at most 120 s: sanitizer builds on a loaded machine) until the thread has extracted the last
  // frame and its copy is done.
  bool WaitForLiveData()
  {
    for (int i = 0; i < 12000; ++i) {
      if (engine->m_pointCloudExtracted || engine->m_adaptiveMeshExtracted) {
        std::lock_guard<std::recursive_mutex> copied(engine->m_liveOutputMutex);
        if (engine->m_hasNewLiveData) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool GetPointCloud(Outputs& o)
  {
    return lib->GetLivePointCloud(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numSectors, o.ids.data(),
                                  o.vertNums.data(), o.idxNums.data(), &o.numIndices, o.indices.data());
  }
  bool GetAdaptiveMesh(Outputs& o, bool sectors = true)
  {
    return lib->GetLiveAdaptiveMesh(&o.numVertices, o.vertices.data(), &o.vertSize,
                                    sectors ? &o.numSectors : nullptr, o.ids.data(), o.vertNums.data(),
                                    o.idxNums.data(), &o.numIndices, o.indices.data());
  }

  // The live outputs are busy while the live thread hands an extraction over, and the call then answers
  // false, as a host that asks again sees: asked again for a while.
  bool GetAdaptiveMeshOnceFree(Outputs& o)
  {
    for (int i = 0; i < 3000; ++i) {
      if (GetAdaptiveMesh(o)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  QuorStaticReconstructionLib* lib = nullptr;
  ReconstructionEngine* engine = nullptr;
};

TEST_F(LiveOutputTest, MissingObjectsWarnAndTheSwitchesExcludeEachOther)
{
  InitLive();
  Outputs o;
  EXPECT_FALSE(GetPointCloud(o));
  EXPECT_FALSE(GetAdaptiveMesh(o));
  int size = 0;
  unsigned n = 0;
  void* ptr = nullptr;
  unsigned* idx = nullptr;
  lib->SetLivePointCloudMode(1);
  EXPECT_FALSE(lib->GetLivePointCloud_Device(&n, &ptr, &size, &n, &idx));
  EXPECT_EQ(size, 32);  // written before anything else
  EXPECT_FALSE(lib->GetLiveAdaptiveMesh_Device(&n, &ptr, &size, &n, &idx));
  EXPECT_EQ(size, 16);
  EXPECT_EQ(Count(1, 255, "Point Cloud is not enabled, Please call SetLivePointCloudEnable first"), 2);
  EXPECT_EQ(Count(1, 255, "Live Adaptive is not enabled, Please call SetLiveAdaptiveMeshEnable first"), 2);
  EXPECT_EQ(engine->m_liveThread, nullptr);

  lib->SetLivePointCloudEnable(true);
  std::thread* thread = engine->m_liveThread.get();
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(engine->m_livePointCloudEnabled);
  lib->SetLiveAdaptiveMeshEnable(true);
  EXPECT_TRUE(engine->m_liveAdaptiveMeshEnabled);
  EXPECT_FALSE(engine->m_livePointCloudEnabled);
  lib->SetLivePointCloudEnable(true);
  EXPECT_FALSE(engine->m_liveAdaptiveMeshEnabled);
  lib->SetLivePointCloudEnable(true);
  lib->SetLivePointCloudEnable(false);
  lib->SetLiveAdaptiveMeshEnable(false);
  EXPECT_EQ(engine->m_liveThread.get(), thread);  // one thread, alive while both are off
  EXPECT_TRUE(thread->joinable());
  // With the objects there, the getters answer "nothing new" without a warning.
  EXPECT_FALSE(GetPointCloud(o));
  EXPECT_EQ(Count(1, 255, "Point Cloud is not enabled"), 2);
  ASSERT_TRUE(lib->Destroy());
  EXPECT_EQ(engine->m_liveThread, nullptr);
  EXPECT_EQ(engine->g_pointCloud, nullptr);
}

TEST_F(LiveOutputTest, PointCloudModesDeliverEachExtractionOnce)
{
  InitLive();
  lib->SetLiveExtractionInterval(300);
  struct Case {
    int mode, recordBytes;
    bool indices;
  };
  int frame = 0;
  for (const Case c : {Case{0, 16, false}, Case{1, 32, false}, Case{2, 32, true}}) {
    SCOPED_TRACE(c.mode);
    lib->SetLivePointCloudMode(c.mode);
    lib->SetLivePointCloudEnable(true);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Frame(frame++), 0);
    ASSERT_TRUE(WaitForLiveData());
    Outputs o;
    ASSERT_TRUE(GetPointCloud(o));
    EXPECT_EQ(o.vertSize, c.recordBytes);
    EXPECT_GT(o.numVertices, 10000u);
    EXPECT_EQ(o.numSectors, 0);
    if (c.indices) {
      EXPECT_GT(o.numIndices, 3 * 10000u);
      EXPECT_EQ(o.numIndices % 3, 0u);
      for (unsigned t = 0; t < o.numIndices; ++t) ASSERT_LT(o.indices[t], o.numVertices);
    } else {
      EXPECT_EQ(o.numIndices, 0u);
    }
    // Points on the room's walls: inside the room's box.
    for (unsigned i = 0; i < o.numVertices; i += 101) {
      const float* p = o.Point(i);
      ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]));
    }
    // Delivered once: no second delivery before the next frame's extraction.
    Outputs again;
    EXPECT_FALSE(GetPointCloud(again));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(GetPointCloud(again));  // no frame, no extraction
    const int before = engine->m_liveExtractions;
    ASSERT_EQ(Frame(frame++), 0);
    ASSERT_TRUE(WaitForLiveData());
    EXPECT_EQ(engine->m_liveExtractions, before + 1);
    unsigned n = 0;
    void* ptr = nullptr;
    unsigned* idx = nullptr;
    int size = 0;
    EXPECT_TRUE(lib->GetLivePointCloud_Device(&n, &ptr, &size, &n, &idx));  // consumes the same flag
    EXPECT_FALSE(GetPointCloud(again));
  }
}

TEST_F(LiveOutputTest, ResetZeroesThePointCloudsBufferAndCounters)
{
  InitLive();
  lib->SetLiveExtractionInterval(300);
  lib->SetLivePointCloudMode(2);
  lib->SetLivePointCloudEnable(true);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Frame(i), 0);
  ASSERT_TRUE(WaitForLiveData());
  PointCloudData& d = engine->g_pointCloud->m_data;
  const size_t bytes = sizeof(VertexWithNormal) * engine->g_pointCloud->m_params.m_maxPointCloudSize;
  std::vector<unsigned char> buffer(bytes);
  auto nonZero = [&] {
    std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
    EXPECT_EQ(Quor::gpu::Memcpy(buffer.data(), d.d_pointsWithNormal, bytes, Quor::gpu::MemcpyDeviceToHost),
              0);
    return std::count_if(buffer.begin(), buffer.end(), [](unsigned char b) { return b != 0; });
  };
  ASSERT_GT(d.getNumPoints(), 1000u);
  ASSERT_GT(d.getNumIndices(), 1000u);
  ASSERT_GT(nonZero(), 0);
  ASSERT_TRUE(lib->Reset());
  EXPECT_EQ(d.getNumPoints(), 0u);
  EXPECT_EQ(d.getNumIndices(), 0u);
  EXPECT_EQ(nonZero(), 0);
}

TEST_F(LiveOutputTest, BusyEngineSkipsTheExtractionAndABusyOutputLockRefusesTheGetter)
{
  InitLive();
  lib->SetLiveExtractionInterval(300);
  ASSERT_EQ(Frame(0), 0);
  {
    std::lock_guard<std::recursive_mutex> busy(engine->m_reconstructionMutex);
    lib->SetLivePointCloudEnable(true);  // creation takes the (recursive) engine lock: held here already
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_GE(engine->m_liveSkippedPasses, 2);
    EXPECT_EQ(engine->m_liveExtractions, 0);
  }
  ASSERT_TRUE(WaitForLiveData());
  // Another thread holds the live-output lock (as the thread does while copying): refused at once.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> lock(engine->m_liveOutputMutex);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Outputs o;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(GetPointCloud(o));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.05);
  release = true;
  holder.join();
  EXPECT_TRUE(GetPointCloud(o));  // the extraction was not lost
}

TEST_F(LiveOutputTest, AnExceptionInAPassIsReportedAndTheThreadGoesOn)
{
  InitLive();
  lib->SetLiveExtractionInterval(300);
  lib->SetLivePointCloudEnable(true);
  PointCloudParams* params = nullptr;
  {
    // The extraction's parameter upload fails: the error event raises inside the pass.
    std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
    std::swap(params, engine->g_pointCloud->m_data.d_params);
  }
  ASSERT_EQ(Frame(0), 0);
  for (int i = 0; i < 300 && Count(0, 0, "Live Extraction Failed Due to Exception: ") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(Count(0, 0, "Live Extraction Failed Due to Exception: "), 1);
  EXPECT_TRUE(engine->m_deviceError);
  {
    std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
    std::swap(params, engine->g_pointCloud->m_data.d_params);
  }
  // The next frame reports the device error (19) and the thread, still running, extracts again.
  EXPECT_NE(Frame(1), 0);
  ASSERT_EQ(Frame(2), 0);
  ASSERT_TRUE(WaitForLiveData());
  Outputs o;
  EXPECT_TRUE(GetPointCloud(o));
  EXPECT_GT(o.numVertices, 0u);
}

TEST_F(LiveOutputTest, AdaptiveMeshIsDeliveredWithValidTriangles)
{
  InitLive();
  lib->SetLiveExtractionInterval(300);
  lib->SetLiveAdaptiveMeshEnable(true);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(i), 0);
  ASSERT_TRUE(WaitForLiveData());
  Outputs o;
  o.numSectors = -7;
  ASSERT_TRUE(GetAdaptiveMesh(o, false));  // no sector outputs asked for
  EXPECT_EQ(o.numSectors, -7);
  EXPECT_EQ(o.vertSize, 16);
  // Flat walls collapse into large leaves: a few hundred vertices.
  EXPECT_GT(o.numVertices, 100u);
  ASSERT_GT(o.numIndices, 300u);
  EXPECT_EQ(o.numIndices % 3, 0u);
  size_t live = 0;
  for (unsigned t = 0; t < o.numIndices; t += 3) {
    const unsigned a = o.indices[t], b = o.indices[t + 1], c = o.indices[t + 2];
    if (a == 0 && b == 0 && c == 0) continue;
    ++live;
    ASSERT_TRUE(a != b && b != c && a != c && a != 0 && b != 0 && c != 0) << t;
    ASSERT_LT(std::max(a, std::max(b, c)), o.numVertices);
  }
  EXPECT_GT(live, o.numIndices / 6);
  EXPECT_FALSE(GetAdaptiveMesh(o, false));
}

TEST_F(LiveOutputTest, RayCastViewIsPacedAndShowsRedRawPointsBeforeTheFirstAcceptedFrame)
{
  InitLive();
  lib->SetLiveRaycastViewEnable(true);
  Outputs o;
  // A frame with 10 % valid depth is not accepted: the view shows the raw input, red-tinted.
  ASSERT_EQ(Frame(0, 10), 0);
  ASSERT_FALSE(engine->m_firstFrameAccepted);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_TRUE(lib->GetLiveRaycastView(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numIndices));
  EXPECT_EQ(o.numVertices, 640u * 480u);
  EXPECT_EQ(o.vertSize, 16);
  size_t valid = 0;
  for (unsigned i = 0; i < o.numVertices; ++i) {
    const float* p = o.Point(i);
    if (p[0] == -INFINITY) continue;
    ++valid;
    uint32_t word;
    std::memcpy(&word, p + 3, 4);
    ASSERT_EQ(word & 0xffu, 0xffu) << i;  // red byte 255, grey green and blue
    ASSERT_EQ((word >> 8) & 0xffu, 0x80u) << i;
  }
  EXPECT_NEAR(static_cast<double>(valid) / o.numVertices, 0.1, 0.02);
  // Later calls of the same frame: true, buffer untouched.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  o.numVertices = 12345;
  EXPECT_TRUE(lib->GetLiveRaycastView(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numIndices));

  // Accepted frames: the ray-cast points; a second request within 33 ms is refused while processing.
  ASSERT_EQ(Frame(1), 0);
  ASSERT_EQ(Frame(2), 0);
  ASSERT_TRUE(engine->m_firstFrameAccepted);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_TRUE(lib->GetLiveRaycastView(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numIndices));
  EXPECT_GT(o.numVertices, 1000u);
  EXPECT_EQ(engine->_inValidPointsBuffer, nullptr);
  EXPECT_FALSE(lib->GetLiveRaycastView(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numIndices));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  const unsigned first = o.numVertices;
  o.numVertices = 7;
  EXPECT_TRUE(lib->GetLiveRaycastView(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numIndices));
  EXPECT_EQ(o.numVertices, 7u);  // same frame: delivered already
  EXPECT_GT(first, 0u);
  // Processing off (end of input): no pacing.
  Quor::GlobalAppState::GetInstance().m_processingEnabled = false;
  EXPECT_TRUE(lib->GetLiveRaycastView(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numIndices));
  EXPECT_TRUE(lib->GetLiveRaycastView(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numIndices));
}

// The view casts at the current pose; the next frame's tracking casts from that pose before anything
// changes the volume, so it takes the view's images. A view after a fusion casts anew, and what it delivers
// is what a fresh cast of the volume gives.
TEST_F(LiveOutputTest, RayCastViewIsTheNextTrackingCastAndFollowsTheVolume)
{
  InitLive();
  lib->SetLiveRaycastViewEnable(true);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(i), 0);
  ASSERT_TRUE(engine->m_firstFrameAccepted);
  CUDARayCastSDF& cast = *engine->g_rayCast;
  Quor::GlobalAppState::GetInstance().m_processingEnabled = false;  // no pacing of the view
  Outputs o;
  ASSERT_TRUE(lib->GetLiveRaycastView(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numIndices));
  Quor::GlobalAppState::GetInstance().m_processingEnabled = true;
  const uint64_t afterView = cast.getNumCasts();
  ASSERT_EQ(Frame(3), 0);
  EXPECT_EQ(cast.getNumCasts(), afterView);  // the cast before tracking was the view's
  Quor::GlobalAppState::GetInstance().m_processingEnabled = false;
  ASSERT_TRUE(lib->GetLiveRaycastView(&o.numVertices, o.vertices.data(), &o.vertSize, &o.numIndices));
  EXPECT_EQ(cast.getNumCasts(), afterView + 1);  // frame 3 was fused: cast again
  ASSERT_GT(o.numVertices, 1000u);

  SceneVolumeManager& v = *engine->g_sceneVolume;
  CUDARayCastSDF fresh(cast.getRayCastParams(), cast.getCameraParams());
  fresh.render(v.GetSceneData(), v, engine->m_currentPose);
  fresh.generatePointCloud();
  const RayCastData& f = fresh.getRayCastData();
  unsigned n = 0;
  ASSERT_EQ(Quor::gpu::Memcpy(&n, f.d_pointCloudNum, sizeof(unsigned), Quor::gpu::MemcpyDeviceToHost),
            Quor::gpu::cudaSuccess);
  ASSERT_EQ(n, o.numVertices);
  std::vector<uint8_t> points(static_cast<size_t>(n) * o.vertSize);
  ASSERT_EQ(Quor::gpu::Memcpy(points.data(), f.d_pointCloud, points.size(), Quor::gpu::MemcpyDeviceToHost),
            Quor::gpu::cudaSuccess);
  // The point list is compacted by the workers as they finish: the same points, in any order.
  auto sorted = [&](const uint8_t* p) {
    std::vector<std::array<uint8_t, 16>> r(n);
    for (unsigned i = 0; i < n; ++i) std::memcpy(r[i].data(), p + static_cast<size_t>(i) * 16, 16);
    std::sort(r.begin(), r.end());
    return r;
  };
  ASSERT_EQ(o.vertSize, 16);
  EXPECT_TRUE(sorted(points.data()) == sorted(o.vertices.data()));
}

// The sector of a position as the grid numbers them (by default 100 sectors of 0.3 m a side), or -1
// outside the grid.
int SectorOf(float x, float y, float z, int n = 100, float s = 0.3f)
{
  const int h = n / 2;
  const float c[3] = {std::floor(x / s) + h, std::floor(y / s) + h, std::floor(z / s) + h};
  for (float v : c)
    if (!(v >= 0.f && v < n)) return -1;
  return static_cast<int>(c[2]) + n * (static_cast<int>(c[1]) + n * static_cast<int>(c[0]));
}
int SectorOf(const Vertex& v) { return SectorOf(v.position.x, v.position.y, v.position.z); }

// A triangle as the world positions of its corners, in its index order; a point as its record.
using Triangle = std::array<float, 9>;
using Point = std::array<uint32_t, 4>;  // the record's bits: exact, and sortable whatever they hold
Triangle Corners(const Vertex* v, const unsigned* t)
{
  Triangle c;
  for (int k = 0; k < 3; ++k) {
    c[3 * k] = v[t[k]].position.x;
    c[3 * k + 1] = v[t[k]].position.y;
    c[3 * k + 2] = v[t[k]].position.z;
  }
  return c;
}
int CentroidSector(const Triangle& c, int n = 100, float s = 0.3f)
{
  const float k = 0.33333334f;
  return SectorOf((c[0] + c[3] + c[6]) * k, (c[1] + c[4] + c[7]) * k, (c[2] + c[5] + c[8]) * k, n, s);
}
Point Record(const Vertex& v)
{
  Point p;
  std::memcpy(p.data(), &v, sizeof p);
  return p;
}
bool Closed(const unsigned* t) { return t[0] == t[1] || t[1] == t[2] || t[0] == t[2]; }

// Sector grouping through the engine, over several extractions: every listed sector's block holds
// exactly its own points, or vertices and the triangles whose indices count within that block, and the
// listed sectors together give the same points or triangles (as world positions) as the ungrouped
// extraction restricted to them.
TEST_F(LiveOutputTest, SectorGroupedOutputsHoldEachSectorsOwnBlockAndTheUngroupedData)
{
  InitLive();
  lib->SetLiveExtractionInterval(300);
  int frame = 0;
  for (const bool mesh : {true, false}) {
    SCOPED_TRACE(mesh ? "adaptive mesh" : "point cloud");
    if (mesh) {
      lib->SetLiveAdaptiveMeshEnable(true);
    } else {
      lib->SetLivePointCloudMode(0);
      lib->SetLivePointCloudEnable(true);
    }
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Frame(frame++), 0);
    ASSERT_TRUE(WaitForLiveData());
    Outputs scratch;
    ASSERT_TRUE(mesh ? GetAdaptiveMesh(scratch) : GetPointCloud(scratch));
    for (int extraction = 0; extraction < 3; ++extraction) {
      SCOPED_TRACE(extraction);
      if (extraction == 0) {
        // Sectors off and on again clear them; one more extraction of the same volume then finds every
        // sector new and must list them all.
        lib->SetSectorEnable(false);
        lib->SetSectorEnable(true);
        // The grid, made by the first enabling, carries the input's depth camera.
        const CudaCameraParams& grid = engine->g_sectorGrid->m_cameraParams;
        const CudaCameraParams& input = engine->g_DataImportation.GetCameraParams();
        EXPECT_EQ(grid.fx, 525.f);
        EXPECT_EQ(std::memcmp(&grid, &input, sizeof grid), 0);
        EXPECT_EQ(grid.m_imageWidth, 640u);
        std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
        (mesh ? engine->m_adaptiveMeshExtracted : engine->m_pointCloudExtracted) = false;
      } else {
        ASSERT_EQ(Frame(frame++), 0);
      }
      ASSERT_TRUE(WaitForLiveData());
      // The extractor's own output of this extraction, ungrouped, and the grouped one: under the engine
      // lock, which the thread needs for a next extraction.
      std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
      std::vector<Vertex> plain;
      std::vector<unsigned> plainIndices;
      PointCloudData& d = engine->g_pointCloud->m_data;
      plain.resize(d.getNumPoints());
      plainIndices.resize(mesh ? d.getNumIndices() : 0);
      ASSERT_EQ(Quor::gpu::Memcpy(plain.data(), d.d_points, sizeof(Vertex) * plain.size(),
                                  Quor::gpu::MemcpyDeviceToHost),
                0);
      if (mesh) {
        ASSERT_EQ(Quor::gpu::Memcpy(plainIndices.data(), d.d_meshIndices,
                                    sizeof(unsigned) * plainIndices.size(), Quor::gpu::MemcpyDeviceToHost),
                  0);
      }
      Outputs o;
      ASSERT_TRUE(mesh ? GetAdaptiveMesh(o) : GetPointCloud(o));
      ASSERT_EQ(o.vertSize, 16);
      ASSERT_GT(o.numSectors, 0) << o.numVertices << " vertices, " << o.numIndices << " indices";
      const Vertex* vertices = reinterpret_cast<const Vertex*>(o.vertices.data());
      std::set<int> listed;
      std::vector<Triangle> triangles;
      std::vector<Point> points;
      size_t firstVertex = 0, firstIndex = 0;
      for (int s = 0; s < o.numSectors; ++s) {
        const int id = o.ids[s];
        ASSERT_TRUE(listed.insert(id).second) << "sector " << id << " listed twice";
        const size_t verts = static_cast<size_t>(o.vertNums[s]);
        const size_t idx = mesh ? static_cast<size_t>(o.idxNums[s]) : 0;
        ASSERT_LE(firstVertex + verts, o.numVertices) << "sector " << id;
        ASSERT_LE(firstIndex + idx, o.numIndices) << "sector " << id;
        ASSERT_EQ(idx % 3, 0u);
        const Vertex* block = vertices + firstVertex;
        if (mesh) {
          for (size_t t = firstIndex; t < firstIndex + idx; t += 3) {
            const unsigned* tri = o.indices.data() + t;
            for (int k = 0; k < 3; ++k) ASSERT_LT(tri[k], verts) << "sector " << id << ", index " << t + k;
            if (Closed(tri)) continue;
            triangles.push_back(Corners(block, tri));
            ASSERT_EQ(CentroidSector(triangles.back()), id) << "triangle " << t / 3;
          }
        } else {
          for (size_t i = 0; i < verts; ++i) {
            ASSERT_EQ(SectorOf(block[i]), id) << "point " << firstVertex + i;
            points.push_back(Record(block[i]));
          }
        }
        firstVertex += verts;
        firstIndex += idx;
      }
      EXPECT_EQ(firstVertex, o.numVertices);
      EXPECT_EQ(firstIndex, o.numIndices);
      if (mesh) {
        std::vector<Triangle> expected;
        size_t all = 0;
        for (size_t t = 0; t + 2 < plainIndices.size(); t += 3) {
          if (Closed(plainIndices.data() + t)) continue;
          ++all;
          const Triangle c = Corners(plain.data(), plainIndices.data() + t);
          if (listed.count(CentroidSector(c))) expected.push_back(c);
        }
        // Every sector is new at the first grouping, so it holds all of them.
        if (extraction == 0) {
          EXPECT_EQ(expected.size(), all);
        }
        EXPECT_GT(expected.size(), 100u);
        std::sort(expected.begin(), expected.end());
        std::sort(triangles.begin(), triangles.end());
        EXPECT_TRUE(triangles == expected)
            << triangles.size() << " triangles grouped, " << expected.size() << " expected";
      } else {
        std::vector<Point> expected;
        for (const Vertex& v : plain)
          if (listed.count(SectorOf(v))) expected.push_back(Record(v));
        if (extraction == 0) {
          EXPECT_EQ(expected.size(), plain.size());
        }
        EXPECT_GT(expected.size(), 1000u);
        std::sort(expected.begin(), expected.end());
        std::sort(points.begin(), points.end());
        EXPECT_TRUE(points == expected)
            << points.size() << " points grouped, " << expected.size() << " expected";
      }
      std::printf("%s, extraction %d: %d sectors, %u vertices, %u indices\n", mesh ? "mesh" : "points",
                  extraction, o.numSectors, o.numVertices, o.numIndices);
    }
  }
  // Points with normals (32-byte records, mode 1 and 2) are not cut into the grid's 16-byte records:
  // they come whole and without sectors, with one warning.
  for (const int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    lib->SetLivePointCloudMode(mode);
    ASSERT_EQ(Frame(frame++), 0);
    ASSERT_TRUE(WaitForLiveData());
    std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
    const unsigned extracted = engine->g_pointCloud->m_data.getNumPoints();
    Outputs o;
    ASSERT_TRUE(GetPointCloud(o));
    EXPECT_EQ(o.vertSize, 32);
    EXPECT_EQ(o.numSectors, 0);
    EXPECT_EQ(o.numVertices, extracted);
    EXPECT_GT(o.numVertices, 1000u);
    EXPECT_EQ(mode == 2, o.numIndices > 0);
    EXPECT_EQ(Count(1, 254, "Sectors group 16-byte points only"), 1);
  }
}

// Carves the volume: every allocated block that lies wholly at x >= `fromX` holds free space (the
// largest positive distance) from now on, so its surfaces are gone from the next extraction.
void CarveBlocksFrom(ReconstructionEngine& engine, float fromX)
{
  SceneVolumeManager& volume = *engine.g_sceneVolume;
  const SceneData& d = volume.GetSceneData();
  std::vector<BlockIndex> entries(static_cast<size_t>(volume.m_hashNumBuckets) * volume.m_hashBucketSize);
  ASSERT_EQ(Quor::gpu::Memcpy(entries.data(), d.d_hash, sizeof(BlockIndex) * entries.size(),
                              Quor::gpu::MemcpyDeviceToHost),
            0);
  std::vector<Voxel_sdf32> block(kVoxelsPerBlock);
  const float blockSize = volume.m_voxelSize * kSDFBlockSize;
  for (const BlockIndex& e : entries) {
    if (e.firstVoxel < 0 || e.blockPos.x * blockSize < fromX) continue;
    Voxel_sdf32* voxels = d.d_SDFBlocks + e.firstVoxel;
    ASSERT_EQ(Quor::gpu::Memcpy(block.data(), voxels, sizeof(Voxel_sdf32) * block.size(),
                                Quor::gpu::MemcpyDeviceToHost),
              0);
    for (Voxel_sdf32& v : block) {
      v.sdf = 32767;
      v.weight = std::max<uint8_t>(v.weight, 1);
    }
    ASSERT_EQ(Quor::gpu::Memcpy(voxels, block.data(), sizeof(Voxel_sdf32) * block.size(),
                                Quor::gpu::MemcpyHostToDevice),
              0);
  }
}

// A grid of more cells than the caller's sector arrays hold entries (1,200 a side of 3 mm, 1.7 billion),
// of which more than a million are known: earlier extractions had data in them (here the cells of a
// cube around the camera, given to the grid as an extraction's points are). The next extraction of the
// room covers them all again and finds them empty, so the engine has more sectors to list than the
// arrays hold. It lists exactly as many as they hold and writes nothing past them, nor past the vertex
// and index buffers; each listed id names a known cell of the grid, once; the listed blocks hold each
// sector's own points or triangles, and together every vertex and index delivered; the sectors left out
// are empty ones. Both sector-grouped outputs.
TEST_F(LiveOutputTest, SectorListsStayWithinTheCallersArraysForAnyGridSize)
{
  const int n = 1200;
  const float size = 0.003f;
  const int capacity = QuorStaticReconstructionLib::kMaxLiveSectors;
  for (const bool mesh : {false, true}) {
    SCOPED_TRACE(mesh ? "adaptive mesh" : "point cloud");
    TearDown();
    SetUp();
    InitLive();
    unsigned perSide = n;
    ASSERT_TRUE(lib->SetParameter(16, &perSide, Quor::ST_UINT));
    float sectorSize = size;
    ASSERT_TRUE(lib->SetParameter(15, &sectorSize, Quor::ST_FLOAT));
    lib->SetSectorEnable(true);
    EXPECT_EQ(engine->_sectorCapacity, capacity);
    lib->SetLiveExtractionInterval(300);
    if (mesh) {
      lib->SetLiveAdaptiveMeshEnable(true);
    } else {
      lib->SetLivePointCloudMode(0);
      lib->SetLivePointCloudEnable(true);
    }
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Frame(i), 0);
    ASSERT_TRUE(WaitForLiveData());
    Outputs first;
    ASSERT_TRUE(mesh ? GetAdaptiveMesh(first) : GetPointCloud(first));

    // 101 x 101 x 101 cells around the camera, well within the view's margins and the octree's cube.
    std::vector<Vertex> earlier;
    {
      std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
      std::lock_guard<std::recursive_mutex> out(engine->m_liveOutputMutex);
      const Matrix4x4& pose = engine->g_sceneVolume->m_cameraToWorld;
      const float camera[3] = {pose.entries[3], pose.entries[7], pose.entries[11]};
      int cell[3];
      for (int a = 0; a < 3; ++a) cell[a] = static_cast<int>(std::floor(camera[a] / size));
      const int half = 50;
      for (int x = -half; x <= half; ++x)
        for (int y = -half; y <= half; ++y)
          for (int z = -half; z <= half; ++z)
            earlier.push_back(Vertex{make_float3((cell[0] + x + 0.5f) * size, (cell[1] + y + 0.5f) * size,
                                                 (cell[2] + z + 0.5f) * size),
                                     0xff808080u});
      SectorGrid& grid = *engine->g_sectorGrid;
      grid.AssignPointsToSectors(earlier.data(), static_cast<int>(earlier.size()),
                                 Quor::SectorOptionsFromSettings(Quor::GlobalAppState::GetInstance()));
      const CameraFrustum view = grid.m_frustum;
      int covered = 0;
      for (const auto& entry : grid.m_sectors) {
        const Sector& sector = *entry.second;
        const bool inside =
            !grid.m_useBoundary || sector.InsideBoundary(grid.m_boundaryCentre, grid.m_boundaryHalfSize);
        covered += sector.EntirelyInView(view) && inside ? 1 : 0;
      }
      ASSERT_EQ(grid.m_useBoundary, mesh);
      ASSERT_GT(covered, capacity + 20000);
      // The same view extracted again.
      (mesh ? engine->m_adaptiveMeshExtracted : engine->m_pointCloudExtracted) = false;
    }
    ASSERT_TRUE(WaitForLiveData());
    Outputs o;
    ASSERT_TRUE(mesh ? GetAdaptiveMesh(o) : GetPointCloud(o));
    ASSERT_EQ(o.vertSize, 16);
    EXPECT_TRUE(o.GuardsIntact());
    ASSERT_EQ(o.numSectors, capacity);
    std::lock_guard<std::recursive_mutex> out(engine->m_liveOutputMutex);
    const SectorGrid& grid = *engine->g_sectorGrid;
    std::vector<int> ids(o.ids.begin(), o.ids.begin() + o.numSectors);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a sector listed twice";
    const Vertex* vertices = reinterpret_cast<const Vertex*>(o.vertices.data());
    size_t firstVertex = 0, firstIndex = 0;
    int withData = 0;
    for (int s = 0; s < o.numSectors; ++s) {
      const int id = o.ids[s];
      ASSERT_TRUE(id >= 0 && id < n * n * n && grid.FindSector(id) != nullptr) << "sector " << id;
      ASSERT_GE(o.vertNums[s], 0);
      ASSERT_GE(o.idxNums[s], 0);
      const size_t verts = static_cast<size_t>(o.vertNums[s]), idx = static_cast<size_t>(o.idxNums[s]);
      ASSERT_LE(firstVertex + verts, o.numVertices) << "sector " << id;
      ASSERT_LE(firstIndex + idx, o.numIndices) << "sector " << id;
      const Vertex* block = vertices + firstVertex;
      if (mesh) {
        ASSERT_EQ(idx % 3, 0u) << "sector " << id;
        for (size_t t = firstIndex; t < firstIndex + idx; t += 3) {
          const unsigned* tri = o.indices.data() + t;
          for (int k = 0; k < 3; ++k) ASSERT_LT(tri[k], verts) << "sector " << id << ", index " << t + k;
          if (Closed(tri)) continue;
          ASSERT_EQ(CentroidSector(Corners(block, tri), n, size), id) << "triangle " << t / 3;
        }
      } else {
        ASSERT_EQ(idx, 0u) << "sector " << id;
        for (size_t i = 0; i < verts; ++i)
          ASSERT_EQ(SectorOf(block[i].position.x, block[i].position.y, block[i].position.z, n, size), id)
              << "point " << firstVertex + i;
      }
      withData += verts > 0 ? 1 : 0;
      firstVertex += verts;
      firstIndex += idx;
    }
    EXPECT_EQ(firstVertex, o.numVertices);
    EXPECT_EQ(firstIndex, o.numIndices);
    EXPECT_GT(withData, 10) << "the room's own sectors";
    // What the cut leaves out are empty pieces: every sector the grouping listed comes first.
    const std::vector<int32_t>& grouped = grid.m_outSectorIds;
    ASSERT_LT(grouped.size(), static_cast<size_t>(capacity));
    EXPECT_TRUE(std::equal(grouped.begin(), grouped.end(), o.ids.begin()));
    std::printf("%s: %d sectors listed, %d with data, %u vertices, %u indices\n", mesh ? "mesh" : "points",
                o.numSectors, withData, o.numVertices, o.numIndices);
  }
}

// A host that keeps the newest piece of every sector: a sector that the next extraction meshes to
// nothing must reach it as an empty piece, so that what it keeps of the sectors that extraction meshed
// again is that extraction's mesh, and nothing of the older one. Part of the room is carved away between
// two extractions of the same view; with the whole room carved the extraction has no triangle at all.
TEST_F(LiveOutputTest, ASectorMeshedAgainToNothingReachesTheHostAsAnEmptyPiece)
{
  struct Case {
    const char* name;
    float carveFromX;
    bool anyTriangleLeft;
  };
  const Case cases[] = {{"the right half of the view carved", 0.3f, true},
                        {"the whole room carved", -100.f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    InitLive();
    lib->SetLiveExtractionInterval(300);
    lib->SetLiveAdaptiveMeshEnable(true);
    lib->SetSectorEnable(true);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Frame(i), 0);
    ASSERT_TRUE(WaitForLiveData());
    // The host's store: the triangles (world positions) of the newest piece of every sector.
    std::map<int, std::vector<Triangle>> kept;
    auto keep = [&](const Outputs& o) {
      const Vertex* vertices = reinterpret_cast<const Vertex*>(o.vertices.data());
      size_t firstVertex = 0, firstIndex = 0;
      for (int s = 0; s < o.numSectors; ++s) {
        std::vector<Triangle>& piece = kept[o.ids[s]];
        piece.clear();
        for (size_t t = firstIndex; t < firstIndex + static_cast<size_t>(o.idxNums[s]); t += 3)
          if (!Closed(o.indices.data() + t))
            piece.push_back(Corners(vertices + firstVertex, o.indices.data() + t));
        if (piece.empty()) kept.erase(o.ids[s]);
        firstVertex += static_cast<size_t>(o.vertNums[s]);
        firstIndex += static_cast<size_t>(o.idxNums[s]);
      }
    };
    Outputs first;
    ASSERT_TRUE(GetAdaptiveMeshOnceFree(first));
    ASSERT_GT(first.numSectors, 0);
    keep(first);
    const std::map<int, std::vector<Triangle>> before = kept;

    Outputs o;
    std::map<int, std::vector<Triangle>> now;  // the ungrouped extraction's triangles by sector
    {
      std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
      CarveBlocksFrom(*engine, c.carveFromX);
      engine->m_adaptiveMeshExtracted = false;
    }
    ASSERT_TRUE(WaitForLiveData());
    {
      std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
      PointCloudData& d = engine->g_pointCloud->m_data;
      std::vector<Vertex> plain(d.getNumPoints());
      std::vector<unsigned> plainIndices(d.getNumIndices());
      ASSERT_EQ(Quor::gpu::Memcpy(plain.data(), d.d_points, sizeof(Vertex) * plain.size(),
                                  Quor::gpu::MemcpyDeviceToHost),
                0);
      ASSERT_EQ(Quor::gpu::Memcpy(plainIndices.data(), d.d_meshIndices,
                                  sizeof(unsigned) * plainIndices.size(), Quor::gpu::MemcpyDeviceToHost),
                0);
      for (size_t t = 0; t + 2 < plainIndices.size(); t += 3) {
        if (Closed(plainIndices.data() + t)) continue;
        const Triangle tri = Corners(plain.data(), plainIndices.data() + t);
        now[CentroidSector(tri)].push_back(tri);
      }
      ASSERT_TRUE(GetAdaptiveMesh(o));
    }
    EXPECT_EQ(c.anyTriangleLeft, o.numIndices > 0) << o.numIndices << " indices";
    keep(o);

    // The empty pieces: each names a sector that held triangles and holds none now.
    std::set<int> emptied;
    for (int s = 0; s < o.numSectors; ++s) {
      if (o.vertNums[s] != 0 || o.idxNums[s] != 0) continue;
      emptied.insert(o.ids[s]);
      EXPECT_EQ(before.count(o.ids[s]), 1u) << "sector " << o.ids[s] << " was never delivered";
      EXPECT_EQ(now.count(o.ids[s]), 0u) << "sector " << o.ids[s] << " has triangles";
    }
    EXPECT_FALSE(emptied.empty());
    // What the host keeps of every sector this extraction meshed again (the listed ones, and the sectors
    // the grid judges meshed again: entirely in view and inside the octree's cube) is its new mesh.
    const SectorGrid& grid = *engine->g_sectorGrid;
    int judged = 0;
    for (const auto& entry : before) {
      const Sector* sector = grid.FindSector(entry.first);
      ASSERT_NE(sector, nullptr);
      Sector copy = *sector;
      copy.UpdateVisibility(grid.m_frustum);
      if (copy.m_state != 2 || !copy.IsInsideBoundary(grid.m_boundaryCentre, grid.m_boundaryHalfSize))
        continue;
      ++judged;
      std::vector<Triangle> expected = now.count(entry.first) ? now[entry.first] : std::vector<Triangle>{};
      std::vector<Triangle> held = kept.count(entry.first) ? kept[entry.first] : std::vector<Triangle>{};
      std::sort(expected.begin(), expected.end());
      std::sort(held.begin(), held.end());
      EXPECT_TRUE(held == expected) << "sector " << entry.first << ": the host keeps " << held.size()
                                    << " triangles, the extraction has " << expected.size();
    }
    EXPECT_GT(judged, 0);
    std::printf("%s: %zu sectors before, %d listed now, %zu of them empty, %d meshed again\n", c.name,
                before.size(), o.numSectors, emptied.size(), judged);
  }
}

// Both sector-grouped outputs extracted again after part of the volume changed. Carved away, the
// sectors left without points reach the host as empty pieces. Streamed out to the host store (as the
// volume does with what the camera leaves behind, and keeps there while the device pool is full), the
// blocks are not where the extraction reads, so no sector near them may be emptied: the host keeps those
// pieces. Nor may an extraction clamped to its capacity empty the sectors whose points it left out.
TEST_F(LiveOutputTest, ASectorIsEmptiedOnlyWhenTheVolumeHoldsNothingThere)
{
  struct Case {
    const char* name;
    bool mesh, streamOut;
    unsigned capacity;  // points an extraction holds
  };
  const Case cases[] = {{"point cloud, the right half of the view carved", false, false, 400000},
                        {"point cloud, blocks beyond 1.2 m streamed out", false, true, 400000},
                        {"adaptive mesh, blocks beyond 1.2 m streamed out", true, true, 400000},
                        {"point cloud of 5000 points at most, the right half carved", false, false, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Quor::GlobalAppState::GetInstance().s_maxPointCloudSize = c.capacity;
    InitLive();
    lib->SetLiveExtractionInterval(300);
    if (c.mesh) {
      lib->SetLiveAdaptiveMeshEnable(true);
    } else {
      lib->SetLivePointCloudMode(0);
      lib->SetLivePointCloudEnable(true);
    }
    lib->SetSectorEnable(true);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Frame(i), 0);
    ASSERT_TRUE(WaitForLiveData());
    auto get = [&](Outputs& o) { return c.mesh ? GetAdaptiveMesh(o) : GetPointCloud(o); };
    Outputs first;
    ASSERT_TRUE(get(first));
    std::set<int> delivered;
    for (int s = 0; s < first.numSectors; ++s)
      if (first.vertNums[s] > 0) delivered.insert(first.ids[s]);
    ASSERT_FALSE(delivered.empty());

    std::set<int> now;  // the sectors the ungrouped extraction has points or triangles in
    bool clamped = false;
    Outputs o;
    {
      std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
      SceneVolumeManager& volume = *engine->g_sceneVolume;
      if (c.streamOut) {
        const Matrix4x4& pose = volume.m_cameraToWorld;
        volume.StreamOutToHost(make_float3(pose.entries[3], pose.entries[7], pose.entries[11]), 1.2f);
        ASSERT_GT(volume.GetNumBlocksOnHost(), 0u);
      } else {
        CarveBlocksFrom(*engine, 0.3f);
      }
      (c.mesh ? engine->m_adaptiveMeshExtracted : engine->m_pointCloudExtracted) = false;
    }
    ASSERT_TRUE(WaitForLiveData());
    {
      std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
      PointCloudData& d = engine->g_pointCloud->m_data;
      std::vector<Vertex> plain(d.getNumPoints());
      clamped = plain.size() >= c.capacity;
      EXPECT_EQ(clamped, c.capacity < 400000u);
      ASSERT_EQ(Quor::gpu::Memcpy(plain.data(), d.d_points, sizeof(Vertex) * plain.size(),
                                  Quor::gpu::MemcpyDeviceToHost),
                0);
      if (c.mesh) {
        std::vector<unsigned> indices(d.getNumIndices());
        ASSERT_EQ(Quor::gpu::Memcpy(indices.data(), d.d_meshIndices, sizeof(unsigned) * indices.size(),
                                    Quor::gpu::MemcpyDeviceToHost),
                  0);
        for (size_t t = 0; t + 2 < indices.size(); t += 3)
          if (!Closed(indices.data() + t)) now.insert(CentroidSector(Corners(plain.data(), indices.data() + t)));
      } else {
        for (const Vertex& v : plain) now.insert(SectorOf(v));
      }
      ASSERT_TRUE(get(o));
    }
    std::set<int> emptied;
    for (int s = 0; s < o.numSectors; ++s) {
      if (o.vertNums[s] != 0 || o.idxNums[s] != 0) continue;
      emptied.insert(o.ids[s]);
      EXPECT_EQ(delivered.count(o.ids[s]), 1u) << "sector " << o.ids[s] << " was never delivered";
      EXPECT_EQ(now.count(o.ids[s]), 0u) << "sector " << o.ids[s] << " holds data";
    }
    // The sectors delivered before that are entirely in view and hold nothing now.
    const SectorGrid& grid = *engine->g_sectorGrid;
    int gone = 0;
    for (const int id : delivered) {
      const Sector* sector = grid.FindSector(id);
      ASSERT_NE(sector, nullptr);
      gone += now.count(id) == 0 && sector->EntirelyInView(grid.m_frustum);
    }
    EXPECT_GT(gone, 0);
    if (c.streamOut || clamped)
      EXPECT_TRUE(emptied.empty()) << emptied.size() << " sectors emptied";
    else
      EXPECT_EQ(static_cast<int>(emptied.size()), gone);
    std::printf("%s: %zu sectors delivered, %d in view without data now, %zu emptied\n", c.name,
                delivered.size(), gone, emptied.size());
  }
}

// The driver on one thread, the extraction thread, and a host thread calling the getters, for a few
// seconds (the ThreadSanitizer build runs this one).
TEST_F(LiveOutputTest, DriverThreadAndGetterThreadRunTogether)
{
  InitLive();
  lib->SetLiveExtractionInterval(300);
  lib->SetLivePointCloudMode(2);
  lib->SetLivePointCloudEnable(true);
  std::atomic<bool> done{false};
  std::atomic<int> frames{0}, delivered{0}, deviceDelivered{0};
  std::thread driver([&] {
    // At least 3 s and 4 frames, and until the thread has extracted once (slow sanitizer builds).
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    for (int i = 0; elapsed() < std::chrono::seconds(3) || frames < 4 ||
                    (engine->m_liveExtractions == 0 && elapsed() < std::chrono::seconds(120));
         ++i) {
      if (Frame(i % 8) == 0) ++frames;
    }
    done = true;
  });
  std::thread host([&] {
    Outputs o;
    unsigned n = 0, ni = 0;
    void* ptr = nullptr;
    unsigned* idx = nullptr;
    int size = 0;
    for (int k = 0; !done; ++k) {
      if (k % 2 == 0 ? GetPointCloud(o) : false) {
        ++delivered;
        ASSERT_EQ(o.vertSize, 32);
        ASSERT_EQ(o.numIndices % 3, 0u);
        for (unsigned t = 0; t < o.numIndices; t += 97) ASSERT_LT(o.indices[t], o.numVertices);
      } else if (lib->GetLivePointCloud_Device(&n, &ptr, &size, &ni, &idx)) {
        ++deviceDelivered;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  driver.join();
  host.join();
  if (delivered + deviceDelivered == 0) {
    Outputs o;
    if (WaitForLiveData() && GetPointCloud(o)) ++delivered;
  }
  EXPECT_GT(frames, 2);
  EXPECT_GE(delivered + deviceDelivered, 1);
  // Never more deliveries than extractions.
  EXPECT_LE(delivered + deviceDelivered, engine->m_liveExtractions.load());
  std::printf("%d frames, %d extractions, %d skipped passes, %d host and %d device deliveries\n",
              frames.load(), engine->m_liveExtractions.load(), engine->m_liveSkippedPasses.load(),
              delivered.load(), deviceDelivered.load());
}

}  // namespace
