/*
 * Turns each host frame of depth and packed colour into the images reconstruction works on: metric
 * depth, float colour, camera-space points and normals, with texture views of depth and colour.
 * SetSensorAndIntrinsics must come first, because it sets the sizes Create allocates by; after
 * that, Process runs once per frame. Its input comes from the sensor if one is set, otherwise from
 * the host buffers that the SetInputData methods fill. UpdateDataH2D then either runs the steps
 * one by one on CUDA or passes the frame to ImportOnCPU. Release frees the images again.
 */
#include "DataImportation.h"

#include <cmath>
#include <cstring>
#include <string>

#include "FrameImportCPU.h"
#include "GlobalAppState.h"
#include "ReconConstants.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Device.h"
#include "quorgpu/Launch.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace {

namespace gpu = Quor::gpu;

IEventHandler* Events() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

// The locations of the events: the class's qualified name as the messages have always carried it.
const std::string kClass = "DataImportation<float,struct float4>::";

// At("Process", 62), for example, gives "DataImportation<float,struct float4>::Process:62".
std::string At(const char* method, int line) { return kClass + method + ":" + std::to_string(line); }

// The statement text serves only the error report. The location is fixed to Create, so a call from
// another method would be reported under the wrong name.
template <class T>
void AllocateDevice(T*& pointer, size_t bytes, const char* statement, int line)
{
  Quor::CheckCudaError(gpu::Malloc(&pointer, bytes), statement, At("Create", line));
}

template <class T>
void AllocateArray(CudaImageArray<T>& array, uint32_t width, uint32_t height, const char* statement, int line)
{
  // The size is kept beside the data because the texture object is later made from this struct
  // alone. Rows may be padded, so copies into the array must step by array.pitch and not by
  // sizeof(T) * width.
  array.width = width;
  array.height = height;
  Quor::CheckCudaError(gpu::MallocPitch(&array.data, &array.pitch, sizeof(T) * width, height), statement,
                       At("Create", line));
}

// Host loops over the frame run on the GPU layer's CPU workers: they are host memory either way.
template <class F>
void ForEachPixel(uint32_t n, F f)
{
  (void)gpu::cpu::ParallelFor(static_cast<int64_t>(n), f);
}

// An image copy of height rows of widthBytes. On the CPU backend device memory is host memory and one
// thread's copy is bound by what one core moves: the rows are shared among the workers, with the checks
// of the runtime's copy made once up front.
gpu::Status CopyImage(void* dst, size_t dpitch, const void* src, size_t spitch, size_t widthBytes,
                      size_t height, gpu::MemcpyKind kind)
{
  if (QUOR_GPU_ON_CUDA()) return gpu::Memcpy2D(dst, dpitch, src, spitch, widthBytes, height, kind);
  // Tested before the pointers, so an empty copy succeeds even with null pointers.
  if (widthBytes == 0 || height == 0) return gpu::cudaSuccess;
  // A pitch shorter than a row would make neighbouring rows overlap: a row of 640 floats takes
  // 2560 bytes, so both pitches must be at least 2560.
  if (widthBytes > dpitch || widthBytes > spitch) return gpu::cudaErrorInvalidPitchValue;
  if (dst == nullptr || src == nullptr) return gpu::cudaErrorInvalidValue;
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  (void)gpu::cpu::ParallelFor(static_cast<int64_t>(height), [=](int64_t row) {
    // Each row has its own stretch of the destination, so the workers need no locking. Padding
    // between widthBytes and the pitch is left untouched.
    std::memcpy(d + row * dpitch, s + row * spitch, widthBytes);
  });
  (void)kind;
  return gpu::cudaSuccess;
}

// Whether the frames are imported on the CPU backend (FrameImportCPU.h), where device memory is host memory.
bool ImportsOnCPU() { return !QUOR_GPU_ON_CUDA(); }

}  // namespace

template <class D, class C>
DataImportation<D, C>::DataImportation()
{
  texture_objs_.FreeCudaTextureObj();  // empty views
}

template <class D, class C>
DataImportation<D, C>::~DataImportation()
{
  // A destructor is noexcept by default, so an exception that escaped from Release would end the
  // program.
  try {
    Release();
  } catch (...) {
  }
}

template <class D, class C>
void DataImportation<D, C>::SetSensorAndIntrinsics(uint32_t width, uint32_t height, RGBDSensor* sensor,
                                                   const Quor::Matrix4x4& K)
{
  // Kept as a plain pointer and never deleted here: a sensor must outlive this object, because
  // Release, and so the destructor, still calls it. With null, Process takes the frames given
  // through SetInputDataRGB or SetInputDataRGBA.
  sensor_ = sensor;
  data_width_ = width;
  data_height_ = height;
  // A count of pixels, not bytes: 640 x 480 gives 307200. Create and the host buffers are sized by
  // it, so a change of size needs Release and Create again.
  data_size_ = width * height;
  intrinsics_ = K;
  // Gives the output argument a defined value before Inverse receives it.
  intrinsics_inverse_ = Quor::Matrix4x4::Identity();
  K.Inverse(intrinsics_inverse_);

  const Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  // Pinhole layout: the focal lengths lie on the diagonal and the principal point in the third
  // column.
  camera_params_.fx = K(0, 0);
  camera_params_.fy = K(1, 1);
  camera_params_.mx = K(0, 2);
  camera_params_.my = K(1, 2);
  camera_params_.m_imageWidth = width;
  camera_params_.m_imageHeight = height;
  // The depth limits are copied at this moment. A later change of the settings reaches
  // camera_params_ only through another call, whereas the SetInputData methods read the limits
  // anew for each frame.
  camera_params_.m_depthMin = s.s_sensorDepthMin;
  camera_params_.m_depthMax = s.s_sensorDepthMax;
  IEventHandler* events = Events();
  events->Info(0, "f-> x:" + std::to_string(camera_params_.fx) + " y:" + std::to_string(camera_params_.fy),
               0);
  events->Info(0, "m-> x:" + std::to_string(camera_params_.mx) + " y:" + std::to_string(camera_params_.my),
               0);
  events->Info(0, "size->" + std::to_string(width) + ":" + std::to_string(height), 0);
  events->Info(0,
               "DepthWorldMinMax->" + std::to_string(camera_params_.m_depthMin) + ":" +
                   std::to_string(camera_params_.m_depthMax),
               0);
  DataProcessUtil::UpdateConstCudaCameraParams(camera_params_);
}

// Needs the sizes from SetSensorAndIntrinsics. The allocations overwrite the member pointers
// without freeing what they held, so Release has to come before a second call. Allocation errors
// go through CheckCudaError; the return value is true in any case.
template <class D, class C>
bool DataImportation<D, C>::Create()
{
  const size_t n = data_size_;
  AllocateDevice(data_process_depth_, sizeof(D) * n,
                 "cudaMalloc(&data_process_depth_, sizeof(DATA_DEPTH_TYPE)*data_size_)", 134);
  AllocateDevice(data_process_color_, sizeof(C) * n,
                 "cudaMalloc(&data_process_color_, sizeof(DATA_COLOR_TYPE)*data_size_)", 135);
  // CUDA samples textures from arrays that each frame is copied into; the CPU backend's views read the
  // depth and colour images themselves (the same texels), so there it has no arrays to fill.
  const bool onCPU = ImportsOnCPU();
  if (!onCPU) {
    AllocateArray(data_depth_array_, data_width_, data_height_,
                  "cudaMallocArray(&data_depth_array_, &depth_channel_desc_, data_width_, data_height_)",
                  138);
    AllocateArray(data_color_array_, data_width_, data_height_,
                  "cudaMallocArray(&data_color_array_, &color_channel_desc_, data_width_, data_height_)",
                  141);
  }
  // Four floats per pixel for points and normals alike: at 640 x 480 each image takes 307200 * 16
  // = 4915200 bytes.
  AllocateDevice(data_camera_depth_, 4 * sizeof(float) * n,
                 "cudaMalloc(&data_camera_depth_, 4 * sizeof(float)*data_size_)", 142);
  AllocateDevice(data_camera_normal_, 4 * sizeof(float) * n,
                 "cudaMalloc(&data_camera_normal_, 4 * sizeof(float)*data_size_)", 143);
  const Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  // The filter's input buffer exists only if the filter is on now. UpdateDataH2D tests the pointer
  // as well as the setting, so a filter switched on later stays without effect until the buffers
  // are created again.
  if (s.s_depthFilter)
    AllocateDevice(data_depth_, sizeof(D) * n, "cudaMalloc(&data_depth_, sizeof(DATA_DEPTH_TYPE)*data_size_)",
                   146);
  if (s.s_colorFilter)
    AllocateDevice(data_color_, sizeof(C) * n, "cudaMalloc(&data_color_, sizeof(DATA_COLOR_TYPE)*data_size_)",
                   150);
  if (onCPU) {
    // These structs only wrap the process images, whose rows are packed without padding. The views
    // hold their addresses, which is why the images are allocated first and must live as long as
    // the views.
    const CudaImageArray<float> depth{data_process_depth_, sizeof(float) * data_width_, data_width_,
                                      data_height_};
    const CudaImageArray<float4> color{data_process_color_, sizeof(float4) * data_width_, data_width_,
                                       data_height_};
    (void)DataProcessUtil::CreateTextureObject(&texture_objs_.depth_texture_obj_, depth);
    (void)DataProcessUtil::CreateTextureObject(&texture_objs_.color_texture_obj_, color);
  } else {
    (void)DataProcessUtil::CreateTextureObject(&texture_objs_.depth_texture_obj_, data_depth_array_);
    (void)DataProcessUtil::CreateTextureObject(&texture_objs_.color_texture_obj_, data_color_array_);
  }
  return true;
}

template <class D, class C>
void DataImportation<D, C>::AllocateHostBuffers()
{
  // A matching size keeps the old contents, which is enough because both callers overwrite every
  // pixel. -INFINITY marks a pixel without depth.
  if (own_color_.size() != data_size_) {
    own_color_.assign(data_size_, 0u);
    own_depth_.assign(data_size_, -INFINITY);
  }
  // Set again on each call, since assign may have moved the storage and Process may have pointed
  // these at the sensor's buffers.
  host_color_byte_ = own_color_.data();
  host_depth_ = own_depth_.data();
}

// Copies the frame into the object's own buffers, so Process does not read the caller's arrays.
// Both inputs must hold data_size_ pixels with no padding between rows.
template <class D, class C>
void DataImportation<D, C>::SetInputDataRGB(const uint8_t* rgb, const float* depth, float depthScale)
{
  AllocateHostBuffers();
  const Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  const float minDepth = s.s_sensorDepthMin, maxDepth = s.s_sensorDepthMax;
  uint32_t* color = host_color_byte_;
  float* out = host_depth_;
  ForEachPixel(data_size_, [=](int64_t i) {
    // Red goes into the lowest byte and alpha is set to 255: the bytes 10, 20, 30 become
    // 0xFF1E140A.
    color[i] = static_cast<uint32_t>(rgb[3 * i]) | static_cast<uint32_t>(rgb[3 * i + 1]) << 8 |
               static_cast<uint32_t>(rgb[3 * i + 2]) << 16 | 0xFF000000u;
    // The scale turns the input unit into that of the limits, which are themselves accepted. With
    // a scale of 0.001 and limits 0.5 and 4, a value of 1500 becomes 1.5 and stays, while 0 or
    // 5000 becomes -INFINITY.
    const float a = depthScale * depth[i];
    out[i] = (a >= minDepth && a <= maxDepth) ? a : -INFINITY;  // NaN fails both tests
  });
}

// Differs from SetInputDataRGB only in the colour, which must already be one 32-bit word per
// pixel, red lowest.
template <class D, class C>
void DataImportation<D, C>::SetInputDataRGBA(const void* rgba, const float* depth, float depthScale)
{
  AllocateHostBuffers();
  const Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  const float minDepth = s.s_sensorDepthMin, maxDepth = s.s_sensorDepthMax;
  const uint32_t* words = static_cast<const uint32_t*>(rgba);
  uint32_t* color = host_color_byte_;
  float* out = host_depth_;
  ForEachPixel(data_size_, [=](int64_t i) {
    // The word is taken whole, so the caller's alpha is kept and not forced to 255.
    color[i] = words[i];
    const float a = depthScale * depth[i];
    out[i] = (a >= minDepth && a <= maxDepth) ? a : -INFINITY;
  });
}

// Returns false, without counting the frame, when the sensor has none to give, its image sizes
// differ from the configured ones, or no input is present.
template <class D, class C>
bool DataImportation<D, C>::Process()
{
  if (sensor_ != nullptr) {
    // Depth goes first, and a failure there skips the colour call. DatasetReader, for one, loads
    // both images in processDepth and returns 1 once its frames are used up.
    if (sensor_->processDepth() != 0 || sensor_->processColorImage() != 0) return false;
    // The import reads data_width_ * data_height_ pixels from the sensor's buffers, so a smaller
    // image would be read past its end and a different width would shear the rows.
    if (static_cast<int>(data_width_) != sensor_->m_colorWidth ||
        static_cast<int>(data_height_) != sensor_->m_colorHeight) {
      Events()->Warning(254, "Initialed color image data size != sensor color image size ",
                        At("Process", 62));
      return false;
    }
    if (static_cast<int>(data_width_) != sensor_->m_depthWidth ||
        static_cast<int>(data_height_) != sensor_->m_depthHeight) {
      Events()->Warning(254, "Initialed depth image data size != sensor depth image size ",
                        At("Process", 67));
      return false;
    }
    // No copy is made: the host pointers now refer to the sensor's own memory and replace those
    // set by a SetInputData call.
    host_color_byte_ = reinterpret_cast<uint32_t*>(sensor_->m_colorRGBX);
    host_depth_ =
        sensor_->m_depthFloat.empty() ? nullptr : sensor_->m_depthFloat[sensor_->m_depthBufferIndex];
  }
  // Reached with null when there is neither a sensor nor an earlier SetInputData call, or when the
  // sensor has no depth buffers.
  if (host_color_byte_ == nullptr || host_depth_ == nullptr) {
    Events()->Warning(254, "No input color data or depth data", At("Process", 77));
    return false;
  }
  if (!UpdateDataH2D(host_depth_, host_color_byte_)) return false;
  ++frame_count_;
  return true;
}

template <class D, class C>
bool DataImportation<D, C>::UpdateDataH2D(const D* depth, const uint32_t* color)
{
  const size_t n = data_size_;
  const unsigned int w = data_width_, h = data_height_;
  // Made on the first frame and not in Create; Release frees it, and the next frame after that
  // makes it again.
  if (data_color_byte_ == nullptr)
    Quor::CheckCudaError(gpu::Malloc(&data_color_byte_, sizeof(unsigned int) * n),
                         "cudaMalloc(&data_color_byte_, sizeof(unsigned int)*data_size_)",
                         At("UpdateDataH2D", 281));
  const Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  // The CPU route has to leave here, because Create made no texture arrays for the copies at the
  // end.
  if (ImportsOnCPU()) return ImportOnCPU(depth, color);

  UploadColourWords(color);

  if (s.s_colorFilter && data_color_ != nullptr)
    FilterColour();
  else
    DataProcessUtil::CopyColorByteToFloat4(data_process_color_,
                                           reinterpret_cast<const uint8_t*>(data_color_byte_), w, h);

  if (s.s_depthFilter && data_depth_ != nullptr) {
    FilterDepth(depth);
  } else {
    // Without the filter the host depth goes straight into the process image, and data_depth_ is
    // not needed.
    Quor::CheckCudaError(CopyImage(data_process_depth_, sizeof(D) * w, depth, sizeof(D) * w, sizeof(D) * w, h,
                                   gpu::MemcpyHostToDevice),
                         "cudaMemcpy(data_process_depth_, data_depth, sizeof(DATA_DEPTH_TYPE)*data_size_, "
                         "cudaMemcpyHostToDevice)",
                         At("UpdateDataH2D", 298));
  }

  // Each step reads the result of the one before: points come from the finished depth, normals
  // from the points. Filtering therefore has to be done by now.
  DataProcessUtil::ConvertDepthToCamera(data_camera_depth_, data_process_depth_, w, h);
  DataProcessUtil::CalculateNormals(data_camera_normal_, data_camera_depth_, w, h);

  // The textures sample the arrays and not the process images, so without these two copies they
  // would still show the previous frame. The source rows are packed, while the destination steps
  // by the array's own pitch.
  Quor::CheckCudaError(
      gpu::Memcpy2D(data_depth_array_.data, data_depth_array_.pitch, data_process_depth_, sizeof(float) * w,
                    sizeof(float) * w, h, gpu::MemcpyDeviceToDevice),
      "cudaMemcpyToArray(data_depth_array_, 0, 0, data_process_depth_, sizeof(float)*data_size_, "
      "cudaMemcpyDeviceToDevice)",
      At("UpdateDataH2D", 309));
  Quor::CheckCudaError(
      gpu::Memcpy2D(data_color_array_.data, data_color_array_.pitch, data_process_color_, sizeof(float4) * w,
                    sizeof(float4) * w, h, gpu::MemcpyDeviceToDevice),
      "cudaMemcpyToArray(data_color_array_, 0, 0, data_process_color_, sizeof(float4)*data_size_, "
      "cudaMemcpyDeviceToDevice)",
      At("UpdateDataH2D", 310));
  return true;
}

template <class D, class C>
void DataImportation<D, C>::UploadColourWords(const uint32_t* color)
{
  const size_t w = data_width_;
  Quor::CheckCudaError(
      CopyImage(data_color_byte_, 4 * w, color, 4 * w, 4 * w, data_height_, gpu::MemcpyHostToDevice),
      "cudaMemcpy(data_color_byte_, data_color_byte, sizeof(unsigned int)*data_size_, "
      "cudaMemcpyHostToDevice)",
      At("UpdateDataH2D", 284));
}

// The uploaded words to floats in data_color_, filtered into data_process_color_.
template <class D, class C>
void DataImportation<D, C>::FilterColour()
{
  const Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  DataProcessUtil::CopyColorByteToFloat4(data_color_, reinterpret_cast<const uint8_t*>(data_color_byte_),
                                         data_width_, data_height_);
  // Source and destination are separate images because the filter reads neighbouring pixels, which
  // must still be unfiltered. The sigmas are read per frame, so a change applies from the next
  // one.
  DataProcessUtil::GaussFilterFloat4(data_process_color_, data_color_, s.s_colorSigmaD, s.s_colorSigmaR,
                                     data_width_, data_height_);
}

// The host depth uploaded into data_depth_, filtered into data_process_depth_.
template <class D, class C>
void DataImportation<D, C>::FilterDepth(const D* depth)
{
  const Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  const size_t row = sizeof(D) * data_width_;
  // The caller must have checked that data_depth_ exists.
  Quor::CheckCudaError(
      CopyImage(data_depth_, row, depth, row, row, data_height_, gpu::MemcpyHostToDevice),
      "cudaMemcpy(data_depth_, data_depth, sizeof(DATA_DEPTH_TYPE)*data_size_, cudaMemcpyHostToDevice)",
      At("UpdateDataH2D", 295));
  DataProcessUtil::GaussFilterFloat(data_process_depth_, data_depth_, s.s_depthSigmaD, s.s_depthSigmaR,
                                    data_width_, data_height_);
}

// Device memory is host memory here: the filters (when on) run as on CUDA, and everything else is made
// in one pass over the frame (FrameImportCPU.h), with the same results as the steps above. The colour
// words are read from the host frame itself, which is where the device copy would be read from here.
template <class D, class C>
bool DataImportation<D, C>::ImportOnCPU(const D* depth, const uint32_t* color)
{
  const unsigned int w = data_width_, h = data_height_;
  const Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  Quor::frameimport::FrameImages f;
  f.w = w;
  f.h = h;
  // False means that FilterColour fills the float image beforehand, so the pass must not convert
  // the host words over it.
  f.convertColor = !(s.s_colorFilter && data_color_ != nullptr);
  f.hostColor = color;
  f.color = data_process_color_;
  if (!f.convertColor) {
    // FilterColour reads data_color_byte_, so the words have to be there first.
    UploadColourWords(color);
    FilterColour();
  }

  f.copyDepth = !(s.s_depthFilter && data_depth_ != nullptr);
  f.depthIn = depth;
  f.depth = data_process_depth_;
  if (!f.copyDepth) {
    FilterDepth(depth);
    // Input and output are now the same image, which fits copyDepth being false: the filtered
    // depth is already in place.
    f.depthIn = data_process_depth_;
  }

  f.points = data_camera_depth_;
  f.normals = data_camera_normal_;
  if (f.color == nullptr || f.depth == nullptr || f.points == nullptr || f.normals == nullptr)
    return true;  // an allocation failed and was reported; nothing to write into
  Quor::frameimport::ImportFrame(f, DataProcessUtil::HostCameraParams());
  return true;
}

// Also run by the destructor, so it may come twice. The sizes, intrinsics and sensor stay set, and
// Create can follow directly.
template <class D, class C>
bool DataImportation<D, C>::Release()
{
  Quor::Quor_CudaSafeFree(data_process_depth_);
  Quor::Quor_CudaSafeFree(data_process_color_);
  Quor::Quor_CudaSafeFree(data_depth_);
  Quor::Quor_CudaSafeFree(data_color_);
  Quor::Quor_CudaSafeFree(data_color_byte_);
  Quor::Quor_CudaSafeFree(data_camera_depth_);
  Quor::Quor_CudaSafeFree(data_camera_normal_);
  Quor::Quor_CudaSafeFreeArray(data_depth_array_.data);
  Quor::Quor_CudaSafeFreeArray(data_color_array_.data);
  texture_objs_.FreeCudaTextureObj();
  frame_count_ = 0;
  // The sensor is told to drop its recorded frames but is not deleted.
  if (sensor_ != nullptr) sensor_->clearRecordedFrames();
  return true;
}

// The template bodies are in this source file, so other code can link only against the types
// instantiated here. Another pair would need its own line, and the places that assume float and
// float4 would have to change too.
template class DataImportation<float, float4>;
