// Accuracy of the depth module's output over a synthetic recording against the recording's ground
// truth, one line per depth case: the distance error (centimetres) of the depth window's pixels that the
// ground truth sees, median and 90th percentile over all pixels of all frames kept, and the share of
// those pixels that have a depth. With the mesh on, the mesh vertices against the room: distance from
// each vertex to the nearest triangle of the room mesh, median and 90th percentile in centimetres.
//
//   pipeline_accuracy [--frames N] [--threads T] [--keep FOLDER]
//
// The pipeline runs unpaced, see-through module and depth module on their threads as the host has them,
// with one frame under way at a time so that no frame is dropped.
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DepthModule.h"
#include "PipelineHarness.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPixels = DepthModule::kWidth * DepthModule::kHeight;

using Vec3 = std::array<double, 3>;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Distance from p to the triangle (a, b, c) (closest point by regions, Ericson's formulation).
double pointTriangleDistance(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c)
{
  const Vec3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  auto dist = [&](const Vec3& q) {
    const Vec3 d = sub(p, q);
    return std::sqrt(dot(d, d));
  };
  if (d1 <= 0 && d2 <= 0) return dist(a);
  const Vec3 bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return dist(b);
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) {
    const double v = d1 / (d1 - d3);
    return dist({a[0] + v * ab[0], a[1] + v * ab[1], a[2] + v * ab[2]});
  }
  const Vec3 cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return dist(c);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) {
    const double w = d2 / (d2 - d6);
    return dist({a[0] + w * ac[0], a[1] + w * ac[1], a[2] + w * ac[2]});
  }
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return dist({b[0] + w * (c[0] - b[0]), b[1] + w * (c[1] - b[1]), b[2] + w * (c[2] - b[2])});
  }
  const double denom = 1.0 / (va + vb + vc);
  const double v = vb * denom, w = vc * denom;
  return dist({a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w, a[2] + ab[2] * v + ac[2] * w});
}

struct Triangle {
  Vec3 a, b, c;
};

// The triangles of room.obj (standing space, metres).
std::vector<Triangle> readRoom(const fs::path& path)
{
  std::ifstream in(path);
  std::vector<Vec3> vertices;
  std::vector<Triangle> triangles;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string tag;
    s >> tag;
    if (tag == "v") {
      Vec3 v{};
      s >> v[0] >> v[1] >> v[2];
      vertices.push_back(v);
    } else if (tag == "f") {
      size_t i = 0, j = 0, k = 0;
      s >> i >> j >> k;
      if (i >= 1 && j >= 1 && k >= 1 && i <= vertices.size() && j <= vertices.size() && k <= vertices.size())
        triangles.push_back({vertices[i - 1], vertices[j - 1], vertices[k - 1]});
    }
  }
  return triangles;
}

double nearestSurface(const Vec3& p, const std::vector<Triangle>& room)
{
  double best = 1e30;
  for (const Triangle& t : room) best = std::min(best, pointTriangleDistance(p, t.a, t.b, t.c));
  return best;
}

double percentile(std::vector<double>& v, double p)
{
  if (v.empty()) return 0;
  const size_t k = size_t(p * double(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
  return v[k];
}

// What the frames of one depth case gave.
struct CaseResult {
  std::vector<double> depthErrors;  // cm, pixels with a depth and a ground truth
  size_t seen = 0;                  // pixels with a ground truth
  std::vector<double> meshErrors;   // cm
  size_t vertices = 0, triangles = 0;
  int frames = 0;
};

struct Collector {
  std::mutex mutex;
  std::condition_variable arrived;
  bool collecting = false;
  int wantCase = 0;
  bool wantMesh = false;
  int skipped = 0;  // frames of the case seen before collecting starts
  int skip = 0;
  int target = 0;
  CaseResult result;
  fs::path truth;
  const std::vector<Triangle>* room = nullptr;
  DepthModule* module = nullptr;
};

std::vector<float> readFloats(const fs::path& path, size_t count)
{
  std::vector<float> v(count, 0.0f);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(count * sizeof(float)));
  return in ? v : std::vector<float>();
}

template <class T>
T element(FrameHandle frame, uint16_t index)
{
  T v{};
  if (const void* p = FrameBufferPool::Instance()->GetElementPointer(frame, index))
    std::memcpy(&v, p, sizeof v);
  return v;
}

void onDepth(Collector& c, FrameHandle frame)
{
  std::unique_lock<std::mutex> lock(c.mutex);
  if (!c.collecting || c.result.frames >= c.target) return;
  const int32_t vertexCount = element<int32_t>(frame, DepthModule::kVertexCount);
  if (c.module->currentDepthCase() != c.wantCase || (vertexCount > 0) != c.wantMesh) return;
  if (c.skipped < c.skip) {  // the first frames after a case change
    ++c.skipped;
    return;
  }
  const uint32_t index = element<uint32_t>(frame, DepthModule::kFirstMetadata);
  char name[32];
  std::snprintf(name, sizeof name, "%06u.f32", index);
  const std::vector<float> truth = readFloats(c.truth / "rect_depth" / name, kPixels);
  if (truth.empty()) return;
  const auto* depth =
      static_cast<const float*>(FrameBufferPool::Instance()->GetElementPointer(frame, DepthModule::kDepth));
  if (!depth) return;
  for (int i = 0; i < kPixels; ++i) {
    if (truth[i] <= 0.0f) continue;
    ++c.result.seen;
    if (depth[i] > 0.0f) c.result.depthErrors.push_back(std::fabs(double(depth[i]) - 100.0 * truth[i]));
  }
  if (vertexCount > 0) {
    const auto* v = static_cast<const float*>(
        FrameBufferPool::Instance()->GetElementPointer(frame, DepthModule::kVertices));
    // The mesh is in the left-handed space of the pose (z negated): back to the standing space.
    for (int32_t k = 0; k < vertexCount; ++k) {
      const Vec3 p{v[3 * k], v[3 * k + 1], -double(v[3 * k + 2])};
      c.result.meshErrors.push_back(100.0 * nearestSurface(p, *c.room));
    }
    c.result.vertices += size_t(vertexCount);
    c.result.triangles += size_t(element<int32_t>(frame, DepthModule::kIndexCount) / 3);
  }
  ++c.result.frames;
  c.arrived.notify_all();
}

Collector* g_collector = nullptr;

}  // namespace

int main(int argc, char** argv)
{
  int frames = 30, threads = 8;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--frames")
      frames = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--threads")
      threads = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--keep")
      keep = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--frames N] [--threads T] [--keep FOLDER]\n", argv[0]);
      return 2;
    }
  }
  const fs::path folder =
      keep.empty() ? fs::temp_directory_path() / ("pipeline_accuracy_" + std::to_string(::getpid()))
                   : fs::path(keep);
  if (!pipeline::MakeRecording(folder.string(), frames, true)) {
    std::fprintf(stderr, "the recording could not be made in %s\n", folder.c_str());
    return 1;
  }
  const std::vector<Triangle> room = readRoom(folder / "groundtruth" / "room.obj");
  if (room.empty()) {
    std::fprintf(stderr, "no room mesh\n");
    return 1;
  }

  Collector collector;
  collector.truth = folder / "groundtruth";
  collector.room = &room;
  g_collector = &collector;
  pipeline::Pipeline p;
  // One frame under way at a time: the depth module sees every frame of the recording in order, as it
  // does behind a camera it keeps up with (its temporal merge then works on consecutive frames).
  pipeline::CameraOptions camera;
  camera.maxInFlight = 1;
  if (!p.Start(
          threads, [](FrameHandle f, const pipeline::FrameTimes&) { onDepth(*g_collector, f); }, camera)) {
    std::fprintf(stderr, "%s\n", p.message().c_str());
    return 1;
  }
  collector.module = p.depth();

  struct Case {
    const char* name;
    int depthCase;
    bool mesh;
    int refineCommand;  // -1: as the mesh switch leaves it
  };
  const Case cases[] = {
      {"case 0 (mesh off, no refinement)", 0, false, -1},
      {"case 1 (mesh on, refinement)", 1, true, -1},
      {"case 1 (mesh on, refinement switched off)", 1, true, 0},
  };
  int status = 0;
  for (const Case& k : cases) {
    if (k.mesh) p.Command(DepthModule::kCommandMesh, true);
    if (k.refineCommand >= 0) p.Command(DepthModule::kCommandRefine, k.refineCommand != 0);
    std::unique_lock<std::mutex> lock(collector.mutex);
    collector.result = CaseResult{};
    collector.wantCase = k.depthCase;
    collector.wantMesh = k.mesh;
    collector.skipped = 0;
    collector.skip = 3;  // the temporal merge of the depth library starts over after a change
    collector.target = frames;
    collector.collecting = true;
    const bool done = collector.arrived.wait_for(lock, std::chrono::seconds(300),
                                                 [&] { return collector.result.frames >= frames; });
    collector.collecting = false;
    CaseResult r = std::move(collector.result);
    lock.unlock();
    if (!done) {
      std::printf("%s: only %d frames arrived\n", k.name, r.frames);
      status = 1;
      continue;
    }
    const double valid = r.seen ? double(r.depthErrors.size()) / double(r.seen) : 0;
    std::printf("%-44s frames %3d  depth: median %.2f cm  p90 %.2f cm  valid %.3f", k.name, r.frames,
                percentile(r.depthErrors, 0.5), percentile(r.depthErrors, 0.9), valid);
    if (!r.meshErrors.empty()) {
      std::printf("  mesh: %.0f vertices %.0f triangles a frame, to room median %.2f cm  p90 %.2f cm",
                  double(r.vertices) / r.frames, double(r.triangles) / r.frames,
                  percentile(r.meshErrors, 0.5), percentile(r.meshErrors, 0.9));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  p.Stop();
  g_collector = nullptr;
  if (keep.empty()) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  return status;
}
