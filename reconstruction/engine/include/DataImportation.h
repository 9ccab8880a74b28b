// Frame import: brings one RGB-D frame per reconstruction step from host memory to the GPU and prepares
// what tracking and fusion read: depth in metres, colour as four floats per pixel (r, g, b in 0..1, alpha
// 1 or 0; black is no colour), the camera-space point and normal images, and texture views over copies of
// depth and colour. The frame comes from a sensor (a dataset reader) or from two host buffers that the
// host fills through SetInputDataRGB or SetInputDataRGBA.
//
// Order of calls: SetSensorAndIntrinsics, Create, then per step Process (after a host input when there
// is no sensor); Release at teardown. Everything runs on the calling thread on the default stream and
// takes no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "DataProcessUtil.h"
#include "RGBDSensor.h"
#include "quorrecon/Matrix4x4.h"

template <class DATA_DEPTH_TYPE, class DATA_COLOR_TYPE>
class DataImportation {
public:
  DataImportation();
  ~DataImportation();

  DataImportation(const DataImportation&) = delete;
  DataImportation& operator=(const DataImportation&) = delete;

  // Size, source (null: the host feeds frames) and depth intrinsics; fills and uploads the camera record
  // with the depth range the settings hold now.
  void SetSensorAndIntrinsics(uint32_t width, uint32_t height, RGBDSensor* sensor, const Quor::Matrix4x4& K);
  // Allocates the device images, the texture copies and their views (the pre-filter images only when
  // the depth or colour filter is on now). CUDA failures go to Quor::CheckCudaError; true.
  bool Create();
  // Imports the next frame: false when the sensor had none, its frame is not of this size (warning
  // 254) or there is no input at all (warning 254).
  bool Process();
  // One host frame: three bytes per pixel (r, g, b) or one word per pixel (byte 0 red ... byte 3 alpha),
  // and depth scaled by depthScale; a scaled depth outside [s_sensorDepthMin, s_sensorDepthMax], or NaN,
  // is stored as no depth. Both arrays hold width x height elements.
  void SetInputDataRGB(const uint8_t* rgb, const float* depth, float depthScale);
  void SetInputDataRGBA(const void* rgba, const float* depth, float depthScale);
  // Uploads one frame from host memory and prepares every device image; true.
  bool UpdateDataH2D(const DATA_DEPTH_TYPE* depth, const uint32_t* color);
  // Frees the device side and clears the recorded frames of the sensor; the host buffers stay. true.
  bool Release();

  const DATA_DEPTH_TYPE* GetDepth() const { return data_process_depth_; }
  const DATA_COLOR_TYPE* GetColor() const { return data_process_color_; }
  const float4* GetCameraDepth() const { return data_camera_depth_; }
  const float4* GetCameraNormal() const { return data_camera_normal_; }
  const CudaCameraParams& GetCameraParams() const { return camera_params_; }
  const CameraCudaTextureObj& GetTextureObjs() const { return texture_objs_; }
  const Quor::Matrix4x4& GetIntrinsics() const { return intrinsics_; }
  const Quor::Matrix4x4& GetIntrinsicsInverse() const { return intrinsics_inverse_; }
  uint32_t GetWidth() const { return data_width_; }
  uint32_t GetHeight() const { return data_height_; }
  uint32_t GetSize() const { return data_size_; }
  uint32_t GetFrameCount() const { return frame_count_; }
  // The engine's reset starts the count again: the next import is frame 1.
  void ResetFrameCount() { frame_count_ = 0; }
  // The engine deletes the sensor after Release; the import must not reach it afterwards.
  void DetachSensor() { sensor_ = nullptr; }
  // The current host frame (the sensor's buffers after a sensor import).
  const uint32_t* GetHostColor() const { return host_color_byte_; }
  const float* GetHostDepth() const { return host_depth_; }

private:
  void AllocateHostBuffers();
  bool ImportOnCPU(const DATA_DEPTH_TYPE* depth, const uint32_t* color);
  void UploadColourWords(const uint32_t* color);
  void FilterColour();
  void FilterDepth(const DATA_DEPTH_TYPE* depth);

  RGBDSensor* sensor_ = nullptr;
  uint32_t data_width_ = 0;
  uint32_t data_height_ = 0;
  uint32_t data_size_ = 0;
  uint32_t* host_color_byte_ = nullptr;
  float* host_depth_ = nullptr;
  uint32_t* data_color_byte_ = nullptr;
  DATA_COLOR_TYPE* data_color_ = nullptr;
  DATA_DEPTH_TYPE* data_depth_ = nullptr;
  DATA_COLOR_TYPE* data_process_color_ = nullptr;
  DATA_DEPTH_TYPE* data_process_depth_ = nullptr;
  CudaImageArray<float> data_depth_array_;
  CudaImageArray<float4> data_color_array_;
  Quor::Matrix4x4 intrinsics_ = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 intrinsics_inverse_ = Quor::Matrix4x4::Identity();
  float4* data_camera_depth_ = nullptr;
  float4* data_camera_normal_ = nullptr;
  CudaCameraParams camera_params_{};
  CameraCudaTextureObj texture_objs_;
  uint32_t frame_count_ = 0;
  // The host frame buffers this instance allocated (the host path).
  std::vector<uint32_t> own_color_;
  std::vector<float> own_depth_;
};

extern template class DataImportation<float, float4>;
