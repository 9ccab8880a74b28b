# The engine's sources: settings and presets, the headset pose tracker, the frame sources and the frame
# import. Paths are relative to reconstruction/.
list(APPEND QUOR_RECON_SOURCES
  engine/src/GlobalAppState.cpp
  engine/src/SettingsRecords.cpp
  engine/src/ConfigurationPresets.cpp
  engine/src/CameraTracker.cpp
  engine/src/RGBDSensor.cpp
  engine/src/DatasetReader.cpp
  engine/src/DatasetFiles.cpp
  engine/src/DataImportation.cpp
  engine/src/FrameImportCPU.cpp)

# The shared GPU image module and its constant blocks live beside the tracking code that reads them; they
# are listed here so that the tracking folder's own source list stays its owner's.
list(APPEND QUOR_RECON_SOURCES
  tracking/src/ReconConstants.cpp
  tracking/src/DataProcessUtil.cpp
  tracking/src/DataProcessUtilKernelsCPU.cpp)
list(APPEND QUOR_RECON_CUDA_SOURCES
  tracking/src/DataProcessUtilKernelsCUDA.cu)
# The filters' window sums vectorise at -O2 only with the dynamic cost model (quorrecon/ImageFilterKernels.h);
# the row loops select between a result and the invalid value, which GCC if-converts only without
# trapping math, and the normals' sqrtf vectorises only without errno (its check is a branch per
# element). Neither changes a result: nothing reads the floating-point exception flags or errno.
set_source_files_properties(tracking/src/DataProcessUtilKernelsCPU.cpp engine/src/FrameImportCPU.cpp PROPERTIES COMPILE_OPTIONS
                            "-fvect-cost-model=dynamic;-fno-math-errno;-fno-trapping-math")
list(APPEND QUOR_RECON_SOURCES
  engine/src/TrackerStateTrainer.cpp)
# The reconstructor (the library's exported interface) and its engine.
list(APPEND QUOR_RECON_SOURCES
  engine/src/ReconstructionEngine.cpp
  engine/src/ReconstructionEngineFrame.cpp
  engine/src/ReconstructionEngineAccess.cpp
  engine/src/ReconstructionEngineLive.cpp
  engine/src/ReconstructionEngineSemantic.cpp
  engine/src/ReconstructionExport.cpp
  engine/src/ReconstructionEngineSceneObjects.cpp)
