// Camera tracking by coarse-to-fine projective point-to-plane ICP: the current frame's camera-space point
// and normal images are aligned to the model's ray-cast images seen from the previous pose. Each
// iteration sums a linearised 6-parameter system on the GPU, forms its 6 x 6 normal equations there and
// solves them on the host by a singular-value decomposition; every iteration leaves a statistics sample,
// and the last one feeds the tracking-state classifier.
#pragma once

#include <string>
#include <vector>

#include "quorgpu/DenseLinearAlgebra.h"
#include "quorgpu/Stream.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Matrix4x4.h"

class TrackerStateDetector;

// The kernels' records (src/CUDAIterativeClosestPointKernels.h), private to the tracking.
namespace Quor {
namespace icp {
struct CorrespondenceFunctor;
namespace cpu {
struct NormalEquationPartial;
}
}  // namespace icp
}  // namespace Quor

// The statistics of one inner iteration (56 four-byte fields; the classifier reads them by position).
struct TrackingSample {
  int numPixels;              // width * height of the iteration's level
  int numCorrespondences;     // correspondences counted by the error pass
  float errorSum;             // weighted squared point-to-plane error, square metres
  float reserved;             // 0
  float conditionNumber;      // largest over smallest singular value of the normal matrix
  float logSingularSum;       // sum of ln(max(value, 1)) over the singular values
  float inlierPercent;        // numCorrespondences / numPixels * 100
  float rmsMillimetre;        // sqrt(errorSum / numCorrespondences) * 1000, -1 without correspondences
  float singularVectors[36];  // left singular vectors, column-major: vector i at 6i .. 6i + 5
  float singularValues[6];    // decreasing
  float translationShare[6];  // per vector: the sum of the squares of its components 3, 4, 5

  static TrackingSample Make(int numPixels, int numCorrespondences, float errorSum, float conditionNumber,
                             const float singularValues[6], const float singularVectors[36]);
};
static_assert(sizeof(TrackingSample) == 56 * 4, "a tracking sample is 56 four-byte fields");

// The outcome of one alignment as the per-frame driver and the sample recorder copy it.
struct TrackingStatistics {
  float deltaAngle = 0.f;        // radians
  float deltaTranslation = 0.f;  // metres
  std::vector<TrackingSample> samples;
};

// The 11 classifier features of an alignment from its last sample s: s.logSingularSum,
// s.translationShare[4], s.translationShare[5], ln(max(s.singularValues[4], 1)),
// ln(max(s.singularValues[5], 1)), ln(max(s.conditionNumber, 1)), s.inlierPercent, s.rmsMillimetre, the
// rotation angle, the translation length and the number of samples.
constexpr int kNumTrackingFeatures = 11;
void MakeTrackingFeatures(const TrackingSample& last, float deltaAngle, float deltaTranslation,
                          size_t numSamples, float features[kNumTrackingFeatures]);

// Rotation angle (radians, 0 to pi) and translation length of a column-major 4 x 4 transform.
void ComputePoseDelta(const float m[16], float& angle, float& translation);
// The transpose of a 16-float matrix (between row-major and column-major copies).
void TransposeMatrix4x4(float destination[16], const float source[16]);
// The information text of an estimate that moved more than the motion thresholds allow.
std::string TrackingOutOfThresholdMessage(float angle, float translation);

// Normal equations [A^T A | A^T b] of a system of observation rows, accumulated on the GPU, solved on
// the host in double precision.
template <unsigned NumVar>
class CUDALinearLeastSquaresSolver {
public:
  CUDALinearLeastSquaresSolver(unsigned maxNumObservations, Quor::gpu::BlasHandle handle);
  ~CUDALinearLeastSquaresSolver();
  CUDALinearLeastSquaresSolver(const CUDALinearLeastSquaresSolver&) = delete;
  CUDALinearLeastSquaresSolver& operator=(const CUDALinearLeastSquaresSolver&) = delete;

  // Zeroes the accumulator on the stream.
  void ResetEquationDevice(Quor::gpu::Stream stream);
  // Adds A^T [A | b] of `system` (numObservations rows, NumVar + 1 columns, column-major) onto the
  // accumulator.
  void SolveNormalEqPass1(const float* system, int numObservations);
  // Fetches and resets the accumulator, then solves. False, with every output untouched, when every
  // element of A^T A has magnitude <= 1e-5.
  bool SolveNormalEqPass2(float x[NumVar], float& conditionNumber, float singularVectors[NumVar * NumVar],
                          float singularValues[NumVar], void* unused, Quor::gpu::Stream stream);

  // The host copy of the accumulator after the last SolveNormalEqPass2: NumVar x (NumVar + 1),
  // column-major.
  const float* HostNormalEquations() const { return _h_ATAb; }
  // The device accumulator, for a pass that adds its own sums onto it (the CPU's fused system pass).
  float* DeviceNormalEquations() { return _d_ATAb; }

private:
  static constexpr unsigned _numVar = NumVar;
  static constexpr unsigned kFloats = NumVar * (NumVar + 1);
  float* _d_ATAb = nullptr;
  float* _h_ATAb = nullptr;
  unsigned _maxNumObservations;
  float _alpha = 1.f;
  float _beta = 1.f;
  Quor::gpu::BlasHandle _handle;
};

class CUDAIterativeClosestPoint {
public:
  static constexpr int N_PARAMS = 6;

  // `confidenceCheck`: the tracking-state classifier judges every alignment (the engine passes whether
  // relocalisation is on, and keeps _confidenceCheck current as its settings change).
  CUDAIterativeClosestPoint(unsigned width, unsigned height, unsigned levels, bool confidenceCheck = false);
  ~CUDAIterativeClosestPoint();
  CUDAIterativeClosestPoint(const CUDAIterativeClosestPoint&) = delete;
  CUDAIterativeClosestPoint& operator=(const CUDAIterativeClosestPoint&) = delete;

  void InitLinearSystem(int width, int height);
  void FreeLinearSystem();

  // Per-level settings; the first five are cut or padded (with 0) to the number of levels.
  void SetLevelParams(const std::vector<unsigned>& maxOuterIter, const std::vector<unsigned>& maxInnerIter,
                      const std::vector<float>& distThres, const std::vector<float>& normalThres,
                      const std::vector<float>& residualEarlyOut, const std::vector<float>& distTransThres,
                      const std::vector<float>& angleTransThres);

  // The camera of the input (intrinsics of the full-resolution image and the sensor's depth range), used
  // to project points in the correspondence search.
  void SetCameraParams(const CudaCameraParams& camera) { _camera = camera; }

  // The transform that carries the frame's camera coordinates into the model view's, or the failed
  // matrix (all negative infinity); sets _state. All four images are of the constructor's size.
  Quor::Matrix4x4 Align(const float4* sourcePoints, const float4* sourceNormals,
                        const float4* destinationPoints, const float4* destinationNormals,
                        const Quor::Matrix4x4& initialTransform);

  // The correspondences of level 0 at a given transform (when the pose comes from elsewhere).
  bool CalculateCorrespondencesAtPose(const float4* sourcePoints, const float4* sourceNormals,
                                      const float4* destinationPoints, const float4* destinationNormals,
                                      const Quor::Matrix4x4& transform);

  TrackingStatistics GetTrackingStatistics() const;

  // On the CPU each iteration's normal equations are summed in the pass over the pixels; with this set
  // they go through the per-row system and the dense product instead (the form the GPU runs), the
  // reference the fused pass is held to.
  void UseReferenceSystem(bool on) { _referenceSystem = on; }

  static Quor::Matrix4x4 FailedMatrix();

  int _state = 4;
  unsigned _numLevels = 1;
  std::vector<unsigned> _imageWidth, _imageHeight;
  std::vector<float4*> sourcePointImage, sourceNormalImage;
  std::vector<float4*> destinationPointImage, destinationNormalImage;
  std::vector<float4*> destinationCorrespondingPointImage, destinationCorrespondingNormalImage;
  std::vector<unsigned> _maxOuterIter, _maxInnerIter;
  std::vector<float> _distThres, _normalThres, _residualEarlyOut;
  std::vector<float> _distTransThres, _angleTransThres;
  CUDALinearLeastSquaresSolver<6>* _solver = nullptr;
  TrackerStateDetector* _trackerStateDetector = nullptr;
  // Whether the classifier (made only when the constructor was asked for it) judges the alignments.
  bool _confidenceCheck = false;
  float* _d_system = nullptr;
  float* _d_icpErrorSum = nullptr;
  int* _d_icpNumCorr = nullptr;
  float* _h_icpErrorSum = nullptr;
  int* _h_icpNumCorr = nullptr;
  Quor::gpu::BlasHandle _cublasHandle;
  Quor::gpu::Stream _cudaStreamBlas;
  float _lastDeltaAngle = 0.f;
  float _lastDeltaTranslation = 0.f;
  std::vector<TrackingSample> _trackingSamples;
  int _lowConfidenceCount = 0;

private:
  void _BuildPyramids();
  void _BuildPyramid(std::vector<float4*>& points, std::vector<float4*>& normals);
  Quor::icp::CorrespondenceFunctor _Matcher(unsigned level, const Quor::Matrix4x4& transform,
                                            float factor) const;

  CudaCameraParams _camera{};
  // Errors and correspondence counts per observation row (added in row order, so the sums do not depend
  // on the number of workers).
  float* _d_rowErrors = nullptr;
  int* _d_rowCounts = nullptr;
  // Partial sums of the CPU's fused pass, one per block of pixels of the finest level.
  std::vector<Quor::icp::cpu::NormalEquationPartial> _fusedPartials;
  bool _referenceSystem = false;
};
