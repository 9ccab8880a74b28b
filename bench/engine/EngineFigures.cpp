// The reconstructor's per-frame driver on the path a host takes (QuorStaticReconstructionLib: presets,
// parameters, Init, RunTrackingProcess per frame, GetCameraPose), beside Open3D's frame-to-model pipeline
// (t.pipelines.slam, open3d_slam.py run with /usr/bin/python3) on the same frames, interleaved and
// repeated in one run:
//   - livingroom1 (640 x 480, 1 cm voxels): headset mode (preset 0, the reference trajectory given as the
//     headset's poses), depth ICP (presets 1 and 5) and Open3D; time a frame (median over the frames,
//     then over the repetitions), the engine's stage times, trajectory error against the reference;
//   - with --synthetic, the recording maker's ground-truth dataset: headset mode ray cast against the true
//     depth (mean absolute error) and ICP trajectory error against the true poses.
// Usage: OMP_NUM_THREADS=8 engine_figures [--frames N] [--reps R] [--synthetic | --synthetic-only]
// [--no-open3d] [--image-error]
// --image-error: our runs with the tracking image error check on (a second ray cast after integration,
// which the next frame's cast before tracking reuses).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "CUDAIterativeClosestPoint.h"
#include "GlobalAppState.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionEngine.h"
#include "TrackingBenchCommon.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Memory.h"
#if QUOR_BENCH_WITH_RECORDING
#include "RecordingMaker.h"
#endif

namespace {

using Quor::Matrix4x4;

// Takes the vector by value because sorting reorders it. With an even count the upper of the two
// middle values is returned, not their mean: {1, 2, 3, 4} gives v[2] = 3. An empty input gives
// NAN, which the printed lines then show as nan.
double Median(std::vector<double> v)
{
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Also returns false for an empty source file, since inserting a stream buffer that yields no
// characters sets the output's failbit.
bool CopyFile(const std::string& from, const std::string& to)
{
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out);
}

// livingroom1 in the reader's layout, poses from the reference trajectory in our camera convention.
bool LayOutLivingRoom(const std::string& folder, int frames, std::vector<cv::Matx44d>& reference)
{
  const std::string source = trackbench::SequenceFolder();
  reference = trackbench::ReadTrajectory(source + "/reference-trajectory.log");
  // The trajectory may hold more poses than frames asked for, but not fewer, because the loop
  // below indexes it by frame.
  if (static_cast<int>(reference.size()) < frames) return false;
  char name[64];
  for (int i = 0; i < frames; ++i) {
    // Source files are numbered with five digits and the reader's with six, so frame 7 goes from
    // 00007.png to frame-000007.depth.png.
    std::snprintf(name, sizeof(name), "%05d", i);
    const std::string src = name;
    std::snprintf(name, sizeof(name), "/frame-%06d", i);
    const std::string base = folder + name;
    if (!CopyFile(source + "/depth/" + src + ".png", base + ".depth.png")) return false;
    if (!CopyFile(source + "/color/" + src + ".jpg", base + ".color.jpg")) return false;
    // The conjugation by diag(1, -1, 1, 1) is its own inverse: OpenCV's camera (y down) to ours (y up).
    Quor::Matrix4x4 m;
    for (int k = 0; k < 16; ++k) m[k] = static_cast<float>(reference[i].val[k]);
    const cv::Matx44d ours = trackbench::FromOurs(m);
    std::ofstream pose(base + ".pose.txt");
    // Nine significant digits are enough to bring a float back unchanged from its decimal text.
    pose.precision(9);
    for (int r = 0; r < 4; ++r)
      pose << ours(r, 0) << " " << ours(r, 1) << " " << ours(r, 2) << " " << ours(r, 3) << "\n";
  }
  std::ofstream(folder + "/focal_length.txt") << "525\n";
  trackbench::SetPrincipalPoint(320.f, 240.f);
  // Trimmed to the frames laid out, so that it pairs one to one with the poses of a complete run
  // when main computes the trajectory error.
  reference.resize(frames);
  return true;
}

// Copies element by element and keeps the camera convention, unlike OursInCv, which converts it.
cv::Matx44d ToCv(const Matrix4x4& m)
{
  cv::Matx44d out;
  for (int k = 0; k < 16; ++k) out.val[k] = m[k];
  return out;
}

// The outcome of one RunOurs call. The times are medians over the frames of that run, in
// milliseconds. A figure that was not measured stays NAN, so it cannot be mistaken for a zero.
struct RunResult {
  bool ok = false;
  int frames = 0;
  double frameMs = NAN, importMs = NAN, trackingMs = NAN, integrationMs = NAN, streamingMs = NAN,
         raycastMs = NAN;
  // The driver's own time: a frame's wall time less its five stages (frustum, buffer check, keyframe
  // job, waits, bookkeeping).
  double otherMs = NAN;
  // The tracker's last iteration per frame (medians over the tracked frames): inliers in per cent of the
  // pixels and the smallest singular value of the normal matrix.
  double inlierPercent = NAN, smallestSingular = NAN;
  // One pose for each step that succeeded, lost frames included, so the index is the frame's place
  // in the run.
  std::vector<Matrix4x4> poses;
  // The error averages only pixels the ray cast hit. The hit figure is a fraction from 0 to 1 of
  // the pixels with usable true depth, and main multiplies it by 100 for printing.
  double rayCastMaeMm = NAN, rayCastHit = NAN;
  int lostFrames = 0;
  int states[5] = {0, 0, 0, 0, 0};  // frames per tracking state
};

// main fills this by position, as in {0, true, folder, ".jpg", frames, true}, so a field inserted
// or moved here changes the meaning of those lists. New fields belong at the end, with a default.
struct RunOptions {
  int preset = 0;
  bool headsetPoses = false;
  std::string folder, colorSuffix;
  int frames = 0;
  bool measureRayCast = false;  // against the previous frame's depth file (millimetres)
  // The tracker's per-row system and dense product instead of the CPU's fused pass (the GPU's form).
  bool perRowSystem = false;
};

// The depth of a frame file in metres (0 where none).
std::vector<float> ReadDepthMetres(const std::string& folder, int frame)
{
  char name[64];
  std::snprintf(name, sizeof(name), "/frame-%06d.depth.png", frame);
  const cv::Mat d = cv::imread(folder + name, cv::IMREAD_UNCHANGED);
  std::vector<float> out(640 * 480, 0.f);
  // An unreadable file gives an empty Mat, whose type is not CV_16U, so the caller gets a map of
  // zeros, meaning no depth anywhere. The dimensions are not tested: a 16-bit image has to be 640
  // x 480.
  if (d.type() != CV_16U) return out;
  // Row-major index to row and column: i = 1283 is row 2, column 3. A stored 1500 mm becomes 1.5
  // m.
  for (int i = 0; i < 640 * 480; ++i) out[i] = d.at<uint16_t>(i / 640, i % 640) * 0.001f;
  return out;
}

// Set by main while it parses the options, before the first run, and read by each RunOurs call.
bool g_imageErrorCheck = false;

// Plays one whole sequence through a fresh reconstructor: preset, parameters, Init, then a step
// per frame until the engine returns nonzero. Samples are gathered per frame and reduced to
// medians at the end. The instance is released on both ways out, so the next run starts with a new
// one.
RunResult RunOurs(const RunOptions& o)
{
  RunResult r;
  QuorStaticReconstructionLib* lib = QuorStaticReconstructionLib::CreateReconstructorInstance();
  IEventHandler* log = lib->GetEventHandlerManager()->GetDefaultHandler();
  log->EnableStdOut(false);
  // The preset is applied before the flag and the parameters, so the values written below are the
  // last ones set before Init.
  lib->ApplyConfigPreset(o.preset);
  Quor::GlobalAppState::GetInstance().s_enableTrackingImageError = g_imageErrorCheck;
  unsigned source = 1, frames = static_cast<unsigned>(o.frames);
  float voxel = 0.01f;
  bool poses = o.headsetPoses;
  std::string folder = o.folder, suffix = o.colorSuffix;
  // SetParameter receives a bare address, and the last argument goes with the type behind it: 4
  // with the float, 3 with the unsigned values, 5 with the strings and 1 with the bool. Change a
  // variable's type and its number together.
  lib->SetParameter(0, &voxel, 4);
  lib->SetParameter(2, &source, 3);
  lib->SetParameter(3, &folder, 5);
  lib->SetParameter(4, &suffix, 5);
  lib->SetParameter(5, &frames, 3);
  lib->SetParameter(14, &poses, 1);
  // A failed Init returns the default result: ok false, no poses and all times NAN.
  if (!lib->Init()) {
    QuorStaticReconstructionLib::ReleaseReconstructorInstance();
    return r;
  }
  // The stage times and the tracker are reached through the concrete class. static_cast makes no
  // check at run time, so the created instance has to be a ReconstructionEngine.
  ReconstructionEngine* engine = static_cast<ReconstructionEngine*>(lib);
  if (o.perRowSystem && engine->g_cameraTracking != nullptr)
    engine->g_cameraTracking->UseReferenceSystem(true);
  std::vector<double> total, import, tracking, integration, streaming, raycast, other, inliers, singular;
  Quor::gpu::DeviceBuffer<float4> cast(640 * 480);
  std::vector<float4> host(640 * 480);
  double maeSum = 0, hitSum = 0;
  int maeFrames = 0;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    // Only this call lies between the two clock readings. The pose queries, the ray cast copy and
    // the reading of depth files further down therefore do not count towards the frame time.
    const int result = lib->RunTrackingProcess();
    const auto t1 = std::chrono::steady_clock::now();
    // Leaves before anything is recorded, so the step that ends the run adds no sample and the
    // time vectors keep equal lengths.
    if (result != 0) break;
    const ReconstructionEngine::StageTimes& s = engine->GetLastStageTimes();
    total.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    import.push_back(s.import);
    tracking.push_back(s.tracking);
    integration.push_back(s.integration);
    streaming.push_back(s.streaming);
    raycast.push_back(s.raycast);
    // For example, a frame of 20 ms with stages of 2, 5, 6, 0.5 and 4 ms leaves 2.5 ms for the
    // driver.
    other.push_back(total.back() - (s.import + s.tracking + s.integration + s.streaming + s.raycast));
    // Headset runs are left out, so their inlier and singular value medians stay NAN. The test for
    // an empty list has to come before back().
    if (!o.headsetPoses && engine->g_cameraTracking != nullptr &&
        !engine->g_cameraTracking->_trackingSamples.empty()) {
      const TrackingSample& last = engine->g_cameraTracking->_trackingSamples.back();
      inliers.push_back(last.inlierPercent);
      singular.push_back(last.singularValues[5]);
    }
    Matrix4x4 pose;
    lib->GetCameraPose(pose);
    r.poses.push_back(pose);
    r.lostFrames += lib->IsTrackingLost();
    const int state = lib->GetTrackingState();
    // A state outside 0 to 4 is not counted, so the counts may add up to less than the number of
    // frames.
    if (state >= 0 && state < 5) ++r.states[state];
    // Setting this environment variable to any value, even an empty one, prints the state and
    // position of every frame.
    if (std::getenv("QUOR_ENGINE_FIGURES_TRACE"))
      std::printf("frame %d state %d lost %d t %.3f %.3f %.3f\n", lib->GetFrameCount(), state,
                  lib->IsTrackingLost(), pose(0, 3), pose(1, 3), pose(2, 3));
    const int n = lib->GetFrameCount();
    // The ray cast of frame n - 1's step is the model seen from frame n - 2's pose.
    if (o.measureRayCast && n >= 3) {
      // The call gets the address of p, and the copy reads from p as it stands afterwards, so it
      // follows the pointer if the call redirects it.
      float4* p = cast.data();
      if (lib->GetRayCastWorldPos_Device(&p) &&
          Quor::gpu::Memcpy(host.data(), p, host.size() * sizeof(float4), Quor::gpu::MemcpyDeviceToHost) ==
              Quor::gpu::cudaSuccess) {
        // The first comparison comes at n = 3 and reads the depth of frame 1.
        const std::vector<float> truth = ReadDepthMetres(o.folder, n - 2);
        double sum = 0;
        size_t hits = 0, valid = 0;
        for (size_t i = 0; i < host.size(); ++i) {
          // Pixels with true depth outside 0.2 to 3.0 m, which includes the zeros for no depth,
          // count neither as valid nor as missed.
          if (truth[i] < 0.2f || truth[i] > 3.0f) continue;
          ++valid;
          // A miss stays in valid but adds no error. With 1000 valid pixels and 900 hits the share
          // is 0.9, and the error is the mean over those 900.
          if (!std::isfinite(host[i].z) || host[i].z <= 0.f) continue;
          sum += std::fabs(host[i].z - truth[i]);
          ++hits;
        }
        // Guards both divisions, since valid is at least hits. A frame without a single hit enters
        // neither average. Each remaining frame weighs the same, however many pixels it hit.
        if (hits) {
          maeSum += 1000.0 * sum / hits;
          hitSum += static_cast<double>(hits) / valid;
          ++maeFrames;
        }
      }
    }
  }
  r.frames = lib->GetFrameCount();
  // A run that stopped early keeps its medians and poses but is not ok, and main then prints no
  // trajectory error for it.
  r.ok = r.frames == o.frames;
  r.frameMs = Median(total);
  r.importMs = Median(import);
  r.trackingMs = Median(tracking);
  r.integrationMs = Median(integration);
  r.streamingMs = Median(streaming);
  r.raycastMs = Median(raycast);
  r.otherMs = Median(other);
  r.inlierPercent = Median(inliers);
  r.smallestSingular = Median(singular);
  if (maeFrames) {
    r.rayCastMaeMm = maeSum / maeFrames;
    r.rayCastHit = hitSum / maeFrames;
  }
  QuorStaticReconstructionLib::ReleaseReconstructorInstance();
  return r;
}

// The counterpart of RunResult for the Open3D script. Despite its name, line collects everything
// the script writes to standard output, which main prints as it is.
struct PeerResult {
  bool ok = false;
  double frameMs = NAN;
  std::vector<cv::Matx44d> poses;
  std::string line;
};

// Runs the script as a child process and waits for it. The frame time comes back through standard
// output and the trajectory through a file in the sequence folder. On any failure ok stays false,
// with whatever had been read by then.
PeerResult RunOpen3d(const std::string& folder, int frames)
{
  PeerResult p;
  const std::string posesFile = folder + "/open3d_poses.txt";
  const std::string cmd = "/usr/bin/python3 " + std::string(QUOR_BENCH_SOURCE_DIR) + "/open3d_slam.py '" +
                          folder + "' " + std::to_string(frames) + " 0.01 3.0 '" + posesFile + "'";
  // Only standard output is captured; the script's error messages still go to the terminal.
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return p;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), pipe)) p.line += buf;
  if (pclose(pipe) != 0) return p;
  // The number is expected right after this key, and atof stops at the first character that cannot
  // belong to it.
  const char* at = std::strstr(p.line.c_str(), "frame_ms_median ");
  if (!at) return p;
  p.frameMs = std::atof(at + std::strlen("frame_ms_median "));
  std::ifstream in(posesFile);
  cv::Matx44d m;
  // The stream is tested after a full set of 16 reads, so an incomplete last matrix is dropped and
  // the end of the file closes the loop. Line breaks within a matrix do not matter.
  while (true) {
    for (int k = 0; k < 16; ++k) in >> m.val[k];
    if (!in) break;
    p.poses.push_back(m);
  }
  p.ok = static_cast<int>(p.poses.size()) == frames;
  return p;
}

// Brings the engine's poses into the convention of the reference trajectory, which the error
// computation needs on both sides.
std::vector<cv::Matx44d> OursInCv(const std::vector<Matrix4x4>& poses)
{
  std::vector<cv::Matx44d> out;
  for (const Matrix4x4& m : poses) out.push_back(trackbench::FromOurs(m));
  return out;
}

std::string TempFolder()
{
  // mkdtemp overwrites the X characters in place, so this has to be a writable array rather than a
  // pointer to a literal.
  char pattern[] = "/tmp/quor_engine_figures_XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? std::string(made) : std::string();
}

// Each value is already a median over one run's frames, and here the median over the repetitions
// is taken for every column separately. The printed stages therefore need not add up to the
// printed frame time.
void PrintRun(const char* name, const std::vector<RunResult>& runs)
{
  std::vector<double> f, im, tr, in, st, rc, ot;
  for (const RunResult& r : runs) {
    f.push_back(r.frameMs);
    im.push_back(r.importMs);
    tr.push_back(r.trackingMs);
    in.push_back(r.integrationMs);
    st.push_back(r.streamingMs);
    rc.push_back(r.raycastMs);
    ot.push_back(r.otherMs);
  }
  std::printf("%-22s frame %.1f ms (runs:", name, Median(f));
  for (double v : f) std::printf(" %.1f", v);
  std::printf(") | import %.1f tracking %.1f integration %.1f streaming %.2f raycast %.1f driver %.2f ms\n",
              Median(im), Median(tr), Median(in), Median(st), Median(rc), Median(ot));
}

double LoadAverage()
{
  // Zeros remain if the file cannot be opened.
  double l[3] = {0, 0, 0};
  std::ifstream in("/proc/loadavg");
  in >> l[0] >> l[1] >> l[2];
  return l[0];
}

}  // namespace

int main(int argc, char** argv)
{
  int frames = trackbench::kFrames, reps = 3;
  bool synthetic = false, open3d = true, livingRoom = true;
  for (int i = 1; i < argc; ++i) {
    // The test on argc keeps the option from reading past the end, and the increment skips its
    // value. Unknown options are passed over without a message.
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc)
      frames = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--synthetic"))
      synthetic = true;
    else if (!std::strcmp(argv[i], "--no-open3d"))
      open3d = false;
    else if (!std::strcmp(argv[i], "--synthetic-only"))
      synthetic = true, livingRoom = false;
    else if (!std::strcmp(argv[i], "--image-error"))
      g_imageErrorCheck = true;
  }
  // Only reported here. The program does not set the thread count itself, and the Open3D child
  // process inherits the same variable.
  const char* threads = std::getenv("OMP_NUM_THREADS");
  std::printf("threads %s, frames %d, repetitions %d, load average %.1f at start%s\n",
              threads ? threads : "?", frames, reps, LoadAverage(),
              g_imageErrorCheck ? ", image error check on" : "");

  const std::string folder = TempFolder();
  std::vector<cv::Matx44d> reference;
  // With --synthetic-only the sequence is not laid out, so its source files are not needed and
  // reference stays empty.
  if (folder.empty() || (livingRoom && !LayOutLivingRoom(folder, frames, reference))) {
    std::fprintf(stderr, "cannot lay out livingroom1 in %s\n", folder.c_str());
    return 1;
  }
  std::vector<RunResult> headset, icp1, icp5, icp1PerRow;
  std::vector<PeerResult> peer;
  for (int rep = 0; livingRoom && rep < reps; ++rep) {
    // Order rotates with the repetition so that no pipeline always runs first.
    for (int k = 0; k < 5; ++k) {
      // Each repetition visits all five cases once: repetition 0 runs 0 1 2 3 4, repetition 1 runs
      // 1 2 3 4 0.
      switch ((k + rep) % 5) {
        case 0:
          headset.push_back(RunOurs({0, true, folder, ".jpg", frames, true}));
          break;
        case 1:
          icp1.push_back(RunOurs({1, false, folder, ".jpg", frames, false}));
          break;
        case 2:
          icp5.push_back(RunOurs({5, false, folder, ".jpg", frames, false}));
          break;
        case 3:
          // Without Open3D this slot does nothing and peer stays empty, which also skips its lines
          // in the report.
          if (open3d) peer.push_back(RunOpen3d(folder, frames));
          break;
        case 4:
          icp1PerRow.push_back(RunOurs({1, false, folder, ".jpg", frames, false, true}));
          break;
      }
    }
    std::printf("repetition %d done, load average %.1f\n", rep, LoadAverage());
    // Shows progress at once even when the output goes to a pipe or a file, where it would
    // otherwise sit in the buffer.
    std::fflush(stdout);
  }
  if (livingRoom) {
    std::printf("\nlivingroom1 frames 0-%d, 640 x 480, 1 cm voxels:\n", frames - 1);
    PrintRun("headset (preset 0)", headset);
    PrintRun("ICP (preset 1)", icp1);
    PrintRun("ICP+reloc (preset 5)", icp5);
    PrintRun("ICP (1), per-row system", icp1PerRow);
    // The accuracy figures come from the first repetition only, while the times above use all of
    // them. The tests for empty vectors cover a repetition count of zero.
    if (!headset.empty())
      std::printf(
          "headset ray cast at the previous pose vs that frame's depth: %.2f mm mean abs error, %.1f %% "
          "hit\n",
          headset[0].rayCastMaeMm, 100 * headset[0].rayCastHit);
    // ok means the run reached the requested frame count, the length reference was trimmed to. The
    // factor 1000 turns metres into millimetres.
    if (!icp1.empty() && icp1[0].ok)
      std::printf("ICP (preset 1) ATE RMSE %.1f mm (lost frames %d)\n",
                  1000 * trackbench::AbsoluteTrajectoryRmse(OursInCv(icp1[0].poses), reference),
                  icp1[0].lostFrames);
    if (!icp1PerRow.empty() && icp1PerRow[0].ok)
      std::printf("ICP (preset 1, per-row system) ATE RMSE %.1f mm\n",
                  1000 * trackbench::AbsoluteTrajectoryRmse(OursInCv(icp1PerRow[0].poses), reference));
    if (!icp5.empty() && icp5[0].ok)
      std::printf("ICP+reloc (preset 5) ATE RMSE %.1f mm (lost frames %d)\n",
                  1000 * trackbench::AbsoluteTrajectoryRmse(OursInCv(icp5[0].poses), reference),
                  icp5[0].lostFrames);
    if (!peer.empty()) {
      std::vector<double> f;
      for (const PeerResult& p : peer) f.push_back(p.frameMs);
      std::printf("open3d t.pipelines.slam frame %.1f ms (runs:", Median(f));
      for (double v : f) std::printf(" %.1f", v);
      std::printf(")\n  %s", peer[0].line.c_str());
      if (peer[0].ok)
        std::printf("open3d ATE RMSE %.1f mm\n",
                    1000 * trackbench::AbsoluteTrajectoryRmse(peer[0].poses, reference));
    }
  }

#if QUOR_BENCH_WITH_RECORDING
  if (synthetic) {
    const std::string rec = TempFolder();
    quorrec::RecordingOptions options;
    options.folder = rec;
    // A fixed length for this dataset; --frames applies to livingroom1 only.
    options.frameCount = 120;
    options.writeCameraDepth = options.writeRectifiedViews = options.writeRectifiedDepth = false;
    const quorrec::RecordingResult made = quorrec::MakeRecording(options);
    if (!made.ok) {
      std::fprintf(stderr, "recording: %s\n", made.message.c_str());
    } else {
      const std::string ds = rec + "/groundtruth/dataset";
      std::vector<cv::Matx44d> truth;
      for (int i = 0; i < options.frameCount; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "/frame-%06d.pose.txt", i);
        std::ifstream in(ds + name);
        cv::Matx44d m;
        for (int k = 0; k < 16; ++k) in >> m.val[k];
        truth.push_back(m);
      }
      const RunResult h = RunOurs({0, true, ds, ".png", options.frameCount, true});
      std::printf(
          "\nrecording maker's dataset (%d frames): headset (preset 0) with true poses: ray cast vs true "
          "depth %.2f mm mean abs error, %.1f %% hit, frame %.1f ms\n",
          h.frames, h.rayCastMaeMm, 100 * h.rayCastHit, h.frameMs);
      // How much of each frame lies nearer than preset 5's integration limit (1.5 m): only that part
      // reaches its model, and so the ray cast it is tracked against.
      std::vector<double> near;
      for (int i = 0; i < options.frameCount; ++i) {
        const std::vector<float> d = ReadDepthMetres(ds, i);
        size_t n = 0;
        // The comparison adds 0 or 1 per pixel. With 76800 of the 307200 pixels in range the frame
        // scores 25 per cent.
        for (float z : d) n += z >= 0.2f && z < 1.5f;
        near.push_back(100.0 * static_cast<double>(n) / static_cast<double>(d.size()));
      }
      std::printf("  pixels with depth in [0.2, 1.5) m: median %.2f %%, largest %.2f %% of a frame\n",
                  Median(near), *std::max_element(near.begin(), near.end()));
      for (int preset : {1, 5}) {
        const RunResult r = RunOurs({preset, false, ds, ".png", options.frameCount, false});
        std::vector<cv::Matx44d> est;
        // Copied without conversion, because the truth was read from the same pose files the
        // dataset gives the engine, so both sides share one convention. OursInCv would flip only
        // the estimate.
        for (const Matrix4x4& m : r.poses) est.push_back(ToCv(m));
        std::printf(
            "  ICP (preset %d): ATE RMSE %.2f mm against the true poses (%d frames, lost %d, states 0/1/2/3: "
            "%d/%d/%d/%d), frame %.1f ms; last iteration: inliers %.1f %% of the pixels, smallest singular "
            "value %.3g (medians)\n",
            preset, 1000 * trackbench::AbsoluteTrajectoryRmse(est, truth), r.frames, r.lostFrames,
            r.states[0], r.states[1], r.states[2], r.states[3], r.frameMs, r.inlierPercent,
            r.smallestSingular);
      }
    }
    (void)std::system(("rm -rf '" + rec + "'").c_str());
  }
#else
  if (synthetic) std::printf("(the recording maker is not in this build)\n");
#endif
  std::printf("load average at the end %.1f\n", LoadAverage());
  (void)std::system(("rm -rf '" + folder + "'").c_str());
  return 0;
}
