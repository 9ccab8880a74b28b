/*
 * Relabels the visible voxels of a scene with a dense CRF, in separate steps so that inference can
 * run apart from access to the volume. DenseCRF_CUDA owns the device buffers and runs the kernels
 * that gather energies and write labels; DenseCRFRefiner owns host buffers of the same size, runs
 * the CRF on them and decides when a refinement is due. The order is Gather, Infer, WriteBack,
 * Finish, or Refine for all of it in one call. The voxel indices, block offsets and counts kept by
 * the gathering are what the write-back relies on, so buffers are resized only in Finish, after
 * the labels are written.
 */
#include "DenseCRFRefiner.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <numeric>
#include <string>

#include "DenseCRFKernels.h"
#include "DenseCRFModel.h"
#include "SceneVolumeManager.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"

namespace gpu = Quor::gpu;

namespace {
// Gives the place passed to CheckCudaError. Methods that build it once share one line number among
// all their checks, so the call text given with each check is what tells them apart.
std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }
IEventHandler* DefaultHandler() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

// Fills one count per visible block; CalcEnergyTerm turns these counts into offsets before
// GatherValidVoxels uses them.
void CountValidVoxels(const DenseCRFParams& p, const SceneData& s, int32_t numVisible, int32_t* counts)
{
  using namespace DenseCRFKernels;
  QUOR_GPU_DISPATCH(CountValidVoxels(p, s, numVisible, counts));
}
// Takes the running offsets, not the raw counts. `total` can exceed `capacity`, the size of the
// output buffers in voxels, so callers use no more than the smaller of the two.
void GatherValidVoxels(const DenseCRFParams& p, const SceneData& s, const HashParams& hp, int32_t numVisible,
                       const int32_t* offsets, int32_t total, int32_t capacity, float* unary, float* features,
                       int32_t* index)
{
  using namespace DenseCRFKernels;
  QUOR_GPU_DISPATCH(
      GatherValidVoxels(p, s, hp, numVisible, offsets, total, capacity, unary, features, index));
}
// Addresses voxels by the indices recorded at gathering, which suits only a volume whose blocks
// still lie where they did then.
void WriteLabels(const SceneData& s, int32_t n, const int32_t* index, const float* probability,
                 const uint8_t* label)
{
  using namespace DenseCRFKernels;
  QUOR_GPU_DISPATCH(WriteLabels(s, n, index, probability, label));
}
// Variant for a volume that changed since the gathering: it also takes the gathered block list and
// the offsets, and a nonzero entry in `missing` leaves that block to the caller.
void WriteLabelsToBlocks(const SceneData& s, const HashParams& hp, int32_t numBlocks,
                         const BlockIndex* blocks, const int32_t* offsets, int32_t total, int32_t n,
                         const int32_t* index, const float* probability, const uint8_t* label,
                         int32_t* missing)
{
  using namespace DenseCRFKernels;
  QUOR_GPU_DISPATCH(
      WriteLabelsToBlocks(s, hp, numBlocks, blocks, offsets, total, n, index, probability, label, missing));
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Device side

DenseCRF_CUDA::DenseCRF_CUDA(int32_t voxels, int32_t numClasses, int32_t numFeatures)
    : _numClasses(numClasses), _numBilateralFeature(numFeatures)
{
  Quor::CheckCudaError(gpu::Malloc(&d_numValidVoxel, sizeof(int32_t)),
                       "cudaMalloc(&d_numValidVoxel, sizeof(int))",
                       At("DenseCRF_CUDA::DenseCRF_CUDA", __LINE__));
  CreateBuffer(voxels);
}

DenseCRF_CUDA::~DenseCRF_CUDA()
{
  FreeBuffers();
  (void)gpu::Free(d_numValidVoxel);
  (void)gpu::Free(d_blockCounts);
  (void)gpu::Free(d_gatheredBlocks);
  (void)gpu::Free(d_blockMissing);
}

// Overwrites the buffer pointers without freeing them, so any earlier buffers must go through
// FreeBuffers first, as Resize does. A negative size counts as zero.
void DenseCRF_CUDA::CreateBuffer(int32_t voxels)
{
  const size_t n = static_cast<size_t>(std::max(voxels, 0));
  const std::string at = At("DenseCRF_CUDA::CreateBuffer", __LINE__);
  Quor::CheckCudaError(gpu::Malloc(&d_validVoxelIndex, sizeof(int32_t) * n),
                       "cudaMalloc(&d_validVoxelIndex, sizeof(int) * bufferSize)", at);
  Quor::CheckCudaError(gpu::Malloc(&d_unaryEnergy, sizeof(float) * n * _numClasses),
                       "cudaMalloc(&d_unaryEnergy, sizeof(float) * bufferSize * _numClasses)", at);
  Quor::CheckCudaError(gpu::Malloc(&d_pairwiseBilateral, sizeof(float) * n * _numBilateralFeature),
                       "cudaMalloc(&d_pairwiseBilateral, sizeof(float) * bufferSize * _numBilateralFeature)",
                       at);
  Quor::CheckCudaError(gpu::Malloc(&d_probability, sizeof(float) * n),
                       "cudaMalloc(&d_probability, sizeof(float) * bufferSize)", at);
  Quor::CheckCudaError(gpu::Malloc(&d_label, sizeof(uint8_t) * n),
                       "cudaMalloc(&d_label, sizeof(uchar) * bufferSize)", at);
  // Recorded after the allocations, because the other methods use this as the capacity for
  // gathering, copying and writing back.
  _currBufferSizeInVoxels = static_cast<int32_t>(n);
}

void DenseCRF_CUDA::FreeBuffers()
{
  (void)gpu::Free(d_validVoxelIndex);
  (void)gpu::Free(d_unaryEnergy);
  (void)gpu::Free(d_pairwiseBilateral);
  (void)gpu::Free(d_probability);
  (void)gpu::Free(d_label);
  // Cleared so that a second FreeBuffers, for instance in the destructor after a Resize that
  // stopped halfway, does not free the same memory twice.
  d_validVoxelIndex = nullptr;
  d_unaryEnergy = nullptr;
  d_pairwiseBilateral = nullptr;
  d_probability = nullptr;
  d_label = nullptr;
  _currBufferSizeInVoxels = 0;
}

// Does not carry contents over, so the voxel indices of the last gathering are lost: write its
// labels back first. The per-block buffers are separate and stay.
void DenseCRF_CUDA::Resize(int32_t voxels)
{
  FreeBuffers();
  CreateBuffer(voxels);
}

// Works in two passes: count the valid voxels of each visible block, turn the counts into offsets
// on the host, then let every block write to its own range. `numValid` returns the number of
// voxels usable in the host buffers, which is capped at the buffer size.
void DenseCRF_CUDA::CalcEnergyTerm(const DenseCRFParams& params, const SceneData& sceneData,
                                   const HashParams& hashParams, float* hostUnary, float* hostFeatures,
                                   int32_t& numValid)
{
  const std::string at = At("DenseCRF_CUDA::CalcEnergyTerm", __LINE__);
  // The counter starts from zero on every call: a count left from the last refinement would otherwise
  // be added to this one's.
  Quor::CheckCudaError(gpu::Memset(d_numValidVoxel, 0, sizeof(int32_t)),
                       "cudaMemset(d_numValidVoxel, 0, sizeof(int))", at);
  int32_t numVisible = 0;
  Quor::CheckCudaError(
      gpu::Memcpy(&numVisible, sceneData.d_hashVisibleCounter, sizeof(int32_t), gpu::MemcpyDeviceToHost),
      "cudaMemcpy(&numVisible, d_hashVisibleCounter, sizeof(int), cudaMemcpyDeviceToHost)", at);
  // The device counter is held within 0 and the volume's own number of visible blocks, since it
  // sizes the per-block buffers and the copies below.
  numVisible =
      std::max(0, std::min<int32_t>(numVisible, static_cast<int32_t>(hashParams.m_numVisibleBlocks)));
  // Reset before any work, so that a gathering that finds nothing leaves
  // UpdateProbabilityInMovedBlocks with nothing to write.
  _numGatheredBlocks = 0;
  // The per-block buffers only grow. Their old contents are not needed, as each gathering fills
  // them anew.
  if (numVisible > _blockCountCapacity) {
    (void)gpu::Free(d_blockCounts);
    (void)gpu::Free(d_gatheredBlocks);
    (void)gpu::Free(d_blockMissing);
    d_blockCounts = nullptr;
    d_gatheredBlocks = nullptr;
    d_blockMissing = nullptr;
    // Zero until all three allocations are through: if a check leaves the method early, the next
    // call allocates again instead of trusting a capacity that is not there.
    _blockCountCapacity = 0;
    Quor::CheckCudaError(gpu::Malloc(&d_blockCounts, sizeof(int32_t) * numVisible),
                         "cudaMalloc(&d_blockCounts, sizeof(int) * numVisible)", at);
    Quor::CheckCudaError(gpu::Malloc(&d_gatheredBlocks, sizeof(BlockIndex) * numVisible),
                         "cudaMalloc(&d_gatheredBlocks, sizeof(BlockIndex) * numVisible)", at);
    Quor::CheckCudaError(gpu::Malloc(&d_blockMissing, sizeof(int32_t) * numVisible),
                         "cudaMalloc(&d_blockMissing, sizeof(int) * numVisible)", at);
    _blockCountCapacity = numVisible;
  }
  // Where device memory is host memory the gathering writes the host buffers (of the same size) itself.
  const bool direct = !QUOR_GPU_ON_CUDA();
  int32_t total = 0;
  if (numVisible > 0) {
    CountValidVoxels(params, sceneData, numVisible, d_blockCounts);
    _hostBlockCounts.resize(static_cast<size_t>(numVisible));
    Quor::CheckCudaError(
        gpu::Memcpy(_hostBlockCounts.data(), d_blockCounts, sizeof(int32_t) * numVisible,
                    gpu::MemcpyDeviceToHost),
        "cudaMemcpy(h_blockCounts, d_blockCounts, sizeof(int) * numVisible, cudaMemcpyDeviceToHost)", at);
    // Running sum in place: each count becomes the start of its block's range. Counts 3, 0, 5
    // become offsets 0, 3, 3 with total 8, so an empty block starts where the next one does.
    // UpdateProbabilityInMovedBlocks reads these host offsets again.
    for (int32_t& c : _hostBlockCounts) {
      const int32_t count = c;
      c = total;
      total += count;
    }
    // From here on d_blockCounts holds offsets in spite of its name, and the later write-back
    // passes it on as such.
    Quor::CheckCudaError(
        gpu::Memcpy(d_blockCounts, _hostBlockCounts.data(), sizeof(int32_t) * numVisible,
                    gpu::MemcpyHostToDevice),
        "cudaMemcpy(d_blockCounts, h_blockCounts, sizeof(int) * numVisible, cudaMemcpyHostToDevice)", at);
    if (total > 0) {
      GatherValidVoxels(params, sceneData, hashParams, numVisible, d_blockCounts, total,
                        _currBufferSizeInVoxels, direct ? hostUnary : d_unaryEnergy,
                        direct ? hostFeatures : d_pairwiseBilateral, d_validVoxelIndex);
      // The gathered blocks as they lie now, for a write-back after the volume has moved some.
      Quor::CheckCudaError(gpu::Memcpy(d_gatheredBlocks, sceneData.d_hashVisible,
                                       sizeof(BlockIndex) * numVisible, gpu::MemcpyDeviceToDevice),
                           "cudaMemcpy(d_gatheredBlocks, d_hashVisible, sizeof(BlockIndex) * numVisible, "
                           "cudaMemcpyDeviceToDevice)",
                           at);
      // Set together with the copied block list, so the list, the offsets and this number describe
      // the same gathering.
      _numGatheredBlocks = numVisible;
    }
  }
  Quor::CheckCudaError(gpu::Memcpy(d_numValidVoxel, &total, sizeof(int32_t), gpu::MemcpyHostToDevice),
                       "cudaMemcpy(d_numValidVoxel, &total, sizeof(int), cudaMemcpyHostToDevice)", at);
  // Keeps the uncapped total, which marks the end of the last block's range; only the copies and
  // the result are capped. With total 8 and room for 6, `n` is 6.
  _lastValidCount = total;
  const int32_t n = std::min(total, _currBufferSizeInVoxels);
  if (n > 0 && !direct) {
    Quor::CheckCudaError(
        gpu::Memcpy(hostUnary, d_unaryEnergy, sizeof(float) * n * _numClasses, gpu::MemcpyDeviceToHost),
        "cudaMemcpy(hostUnary, d_unaryEnergy, sizeof(float) * n * _numClasses, "
        "cudaMemcpyDeviceToHost)",
        at);
    Quor::CheckCudaError(
        gpu::Memcpy(hostFeatures, d_pairwiseBilateral, sizeof(float) * n * _numBilateralFeature,
                    gpu::MemcpyDeviceToHost),
        "cudaMemcpy(hostFeatures, d_pairwiseBilateral, sizeof(float) * n * _numBilateralFeature, "
        "cudaMemcpyDeviceToHost)",
        at);
  }
  numValid = n;
}

// Both arrays are indexed like d_validVoxelIndex: entry k is the decision for the k-th gathered
// voxel. The caller must have limited `n` to the buffer size.
void DenseCRF_CUDA::_UploadDecisions(int32_t n, const float* hostProbability, const uint8_t* hostLabel,
                                     const std::string& at)
{
  Quor::CheckCudaError(
      gpu::Memcpy(d_probability, hostProbability, sizeof(float) * n, gpu::MemcpyHostToDevice),
      "cudaMemcpy(d_probability, hostProbability, sizeof(float) * n, cudaMemcpyHostToDevice)", at);
  Quor::CheckCudaError(gpu::Memcpy(d_label, hostLabel, sizeof(uint8_t) * n, gpu::MemcpyHostToDevice),
                       "cudaMemcpy(d_label, hostLabel, sizeof(uchar) * n, cudaMemcpyHostToDevice)", at);
}

// Direct write-back for blocks that have not moved since CalcEnergyTerm; otherwise use
// UpdateProbabilityInMovedBlocks.
void DenseCRF_CUDA::UpdateProbability(const SceneData& sceneData, int32_t n, const float* hostProbability,
                                      const uint8_t* hostLabel)
{
  n = std::min(n, _currBufferSizeInVoxels);
  if (n <= 0) return;
  _UploadDecisions(n, hostProbability, hostLabel, At("DenseCRF_CUDA::UpdateProbability", __LINE__));
  WriteLabels(sceneData, n, d_validVoxelIndex, d_probability, d_label);
}

// Writes what it can on the device and reports the rest: each entry of `unplaced` gives a block's
// position and its range of gathered voxels, for the caller to label in stored blocks.
// `localVoxel` is filled only when `unplaced` ends up non-empty, and only the ranges listed there
// hold indices relative to their block.
void DenseCRF_CUDA::UpdateProbabilityInMovedBlocks(const SceneData& sceneData, const HashParams& hashParams,
                                                   int32_t n, const float* hostProbability,
                                                   const uint8_t* hostLabel,
                                                   std::vector<UnplacedBlock>& unplaced,
                                                   std::vector<int32_t>& localVoxel)
{
  unplaced.clear();
  // Also limited by the last gathering's total, beyond which d_validVoxelIndex has no entries from
  // it.
  n = std::min({n, _currBufferSizeInVoxels, _lastValidCount});
  if (n <= 0 || _numGatheredBlocks <= 0) return;
  const std::string at = At("DenseCRF_CUDA::UpdateProbabilityInMovedBlocks", __LINE__);
  _UploadDecisions(n, hostProbability, hostLabel, at);
  const int32_t blocks = _numGatheredBlocks;
  WriteLabelsToBlocks(sceneData, hashParams, blocks, d_gatheredBlocks, d_blockCounts, _lastValidCount, n,
                      d_validVoxelIndex, d_probability, d_label, d_blockMissing);
  std::vector<int32_t> missing(static_cast<size_t>(blocks));
  Quor::CheckCudaError(
      gpu::Memcpy(missing.data(), d_blockMissing, sizeof(int32_t) * blocks, gpu::MemcpyDeviceToHost),
      "cudaMemcpy(h_blockMissing, d_blockMissing, sizeof(int) * numBlocks, "
      "cudaMemcpyDeviceToHost)",
      at);
  std::vector<BlockIndex> entries;
  for (int32_t b = 0; b < blocks; ++b) {
    if (missing[static_cast<size_t>(b)] == 0) continue;
    if (entries.empty()) {
      // Blocks streamed out since the gathering: the lists come to the host once.
      entries.resize(static_cast<size_t>(blocks));
      Quor::CheckCudaError(
          gpu::Memcpy(entries.data(), d_gatheredBlocks, sizeof(BlockIndex) * blocks, gpu::MemcpyDeviceToHost),
          "cudaMemcpy(h_gatheredBlocks, d_gatheredBlocks, sizeof(BlockIndex) * numBlocks, "
          "cudaMemcpyDeviceToHost)",
          at);
      // Copied whole, so that `localVoxel` has the same subscripts as the host labels and
      // probabilities.
      localVoxel.resize(static_cast<size_t>(n));
      Quor::CheckCudaError(
          gpu::Memcpy(localVoxel.data(), d_validVoxelIndex, sizeof(int32_t) * n, gpu::MemcpyDeviceToHost),
          "cudaMemcpy(h_validVoxelIndex, d_validVoxelIndex, sizeof(int) * n, cudaMemcpyDeviceToHost)", at);
    }
    const BlockIndex& e = entries[static_cast<size_t>(b)];
    const int32_t begin = _hostBlockCounts[static_cast<size_t>(b)];
    // A block ends where the next one starts, the last one at the total, and none goes past `n`.
    // With offsets 0, 3, 3, total 8 and `n` 6, block 2 covers 3 to 6. A block lying wholly past
    // `n` gets an end at or before its begin, so loops over it do nothing.
    const int32_t end =
        std::min(b + 1 < blocks ? _hostBlockCounts[static_cast<size_t>(b) + 1] : _lastValidCount, n);
    // Turns volume-wide indices into positions within the block, using where the block lay at
    // gathering: index 1030 with firstVoxel 1024 becomes 6.
    for (int32_t k = begin; k < end; ++k) localVoxel[static_cast<size_t>(k)] -= e.firstVoxel;
    unplaced.push_back(UnplacedBlock{e.blockPos, begin, end});
  }
}

// ---------------------------------------------------------------------------------------------------
// Refiner

DenseCRFRefiner::DenseCRFRefiner(const DenseCRFParams& params, const HashParams& volume) : _params(params)
{
  // Without matching resolutions the constructor stops before creating _crfCuda, and Gather then
  // declines every call.
  if (!(volume.m_colorVoxelSize == volume.m_voxelSize)) {
    DefaultHandler()->Info(0, "Geometry/color must be of same resolution! DenseCRF will not run", 1);
    return;
  }
  // Room for a thousandth of the volume's voxels, at 512 per block: 100000 blocks have 51200000
  // voxels and give 51200.
  _bufferSize = static_cast<int32_t>(static_cast<float>(volume.m_numSDFBlocks * 512u) * 0.001f);
  // Upper limit for _GrowBuffers; a growth factor of 1 or less means the buffers never grow.
  _bufferCap = static_cast<int32_t>(static_cast<float>(_bufferSize) * params.bufferSizeMaxGrowth);
  // DecideLabels requires a probability strictly above this; otherwise the voxel gets label 0 and
  // probability 0.
  _minProbability = 0.06666667f;
  _AllocBuffers(_bufferSize);
  _crfCuda = new DenseCRF_CUDA(_bufferSize, _numClasses, _numFeatures);
  _workspace = std::make_unique<DenseCRF::Workspace>();
}

DenseCRFRefiner::~DenseCRFRefiner()
{
  _FreeBuffers();
  delete _crfCuda;
}

// Counts calls of Gather, including those that the trigger interval skipped.
uint64_t DenseCRFRefiner::CallCount() const { return _calls.load(); }

void DenseCRFRefiner::_AllocBuffers(int32_t voxels)
{
  const size_t n = static_cast<size_t>(std::max(voxels, 0));
  _hostFeatures.assign(n * _numFeatures, 0.0f);
  _hostUnary.assign(n * _numClasses, 0.0f);
  _hostProbability.assign(n, 0.0f);
  _hostLabel.assign(n, 0);
}

void DenseCRFRefiner::_FreeBuffers()
{
  _hostFeatures = {};
  _hostUnary = {};
  _hostProbability = {};
  _hostLabel = {};
}

// Prepares room for the next refinement once this one filled at least 80% of the buffers. It
// discards the host and device contents, so it must come after the write-back.
void DenseCRFRefiner::_GrowBuffers(int32_t n)
{
  if (_crfCuda == nullptr) return;
  if (!(static_cast<double>(n) >= 0.8 * static_cast<double>(_bufferSize))) return;
  // Grows by a fifth up to the cap: 1000 becomes 1200, or 1100 if that is the cap.
  const int32_t grown = std::min(static_cast<int32_t>(static_cast<double>(_bufferSize) * 1.2), _bufferCap);
  // Reached at the cap, and also when a fifth of a tiny buffer is less than one voxel: 4 gives
  // 4.8, cut to 4.
  if (grown <= _bufferSize) {
    DefaultHandler()->Info(0, "[DenseCRF] CRF buffer maximum cap reached", 1);
    return;
  }
  // The size recorded is always the size allocated: the last step up to the cap allocates the cap.
  _FreeBuffers();
  _AllocBuffers(grown);
  _crfCuda->Resize(grown);
  _bufferSize = grown;
  DefaultHandler()->Info(0, "[DenseCRF] CRF buffer resized", 1);
}

// Returns true only when a gathering took place, even one that found no voxels; the caller should
// then go on to Finish. Every call first drops the state of an unfinished refinement, including a
// call that is skipped.
bool DenseCRFRefiner::Gather(const SceneData& sceneData, const HashParams& hashParams)
{
  _gathered = _inferred = false;
  const uint64_t call = _calls.fetch_add(1);
  // The first call runs, then every interval-th: with 3, calls 0, 3 and 6. Values below 1 count as
  // 1, which also keeps the remainder below from dividing by zero.
  const uint64_t interval = static_cast<uint64_t>(std::max(_params.triggerInterval, 1));
  if (call % interval > 0 || _crfCuda == nullptr) return false;

  int32_t n = 0;
  _crfCuda->CalcEnergyTerm(_params, sceneData, hashParams, _hostUnary.data(), _hostFeatures.data(), n);
  DefaultHandler()->Info(0, "[DenseCRF] Valid Voxel Nums: " + std::to_string(n), 1);
  _gatheredAt = std::chrono::steady_clock::now();
  _gatheredCount = n;
  _gathered = true;
  return true;
}

// Uses only host buffers and the workspace, not the volume. It runs at most once per gathering;
// further calls return at once.
void DenseCRFRefiner::Infer()
{
  if (!_gathered || _inferred) return;
  const int32_t n = _gatheredCount;
  // Without valid voxels there is nothing to infer and nothing to write back.
  if (n > 0) {
    // The model keeps a pointer to the host energies rather than a copy, so these must not be
    // reallocated while it exists. It borrows other workspace arrays than the potential's lattice
    // does, so both can share one workspace, and both hand them back at the end of this block.
    DenseCRF::DenseCRF3D crf(n, _numClasses, _hostUnary.data(), _params.spatialStdDev, _params.colorStdDev,
                             _params.normalStdDev, _workspace.get());
    // The model takes ownership of the potential and deletes it.
    crf.AddPairwisePotential(new DenseCRF::PottsPotential(
        _hostFeatures.data(), n, _params.pairwiseBilateralWeight, DenseCRF::kLatticeDim, _workspace.get()));
    // Start sets the first distribution from the energies alone, which the iterations read; with
    // numIter 0 the labels follow from that.
    crf.Start();
    for (int i = 0; i < _params.numIter; ++i) crf.RunIteration(_params.inferenceRelax);
    DenseCRF::DecideLabels(crf.Distribution(), n, _numClasses, _minProbability, _hostProbability.data(),
                           _hostLabel.data());
  }
  _inferred = true;
}

// Write-back for a volume that may have moved or streamed out blocks since Gather. It leaves the
// refinement open, so Finish must still follow.
void DenseCRFRefiner::WriteBack(SceneVolumeManager& volume)
{
  if (!_gathered) return;
  // Does the inference now if the caller has not run it yet, so the decisions are there before
  // they are uploaded.
  Infer();
  const int32_t n = _gatheredCount;
  if (n > 0) {
    std::vector<DenseCRF_CUDA::UnplacedBlock> unplaced;
    std::vector<int32_t> local;
    _crfCuda->UpdateProbabilityInMovedBlocks(volume.GetSceneData(), volume, n, _hostProbability.data(),
                                             _hostLabel.data(), unplaced, local);
    if (!unplaced.empty()) {
      // Built in the order of `unplaced`, so that the callback's index finds the matching voxel
      // range.
      std::vector<int3> positions;
      positions.reserve(unplaced.size());
      for (const DenseCRF_CUDA::UnplacedBlock& b : unplaced) positions.push_back(b.blockPos);
      volume.ForStoredBlocks(positions, [&](size_t i, Voxel_sdf32* voxels) {
        const DenseCRF_CUDA::UnplacedBlock& b = unplaced[i];
        for (int32_t k = b.begin; k < b.end; ++k) {
          // `k` selects the decision and `local[k]` the voxel within the stored block. Undecided
          // voxels are written too, with label 0 and confidence 0.
          Voxel_sdf32& v = voxels[local[static_cast<size_t>(k)]];
          v.label = _hostLabel[static_cast<size_t>(k)];
          v.labelConfidence = _hostProbability[static_cast<size_t>(k)];
        }
      });
    }
  }
}

// Closes the refinement whether or not anything was written. Clearing the flags before the buffers
// may be replaced keeps a later Infer or WriteBack from using the new, empty contents.
void DenseCRFRefiner::Finish()
{
  if (!_gathered) return;
  const int32_t n = _gatheredCount;
  _gathered = _inferred = false;
  _lastRefined = n;
  // Counted from the end of the gathering, so it covers inference, write-back and any wait between
  // the steps.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - _gatheredAt).count();
  DefaultHandler()->Info(0, "[DenseCRF] TOTAL CRF UPDATE TIME: " + std::to_string(ms) + "ms", 1);
  _GrowBuffers(n);
}

// Runs all steps in one go on the scene data it gathered from, which is why the recorded voxel
// indices can be written to directly. Returns false when Gather declined.
bool DenseCRFRefiner::Refine(const SceneData& sceneData, const HashParams& hashParams)
{
  if (!Gather(sceneData, hashParams)) return false;
  Infer();
  if (_gatheredCount > 0)
    _crfCuda->UpdateProbability(sceneData, _gatheredCount, _hostProbability.data(), _hostLabel.data());
  Finish();
  return true;
}
