// The analyzer's camera record: intrinsics, image size, the kept depth range and the frame's pose. It is
// the layout of the analyzer's GPU constant (160 bytes, copied whole); its first eight fields have the
// layout of the reconstruction's 32-byte camera record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorrecon/DataProcessUtil.h"

struct AnalyzerCameraParams {
  float fx;  // K[0][0]
  float fy;  // K[1][1]
  float mx;  // K[0][2]
  float my;  // K[1][2]
  uint32_t m_imageWidth;
  uint32_t m_imageHeight;
  float m_depthMin;          // smallest depth kept
  float m_depthMax;          // largest depth kept
  float m_pose[16];          // row-major, translation in 3, 7, 11
  float m_auxTransform[16];  // identity; no kernel reads it
};

static_assert(sizeof(AnalyzerCameraParams) == 160, "the analyzer's camera constant is 160 bytes");
static_assert(offsetof(AnalyzerCameraParams, m_pose) == 32 &&
                  offsetof(AnalyzerCameraParams, m_auxTransform) == 96,
              "pose at 32, auxiliary transform at 96");
static_assert(offsetof(AnalyzerCameraParams, m_depthMax) == offsetof(CudaCameraParams, m_depthMax) &&
                  offsetof(AnalyzerCameraParams, m_imageWidth) == offsetof(CudaCameraParams, m_imageWidth),
              "the first eight fields follow the reconstruction's camera record");
