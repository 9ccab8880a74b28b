// The analyzer's import of depth frames and poses, its settings and its OBJ dumps.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.
#include "DataImportation.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "DataProcessUtil.h"
#include "TessaroLog.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/ModelExporter.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Timer.h"

namespace gpu = Quor::gpu;

namespace {

// Numbers the mesh dumps of the process: Dump/frame-000000, Dump/frame-000001, ...
int g_dumpCounter = 0;

const float kInvalid = -INFINITY;

// Builds the "function:line" text that error reports carry. Callers pass __LINE__ themselves, so
// the number is that of the failing statement and not of this helper.
std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }

// printf-style formatting into a string sized for the result.
std::string Format(const char* format, ...)
{
  // Formatting takes two passes, one to measure and one to write. A va_list is used up by the call
  // that reads it, so the measuring pass works on a copy and the original stays fresh for the
  // second.
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    // vsnprintf returns the length without the terminating zero but writes one, hence the extra
    // byte; the string then takes only the text. A format error gives a negative length and so an
    // empty string.
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

void Identity(float* m)
{
  // The multiples of 5 are 0, 5, 10 and 15, the diagonal of a 4 x 4 matrix, so the result is the
  // same in row-major and column-major order.
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// Allocates device memory and reports the status; true when the buffer exists.
template <class T>
bool DeviceAlloc(T*& pointer, size_t count, const char* statement, const char* function, int line)
{
  // The count is in elements of T, not bytes. After a failure the pointer is null, so later null
  // tests and releases never see a stale address. A count of zero passes even with a null pointer.
  const gpu::Status status = gpu::Malloc(&pointer, sizeof(T) * count);
  if (status != gpu::cudaSuccess) pointer = nullptr;
  Quor::CheckCudaError(status, statement, At(function, line));
  return pointer != nullptr || count == 0;
}

// Allocates only when the pointer is null and otherwise keeps the array without looking at its
// size. A change of image size therefore needs a HostFree first. Plain numeric elements start
// uninitialised.
template <class T>
void HostAlloc(T*& pointer, size_t count)
{
  if (pointer == nullptr) pointer = new T[count];
}

// Resetting the pointer lets a second release do nothing, since delete[] accepts null, and lets
// HostAlloc create the array again.
template <class T>
void HostFree(T*& pointer)
{
  delete[] pointer;
  pointer = nullptr;
}

}  // namespace

// Puts the camera record into a defined state before Setup: image size and intrinsics zero, the
// default depth range, and identity matrices. No buffer is allocated here.
DataImportation<float>::DataImportation()
{
  camera_params_ = AnalyzerCameraParams{};
  camera_params_.m_depthMin = depth_min_default_;
  camera_params_.m_depthMax = depth_max_default_;
  Identity(camera_params_.m_pose);
  Identity(camera_params_.m_auxTransform);
}

DataImportation<float>::~DataImportation()
{
  // Destructors are noexcept by default, so an exception leaving this one would end the process
  // through std::terminate.
  try {
    _FreeBuffers();
  } catch (const std::exception&) {
    // The failed release has been reported as an error event already.
  }
}

// Fills the camera record, logs it, uploads it to the GPU constant and then sets the buffer
// pointers to null. The pointers are overwritten, not freed, so buffers of an earlier Create have
// to be released before this runs, and Create has to follow it.
void DataImportation<float>::Setup(unsigned int width, unsigned int height, const Quor::Matrix4x4& intrinsics)
{
  width_ = width;
  height_ = height;
  // The pixel count sizes every per-pixel buffer and copy in this class, so it has to be set
  // before Create and stay unchanged while the buffers live.
  data_size_ = width * height;

  camera_params_.fx = intrinsics(0, 0);
  camera_params_.fy = intrinsics(1, 1);
  camera_params_.mx = intrinsics(0, 2);
  camera_params_.my = intrinsics(1, 2);
  camera_params_.m_imageWidth = width;
  camera_params_.m_imageHeight = height;
  // The pose stays the identity until InputDepthData brings the one that belongs to a frame.
  Identity(camera_params_.m_pose);
  Identity(camera_params_.m_auxTransform);

  if (log_system_ != nullptr) {
    const auto level = Tessaro_Log::KXLogLevel_4;
    log_system_->DispatchInfo(0, Format("f-> x:%f y:%f", camera_params_.fx, camera_params_.fy), level);
    log_system_->DispatchInfo(0, Format("m-> x:%f y:%f", camera_params_.mx, camera_params_.my), level);
    log_system_->DispatchInfo(0, Format("size->%u:%u", width, height), level);
    log_system_->DispatchInfo(
        0, Format("DepthWorldMinMax->%f:%f", camera_params_.m_depthMin, camera_params_.m_depthMax), level);
  }

  // The upload comes after all fields are set because it hands over the record as it is now. Later
  // edits of camera_params_ need another upload, as InputDepthData does for range and pose.
  DataProcessUtil::UpdateConstCudaCameraParams(camera_params_);

  cpu_input_data_depth_ = nullptr;
  gpu_input_data_depth_ = nullptr;
  gpu_data_depth_ = nullptr;
  gpu_data_holefilling_depth_ = nullptr;
  gpu_data_process_depth_ = nullptr;
  gpu_data_camera_depth_ = nullptr;
  gpu_data_mask_labels_ = nullptr;
  gpu_data_triangles_positions_ = nullptr;
  gpu_data_triangles_indices_ = nullptr;
  gpu_data_triangles_indices_num_ = nullptr;
  cpu_data_triangles_positions_ = nullptr;
  cpu_data_triangles_indices_ = nullptr;
  cpu_out_float3_vertices = nullptr;
  cpu_out_float4_vertices = nullptr;
  gpu_render_triangles_positions_ = nullptr;
  gpu_render_triangles_indices_ = nullptr;
  cpu_vertex_remap_ = nullptr;
}

// Allocates the working buffers at full image size, so a change of the sampling step never needs a
// reallocation. The two input buffers and the two render buffers are left out; they are created on
// first use.
bool DataImportation<float>::Create()
{
  static const char* const kFunction = "DataImportation<float>::Create";
  const size_t n = data_size_;
  // The &= operator does not short-circuit, so an allocation that returns false does not keep the
  // later ones from being tried. The result is true only if all of them succeeded.
  bool ok = true;
  ok &= DeviceAlloc(gpu_data_process_depth_, n,
                    "cudaMalloc(&gpu_data_process_depth_, sizeof(float) * data_size_)", kFunction, __LINE__);
  ok &= DeviceAlloc(gpu_data_holefilling_depth_, n,
                    "cudaMalloc(&gpu_data_holefilling_depth_, sizeof(float) * data_size_)", kFunction,
                    __LINE__);
  ok &= DeviceAlloc(gpu_data_depth_, n, "cudaMalloc(&gpu_data_depth_, sizeof(float) * data_size_)", kFunction,
                    __LINE__);
  ok &= DeviceAlloc(gpu_data_camera_depth_, n,
                    "cudaMalloc(&gpu_data_camera_depth_, sizeof(float3) * data_size_)", kFunction, __LINE__);
  // Holds two triangles per pixel, the most a grid of step 1 can produce: 640 x 480 gives 307200
  // points and room for 614400 triangles.
  ok &= DeviceAlloc(gpu_data_triangles_indices_, 2 * n,
                    "cudaMalloc(&gpu_data_triangles_indices_, sizeof(int3) * data_size_ * 2)", kFunction,
                    __LINE__);
  ok &= DeviceAlloc(gpu_data_triangles_positions_, n,
                    "cudaMalloc(&gpu_data_triangles_positions_, sizeof(float3) * data_size_)", kFunction,
                    __LINE__);
  ok &=
      DeviceAlloc(gpu_data_triangles_indices_num_, 1,
                  "cudaMalloc(&gpu_data_triangles_indices_num_, sizeof(unsigned int))", kFunction, __LINE__);
  ok &= DeviceAlloc(gpu_data_mask_labels_, n,
                    "cudaMalloc(&gpu_data_mask_labels_, sizeof(unsigned char) * data_size_)", kFunction,
                    __LINE__);
  HostAlloc(cpu_data_triangles_indices_, 2 * n);
  HostAlloc(cpu_data_triangles_positions_, n);
  HostAlloc(cpu_out_float4_vertices, n);
  HostAlloc(cpu_out_float3_vertices, n);
  HostAlloc(cpu_vertex_remap_, n);
  return ok;
}

// Also covers the buffers created on demand by InputDepthData and GetDepthMeshData_Device, which
// Create does not know. A new buffer member has to be added here and to the null list in Setup.
void DataImportation<float>::_FreeBuffers()
{
  Quor::Quor_CudaSafeFree(gpu_input_data_depth_);
  Quor::Quor_CudaSafeFree(gpu_data_process_depth_);
  Quor::Quor_CudaSafeFree(gpu_data_holefilling_depth_);
  Quor::Quor_CudaSafeFree(gpu_data_depth_);
  Quor::Quor_CudaSafeFree(gpu_data_camera_depth_);
  Quor::Quor_CudaSafeFree(gpu_data_triangles_indices_);
  Quor::Quor_CudaSafeFree(gpu_data_triangles_positions_);
  Quor::Quor_CudaSafeFree(gpu_data_triangles_indices_num_);
  Quor::Quor_CudaSafeFree(gpu_data_mask_labels_);
  Quor::Quor_CudaSafeFree(gpu_render_triangles_indices_);
  Quor::Quor_CudaSafeFree(gpu_render_triangles_positions_);
  HostFree(cpu_input_data_depth_);
  HostFree(cpu_data_triangles_indices_);
  HostFree(cpu_data_triangles_positions_);
  HostFree(cpu_out_float4_vertices);
  HostFree(cpu_out_float3_vertices);
  HostFree(cpu_vertex_remap_);
}

// Sampling step, filter switches and depth limits survive; only the memory goes. Create has to run
// again before the next frame is processed.
bool DataImportation<float>::Release()
{
  _FreeBuffers();
  return true;
}

bool DataImportation<float>::SetSamplingStep(unsigned int step)
{
  // PreDataProcess divides the image size by the step, so zero is refused and the old step stays.
  // A new step takes effect with the next PreDataProcess, which computes the grid size.
  if (step == 0) return false;
  sampling_step_ = step;
  return true;
}

bool DataImportation<float>::InputDepthData(const float* depth, const Quor::Matrix4x4& pose, float depthScale,
                                            int memoryType)
{
  static const char* const kFunction = "DataImportation<float>::InputDepthData";
  // The type is recorded even when it is unsupported. Process then matches neither of its branches
  // and returns false instead of meshing an older frame again.
  depth_memory_type_ = memoryType;
  bool taken = false;
  if (memoryType == 0) {
    HostAlloc(cpu_input_data_depth_, data_size_);
    // The scale is applied on the host path only, so a raw 250 with scale 0.01 is stored as 2.5.
    // Device depths are copied unchanged and must already be in the final unit.
    for (unsigned int i = 0; i < data_size_; ++i) cpu_input_data_depth_[i] = depthScale * depth[i];
    taken = true;
  } else if (memoryType == 1) {
    // The device input buffer is created with the first device frame and reused afterwards; only a
    // failed allocation leaves the frame untaken on this path.
    taken =
        gpu_input_data_depth_ != nullptr ||
        DeviceAlloc(gpu_input_data_depth_, data_size_,
                    "cudaMalloc(&gpu_input_data_depth_, sizeof(float) * data_size_)", kFunction, __LINE__);
    if (taken) {
      Quor::CheckCudaError(
          gpu::Memcpy(gpu_input_data_depth_, depth, sizeof(float) * data_size_, gpu::MemcpyDeviceToDevice),
          "cudaMemcpy(gpu_input_data_depth_, data, sizeof(float) * data_size_, "
          "cudaMemcpyDeviceToDevice)",
          At(kFunction, __LINE__));
    }
  } else {
    std::fputs("ERROR DATA TYPE", stdout);
    std::fflush(stdout);
  }

  // The near and far settings count only while the depth filter is skipped; otherwise the defaults
  // apply. The switch is read here for the range and again in PreDataProcess for the filters, so
  // it should be set before the frame is handed in.
  if (skip_depth_filter_) {
    camera_params_.m_depthMin = depth_near_;
    camera_params_.m_depthMax = depth_far_;
  } else {
    camera_params_.m_depthMin = depth_min_default_;
    camera_params_.m_depthMax = depth_max_default_;
  }
  // The elements are copied in their stored order, so the matrix must already have the record's
  // layout: row-major, translation in 3, 7 and 11. The pose is stored and uploaded even if the
  // depth was not taken.
  for (int i = 0; i < 16; ++i) camera_params_.m_pose[i] = pose[i];
  DataProcessUtil::UpdateConstCudaCameraParams(camera_params_);
  return taken;
}

bool DataImportation<float>::InputMaskData(const unsigned char* mask, int memoryType)
{
  static const char* const kFunction = "DataImportation<float>::InputMaskData";
  // Checked before the copy, so an unsupported type leaves the previous mask in place.
  if (memoryType != 0 && memoryType != 1) {
    std::fputs("ERROR DATA TYPE", stdout);
    std::fflush(stdout);
    return false;
  }
  const gpu::MemcpyKind kind = memoryType == 0 ? gpu::MemcpyHostToDevice : gpu::MemcpyDeviceToDevice;
  // Copies one byte per pixel into the buffer made by Create, which must have run. The labels
  // persist across frames until the next mask and matter only while the mask filter is on.
  Quor::CheckCudaError(gpu::Memcpy(gpu_data_mask_labels_, mask, data_size_, kind),
                       memoryType == 0
                           ? "cudaMemcpy(gpu_data_mask_labels_, mask, data_size_, cudaMemcpyHostToDevice)"
                           : "cudaMemcpy(gpu_data_mask_labels_, mask, data_size_, cudaMemcpyDeviceToDevice)",
                       At(kFunction, __LINE__));
  return true;
}

bool DataImportation<float>::Process()
{
  if (cpu_input_data_depth_ == nullptr && gpu_input_data_depth_ == nullptr) {
    if (log_system_ != nullptr)
      log_system_->DispatchWarning(254, "No input depth data",
                                   At("DataImportation<float>::Process", __LINE__));
    return false;
  }
  // Once both kinds of input have been used, both buffers exist, so the type of the latest frame
  // decides which one is current.
  if (depth_memory_type_ == 0 && cpu_input_data_depth_ != nullptr)
    return PreDataProcess(cpu_input_data_depth_);
  if (depth_memory_type_ == 1 && gpu_input_data_depth_ != nullptr)
    return PreDataProcess(gpu_input_data_depth_);
  return false;
}

bool DataImportation<float>::PreDataProcess(const float* depth)
{
  static const char* const kFunction = "DataImportation<float>::PreDataProcess";
  // Integer division drops the remainder: 640 x 480 at step 8 gives 80 x 60, or 4800 grid points,
  // while a width of 100 gives 12 columns. _ExtractMesh relies on these sizes, so Process has to
  // run before a mesh is fetched.
  sampling_width_ = width_ / sampling_step_;
  sampling_height_ = height_ / sampling_step_;
  data_triangles_size_ = sampling_width_ * sampling_height_;

  const float* toProject = gpu_data_process_depth_;
  if (depth_memory_type_ == 0) {
    // With filtering, the upload goes to the start of the chain: raw depth, hole filling, Gauss,
    // process buffer. Without it, the upload goes straight to the process buffer, so toProject is
    // right in both cases.
    float* target = skip_depth_filter_ ? gpu_data_process_depth_ : gpu_data_depth_;
    Quor::CheckCudaError(
        gpu::Memcpy(target, depth, sizeof(float) * data_size_, gpu::MemcpyHostToDevice),
        "cudaMemcpy(gpu_data_depth_, data, sizeof(float) * data_size_, cudaMemcpyHostToDevice)",
        At(kFunction, __LINE__));
    if (!skip_depth_filter_) {
      DataProcessUtil::HoleFilterFloat(gpu_data_holefilling_depth_, gpu_data_depth_, holefilling_sigma_,
                                       filter_range_sigma_, width_, height_);
      DataProcessUtil::GaussFilterFloat(gpu_data_process_depth_, gpu_data_holefilling_depth_, gauss_sigma_,
                                        filter_range_sigma_, width_, height_);
    }
  } else if (!skip_depth_filter_) {
    // A device frame is already on the GPU, so the hole filter reads it directly and
    // gpu_data_depth_ is not used. The Gauss filter reads the hole filter's output, so the two
    // calls cannot be swapped.
    DataProcessUtil::HoleFilterFloat(gpu_data_holefilling_depth_, depth, holefilling_sigma_,
                                     filter_range_sigma_, width_, height_);
    DataProcessUtil::GaussFilterFloat(gpu_data_process_depth_, gpu_data_holefilling_depth_, gauss_sigma_,
                                      filter_range_sigma_, width_, height_);
  } else {
    // With nothing to filter, the points are computed directly from the input buffer and the
    // process buffer keeps its old content.
    toProject = depth;
  }
  // The mesh reads the points of its grid's pixels only (_ExtractMesh's down-sampling, the one reader of
  // these points): at the default step of 8 that is one pixel in 64.
  DataProcessUtil::ConvertSampledDepthToCamera(gpu_data_camera_depth_, toProject, width_, height_,
                                               sampling_width_, sampling_height_);
  return true;
}

bool DataImportation<float>::_ExtractMesh(unsigned int* vertexCount, unsigned int* indexCount, bool float4Too,
                                          const char* function)
{
  const unsigned int g = data_triangles_size_;
  // Writes one position per grid point, in the order the triangle indices refer to. A null mask
  // pointer switches the label test off.
  DataProcessUtil::ConvertDownSampling(gpu_data_triangles_positions_, sampling_width_, sampling_height_,
                                       gpu_data_camera_depth_, width_, height_,
                                       use_mask_filter_ ? gpu_data_mask_labels_ : nullptr);
  // The counter lives on the device between calls. It is cleared so that the value read back below
  // belongs to this extraction alone.
  Quor::CheckCudaError(gpu::Memset(gpu_data_triangles_indices_num_, 0, sizeof(unsigned int)),
                       "cudaMemset(gpu_data_triangles_indices_num_, 0, sizeof(unsigned int))",
                       At(function, __LINE__));
  cpu_data_triangles_indices_num_ = 0;
  DataProcessUtil::CalculateTrianglesFromCameraDepth(
      gpu_data_triangles_indices_, gpu_data_triangles_indices_num_, gpu_data_triangles_positions_,
      sampling_width_, sampling_height_, use_adaptive_search_);

  // The counter first, then only the triangles it counts (a grid point writes at most two, so the count
  // never passes the 2G entries the kernels can fill; it is bounded all the same).
  Quor::CheckCudaError(gpu::Memcpy(&cpu_data_triangles_indices_num_, gpu_data_triangles_indices_num_,
                                   sizeof(unsigned int), gpu::MemcpyDeviceToHost),
                       "cudaMemcpy(&cpu_data_triangles_indices_num_, gpu_data_triangles_indices_num_, "
                       "sizeof(unsigned int), cudaMemcpyDeviceToHost)",
                       At(function, __LINE__));
  if (cpu_data_triangles_indices_num_ > 2u * g) cpu_data_triangles_indices_num_ = 2u * g;
  const unsigned int t = cpu_data_triangles_indices_num_;
  // All grid positions are fetched, not just the used ones, because the triangles still name their
  // corners by grid index at this point.
  Quor::CheckCudaError(
      gpu::Memcpy(cpu_data_triangles_positions_, gpu_data_triangles_positions_, sizeof(float3) * g,
                  gpu::MemcpyDeviceToHost),
      "cudaMemcpy(cpu_data_triangles_positions_, gpu_data_triangles_positions_, sizeof(float3) * "
      "data_triangles_size_, cudaMemcpyDeviceToHost)",
      At(function, __LINE__));
  Quor::CheckCudaError(gpu::Memcpy(cpu_data_triangles_indices_, gpu_data_triangles_indices_, sizeof(int3) * t,
                                   gpu::MemcpyDeviceToHost),
                       "cudaMemcpy(cpu_data_triangles_indices_, gpu_data_triangles_indices_, sizeof(int3) * "
                       "cpu_data_triangles_indices_num_, cudaMemcpyDeviceToHost)",
                       At(function, __LINE__));

  *vertexCount = 0;
  *indexCount = 0;
  // An empty mesh is a success with both counts zero, which were set just before.
  if (t == 0) return true;

  // Every grid point some triangle uses becomes a vertex, numbered in ascending grid order.
  int* remap = cpu_vertex_remap_;
  // An entry goes through three states: -1 for an unused point, 0 as a mark that some triangle
  // uses it, and finally its vertex number.
  for (unsigned int i = 0; i < g; ++i) remap[i] = -1;
  const int3* triangles = cpu_data_triangles_indices_;
  for (unsigned int k = 0; k < t; ++k) {
    const int3 tri = triangles[k];
    const int ids[3] = {tri.x, tri.y, tri.z};
    for (int id : ids) {
      // Each corner is checked before it indexes remap or the positions. On failure the counts are
      // still zero, and the public getters return without touching the caller's outputs.
      if (id < 0 || static_cast<unsigned int>(id) >= g) return false;
      remap[id] = 0;
    }
  }
  unsigned int u = 0;
  // Packs the used points without gaps. With a single triangle (1, 4, 5) on a grid of six, points
  // 1, 4 and 5 become vertices 0, 1 and 2, and the triangle is rewritten to (0, 1, 2).
  for (unsigned int i = 0; i < g; ++i) {
    if (remap[i] < 0) continue;
    remap[i] = static_cast<int>(u);
    const float3 p = cpu_data_triangles_positions_[i];
    cpu_out_float3_vertices[u] = p;
    // Only the device getter asks for the float4 copy; its fourth component is the same constant
    // for every vertex.
    if (float4Too) cpu_out_float4_vertices[u] = make_float4(p.x, p.y, p.z, 4278190336.0f);
    ++u;
  }
  // Rewrites the triangles in place, which needs the finished numbering. From here on the array
  // holds vertex numbers, and the getters and the dump read it in that form.
  for (unsigned int k = 0; k < t; ++k) {
    int3& tri = cpu_data_triangles_indices_[k];
    tri.x = remap[tri.x];
    tri.y = remap[tri.y];
    tri.z = remap[tri.z];
  }
  *vertexCount = u;
  *indexCount = 3u * t;
  return true;
}

bool DataImportation<float>::GetDepthMeshData(unsigned int* vertexCount, float3* vertices,
                                              unsigned int* indexCount, int* indices)
{
  unsigned int u = 0, indexTotal = 0;
  // Works with local counts, so the caller's values change only when the extraction succeeded.
  if (!_ExtractMesh(&u, &indexTotal, false, "DataImportation<float>::GetDepthMeshData")) return false;
  *vertexCount = u;
  *indexCount = indexTotal;
  if (u > 0) std::copy(cpu_out_float3_vertices, cpu_out_float3_vertices + u, vertices);
  if (indexTotal > 0) {
    // Views the int3 array as a flat run of ints: triangle k occupies entries 3k to 3k + 2.
    const int* renumbered = &cpu_data_triangles_indices_[0].x;
    std::copy(renumbered, renumbered + indexTotal, indices);
  }
  // Runs after the caller's copies are done and reads the host arrays this extraction filled, so
  // it has to come before any other extraction.
  if (dump_mesh_) _DumpMesh(u, indexTotal);
  return true;
}

bool DataImportation<float>::GetDepthMeshData_Device(unsigned int* vertexCount, float4** vertices,
                                                     unsigned int* indexCount, int** indices)
{
  static const char* const kFunction = "DataImportation<float>::GetDepthMeshData_Device";
  // The render buffers are allocated on the first call at the full size and then reused, so the
  // returned addresses stay the same from call to call until the buffers are freed.
  if (gpu_render_triangles_indices_ == nullptr &&
      !DeviceAlloc(gpu_render_triangles_indices_, 2 * static_cast<size_t>(data_size_),
                   "cudaMalloc(&gpu_render_triangles_indices_, sizeof(int3) * data_size_ * 2)", kFunction,
                   __LINE__))
    return false;
  if (gpu_render_triangles_positions_ == nullptr &&
      !DeviceAlloc(gpu_render_triangles_positions_, data_size_,
                   "cudaMalloc(&gpu_render_triangles_positions_, sizeof(float4) * data_size_)", kFunction,
                   __LINE__))
    return false;

  unsigned int u = 0, indexTotal = 0;
  // Passing true fills the float4 vertices that are uploaded next; the float3 ones are written as
  // well.
  if (!_ExtractMesh(&u, &indexTotal, true, kFunction)) return false;
  *vertexCount = u;
  *indexCount = indexTotal;
  if (u > 0)
    Quor::CheckCudaError(
        gpu::Memcpy(gpu_render_triangles_positions_, cpu_out_float4_vertices, sizeof(float4) * u,
                    gpu::MemcpyHostToDevice),
        "cudaMemcpy(gpu_render_triangles_positions_, cpu_out_float4_vertices, sizeof(float4) * "
        "vertex_num, cudaMemcpyHostToDevice)",
        At(kFunction, __LINE__));
  if (indexTotal > 0)
    Quor::CheckCudaError(
        gpu::Memcpy(gpu_render_triangles_indices_, cpu_data_triangles_indices_, sizeof(int) * indexTotal,
                    gpu::MemcpyHostToDevice),
        "cudaMemcpy(gpu_render_triangles_indices_, cpu_data_triangles_indices_, sizeof(int) * "
        "index_num, cudaMemcpyHostToDevice)",
        At(kFunction, __LINE__));
  *vertices = gpu_render_triangles_positions_;
  *indices = &gpu_render_triangles_indices_[0].x;
  return true;
}

void DataImportation<float>::_DumpMesh(unsigned int vertexCount, unsigned int indexCount)
{
  ModelExporter exporter(true, 65530, 65530);
  const std::string stem = Format("Dump/frame-%06d", g_dumpCounter);
  // The number advances before the test for an empty mesh, so an empty mesh uses up a number and
  // leaves a gap in the file names.
  ++g_dumpCounter;
  if (vertexCount == 0) return;
  exporter.NewSubMesh("PlaneBBCollider_" + std::to_string(0));
  exporter.AppendPositions(cpu_out_float3_vertices, vertexCount);
  // The cast to unsigned keeps the values, because the renumbered indices are never negative.
  exporter.AppendIndices(reinterpret_cast<const unsigned int*>(&cpu_data_triangles_indices_[0].x), indexCount,
                         true, true);
  if (indexCount == 0) return;
  Timer timer;
  timer.Start();
  // The dump is a diagnostic: a file that cannot be written has been reported by the exporter's error
  // event and must not cost the caller the mesh it already holds.
  try {
    exporter.WriteFile(stem + "_cld", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, true);
  } catch (const std::exception&) {
  }
  timer.Stop();
}
