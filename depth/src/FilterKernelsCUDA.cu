#include "FilterKernelsImpl.h"

namespace sgm {
namespace details {
namespace cuda {

Status fill_map(float* map, float value, int64_t count, Stream stream)
{
  return generic::fill_map(map, value, count, stream);
}

Status bgr_to_gray(const uint8_t* colour, uint8_t* gray, int width, int height, Stream stream)
{
  return generic::bgr_to_gray(colour, gray, width, height, stream);
}

Status median_filter(const float* source, float* destination, int width, int height, int size, Stream stream)
{
  return generic::median_filter(source, destination, width, height, size, stream);
}

Status median_filter_disp(float* map, float* scratch, int width, int height, int size, Stream stream)
{
  return generic::median_filter_disp(map, scratch, width, height, size, stream);
}

Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                         const float* bestCost, const float* secondCost, float* confidence,
                         const uint8_t* gray, int width, int height, int disparitySize, float threshold,
                         bool guided, int attenuation, Stream stream)
{
  return generic::check_consistency(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray,
                                    width, height, disparitySize, threshold, guided, attenuation, stream);
}

Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                         const float* bestCost, const float* secondCost, float* confidence,
                         const uint16_t* gray, int width, int height, int disparitySize, float threshold,
                         bool guided, int attenuation, Stream stream)
{
  return generic::check_consistency(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray,
                                    width, height, disparitySize, threshold, guided, attenuation, stream);
}

Status guided_filter(float* destination, const float* source, const uint8_t* guide, const float* confidence,
                     int width, int height, int radius, float tolerance, float threshold, void* scratch,
                     Stream stream)
{
  return generic::guided_filter(destination, source, guide, confidence, width, height, radius, tolerance,
                                threshold, scratch, stream);
}

Status depth_from_disparity(float* destination, const float* source, double focalBaseline, int width,
                            int height, Stream stream)
{
  return generic::depth_from_disparity(destination, source, focalBaseline, width, height, stream);
}

}  // namespace cuda
}  // namespace details
}  // namespace sgm
