// Helpers of the benchmarks that drive the pipeline through the exported QuorKX_* functions alone: the
// see-through and depth modules started and linked, an element of a published frame, and the recording's
// ground-truth depth of the depth window.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "QuorKX_API.h"

// Element `index` of frame `frame` read as a T (a zero T when the frame has no such element).
template <class T>
T frameElement(int frame, unsigned short index)
{
  T v{};
  void* p = nullptr;
  if (QuorKX_GetPointer(frame, index, &p) == 0 && p) std::memcpy(&v, p, sizeof v);
  return v;
}

// groundtruth/rect_depth of recording frame `index`: `pixels` floats, z in metres (0 where nothing is
// seen); empty when the file is missing or short.
inline std::vector<float> readRectDepth(const std::string& folder, long index, size_t pixels)
{
  char name[32];
  std::snprintf(name, sizeof name, "%06ld.f32", index);
  std::vector<float> v(pixels);
  std::ifstream in(folder + "/groundtruth/rect_depth/" + name, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(pixels * sizeof(float)));
  return in ? v : std::vector<float>();
}

// Creates and starts the see-through and the depth module with their defaults and links them, as a host
// does; false (after a line on standard error) when any call failed.
inline bool startDepthPipeline(const std::string& recording, int& seeThrough, int& depth)
{
  if (QuorKX_Initial() != 0 || QuorKX_CreateModule(ModuleType_SeeThrough, &seeThrough) != 0 ||
      QuorKX_CreateModule(ModuleType_Depth, &depth) != 0 || QuorKX_StartModule(seeThrough) != 0 ||
      QuorKX_StartModule(depth) != 0 || QuorKX_ModuleLink(seeThrough, depth, 0) != 0) {
    std::fprintf(stderr, "the pipeline did not start (is %s a recording?)\n", recording.c_str());
    return false;
  }
  return true;
}
