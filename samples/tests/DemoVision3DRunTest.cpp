// DemoVision3D run headless, as a person at its console would run it: a private Xvfb, a recording of the
// room replayed by the virtual headset, the models fitted two folders above the program's working
// directory (where the sample looks for them), the keys typed on standard input and their messages
// awaited, the viewer's frame looked at, and the exit. The export's progress read-out is held to its
// mapping of the module's stages, and an export that reports no end ends the read-out with a message. The
// run has the live mesh coloured by class: the mesh the program keeps at the end reads back whole, in the
// classes' colours only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExportProgress.h"
#include "RecordingMaker.h"
#include "SampleFiles.h"
#include "SampleHarness.h"
#include "SegModel.h"

namespace fs = std::filesystem;

namespace {

TEST(DemoVision3DProgress, StagesMapToTheOverallPercentage)
{
  struct Report {
    int stage, percent, overall;
  };
  // One export as the module reports it: the volume pass, then the extraction; a report of another
  // stage keeps the phase it arrives in.
  const std::vector<Report> reports = {{48, 0, 0},   {48, 50, 45}, {48, 100, 90}, {7, 40, 36},   {49, 0, 90},
                                       {49, 50, 95}, {7, 40, 94},  {49, 99, 99},  {49, 100, 100}};
  demovision3d::ExportProgress progress;
  for (const Report& r : reports) {
    SCOPED_TRACE(testing::Message() << "stage " << r.stage << " at " << r.percent);
    EXPECT_EQ(progress.Update(r.stage, r.percent), r.overall);
  }
  EXPECT_EQ(progress.error, 0);
  // An export that ended without its objects: the percentage stays, the module's error is kept.
  EXPECT_EQ(progress.Update(SemanticProgress_Failed, SemanticExportError_NoneFound), 100);
  EXPECT_EQ(progress.error, SemanticExportError_NoneFound);
}

using sampletest::NotBlank;
using sampletest::WaitFile;

// The live mesh the program keeps (the newest piece of every sector): a binary PLY of float positions, three
// colour bytes and triangles. Reads it whole; false with the reason when the header and the body disagree or
// an index is out of range.
struct LiveMesh {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<uint8_t, 3>> colours;
  std::vector<std::array<int32_t, 3>> triangles;
};
bool ReadLiveMesh(const std::string& path, LiveMesh* mesh, std::string* why)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return *why = "cannot open " + path, false;
  std::string line, header;
  long long vertices = -1, faces = -1;
  while (std::getline(in, line) && line != "end_header") {
    header += line + "\n";
    std::istringstream words(line);
    std::string a, b;
    long long n = 0;
    if (words >> a >> b >> n && a == "element") (b == "vertex" ? vertices : faces) = n;
  }
  const std::string expected =
      "property float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
      "property uchar blue\n";
  if (line != "end_header" || header.find(expected) == std::string::npos || vertices <= 0 || faces < 0)
    return *why = "unexpected header:\n" + header, false;
  for (long long i = 0; i < vertices; ++i) {
    char v[15];
    if (!in.read(v, sizeof v)) return *why = "the vertices end early", false;
    std::array<float, 3> p;
    std::array<uint8_t, 3> rgb;
    std::memcpy(p.data(), v, 12);
    std::memcpy(rgb.data(), v + 12, 3);
    mesh->positions.push_back(p);
    mesh->colours.push_back(rgb);
  }
  for (long long t = 0; t < faces; ++t) {
    char n = 0;
    int32_t face[3];
    if (!in.read(&n, 1) || n != 3 || !in.read(reinterpret_cast<char*>(face), sizeof face))
      return *why = "the triangles end early", false;
    for (int32_t index : face)
      if (index < 0 || index >= vertices) return *why = "index out of range: " + std::to_string(index), false;
    mesh->triangles.push_back({face[0], face[1], face[2]});
  }
  if (in.peek() != EOF) return *why = "bytes after the last triangle", false;
  return true;
}

// The program started on a recording of the room with the fitted models, up to its first key prompt.
class DemoVision3DRun : public ::testing::Test {
protected:
  void Start(const std::string& exportTimeout)
  {
    root = fs::absolute(::testing::TempDir() + "demo_vision_3d_" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // The program runs in root/run/bin: its model root "../../." is root.
    const fs::path work = root / "run" / "bin";
    out = root / "out";
    fs::create_directories(work);
    fs::create_directories(out);
    fs::copy_file(DEMO_TEST_CONFIG_PATH, work / "QuorKX_Config.txt");
    std::string error;
    ASSERT_TRUE(quorseg::FitRoomModels(root.string(), error)) << error;
    quorrec::RecordingOptions options;
    options.folder = (root / "recording").string();
    options.seed = 3;
    options.frameCount = 12;
    options.writeScene = options.writeCameraDepth = options.writeRectifiedViews = false;
    options.writeRectifiedDepth = options.writeDataset = false;
    const quorrec::RecordingResult made = quorrec::MakeRecording(options);
    ASSERT_TRUE(made.ok) << made.message;

    const std::string suppressions = (root / "lsan.supp").string();
    std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libfontconfig.so\n";

    ASSERT_TRUE(x.Start(&error)) << error;
    p.SetLogFile((root / "console.log").string());
    p.SetEcho("DemoVision3D: ");
    std::vector<std::pair<std::string, std::string>> env = x.Environment();
    env.insert(env.end(), {{"QUORKX_VR_RECORDING", options.folder},
                           {"QUORKX_SAMPLE_OUTPUT", out.string()},
                           {"QUORKX_SAMPLE_EXPORT_TIMEOUT", exportTimeout},
                           {"QUORKX_SAMPLE_LIVE_SEMANTIC", "1"},
                           {"LSAN_OPTIONS", "suppressions=" + suppressions}});
    ASSERT_TRUE(p.Start({DEMO_VISION_3D_PATH}, env, work.string(), &error)) << error;
    // Start-up: the four modules in their order, display mode 1 with grouping, semantic understanding on,
    // and the links see-through -> depth -> reconstruction -> AI vision, each observing the one before.
    const std::vector<std::string> startUp = {"QuorKX_CreateModule 0 success\\(0\\)",
                                              "QuorKX_CreateModule 2 success\\(0\\)",
                                              "QuorKX_CreateModule 4 success\\(0\\)",
                                              "QuorKX_CreateModule 6 success\\(0\\)",
                                              "Reconstruction data : LIVE_ADAPTIVE mode",
                                              "ENABLE SECTOR_GROUPING",
                                              "Semantic scene understanding is enabled",
                                              "Depth observer SeeThrough",
                                              "RigidReconstruction observer Depth",
                                              "AI_Vision observer RigidReconstruction",
                                              "wait for key event"};
    for (const std::string& m : startUp) ASSERT_TRUE(p.WaitFor(m, 120.0)) << "no \"" << m << "\"\n" << Tail();
  }

  void Quit()
  {
    ASSERT_TRUE(p.SendKeys("`"));
    ASSERT_TRUE(p.WaitFor("Exit. Please press any key to close it.", 120.0)) << Tail();
    ASSERT_TRUE(p.SendKeys("q"));
    int status = -1;
    ASSERT_TRUE(p.WaitExit(60.0, &status)) << Tail();
    EXPECT_EQ(status, 0);
  }

  void TearDown() override
  {
    if (!HasFailure()) fs::remove_all(root);
  }

  std::string Tail()
  {
    const std::string all = p.Output();
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
  }

  fs::path root, out;
  quorsample::XServer x;
  quorsample::SampleProcess p;
};

TEST_F(DemoVision3DRun, StartUpKeysExportReadOutAndExit)
{
  ASSERT_NO_FATAL_FAILURE(Start("600"));
  auto tail = [&] { return Tail(); };

  struct Step {
    char key;
    std::vector<std::string> messages;
  };
  const std::vector<Step> steps = {
      {';', {"Semantic config: maxNumInst for chair 5, floor 1, wall 1, ceiling 1"}},
      {'q', {"QuorKX_RegisterDepthDataCallback 0", "QuorKX_RegisterRigidReconstructionDataCallback 0"}},
      {'w', {"Send Command : START RIGID RECONSTRUCTION\\(0\\)"}},
      // The start-up applied mode 1 but left the counter at 0: the first key selects mode 1 again, then
      // 2, then 0 with grouping off; the fourth is back at mode 1.
      {'r', {"Reconstruction data : LIVE_ADAPTIVE mode", "ENABLE SECTOR_GROUPING"}},
      {'r', {"Reconstruction data : FULL_POINT_CLOUD mode", "ENABLE SECTOR_GROUPING"}},
      {'r', {"Reconstruction data : LITE_POINT_CLOUD mode", "DISABLE SECTOR_GROUPING"}},
      {'r', {"Reconstruction data : LIVE_ADAPTIVE mode", "ENABLE SECTOR_GROUPING"}},
      {'t', {"Send Command : STOP EXTRACT POINT CLOUD\\(0\\)"}},
      {'t', {"Send Command : START EXTRACT POINT CLOUD\\(0\\)"}},
      {'a', {"max grid size : [0-9.]+"}},
      {'d', {"error threshold : [0-9.]+"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "key " << s.key);
    ASSERT_TRUE(p.SendKeys(std::string(1, s.key)));
    for (const std::string& m : s.messages)
      ASSERT_TRUE(p.WaitFor(m, 60.0)) << "no \"" << m << "\"\n" << tail();
  }
  const std::string viewer = (out / "viewer.png").string();
  ASSERT_TRUE(WaitFile(viewer, 120.0)) << "no viewer frame\n" << tail();
  // The live mesh has reached the program before the export (the recording loops until then).
  const std::string statusFile = (out / "status.txt").string();
  const auto meshEnd = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (quorsample::ReadStatusValue(statusFile, "reconstruction_indices") < 1 &&
         std::chrono::steady_clock::now() < meshEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_GT(quorsample::ReadStatusValue(statusFile, "reconstruction_indices"), 0) << "no live mesh\n"
                                                                                  << tail();

  // The export: requested, read out once a second until the module reports its end.
  ASSERT_TRUE(p.SendKeys("u"));
  ASSERT_TRUE(p.WaitFor("Semantic scene understanding complete", 60.0)) << tail();
  ASSERT_TRUE(p.WaitFor("Processing: [0-9]+ %", 30.0)) << tail();
  ASSERT_TRUE(p.WaitFor("Processing: 100 %", 600.0)) << tail();
  ASSERT_TRUE(p.WaitFor("Export complete", 30.0)) << tail();

  std::string why;
  EXPECT_TRUE(NotBlank(viewer, &why)) << why;

  ASSERT_TRUE(p.SendKeys("`"));
  ASSERT_TRUE(p.WaitFor(
      "Live mesh kept: .*live_mesh.ply \\([0-9]+ vertices, [0-9]+ triangles in [0-9]+ pieces; [0-9]+ pieces "
      "dropped by sectors meshed again to nothing\\)",
      120.0))
      << tail();
  ASSERT_TRUE(p.WaitFor("Exit. Please press any key to close it.", 120.0)) << tail();
  ASSERT_TRUE(p.SendKeys("q"));
  int status = -1;
  ASSERT_TRUE(p.WaitExit(60.0, &status)) << tail();
  EXPECT_EQ(status, 0);

  // The live mesh kept at the end: every vertex in a class's colour or the grey of no class, as the
  // live semantic switch paints them (a white or camera-coloured mesh would mean the switch never took).
  LiveMesh mesh;
  ASSERT_TRUE(ReadLiveMesh((out / "live_mesh.ply").string(), &mesh, &why)) << why;
  ASSERT_FALSE(mesh.triangles.empty());
  // Each sector's indices count from the sector's own first vertex: every vertex is a triangle's (indices
  // taken as the whole mesh's would leave the later sectors' vertices in no triangle).
  std::vector<bool> used(mesh.positions.size(), false);
  for (const auto& t : mesh.triangles)
    for (int32_t i : t) used[i] = true;
  const size_t unused = static_cast<size_t>(std::count(used.begin(), used.end(), false));
  EXPECT_LT(unused, mesh.positions.size() / 20) << unused << " of " << mesh.positions.size() << " vertices";
  const std::set<std::array<uint8_t, 3>> palette = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255}, {192, 192, 0},
                                                    {0, 192, 192}, {192, 0, 192}, {32, 32, 32}};
  size_t offPalette = 0;
  for (const auto& c : mesh.colours) offPalette += palette.count(c) == 0;
  EXPECT_EQ(offPalette, 0u) << "of " << mesh.colours.size() << " vertices";
}

// An export that finds nothing (a recording too short to label the room) ends with the module's failure
// report: the read-out ends with the error at once instead of waiting out its limit, and the program goes
// on and quits as usual.
TEST_F(DemoVision3DRun, AnExportThatFindsNothingEndsTheReadOutWithItsError)
{
  ASSERT_NO_FATAL_FAILURE(Start("600"));
  ASSERT_TRUE(p.SendKeys("u"));
  ASSERT_TRUE(p.WaitFor("Semantic scene understanding complete", 60.0)) << Tail();
  ASSERT_TRUE(p.WaitFor("Processing: 0 %", 30.0)) << Tail();
  ASSERT_TRUE(p.WaitFor("Export failed: error 6 ", 120.0)) << Tail();
  ASSERT_TRUE(p.SendKeys(";"));
  ASSERT_TRUE(p.WaitFor("Semantic config: maxNumInst for chair 5", 30.0)) << Tail();
  ASSERT_NO_FATAL_FAILURE(Quit());
}

}  // namespace
