// The per-pixel operations of the semantic debug and evaluation images, the label colour map and the
// dump folders. Each operation runs over the pixels in parallel; a pixel reads and writes only its own
// position.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace SemanticImages {

// label = 0 where t > confidence (a confidence that is not a number leaves the label).
void ConfidenceMask(cv::Mat& label, const float* confidence, float t);
// d = (d - 1) / k.
void DepthScaling(cv::Mat& depth, float k);
// label = 16 where the depth is minus infinity or not a number, else 0 where t > confidence.
void FusedLabelMask(cv::Mat& label, const cv::Mat& depth, const cv::Mat& confidence, float t);
// The colour image of a model depth: (d - 1) / 3 scaled by 255 to 8 bits, through the HOT colour map.
cv::Mat DepthDebugImage(const float* depth, int width, int height);
// A single-channel label image through the label colour map (three channels).
cv::Mat ColourLabels(const cv::Mat& label, const cv::Mat& colourMap);

// "colormap/colormap_16_labels.png" of the working directory as a 256-entry lookup table (empty when
// the file is missing or does not hold 256 pixels).
cv::Mat ReadLabelColourMap();

// A dump file name: folder, prefix, the number at least six digits wide, extension.
std::string DumpFileName(const std::string& folder, const std::string& prefix, int number,
                         const std::string& ext);

// Makes sure `folder` exists and holds none of the files this code writes there: the files named by one
// of `prefixes`, a decimal number and `ext`. Other files and folders inside are left as they are. A
// file-system failure is reported as error 65535 (location "ClearFolder" and a line).
void ClearDumpFiles(const std::string& folder, const std::vector<std::string>& prefixes,
                    const std::string& ext);

}  // namespace SemanticImages
