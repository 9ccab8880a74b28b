# The tracking folder's sources: the voxel-hashing volume and the ray caster with their kernels. Paths
# are relative to reconstruction/.
list(APPEND QUOR_RECON_SOURCES
  tracking/src/SceneVolumeManager.cpp
  tracking/src/CUDARayCastSDF.cpp
  tracking/src/TrackingKernelsCPU.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  tracking/src/TrackingKernelsCUDA.cu)
