// Fuses 640 x 480 frames read from disk (16-bit depth in millimetres, 8-bit BGR colour) into a volume at
// camera-to-world poses, for the surface benchmarks that build their own volume.
#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "SceneVolumeManager.h"
#include "quorgpu/Buffer.h"
#include "quorrecon/Matrix4x4.h"

class FrameFuser {
public:
  static constexpr int W = 640, H = 480;

  FrameFuser(float f, float cx, float cy) : camera_{f, f, cx, cy, W, H, 0.4f, 4.0f} {}

  // Fuses one frame as the volume's `index`-th (the first five allocate until nothing changes); false
  // when an image is missing or not 640 x 480, and nothing is fused.
  bool Fuse(SceneVolumeManager& v, const cv::Mat& d16, const cv::Mat& bgr, const float pose[16], int index)
  {
    if (d16.cols != W || d16.rows != H || bgr.cols != W || bgr.rows != H) return false;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const float d = static_cast<float>(d16.at<uint16_t>(y, x)) / 1000.0f;
        depth_[y * W + x] = d >= 0.4f && d <= 4.0f ? d : -INFINITY;
        const cv::Vec3b c = bgr.at<cv::Vec3b>(y, x);
        color_[y * W + x] = make_float4(c[2] / 255.0f, c[1] / 255.0f, c[0] / 255.0f, 1.0f);
      }
    (void)dDepth_.Upload(depth_.data());
    (void)dColor_.Upload(color_.data());
    v.Integrate(Quor::Matrix4x4::FromRowMajor(pose), dDepth_.Texture(), dColor_.Texture(), nullptr, camera_,
                boundary_, index < 5 ? 1 : 0);
    return true;
  }

private:
  CudaCameraParams camera_;
  BoundaryParams boundary_{};
  Quor::gpu::DeviceBuffer2D<float> dDepth_{W, H};
  Quor::gpu::DeviceBuffer2D<float4> dColor_{W, H};
  std::vector<float> depth_ = std::vector<float>(W * H);
  std::vector<float4> color_ = std::vector<float4>(W * H);
};
