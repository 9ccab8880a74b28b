// Host side of the camera tracking: buffers, the image pyramid, the coarse-to-fine iterations, the
// statistics samples and the tracking states.
#include "CUDAIterativeClosestPoint.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "CUDAIterativeClosestPointBackends.h"
#include "DataProcessUtil.h"
#include "TrackerStateDetector.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace gpu = Quor::gpu;
using Quor::Matrix4x4;

namespace {

// Joins the place for an error report, for example "CUDAIterativeClosestPoint::Align" and 930 to
// "CUDAIterativeClosestPoint::Align:930".
std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }

// Consecutive low-confidence results after which tracking counts as lost.
constexpr int kLowConfidenceLimit = 50;

// `elements` counts values of T, not bytes. The caller passes its own statement text and line so
// that a refused allocation is reported as that statement.
template <class T>
void AllocImage(T** image, size_t elements, const char* statement, int line)
{
  Quor::CheckCudaError(gpu::Malloc(image, sizeof(T) * elements), statement,
                       At("CUDAIterativeClosestPoint::CUDAIterativeClosestPoint", line));
}

// The rigid increment of a solution: rotation Rz(x0) Ry(x1) Rx(x2) from unit quaternions, translation
// (x3, x4, x5).
Matrix4x4 IncrementOf(const float x[6])
{
  // The first three unknowns are angles in radians about Z, Y and X, in that order. Example: x[0]
  // = pi/2 with the rest zero turns (1, 0, 0) into (0, 1, 0).
  const Eigen::Quaternionf qz(Eigen::AngleAxisf(x[0], Eigen::Vector3f::UnitZ()));
  const Eigen::Quaternionf qy(Eigen::AngleAxisf(x[1], Eigen::Vector3f::UnitY()));
  const Eigen::Quaternionf qx(Eigen::AngleAxisf(x[2], Eigen::Vector3f::UnitX()));
  // In this product the X rotation acts on a point first and the Z rotation last; another order
  // gives another matrix as soon as two angles are non-zero.
  const Eigen::Matrix3f r = (qz * qy * qx).toRotationMatrix();
  // Starting from the identity supplies the bottom row 0, 0, 0, 1, which nothing below writes.
  Matrix4x4 m = Matrix4x4::Identity();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = r(i, j);
  m(0, 3) = x[3];
  m(1, 3) = x[4];
  m(2, 3) = x[5];
  return m;
}

// The transform keeps its entries by rows while ComputePoseDelta reads them by columns. Without
// the transposition the rotation would be inverted and the translation read from the bottom row.
void PoseDeltaOf(const Matrix4x4& rowMajor, float& angle, float& translation)
{
  float columnMajor[16];
  TransposeMatrix4x4(columnMajor, rowMajor.entries);
  ComputePoseDelta(columnMajor, angle, translation);
}

}  // namespace

// Condenses one solved iteration into the numbers the confidence check works with. numPixels is a
// divisor and must not be zero; zero correspondences are allowed and marked in rmsMillimetre.
TrackingSample TrackingSample::Make(int numPixels, int numCorrespondences, float errorSum,
                                    float conditionNumber, const float singularValues[6],
                                    const float singularVectors[36])
{
  TrackingSample s;
  s.numPixels = numPixels;
  s.numCorrespondences = numCorrespondences;
  s.errorSum = errorSum;
  s.reserved = 0.f;
  s.conditionNumber = conditionNumber;
  s.logSingularSum = 0.f;
  // Raising each value to at least 1 keeps every logarithm at or above zero, so a singular value
  // of 0 adds nothing instead of minus infinity.
  for (int i = 0; i < 6; ++i) s.logSingularSum += std::log(std::max(singularValues[i], 1.f));
  // Example: 38400 correspondences among 76800 pixels give 50.
  s.inlierPercent = static_cast<float>(numCorrespondences) / static_cast<float>(numPixels) * 100.f;
  // The value -1 cannot come out of a root, so it marks a sample without correspondences, and
  // Align gives up on it. Example otherwise: a sum of 0.04 over 400 correspondences has a root
  // mean square of 0.01 m, stored as 10.
  s.rmsMillimetre =
      numCorrespondences == 0 ? -1.f : std::sqrt(errorSum / static_cast<float>(numCorrespondences)) * 1000.f;
  for (int i = 0; i < 36; ++i) s.singularVectors[i] = singularVectors[i];
  for (int i = 0; i < 6; ++i) {
    s.singularValues[i] = singularValues[i];
    // Six consecutive floats belong to singular value i, in the order of the unknowns: three
    // angles, then three translations.
    const float* v = singularVectors + 6 * i;
    // The squared length of the translation part. For a unit vector it lies between 0 and 1: (0.6,
    // 0, 0, 0.8, 0, 0) gives 0.64.
    s.translationShare[i] = v[3] * v[3] + v[4] * v[4] + v[5] * v[5];
  }
  return s;
}

// Lays out the input of the state detector. The detector sees only positions, so the order and the
// units of these entries are part of its contract and cannot be changed on this side alone.
void MakeTrackingFeatures(const TrackingSample& s, float deltaAngle, float deltaTranslation,
                          size_t numSamples, float features[kNumTrackingFeatures])
{
  features[0] = s.logSingularSum;
  features[1] = s.translationShare[4];
  features[2] = s.translationShare[5];
  // Limited to 1 from below as in the sample's logarithm sum, which keeps a vanishing singular
  // value finite here.
  features[3] = std::log(std::max(s.singularValues[4], 1.f));
  features[4] = std::log(std::max(s.singularValues[5], 1.f));
  features[5] = std::log(std::max(s.conditionNumber, 1.f));
  features[6] = s.inlierPercent;
  features[7] = s.rmsMillimetre;
  features[8] = deltaAngle;
  features[9] = deltaTranslation;
  // Align stores one sample per inner iteration, so this is the number of solves the frame took
  // over all levels.
  features[10] = static_cast<float>(numSamples);
}

// Expects a column-major rigid transform. The angle comes out in radians and the translation in
// the unit of the matrix.
void ComputePoseDelta(const float m[16], float& angle, float& translation)
{
  Eigen::Matrix3f r;
  // Element (row, col) of a column-major matrix lies at 4 * col + row, which also puts the
  // translation at 12, 13 and 14.
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) r(row, col) = m[4 * col + row];
  const Eigen::Quaternionf q(r);
  // The axis-angle form reduces the rotation to a single angle about one axis, so turns about
  // different axes can be held against one limit.
  angle = Eigen::AngleAxisf(q).angle();
  // The squares are summed in double and only the root is narrowed: (3, 4, 0) gives 5.
  const double tx = m[12], ty = m[13], tz = m[14];
  translation = static_cast<float>(std::sqrt(tx * tx + ty * ty + tz * tz));
}

// Goes through a local copy, so source and destination may be the same array.
void TransposeMatrix4x4(float destination[16], const float source[16])
{
  float t[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t[4 * c + r] = source[4 * r + c];
  for (int i = 0; i < 16; ++i) destination[i] = t[i];
}

std::string TrackingOutOfThresholdMessage(float angle, float translation)
{
  std::ostringstream text;
  // The angle arrives in radians and is printed in degrees: 0.5 appears as 28.6479. The
  // translation is printed unchanged.
  text << "[Tracker] Tracking out of threshold: delta rotation " << angle * 180.0f / 3.14159265358979f
       << " delta translation " << translation;
  return text.str();
}

// The result that stands for "no pose": all sixteen entries are -INFINITY, the bottom row
// included, so it must be recognised before it is multiplied or inverted.
Matrix4x4 CUDAIterativeClosestPoint::FailedMatrix()
{
  Matrix4x4 m;
  for (float& v : m.entries) v = -INFINITY;
  return m;
}

// Allocates everything for the full image size; coarser levels use the front part of the shared
// buffers. Zero levels are treated as one.
CUDAIterativeClosestPoint::CUDAIterativeClosestPoint(unsigned width, unsigned height, unsigned levels,
                                                     bool confidenceCheck)
{
  // Align applies its motion limits only in states below 2, so an alignment that starts from state
  // 4 is not held to them.
  _state = 4;
  _lowConfidenceCount = 0;
  _numLevels = levels == 0 ? 1 : levels;
  // Neutral camera values that only keep the fields defined. _Matcher copies the camera into each
  // search, so the real one has to be set before the first alignment.
  _camera.fx = _camera.fy = 1.f;
  _camera.mx = _camera.my = 0.f;
  _camera.m_imageWidth = width;
  _camera.m_imageHeight = height;
  _camera.m_depthMin = 0.f;
  _camera.m_depthMax = 1.f;
  for (unsigned l = 0; l < _numLevels; ++l) {
    // Each level halves the size and drops the fraction: 640x480 is followed by 320x240 and
    // 160x120.
    const double scale = std::pow(2.0, static_cast<double>(l));
    _imageWidth.push_back(static_cast<unsigned>(width / scale));
    _imageHeight.push_back(static_cast<unsigned>(height / scale));
  }
  // The level 0 entries of the first four lists stay null until Align or
  // CalculateCorrespondencesAtPose puts the caller's images there.
  sourcePointImage.assign(_numLevels, nullptr);
  sourceNormalImage.assign(_numLevels, nullptr);
  destinationPointImage.assign(_numLevels, nullptr);
  destinationNormalImage.assign(_numLevels, nullptr);
  destinationCorrespondingPointImage.assign(_numLevels, nullptr);
  destinationCorrespondingNormalImage.assign(_numLevels, nullptr);
  for (unsigned l = 0; l < _numLevels; ++l) {
    const size_t n = static_cast<size_t>(_imageWidth[l]) * _imageHeight[l];
    // Level 0 gets no memory here because it is borrowed from the caller; the destructor makes the
    // same distinction.
    if (l > 0) {
      AllocImage(&sourcePointImage[l], n, "cudaMalloc(&sourcePointImage[i], sizeof(float4)*w*h)", __LINE__);
      AllocImage(&sourceNormalImage[l], n, "cudaMalloc(&sourceNormalImage[i], sizeof(float4)*w*h)", __LINE__);
      AllocImage(&destinationPointImage[l], n, "cudaMalloc(&destinationPointImage[i], sizeof(float4)*w*h)",
                 __LINE__);
      AllocImage(&destinationNormalImage[l], n, "cudaMalloc(&destinationNormalImage[i], sizeof(float4)*w*h)",
                 __LINE__);
    }
    // Correspondences are results of this class, so unlike the points and normals they need memory
    // at level 0 too.
    AllocImage(&destinationCorrespondingPointImage[l], n,
               "cudaMalloc(&destinationCorrespondingPointImage[i], sizeof(float4)*w*h)", __LINE__);
    AllocImage(&destinationCorrespondingNormalImage[l], n,
               "cudaMalloc(&destinationCorrespondingNormalImage[i], sizeof(float4)*w*h)", __LINE__);
    // Nothing has been matched yet: readers of the correspondences before the first alignment see
    // invalid elements, not uninitialised memory.
    Quor::CheckCudaError(gpu::Memset(destinationCorrespondingPointImage[l], 0xff, sizeof(float4) * n),
                         "cudaMemset(destinationCorrespondingPointImage[i], 0xff, sizeof(float4)*w*h)",
                         At("CUDAIterativeClosestPoint::CUDAIterativeClosestPoint", __LINE__));
    // Four bytes of 0xff form a float that is not a number.
    Quor::CheckCudaError(gpu::Memset(destinationCorrespondingNormalImage[l], 0xff, sizeof(float4) * n),
                         "cudaMemset(destinationCorrespondingNormalImage[i], 0xff, sizeof(float4)*w*h)",
                         At("CUDAIterativeClosestPoint::CUDAIterativeClosestPoint", __LINE__));
  }
  AllocImage(&_d_icpErrorSum, 1, "cudaMalloc(&_d_icpErrorSum, sizeof(float))", __LINE__);
  AllocImage(&_d_icpNumCorr, 1, "cudaMalloc(&_d_icpNumCorr, sizeof(int))", __LINE__);
  // Sized for the finest level, which has the most rows. The minimum of 1 avoids an empty
  // allocation for a tiny image.
  const size_t rows = std::max<int64_t>(Quor::icp::ErrorRows(static_cast<int64_t>(width) * height), 1);
  AllocImage(&_d_rowErrors, rows, "cudaMalloc(&_d_rowErrors, sizeof(float)*rows)", __LINE__);
  AllocImage(&_d_rowCounts, rows, "cudaMalloc(&_d_rowCounts, sizeof(int)*rows)", __LINE__);
  // Host counterparts of the two device totals; Align fills them with asynchronous copies and
  // reads them once the stream has finished.
  Quor::CheckCudaError(gpu::MallocHost(&_h_icpErrorSum, sizeof(float)),
                       "cudaMallocHost(&_h_icpErrorSum, sizeof(float))",
                       At("CUDAIterativeClosestPoint::CUDAIterativeClosestPoint", __LINE__));
  Quor::CheckCudaError(gpu::MallocHost(&_h_icpNumCorr, sizeof(int)),
                       "cudaMallocHost(&_h_icpNumCorr, sizeof(int))",
                       At("CUDAIterativeClosestPoint::CUDAIterativeClosestPoint", __LINE__));
  *_h_icpErrorSum = 0.f;
  *_h_icpNumCorr = 0;
  // Host scratch for the fused CPU pass, sized once for the finest level so that the iterations do
  // not allocate.
  _fusedPartials.resize(
      static_cast<size_t>(Quor::icp::cpu::FusedChunks(static_cast<int64_t>(width) * height)));
  InitLinearSystem(static_cast<int>(width), static_cast<int>(height));
  _confidenceCheck = confidenceCheck;
  // Without the confidence check there is no detector, and Align then treats its results as
  // confident.
  if (confidenceCheck) _trackerStateDetector = new TrackerStateDetector();
}

CUDAIterativeClosestPoint::~CUDAIterativeClosestPoint()
{
  try {
    for (unsigned l = 0; l < _numLevels; ++l) {
      // The level 0 images belong to the caller of the last alignment; freeing them here would
      // release memory this class never allocated.
      if (l > 0) {
        Quor::Quor_CudaSafeFree(sourcePointImage[l]);
        Quor::Quor_CudaSafeFree(sourceNormalImage[l]);
        Quor::Quor_CudaSafeFree(destinationPointImage[l]);
        Quor::Quor_CudaSafeFree(destinationNormalImage[l]);
      }
      Quor::Quor_CudaSafeFree(destinationCorrespondingPointImage[l]);
      Quor::Quor_CudaSafeFree(destinationCorrespondingNormalImage[l]);
    }
    Quor::Quor_CudaSafeFree(_d_icpErrorSum);
    Quor::Quor_CudaSafeFree(_d_icpNumCorr);
    Quor::Quor_CudaSafeFree(_d_rowErrors);
    Quor::Quor_CudaSafeFree(_d_rowCounts);
    Quor::Quor_CudaSafeFreeHost(_h_icpErrorSum);
    Quor::Quor_CudaSafeFreeHost(_h_icpNumCorr);
    FreeLinearSystem();
  } catch (...) {
    // A refused release has been reported; a destructor cannot pass it on.
  }
  // Stands outside the try block so that it is reached even when a release above fails.
  delete _trackerStateDetector;
  _trackerStateDetector = nullptr;
  sourcePointImage.clear();
  sourceNormalImage.clear();
  destinationPointImage.clear();
  destinationNormalImage.clear();
  destinationCorrespondingPointImage.clear();
  destinationCorrespondingNormalImage.clear();
}

// Sets up what the solve needs, in order of dependence: the stream, then the BLAS handle on that
// stream, then the solver that is given the handle.
void CUDAIterativeClosestPoint::InitLinearSystem(int width, int height)
{
  const size_t maxNumData = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Room for one row per pixel of the finest level, each with the coefficients of the unknowns and
  // one right-hand side.
  Quor::CheckCudaError(gpu::Malloc(&_d_system, sizeof(float) * maxNumData * (N_PARAMS + 1)),
                       "cudaMalloc(&_d_system, sizeof(float)*maxNumData*(N_PARAMS + 1))",
                       At("CUDAIterativeClosestPoint::InitLinearSystem", __LINE__));
  Quor::CheckCudaError(gpu::StreamCreateWithFlags(&_cudaStreamBlas, gpu::StreamNonBlocking),
                       "cudaStreamCreateWithFlags(&_cudaStreamBlas, cudaStreamNonBlocking)",
                       At("CUDAIterativeClosestPoint::InitLinearSystem", __LINE__));
  const gpu::BlasStatus blas = QUOR_GPU_CALL(Quor::icp, BlasCreate(&_cublasHandle, _cudaStreamBlas));
  if (blas != gpu::BlasSuccess)
    IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Error(
        19, "cuBLAS error", At("CUDAIterativeClosestPoint::InitLinearSystem", __LINE__));
  // The capacity passed on is an eighth of the pixel count: 38400 for 640x480.
  _solver = new CUDALinearLeastSquaresSolver<6>(static_cast<unsigned>(width * height) / 8u, _cublasHandle);
}

// Takes things down against the order of creation: the solver was given the handle and the handle
// was made on the stream, so each goes before what it uses.
void CUDAIterativeClosestPoint::FreeLinearSystem()
{
  Quor::Quor_CudaSafeFree(_d_system);
  delete _solver;
  _solver = nullptr;
  if (_cublasHandle.impl != nullptr) QUOR_GPU_CALL(Quor::icp, BlasDestroy(&_cublasHandle));
  // The default stream is not one this class created and must not be destroyed. Resetting the
  // member below makes a second call skip this step.
  if (!_cudaStreamBlas.IsDefault()) {
    Quor::CheckCudaError(gpu::StreamDestroy(_cudaStreamBlas), "cudaStreamDestroy(_cudaStreamBlas)",
                         At("CUDAIterativeClosestPoint::FreeLinearSystem", __LINE__));
    _cudaStreamBlas = gpu::Stream();
  }
}

// Index 0 is the finest level in all lists. Lists of another length are fitted to the number of
// levels.
void CUDAIterativeClosestPoint::SetLevelParams(const std::vector<unsigned>& maxOuterIter,
                                               const std::vector<unsigned>& maxInnerIter,
                                               const std::vector<float>& distThres,
                                               const std::vector<float>& normalThres,
                                               const std::vector<float>& residualEarlyOut,
                                               const std::vector<float>& distTransThres,
                                               const std::vector<float>& angleTransThres)
{
  _maxOuterIter = maxOuterIter;
  _maxInnerIter = maxInnerIter;
  _distThres = distThres;
  _normalThres = normalThres;
  _residualEarlyOut = residualEarlyOut;
  _distTransThres = distTransThres;
  _angleTransThres = angleTransThres;
  // Short lists are filled with zeros and long ones cut. With three levels, {4} becomes {4, 0, 0},
  // and Align skips the two coarser levels because a count of 0 turns a level off.
  _maxOuterIter.resize(_numLevels, 0);
  _maxInnerIter.resize(_numLevels, 0);
  _distThres.resize(_numLevels, 0.f);
  _normalThres.resize(_numLevels, 0.f);
  // A padded 0 disables the early stop, since an absolute difference is never below 0; the level
  // then runs its full number of outer iterations.
  _residualEarlyOut.resize(_numLevels, 0.f);
  // The motion check reads element 0 of both; an empty vector would leave it reading past the end.
  if (_distTransThres.empty()) _distTransThres.push_back(INFINITY);
  // No finite motion exceeds an infinite limit, so a missing setting leaves the motion check
  // without effect.
  if (_angleTransThres.empty()) _angleTransThres.push_back(INFINITY);
}

// The level 0 pointers must be set before this call, because all coarser levels derive from them.
void CUDAIterativeClosestPoint::_BuildPyramids()
{
  if (QUOR_GPU_ON_CUDA()) {
    _BuildPyramid(sourcePointImage, sourceNormalImage);
    _BuildPyramid(destinationPointImage, destinationNormalImage);
    return;
  }
  // On the CPU, one launch per level for both images: the level's normals and the next level's points
  // together. Launched one by one, the two pyramids made eight short passes, each ending on its slowest
  // rows with the other workers idle; three passes with more rows each balance better.
  for (unsigned l = 0; l < _numLevels; ++l) {
    Quor::icp::cpu::PyramidLevelWork work[2];
    std::vector<float4*>* points[2] = {&sourcePointImage, &destinationPointImage};
    std::vector<float4*>* normals[2] = {&sourceNormalImage, &destinationNormalImage};
    for (int i = 0; i < 2; ++i) {
      work[i].points = (*points[i])[l];
      work[i].w = _imageWidth[l];
      work[i].h = _imageHeight[l];
      // The finest level's normals are the caller's.
      work[i].normals = l > 0 ? (*normals[i])[l] : nullptr;
      // The coarsest level has nothing below it to fill; null and zero sizes stand for that.
      const bool coarser = l + 1 < _numLevels;
      work[i].coarser = coarser ? (*points[i])[l + 1] : nullptr;
      work[i].coarserW = coarser ? _imageWidth[l + 1] : 0;
      work[i].coarserH = coarser ? _imageHeight[l + 1] : 0;
    }
    // The levels must run from fine to coarse: this pass writes the points that the next one reads
    // as its own level.
    Quor::icp::cpu::PyramidPass(work, 2);
  }
}

// Fills levels 1 and up from level 0; with a single level the loop does not run.
void CUDAIterativeClosestPoint::_BuildPyramid(std::vector<float4*>& points, std::vector<float4*>& normals)
{
  // Coarser normals are computed again from the resampled points, never resampled themselves.
  for (unsigned l = 0; l + 1 < _numLevels; ++l) {
    // The points of level l + 1 have to be written first, since the normals below are computed
    // from them and the next round resamples them again.
    DataProcessUtil::CopyDataToResampleFloat4(points[l + 1], points[l], _imageWidth[l], _imageHeight[l],
                                              _imageWidth[l + 1], _imageHeight[l + 1]);
    DataProcessUtil::CalculateNormals(normals[l + 1], points[l + 1], _imageWidth[l + 1], _imageHeight[l + 1]);
  }
}

// Collects one level's images, limits and camera for a correspondence search. The result holds
// plain pointers to this object's images, so the search writes into them although the method is
// const. The level settings must already be filled for this level.
Quor::icp::CorrespondenceFunctor CUDAIterativeClosestPoint::_Matcher(unsigned level,
                                                                     const Matrix4x4& transform,
                                                                     float factor) const
{
  Quor::icp::CorrespondenceFunctor f;
  f.srcPos = sourcePointImage[level];
  f.srcNormal = sourceNormalImage[level];
  f.dstPos = destinationPointImage[level];
  f.dstNormal = destinationNormalImage[level];
  f.outPos = destinationCorrespondingPointImage[level];
  f.outNormal = destinationCorrespondingNormalImage[level];
  f.w = _imageWidth[level];
  f.h = _imageHeight[level];
  f.distThres = _distThres[level];
  f.normalThres = _normalThres[level];
  // Align passes 2^level, while the search at a given pose works at full resolution and passes 1.
  f.levelFactor = factor;
  f.transform = transform;
  f.camera = _camera;
  return f;
}

// Runs a single search at full resolution and solves nothing. The matches are left in the level 0
// correspondence images; the pyramid, the pose statistics and the tracking state are not touched.
bool CUDAIterativeClosestPoint::CalculateCorrespondencesAtPose(const float4* sourcePoints,
                                                               const float4* sourceNormals,
                                                               const float4* destinationPoints,
                                                               const float4* destinationNormals,
                                                               const Matrix4x4& transform)
{
  // The lists also hold this class's own writable images, hence the cast. The pointers stay stored
  // after the call, but ownership remains with the caller.
  sourcePointImage[0] = const_cast<float4*>(sourcePoints);
  sourceNormalImage[0] = const_cast<float4*>(sourceNormals);
  destinationPointImage[0] = const_cast<float4*>(destinationPoints);
  destinationNormalImage[0] = const_cast<float4*>(destinationNormals);
  if (_distThres.empty()) return true;  // no level settings: nothing to search with
  QUOR_GPU_CALL(Quor::icp, Correspondences(_Matcher(0, transform, 1.0f), gpu::Stream()));
  return true;
}

// Describes the last Align. When that call gave up inside its iterations, both deltas are still 0
// while the samples include the iteration that failed.
TrackingStatistics CUDAIterativeClosestPoint::GetTrackingStatistics() const
{
  TrackingStatistics s;
  s.deltaAngle = _lastDeltaAngle;
  s.deltaTranslation = _lastDeltaTranslation;
  s.samples = _trackingSamples;
  return s;
}

// Refines initialTransform from the coarsest level to the finest and returns the pose, or
// FailedMatrix with state 3. A failure comes from an iteration without correspondences, from
// motion beyond the limits, or from too many low-confidence results.
Matrix4x4 CUDAIterativeClosestPoint::Align(const float4* sourcePoints, const float4* sourceNormals,
                                           const float4* destinationPoints, const float4* destinationNormals,
                                           const Matrix4x4& initialTransform)
{
  static const char* const kWhere = "CUDAIterativeClosestPoint::Align";
  sourcePointImage[0] = const_cast<float4*>(sourcePoints);
  sourceNormalImage[0] = const_cast<float4*>(sourceNormals);
  destinationPointImage[0] = const_cast<float4*>(destinationPoints);
  destinationNormalImage[0] = const_cast<float4*>(destinationNormals);
  _BuildPyramids();

  Matrix4x4 estimate = initialTransform;
  _trackingSamples.clear();
  // Cleared before the iterations so that an early failure does not report the previous frame's
  // motion.
  _lastDeltaAngle = 0.f;
  _lastDeltaTranslation = 0.f;
  if (_maxOuterIter.size() < _numLevels)
    SetLevelParams({}, {}, {}, {}, {}, _distTransThres, _angleTransThres);
  // The fused pass exists on the CPU only; setting _referenceSystem forces the two-step path there
  // as well.
  const bool fused = !_referenceSystem && !QUOR_GPU_ON_CUDA();

  // The estimate carries over from level to level, so each finer level only has to correct what
  // the coarser one left.
  for (int level = static_cast<int>(_numLevels) - 1; level >= 0; --level) {
    if (_maxOuterIter[level] == 0) continue;
    const unsigned w = _imageWidth[level], h = _imageHeight[level];
    const int64_t numPixels = static_cast<int64_t>(w) * h;
    // Integer division: pixels that do not fill a whole row of the system are left out.
    const int64_t numRows = numPixels / Quor::icp::kPixelsPerRow;
    // Rounds down to whole blocks of pixels before converting to rows. The division has to come
    // first, otherwise an incomplete block would be counted.
    const int64_t usedRows = numPixels / Quor::icp::kSystemBlockPixels *
                             (Quor::icp::kSystemBlockPixels / Quor::icp::kPixelsPerRow);
    // The step between pixels of this level in full-resolution pixels: 1, 2 and 4 for levels 0, 1
    // and 2.
    const float factor = static_cast<float>(1u << level);
    // An impossible error, so that the first comparison sees a large change: an error of 0.2
    // differs from it by 1.2.
    float previousError = -1.f;
    unsigned outer = 0;
    for (;;) {
      // The correspondences of this outer iteration are searched in the pass that builds the first inner
      // iteration's system (the estimate is the same there); they stay fixed for the other inner
      // iterations.
      if (_maxInnerIter[level] == 0)
        QUOR_GPU_CALL(Quor::icp, Correspondences(_Matcher(static_cast<unsigned>(level), estimate, factor),
                                                 gpu::Stream()));
      for (unsigned inner = 0; inner < _maxInnerIter[level]; ++inner) {
        // The pyramid and the searches go to the default stream, while the system is built on the
        // BLAS stream. Waiting here ensures that the images are complete before the other stream
        // reads them.
        Quor::CheckCudaError(gpu::StreamSynchronize(gpu::Stream()), "cudaStreamSynchronize(0)",
                             At(kWhere, __LINE__));
        Quor::icp::SystemRowsFunctor rows;
        rows.system = _d_system;
        rows.rowErrors = _d_rowErrors;
        rows.rowCounts = _d_rowCounts;
        rows.srcPos = sourcePointImage[level];
        rows.corrPos = destinationCorrespondingPointImage[level];
        rows.corrNormal = destinationCorrespondingNormalImage[level];
        rows.numPixels = numPixels;
        rows.numRows = numRows;
        rows.usedRows = usedRows;
        rows.transform = estimate;
        // Only the first inner iteration matches anew; the later ones reuse the stored
        // correspondences with the moved estimate.
        rows.search = inner == 0;
        rows.match = _Matcher(static_cast<unsigned>(level), estimate, factor);
        if (fused) {
          // Writes the normal equations straight into the solver's buffer, which is why this
          // branch has no first solver pass.
          Quor::icp::cpu::FusedNormalEquations(rows, _fusedPartials.data(), _solver->DeviceNormalEquations(),
                                               _d_icpErrorSum, _d_icpNumCorr);
        } else {
          const Quor::icp::ErrorTotalFunctor total{
              _d_rowErrors, _d_rowCounts, Quor::icp::ErrorRows(numPixels), _d_icpErrorSum, _d_icpNumCorr};
          // The rows and totals must be queued before the next line, which forms the normal
          // equations from _d_system.
          QUOR_GPU_CALL(Quor::icp, SystemRows(rows, total, _cudaStreamBlas));
          _solver->SolveNormalEqPass1(_d_system, static_cast<int>(numRows));
        }
        Quor::CheckCudaError(gpu::MemcpyAsync(_h_icpErrorSum, _d_icpErrorSum, sizeof(float),
                                              gpu::MemcpyDeviceToHost, _cudaStreamBlas),
                             "cudaMemcpyAsync(_h_icpErrorSum, _d_icpErrorSum, sizeof(float), "
                             "cudaMemcpyDeviceToHost, cudaStreamBlas)",
                             At(kWhere, __LINE__));
        Quor::CheckCudaError(gpu::MemcpyAsync(_h_icpNumCorr, _d_icpNumCorr, sizeof(int),
                                              gpu::MemcpyDeviceToHost, _cudaStreamBlas),
                             "cudaMemcpyAsync(_h_icpNumCorr, _d_icpNumCorr, sizeof(int), "
                             "cudaMemcpyDeviceToHost, cudaStreamBlas)",
                             At(kWhere, __LINE__));

        // The system, the sums and their copies are all on the BLAS stream, which the solve below waits
        // for before the host reads them.
        // A degenerate system leaves the solver's outputs untouched: start from "no motion, no
        // information" so that nothing of an earlier iteration or frame moves the pose.
        float x[6] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
        float conditionNumber = INFINITY;
        float singularVectors[36] = {};
        float singularValues[6] = {};
        const bool solved = _solver->SolveNormalEqPass2(x, conditionNumber, singularVectors, singularValues,
                                                        nullptr, _cudaStreamBlas);
        // An unsolved system leaves the pose where it is, but its sample is still recorded with an
        // infinite condition number.
        const Matrix4x4 delta = solved ? IncrementOf(x) : Matrix4x4::Identity();
        Quor::CheckCudaError(gpu::StreamSynchronize(gpu::Stream()), "cudaStreamSynchronize(0)",
                             At(kWhere, __LINE__));

        // The error and the count were measured at the estimate before this increment, so a sample
        // describes the pose the iteration started from.
        _trackingSamples.push_back(TrackingSample::Make(static_cast<int>(numPixels), *_h_icpNumCorr,
                                                        *_h_icpErrorSum, conditionNumber, singularValues,
                                                        singularVectors));
        // A negative value means that not one correspondence was found. There is nothing to align
        // to, so the whole frame is abandoned instead of going on with finer levels.
        if (_trackingSamples.back().rmsMillimetre < 0.f) {
          _state = 3;
          return FailedMatrix();
        }
        // The increment was solved for points already moved by the estimate, so it goes on the
        // left and acts after it.
        estimate = delta * estimate;
        if (_state < 2) {
          float angle = 0.f, translation = 0.f;
          // Measures the whole estimate, including initialTransform, and not just the last
          // increment; many small steps can therefore reach the limit together.
          PoseDeltaOf(estimate, angle, translation);
          // Element 0 of both limits serves every level. The angle limit is in radians, and
          // passing one of the two is enough to fail.
          if (angle > _angleTransThres[0] || translation > _distTransThres[0]) {
            IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Info(
                0, TrackingOutOfThresholdMessage(angle, translation), 1);
            _state = 3;
            return FailedMatrix();
          }
        }
      }
      // This is the total of the last inner iteration, and it is a sum over correspondences rather
      // than a mean, so the early-out limit depends on the image size.
      const float err = *_h_icpErrorSum;
      // Example: with a limit of 0.05, a change from 0.50 to 0.48 ends the level.
      if (std::fabs(err - previousError) < _residualEarlyOut[level]) break;
      previousError = err;
      // Counts before comparing, so a limit of 3 allows exactly three outer iterations.
      if (++outer >= _maxOuterIter[level]) break;
    }
  }

  PoseDeltaOf(estimate, _lastDeltaAngle, _lastDeltaTranslation);
  bool lowConfidence = false;
  // The last sample comes from the finest level that ran. Without any samples, as when all levels
  // are turned off, there is nothing to judge and the result passes as confident.
  if (!_trackingSamples.empty() && _confidenceCheck && _trackerStateDetector != nullptr) {
    float features[kNumTrackingFeatures];
    MakeTrackingFeatures(_trackingSamples.back(), _lastDeltaAngle, _lastDeltaTranslation,
                         _trackingSamples.size(), features);
    // A not-a-number decision counts as low confidence as well.
    lowConfidence = !(_trackerStateDetector->Predict(features) >= 0.f);
  }
  if (lowConfidence) {
    // The pose is still returned for a low-confidence frame; state 1 is what tells the caller
    // about it.
    ++_lowConfidenceCount;
    _state = 1;
    IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Info(
        0, "[Tracker] Confidence low; mapping is turned off", 1);
  } else if (_state == 2) {
    // Coming from state 2, one confident result clears the whole count, so the tracker returns to
    // state 0 at once.
    _lowConfidenceCount = 0;
  } else {
    // Otherwise a confident result takes back just one low one: after three low results it takes
    // three confident ones to reach 0.
    _lowConfidenceCount = std::max(_lowConfidenceCount - 1, 0);
  }
  // The count is not reset here: another low result fails again, while a confident one brings it
  // to 49 and lets the pose through.
  if (_lowConfidenceCount >= kLowConfidenceLimit) {
    _state = 3;
    return FailedMatrix();
  }
  // Until the count is back at 0 the earlier state remains, so one good frame among bad ones does
  // not yet report normal tracking.
  if (_lowConfidenceCount == 0) _state = 0;
  return estimate;
}
