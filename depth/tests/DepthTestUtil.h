// Helpers of the depth library's tests: deterministic random inputs and device buffers filled from host
// vectors (device memory is host memory on the CPU backend the tests run on).
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "quorgpu/Buffer.h"

namespace depthtest {

// The test images are small and the test binaries run side by side: unless OMP_NUM_THREADS says otherwise,
// kernels run on at most four threads (tests that are about thread counts set their own).
class ThreadLimit : public ::testing::Environment {
public:
  void SetUp() override
  {
    if (std::getenv("OMP_NUM_THREADS") == nullptr) omp_set_num_threads(std::min(4, omp_get_max_threads()));
  }
};
inline ::testing::Environment* const kThreadLimit = ::testing::AddGlobalTestEnvironment(new ThreadLimit);

template <class T>
std::vector<T> randomVector(size_t n, int lo, int hi, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(rng));
  return v;
}

inline std::vector<float> randomFloats(size_t n, float lo, float hi, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

template <class T>
Quor::gpu::DeviceBuffer<T> toDevice(const std::vector<T>& host)
{
  Quor::gpu::DeviceBuffer<T> d(host.size());
  if (!host.empty()) d.Upload(host.data(), host.size());
  return d;
}

template <class T>
std::vector<T> toHost(const Quor::gpu::DeviceBuffer<T>& d)
{
  std::vector<T> host(d.size());
  if (!host.empty()) d.Download(host.data(), host.size());
  return host;
}

// A smooth random texture (sums of a few sines plus noise) that stereo matching can lock on to.
inline std::vector<uint8_t> texture(int width, int height, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> phase(0.0f, 6.283f);
  std::uniform_int_distribution<int> noise(-6, 6);
  const float p0 = phase(rng), p1 = phase(rng), p2 = phase(rng);
  std::vector<uint8_t> img(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float v = 128.0f + 50.0f * std::sin(0.37f * x + p0) * std::cos(0.23f * y + p1) +
                      40.0f * std::sin(0.11f * (x + 2 * y) + p2) + static_cast<float>(noise(rng));
      img[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::min(255.0f, std::max(1.0f, v)));
    }
  return img;
}

}  // namespace depthtest
