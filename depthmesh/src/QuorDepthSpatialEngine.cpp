// The depth spatial analyzer's exported class.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.
#include "QuorDepthSpatialEngine.h"

#include <climits>
#include <exception>
#include <string>

#include "TessaroLog.h"

namespace {

QuorDepthSpatialAnalyzerLib* g_instance = nullptr;

std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }

}  // namespace

QuorDepthSpatialAnalyzerLib::~QuorDepthSpatialAnalyzerLib() = default;

QuorDepthSpatialAnalyzerLib* QuorDepthSpatialAnalyzerLib::CreateDepthSpatialAnalyzerInstance()
{
  if (g_instance == nullptr) g_instance = new QuorDepthSpatialEngine();
  return g_instance;
}

void QuorDepthSpatialAnalyzerLib::ReleaseDepthSpatialAnalyzerInstance()
{
  delete g_instance;
  g_instance = nullptr;
}

QuorDepthSpatialEngine::QuorDepthSpatialEngine() = default;

QuorDepthSpatialEngine::~QuorDepthSpatialEngine()
{
  if (is_initialized_) {
    try {
      data_importation_.Release();
    } catch (const std::exception&) {
      // Reported as an error event by the release itself.
    }
  }
  if (log_system_ != nullptr) {
    log_system_->DispatchInfo(0, "Quor Depth Spatial Destruction\n", Tessaro_Log::KXLogLevel_10);
    log_system_ = nullptr;
  }
}

bool QuorDepthSpatialEngine::Initial(unsigned int width, unsigned int height, float focalLength,
                                     TessaroLogSystem* log)
{
  try {
    if (log == nullptr) {
      if (!own_log_) own_log_.reset(new TessaroLogSystem(nullptr));
      log = own_log_.get();
    }
    log_system_ = log;
    focal_length_ = focalLength;
    width_ = width;
    height_ = height;
    data_importation_.SetLogSystem(log_system_);
    // A failed set-up leaves the engine uninitialised, also when an earlier Initial had succeeded: its
    // buffers may be gone.
    is_initialized_ = false;
    if (!Init()) return false;
    is_initialized_ = true;
    return true;
  } catch (const std::exception& e) {
    is_initialized_ = false;
    if (log_system_ != nullptr)
      log_system_->DispatchInfo(
          0, std::string("Reconstruction Engine Init Failed Due to Exception: ") + e.what(),
          Tessaro_Log::KXLogLevel_10);
    return false;
  }
}

bool QuorDepthSpatialEngine::Init()
{
  if (width_ == 0 || height_ == 0 || !(focal_length_ > 0.0f && focal_length_ <= 1000.0f)) return false;
  // Triangle indices are ints and a map holds up to six of them per pixel: refuse a size whose counts
  // would not fit (the buffers would be sized by a wrapped product).
  if (static_cast<unsigned long long>(width_) * height_ * 6ull > static_cast<unsigned long long>(INT_MAX))
    return false;

  Quor::Matrix4x4 k = Quor::Matrix4x4::Identity();
  k(0, 0) = focal_length_;
  k(0, 2) = static_cast<float>(width_) * 0.5f;
  k(1, 1) = focal_length_;
  k(1, 2) = static_cast<float>(height_) * 0.5f;

  // A set-up after an earlier one frees the earlier buffers rather than losing them.
  data_importation_.Release();
  data_importation_.Setup(width_, height_, k);
  if (!data_importation_.Create()) return false;
  Reset();
  return true;
}

bool QuorDepthSpatialEngine::Release()
{
  if (is_initialized_) {
    is_initialized_ = false;
    data_importation_.Release();
  }
  return true;
}

bool QuorDepthSpatialEngine::Enable()
{
  is_enabled_ = true;
  return true;
}

bool QuorDepthSpatialEngine::Disable()
{
  is_enabled_ = false;
  return true;
}

bool QuorDepthSpatialEngine::Reset() { return true; }

bool QuorDepthSpatialEngine::InputDepthData(const float* depth, const float* pose, float depthScale,
                                            int memoryType)
{
  if (!is_initialized_) return false;
  const Quor::Matrix4x4 m = Quor::Matrix4x4::FromColumnMajor(pose);
  return data_importation_.InputDepthData(depth, m, depthScale, memoryType);
}

bool QuorDepthSpatialEngine::InputMaskData(const unsigned char* mask, int memoryType)
{
  if (!is_initialized_) return false;
  return data_importation_.InputMaskData(mask, memoryType);
}

bool QuorDepthSpatialEngine::GetDepthMesh(unsigned int* vertexCount, float3* vertices,
                                          unsigned int* indexCount, int* indices)
{
  if (!is_initialized_) return false;
  *vertexCount = 0;
  *indexCount = 0;
  if (!data_importation_.Process()) {
    log_system_->DispatchError(7, "No RGBD Data", At("QuorDepthSpatialEngine::GetDepthMesh", __LINE__));
    return false;
  }
  if (!data_importation_.GetDepthMeshData(vertexCount, vertices, indexCount, indices)) {
    log_system_->DispatchError(7, "GetDepthMeshData Failed",
                               At("QuorDepthSpatialEngine::GetDepthMesh", __LINE__));
    return false;
  }
  return true;
}

bool QuorDepthSpatialEngine::GetDepthMesh_Device(unsigned int* vertexCount, float4** vertices,
                                                 unsigned int* indexCount, int** indices)
{
  if (!is_initialized_) return false;
  *vertexCount = 0;
  *indexCount = 0;
  if (!data_importation_.Process()) {
    log_system_->DispatchError(7, "No RGBD Data",
                               At("QuorDepthSpatialEngine::GetDepthMesh_Device", __LINE__));
    return false;
  }
  if (!data_importation_.GetDepthMeshData_Device(vertexCount, vertices, indexCount, indices)) {
    log_system_->DispatchError(7, "GetDepthMeshData Failed",
                               At("QuorDepthSpatialEngine::GetDepthMesh_Device", __LINE__));
    return false;
  }
  return true;
}

bool QuorDepthSpatialEngine::SetParameterInt(int id, unsigned int value)
{
  // A step of 0 would divide the map into nothing: it is refused and the step in force stays.
  if (id == MeshSamplingStep) return data_importation_.SetSamplingStep(value);
  return false;
}

bool QuorDepthSpatialEngine::SetParameterFloat(int id, float value)
{
  switch (id) {
    case NearDepth:
      data_importation_.depth_near_ = value;
      return true;
    case FarDepth:
      data_importation_.depth_far_ = value;
      return true;
    default:
      return false;
  }
}

bool QuorDepthSpatialEngine::SetParameterBool(int id, bool value)
{
  switch (id) {
    case DumpMeshToFile:
      data_importation_.dump_mesh_ = value;
      return true;
    case MaskFilter:
      data_importation_.use_mask_filter_ = value;
      return true;
    case SkipDepthFilter:
      data_importation_.skip_depth_filter_ = value;
      return true;
    case AdaptiveSearch:
      data_importation_.use_adaptive_search_ = value;
      return true;
    default:
      return false;
  }
}

bool QuorDepthSpatialEngine::GetParameterInt(int id, unsigned int* value)
{
  if (id != MeshSamplingStep) return false;
  *value = data_importation_.sampling_step_;
  return true;
}

bool QuorDepthSpatialEngine::GetParameterFloat(int id, float* value)
{
  switch (id) {
    case NearDepth:
      *value = data_importation_.depth_near_;
      return true;
    case FarDepth:
      *value = data_importation_.depth_far_;
      return true;
    default:
      return false;
  }
}

bool QuorDepthSpatialEngine::GetParameterBool(int id, bool* value)
{
  if (id != DumpMeshToFile) return false;
  *value = data_importation_.dump_mesh_;
  return true;
}
