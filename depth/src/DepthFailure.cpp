#include "DepthFailure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sgm {
namespace details {

namespace {

const char* baseName(const char* path)
{
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void checkGpu(Quor::gpu::Status status, const char* file, int line)
{
  if (status == Quor::gpu::cudaSuccess) return;
  std::fprintf(stderr, "cuda error %s : %d %s\n", baseName(file), line, Quor::gpu::StatusName(status));
  std::fflush(stderr);
  (void)std::getchar();
  std::exit(-1);
}

void checkGpuSegmenter(Quor::gpu::Status status, const char* file, int line)
{
  if (status == Quor::gpu::cudaSuccess) return;
  std::fprintf(stderr, "GPUassert: %s %s %d\n", Quor::gpu::StatusName(status), baseName(file), line);
  std::fflush(stderr);
  std::exit(static_cast<int>(status));
}

}  // namespace details
}  // namespace sgm
