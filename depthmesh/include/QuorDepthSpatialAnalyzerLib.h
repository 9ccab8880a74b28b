// The depth spatial analyzer: turns one depth map and the camera pose that goes with it into a small
// triangle mesh, frame by frame. The library hands out one process-wide instance through the factory
// pair; callers never delete it.
//
//   QuorDepthSpatialAnalyzerLib* a = QuorDepthSpatialAnalyzerLib::CreateDepthSpatialAnalyzerInstance();
//   a->Initial(640, 480, focal, log);                        // log may be null
//   a->SetParameterInt(QuorDepthSpatialAnalyzerLib::MeshSamplingStep, 8);
//   a->InputDepthData(depth, pose, 0.01f, 0);                // host memory, depth scale 0.01
//   a->GetDepthMesh(&vertexCount, vertices, &indexCount, indices);
//   QuorDepthSpatialAnalyzerLib::ReleaseDepthSpatialAnalyzerInstance();
//
// Lengths (depths, the kept range, the triangle edge limits, vertex coordinates) are in the unit of the
// scaled depth values. Not thread-safe: one thread drives the analyzer.
#pragma once

#include "QuorDepthSpatialAnalyzerLibExport.h"
#include "quorgpu/VectorTypes.h"

class TessaroLogSystem;

class QUOR_DEPTHMESH_API QuorDepthSpatialAnalyzerLib {
protected:
  QuorDepthSpatialAnalyzerLib() = default;
  virtual ~QuorDepthSpatialAnalyzerLib();

public:
  QuorDepthSpatialAnalyzerLib(const QuorDepthSpatialAnalyzerLib&) = default;
  QuorDepthSpatialAnalyzerLib& operator=(const QuorDepthSpatialAnalyzerLib&) = default;

  // Parameter ids, with the setter and getter that take them.
  enum ParameterId : int {
    MeshSamplingStep = 255,  // unsigned, SetParameterInt/GetParameterInt; default 1, at least 1
    DumpMeshToFile = 256,    // bool, SetParameterBool/GetParameterBool; default false
    MaskFilter = 511,        // bool, SetParameterBool; drop grid points labelled 15 in the mask
    SkipDepthFilter =
        512,  // bool, SetParameterBool; no hole filling and smoothing, keep [NearDepth, FarDepth]
    AdaptiveSearch = 513,  // bool, SetParameterBool; triangle edge limit 0.15 instead of 0.05
    NearDepth = 767,       // float, SetParameterFloat/GetParameterFloat; default 0.01
    FarDepth = 768,        // float, SetParameterFloat/GetParameterFloat; default 10.0
  };

  // The process-wide instance, constructed on the first call.
  static QuorDepthSpatialAnalyzerLib* CreateDepthSpatialAnalyzerInstance();
  // Destroys the instance when there is one; a later create builds a fresh, uninitialised analyzer.
  static void ReleaseDepthSpatialAnalyzerInstance();

  // Stores the camera (principal point at the image centre) and the log object (null: the analyzer
  // keeps a silent one of its own), and sets up every buffer. False for a camera outside
  // 0 < focal <= 1000 with a non-zero size, or when the set-up failed (logged).
  virtual bool Initial(unsigned int width, unsigned int height, float focalLength, TessaroLogSystem* log) = 0;
  // The set-up that Initial runs; it does not make the analyzer initialised.
  virtual bool Init() = 0;
  // Frees every buffer; parameters and the log object stay. Always true.
  virtual bool Release() = 0;
  virtual bool Enable() = 0;
  virtual bool Disable() = 0;
  virtual bool Reset() = 0;
  // depth: width x height values, row-major; pose: 16 floats of a column-major 4 x 4 matrix (translation
  // in 12, 13, 14) from camera coordinates (x right, y up, z forward) into the space of the mesh;
  // depthScale multiplies host-memory depths; memoryType 0 host, 1 device. False when not initialised
  // or when the memory type is neither 0 nor 1 (the frame is then not taken).
  virtual bool InputDepthData(const float* depth, const float* pose, float depthScale, int memoryType) = 0;
  // A width x height label map in host (0) or device (1) memory, used while MaskFilter is set.
  virtual bool InputMaskData(const unsigned char* mask, int memoryType) = 0;
  // The mesh of the last frame given, into caller buffers: vertices must hold one float3 per sampled
  // grid point (at most width x height), indices six ints per sampled grid point. The vertex count
  // receives the vertices written, the index count three per triangle.
  virtual bool GetDepthMesh(unsigned int* vertexCount, float3* vertices, unsigned int* indexCount,
                            int* indices) = 0;
  // The same mesh left in device buffers of the analyzer, valid until Release and overwritten by the
  // next call.
  virtual bool GetDepthMesh_Device(unsigned int* vertexCount, float4** vertices, unsigned int* indexCount,
                                   int** indices) = 0;
  virtual bool SetParameterInt(int id, unsigned int value) = 0;
  virtual bool SetParameterFloat(int id, float value) = 0;
  virtual bool SetParameterBool(int id, bool value) = 0;
  virtual bool GetParameterInt(int id, unsigned int* value) = 0;
  virtual bool GetParameterFloat(int id, float* value) = 0;
  virtual bool GetParameterBool(int id, bool* value) = 0;
};
