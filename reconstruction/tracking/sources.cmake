# The tracking's sources: camera tracking by ICP with its solver, and the tracking image error check.
# Paths are relative to reconstruction/.
list(APPEND QUOR_RECON_SOURCES
  tracking/src/CUDAIterativeClosestPoint.cpp
  tracking/src/CUDALinearLeastSquaresSolver.cpp
  tracking/src/CUDAIterativeClosestPointKernelsCPU.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  tracking/src/CUDAIterativeClosestPointKernelsCUDA.cu)
