# The surface extraction and texturing sources: marching cubes over the voxel blocks, the chunked and
# textured model export, the UV unwrapping and grouping, the texture atlas, the sector grid and the live
# point cloud. Paths are relative to reconstruction/.
list(APPEND QUOR_RECON_SOURCES
  surface/src/SectorGrid.cpp
  surface/src/MarchingCubesData.cpp
  surface/src/MarchingCubesKernelsCPU.cpp
  surface/src/TexturingKernelsCPU.cpp
  surface/src/CUDAMarchingCubesHashSDF.cpp
  surface/src/DualMarchingCubes.cpp
  surface/src/DualMarchingCubesKernelsCPU.cpp
  surface/src/Geometry.cpp
  surface/src/RawTexture.cpp
  surface/src/CUDAPointCloud.cpp
  surface/src/PointCloudKernelsCPU.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  surface/src/MarchingCubesKernelsCUDA.cu
  surface/src/DualMarchingCubesKernelsCUDA.cu
  surface/src/TexturingKernelsCUDA.cu
  surface/src/PointCloudKernelsCUDA.cu)
