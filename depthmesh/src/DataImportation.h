// The working part of the depth spatial analyzer: it keeps the analyzer's parameters and buffers, takes
// depth frames and label masks, prepares each frame on the GPU (optional hole filling and smoothing,
// then back-projection through the intrinsics and the frame's pose into one point per pixel) and
// extracts the frame's mesh: a vertex grid sampled from the points, triangles between close neighbours,
// and the compacted, renumbered mesh for the host or in device buffers.
//
// A depth or a point is invalid when it is negative infinity. The importer owns every buffer it
// allocates. Single thread (the caller's); all GPU work is on the default stream with synchronous copies.
#pragma once

#include "AnalyzerCameraParams.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/Matrix4x4.h"

class TessaroLogSystem;

template <typename DATA_DEPTH_TYPE>
class DataImportation;

template <>
class DataImportation<float> {
public:
  DataImportation();
  ~DataImportation();
  DataImportation(const DataImportation&) = delete;
  DataImportation& operator=(const DataImportation&) = delete;

  // The analyzer's log object (not owned); the importer reports through it.
  void SetLogSystem(TessaroLogSystem* log) { log_system_ = log; }

  // Size and row-major 4 x 4 intrinsics; logs the camera and uploads the camera constant. The buffers
  // of an earlier set-up are not touched here (release them first).
  void Setup(unsigned int width, unsigned int height, const Quor::Matrix4x4& intrinsics);
  // Allocates the fixed buffers; false when an allocation failed (after the error event).
  bool Create();
  // Frees every buffer; parameters and the camera stay. Always true.
  bool Release();

  // False, with "ERROR DATA TYPE" on the standard output, for a memory type other than 0 (host) and
  // 1 (device): nothing is copied, the next mesh extraction then finds no frame. The kept range and the
  // pose are updated in every case.
  bool InputDepthData(const float* depth, const Quor::Matrix4x4& pose, float depthScale, int memoryType);
  bool InputMaskData(const unsigned char* mask, int memoryType);

  // Prepares the last frame for mesh extraction; false when there is none.
  bool Process();
  bool PreDataProcess(const float* depth);

  // The mesh of the prepared frame. The host variant writes U float3 and 3T ints into caller buffers of
  // one float3 and six ints per grid point; false when the triangles read back do not name grid points.
  bool GetDepthMeshData(unsigned int* vertexCount, float3* vertices, unsigned int* indexCount, int* indices);
  bool GetDepthMeshData_Device(unsigned int* vertexCount, float4** vertices, unsigned int* indexCount,
                               int** indices);

  // Parameters: read when the next frame is processed. A sampling step of 0 is refused.
  bool SetSamplingStep(unsigned int step);

  unsigned int sampling_step_ = 1;
  float depth_far_ = 10.0f;
  float depth_near_ = 0.01f;
  bool dump_mesh_ = false;
  bool use_mask_filter_ = false;
  bool skip_depth_filter_ = false;
  bool use_adaptive_search_ = false;
  int depth_memory_type_ = 0;

  unsigned int width_ = 0, height_ = 0;
  unsigned int data_size_ = 0;
  unsigned int sampling_width_ = 0, sampling_height_ = 0;
  unsigned int data_triangles_size_ = 0;

  float* cpu_input_data_depth_ = nullptr;
  float* gpu_input_data_depth_ = nullptr;
  float* gpu_data_depth_ = nullptr;
  float* gpu_data_holefilling_depth_ = nullptr;
  float* gpu_data_process_depth_ = nullptr;
  float3* gpu_data_camera_depth_ = nullptr;
  AnalyzerCameraParams camera_params_;
  unsigned char* gpu_data_mask_labels_ = nullptr;

  float depth_min_default_ = 0.2f;
  float depth_max_default_ = 10.0f;
  float holefilling_sigma_ = 10.0f;
  float gauss_sigma_ = 5.0f;
  float filter_range_sigma_ = 0.1f;

  float3* gpu_data_triangles_positions_ = nullptr;
  int3* gpu_data_triangles_indices_ = nullptr;
  unsigned int* gpu_data_triangles_indices_num_ = nullptr;
  float3* cpu_data_triangles_positions_ = nullptr;
  int3* cpu_data_triangles_indices_ = nullptr;
  unsigned int cpu_data_triangles_indices_num_ = 0;
  float3* cpu_out_float3_vertices = nullptr;
  float4* cpu_out_float4_vertices = nullptr;
  float4* gpu_render_triangles_positions_ = nullptr;
  int3* gpu_render_triangles_indices_ = nullptr;

private:
  // Steps shared by both mesh variants: sample, triangulate, read back, compact and renumber. Leaves
  // U in *vertexCount and 3T in *indexCount, the compact vertices in cpu_out_float3_vertices (and, with
  // float4Too, cpu_out_float4_vertices) and the renumbered triangles at the front of
  // cpu_data_triangles_indices_.
  bool _ExtractMesh(unsigned int* vertexCount, unsigned int* indexCount, bool float4Too,
                    const char* function);
  void _DumpMesh(unsigned int vertexCount, unsigned int indexCount);
  void _FreeBuffers();

  TessaroLogSystem* log_system_ = nullptr;
  int* cpu_vertex_remap_ = nullptr;  // per grid point: its compact vertex number, or -1
};
