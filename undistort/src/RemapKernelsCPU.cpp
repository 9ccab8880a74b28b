// CPU backend of the remap.
#include <omp.h>

#include "RemapKernels.h"

namespace UndistortKernels {
namespace {

// The layer's loops take their thread count from the calling thread's OpenMP setting: give this call its
// share and hand the caller its own setting back afterwards.
class ThreadShare {
public:
  explicit ThreadShare(int threads) : m_previous(omp_get_max_threads()), m_changed(threads > 0)
  {
    if (m_changed) omp_set_num_threads(threads);
  }
  ~ThreadShare()
  {
    if (m_changed) omp_set_num_threads(m_previous);
  }

private:
  int m_previous;
  bool m_changed;
};

}  // namespace

Quor::gpu::Status PrepareRemapCPU(const PrepareArgs& args)
{
  return LaunchPrepareRemap(args, Quor::gpu::Stream());
}

Quor::gpu::Status RemapBilinearCPU(const RemapArgs& args, int threads)
{
  ThreadShare share(threads);
  return LaunchRemapBilinear(args, Quor::gpu::Stream());
}

}  // namespace UndistortKernels
