# The scene understanding's sources: the semantic fusion of label maps into the volume, plane segmentation
# and colliders, and the scene objects. Paths are relative to reconstruction/.

# The label fusion: the segmentation's label maps fused into the voxels' label fields and the entries'
# label masks (its CUDA backend only in a CUDA build).
list(APPEND QUOR_RECON_SOURCES
  scene/src/LabelFusion.cpp
  scene/src/LabelFusionKernelsCPU.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  scene/src/LabelFusionKernelsCUDA.cu)

# Scene objects: labelled triangle records and groups, the six object extractors, the labelled-mesh
# detector and the scene-object export (attribute files through TinyXML-2).
list(APPEND QUOR_RECON_SOURCES
  scene/src/LabeledTriangles.cpp
  scene/src/SementicObjectExtractor.cpp
  scene/src/IndoorObjSegmentation.cpp
  scene/src/SceneObjectFiles.cpp
  scene/src/SceneObjectExport.cpp)
find_package(tinyxml2 REQUIRED CONFIG)
list(APPEND QUOR_RECON_LIBS tinyxml2::tinyxml2)

# Plane segmentation and the plane colliders; the 2D hulls of the outlines come from Qhull's reentrant
# library.
list(APPEND QUOR_RECON_SOURCES
  scene/src/PlaneFinder.cpp
  scene/src/PlaneOutline.cpp
  scene/src/PlaneColliderExtractor.cpp)
find_library(QUOR_QHULL_R_LIBRARY NAMES qhull_r REQUIRED)
list(APPEND QUOR_RECON_LIBS ${QUOR_QHULL_R_LIBRARY})

# Semantic fusion: the controller with its keyframes and jobs, the debug and evaluation images, and the
# dense CRF refinement of the fused labels with its kernels.
list(APPEND QUOR_RECON_SOURCES
  scene/src/SemanticFusionController.cpp
  scene/src/SemanticImages.cpp
  scene/src/DenseCRFRefiner.cpp
  scene/src/DenseCRFModel.cpp
  scene/src/DenseCRFKernelsCPU.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  scene/src/DenseCRFKernelsCUDA.cu)
# The images' built-in label colour map, generated into the build folder (LabelColourMap.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/LabelColourMap.cmake)
quor_write_label_colour_map(${CMAKE_CURRENT_BINARY_DIR}/scene/generated/LabelColourMap.inc)
set_source_files_properties(scene/src/SemanticImages.cpp PROPERTIES
  INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR}/scene/generated)
