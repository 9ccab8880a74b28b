# The scene understanding's sources: the semantic fusion of label maps into the volume, plane segmentation
# and colliders, and the scene objects. Paths are relative to reconstruction/.

# Plane segmentation and the plane colliders; the 2D hulls of the outlines come from Qhull's reentrant
# library.
list(APPEND QUOR_RECON_SOURCES
  scene/src/PlaneFinder.cpp
  scene/src/PlaneOutline.cpp
  scene/src/PlaneColliderExtractor.cpp)
find_library(QUOR_QHULL_R_LIBRARY NAMES qhull_r REQUIRED)
list(APPEND QUOR_RECON_LINK_LIBS ${QUOR_QHULL_R_LIBRARY})
