// Test support: analytic shapes written into the fusion volume itself (SceneVolumeManager's hash and
// pools), block by block through the hash's own insertion.
#pragma once

#include <functional>

#include "SceneVolumeManager.h"
#include "SurfaceTestVolumes.h"
#include "VoxelHashDevice.h"

namespace surfacetest {

// Writes the truncated distance of the shape (sampled at the volume's voxel size) into the volume: blocks
// near the surface are created by the hash's find-or-create (one pass per bucket lock), their voxels observed
// within the truncation band. With `only`, just the blocks it accepts are written (a scene can then be stored
// in parts, each streamed out before the next, when the device pool cannot hold all of it).
inline void WriteShape(SceneVolumeManager& v, const TestVolume& shape,
                       const std::function<bool(int3)>& only = nullptr)
{
  SceneData& s = v.GetSceneData();
  for (const int4& b : shape.list) {
    const int3 pos = make_int3(b.x, b.y, b.z);
    if (only && !only(pos)) continue;
    while (VoxelHash::FindEntry(v, s.d_hash, pos) < 0) {
      UnlockBucketMutexCUDA(s, v);
      (void)VoxelHash::AllocHashData(v, s, pos);
    }
    const BlockIndex e = s.d_hash[VoxelHash::FindEntry(v, s.d_hash, pos)];
    for (int i = 0; i < 512; ++i) {
      const Voxel_sdf32& src = shape.sdfVoxels[static_cast<size_t>(b.w) + i];
      Voxel_sdf32& dst = s.d_SDFBlocks[e.firstVoxel + i];
      dst.sdf = src.sdf;
      dst.weight = src.weight;
      if (s.d_colorBlocks == nullptr) continue;
      const Voxel_color& c = shape.colors[static_cast<size_t>(b.w) + i];
      s.d_colorBlocks[e.firstVoxel + i] = Voxel_color{c.r, c.g, c.b, c.weight};
    }
  }
  UnlockBucketMutexCUDA(s, v);
}

inline void WriteShape(SceneVolumeManager& v, const Sdf& sdf, int3 lo, int3 hi, float truncation)
{
  WriteShape(v, TestVolume(sdf, lo, hi, v.m_voxelSize, truncation));
}

}  // namespace surfacetest
