// Refinement of the fused voxel labels by a dense CRF. A kernel gathers the valid voxels of the visible
// blocks (small distance, enough integration weight) with 15 unary energies from each voxel's fused label
// and confidence and a 6-dimensional feature (position and colour over their standard deviations); the
// host runs mean-field inference (DenseCRFModel.h) and the winning labels and probabilities go back into
// the voxels. The work is bounded by a buffer of voxels that starts at 0.1 % of the volume's capacity and
// grows by 1.2 up to a cap; the voxels past it wait for a later refinement.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VoxelHashData.h"

// The refinement settings, in the order the engine hands them over.
struct DenseCRFParams {
  int32_t numIter;
  float inferenceRelax;
  float validMaxSDF;
  int32_t validWeight;
  float spatialStdDev;
  float colorStdDev;
  float normalStdDev;
  float pairwiseGaussianWeight;
  float pairwiseBilateralWeight;
  float bufferSizeMaxGrowth;
  int32_t triggerInterval;
};
static_assert(sizeof(DenseCRFParams) == 44, "eleven 32-bit fields");

// The device side: the valid voxels' positions in the voxel array, their energies and features, and the
// refined probabilities and labels on their way back.
class DenseCRF_CUDA {
public:
  DenseCRF_CUDA(int32_t voxels, int32_t numClasses, int32_t numFeatures);
  ~DenseCRF_CUDA();
  DenseCRF_CUDA(const DenseCRF_CUDA&) = delete;
  DenseCRF_CUDA& operator=(const DenseCRF_CUDA&) = delete;

  void CreateBuffer(int32_t voxels);
  void Resize(int32_t voxels);
  void FreeBuffers();
  // Gathers the valid voxels of the visible blocks (at most the buffer size of them, in the order of the
  // visible list) and copies their energies and features to the host buffers; `numValid` receives how
  // many were copied. The host buffers hold the buffer size's worth of voxels: where device memory is
  // host memory the gathering writes them directly.
  void CalcEnergyTerm(const DenseCRFParams& params, const SceneData& sceneData, const HashParams& hashParams,
                      float* hostUnary, float* hostFeatures, int32_t& numValid);
  // Writes n probabilities and labels into the voxels the last CalcEnergyTerm gathered.
  void UpdateProbability(const SceneData& sceneData, int32_t n, const float* hostProbability,
                         const uint8_t* hostLabel);
  // A gathered block the hash no longer holds, with the range of the gathered voxels that lie in it.
  struct UnplacedBlock {
    int3 blockPos;
    int32_t begin, end;
  };
  // UpdateProbability for a volume that may have moved blocks since the gathering: each gathered block
  // is looked up by its position and its voxels are written where it lies now. The blocks the hash no
  // longer holds are listed in `unplaced`, and `localVoxel[k]` receives, for each voxel k of theirs, its
  // place within the block (0 to 511); the caller writes those.
  void UpdateProbabilityInMovedBlocks(const SceneData& sceneData, const HashParams& hashParams, int32_t n,
                                      const float* hostProbability, const uint8_t* hostLabel,
                                      std::vector<UnplacedBlock>& unplaced, std::vector<int32_t>& localVoxel);
  int32_t BufferSize() const { return _currBufferSizeInVoxels; }
  // Valid voxels the last CalcEnergyTerm counted (also those past the buffer).
  int32_t LastValidCount() const { return _lastValidCount; }

private:
  // The first n decided probabilities and labels to d_probability and d_label.
  void _UploadDecisions(int32_t n, const float* hostProbability, const uint8_t* hostLabel,
                        const std::string& at);

  int32_t* d_validVoxelIndex = nullptr;
  int32_t* d_numValidVoxel = nullptr;
  float* d_probability = nullptr;
  uint8_t* d_label = nullptr;
  int32_t _currBufferSizeInVoxels = 0;
  float* d_unaryEnergy = nullptr;
  float* d_pairwiseBilateral = nullptr;
  int32_t _numClasses;
  int32_t _numBilateralFeature;
  int32_t _lastValidCount = 0;
  // Per visible block: its valid voxels, then where its first one goes.
  int32_t* d_blockCounts = nullptr;
  int32_t _blockCountCapacity = 0;
  std::vector<int32_t> _hostBlockCounts;
  // The visible list the last CalcEnergyTerm gathered from, and per block whether the write-back found it
  // (both of _blockCountCapacity entries).
  BlockIndex* d_gatheredBlocks = nullptr;
  int32_t* d_blockMissing = nullptr;
  int32_t _numGatheredBlocks = 0;
};

namespace DenseCRF {
struct Workspace;
}
class SceneVolumeManager;

class DenseCRFRefiner {
public:
  // `volume`: the parameters of the volume the refiner works on (capacity and voxel sizes).
  DenseCRFRefiner(const DenseCRFParams& params, const HashParams& volume);
  ~DenseCRFRefiner();
  DenseCRFRefiner(const DenseCRFRefiner&) = delete;
  DenseCRFRefiner& operator=(const DenseCRFRefiner&) = delete;

  // One refinement of the visible voxels (the volume's last visibility scan); on every triggerInterval-th
  // call of this refiner only (each controller has its own). Returns whether it refined.
  bool Refine(const SceneData& sceneData, const HashParams& hashParams);

  // The same refinement in steps, for a caller that lets go of the volume while the inference runs:
  // Gather (with the volume held; false when this call does not refine, as Refine), Infer (on the
  // gathered copies alone, the volume free), WriteBack (with the volume held again), Finish (the
  // refiner's own buffers, the volume free). The write-back finds each gathered block where it lies by
  // then, on the device or in the host store, and writes the labels there; a block the volume no longer
  // holds gets none. The labels written are those Refine would have written at the gathering. Finish
  // ends a gathered refinement, written back or not (a volume emptied meanwhile gets no write-back), and
  // grows the buffers for the next one.
  bool Gather(const SceneData& sceneData, const HashParams& hashParams);
  void Infer();
  void WriteBack(SceneVolumeManager& volume);
  void Finish();

  void _AllocBuffers(int32_t voxels);
  void _FreeBuffers();
  // After a refinement of n valid voxels: grows the buffers when n fills 80 % of them.
  void _GrowBuffers(int32_t n);

  // False when the colour and distance voxel sizes differ: the refiner then holds nothing and refines
  // nothing.
  bool IsUsable() const { return _crfCuda != nullptr; }
  int32_t BufferSize() const { return _bufferSize; }
  int32_t BufferCap() const { return _bufferCap; }
  // Calls of Refine (or Gather) of this refiner so far, refined or not.
  uint64_t CallCount() const;
  // The labels and probabilities the last refinement decided, one per gathered voxel (for the tests).
  const float* HostProbability() const { return _hostProbability.data(); }
  const uint8_t* HostLabel() const { return _hostLabel.data(); }
  int32_t LastRefinedCount() const { return _lastRefined; }

private:
  std::vector<float> _hostFeatures;
  std::vector<float> _hostUnary;
  std::vector<float> _hostProbability;
  std::vector<uint8_t> _hostLabel;
  DenseCRF_CUDA* _crfCuda = nullptr;
  int32_t _bufferSize = 0;
  int32_t _bufferCap = 0;
  int32_t _numClasses = 15;
  int32_t _numFeatures = 6;
  float _minProbability = 0.06666667f;
  DenseCRFParams _params;
  int32_t _lastRefined = 0;
  // The refinement between Gather and WriteBack: its voxel count and the clock of its gathering.
  std::atomic<uint64_t> _calls{0};
  bool _gathered = false;
  bool _inferred = false;
  int32_t _gatheredCount = 0;
  std::chrono::steady_clock::time_point _gatheredAt{};
  // The model's and the lattice's arrays, kept from one refinement to the next.
  std::unique_ptr<DenseCRF::Workspace> _workspace;
};
