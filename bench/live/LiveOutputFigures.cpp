// Live outputs on livingroom1 (headset mode, reference poses, 1 cm voxels, extraction interval 300 ms,
// the shortest): the driver's time per frame with each live output on against all off, and the time of
// each extraction on the room fused by the run. Configurations run interleaved, their order rotating with
// the repetition; figures are medians.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "CUDAPointCloud.h"
#include "DualMarchingCubes.h"
#include "GlobalAppState.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "SettingsRecords.h"
#include "TrackingBenchCommon.h"

namespace {

using Quor::Matrix4x4;
using Clock = std::chrono::steady_clock;

// Takes a copy, so the caller's order survives the sort. An even count yields the upper of the two
// middle values: 1, 2, 3, 4 gives 3. Empty input gives NAN, which prints as such instead of
// passing for a time.
double Median(std::vector<double> v)
{
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Ms(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double, std::milli>(b - a).count();
}
// Reads the first field of /proc/loadavg, the one-minute average; NAN if the file can't be opened
// or parsed.
double LoadAverage()
{
  double l = NAN;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = NAN;
    std::fclose(f);
  }
  return l;
}

// livingroom1's first frames in the dataset reader's layout, with the reference poses as headset poses.
bool LayOut(const std::string& folder, int frames)
{
  const std::string source = trackbench::SequenceFolder();
  const std::vector<cv::Matx44d> reference = trackbench::ReadTrajectory(source + "/reference-trajectory.log");
  // A trajectory shorter than the requested frames fails the layout before anything is written.
  if (static_cast<int>(reference.size()) < frames) return false;
  char name[64];
  for (int i = 0; i < frames; ++i) {
    // The name is built twice in the same buffer, so the first is saved in src: frame 7 is read as
    // 00007 and written as /frame-000007.
    std::snprintf(name, sizeof(name), "%05d", i);
    const std::string src = name;
    std::snprintf(name, sizeof(name), "/frame-%06d", i);
    const std::string base = folder + name;
    std::ifstream d(source + "/depth/" + src + ".png", std::ios::binary),
        c(source + "/color/" + src + ".jpg", std::ios::binary);
    std::ofstream dd(base + ".depth.png", std::ios::binary), cc(base + ".color.jpg", std::ios::binary);
    if (!d || !c || !dd || !cc) return false;
    dd << d.rdbuf();
    cc << c.rdbuf();
    Quor::Matrix4x4 m;
    // The reference pose passes through float here, so the nine digits written below are enough to
    // keep its precision.
    for (int k = 0; k < 16; ++k) m[k] = static_cast<float>(reference[i].val[k]);
    const cv::Matx44d ours = trackbench::FromOurs(m);
    std::ofstream pose(base + ".pose.txt");
    pose.precision(9);
    for (int r = 0; r < 4; ++r)
      pose << ours(r, 0) << " " << ours(r, 1) << " " << ours(r, 2) << " " << ours(r, 3) << "\n";
  }
  // The focal length travels in the folder, the principal point by a call, so it holds for this
  // process and not for the folder.
  std::ofstream(folder + "/focal_length.txt") << "525\n";
  trackbench::SetPrincipalPoint(320.f, 240.f);
  return true;
}

// The last one is the adaptive mesh grouped by sectors, as the samples' live mesh runs.
enum Output { kOff, kPoints0, kPoints1, kPoints2, kAdaptive, kRayCast, kAdaptiveSectors, kOutputs };
// Indexed by Output, so the order must follow the enum.
const char* const kNames[kOutputs] = {
    "all off",       "point cloud mode 0", "point cloud mode 1", "point cloud mode 2",
    "adaptive mesh", "ray-cast view",      "adaptive, sectors"};

// Figures of one run. NAN marks a time that was not measured: extractMs is filled just for the
// outputs from kPoints0 to kRayCast, and only when extraction was asked for. The NAN list needs
// one entry per output, as a left-out one would become 0.
struct Run {
  double frameMs = NAN;
  int extractions = 0, skipped = 0, deliveries = 0, frames = 0;
  double extractMs[kOutputs] = {NAN, NAN, NAN, NAN, NAN, NAN, NAN};
  unsigned extractCount[kOutputs] = {0, 0, 0, 0, 0, 0, 0};
};

// Allocated once in main and reused by all runs. The getters receive bare pointers without a
// capacity, so these sizes must cover the largest delivery.
struct Buffers {
  std::vector<unsigned char> v = std::vector<unsigned char>(40000000);
  std::vector<unsigned> i = std::vector<unsigned>(2500000);
  std::vector<int> s1 = std::vector<int>(1000000), s2 = std::vector<int>(1000000),
                   s3 = std::vector<int>(1000000);
};

// One complete reconstruction from a fresh instance to its release. If Init fails the Run comes
// back with its defaults, NAN and zero counts. The instance is released on both paths, so the next
// run can create its own.
Run RunOne(const std::string& folder, int frames, Output out, bool measureExtraction, Buffers& b)
{
  Run r;
  QuorStaticReconstructionLib* lib = QuorStaticReconstructionLib::CreateReconstructorInstance();
  lib->GetEventHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  lib->ApplyConfigPreset(0);
  unsigned source = 1, n = static_cast<unsigned>(frames);
  float voxel = 0.01f;
  bool poses = true;
  std::string f = folder, suffix = ".jpg";
  // The last argument goes with the type pointed to: in these calls 4 for float, 3 for unsigned, 5
  // for std::string and 1 for bool.
  lib->SetParameter(0, &voxel, 4);
  lib->SetParameter(2, &source, 3);
  lib->SetParameter(3, &f, 5);
  lib->SetParameter(4, &suffix, 5);
  lib->SetParameter(5, &n, 3);
  lib->SetParameter(14, &poses, 1);
  if (!lib->Init()) {
    QuorStaticReconstructionLib::ReleaseReconstructorInstance();
    return r;
  }
  // The counters, the mutex and the extractors used below are members of the engine and not of the
  // library interface.
  auto* engine = static_cast<ReconstructionEngine*>(lib);
  lib->SetLiveExtractionInterval(300);
  // The three point cloud entries are consecutive, so the difference is the mode: kPoints2 gives
  // 2.
  if (out >= kPoints0 && out <= kPoints2) {
    lib->SetLivePointCloudMode(out - kPoints0);
    lib->SetLivePointCloudEnable(true);
  } else if (out == kAdaptive || out == kAdaptiveSectors) {
    if (out == kAdaptiveSectors) lib->SetSectorEnable(true);
    lib->SetLiveAdaptiveMeshEnable(true);
  } else if (out == kRayCast) {
    lib->SetLiveRaycastViewEnable(true);
  }
  std::vector<double> total;
  unsigned num = 0, numIdx = 0;
  int size = 0, sectors = 0;
  for (;;) {
    const auto t0 = Clock::now();
    const int result = lib->RunTrackingProcess();
    // The time is taken before the getter below, so copying a delivery out isn't part of the frame
    // time.
    total.push_back(Ms(t0, Clock::now()));
    // A nonzero result ends the run; that call processed no frame, so its time is taken out again.
    if (result != 0) {
      total.pop_back();
      break;
    }
    ++r.frames;
    // The module's one getter call per processed frame.
    bool got = false;
    if (out == kRayCast)
      got = lib->GetLiveRaycastView(&num, b.v.data(), &size, &numIdx);
    else if (out == kAdaptive || out == kAdaptiveSectors)
      got = lib->GetLiveAdaptiveMesh(&num, b.v.data(), &size, &sectors, b.s1.data(), b.s2.data(), b.s3.data(),
                                     &numIdx, b.i.data());
    else if (out != kOff)
      got = lib->GetLivePointCloud(&num, b.v.data(), &size, &sectors, b.s1.data(), b.s2.data(), b.s3.data(),
                                   &numIdx, b.i.data());
    r.deliveries += got ? 1 : 0;
  }
  r.frameMs = Median(total);
  r.extractions = engine->m_liveExtractions;
  r.skipped = engine->m_liveSkippedPasses;
  // Live outputs go off before the direct measurements, which drive the extractors themselves.
  lib->SetLivePointCloudEnable(false);
  lib->SetLiveAdaptiveMeshEnable(false);
  lib->SetSectorEnable(false);  // the setting outlives the engine
  if (measureExtraction) {
    // Each output on the fused room, five times, on this thread under the engine lock.
    std::lock_guard<std::recursive_mutex> lock(engine->m_reconstructionMutex);
    // The mutex is recursive, so library calls made below on this thread may lock it again.
    SceneVolumeManager& volume = *engine->g_sceneVolume;
    // With all outputs off during the run the extractor may not exist yet. Switching the output on
    // and off again gets it created, and the loop below relies on it staying after the switch-off.
    if (engine->g_pointCloud == nullptr)
      lib->SetLivePointCloudEnable(true), lib->SetLivePointCloudEnable(false);
    if (engine->g_dualMarchingCubes == nullptr)
      lib->SetLiveAdaptiveMeshEnable(true), lib->SetLiveAdaptiveMeshEnable(false);
    // kAdaptiveSectors lies beyond the range, so its entry stays NAN.
    for (int o = kPoints0; o <= kRayCast; ++o) {
      std::vector<double> t;
      for (int k = 0; k < 5; ++k) {
        const auto t0 = Clock::now();
        if (o <= kPoints2) {
          engine->g_pointCloud->SetMode(o - kPoints0);
          engine->g_pointCloud->ExtractPointCloud(
              volume.GetSceneData(), *engine->g_occupiedBlocks, volume, engine->m_cameraFrustum,
              make_float3(0, 0, 0), make_float3(0, 0, 0),
              Quor::PointCloudOptionsFromSettings(Quor::GlobalAppState::GetInstance()));
          r.extractCount[o] = engine->g_pointCloud->m_data.getNumPoints();
        } else if (o == kAdaptive) {
          const Matrix4x4& p = volume.m_cameraToWorld;
          // Entries 3, 7 and 11 are the translation column of the camera-to-world matrix, the
          // camera's position in the world.
          engine->g_pointCloud->ExtractAdaptiveMesh(volume.GetSceneData(), *engine->g_occupiedBlocks, volume,
                                                    *engine->g_dualMarchingCubes,
                                                    make_float3(p.entries[3], p.entries[7], p.entries[11]),
                                                    Quor::GlobalAppState::GetInstance().m_mirrorOutputZ);
          // Three indices make a triangle, so 3000 indices count as 1000.
          r.extractCount[o] = engine->g_pointCloud->m_data.getNumIndices() / 3;
        } else {
          // This output is timed through the public getter, which keeps state between calls; it is
          // reset before each of the five passes so that they start alike.
          engine->m_raycastViewExtracted = false;
          engine->m_liveTimer.Restart();
          Quor::GlobalAppState::GetInstance().m_processingEnabled = false;  // no pacing
          lib->GetLiveRaycastView(&num, b.v.data(), &size, &numIdx);
          r.extractCount[o] = num;
        }
        t.push_back(Ms(t0, Clock::now()));
      }
      r.extractMs[o] = Median(t);
    }
  }
  QuorStaticReconstructionLib::ReleaseReconstructorInstance();
  return r;
}

}  // namespace

int main(int argc, char** argv)
{
  int frames = 40, reps = 3;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::atoi(argv[++i]);
  }
  // Printed for the record; the OpenMP runtime reads the variable by itself.
  const char* threads = std::getenv("OMP_NUM_THREADS");
  std::printf("threads %s, frames %d, repetitions %d, load average %.1f at start\n", threads ? threads : "?",
              frames, reps, LoadAverage());
  // mkdtemp replaces the X's in place, so this has to be a writable array, and dir points into it.
  char tmpl[] = "/tmp/live_output_figures_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr || !LayOut(dir, frames)) {
    std::fprintf(stderr, "cannot lay out livingroom1\n");
    return 1;
  }
  Buffers b;
  std::vector<Run> runs[kOutputs];
  for (int rep = 0; rep < reps; ++rep) {
    for (int k = 0; k < kOutputs; ++k) {
      // Repetition 0 starts with all off, repetition 1 with point cloud mode 0 and ends with all
      // off, so slow drift of the machine's load doesn't always hit the same output.
      const Output o = static_cast<Output>((k + rep) % kOutputs);
      // Extraction is measured in the all-off runs alone, so the table at the end reads
      // runs[kOff].
      runs[o].push_back(RunOne(dir, frames, o, o == kOff, b));
    }
    std::printf("repetition %d done, load average %.1f\n", rep, LoadAverage());
    std::fflush(stdout);
  }
  std::vector<double> off;
  for (const Run& r : runs[kOff]) off.push_back(r.frameMs);
  // The baseline for the percentages below.
  const double offMs = Median(off);
  std::printf("\nRunTrackingProcess per frame (median of run medians), livingroom1 frames 0-%d:\n",
              frames - 1);
  for (int o = 0; o < kOutputs; ++o) {
    std::vector<double> v;
    int ex = 0, sk = 0, de = 0;
    for (const Run& r : runs[o])
      v.push_back(r.frameMs), ex += r.extractions, sk += r.skipped, de += r.deliveries;
    // The time is a median over the repetitions, while the counts beside it are sums over them.
    // Against a baseline of 10 ms, 12 ms prints as +20.0 %.
    const double ms = Median(v);
    std::printf("  %-20s %7.2f ms  (%+5.1f %%)  extractions %d, skipped passes %d, deliveries %d\n",
                kNames[o], ms, 100.0 * (ms / offMs - 1.0), ex, sk, de);
  }
  std::printf("\nExtraction on the fused room (median of 5 per run, median over runs):\n");
  for (int o = kPoints0; o <= kRayCast; ++o) {
    std::vector<double> v;
    unsigned count = 0;
    // The times of all repetitions go into the median, but the count shown is the last
    // repetition's.
    for (const Run& r : runs[kOff]) v.push_back(r.extractMs[o]), count = r.extractCount[o];
    std::printf("  %-20s %7.2f ms  (%u %s)\n", kNames[o], Median(v), count,
                o == kAdaptive ? "triangles" : "points");
  }
  std::printf("load average %.1f at end\n", LoadAverage());
  return 0;
}
