// The analyzer's only implementation: it validates the camera, keeps the log object, guards every frame
// and mesh operation with its initialised flag, routes parameters by id and leaves the work to its
// frame importer.
#pragma once

#include <memory>

#include "DataImportation.h"
#include "QuorDepthSpatialAnalyzerLib.h"

class QuorDepthSpatialEngine : public QuorDepthSpatialAnalyzerLib {
public:
  QuorDepthSpatialEngine();
  ~QuorDepthSpatialEngine() override;

  bool Initial(unsigned int width, unsigned int height, float focalLength, TessaroLogSystem* log) override;
  bool Init() override;
  bool Release() override;
  bool Enable() override;
  bool Disable() override;
  bool Reset() override;
  bool InputDepthData(const float* depth, const float* pose, float depthScale, int memoryType) override;
  bool InputMaskData(const unsigned char* mask, int memoryType) override;
  bool GetDepthMesh(unsigned int* vertexCount, float3* vertices, unsigned int* indexCount,
                    int* indices) override;
  bool GetDepthMesh_Device(unsigned int* vertexCount, float4** vertices, unsigned int* indexCount,
                           int** indices) override;
  bool SetParameterInt(int id, unsigned int value) override;
  bool SetParameterFloat(int id, float value) override;
  bool SetParameterBool(int id, bool value) override;
  bool GetParameterInt(int id, unsigned int* value) override;
  bool GetParameterFloat(int id, float* value) override;
  bool GetParameterBool(int id, bool* value) override;

  // For tests of the importer's state behind the interface.
  DataImportation<float>& Importer() { return data_importation_; }

private:
  bool is_initialized_ = false;
  DataImportation<float> data_importation_;
  unsigned int width_ = 640;
  unsigned int height_ = 480;
  float focal_length_ = 274.26f;
  TessaroLogSystem* log_system_ = nullptr;
  bool is_enabled_ = false;
  // The silent log object made when Initial is given none; it lives as long as the engine.
  std::unique_ptr<TessaroLogSystem> own_log_;
};
