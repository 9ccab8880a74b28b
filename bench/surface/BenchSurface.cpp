// Runs our marching cubes (and optionally the whole textured export) on a block volume dumped by
// fuse_and_compare.py, timing each extraction on the path an export takes: the mesh into the exporter.
//
//   bench_surface <blocks.bin> [--repeat N] [--weight W] [--ply out] [--textured out/room]
//
// blocks.bin: "QMCB", uint32 block count, float voxel size, float truncation, then per block three int32
// block coordinates, then per voxel (x fastest within the block) float distance (truncation units),
// float weight, three bytes of colour.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "GlobalAppState.h"
#include "quorcore/EventHandler.h"

namespace {

struct Volume {
  std::vector<McSdfVoxel> sdf;
  std::vector<McColorVoxel> color;
  std::vector<int4> blocks;
  float voxelSize = 0.01f;
};

bool Load(const std::string& path, float minWeight, Volume& v)
{
  std::ifstream in(path, std::ios::binary);
  char magic[4];
  uint32_t n = 0;
  float trunc = 0.0f;
  in.read(magic, 4);
  in.read(reinterpret_cast<char*>(&n), 4);
  in.read(reinterpret_cast<char*>(&v.voxelSize), 4);
  in.read(reinterpret_cast<char*>(&trunc), 4);
  if (!in || std::memcmp(magic, "QMCB", 4) != 0) return false;
  std::vector<int32_t> coords(3 * size_t(n));
  in.read(reinterpret_cast<char*>(coords.data()), coords.size() * 4);
  std::vector<float> tsdf(size_t(n) * 512), weight(size_t(n) * 512);
  std::vector<uint8_t> rgb(size_t(n) * 512 * 3);
  in.read(reinterpret_cast<char*>(tsdf.data()), tsdf.size() * 4);
  in.read(reinterpret_cast<char*>(weight.data()), weight.size() * 4);
  in.read(reinterpret_cast<char*>(rgb.data()), rgb.size());
  if (!in) return false;
  v.blocks.resize(n);
  v.sdf.resize(size_t(n) * 512);
  v.color.resize(size_t(n) * 512);
  for (uint32_t b = 0; b < n; ++b)
    v.blocks[b] = make_int4(coords[3 * b], coords[3 * b + 1], coords[3 * b + 2], int(b * 512));
  for (size_t i = 0; i < v.sdf.size(); ++i) {
    const float d = std::fmax(-1.0f, std::fmin(1.0f, tsdf[i] * trunc));
    v.sdf[i] = McSdfVoxel{
        static_cast<int16_t>(std::lround(d * 32767.0f)),
        static_cast<uint8_t>(weight[i] >= minWeight ? std::fmin(255.0f, std::fmax(1.0f, weight[i])) : 0), 0,
        0.0f};
    v.color[i] = McColorVoxel{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 1};
  }
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_surface blocks.bin [--repeat N] [--weight W] [--ply out] [--textured out]\n");
    return 2;
  }
  int repeat = 3;
  float minWeight = 3.0f;
  std::string ply, textured;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--repeat") repeat = std::atoi(argv[i + 1]);
    if (a == "--weight") minWeight = static_cast<float>(std::atof(argv[i + 1]));
    if (a == "--ply") ply = argv[i + 1];
    if (a == "--textured") textured = argv[i + 1];
  }
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  Volume v;
  if (!Load(argv[1], minWeight, v)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  McVertexCacheStore cache;
  McBlockVolume vol;
  vol.d_sdf = v.sdf.data();
  vol.d_color = v.color.data();
  vol.d_blocks = v.blocks.data();
  vol.numBlocks = static_cast<uint32_t>(v.blocks.size());
  vol.numVoxels = vol.numBlocks * 512;
  vol.voxelSize = v.voxelSize;
  vol.cache = &cache;
  Quor::GlobalAppState::GetInstance().s_SDFVoxelSize = v.voxelSize;
  CUDAMarchingCubesHashSDF mc(CUDAMarchingCubesHashSDF::ParamsFromSettings());
  using Clock = std::chrono::steady_clock;
  // One untimed extraction first: an engine's extractor keeps its buffers between exports, so the
  // first touch of their pages is not part of an extraction.
  mc.ExtractIsoSurface(vol, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
  for (int r = 0; r < repeat; ++r) {
    mc.ResetForExport();
    mc.SetExportPath(ply.empty() ? "unused" : ply);
    const auto t0 = Clock::now();
    mc.ExtractIsoSurface(vol, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("ours_ms %.2f vertices %u triangles %u blocks %u\n", ms, mc.m_exporter.GetNumPositions(),
                mc.m_exporter.GetNumIndices() / 3, vol.numBlocks);
  }
  if (!ply.empty()) mc.SaveMesh();
  if (!textured.empty()) {
    mc.ResetForExport();
    mc.SetExportPath(textured);
    mc.m_textured = true;
    mc.m_saveAsObj = true;
    const auto t0 = Clock::now();
    mc.ExtractIsoSurface(vol, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
    mc.TexturingAndMergeGeo();
    mc.SaveMesh();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf(
        "textured_export_s %.3f groups %d (extraction %.3f, retrieval %.3f of which grouping %.3f, "
        "unwrapping %.3f; packing and atlases %.3f; file %.3f)\n",
        s, mc.m_numGroupsTotal, mc.m_timerExtraction.GetElapsedSeconds(),
        mc.m_timerOutputBuffer.GetElapsedSeconds(), mc.m_timerGrouping.GetElapsedSeconds(),
        mc.m_timerUnwrapping.GetElapsedSeconds(), mc.m_timerPacking.GetElapsedSeconds(),
        mc.m_timerFileIO.GetElapsedSeconds());
  }
  cache.Free();
  return 0;
}
