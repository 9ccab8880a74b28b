// The 6 x 6 normal equations of the tracking: accumulated on the GPU by the dense linear algebra wrapper,
// solved on the host by a full singular-value decomposition in double precision. The decomposition is
// kept in this one file (instantiating it is slow to compile).
#include <Eigen/Dense>

#include <cmath>
#include <string>

#include "CUDAIterativeClosestPoint.h"
#include "CUDAIterativeClosestPointBackends.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Memory.h"
#include "quorgpu/Stream.h"
#include "quorrecon/CudaSafeRelease.h"

namespace gpu = Quor::gpu;

namespace {
constexpr double kRelativeSingularThreshold = 1e-5;

std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }
}  // namespace

template <unsigned NumVar>
CUDALinearLeastSquaresSolver<NumVar>::CUDALinearLeastSquaresSolver(unsigned maxNumObservations,
                                                                   gpu::BlasHandle handle)
    : _maxNumObservations(maxNumObservations), _handle(handle)
{
  // Only the NumVar x (NumVar + 1) accumulator is ever used: the buffers hold just that.
  Quor::CheckCudaError(gpu::Malloc(&_d_ATAb, sizeof(float) * kFloats),
                       "cudaMalloc(&_d_ATAb, sizeof(float)*_numVar*(_numVar + 1))",
                       At("CUDALinearLeastSquaresSolver<6>::CUDALinearLeastSquaresSolver", __LINE__));
  Quor::CheckCudaError(gpu::MallocHost(&_h_ATAb, sizeof(float) * kFloats),
                       "cudaMallocHost(&_h_ATAb, sizeof(float)*_numVar*(_numVar + 1))",
                       At("CUDALinearLeastSquaresSolver<6>::CUDALinearLeastSquaresSolver", __LINE__));
  for (unsigned i = 0; i < kFloats; ++i) _h_ATAb[i] = 0.f;
  ResetEquationDevice(gpu::Stream());
}

template <unsigned NumVar>
CUDALinearLeastSquaresSolver<NumVar>::~CUDALinearLeastSquaresSolver()
{
  try {
    Quor::Quor_CudaSafeFree(_d_ATAb);
    Quor::Quor_CudaSafeFreeHost(_h_ATAb);
  } catch (...) {
    // A refused release has been reported; a destructor cannot pass it on.
  }
}

template <unsigned NumVar>
void CUDALinearLeastSquaresSolver<NumVar>::ResetEquationDevice(gpu::Stream stream)
{
  Quor::CheckCudaError(gpu::MemsetAsync(_d_ATAb, 0, sizeof(float) * kFloats, stream),
                       "cudaMemsetAsync(_d_ATAb, 0, sizeof(float)*_numVar*(_numVar + 1), cudaStreamBlas)",
                       At("CUDALinearLeastSquaresSolver<6>::ResetEquationDevice", __LINE__));
}

template <unsigned NumVar>
void CUDALinearLeastSquaresSolver<NumVar>::SolveNormalEqPass1(const float* system, int numObservations)
{
  const int n = static_cast<int>(NumVar);
  const int lda = numObservations > 1 ? numObservations : 1;
  const gpu::BlasStatus s = QUOR_GPU_CALL(Quor::icp, GemmTN(_handle, n, n + 1, numObservations, _alpha,
                                                            system, lda, system, lda, _beta, _d_ATAb, n));
  if (s != gpu::BlasSuccess)
    IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Error(
        19, "cuBLAS error", At("CUDALinearLeastSquaresSolver<6>::SolveNormalEqPass1", __LINE__));
}

template <unsigned NumVar>
bool CUDALinearLeastSquaresSolver<NumVar>::SolveNormalEqPass2(float x[NumVar], float& conditionNumber,
                                                              float singularVectors[NumVar * NumVar],
                                                              float singularValues[NumVar], void* /*unused*/,
                                                              gpu::Stream stream)
{
  Quor::CheckCudaError(
      gpu::MemcpyAsync(_h_ATAb, _d_ATAb, sizeof(float) * kFloats, gpu::MemcpyDeviceToHost, stream),
      "cudaMemcpyAsync(_h_ATAb, _d_ATAb, sizeof(float)*_numVar*(_numVar + 1), cudaMemcpyDeviceToHost, "
      "cudaStreamBlas)",
      At("CUDALinearLeastSquaresSolver<6>::SolveNormalEqPass2", __LINE__));
  ResetEquationDevice(stream);
  Quor::CheckCudaError(gpu::StreamSynchronize(stream), "cudaStreamSynchronize(cudaStreamBlas)",
                       At("CUDALinearLeastSquaresSolver<6>::SolveNormalEqPass2", __LINE__));

  using MatD = Eigen::Matrix<double, NumVar, NumVar>;
  using VecD = Eigen::Matrix<double, NumVar, 1>;
  MatD ata;
  VecD atb;
  bool degenerate = true;
  for (unsigned c = 0; c < NumVar; ++c) {
    for (unsigned r = 0; r < NumVar; ++r) {
      const float v = _h_ATAb[c * NumVar + r];
      // A not-a-number element is not "within 1e-5 of zero"; the decomposition below then yields NaNs,
      // which the caller's checks catch.
      if (!(std::fabs(v) <= 1e-5f)) degenerate = false;
      ata(r, c) = v;
    }
    atb(c) = _h_ATAb[NumVar * NumVar + c];
  }
  if (degenerate) return false;

  Eigen::JacobiSVD<MatD> svd(ata, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // The accumulator is summed in single precision: a direction the data cannot observe (motion within a
  // single plane) keeps a singular value of about 1e-7 of the largest from rounding alone, which the
  // decomposition's default threshold (about 1e-15) would treat as information and divide by, moving the
  // pose by decimetres. Values below 1e-5 of the largest count as zero instead; a well-posed room view
  // stays above 1e-2.
  svd.setThreshold(kRelativeSingularThreshold);
  const VecD solution = svd.solve(atb);
  const VecD values = svd.singularValues();
  const MatD u = svd.matrixU();
  for (unsigned i = 0; i < NumVar; ++i) {
    x[i] = static_cast<float>(solution(i));
    singularValues[i] = static_cast<float>(values(i));
    for (unsigned r = 0; r < NumVar; ++r) singularVectors[i * NumVar + r] = static_cast<float>(u(r, i));
  }
  conditionNumber = static_cast<float>(values(0) / values(NumVar - 1));
  return true;
}

template class CUDALinearLeastSquaresSolver<6>;
