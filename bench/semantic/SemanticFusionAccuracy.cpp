// Semantic fusion against a recording's ground truth. The reconstructor replays the recording's
// ground-truth dataset (groundtruth/dataset: 640 x 480, focal 525, its poses as the camera's) while its
// semantic fusion runs as on the host: keyframes segmented through the segmentation library exactly as
// the AI vision module's raw receive does (ModuleSegmentation_Process, scene output, RGBA), SemanticFusion(1)
// after every step, all keyframes flushed at the end. The fused labels are then ray cast from every
// keyframe pose (the evaluation dump, "<dataset>/Eval/FUSIONED_*.png") and compared with the ground-truth
// label image of that frame, beside the per-frame segmentation's own labels of the same keyframes.
// Pixels compared: those the ground truth labels and the fused volume has a surface at (fused label not
// 16), the same pixels for both; a fused 0 (no confident label) counts as wrong.
//
// Variants: seg (the segmentation, no refinement), crf (the same with the dense CRF), external (the
// dataset's own label images as the external label source, s_semanticLabelFromExternalSrc).
//
// With --timing 1 it also times, on the volume of the seg variant, one keyframe's fusion job (labelling,
// streaming, ray cast, label update, restreaming; refinement off) and one CRF refinement at the buffer of
// a 96000-block volume (49152 voxels).
//
//   semantic_fusion_accuracy --recording <folder> --models <model root> [--variants seg,crf,external]
//                            [--timing 0] [--repeat 5] [--kf-degree D] [--kf-meter M] [--fuse-at-end 0]
//
// --export-objects ROOT then exports each variant's scene objects as the reconstruction module's command 8
// does (coordinate system 2, the six classes, instance limit 3 for each, files on) into ROOT/<variant>,
// after the keyframes are flushed, and waits for the export's progress to reach (49, 100); the folder is
// for scripts/scene_objects_accuracy.py.
//
// --kf-degree and --kf-meter set the keyframe navigator's thresholds (s_naviNewKFThresDegree,
// s_naviNewKFThresMeter) in place of the defaults, for more or fewer keyframes. --fuse-at-end 1 fuses
// every keyframe only after the whole replay, onto the finished volume: the surfaces a keyframe sees
// but the volume did not yet hold when it was fused as it came then take its labels as well.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "CUDARayCastSDF.h"
#include "DenseCRFRefiner.h"
#include "GlobalAppState.h"
#include "ModuleSegmentation.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "SemanticFusionController.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 640, kH = 480, kPixels = kW * kH;
const int kClasses[6] = {1, 3, 4, 5, 10, 12};

std::string Frame(size_t i, const char* what)
{
  char b[64];
  std::snprintf(b, sizeof b, "frame-%06zu.%s", i, what);
  return b;
}

bool ReadPose(const fs::path& path, Quor::Matrix4x4& pose)
{
  std::ifstream in(path);
  float m[16];
  for (float& v : m)
    if (!(in >> v)) return false;
  pose = Quor::Matrix4x4::FromRowMajor(m);
  return true;
}

struct Score {
  double right = 0, total = 0, none = 0;
  std::map<int, double> inter, uni;
  void Add(int truth, int got)
  {
    total += 1;
    right += truth == got;
    none += got == 0;
    uni[truth] += 1;
    if (truth == got)
      inter[truth] += 1;
    else if (got != 0)
      uni[got] += 1;
  }
  double Accuracy() const { return total > 0 ? right / total : 0; }
  double MeanIoU(std::string* perClass = nullptr) const
  {
    double sum = 0;
    int n = 0;
    for (int c : kClasses) {
      auto u = uni.find(c);
      if (u == uni.end() || u->second == 0) continue;
      const auto i = inter.find(c);
      const double iou = (i == inter.end() ? 0.0 : i->second) / u->second;
      sum += iou;
      ++n;
      if (perClass) *perClass += " " + std::to_string(c) + ":" + std::to_string(iou).substr(0, 5);
    }
    return n > 0 ? sum / n : 0;
  }
};

double Ms(std::chrono::steady_clock::time_point a)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

struct Run {
  ReconstructionEngine* engine = nullptr;
  QuorStaticReconstructionLib* lib = nullptr;
};

std::vector<std::string> g_objectProgress;
void OnObjectProgress(const EventData* e)
{
  if (e->code == 49) g_objectProgress.push_back(e->message);
}

// The scene objects of the run's volume into `folder`, as the module's export command drives the engine
// (its worker thread; the keyframes were flushed by Reconstruct). True when the progress reached 100.
bool ExportObjects(Run& run, const fs::path& folder)
{
  IEventHandlerManager* events = run.lib->GetEventHandlerManager();
  IEventHandler* progress = events->GetHandler("SemanticFusionProgress");
  if (!progress) return false;
  progress->AddCallback(0, "BENCH", &OnObjectProgress);
  g_objectProgress.clear();
  fs::create_directories(folder);
  const unsigned mask = (1u << 1) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 10) | (1u << 12);
  const auto t0 = std::chrono::steady_clock::now();
  run.lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, fs::absolute(folder).string(), mask,
                                       std::vector<int>(16, 3), true, true, nullptr, {});
  const double ms = Ms(t0);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) files += entry.path().extension() == ".xml";
  const bool reached =
      !g_objectProgress.empty() && g_objectProgress.back() == "100" &&
      std::find(g_objectProgress.begin(), g_objectProgress.end(), "50") != g_objectProgress.end();
  std::printf("  scene objects: %zu attribute files in %s, %.0f ms, %zu progress events, last (49, %s)\n",
              files, folder.string().c_str(), ms, g_objectProgress.size(),
              g_objectProgress.empty() ? "-" : g_objectProgress.back().c_str());
  return reached;
}

// One reconstructor over the dataset with semantic fusion; false when it failed.
float g_kfDegree = -1, g_kfMeter = -1;  // keyframe thresholds of the navigator, when given
bool g_fuseAtEnd = false;               // no SemanticFusion(1) during the replay: all keyframes at the end

bool Reconstruct(const fs::path& dataset, size_t frames, const std::string& variant, Run& run)
{
  QuorStaticReconstructionLib::ReleaseReconstructorInstance();
  run.lib = QuorStaticReconstructionLib::CreateReconstructorInstance();
  run.engine = static_cast<ReconstructionEngine*>(run.lib);
  run.lib->GetEventHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  run.lib->ApplyConfigPreset(0);
  Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  s.s_sensorIdx = 1;
  s.s_datasetFolderPath = dataset.string();
  s.s_datasetColorImgSuffix = ".png";
  s.s_datasetTotalFrame = static_cast<unsigned>(frames);
  s.s_datasetExternalPose = true;
  s.s_datasetWithColorImg = true;
  s.s_enableExternalCameraTracker = true;
  s.s_semanticEnableDebugDump = true;  // keyframes kept for the evaluation dump
  s.s_semanticEnableRefinement = variant == "crf";
  s.s_semanticLabelFromExternalSrc = variant == "external";
  s.m_semanticFusionEnabled = false;
  if (g_kfDegree >= 0) s.s_naviNewKFThresDegree = g_kfDegree;
  if (g_kfMeter >= 0) s.s_naviNewKFThresMeter = g_kfMeter;
  if (!run.lib->Init()) return false;
  run.lib->RegisterSemanticSegmentationCallback([](const unsigned char* colour, float* posteriors) {
    (void)ModuleSegmentation_Process(colour, nullptr, posteriors, kW, kH, 1, 2, false);
  });
  run.lib->Start();
  size_t steps = 0;
  for (size_t i = 0; i < frames + 1; ++i) {
    const int r = run.lib->RunTrackingProcess();
    if (r == QuorStaticReconstructionLib::ProcessDatasetEnd) break;
    if (r == 0) ++steps;
    if (!g_fuseAtEnd) run.lib->SemanticFusion(1);
  }
  run.engine->g_semanticFusion->WaitQueueTask();  // the last frame's keyframe decision
  for (int k = 0; k < 2; ++k) {
    run.lib->SemanticFusionFlushAllTasks();
    run.lib->SemanticFusionSyncAfterConsume();
  }
  run.lib->Stop();
  std::printf("  %s: %zu steps, %d keyframes queued, %d fused\n", variant.c_str(), steps,
              run.engine->g_semanticFusion->QueuedCount(), run.engine->g_semanticFusion->FusedCount());
  return run.engine->g_semanticFusion->FusedCount() > 0;
}

void Evaluate(const fs::path& dataset, const std::vector<Quor::Matrix4x4>& truePoses, Run& run, Score& fused,
              Score& own)
{
  SemanticFusionController& c = *run.engine->g_semanticFusion;
  const int n = c.FusedCount();
  // The keyframes' own labels before the evaluation dump masks them by confidence.
  std::vector<std::vector<unsigned char>> ownLabels(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k)
    if (const unsigned char* l = c.KeyframeLabels(k))
      ownLabels[static_cast<size_t>(k)].assign(l, l + kPixels);
  c.DumpAllRayCastLabel();
  double worstMatch = 0;
  for (int k = 0; k < n; ++k) {
    const Quor::Matrix4x4 p = c.KeyframePose(k);
    size_t best = 0;
    double bestD = 1e9;
    for (size_t i = 0; i < truePoses.size(); ++i) {
      double d = 0;
      for (int e = 0; e < 16; ++e) d += std::fabs(double(p[e]) - double(truePoses[i][e]));
      if (d < bestD) bestD = d, best = i;
    }
    worstMatch = std::max(worstMatch, bestD);
    char name[64];
    std::snprintf(name, sizeof name, "FUSIONED_%06d.png", k);
    const cv::Mat f = cv::imread((dataset / "Eval" / name).string(), cv::IMREAD_UNCHANGED);
    const cv::Mat t = cv::imread((dataset / Frame(best, "label.png")).string(), cv::IMREAD_UNCHANGED);
    if (f.empty() || t.empty() || ownLabels[static_cast<size_t>(k)].empty()) continue;
    for (int i = 0; i < kPixels; ++i) {
      const int truth = t.data[i], got = f.data[i];
      if (truth == 0 || got == kLabelNoSurface) continue;
      fused.Add(truth, got);
      own.Add(truth, ownLabels[static_cast<size_t>(k)][static_cast<size_t>(i)]);
    }
  }
  std::printf("  keyframe poses matched to the dataset's within %.2g (sum of element differences)\n",
              worstMatch);
}

void Timing(Run& run, int repeat)
{
  ReconstructionEngine& e = *run.engine;
  SemanticFusionController& c = *e.g_semanticFusion;
  SceneVolumeManager& v = *e.g_sceneVolume;
  Quor::GlobalAppState::GetInstance().s_semanticEnableRefinement = false;
  // One keyframe's fusion job: a new keyframe at a pose of the run, its posteriors precomputed.
  std::vector<float> posteriors(static_cast<size_t>(kPixels) * 15);
  std::copy(c.KeyframePosteriors(0), c.KeyframePosteriors(0) + posteriors.size(), posteriors.begin());
  std::vector<double> job;
  for (int r = 0; r < repeat; ++r) {
    const int before = c.FusedCount();
    c.QueueTask(e.g_DataImportation.GetHostColor(), c.KeyframePose(r % std::max(1, before)), nullptr,
                nullptr);
    c.WaitQueueTask();
    if (c.QueuedCount() == before) continue;  // not taken as a keyframe
    const auto t0 = std::chrono::steady_clock::now();
    c.ExecuteTasks(1);
    c.WaitExecuteTask();
    job.push_back(Ms(t0));
  }
  std::sort(job.begin(), job.end());
  if (!job.empty())
    std::printf(
        "  keyframe fusion job (segmentation, streaming there and back, refinement off): median %.1f ms, "
        "min %.1f ms over %zu\n",
        job[job.size() / 2], job.front(), job.size());

  // The job's parts that run outside the engine lock (segmentation) and under it (streaming there and back).
  {
    std::vector<float> scratch(posteriors.size());
    std::vector<double> seg, stream;
    for (int r = 0; r < repeat; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      (void)ModuleSegmentation_Process(
          e.g_DataImportation.GetHostColor()
              ? reinterpret_cast<const unsigned char*>(e.g_DataImportation.GetHostColor())
              : nullptr,
          nullptr, scratch.data(), kW, kH, 1, 2, false);
      seg.push_back(Ms(t0));
      const Quor::Matrix4x4 pose = c.KeyframePose(r % std::max(1, c.FusedCount()));
      const float3 off = Quor::GlobalAppState::GetInstance().s_streamingPos;
      const float3 centre =
          make_float3(pose(0, 0) * off.x + pose(0, 1) * off.y + pose(0, 2) * off.z + pose(0, 3),
                      pose(1, 0) * off.x + pose(1, 1) * off.y + pose(1, 2) * off.z + pose(1, 3),
                      pose(2, 0) * off.x + pose(2, 1) * off.y + pose(2, 2) * off.z + pose(2, 3));
      t0 = std::chrono::steady_clock::now();
      v.UpdateStreaming(centre, Quor::GlobalAppState::GetInstance().s_streamingRadius, 1);
      stream.push_back(Ms(t0));
    }
    std::sort(seg.begin(), seg.end());
    std::sort(stream.begin(), stream.end());
    std::printf(
        "  segmentation of a keyframe %.1f ms (median of %d); one full streaming pass around a keyframe "
        "%.1f ms\n",
        seg[seg.size() / 2], repeat, stream[stream.size() / 2]);
  }

  // The fusion proper of one keyframe, as the job runs it: the visibility scan from the keyframe pose, the
  // ray cast of the model depth, the uploads of depth, posteriors and labels, the label update kernel.
  {
    const CudaCameraParams camera = e.g_DataImportation.GetCameraParams();
    RayCastParams rp = e.g_rayCast->getRayCastParams();
    rp.m_useColor = false;
    rp.m_useLabel = false;
    CUDARayCastSDF cast(rp, camera);
    SemanticRes res(kW, kH);
    std::vector<unsigned char> labels(c.KeyframeLabels(0), c.KeyframeLabels(0) + kPixels);
    std::vector<double> scan, ray, upload, update;
    for (int r = 0; r < repeat; ++r) {
      const Quor::Matrix4x4 pose = c.KeyframePose(r % std::max(1, c.FusedCount()));
      auto t0 = std::chrono::steady_clock::now();
      v.m_cameraToWorld = pose;
      Quor::Matrix4x4 inv;
      (void)pose.Inverse(inv);
      v.m_worldToCamera = inv;
      DataProcessUtil::UpdateConstCudaHashParams(v);
      v.m_numVisibleBlocks = v.GetSceneData().ScanVoxelInFrustum(v);
      DataProcessUtil::UpdateConstCudaHashParams(v);
      scan.push_back(Ms(t0));
      t0 = std::chrono::steady_clock::now();
      cast.render(v.GetSceneData(), v, pose);
      ray.push_back(Ms(t0));
      t0 = std::chrono::steady_clock::now();
      res.DeviceDepthToTexObj(cast.getRayCastData().d_depth);
      res.HostPosteriorFmtToTexObj(posteriors.data());
      res.HostLabelFmtToTexObj(labels.data());
      upload.push_back(Ms(t0));
      t0 = std::chrono::steady_clock::now();
      UpdateLabelVoxelAsymCUDA(v.GetSceneData(), v, res.depthTex, res.labelTex, res.posteriorTex);
      update.push_back(Ms(t0));
    }
    for (auto* t : {&scan, &ray, &upload, &update}) std::sort(t->begin(), t->end());
    std::printf(
        "  keyframe fusion proper (median of %d, %u blocks in view): scan %.2f ms, ray cast %.2f ms, "
        "uploads (depth, 15 posterior planes, labels) %.2f ms, label update %.2f ms\n",
        repeat, v.m_numVisibleBlocks, scan[scan.size() / 2], ray[ray.size() / 2], upload[upload.size() / 2],
        update[update.size() / 2]);
  }

  // One CRF refinement at a 96000-block volume's buffer, over the visible voxels from a keyframe pose.
  HashParams big = v.GetHashParams();
  big.m_numSDFBlocks = 96000;
  DenseCRFParams params{1, 1.0f, 0.02f, 200, 0.1f, 10.0f, 0.1f, 3.0f, 5.0f, 10.0f, 1};
  for (int weight : {200, 10}) {
    params.validWeight = weight;
    DenseCRFRefiner refiner(params, big);
    std::vector<double> t;
    int n = 0;
    for (int r = 0; r < repeat; ++r) {
      DenseCRFRefiner small(params, big);  // a fresh buffer of 49152 each time
      v.m_cameraToWorld = c.KeyframePose(0);
      Quor::Matrix4x4 inv;
      (void)v.m_cameraToWorld.Inverse(inv);
      v.m_worldToCamera = inv;
      DataProcessUtil::UpdateConstCudaHashParams(v);
      v.m_numVisibleBlocks = v.GetSceneData().ScanVoxelInFrustum(v);
      DataProcessUtil::UpdateConstCudaHashParams(v);
      const auto t0 = std::chrono::steady_clock::now();
      if (!small.Refine(v.GetSceneData(), v)) continue;
      t.push_back(Ms(t0));
      n = small.LastRefinedCount();
    }
    std::sort(t.begin(), t.end());
    if (!t.empty())
      std::printf(
          "  CRF refinement (valid weight %d): %d voxels (buffer 49152), median %.1f ms, min %.1f ms\n",
          weight, n, t[t.size() / 2], t.front());
  }
}

}  // namespace

int main(int argc, char** argv)
{
  std::string recording, models, variants = "seg,crf,external", objectsRoot;
  int timing = 0, repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--recording") recording = argv[i + 1];
    if (k == "--models") models = argv[i + 1];
    if (k == "--variants") variants = argv[i + 1];
    if (k == "--timing") timing = std::atoi(argv[i + 1]);
    if (k == "--repeat") repeat = std::atoi(argv[i + 1]);
    if (k == "--kf-degree") g_kfDegree = float(std::atof(argv[i + 1]));
    if (k == "--kf-meter") g_kfMeter = float(std::atof(argv[i + 1]));
    if (k == "--export-objects") objectsRoot = argv[i + 1];
    if (k == "--fuse-at-end") g_fuseAtEnd = std::atoi(argv[i + 1]) != 0;
  }
  const fs::path dataset = fs::path(recording) / "groundtruth" / "dataset";
  if (recording.empty() || models.empty() || !fs::exists(dataset)) {
    std::fprintf(stderr, "usage: %s --recording <folder with groundtruth/dataset> --models <root> [...]\n",
                 argv[0]);
    return 2;
  }
  std::vector<Quor::Matrix4x4> truePoses;
  for (size_t i = 0;; ++i) {
    Quor::Matrix4x4 p;
    if (!ReadPose(dataset / Frame(i, "pose.txt"), p)) break;
    truePoses.push_back(p);
  }
  const int code =
      ModuleSegmentation_Initialization(nullptr, 1, 0, kW, kH, 1, models, 448, 336, 123.68f, 116.78f, 103.94f,
                                        58.8235f, 58.8235f, 58.8235f, 1, 0, 0, 4, 0.f, 0.3f);
  if (code != 0) {
    std::fprintf(stderr, "the segmentation library refused the models: %d\n", code);
    return 1;
  }
  // The dumps map labels through a colour map of the working directory; any 256 colours do.
  if (!fs::exists("colormap/colormap_16_labels.png")) {
    fs::create_directories("colormap");
    cv::Mat map(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v)
      map.at<cv::Vec3b>(0, v) = cv::Vec3b(uchar(v * 53 % 256), uchar(v * 97 % 256), uchar(v * 151 % 256));
    cv::imwrite("colormap/colormap_16_labels.png", map);
  }
  std::printf("%s: %zu frames\n", recording.c_str(), truePoses.size());
  int status = 0;
  for (const std::string variant : {"seg", "crf", "external"}) {
    if (variants.find(variant) == std::string::npos) continue;
    Run run;
    if (!Reconstruct(dataset, truePoses.size(), variant, run)) {
      std::printf("  %s: nothing fused\n", variant.c_str());
      status = 1;
      continue;
    }
    Score fused, own;
    Evaluate(dataset, truePoses, run, fused, own);
    std::string fc, oc;
    const double fm = fused.MeanIoU(&fc), om = own.MeanIoU(&oc);
    std::printf(
        "  %s fused:     pixel accuracy %.4f, mean IoU %.4f (%s ) over %.0f pixels, %.1f %% without a "
        "confident label\n",
        variant.c_str(), fused.Accuracy(), fm, fc.c_str(), fused.total, 100.0 * fused.none / fused.total);
    if (variant != "external")
      std::printf("  %s per frame: pixel accuracy %.4f, mean IoU %.4f (%s )\n", variant.c_str(),
                  own.Accuracy(), om, oc.c_str());
    if (timing && variant == "seg") Timing(run, repeat);
    if (!objectsRoot.empty() && !ExportObjects(run, fs::path(objectsRoot) / variant)) {
      std::printf("  %s: the scene-object export did not reach (49, 100)\n", variant.c_str());
      status = 1;
    }
  }
  QuorStaticReconstructionLib::ReleaseReconstructorInstance();
  ModuleSegmentation_TurnOff();
  return status;
}
