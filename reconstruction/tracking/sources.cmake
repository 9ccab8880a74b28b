# The tracking folder's sources: the voxel-hashing volume and the ray caster with their kernels, camera
# tracking by ICP with its solver, and the tracking image error check. Paths are relative to
# reconstruction/.
list(APPEND QUOR_RECON_SOURCES
  tracking/src/SceneVolumeManager.cpp
  tracking/src/CUDARayCastSDF.cpp
  tracking/src/TrackingKernelsCPU.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  tracking/src/TrackingKernelsCUDA.cu)

list(APPEND QUOR_RECON_SOURCES
  tracking/src/CUDAIterativeClosestPoint.cpp
  tracking/src/CUDALinearLeastSquaresSolver.cpp
  tracking/src/CUDAIterativeClosestPointKernelsCPU.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  tracking/src/CUDAIterativeClosestPointKernelsCUDA.cu)
# The CPU kernels' square roots need not set errno: without this option each one is a branch to the
# library call, which also keeps the compiler from vectorising the loops that hold them.
set_source_files_properties(tracking/src/CUDAIterativeClosestPointKernelsCPU.cpp PROPERTIES COMPILE_OPTIONS
                            -fno-math-errno)
