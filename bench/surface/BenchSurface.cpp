// Runs our marching cubes (and optionally the whole textured export) on a block volume dumped by
// fuse_and_compare.py, timing each extraction on the path an export takes: the mesh into the exporter.
//
//   bench_surface <blocks.bin> [--repeat N] [--weight W] [--ply out] [--textured out/room]
//   bench_surface --fuse <livingroom1 folder> [--frames N] [--intrinsics "f cx cy"] [--repeat N] [--ply out]
//                 [--textured out/room]
//
// With --fuse the frames are fused by our own volume (640 x 480, by default at 525 px with the centre at
// 319.5, 239.5; 1 cm voxels; the reference trajectory; the settings' fusion parameters) and marching
// cubes reads that volume's hash directly. Colour files are .jpg, or .png where no .jpg is found.
//
// blocks.bin: "QMCB", uint32 block count, float voxel size, float truncation, then per block three int32
// block coordinates, then per voxel (x fastest within the block) float distance (truncation units),
// float weight, three bytes of colour.
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "FrameFuser.h"
#include "GlobalAppState.h"
#include "SceneVolumeManager.h"
#include "SettingsRecords.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Buffer.h"

namespace {

struct Volume {
  std::vector<Voxel_sdf32> sdf;
  std::vector<Voxel_color> color;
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
    v.sdf[i] = Voxel_sdf32{
        static_cast<int16_t>(std::lround(d * 32767.0f)),
        static_cast<uint8_t>(weight[i] >= minWeight ? std::fmin(255.0f, std::fmax(1.0f, weight[i])) : 0), 0,
        0.0f};
    v.color[i] = Voxel_color{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 1};
  }
  return true;
}

// Fuses the first `frames` frames of a livingroom1-style folder (depth/NNNNN.png in millimetres,
// color/NNNNN.jpg, reference-trajectory.log with camera-to-world poses, y down) into the volume.
int FuseFolder(const std::string& folder, int frames, float f, float cx, float cy, SceneVolumeManager& v)
{
  std::ifstream log(folder + "/reference-trajectory.log");
  FrameFuser fuser(f, cx, cy);
  int n = 0;
  for (int a, b, c; n < frames && (log >> a >> b >> c); ++n) {
    float m[16];
    for (int i = 0; i < 16; ++i) log >> m[i];
    for (int r = 0; r < 4; ++r) m[4 * r + 1] = -m[4 * r + 1];  // our camera has y up
    char name[32];
    std::snprintf(name, sizeof(name), "%05d", n);
    cv::Mat bgr = cv::imread(folder + "/color/" + name + ".jpg", cv::IMREAD_COLOR);
    if (bgr.empty()) bgr = cv::imread(folder + "/color/" + name + ".png", cv::IMREAD_COLOR);
    if (!fuser.Fuse(v, cv::imread(folder + "/depth/" + name + ".png", cv::IMREAD_ANYDEPTH), bgr, m, n)) break;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: bench_surface blocks.bin [--repeat N] [--weight W] [--ply out] [--textured out]\n"
        "       bench_surface --fuse folder [--frames N] [--intrinsics \"f cx cy\"] [--textured out]\n"
        "                     [--texturing device|host|both]\n");
    return 2;
  }
  int repeat = 3;
  float minWeight = 3.0f;
  std::string ply, textured, texturing = "device";
  const int firstOption = std::string(argv[1]) == "--fuse" ? 3 : 2;
  for (int i = firstOption; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--repeat") repeat = std::atoi(argv[i + 1]);
    if (a == "--weight") minWeight = static_cast<float>(std::atof(argv[i + 1]));
    if (a == "--ply") ply = argv[i + 1];
    if (a == "--textured") textured = argv[i + 1];
    if (a == "--texturing") texturing = argv[i + 1];
  }
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  if (std::string(argv[1]) == "--fuse" && argc >= 3) {
    int frames = 211;
    float f = 525.0f, cx = 319.5f, cy = 239.5f;
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::string(argv[i]) == "--frames") frames = std::atoi(argv[i + 1]);
      if (std::string(argv[i]) == "--intrinsics" && std::sscanf(argv[i + 1], "%f %f %f", &f, &cx, &cy) != 3) {
        std::fprintf(stderr, "--intrinsics takes \"f cx cy\"\n");
        return 2;
      }
    }
    Quor::GlobalAppState& g = Quor::GlobalAppState::GetInstance();
    g.s_SDFVoxelSize = 0.01f;
    const std::unique_ptr<SceneVolumeManager> owned = Quor::MakeSceneVolume(g);
    SceneVolumeManager& volume = *owned;
    using Clock = std::chrono::steady_clock;
    const auto f0 = Clock::now();
    const int fused = FuseFolder(argv[2], frames, f, cx, cy, volume);
    std::printf("fused %d frames in %.2f s\n", fused,
                std::chrono::duration<double>(Clock::now() - f0).count());
    OccupiedBlocksData occupied;
    occupied.Allocate(static_cast<int32_t>(volume.m_hashNumBuckets));
    CUDAMarchingCubesHashSDF mc(Quor::MarchingCubesParamsFromSettings(g));
    mc.m_options = Quor::SurfaceExportOptionsFromSettings(g);
    const float3 zero = make_float3(0, 0, 0);
    mc.ExtractIsoSurface(volume.GetSceneData(), occupied, volume, zero, zero, false);
    for (int r = 0; r < repeat; ++r) {
      mc.ResetForExport();
      mc.SetExportPath(ply.empty() ? "unused" : ply);
      const auto t0 = Clock::now();
      mc.ExtractIsoSurface(volume.GetSceneData(), occupied, volume, zero, zero, false);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::printf("ours_ms %.2f vertices %u triangles %u blocks %u\n", ms, mc.m_exporter.GetNumPositions(),
                  mc.m_exporter.GetNumIndices() / 3, occupied.GetNumOccupiedBlocks());
    }
    if (!ply.empty()) mc.SaveMesh();
    // "both": device and host texturing interleaved, twice each, on the same volume (the files of the
    // last export stay).
    std::vector<bool> onDevice = {texturing != "host"};
    if (texturing == "both") onDevice = {true, false, true, false};
    for (size_t run = 0; !textured.empty() && run < onDevice.size(); ++run) {
      g.s_extractionOnGPU = onDevice[run];
      mc.ResetForExport();
      mc.SetExportPath(textured);
      mc.m_textured = mc.m_saveAsObj = true;
      mc.m_numGroupsTotal = 0;
      const double in0 = volume.GetIncomingTimer().GetElapsedSeconds(),
                   out0 = volume.GetOutgoingTimer().GetElapsedSeconds();
      // The engine's export path: the scene streamed out and meshed in cubes of 4 m, then the blocks in
      // front of the camera restored.
      const auto t0 = Clock::now();
      mc.ExtractIsoSurfaceAllChunks(volume, occupied, make_float3(0, 0, 3), g.s_streamingRadius);
      const double chunks = std::chrono::duration<double>(Clock::now() - t0).count();
      mc.TexturingAndMergeGeo();
      mc.SaveMesh();
      std::printf(
          "textured_export_s %.3f groups %d texturing %s | chunk loop %.3f (streaming in %.3f out %.3f, "
          "extraction %.3f, grouping %.3f, unwrapping %.3f) packing and atlases %.3f file %.3f\n",
          std::chrono::duration<double>(Clock::now() - t0).count(), mc.m_numGroupsTotal,
          g.s_extractionOnGPU ? "device" : "host", chunks,
          volume.GetIncomingTimer().GetElapsedSeconds() - in0,
          volume.GetOutgoingTimer().GetElapsedSeconds() - out0, mc.m_timerExtraction.GetElapsedSeconds(),
          mc.m_timerGrouping.GetElapsedSeconds(), mc.m_timerUnwrapping.GetElapsedSeconds(),
          mc.m_timerPacking.GetElapsedSeconds(), mc.m_timerFileIO.GetElapsedSeconds());
    }
    occupied.Free();
    return 0;
  }
  Volume v;
  if (!Load(argv[1], minWeight, v)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  VertexCacheStore cache;
  McBlockVolume vol;
  vol.d_sdf = v.sdf.data();
  vol.d_color = v.color.data();
  vol.d_blocks = v.blocks.data();
  vol.numBlocks = static_cast<uint32_t>(v.blocks.size());
  vol.numVoxels = vol.numBlocks * 512;
  vol.voxelSize = v.voxelSize;
  vol.validWeight = 1;  // --weight has already left the lighter voxels at weight 0
  vol.cache = &cache;
  Quor::GlobalAppState& g = Quor::GlobalAppState::GetInstance();
  g.s_SDFVoxelSize = v.voxelSize;
  CUDAMarchingCubesHashSDF mc(Quor::MarchingCubesParamsFromSettings(g));
  mc.m_options = Quor::SurfaceExportOptionsFromSettings(g);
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
