/*
 * Stands in for the reconstruction engine by defining the two static factory functions of
 * QuorStaticReconstructionLib, so code that asks for a reconstructor gets a scripted object. One
 * file-wide State connects both sides: a test sets answers and hooks there through Get(), and the
 * object reads them when called and writes back a call log and the inputs it captured. Module
 * threads and the test may touch that state together, so its mutex guards the log and the hooks.
 * Hooks are copied under the lock and run after it is released. The state outlives the object, so
 * answers can be set before creation and results read after release.
 */
#include "FakeReconstructor.h"

#include <cstring>
#include <thread>

namespace fakerecon {

namespace {

State g_state;

// Takes the state's mutex itself, and std::mutex is not recursive, so a caller must not already
// hold it. That is why overrides that also store data record first and lock afterwards.
void record(const std::string& call)
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_state.calls.push_back(call);
}

std::string flag(bool b) { return b ? "1" : "0"; }

// The type must match what the pointer really refers to, since it alone picks the cast. An unknown
// type gives "?" without reading the pointer. Floats go through std::to_string and get six
// decimals, so 0.5 is logged as "0.500000", which expected strings in tests have to match.
std::string valueText(void* value, int type)
{
  switch (type) {
    case Quor::ST_BOOL:
      return flag(*static_cast<bool*>(value));
    case Quor::ST_INT:
      return std::to_string(*static_cast<int*>(value));
    case Quor::ST_UINT:
      return std::to_string(*static_cast<unsigned*>(value));
    case Quor::ST_FLOAT:
      return std::to_string(*static_cast<float*>(value));
    case Quor::ST_STRING:
      return *static_cast<std::string*>(value);
    default:
      return "?";
  }
}

class Fake final : public QuorStaticReconstructionLib {
public:
  Fake()
  {
    m_events = IEventHandlerManager::CreateHandlerManager();
    m_events->GetDefaultHandler()->EnableStdOut(false);
    // ExportModel looks this handler up by name and sends its progress nowhere if it is absent, so
    // it has to exist before the first export.
    m_events->CreateHandler("Status");
  }
  ~Fake() override = default;

  bool ApplyConfigPreset(int preset) override
  {
    record("ApplyConfigPreset " + std::to_string(preset));
    return g_state.presetResult;
  }
  bool SetParameter(int id, void* value, int type) override
  {
    record("SetParameter " + std::to_string(id) + " " + valueText(value, type) + " " + std::to_string(type));
    return g_state.parameterResult;
  }
  // On success the answer depends on the type alone, not on the id: true, 7 or 0.5. Other types,
  // such as ST_UINT and ST_STRING, still return true but leave the caller's value as it was. A
  // refused read writes nothing.
  bool GetParameter(int id, void* value, int type) override
  {
    record("GetParameter " + std::to_string(id) + " " + std::to_string(type));
    if (!g_state.parameterResult) return false;
    if (type == Quor::ST_BOOL) *static_cast<bool*>(value) = true;
    if (type == Quor::ST_INT) *static_cast<int*>(value) = 7;
    if (type == Quor::ST_FLOAT) *static_cast<float*>(value) = 0.5f;
    return true;
  }
  // record returns void, so the comma operator logs the call first and then yields true as the
  // result.
  bool Init() override { return record("Init"), true; }
  bool Create() override { return true; }
  bool Destroy() override { return true; }
  bool Stop() override
  {
    record("Stop");
    QuorStaticReconstructionLib::SegmentationCallback job;
    {
      // The callback is copied in a scope of its own so that the mutex is free again before the
      // job runs; a callback that records a call or reads the state under the lock would otherwise
      // deadlock.
      std::lock_guard<std::mutex> lock(g_state.mutex);
      if (g_state.fusionJobInStop) job = g_state.segmentation;
    }
    if (job) {
      std::vector<unsigned char> keyframe(640 * 480 * 4, 0);
      std::vector<float> posteriors(16, 0.0f);
      // Capturing by reference works because join() keeps the buffers and the callback alive until
      // the thread has ended. The join also means fusionJobsDone rises only after the callback has
      // returned.
      std::thread([&] { job(keyframe.data(), posteriors.data()); }).join();
      std::lock_guard<std::mutex> lock(g_state.mutex);
      ++g_state.fusionJobsDone;
    }
    return true;
  }
  bool Start() override { return record("Start"), true; }
  bool Reset() override { return record("Reset"), true; }
  bool SetInputDataRGB(const unsigned char*, const float*, float) override { return true; }
  bool SetInputDataRGBA(const void* rgba, const float* depth, float scale) override
  {
    record("SetInputDataRGBA");
    std::lock_guard<std::mutex> lock(g_state.mutex);
    // Copies a fixed 640 x 480 frame: 1,228,800 colour bytes here and 307,200 depth floats below.
    // Both source buffers must be at least that long. The copies let a test inspect the frame
    // after the caller has reused its memory.
    g_state.lastColour.assign(static_cast<const unsigned char*>(rgba),
                              static_cast<const unsigned char*>(rgba) + 640 * 480 * 4);
    g_state.lastDepth.assign(depth, depth + 640 * 480);
    g_state.lastDepthScale = scale;
    return true;
  }
  int RunTrackingProcess() override { return record("RunTrackingProcess"), g_state.trackingResult; }
  int IsTrackingLost() override { return 0; }
  int GetTrackingState() override { return 0; }
  float GetFPS() override { return g_state.fps; }
  int GetFrameCount() override { return g_state.frameCount; }
  bool HasNewTrackingResult() override { return false; }
  void SetExternalCameraPose(const Quor::Matrix4x4& pose) override
  {
    record("SetExternalCameraPose");
    // 64 bytes are the 16 floats of lastPose.
    std::memcpy(g_state.lastPose, pose.entries, 64);
  }
  bool GetCameraPose(Quor::Matrix4x4& pose) override
  {
    if (!g_state.poseResult) return false;
    // Entries run from 100 to 115, all different, so a transposed or shifted matrix shows up in a
    // comparison.
    for (int i = 0; i < 16; ++i) pose.entries[i] = 100.0f + i;
    return true;
  }
  // The getters from here to GetRayCastNormal_Device refuse without logging or writing their
  // outputs, so a call to them does not show up in TakeCalls.
  bool GetCameraPosition(float3&) override { return false; }
  bool GetSensorRawDepth_Host(float*) override { return false; }
  bool GetSensorRawColor_Host(float4*) override { return false; }
  bool GetSensorRawDepth_Device(float**) override { return false; }
  bool GetSensorRawColor_Device(float4**) override { return false; }
  bool GetRayCastWorldPos_Device(float4**) override { return false; }
  bool GetRayCastColor_Device(float4**) override { return false; }
  bool GetRayCastNormal_Device(float4**) override { return false; }
  void SetOutputNativeAxes(bool) override {}
  void SetInputPoseNativeAxes(bool) override {}
  bool SetLiveRaycastViewEnable(bool on) override
  {
    return record("SetLiveRaycastViewEnable " + flag(on)), true;
  }
  bool SetLiveAdaptiveMeshEnable(bool on) override
  {
    return record("SetLiveAdaptiveMeshEnable " + flag(on)), true;
  }
  bool SetLivePointCloudEnable(bool on) override
  {
    return record("SetLivePointCloudEnable " + flag(on)), true;
  }
  void SetLivePointCloudMode(int mode) override { record("SetLivePointCloudMode " + std::to_string(mode)); }
  void SetLiveExtractionInterval(int ms) override
  {
    record("SetLiveExtractionInterval " + std::to_string(ms));
  }
  void SetSectorEnable(bool on) override { record("SetSectorEnable " + flag(on)); }
  bool GetLiveRaycastView(unsigned* count, void* vertices, int* bytes, unsigned* indexCount) override
  {
    record("GetLiveRaycastView");
    if (!g_state.liveResult) return false;
    fill(count, vertices, bytes, indexCount, nullptr);
    // fill has just stored liveIndices here; this view has no index buffer to go with it, so the
    // count is put back to zero.
    if (indexCount) *indexCount = 0;
    return true;
  }
  bool GetLiveRaycastView_Device(unsigned*, void**, int*, unsigned*) override { return false; }
  bool GetLivePointCloud(unsigned* count, void* vertices, int* bytes, int* sectors, int*, int*, int*,
                         unsigned* indexCount, unsigned* indices) override
  {
    record("GetLivePointCloud");
    if (!g_state.liveResult) return false;
    fill(count, vertices, bytes, indexCount, indices);
    *sectors = g_state.liveSectors;
    return true;
  }
  bool GetLivePointCloud_Device(unsigned*, void**, int*, unsigned*, unsigned**) override { return false; }
  bool GetLiveMesh(unsigned*, void*, int*, int*, int*, int*, int*, unsigned*, unsigned*, bool) override
  {
    return false;
  }
  bool GetLiveAdaptiveMesh(unsigned* count, void* vertices, int* bytes, int* sectors, int*, int*, int*,
                           unsigned* indexCount, unsigned* indices) override
  {
    record("GetLiveAdaptiveMesh");
    if (!g_state.liveResult) return false;
    fill(count, vertices, bytes, indexCount, indices);
    *sectors = g_state.liveSectors;
    return true;
  }
  bool GetSceneAdaptiveMesh(unsigned*, void*, int*, int*, int*, int*, int*, unsigned*, unsigned*) override
  {
    return false;
  }
  bool GetLiveAdaptiveMesh_Device(unsigned*, void**, int*, unsigned*, unsigned**) override { return false; }
  void GetSceneColliders(int kind, float3**, unsigned**, unsigned* count, int**, int**) override
  {
    record("GetSceneColliders " + std::to_string(kind));
    *count = 0;
  }
  void ExportModel(const std::string& path, Quor::ECoordinateSys system, bool textured, bool obj,
                   bool colliders, bool save, bool last, const CancelCheck& cancelled) override
  {
    // The five flags are joined without separators in argument order, so textured, colliders and
    // save alone give "10110".
    record("ExportModel " + path + " " + std::to_string(system) + " " + flag(textured) + flag(obj) +
           flag(colliders) + flag(save) + flag(last));
    std::function<void(const CancelCheck&)> during;
    {
      std::lock_guard<std::mutex> lock(g_state.mutex);
      during = g_state.duringModelExport;
    }
    // Runs before progress is sent and before the export is counted, so a hook that blocks here
    // holds the export in its unfinished state. The cancel check is passed to the hook and used
    // nowhere else in this method.
    if (during) during(cancelled);
    // What the engine reports on its way: progress on "Status".
    if (IEventHandler* status = m_events->GetHandler("Status")) {
      status->Info(25, "50", 2);
      status->Info(25, "100", 2);
    }
    std::lock_guard<std::mutex> lock(g_state.mutex);
    // Path and count change together under one lock, after both progress messages, so a test that
    // sees the new count under the mutex also sees the matching path.
    g_state.lastExportPath = path;
    ++g_state.exports;
  }
  bool IsAvailable() override { return true; }
  Quor::Matrix4x4 GetDepthIntrinsics() override { return Quor::Matrix4x4::Identity(); }
  IEventHandlerManager* GetEventHandlerManager() override { return m_events; }
  void RegisterSemanticSegmentationCallback(SegmentationCallback callback) override
  {
    record("RegisterSemanticSegmentationCallback");
    {
      std::lock_guard<std::mutex> lock(g_state.mutex);
      g_state.segmentation = callback;
    }
    // The lookup keeps a second registration from creating the handler again. semanticFusion is
    // read at this moment, so a test must set it before the module registers its callback.
    if (g_state.semanticFusion && !m_events->GetHandler("SemanticFusionProgress"))
      m_events->CreateHandler("SemanticFusionProgress");
  }
  void SemanticFusion(int) override { record("SemanticFusion"); }
  void SemanticFusionFlushAllTasks() override { record("SemanticFusionFlushAllTasks"); }
  void SemanticFusionSyncAfterConsume() override
  {
    record("SemanticFusionSyncAfterConsume");
    std::function<void()> during;
    {
      std::lock_guard<std::mutex> lock(g_state.mutex);
      during = g_state.duringFlush;
    }
    if (during) during();
  }
  bool GetSemanticDebugImages(cv::Mat&, cv::Mat&, cv::Mat&) override { return false; }
  SceneObjectExportStatus ExportSceneObjectAttributes(Quor::ECoordinateSys, std::string path, unsigned,
                                                      const std::vector<int>& limits, bool, bool,
                                                      std::atomic<bool>*, const CancelCheck& cancelled) override
  {
    record("ExportSceneObjectAttributes");
    std::function<void()> during;
    std::function<SceneObjectExportStatus(const CancelCheck&)> script;
    {
      std::lock_guard<std::mutex> lock(g_state.mutex);
      // Stored before either hook runs, so a hook can already read the path and limits of the
      // export it is part of.
      g_state.lastSceneExportPath = path;
      g_state.lastSceneExportLimits = limits;
      during = g_state.duringSceneExport;
      script = g_state.sceneExport;
    }
    // A script replaces the rest of the method: duringSceneExport is not run and sceneExportStatus
    // is not used.
    if (script) return script(cancelled);
    if (during) during();
    // The status is read only after the hook has finished, so the hook itself may decide the
    // answer by changing it.
    std::lock_guard<std::mutex> lock(g_state.mutex);
    return g_state.sceneExportStatus;
  }
  QuorLabeledMeshObjectDetection* GetLabeledMeshObjectDetection() override { return nullptr; }
  void PurgeSceneVolume() override {}
  void RestreamSceneVolume() override {}
  void RewindDataset(int) override {}
  bool IsDevModeFailDetection() override { return false; }

private:
  // Writes the live output shared by the three live getters. The vertex buffer needs room for
  // liveVertices records of four floats each, and an index buffer, if given, for liveIndices
  // entries.
  static void fill(unsigned* count, void* vertices, int* bytes, unsigned* indexCount, unsigned* indices)
  {
    *count = g_state.liveVertices;
    *bytes = 16;
    auto* v = static_cast<float*>(vertices);
    for (unsigned i = 0; i < g_state.liveVertices; ++i) {
      // Vertex 2, for example, fills floats 8 to 11 with 2, 0, 0, 0.
      v[4 * i] = static_cast<float>(i);
      v[4 * i + 1] = v[4 * i + 2] = v[4 * i + 3] = 0;
    }
    if (indexCount) *indexCount = g_state.liveIndices;
    // The null test sits in the loop condition, so a getter without an index buffer skips the loop
    // altogether.
    for (unsigned i = 0; indices && i < g_state.liveIndices; ++i) indices[i] = i;
  }

  IEventHandlerManager* m_events;
};

// Null whenever no reconstructor exists; the factory functions at the end set and clear it, and
// Exists reports it.
Fake* g_instance = nullptr;

}  // namespace

// Returns the live object, not a copy, and takes no lock; callers lock its mutex themselves.
State& Get() { return g_state; }

// Fields are restored one by one because the mutex makes State unassignable, so a new field needs
// its own line here. The creates and releases counters, fps, and the last pose, colour, depth and
// scale keep their values, and an existing reconstructor stays alive.
void Reset()
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_state.calls.clear();
  g_state.parameterResult = g_state.presetResult = g_state.poseResult = g_state.liveResult = true;
  g_state.trackingResult = 0;
  g_state.frameCount = 0;
  g_state.liveVertices = g_state.liveIndices = 0;
  g_state.liveSectors = 0;
  g_state.lastExportPath.clear();
  g_state.exports = 0;
  g_state.semanticFusion = false;
  g_state.segmentation = nullptr;
  g_state.fusionJobInStop = false;
  g_state.fusionJobsDone = 0;
  g_state.sceneExportStatus = QuorStaticReconstructionLib::SceneObjectExportStatus();
  g_state.duringSceneExport = nullptr;
  g_state.sceneExport = nullptr;
  g_state.duringFlush = nullptr;
  g_state.duringModelExport = nullptr;
  g_state.lastSceneExportPath.clear();
  g_state.lastSceneExportLimits.clear();
}

std::vector<std::string> TakeCalls()
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  std::vector<std::string> calls;
  // Swapping empties the log in the same locked step, so successive calls return separate
  // stretches with nothing lost or repeated between them.
  calls.swap(g_state.calls);
  return calls;
}

bool Exists() { return g_instance != nullptr; }

}  // namespace fakerecon

QuorStaticReconstructionLib* QuorStaticReconstructionLib::CreateReconstructorInstance()
{
  // Repeated calls return the same object, and creates counts only real constructions: two creates
  // and one release leave creates at 1 and releases at 1.
  if (!fakerecon::g_instance) {
    fakerecon::g_instance = new fakerecon::Fake();
    ++fakerecon::g_state.creates;
  }
  return fakerecon::g_instance;
}

void QuorStaticReconstructionLib::ReleaseReconstructorInstance()
{
  // Counted only when there is something to release; with no instance the delete below acts on
  // null and does nothing.
  if (fakerecon::g_instance) ++fakerecon::g_state.releases;
  delete fakerecon::g_instance;
  // Without this, Exists would still report an instance and the next create would hand out the
  // deleted one.
  fakerecon::g_instance = nullptr;
}
