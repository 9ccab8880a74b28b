// How the depth library reacts to a failing GPU call: there is nothing sensible to continue with, so it
// reports the call and ends the process (see DepthFailure.cpp).
#pragma once

#include "quorgpu/Status.h"

namespace sgm {
namespace details {

// On a status other than cudaSuccess: prints "cuda error <file> : <line> <status>" to stderr, waits for
// one character on stdin and ends the process with exit code -1.
void checkGpu(Quor::gpu::Status status, const char* file, int line);

// The superpixel segmenter's variant: prints "GPUassert: <status> <file> <line>" and ends the process
// with the status as exit code, without waiting.
void checkGpuSegmenter(Quor::gpu::Status status, const char* file, int line);

}  // namespace details
}  // namespace sgm

#define SGM_CHECK(call) ::sgm::details::checkGpu((call), __FILE__, __LINE__)
#define SGM_SPX_CHECK(call) ::sgm::details::checkGpuSegmenter((call), __FILE__, __LINE__)
