// The process-wide refinement instance and its engine, which forwards to the superpixel segmenter.
#include "QuorSegmentRefinementLib.h"

#include <memory>

#include "CUDASlicSegment.h"

namespace {

class QuorSegmentRefinementEngine final : public QuorSegmentRefinementLib {
public:
  QuorSegmentRefinementEngine() = default;
  ~QuorSegmentRefinementEngine() override = default;

  bool Initial(int width, int height, int iterations) override
  {
    if (m_segmenter) return false;
    if (width < CUDASlicSegment::kNominalSize || height < CUDASlicSegment::kNominalSize || iterations < 0)
      return false;
    try {
      m_segmenter = std::make_unique<CUDASlicSegment>(width, height, iterations);
      return true;
    } catch (...) {  // a failed allocation, reported to the event handlers
      m_segmenter.reset();
      return false;
    }
  }
  bool Release() override
  {
    m_segmenter.reset();
    return true;
  }
  bool SegmentProcess(const unsigned char* image, int memoryKind) override
  {
    return Guard([&] { return m_segmenter->_SegmentProcess(image, memoryKind); });
  }
  bool MergeSuperpixels(float threshold) override
  {
    return Guard([&] { return m_segmenter->MergeSuperpixels(threshold); });
  }
  bool RefineLabels(unsigned char* labels, const float* probabilities, int mode) override
  {
    return Guard([&] { return m_segmenter->RefineLabels(labels, labels, probabilities, mode); });
  }

private:
  // GPU failures raise error events, which the default handler turns into exceptions: they stop at this
  // interface as a false result.
  template <class F>
  bool Guard(F f)
  {
    if (!m_segmenter) return false;
    try {
      return f();
    } catch (...) {
      return false;
    }
  }

  std::unique_ptr<CUDASlicSegment> m_segmenter;
};

QuorSegmentRefinementLib* g_instance = nullptr;

}  // namespace

QuorSegmentRefinementLib* QuorSegmentRefinementLib::CreateSegmentRefinementInstance()
{
  if (g_instance == nullptr) g_instance = new QuorSegmentRefinementEngine();
  return g_instance;
}

void QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance()
{
  delete g_instance;
  g_instance = nullptr;
}
