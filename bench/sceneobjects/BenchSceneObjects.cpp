// Stages of the scene-object export on a synthetic labelled room: building the triangle records with
// the connected groups of every label, the extraction of the six classes, the volume pass, the
// per-object pass with and without writing files. The grouping is timed beside Open3D's clustering of
// connected triangles over the same label meshes (a Python process per repetition, which reports the
// time of the clustering calls alone), interleaved repetition by repetition; medians are printed.
//
// The detector runs on its caller's thread: OMP_NUM_THREADS only reaches OpenCV's k-means.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "IndoorObjSegmentation.h"
#include "LabeledMeshFixtures.h"
#include "SceneObjectExport.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v)
{
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One OBJ per label with that label's triangles (a triangle goes to every label of its corners, as the
// detector's records do).
std::vector<std::string> writeLabelMeshes(const scenetest::LabeledMesh& m, const std::string& dir)
{
  std::map<int, std::vector<uint32_t>> byLabel;
  for (size_t i = 0; i + 2 < m.indices.size(); i += 3) {
    int seen[3] = {-1, -1, -1};
    for (int c = 0; c < 3; ++c) {
      const int l = VertexLabel(m.vertices[m.indices[i + c]]);
      if (l == seen[0] || l == seen[1]) continue;
      seen[c] = l;
      byLabel[l].insert(byLabel[l].end(), m.indices.begin() + static_cast<long>(i),
                        m.indices.begin() + static_cast<long>(i) + 3);
    }
  }
  std::vector<std::string> paths;
  for (const auto& entry : byLabel) {
    const std::string path = dir + "/label_" + std::to_string(entry.first) + ".obj";
    std::ofstream out(path);
    for (const LabeledVertex& v : m.vertices)
      out << "v " << v.position.x << " " << v.position.y << " " << v.position.z << "\n";
    for (size_t i = 0; i < entry.second.size(); i += 3)
      out << "f " << entry.second[i] + 1 << " " << entry.second[i + 1] + 1 << " " << entry.second[i + 2] + 1
          << "\n";
    paths.push_back(path);
  }
  return paths;
}

struct Stages {
  double grouping = 0, extraction = 0, volumePass = 0, boxesNoFiles = 0, boxesWithFiles = 0, total = 0;
  int objects = 0;
  size_t groups = 0;
};

sceneobjects::SceneObjectExportOptions options(bool files)
{
  sceneobjects::SceneObjectExportOptions o;
  o.labelMask = scenetest::kSixClasses;
  o.maxObjectNums.assign(16, 5);
  o.flipZ = true;
  o.writeFiles = files;
  return o;
}

// The per-object pass in seconds, without the time the test source takes to crop its meshes (the
// reconstructor streams and meshes instead).
double runExport(scenetest::MeshSource& source, const std::string& folder, bool files, double* volumePass,
                 int* objects)
{
  double loading = 0;
  IndoorObjSegmentation detector(0);
  sceneobjects::SceneObjectExporter exporter(detector, options(files), nullptr, nullptr, nullptr);
  exporter.Begin(folder);
  sceneobjects::LabeledMeshView mesh;
  const bool loaded = source.LoadCube(0, &mesh);
  const auto t0b = Clock::now();
  exporter.DetectCube(loaded ? &mesh : nullptr, 0, 1);
  exporter.EndVolumePass();
  const auto t1 = Clock::now();
  exporter.ExportBoxes([&](const ObjectBox& box, unsigned int bit, sceneobjects::LabeledMeshView* view) {
    const auto a = Clock::now();
    const bool ok = source.LoadBox(box, bit, view);
    loading += seconds(a, Clock::now());
    return ok;
  });
  const auto t2 = Clock::now();
  if (volumePass) *volumePass = seconds(t0b, t1);
  if (objects) *objects = exporter.Result().objectsWritten;
  return seconds(t1, t2) - loading;
}

}  // namespace

int main(int argc, char** argv)
{
  int reps = 7, fineness = 5;
  bool peer = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--fineness") && i + 1 < argc)
      fineness = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--no-open3d"))
      peer = false;
  }
  scenetest::LabeledMesh room = scenetest::MakeRoom(nullptr, fineness);
  const std::string dir = "bench_scene_objects_out";
  std::filesystem::create_directories(dir);
  const std::vector<std::string> labelMeshes = writeLabelMeshes(room, dir);
  std::printf("room: %d vertices, %d triangles, fineness %d (room surfaces %.3f m, furniture %.3f m)\n",
              room.NumVertices(), room.NumIndices() / 3, fineness, 0.1 / fineness, 0.05 / fineness);

  std::vector<double> grouping, detection, volume, boxesNoFiles, boxesFiles, peerTimes;
  size_t groups = 0, records = 0;
  int objects = 0, peerClusters = 0;
  scenetest::MeshSource source(room, 1, -1, 8, 0.5f);
  for (int r = 0; r < reps; ++r) {
    {
      std::vector<LabeledVertex> vertices = room.vertices;
      IndoorObjSegmentation d(0);
      const auto t0 = Clock::now();
      d.DetectObjects(vertices.data(), room.indices.data(), room.NumVertices(), room.NumIndices(), 0u, false);
      const auto t1 = Clock::now();
      grouping.push_back(seconds(t0, t1));
      groups = d.Groups().size();
      records = d.Triangles().size();
      IndoorObjSegmentation e(0);
      e.SetColorizeObjects(false);
      const auto t2 = Clock::now();
      e.DetectObjects(vertices.data(), room.indices.data(), room.NumVertices(), room.NumIndices(),
                      scenetest::kSixClasses, false);
      detection.push_back(seconds(t2, Clock::now()));
    }
    if (peer) {
      std::string command = std::string("/usr/bin/python3 ") + QUOR_BENCH_SOURCE_DIR + "/peer_grouping.py";
      for (const std::string& p : labelMeshes) command += " " + p;
      command += " > " + dir + "/peer.txt";
      if (std::system(command.c_str()) == 0) {
        std::ifstream in(dir + "/peer.txt");
        double t = 0;
        if (in >> t >> peerClusters) peerTimes.push_back(t);
      }
    }
    double v = 0;
    boxesNoFiles.push_back(runExport(source, dir + "/objects", false, &v, nullptr));
    volume.push_back(v);
    boxesFiles.push_back(runExport(source, dir + "/objects", true, nullptr, &objects));
  }
  const double g = median(grouping), x = median(detection) - g;
  std::printf("records and groups (%zu records, %zu groups): %.2f ms\n", records, groups, g * 1e3);
  if (!peerTimes.empty())
    std::printf(
        "  Open3D cluster_connected_triangles, same label meshes (%d clusters): %.2f ms, ours/peer %.2f\n",
        peerClusters, median(peerTimes) * 1e3, g / median(peerTimes));
  std::printf("extraction of the six classes (detection minus grouping): %.2f ms\n", x * 1e3);
  std::printf("volume pass (one cube: detection, merge, deleting old files): %.2f ms\n",
              median(volume) * 1e3);
  std::printf(
      "per-object pass (match-mode detection per box, mesh crops excluded) without files: %.2f ms; with "
      "files (%d objects): %.2f ms; writing %.2f ms\n",
      median(boxesNoFiles) * 1e3, objects, median(boxesFiles) * 1e3,
      (median(boxesFiles) - median(boxesNoFiles)) * 1e3);
  std::printf("medians of %d repetitions\n", reps);
  return 0;
}
