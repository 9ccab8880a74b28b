# The scene understanding's sources: the semantic fusion of label maps into the volume, plane segmentation
# and colliders, and the scene objects. Paths are relative to reconstruction/.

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
