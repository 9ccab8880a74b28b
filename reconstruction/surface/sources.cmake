# The surface extraction and texturing sources: marching cubes over the voxel hash, the chunked and
# textured model export, the UV unwrapping and grouping, the texture atlas and the sector grid. Paths are
# relative to reconstruction/.
list(APPEND QUOR_RECON_SOURCES
  surface/src/SectorGrid.cpp)
