// Dual marching cubes on the adaptive octree against plain marching cubes of the same volume: the room of
// the recording maker fused by our own volume from its ground-truth dataset, both extracted on the path
// an export takes (the mesh into the exporter), interleaved and repeated; then, per curvature threshold,
// the triangle counts and the distances of the vertices to the room (its walls and boxes, scene.json).
//
//   bench_dual_marching_cubes <recording>/groundtruth/dataset <recording>/groundtruth/scene.json
//                             [--frames N] [--repeat R] [--thresholds "0.3 0.05 1.0"] [--lowest size]
//                             [--finest size] [--mesh file.obj]
//
// --lowest sets the coarsest leaf size (s_lowestTreeNodeSize, 0.64 m by default), --finest the finest
// (s_finestTreeNodeSize, 0.04 m). Per threshold the cut cell edges are also broken down by the size of the
// coarser leaf at their ends: the distance of their vertices to the room, and what the same edges would
// give with the room's true signed distance at the leaf centres instead of the octree's values (which
// separates the error of the values from that of interpolating between far-apart centres). Triangles with
// an edge longer than 0.3 m are counted with the longest edge: cells of the coarsest leaves span 0.64 m,
// and their triangles are long only where they bridge leaves of unequal size or lie in empty space.
// --mesh writes the dual mesh of the first threshold as OBJ (the dataset's world) for
// adaptive_room.py, which measures it against the room's surface.
//
// Run it with OMP_NUM_THREADS=8. Times are medians, in milliseconds; the octree, dual-grid and extraction
// stages are the octree object's own timings of the same runs.
#include <json/json.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubes.h"
#include "FrameFuser.h"
#include "GlobalAppState.h"
#include "SceneVolumeManager.h"
#include "SettingsRecords.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Memory.h"

namespace {

struct Box {
  float lo[3], hi[3];
};

struct Room {
  Box walls;
  std::vector<Box> boxes;
};

bool LoadRoom(const std::string& path, Room& room)
{
  std::ifstream in(path);
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  if (!Json::parseFromStream(b, in, &v, &errors)) return false;
  auto read = [](const Json::Value& a, float* out) {
    for (int k = 0; k < 3; ++k) out[k] = a[k].asFloat();
  };
  read(v["room"]["min"], room.walls.lo);
  read(v["room"]["max"], room.walls.hi);
  for (const Json::Value& box : v["room"]["boxes"]) {
    Box q;
    read(box["min"], q.lo);
    read(box["max"], q.hi);
    room.boxes.push_back(q);
  }
  return true;
}

// Signed distance to an axis-aligned box, positive outside.
float BoxSignedDistance(const Box& b, const float* q)
{
  float out = 0.0f, in = -1e9f;
  for (int k = 0; k < 3; ++k) {
    const float e = std::max(b.lo[k] - q[k], q[k] - b.hi[k]);
    out += std::max(e, 0.0f) * std::max(e, 0.0f);
    in = std::max(in, e);
  }
  return std::sqrt(out) + std::min(in, 0.0f);
}

// Distance of a point of the dataset's world (the standing space with z negated) to the room's surfaces.
float RoomDistance(const Room& room, float3 p)
{
  const float q[3] = {p.x, p.y, -p.z};
  float d = 1e9f;
  for (int k = 0; k < 3; ++k)
    d = std::min(d, std::min(std::fabs(q[k] - room.walls.lo[k]), std::fabs(room.walls.hi[k] - q[k])));
  for (const Box& b : room.boxes) d = std::min(d, std::fabs(BoxSignedDistance(b, q)));
  return d;
}

// Signed distance to the room's surfaces, positive in the free space inside the room and outside the boxes
// (the sign of the fused volume).
float RoomSignedDistance(const Room& room, float3 p)
{
  const float q[3] = {p.x, p.y, -p.z};
  float d = 1e9f;
  for (int k = 0; k < 3; ++k) d = std::min(d, std::min(q[k] - room.walls.lo[k], room.walls.hi[k] - q[k]));
  for (const Box& b : room.boxes) d = std::min(d, BoxSignedDistance(b, q));
  return d;
}

// Zero crossing between two leaf centres as the extraction places it.
float3 Crossing(float3 p, float3 q, float a, float b)
{
  if (std::fabs(a) < 0.00001f) return p;
  if (std::fabs(b) < 0.00001f) return q;
  if (std::fabs(a - b) < 0.00001f) return p;
  const float t = a / (a - b);
  return make_float3(p.x + t * (q.x - p.x), p.y + t * (q.y - p.y), p.z + t * (q.z - p.z));
}

std::string Spread(std::vector<double> d)
{
  if (d.empty()) return "none";
  std::sort(d.begin(), d.end());
  char t[96];
  std::snprintf(t, sizeof(t), "%zu, median %.2f mm, 90th %.2f mm", d.size(), 1000 * d[d.size() / 2],
                1000 * d[std::min(d.size() - 1, d.size() * 9 / 10)]);
  return t;
}

// The cut edges of the last build's cells by the depth of their coarser leaf.
void Breakdown(CUDADualMarchingCubes& dmc, const Room& room)
{
  Octree& octree = dmc.GetGpuOctree();
  DualGrids& grids = dmc.GetDualGrids();
  std::vector<OctreeNode> nodes(octree.GetNumberOfNodes());
  std::vector<DualCell> cells(grids.GetNumberOfCells());
  (void)Quor::gpu::Memcpy(nodes.data(), octree._nodes, sizeof(OctreeNode) * nodes.size(),
                          Quor::gpu::MemcpyDeviceToHost);
  (void)Quor::gpu::Memcpy(cells.data(), grids._cells, sizeof(DualCell) * cells.size(),
                          Quor::gpu::MemcpyDeviceToHost);
  static const int kEdges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                    {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
  std::vector<double> ours[kMaxOctreeDepth], truth[kMaxOctreeDepth], allTruth;
  for (const DualCell& c : cells)
    for (const auto& e : kEdges) {
      const OctreeNode &a = nodes[c.n[e[0]]], &b = nodes[c.n[e[1]]];
      if (c.n[e[0]] == c.n[e[1]]) continue;
      const int d = std::min(a.depth, b.depth);
      if ((a.sdf < 0.0f) != (b.sdf < 0.0f))
        ours[d].push_back(RoomDistance(room, Crossing(a.center, b.center, a.sdf, b.sdf)));
      const float ta = RoomSignedDistance(room, a.center), tb = RoomSignedDistance(room, b.center);
      if ((ta < 0.0f) != (tb < 0.0f)) {
        truth[d].push_back(RoomDistance(room, Crossing(a.center, b.center, ta, tb)));
        allTruth.push_back(truth[d].back());
      }
    }
  for (int d = 0; d < kMaxOctreeDepth; ++d) {
    if (ours[d].empty() && truth[d].empty()) continue;
    std::printf("    coarser leaf %.2f m: cut edges %s; with the true distance at the centres %s\n",
                octree._staticInfo[d].size, Spread(ours[d]).c_str(), Spread(truth[d]).c_str());
  }
  std::printf("    all cut edges with the true distance at the centres: %s\n", Spread(allTruth).c_str());
}

int Fuse(const std::string& folder, int frames, SceneVolumeManager& v)
{
  FrameFuser fuser(525.0f, 320.0f, 240.0f);
  int n = 0;
  for (; n < frames; ++n) {
    char name[64];
    std::snprintf(name, sizeof(name), "/frame-%06d", n);
    std::ifstream pose(folder + name + ".pose.txt");
    float m[16];
    for (float& x : m) pose >> x;
    if (!pose) break;
    if (!fuser.Fuse(v, cv::imread(folder + name + ".depth.png", cv::IMREAD_ANYDEPTH),
                    cv::imread(folder + name + ".color.png", cv::IMREAD_COLOR), m, n))
      break;
  }
  return n;
}

double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Figures {
  uint32_t triangles = 0;
  double median = 0.0, p90 = 0.0;
  double within2mm = 0.0, within1cm = 0.0, beyond5cm = 0.0;  // shares of the vertices
  uint32_t longTriangles = 0;                                // with an edge longer than 0.3 m
  double longestEdge = 0.0;
};

Figures Measure(ModelExporter& e, const Room& room)
{
  Figures f;
  f.triangles = e.GetNumIndices() / 3;
  std::vector<double> d;
  const float3* p = e.GetPositionsPtr();
  for (uint32_t i = 0; i < e.GetNumPositions(); ++i) d.push_back(RoomDistance(room, p[i]));
  const uint32_t* idx = e.GetIndicesPtr();
  for (uint32_t t = 0; t + 2 < e.GetNumIndices(); t += 3) {
    double longest = 0.0;
    for (int k = 0; k < 3; ++k) {
      const float3 a = p[idx[t + k]], b = p[idx[t + (k + 1) % 3]];
      longest = std::max(longest, double(std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                                                   (a.z - b.z) * (a.z - b.z))));
    }
    f.longTriangles += longest > 0.3 ? 1u : 0u;
    f.longestEdge = std::max(f.longestEdge, longest);
  }
  std::sort(d.begin(), d.end());
  if (!d.empty()) {
    f.median = d[d.size() / 2];
    f.p90 = d[std::min(d.size() - 1, d.size() * 9 / 10)];
    const double n = static_cast<double>(d.size());
    f.within2mm = (std::upper_bound(d.begin(), d.end(), 0.002) - d.begin()) / n;
    f.within1cm = (std::upper_bound(d.begin(), d.end(), 0.01) - d.begin()) / n;
    f.beyond5cm = (d.end() - std::upper_bound(d.begin(), d.end(), 0.05)) / n;
  }
  return f;
}

bool WriteObj(ModelExporter& e, const std::string& path)
{
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  const float3* p = e.GetPositionsPtr();
  for (uint32_t i = 0; i < e.GetNumPositions(); ++i)
    std::fprintf(out, "v %.6f %.6f %.6f\n", p[i].x, p[i].y, p[i].z);
  const uint32_t* idx = e.GetIndicesPtr();
  for (uint32_t t = 0; t + 2 < e.GetNumIndices(); t += 3)
    std::fprintf(out, "f %u %u %u\n", idx[t] + 1, idx[t + 1] + 1, idx[t + 2] + 1);
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bench_dual_marching_cubes <dataset folder> <scene.json> [--frames N] [--repeat R]"
                 " [--thresholds \"0.3 0.05 1.0\"] [--lowest size] [--finest size] [--mesh file.obj]\n");
    return 2;
  }
  int frames = 60, repeat = 5;
  float lowest = 0.0f, finest = 0.0f;
  std::string meshPath;
  std::vector<float> thresholds = {0.3f, 0.05f, 1.0f};
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--frames") frames = std::atoi(argv[i + 1]);
    if (a == "--repeat") repeat = std::atoi(argv[i + 1]);
    if (a == "--lowest") lowest = static_cast<float>(std::atof(argv[i + 1]));
    if (a == "--finest") finest = static_cast<float>(std::atof(argv[i + 1]));
    if (a == "--mesh") meshPath = argv[i + 1];
    if (a == "--thresholds") {
      thresholds.clear();
      std::istringstream s(argv[i + 1]);
      for (float t; s >> t;) thresholds.push_back(t);
    }
  }
  Room room;
  if (!LoadRoom(argv[2], room)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  Quor::GlobalAppState& g = Quor::GlobalAppState::GetInstance();
  if (lowest > 0.0f) g.s_lowestTreeNodeSize = lowest;
  if (finest > 0.0f) g.s_finestTreeNodeSize = finest;
  const std::unique_ptr<SceneVolumeManager> owned = Quor::MakeSceneVolume(g);
  SceneVolumeManager& volume = *owned;
  const int fused = Fuse(argv[1], frames, volume);
  OccupiedBlocksData occupied;
  occupied.Allocate(static_cast<int32_t>(volume.m_hashNumBuckets));
  const float3 zero = make_float3(0, 0, 0);
  const float3 centre =
      make_float3(0.5f * (room.walls.lo[0] + room.walls.hi[0]), 0.5f * (room.walls.lo[1] + room.walls.hi[1]),
                  -0.5f * (room.walls.lo[2] + room.walls.hi[2]));
  CUDAMarchingCubesHashSDF mc(Quor::MarchingCubesParamsFromSettings(g));
  CUDAMarchingCubesHashSDF dual(Quor::MarchingCubesParamsFromSettings(g));
  mc.m_options = dual.m_options = Quor::SurfaceExportOptionsFromSettings(g);
  CUDADualMarchingCubes dmc(Quor::DmcSettingsFromSettings(g));
  // Untimed first runs: the extractors keep their buffers between exports.
  mc.ExtractIsoSurface(volume.GetSceneData(), occupied, volume, zero, zero, false);
  dual.ExtractDualMarchingCubes(volume.GetSceneData(), occupied, volume, dmc, centre);
  std::printf("fused %d frames, %u blocks; octree cube of %.2f m at (%.2f, %.2f, %.2f)\n", fused,
              occupied.GetNumOccupiedBlocks(), g.s_octreeRange, centre.x, centre.y, centre.z);
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a) {
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  };
  std::vector<double> mcMs, dmcMs, octreeMs, gridMs, extractMs, blockMs, upMs;
  for (int r = 0; r < repeat; ++r) {
    for (int order = 0; order < 2; ++order) {
      if ((order == 0) == (r % 2 == 0)) {
        mc.ResetForExport();
        const auto t = Clock::now();
        mc.ExtractIsoSurface(volume.GetSceneData(), occupied, volume, zero, zero, false);
        mcMs.push_back(ms(t));
      } else {
        dual.ResetForExport();
        const auto t = Clock::now();
        dual.ExtractDualMarchingCubes(volume.GetSceneData(), occupied, volume, dmc, centre);
        dmcMs.push_back(ms(t));
        octreeMs.push_back(dmc._timings.octree);
        blockMs.push_back(dmc._timings.blockPass);
        upMs.push_back(dmc._timings.upward);
        gridMs.push_back(dmc._timings.dualGrids);
        extractMs.push_back(dmc._timings.extraction);
      }
    }
  }
  std::printf("threads %s, %d repetitions interleaved (medians, ms)\n",
              std::getenv("OMP_NUM_THREADS") ? std::getenv("OMP_NUM_THREADS") : "default", repeat);
  std::printf("  marching cubes            %8.1f\n", Median(mcMs));
  std::printf(
      "  dual marching cubes       %8.1f  (octree %.1f of which block pass %.1f and upward pass %.1f, dual "
      "grids %.1f, extraction %.1f)\n",
      Median(dmcMs), Median(octreeMs), Median(blockMs), Median(upMs), Median(gridMs), Median(extractMs));
  const Figures plain = Measure(mc.m_exporter, room);
  std::printf("marching cubes: %u triangles, distance to the room median %.2f mm, 90th percentile %.2f mm\n",
              plain.triangles, 1000 * plain.median, 1000 * plain.p90);
  for (float t : thresholds) {
    g.s_curvatureThreshold = t;
    dual.ResetForExport();
    dual.ExtractDualMarchingCubes(volume.GetSceneData(), occupied, volume, dmc, centre);
    const Figures f = Measure(dual.m_exporter, room);
    std::printf(
        "dual, curvature threshold %.3f: %u triangles (%.3f of marching cubes), median %.2f mm, 90th "
        "percentile %.2f mm, %u cells; vertices within 2 mm %.3f, 1 cm %.3f, beyond 5 cm %.3f; %u triangles "
        "with an edge over 0.3 m, longest edge %.3f m\n",
        t, f.triangles, double(f.triangles) / std::max(1u, plain.triangles), 1000 * f.median, 1000 * f.p90,
        dmc.GetDualGrids().GetNumberOfCells(), f.within2mm, f.within1cm, f.beyond5cm, f.longTriangles,
        f.longestEdge);
    if (!meshPath.empty() && t == thresholds.front() && !WriteObj(dual.m_exporter, meshPath))
      std::fprintf(stderr, "cannot write %s\n", meshPath.c_str());
    Breakdown(dmc, room);
  }
  occupied.Free();
  return 0;
}
