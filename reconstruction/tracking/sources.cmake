# The tracking's sources: camera tracking by ICP with its solver, and the tracking image error check.
# Paths are relative to reconstruction/.
list(APPEND QUOR_RECON_SOURCES
  tracking/src/CUDAIterativeClosestPoint.cpp
  tracking/src/CUDALinearLeastSquaresSolver.cpp
  tracking/src/CUDAIterativeClosestPointKernelsCPU.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  tracking/src/CUDAIterativeClosestPointKernelsCUDA.cu)
# The CPU kernels' square roots need not set errno: without this option each one is a branch to the
# library call, which also keeps the compiler from vectorising the loops that hold them.
set_source_files_properties(tracking/src/CUDAIterativeClosestPointKernelsCPU.cpp PROPERTIES COMPILE_OPTIONS -fno-math-errno)
