// Compiled only in the CUDA build: proves that nvcc, the architecture list and the runtime headers work.
#include <cuda_runtime.h>

__global__ void quorCudaProbeKernel(int* out) { out[threadIdx.x] = static_cast<int>(threadIdx.x); }

int quorCudaProbeDeviceCount()
{
  int count = 0;  // cudaGetDeviceCount leaves it unwritten when no driver answers
  if (cudaGetDeviceCount(&count) != cudaSuccess) return 0;
  return count;
}
