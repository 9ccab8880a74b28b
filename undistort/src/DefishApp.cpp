// The undistortion of the camera pair: the maps and the per-frame remap.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.
#include "DefishApp.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <opencv2/calib3d.hpp>

#include "FisheyeMatrices.h"
#include "Remap.h"
#include "TessaroLog.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"
#include "quorgpu/Status.h"

namespace gpu = Quor::gpu;

namespace {

// Images undistorted by every worker of the process since the last "module alive" line.
std::atomic<unsigned> g_imageCounter{0};

// Turns a failed GPU status into an exception carrying the statement's text and the status name,
// so a sequence of GPU calls stops at the first failure.
void check(gpu::Status status, const char* statement)
{
  if (status != gpu::cudaSuccess)
    throw std::runtime_error(std::string(statement) + " failed: " + gpu::StatusName(status));
}

// The statement is evaluated once; its second use is only stringised for the error message.
#define DEFISH_CHECK(statement) check((statement), #statement)

// Gives the pixel count of an image, with 0 for any non-positive side, which callers take as
// "nothing to do". The sides are widened before multiplying so the product cannot wrap in int:
// 1150 x 750 gives 862500, while 50000 x 50000 gives 2500000000, above INT32_MAX, and throws.
std::size_t pixels(int width, int height)
{
  if (width <= 0 || height <= 0) return 0;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // The remap addresses the input with 32-bit offsets.
  if (count > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("image too large for the remap");
  return count;
}

}  // namespace

DefishApp::DefishApp(TessaroLogSystem* log, int inputWidth, int inputHeight, int outputWidth,
                     int outputHeight, const double* K, const double* D, const double* R, const double* P)
    : m_log(log),
      m_inputWidth(inputWidth),
      m_inputHeight(inputHeight),
      m_outputWidth(outputWidth),
      m_outputHeight(outputHeight)
{
  try {
    // The stream has to exist before the load below, which queues its uploads on it.
    DEFISH_CHECK(gpu::StreamCreate(&m_stream));
    LoadUndistortionParameters(K, D, R, P, nullptr);
    std::fprintf(stderr, "[U]-%d-%d\n", 2, 2);
    if (gpu::GetDefaultDevice().IsCUDA()) {
      // An image without pixels is left unallocated (Malloc of 0 bytes gives null).
      DEFISH_CHECK(gpu::Malloc(&m_gpuInput, pixels(m_inputWidth, m_inputHeight) * sizeof(uchar4)));
      DEFISH_CHECK(gpu::Malloc(&m_gpuOutput, pixels(m_outputWidth, m_outputHeight) * sizeof(uchar4)));
    }
  } catch (...) {
    // A constructor that throws never gets its destructor run, so whatever was acquired so far is
    // released here before rethrowing. The null member initialisers make this valid after a
    // failure at any step.
    releaseGpu();
    if (!m_stream.IsDefault()) gpu::StreamDestroy(m_stream);
    throw;
  }
}

DefishApp::~DefishApp()
{
  m_log->DispatchInfo(0, "~DefishApp", Tessaro_Log::KXLogLevel_5);
  m_mapX.release();
  m_mapY.release();
  releaseGpu();
  m_log->DispatchInfo(0, "~DefishApp end", Tessaro_Log::KXLogLevel_6);
  if (!m_stream.IsDefault()) gpu::StreamDestroy(m_stream);
  m_stream = gpu::Stream();
}

// Clearing the pointers and the flag along with the memory leaves nothing stale to free on a
// second call.
void DefishApp::releaseGpu() noexcept
{
  gpu::Free(m_gpuInput);
  gpu::Free(m_gpuOutput);
  gpu::Free(m_gpuMapX);
  gpu::Free(m_gpuMapY);
  gpu::Free(m_gpuSamples);
  m_gpuInput = m_gpuOutput = nullptr;
  m_gpuMapX = m_gpuMapY = nullptr;
  m_gpuSamples = nullptr;
  m_gpuMapsAllocated = false;
}

// Computes the host maps, uploads them and derives the remap samples from them. The rotation is
// formed from the M and R passed in, so successive calls do not accumulate.
void DefishApp::LoadUndistortionParameters(const double* K, const double* D, const double* R, const double* P,
                                           const double* M)
{
  m_log->DispatchInfo(0, "loading undistortion parameters start", Tessaro_Log::KXLogLevel_5);

  const std::size_t count = pixels(m_outputWidth, m_outputHeight);
  if (count > 0) {
    // Each output pixel gets the input position it is sampled from, x and y in separate float
    // planes.
    cv::fisheye::initUndistortRectifyMap(UndistortMatrices::Matrix3x3(K), UndistortMatrices::Distortion(D),
                                         UndistortMatrices::EffectiveRotation(M, R),
                                         UndistortMatrices::Projection(P),
                                         cv::Size(m_outputWidth, m_outputHeight), CV_32FC1, m_mapX, m_mapY);
  } else {
    m_mapX.release();
    m_mapY.release();
  }

  // The output size is fixed at construction, so later loads overwrite these same blocks instead
  // of allocating again.
  if (!m_gpuMapsAllocated) {
    DEFISH_CHECK(gpu::Malloc(&m_gpuMapX, count * sizeof(float)));
    DEFISH_CHECK(gpu::Malloc(&m_gpuMapY, count * sizeof(float)));
    DEFISH_CHECK(gpu::Malloc(&m_gpuSamples, count * UndistortKernels::kRemapSampleBytes));
    m_gpuMapsAllocated = true;
  }
  if (count > 0) {
    DEFISH_CHECK(gpu::MemcpyAsync(m_gpuMapX, m_mapX.ptr<float>(), count * sizeof(float),
                                  gpu::MemcpyHostToDevice, m_stream));
    DEFISH_CHECK(gpu::MemcpyAsync(m_gpuMapY, m_mapY.ptr<float>(), count * sizeof(float),
                                  gpu::MemcpyHostToDevice, m_stream));
    // If either input side is not positive, both are passed as 0, so 640 x 0 becomes 0 x 0.
    const bool hasInput = pixels(m_inputWidth, m_inputHeight) > 0;
    UndistortKernels::PrepareArgs prepare;
    prepare.mapX = m_gpuMapX;
    prepare.mapY = m_gpuMapY;
    prepare.count = static_cast<int64_t>(count);
    prepare.srcWidth = hasInput ? m_inputWidth : 0;
    prepare.srcHeight = hasInput ? m_inputHeight : 0;
    prepare.srcPitch = prepare.srcWidth;
    prepare.samples = samples();
    // Queued on the same stream as the two uploads, so it runs after them and reads complete maps.
    DEFISH_CHECK(UndistortKernels::PrepareRemap(prepare, m_stream));
    // The host maps may be rebuilt by the next load while an upload is still queued.
    DEFISH_CHECK(gpu::StreamSynchronize(m_stream));
  }

  m_log->DispatchInfo(0, "loading undistortion parameters end", Tessaro_Log::KXLogLevel_6);
}

// Splits the single block into its planes; the count must match the one the block was allocated
// with.
UndistortKernels::RemapSamples DefishApp::samples() const
{
  return UndistortKernels::SamplesInBlock(m_gpuSamples,
                                          static_cast<int64_t>(pixels(m_outputWidth, m_outputHeight)));
}

// Fills in everything but src and dst, which UndistortFrame sets according to the backend.
UndistortKernels::RemapArgs DefishApp::remapArgs() const
{
  const bool hasInput = pixels(m_inputWidth, m_inputHeight) > 0;
  UndistortKernels::RemapArgs args;
  args.srcWidth = hasInput ? m_inputWidth : 0;
  args.srcHeight = hasInput ? m_inputHeight : 0;
  args.srcPitch = args.srcWidth;
  args.samples = UndistortKernels::AsConst(samples());
  args.count = static_cast<int64_t>(pixels(m_outputWidth, m_outputHeight));
  return args;
}

void DefishApp::UndistortFrame(const unsigned char* input, unsigned char* output, int cpuThreads)
{
  UndistortKernels::RemapArgs args = remapArgs();
  // With an empty output neither buffer is touched, but the image is still counted below.
  if (args.count > 0) {
    const std::size_t inputBytes = pixels(m_inputWidth, m_inputHeight) * sizeof(uchar4);
    const std::size_t outputBytes = static_cast<std::size_t>(args.count) * sizeof(uchar4);
    if (gpu::GetDefaultDevice().IsCUDA()) {
      DEFISH_CHECK(gpu::MemcpyAsync(m_gpuInput, input, inputBytes, gpu::MemcpyHostToDevice, m_stream));
      args.src = m_gpuInput;
      args.dst = m_gpuOutput;
      DEFISH_CHECK(UndistortKernels::RemapBilinear(args, m_stream));
      DEFISH_CHECK(gpu::MemcpyAsync(output, m_gpuOutput, outputBytes, gpu::MemcpyDeviceToHost, m_stream));
    } else {
      // Device memory is host memory here: upload and download would be plain copies of the caller's
      // buffers, so the remap reads and writes them in place.
      args.src = reinterpret_cast<const uchar4*>(input);
      args.dst = reinterpret_cast<uchar4*>(output);
      DEFISH_CHECK(UndistortKernels::RemapBilinear(args, m_stream, cpuThreads));
    }
    // Without this wait the caller could get control back while its input is still being read or
    // its output still being written.
    DEFISH_CHECK(gpu::StreamSynchronize(m_stream));
  }

  if (CountImage()) m_log->DispatchInfo(0, "module alive", Tessaro_Log::KXLogLevel_5);
}

unsigned DefishApp::ImageCounter() { return g_imageCounter.load(); }

// Lock-free count shared by both workers. From 999 the counter goes to 1000 and the result is
// false; from 1000 it goes to 0 and the result is true, so one call in 1001 reports.
bool DefishApp::CountImage()
{
  unsigned current = g_imageCounter.load();
  for (;;) {
    const bool alive = current + 1 > 1000;
    // A failed exchange reloads current, so alive is worked out again from the new value and only
    // one thread reports each wrap.
    if (g_imageCounter.compare_exchange_weak(current, alive ? 0u : current + 1)) return alive;
  }
}
