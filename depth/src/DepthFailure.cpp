// The GPU status checks of the depth library.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.
#include "DepthFailure.h"

#include <cstdio>
#include <cstring>

namespace sgm {
namespace details {

namespace {

const char* baseName(const char* path)
{
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

std::string format(const char* pattern, const char* a, int line, const char* b)
{
  char text[512];
  std::snprintf(text, sizeof(text), pattern, a, line, b);
  return text;
}

}  // namespace

void checkGpu(Quor::gpu::Status status, const char* file, int line)
{
  if (status == Quor::gpu::cudaSuccess) return;
  throw GpuFailure(format("cuda error %s : %d %s", baseName(file), line, Quor::gpu::StatusName(status)),
                   status);
}

void checkGpuSegmenter(Quor::gpu::Status status, const char* file, int line)
{
  if (status == Quor::gpu::cudaSuccess) return;
  char text[512];
  std::snprintf(text, sizeof(text), "GPUassert: %s %s %d", Quor::gpu::StatusName(status), baseName(file),
                line);
  throw GpuFailure(text, status);
}

void reportGpu(Quor::gpu::Status status, const char* file, int line) noexcept
{
  if (status == Quor::gpu::cudaSuccess) return;
  std::fprintf(stderr, "cuda error %s : %d %s\n", baseName(file), line, Quor::gpu::StatusName(status));
}

}  // namespace details
}  // namespace sgm
