#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "ReconEvents.h"
#include "SurfaceTestVolumes.h"

namespace {

// A test volume written into a spatial hash: two entries per bucket on the usual block hash, linear
// probing beyond, blocks taken from the pool in a shuffled order (as a free-block stack hands them out),
// free entries marked -2; the occupied list names the used entries in table order.
struct HashedVolume {
  std::vector<BlockIndex> table;
  std::vector<uint32_t> occupied;
  std::vector<Voxel_sdf32> sdf;
  std::vector<Voxel_color> color;
  McHashVolume hash;

  HashedVolume(const surfacetest::TestVolume& src, uint32_t buckets, uint32_t poolBlocks)
  {
    table.assign(2 * size_t(buckets), BlockIndex{make_int3(0, 0, 0), -2, 0, 0});
    sdf.assign(size_t(poolBlocks) * 512, Voxel_sdf32{32767, 0, 0, 0.0f});
    color.assign(size_t(poolBlocks) * 512, Voxel_color{0, 0, 0, 0});
    uint32_t next = 0;
    for (const int4& b : src.list) {
      const uint32_t h = VoxelHash::HashBucket(buckets, make_int3(b.x, b.y, b.z));
      uint32_t e = 2 * h;
      while (table[e].firstVoxel != -2) e = (e + 1) % table.size();
      const uint32_t block = (next * 7919u) % poolBlocks;  // poolBlocks prime to 7919
      ++next;
      table[e] = BlockIndex{make_int3(b.x, b.y, b.z), int32_t(block * 512), 0, 0};
      std::copy(src.sdfVoxels.begin() + b.w, src.sdfVoxels.begin() + b.w + 512, sdf.begin() + block * 512);
      std::copy(src.colors.begin() + b.w, src.colors.begin() + b.w + 512, color.begin() + block * 512);
    }
    for (uint32_t e = 0; e < table.size(); ++e)
      if (table[e].firstVoxel >= 0) occupied.push_back(e);
    hash.d_hash = table.data();
    hash.d_occupiedBlocks = occupied.data();
    hash.numOccupiedBlocks = static_cast<uint32_t>(occupied.size());
    hash.d_sdf = sdf.data();
    hash.d_color = color.data();
    hash.numSDFBlocks = poolBlocks;
    hash.validWeight = src.volume.validWeight;
  }
};

class HashExtractionTest : public surfacetest::StatusEventTest {};

TEST_F(HashExtractionTest, ShapesInTheHashMeshAsInTheBlockPool)
{
  const surfacetest::Sdf shapes[] = {
      surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f),
      surfacetest::Box(make_float3(0.004f, 0.017f, -0.011f), make_float3(0.203f, 0.152f, 0.247f)),
      surfacetest::Union(surfacetest::Sphere(make_float3(-0.2f, 0.003f, 0.001f), 0.2f),
                         surfacetest::Sphere(make_float3(0.2f, 0.003f, 0.001f), 0.2f))};
  for (const auto& sdf : shapes) {
    surfacetest::TestVolume blocks(sdf, make_int3(-6, -6, -6), make_int3(5, 5, 5));
    HashedVolume hashed(blocks, 5003, 2003);
    const MarchingCubesParams params = surfacetest::McParams();
    CUDAMarchingCubesHashSDF reference(params);
    reference.ExtractIsoSurface(blocks.volume, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
    std::vector<uint32_t> firstColors;
    for (int threads : {1, 8}) {
      const int previous = omp_get_max_threads();
      omp_set_num_threads(threads);
      CUDAMarchingCubesHashSDF mc(params);
      // The box flag with both corners at zero still meshes everything.
      mc.ExtractIsoSurface(hashed.hash, make_float3(0, 0, 0), make_float3(0, 0, 0), true);
      omp_set_num_threads(previous);
      ASSERT_GT(mc.m_exporter.GetNumIndices(), 300u);
      EXPECT_EQ(surfacetest::OpenEdges(mc.m_exporter.GetIndicesPtr(), mc.m_exporter.GetNumIndices()), 0u)
          << threads;
      EXPECT_EQ(surfacetest::TriangleKeys(mc.m_exporter), surfacetest::TriangleKeys(reference.m_exporter))
          << threads;
      ASSERT_EQ(mc.m_exporter.GetNumColors(), mc.m_exporter.GetNumPositions());
      // Colours follow the voxels into the shuffled pool: each vertex's colour is that of its position.
      for (unsigned v = 0; v < mc.m_exporter.GetNumPositions(); v += 97) {
        const float3 p = mc.m_exporter.GetPositionsPtr()[v];
        const uint32_t c = mc.m_exporter.GetColorsPtr()[v];
        EXPECT_NEAR(float(c & 0xff), float(surfacetest::ColorAt(p).r), 2.5f);
        EXPECT_NEAR(float((c >> 16) & 0xff), float(surfacetest::ColorAt(p).b), 2.5f);
      }
    }
  }
}

}  // namespace
