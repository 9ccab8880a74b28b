// Planes of an exported room mesh: our plane segmentation (PlaneFinder::FindPlanes with the collider
// extraction's thresholds) and the whole collider extraction against PCL's region growing on the same
// vertices and normals, followed by a least-squares plane fit and a 2D convex hull (pcl::ConvexHull) per
// region. The three are run interleaved, repeated, in one process; the times are medians.
//
//   bench_planes --mesh <mesh.bin> --out <folder> [--reps N] [--threads T] [--pcl-neighbours K]
//                [--pcl-smoothness DEG] [--pcl-residual M] [--pcl-seed-normal 0|1] [--dist M] [--angle DEG]
//                [--min-area M2] [--merge-angle DEG]
//
// --pcl-seed-normal 1 (the default): PCL tests each neighbour's normal against the normal of its region's
// seed (its smooth mode off) instead of against the neighbour it was reached from; closer to our test
// against the region's normal. Against the neighbour's normal PCL recovers none of the demo room's planes
// at any angle from 3 to 20 degrees (small angles split the walls into pieces, larger ones chain the
// room into a few regions); against the seed's, 20 degrees (the default) recovers the most.
//
// --dist, --angle, --min-area, --merge-angle: the plane settings of the collider extraction (defaults
// 0.1 m, 40, 0.07 m^2, 30); PCL's regions are held to the same minimum area. The finder is also run with
// its own construction thresholds (0.05 m, 20 degrees, 0.01 m^2, merge angle 15) and merging on, interleaved
// with the others.
//
// mesh.bin (written by plane_recovery.py from the exported room): uint32 V, uint32 T, V x 3 float32
// positions, V x 3 float32 unit normals, T x 3 uint32 indices. The folder receives planes.json (per side
// the times and every plane: normal, centre, area, vertex count) and ours_ids.bin, finder_ids.bin and
// pcl_ids.bin (an
// int32 plane number per vertex, -1 for none), which plane_recovery.py holds against the true planes.
#include <omp.h>
#include <pcl/common/centroid.h>
#include <pcl/common/eigen.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/region_growing.h>
#include <pcl/surface/convex_hull.h>
#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PlaneColliderExtractor.h"
#include "PlaneFinder.h"
#include "quorcore/EventHandler.h"

namespace {

struct Mesh {
  std::vector<float3> positions, normals;
  std::vector<unsigned> indices;
};

bool ReadMesh(const std::string& path, Mesh& m)
{
  std::ifstream in(path, std::ios::binary);
  uint32_t v = 0, t = 0;
  if (!in.read(reinterpret_cast<char*>(&v), 4) || !in.read(reinterpret_cast<char*>(&t), 4)) return false;
  m.positions.resize(v);
  m.normals.resize(v);
  m.indices.resize(3 * size_t(t));
  in.read(reinterpret_cast<char*>(m.positions.data()), 12 * std::streamsize(v));
  in.read(reinterpret_cast<char*>(m.normals.data()), 12 * std::streamsize(v));
  in.read(reinterpret_cast<char*>(m.indices.data()), 12 * std::streamsize(t));
  return bool(in);
}

struct FoundPlane {
  Eigen::Vector3d normal, centre;
  double area = 0;
  size_t vertices = 0;
};

struct Side {
  std::vector<double> ms;
  std::vector<FoundPlane> planes;
  std::vector<int32_t> ids;
};

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The thresholds the collider extraction gives the finder: its default settings unless changed on the
// command line.
PlaneColliderSettings g_settings;

PlaneFinder ColliderFinder()
{
  const PlaneColliderSettings& s = g_settings;
  PlaneFinder f;
  f.m_distThres = s.planeFindingDistThres;
  f.m_angleThres = s.planeFindingAngleThres * 0.017453292519943295;
  f.m_minArea = s.planeFindingMinArea;
  f.m_mergeAngleThres = s.planeMergingAngleThres * 0.017453292519943295;
  f.m_mergePlanes = true;
  return f;
}

// The finder as the collider extraction sets it up (its thresholds, merging on), or with its own
// construction thresholds and merging switched on as the extraction does (merging off, the room's
// surfaces come apart into a few hundred pieces).
void RunOurs(const Mesh& m, Side& side, bool keep, bool colliderSettings)
{
  auto view = std::make_shared<const quor::TriangularMeshF>(m.positions.data(), int(m.positions.size()),
                                                            m.indices.data(), int(m.indices.size() / 3),
                                                            m.normals.data(), int(m.normals.size()));
  PlaneFinder finder = ColliderFinder();
  if (!colliderSettings) {
    finder = PlaneFinder();
    finder.m_mergePlanes = true;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto planes = finder.FindPlanes(view);
  side.ms.push_back(Ms(t0, std::chrono::steady_clock::now()));
  if (!keep) return;
  side.planes.clear();
  side.ids.assign(m.positions.size(), -1);
  for (size_t i = 0; i < planes.size(); ++i) {
    FoundPlane p;
    p.normal = planes[i]->m_normal.normalized();
    p.centre = planes[i]->m_center;
    p.area = planes[i]->ComputeArea(view);
    p.vertices = planes[i]->m_vertexIds.size();
    side.planes.push_back(p);
    for (int id : planes[i]->m_vertexIds) side.ids[id] = int32_t(i);
  }
}

double RunColliders(const Mesh& m, size_t* subMeshes)
{
  ModelExporter input(false, 0xffffffffu, 0x3fffffffu);
  input.AppendPositions(m.positions.data(), unsigned(m.positions.size()));
  input.AppendNormals(m.normals.data(), unsigned(m.normals.size()));
  input.AppendIndices(m.indices.data(), unsigned(m.indices.size()), false, false);
  PlaneColliderExtractor x;
  x.m_settings = g_settings;
  x.m_meshColliders = x.m_convexColliders = x.m_boxColliders = x.m_buildColliders = x.m_rebaseIndices = true;
  x.m_reportProgress = false;
  const auto t0 = std::chrono::steady_clock::now();
  x.ExtractColliders(input);
  const double ms = Ms(t0, std::chrono::steady_clock::now());
  *subMeshes = x.m_colliderMesh.GetNumSubMesh();
  return ms;
}

void RunPcl(const Mesh& m, Side& side, bool keep, int neighbours, double smoothnessDeg, double residual,
            bool seedNormal, double minArea)
{
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
  cloud->resize(m.positions.size());
  normals->resize(m.positions.size());
  for (size_t i = 0; i < m.positions.size(); ++i) {
    (*cloud)[i] = pcl::PointXYZ(m.positions[i].x, m.positions[i].y, m.positions[i].z);
    (*normals)[i] = pcl::Normal(m.normals[i].x, m.normals[i].y, m.normals[i].z, 0.0f);
  }
  const auto t0 = std::chrono::steady_clock::now();
  pcl::search::Search<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>);
  pcl::RegionGrowing<pcl::PointXYZ, pcl::Normal> reg;
  reg.setMinClusterSize(50);
  reg.setMaxClusterSize(std::numeric_limits<int>::max());
  reg.setSearchMethod(tree);
  reg.setNumberOfNeighbours(neighbours);
  reg.setInputCloud(cloud);
  reg.setInputNormals(normals);
  reg.setSmoothnessThreshold(float(smoothnessDeg / 180.0 * M_PI));
  reg.setCurvatureThreshold(1.0f);
  reg.setSmoothModeFlag(!seedNormal);
  if (residual > 0) {
    reg.setResidualTestFlag(true);
    reg.setResidualThreshold(float(residual));
  }
  std::vector<pcl::PointIndices> clusters;
  reg.extract(clusters);
  std::vector<FoundPlane> planes(clusters.size());
  std::vector<char> kept(clusters.size(), 0);
  // One region after the other: PCL drives Qhull through its process-wide (non-reentrant) state.
  for (long c = 0; c < long(clusters.size()); ++c) {
    Eigen::Matrix3f cov = Eigen::Matrix3f::Zero();
    Eigen::Vector4f centroid = Eigen::Vector4f::Zero();
    pcl::computeMeanAndCovarianceMatrix(*cloud, clusters[c].indices, cov, centroid);
    float value = 0.0f;
    Eigen::Vector3f normal = Eigen::Vector3f::UnitZ();
    pcl::eigen33(cov, value, normal);
    // The region's points projected onto the fitted plane, their 2D hull and its area.
    pcl::PointCloud<pcl::PointXYZ>::Ptr projected(new pcl::PointCloud<pcl::PointXYZ>);
    projected->reserve(clusters[c].indices.size());
    for (int i : clusters[c].indices) {
      const Eigen::Vector3f p = (*cloud)[i].getVector3fMap();
      const Eigen::Vector3f q = p - normal * normal.dot(p - centroid.head<3>());
      projected->push_back(pcl::PointXYZ(q.x(), q.y(), q.z()));
    }
    pcl::ConvexHull<pcl::PointXYZ> hull;
    hull.setInputCloud(projected);
    hull.setDimension(2);
    pcl::PointCloud<pcl::PointXYZ> outline;
    hull.reconstruct(outline);
    // The hull's area from its polygon (Qhull's own area option prints its statistics to stdout).
    Eigen::Vector3f twice = Eigen::Vector3f::Zero();
    for (size_t k = 0; k < outline.size(); ++k)
      twice += outline[k].getVector3fMap().cross(outline[(k + 1) % outline.size()].getVector3fMap());
    planes[c].normal = normal.cast<double>();
    planes[c].centre = centroid.head<3>().cast<double>();
    planes[c].area = 0.5 * std::abs(double(normal.dot(twice)));
    planes[c].vertices = clusters[c].indices.size();
    kept[c] = planes[c].area >= minArea && !outline.empty();
  }
  side.ms.push_back(Ms(t0, std::chrono::steady_clock::now()));
  if (!keep) return;
  side.planes.clear();
  side.ids.assign(m.positions.size(), -1);
  for (size_t c = 0; c < clusters.size(); ++c) {
    if (!kept[c]) continue;
    for (int i : clusters[c].indices) side.ids[i] = int32_t(side.planes.size());
    side.planes.push_back(planes[c]);
  }
}

std::string PlanesJson(const Side& s)
{
  std::string j = "[";
  char buf[512];
  for (size_t i = 0; i < s.planes.size(); ++i) {
    const FoundPlane& p = s.planes[i];
    std::snprintf(buf, sizeof buf,
                  "%s\n    {\"normal\": [%.6f, %.6f, %.6f], \"centre\": [%.6f, %.6f, %.6f], \"area\": %.6f, "
                  "\"vertices\": %zu}",
                  i ? "," : "", p.normal.x(), p.normal.y(), p.normal.z(), p.centre.x(), p.centre.y(),
                  p.centre.z(), p.area, p.vertices);
    j += buf;
  }
  return j + "]";
}

bool WriteIds(const std::string& path, const std::vector<int32_t>& ids)
{
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(ids.data()), 4 * std::streamsize(ids.size()));
  f.close();
  return !f.fail();
}

}  // namespace

int main(int argc, char** argv)
{
  std::string meshPath, out;
  int reps = 5, threads = 8, neighbours = 30;
  double smoothness = 20.0, residual = 0.0;
  bool seedNormal = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mesh")
      meshPath = argv[i + 1];
    else if (a == "--out")
      out = argv[i + 1];
    else if (a == "--reps")
      reps = std::atoi(argv[i + 1]);
    else if (a == "--threads")
      threads = std::atoi(argv[i + 1]);
    else if (a == "--pcl-neighbours")
      neighbours = std::atoi(argv[i + 1]);
    else if (a == "--pcl-smoothness")
      smoothness = std::atof(argv[i + 1]);
    else if (a == "--pcl-residual")
      residual = std::atof(argv[i + 1]);
    else if (a == "--pcl-seed-normal")
      seedNormal = std::atoi(argv[i + 1]) != 0;
    else if (a == "--dist")
      g_settings.planeFindingDistThres = float(std::atof(argv[i + 1]));
    else if (a == "--angle")
      g_settings.planeFindingAngleThres = float(std::atof(argv[i + 1]));
    else if (a == "--min-area")
      g_settings.planeFindingMinArea = float(std::atof(argv[i + 1]));
    else if (a == "--merge-angle")
      g_settings.planeMergingAngleThres = float(std::atof(argv[i + 1]));
  }
  Mesh m;
  if (meshPath.empty() || out.empty() || !ReadMesh(meshPath, m)) {
    std::fprintf(stderr, "usage: %s --mesh <mesh.bin> --out <folder> [--reps N] [--threads T]\n", argv[0]);
    return 2;
  }
  std::error_code made;
  std::filesystem::create_directories(out, made);
  if (made || !std::filesystem::is_directory(out)) {
    std::fprintf(stderr, "cannot create the output folder %s\n", out.c_str());
    return 1;
  }
  omp_set_num_threads(threads);
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  std::printf("mesh: %zu vertices, %zu triangles; %d repetitions, %d threads\n", m.positions.size(),
              m.indices.size() / 3, reps, threads);
  Side ours, finder, pcl;
  std::vector<double> collidersMs;
  size_t subMeshes = 0;
  for (int r = 0; r < reps; ++r) {
    RunOurs(m, ours, r == 0, true);
    RunOurs(m, finder, r == 0, false);
    collidersMs.push_back(RunColliders(m, &subMeshes));
    RunPcl(m, pcl, r == 0, neighbours, smoothness, residual, seedNormal, g_settings.planeFindingMinArea);
  }
  const double o = Median(ours.ms), c = Median(collidersMs), p = Median(pcl.ms), fd = Median(finder.ms);
  std::printf("ours: distance %.3f m, angle %.1f deg, minimum area %.3f m^2, merge angle %.1f deg\n",
              g_settings.planeFindingDistThres, g_settings.planeFindingAngleThres,
              g_settings.planeFindingMinArea, g_settings.planeMergingAngleThres);
  std::printf("ours FindPlanes        median %9.1f ms  (%zu planes)\n", o, ours.planes.size());
  std::printf("ours FindPlanes with the finder's own thresholds (merging on) median %9.1f ms  (%zu planes)\n",
              fd, finder.planes.size());
  std::printf("ours ExtractColliders  median %9.1f ms  (%zu collider sub-meshes)\n", c, subMeshes);
  std::printf(
      "PCL region growing + fit + ConvexHull median %9.1f ms  (%zu planes; k = %d, smoothness %.1f deg "
      "against the %s normal, residual %.3f m)\n",
      p, pcl.planes.size(), neighbours, smoothness, seedNormal ? "seed's" : "neighbour's", residual);
  std::printf("speed-up: FindPlanes %.1fx, ExtractColliders %.1fx\n", p / o, p / c);
  std::ofstream j(out + "/planes.json");
  char head[1024];
  std::snprintf(
      head, sizeof head,
      "{\n  \"vertices\": %zu, \"triangles\": %zu, \"reps\": %d, \"threads\": %d,\n"
      "  \"ours_find_ms\": %.3f, \"ours_colliders_ms\": %.3f, \"pcl_ms\": %.3f, \"finder_find_ms\": %.3f,\n"
      "  \"pcl_neighbours\": %d, \"pcl_smoothness_deg\": %.3f, \"pcl_residual\": %.3f, \"pcl_seed_normal\": "
      "%d,\n"
      "  \"dist\": %.3f, \"angle\": %.3f, \"min_area\": %.3f, \"merge_angle\": %.3f,\n",
      m.positions.size(), m.indices.size() / 3, reps, threads, o, c, p, fd, neighbours, smoothness, residual,
      int(seedNormal), g_settings.planeFindingDistThres, g_settings.planeFindingAngleThres,
      g_settings.planeFindingMinArea, g_settings.planeMergingAngleThres);
  j << head << "  \"ours\": " << PlanesJson(ours) << ",\n  \"finder\": " << PlanesJson(finder)
    << ",\n  \"pcl\": " << PlanesJson(pcl) << "\n}\n";
  j.close();
  const bool written = !j.fail() && WriteIds(out + "/ours_ids.bin", ours.ids) &&
                       WriteIds(out + "/finder_ids.bin", finder.ids) &&
                       WriteIds(out + "/pcl_ids.bin", pcl.ids);
  if (!written) {
    std::fprintf(stderr, "writing the results into %s failed\n", out.c_str());
    return 1;
  }
  return 0;
}
