// The kernels' portable forms that the CPU backend replaces with faster equivalents, reachable for the
// tests that hold the two equal.
#pragma once

#include "CUDARayCastSDF.h"
#include "VoxelHashData.h"
#include "quorgpu/Texture.h"
#include "quorrecon/DataProcessUtil.h"

// One allocation pass with one thread per pixel, as the CUDA backend runs it.
void AllocateVoxelBlocksPerPixelCUDA(const SceneData& sceneData, Quor::gpu::Texture2D<float> depth,
                                     const float4* mask, const CudaCameraParams& camera,
                                     const uint32_t* chunkBits, const BoundaryParams& boundary);
// The fusion with one 256-thread block per visible entry, as the CUDA backend runs it.
void UpdateVoxelsBlockKernelCUDA(const SceneData& sceneData, const HashParams& params,
                                 Quor::gpu::Texture2D<float> depth, Quor::gpu::Texture2D<float4> color);
// A rendering with one ray per thread and the tile bounds taken box by box with atomics, as the CUDA
// backend renders (the CPU casts a tile's rays side by side and folds the boxes run by run).
void RenderPerPixelCUDA(CUDARayCastSDF& caster, const SceneData& sceneData, const HashParams& hashParams,
                        const Quor::Matrix4x4& pose);
