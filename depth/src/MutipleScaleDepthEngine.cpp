/*
 * Matches a stereo pair in two passes at different scales. The constructor allocates the device
 * buffers, then builds both layers, giving the fine one the addresses of the two prior buffers.
 * Each execute call halves the images, runs the coarse layer on them and writes its enlarged left
 * and right disparities into those same buffers, then runs the fine layer, whose results are the
 * ones the caller gets. Stream waits separate these stages because the layers take no stream
 * argument. The exported class at the end owns the implementation through a raw pointer and
 * forwards to it.
 */
#include "MutipleScaleDepthEngine.h"

#include <memory>

#include "DepthFailure.h"
#include "DepthKernels.h"
#include "quorgpu/Memory.h"

namespace sgm {

namespace gpu = Quor::gpu;
using details::Stream;

class MutipleScaleDepthEngineImpl : public IDepthEngine {
public:
  explicit MutipleScaleDepthEngineImpl(const StereoSGM::Builder& b);
  virtual ~MutipleScaleDepthEngineImpl();

  void execute(const void* left, const void* right, void** out, void** confidenceOut, void** labelOut,
               void* leftColour, int attenuation) override;
  void release() override;
  // Only the full-size layer needs this: the coarse one is built to output disparity, and its maps
  // never reach the caller.
  void SetBaseline(double baseline) override { m_layer1->SetBaseline(baseline); }
  double GetBaseline() override { return m_layer1->GetBaseline(); }
  double GetFocalLength() override { return m_layer1->GetFocalLength(); }
  void GetDepthDistance(void** destination, bool onDevice) override
  {
    m_layer1->GetDepthDistance(destination, onDevice);
  }
  void GetDepthDisparity(void** destination, bool onDevice) override
  {
    m_layer1->GetDepthDisparity(destination, onDevice);
  }
  void SetConfidence_TH(float threshold) override { m_layer1->SetConfidence_TH(threshold); }
  float GetConfidence_TH() override { return m_layer1->GetConfidence_TH(); }
  // Applied to both layers so that the coarse pass filters like the fine one; the getter reads the
  // fine layer alone.
  void SetFilterRadius(int radius) override
  {
    m_layer0->SetFilterRadius(radius);
    m_layer1->SetFilterRadius(radius);
  }
  int GetFilterRadius() override { return m_layer1->GetFilterRadius(); }
  void SetMedianFilterSize(int size) override
  {
    m_layer0->SetMedianFilterSize(size);
    m_layer1->SetMedianFilterSize(size);
  }
  int GetMedianFilterSize() override { return m_layer1->GetMedianFilterSize(); }
  void SetTolerance(float tolerance) override
  {
    m_layer0->SetTolerance(tolerance);
    m_layer1->SetTolerance(tolerance);
  }
  float GetTolerance() override { return m_layer1->GetTolerance(); }
  void SetCensusType(bool generalized) override
  {
    m_layer0->SetCensusType(generalized);
    m_layer1->SetCensusType(generalized);
  }
  bool GetCensusType() override { return m_layer1->GetCensusType(); }
  void SetADCensusMode(bool adCensus) override
  {
    m_layer0->SetADCensusMode(adCensus);
    m_layer1->SetADCensusMode(adCensus);
  }
  bool GetADCensusMode() override { return m_layer1->GetADCensusMode(); }
  // Not passed to m_layer0, which must go on producing disparities: execute doubles its maps and
  // uses them as priors, which would be meaningless for another output type.
  void SetDepthType(OutputType type) override { m_layer1->SetDepthType(type); }
  OutputType GetDepthType() override { return m_layer1->GetDepthType(); }
  void SetRefineFlag(bool refine) override
  {
    m_layer0->SetRefineFlag(refine);
    m_layer1->SetRefineFlag(refine);
  }
  bool GetRefineFlag() override { return m_layer1->GetRefineFlag(); }
  // Reaches the coarse layer only; the fine layer keeps the false it was built with.
  void SetHalfResFlag(bool halfRes) override { m_layer0->SetHalfResFlag(halfRes); }

  StereoSGM* layer0() const { return m_layer0.get(); }
  StereoSGM* layer1() const { return m_layer1.get(); }

private:
  // Frees the buffers and streams held directly by this class, not the layers.
  void freeOwn() noexcept;

  int m_width;
  int m_height;
  // Device images of (width / 2) x (height / 2) bytes, the coarse layer's input.
  uint8_t* m_halfLeft = nullptr;
  uint8_t* m_halfRight = nullptr;
  // Device copies of the caller's images, filled only when the input is in host memory.
  uint8_t* m_stagingLeft = nullptr;
  uint8_t* m_stagingRight = nullptr;
  // One float per full-size pixel. The fine layer is given these addresses once, at construction,
  // so the buffers may be rewritten but not reallocated while it is in use.
  float* m_priorLeft = nullptr;
  float* m_priorRight = nullptr;
  bool m_inputOnDevice;
  std::unique_ptr<StereoSGM> m_layer0;
  std::unique_ptr<StereoSGM> m_layer1;
  // Left-image work is queued on m_streamA and right-image work on m_streamB, so the two sides can
  // overlap.
  Stream m_streamA;
  Stream m_streamB;
};

MutipleScaleDepthEngineImpl::MutipleScaleDepthEngineImpl(const StereoSGM::Builder& b)
    : m_width(b.size.width), m_height(b.size.height), m_inputOnDevice((b.inout.inputType & 1) != 0)
{
  // The half-size layer must have an even size too: refuse a full size that is not a multiple of 4 before
  // anything is allocated (the layer would refuse it after the buffers below exist).
  if (m_width % 4 != 0 || m_height % 4 != 0) throw std::runtime_error("width and height must be even");
  // Zero and negative multiples of 4 pass the remainder test above (-8 % 4 is 0), so they have to
  // be caught here.
  if (m_width <= 0 || m_height <= 0) throw std::runtime_error("width and height must be positive");
  try {
    // Widened before multiplying so that the product is not computed in int. For 640 x 480, P is
    // 307200: each half image takes 76800 bytes and each prior 1228800.
    const size_t P = static_cast<size_t>(m_width) * m_height;
    SGM_CHECK(gpu::Malloc(&m_halfLeft, P / 4));
    SGM_CHECK(gpu::Malloc(&m_halfRight, P / 4));
    SGM_CHECK(gpu::Malloc(&m_priorLeft, P * sizeof(float)));
    SGM_CHECK(gpu::Malloc(&m_priorRight, P * sizeof(float)));
    SGM_CHECK(gpu::Malloc(&m_stagingLeft, P * 4));
    SGM_CHECK(gpu::Malloc(&m_stagingRight, P * 4));
    SGM_CHECK(gpu::StreamCreate(&m_streamA));
    SGM_CHECK(gpu::StreamCreate(&m_streamB));
    // No prior until the first frame: -1 leaves the search unrestricted.
    SGM_CHECK(details::fill_map(m_priorLeft, -1.0f, static_cast<int64_t>(P), Stream()));
    SGM_CHECK(details::fill_map(m_priorRight, -1.0f, static_cast<int64_t>(P), Stream()));

    // The coarse layer gets device input whatever the caller uses, since bit 0 of the input type 3
    // is set and the half images live on the device. Its output is fixed to disparity because
    // upscale_linear expects that.
    StereoSGM::Builder coarse = b;
    coarse.setSize(SizeConfig{m_width / 2, m_height / 2, b.size.disparitySize})
        .setInoutType(InoutConfig{b.inout.inputBits, b.inout.outputBits, 3, OUTPUT_DISPARITY})
        .setLayer(0)
        .setTolerance(2.0f * b.tolerance)
        .setRefineFlag(false)
        .setHalfResFlag(true);
    m_layer0 = std::make_unique<StereoSGM>(coarse);

    // Everything not overridden here comes from the caller's builder. The guided filter size meant
    // for layer 1 is passed through the layer 0 setter.
    StereoSGM::Builder fine = b;
    fine.setPirorDisparityL(m_priorLeft)
        .setPirorDisparityR(m_priorRight)
        .setLayer(1)
        .setGuidedFilterSizeLayer0(b.guidedFilterSizeLayer1)
        .setHalfResFlag(false);
    m_layer1 = std::make_unique<StereoSGM>(fine);
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the raw buffers must be freed
    // here. The layers go first because the fine one may hold the prior addresses.
    m_layer1.reset();
    m_layer0.reset();
    freeOwn();
    throw;
  }
}

MutipleScaleDepthEngineImpl::~MutipleScaleDepthEngineImpl()
{
  freeOwn();
  m_layer0.reset();
  m_layer1.reset();
}

// Can run repeatedly, for example from release() and then the destructor: pointers are nulled and
// streams reset to default, so a second pass finds nothing to free. It also copes with a
// half-finished constructor. Being noexcept, it must not let an error escape.
void MutipleScaleDepthEngineImpl::freeOwn() noexcept
{
  for (void* p : {static_cast<void*>(m_halfLeft), static_cast<void*>(m_halfRight),
                  static_cast<void*>(m_stagingLeft), static_cast<void*>(m_stagingRight),
                  static_cast<void*>(m_priorLeft), static_cast<void*>(m_priorRight)})
    if (p != nullptr) SGM_REPORT(gpu::Free(p));
  m_halfLeft = m_halfRight = m_stagingLeft = m_stagingRight = nullptr;
  m_priorLeft = m_priorRight = nullptr;
  if (!m_streamA.IsDefault()) SGM_REPORT(gpu::StreamDestroy(m_streamA));
  if (!m_streamB.IsDefault()) SGM_REPORT(gpu::StreamDestroy(m_streamB));
  m_streamA = Stream();
  m_streamB = Stream();
}

// The layer objects themselves stay alive, so the forwarded setters and getters still have
// something to call.
void MutipleScaleDepthEngineImpl::release()
{
  freeOwn();
  if (m_layer0 != nullptr) m_layer0->release();
  if (m_layer1 != nullptr) m_layer1->release();
}

void MutipleScaleDepthEngineImpl::execute(const void* left, const void* right, void** out,
                                          void** confidenceOut, void** labelOut, void* leftColour,
                                          int attenuation)
{
  // m_halfLeft doubles as the released marker, since freeOwn nulls it. In these cases the call
  // returns without touching the output pointers.
  if (m_halfLeft == nullptr || left == nullptr || right == nullptr) return;
  const int W = m_width, H = m_height;
  const size_t P = static_cast<size_t>(W) * H;
  // Work from the previous frame may still be using the buffers that are about to be overwritten.
  SGM_CHECK(gpu::DeviceSynchronize());

  const uint8_t* fullLeft = static_cast<const uint8_t*>(left);
  const uint8_t* fullRight = static_cast<const uint8_t*>(right);
  if (!m_inputOnDevice) {
    // Host images: both layers read the staged copies.
    SGM_CHECK(gpu::MemcpyAsync(m_stagingLeft, left, P, gpu::MemcpyHostToDevice, m_streamA));
    SGM_CHECK(gpu::MemcpyAsync(m_stagingRight, right, P, gpu::MemcpyHostToDevice, m_streamB));
    fullLeft = m_stagingLeft;
    fullRight = m_stagingRight;
  }
  // Queued on the same stream as the matching upload, so each downscale runs after its copy
  // without a wait in between.
  SGM_CHECK(details::downscale_gaussian(m_halfLeft, fullLeft, W, H, m_streamA));
  SGM_CHECK(details::downscale_gaussian(m_halfRight, fullRight, W, H, m_streamB));
  // Both half images must be finished before the coarse layer reads them, as nothing else orders
  // its work after these streams.
  SGM_CHECK(gpu::StreamSynchronize(m_streamA));
  SGM_CHECK(gpu::StreamSynchronize(m_streamB));

  void* coarseLeft = nullptr;
  // Confidence and labels are not requested here; the caller's come from the fine layer.
  m_layer0->execute(m_halfLeft, m_halfRight, &coarseLeft, nullptr, nullptr, leftColour, attenuation);
  void* coarseRight = nullptr;
  // execute hands out only the left map, so the right one is fetched separately, as a device
  // pointer.
  m_layer0->GetDepthDisparityRight(&coarseRight, true);
  SGM_CHECK(gpu::DeviceSynchronize());
  // Without both maps the frame ends here, with the priors unchanged and the fine layer not run.
  if (coarseLeft == nullptr || coarseRight == nullptr) return;
  // Values double along with the size, since a shift of one half-size pixel is two full-size ones.
  // Neighbouring samples 10 and 11 in a row give 20 at the even pixel and 21 at the odd one
  // between them. If the 11 were invalid (negative), the odd pixel would get 20; with no valid
  // sample around it, a pixel gets -1 and its search stays unrestricted.
  SGM_CHECK(details::upscale_linear(m_priorLeft, static_cast<const float*>(coarseLeft), W, H, m_streamA));
  SGM_CHECK(details::upscale_linear(m_priorRight, static_cast<const float*>(coarseRight), W, H, m_streamB));
  // The fine layer reads the priors through the addresses it already holds, so they must be
  // complete before it starts.
  SGM_CHECK(gpu::StreamSynchronize(m_streamA));
  SGM_CHECK(gpu::StreamSynchronize(m_streamB));

  m_layer1->execute(fullLeft, fullRight, out, confidenceOut, labelOut, leftColour, attenuation);
}

// ---- the exported engine forwards to its implementation ------------------------------------------------

MutipleScaleDepthEngine::MutipleScaleDepthEngine(const StereoSGM::Builder& builder)
    : m_impl(new MutipleScaleDepthEngineImpl(builder))
{
}
// Deleted here, where the implementation type is complete; the header only forward-declares it.
MutipleScaleDepthEngine::~MutipleScaleDepthEngine() { delete m_impl; }

void MutipleScaleDepthEngine::execute(const void* left, const void* right, void** out, void** confidenceOut,
                                      void** labelOut, void* leftColour, int attenuation)
{
  m_impl->execute(left, right, out, confidenceOut, labelOut, leftColour, attenuation);
}
// The implementation object survives this call and is deleted by the destructor.
void MutipleScaleDepthEngine::release() { m_impl->release(); }
void MutipleScaleDepthEngine::SetBaseline(double baseline) { m_impl->SetBaseline(baseline); }
double MutipleScaleDepthEngine::GetBaseline() { return m_impl->GetBaseline(); }
double MutipleScaleDepthEngine::GetFocalLength() { return m_impl->GetFocalLength(); }
void MutipleScaleDepthEngine::GetDepthDistance(void** destination, bool onDevice)
{
  m_impl->GetDepthDistance(destination, onDevice);
}
void MutipleScaleDepthEngine::GetDepthDisparity(void** destination, bool onDevice)
{
  m_impl->GetDepthDisparity(destination, onDevice);
}
void MutipleScaleDepthEngine::SetConfidence_TH(float threshold) { m_impl->SetConfidence_TH(threshold); }
float MutipleScaleDepthEngine::GetConfidence_TH() { return m_impl->GetConfidence_TH(); }
void MutipleScaleDepthEngine::SetFilterRadius(int radius) { m_impl->SetFilterRadius(radius); }
int MutipleScaleDepthEngine::GetFilterRadius() { return m_impl->GetFilterRadius(); }
void MutipleScaleDepthEngine::SetMedianFilterSize(int size) { m_impl->SetMedianFilterSize(size); }
int MutipleScaleDepthEngine::GetMedianFilterSize() { return m_impl->GetMedianFilterSize(); }
void MutipleScaleDepthEngine::SetTolerance(float tolerance) { m_impl->SetTolerance(tolerance); }
float MutipleScaleDepthEngine::GetTolerance() { return m_impl->GetTolerance(); }
void MutipleScaleDepthEngine::SetCensusType(bool generalized) { m_impl->SetCensusType(generalized); }
bool MutipleScaleDepthEngine::GetCensusType() { return m_impl->GetCensusType(); }
void MutipleScaleDepthEngine::SetADCensusMode(bool adCensus) { m_impl->SetADCensusMode(adCensus); }
bool MutipleScaleDepthEngine::GetADCensusMode() { return m_impl->GetADCensusMode(); }
void MutipleScaleDepthEngine::SetDepthType(OutputType type) { m_impl->SetDepthType(type); }
OutputType MutipleScaleDepthEngine::GetDepthType() { return m_impl->GetDepthType(); }
void MutipleScaleDepthEngine::SetRefineFlag(bool refine) { m_impl->SetRefineFlag(refine); }
bool MutipleScaleDepthEngine::GetRefineFlag() { return m_impl->GetRefineFlag(); }
void MutipleScaleDepthEngine::SetHalfResFlag(bool halfRes) { m_impl->SetHalfResFlag(halfRes); }
// Borrowed pointers, owned by the engine. A setting changed directly on one layer is not mirrored
// to the other, and the engine's getters report layer 1 only.
StereoSGM* MutipleScaleDepthEngine::layer0() const { return m_impl->layer0(); }
StereoSGM* MutipleScaleDepthEngine::layer1() const { return m_impl->layer1(); }

}  // namespace sgm
