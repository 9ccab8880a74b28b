// How the depth library reacts to a failing GPU call: the work of the call cannot go on, so the failure
// is thrown as a GpuFailure and the library's exported functions turn it into an error code and a log
// event (DepthCore.cpp); the host's process goes on.
#pragma once

#include <stdexcept>
#include <string>

#include "quorgpu/Status.h"

namespace sgm {
namespace details {

class GpuFailure : public std::runtime_error {
public:
  GpuFailure(const std::string& message, Quor::gpu::Status status)
      : std::runtime_error(message), m_status(status)
  {
  }
  Quor::gpu::Status status() const { return m_status; }

private:
  Quor::gpu::Status m_status;
};

// On a status other than cudaSuccess: throws GpuFailure "cuda error <file> : <line> <status>".
void checkGpu(Quor::gpu::Status status, const char* file, int line);

// The superpixel segmenter's variant: throws GpuFailure "GPUassert: <status> <file> <line>".
void checkGpuSegmenter(Quor::gpu::Status status, const char* file, int line);

// For release paths that run in destructors: a failure is reported on stderr and the release goes on.
void reportGpu(Quor::gpu::Status status, const char* file, int line) noexcept;

}  // namespace details
}  // namespace sgm

#define SGM_CHECK(call) ::sgm::details::checkGpu((call), __FILE__, __LINE__)
#define SGM_SPX_CHECK(call) ::sgm::details::checkGpuSegmenter((call), __FILE__, __LINE__)
#define SGM_REPORT(call) ::sgm::details::reportGpu((call), __FILE__, __LINE__)
