# The tracking folder's sources: the voxel-hashing volume (with the vertex cache of its layout) and the ray
# caster with their kernels, relocalisation and the tracking-state classifier, camera tracking by ICP with
# its solver, and the tracking image error check. Paths are relative to reconstruction/.
list(APPEND QUOR_RECON_SOURCES
  tracking/src/SceneVolumeManager.cpp
  tracking/src/VertexCache.cpp
  tracking/src/CUDARayCastSDF.cpp
  tracking/src/TrackingKernelsCPU.cpp
  tracking/src/SceneVolumeStreaming.cpp
  tracking/src/StreamingKernelsCPU.cpp
  tracking/src/Relocalizer.cpp
  tracking/src/TrackerStateDetector.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  tracking/src/TrackingKernelsCUDA.cu
  tracking/src/StreamingKernelsCUDA.cu)

list(APPEND QUOR_RECON_SOURCES
  tracking/src/CUDAIterativeClosestPoint.cpp
  tracking/src/CUDALinearLeastSquaresSolver.cpp
  tracking/src/CUDAIterativeClosestPointKernelsCPU.cpp
  tracking/src/CUDACameraTrackingImageErrorCalculator.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  tracking/src/CUDAIterativeClosestPointKernelsCUDA.cu)
# The CPU kernels' square roots need not set errno (without -fno-math-errno each one is a branch to the
# library call), and their selects between a result and the invalid value are if-converted only without
# trapping math. Neither changes a result: nothing reads errno or the floating-point exception flags.
set_source_files_properties(tracking/src/CUDAIterativeClosestPointKernelsCPU.cpp PROPERTIES COMPILE_OPTIONS
                            "-fno-math-errno;-fno-trapping-math")
