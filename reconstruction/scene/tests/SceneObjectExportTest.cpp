// The scene-object export: its files and their format, the folder rules, the progress texts and the
// whole export over a synthetic room, read back by other parsers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "FailingDisk.h"
#include "IndoorObjSegmentation.h"
#include "LabeledMeshFixtures.h"
#include "SceneObjectExport.h"
#include "SceneObjectFiles.h"
#include "SementicObjectExtractor.h"

namespace fs = std::filesystem;
using scenetest::Bit;
using scenetest::f3;
using scenetest::LabeledMesh;

namespace {

// A fresh folder of the test's own under the working folder.
std::string freshDir(const std::string& name)
{
  const std::string dir = "scene_objects_" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
  std::ofstream(path, std::ios::binary) << text;
}

// The object's box as twelve triangles: enough of a collider to show where the file goes.
bool boxCollider(ModelExporter& mesh, const std::string& path, Quor::ECoordinateSys from,
                 Quor::ECoordinateSys to, Quor::FileSetWriter* files)
{
  if (mesh.GetNumPositions() == 0) return false;
  float3 lo = mesh.GetPositionsPtr()[0], hi = lo;
  for (unsigned i = 0; i < mesh.GetNumPositions(); ++i) {
    const float3 p = mesh.GetPositionsPtr()[i];
    lo = f3(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
    hi = f3(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
  }
  LabeledMesh box;
  box.Box(lo, hi, 0, 1e6f);
  std::vector<float3> positions;
  for (size_t i = 1; i < box.vertices.size(); ++i) positions.push_back(box.vertices[i].position);
  std::vector<uint32_t> indices;
  for (uint32_t v : box.indices) indices.push_back(v - 1);
  ModelExporter collider(true, 65530, 65530);
  collider.AppendPositions(positions.data(), static_cast<unsigned>(positions.size()));
  collider.AppendIndices(indices.data(), static_cast<unsigned>(indices.size()), false, false);
  collider.SetFileSet(files);
  collider.WriteFile(path + "_cld", from, to, true);
  if (collider.LastWriteFailed()) throw std::runtime_error(path + "_cld.obj could not be written whole");
  return true;
}

struct ExportRun {
  sceneobjects::SceneObjectExportResult result;
  std::vector<std::string> progress;
  std::vector<std::string> log;
};

sceneobjects::SceneObjectExportOptions roomOptions()
{
  sceneobjects::SceneObjectExportOptions o;
  o.sourceSystem = Quor::COORDSYS_MIRROR_Z;
  o.targetSystem = Quor::COORDSYS_BASE;
  o.flipZ = true;
  o.labelMask = scenetest::kSixClasses;
  o.maxObjectNums.assign(16, 0);
  o.maxObjectNums[5] = 1;   // floor
  o.maxObjectNums[12] = 4;  // walls
  o.maxObjectNums[3] = 1;   // ceiling
  o.maxObjectNums[4] = 5;   // chairs
  o.maxObjectNums[10] = 5;  // tables
  o.maxObjectNums[1] = 5;   // beds
  return o;
}

ExportRun exportWith(sceneobjects::LabeledMeshSource& source, const std::string& folder,
                     const sceneobjects::SceneObjectExportOptions& options,
                     IndoorObjSegmentation* detector = nullptr)
{
  IndoorObjSegmentation own(0);
  ExportRun run;
  run.result = sceneobjects::ExportSceneObjects(
      detector ? *detector : own, source, folder, options,
      [&](const std::string& p) { run.progress.push_back(p); },
      [&](const std::string& l) { run.log.push_back(l); }, boxCollider);
  return run;
}

}  // namespace

TEST(SceneObjectFiles, AttributeFileFormat)
{
  const std::string dir = freshDir("xml");
  sceneobjects::ObjectAttributes a;
  a.tag = "Chair";
  a.id = 0;
  a.positions = {f3(1, 2, 3)};
  a.forward = f3(0.25f, 0, -1);
  a.boxMin = f3(-0.5f, 0, 1.25f);
  a.boxMax = f3(0.5f, 0.95f, 2);
  ASSERT_TRUE(sceneobjects::WriteObjectAttributes(dir + "/Chair_0", a, true));
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ArrayOfElement>\n"
      "    <Element>\n"
      "        <tag>Chair</tag>\n"
      "        <id>0</id>\n"
      "        <objfilename>Chair_0.obj</objfilename>\n"
      "        <cldfilename>Chair_0_cld.obj</cldfilename>\n"
      "        <position>\n"
      "            <x>1.000000</x>\n"
      "            <y>2.000000</y>\n"
      "            <z>-3.000000</z>\n"
      "        </position>\n"
      "        <forward>\n"
      "            <x>0.250000</x>\n"
      "            <y>0.000000</y>\n"
      "            <z>1.000000</z>\n"
      "        </forward>\n"
      "        <bBoxMinPoint>\n"
      "            <x>-0.500000</x>\n"
      "            <y>0.000000</y>\n"
      "            <z>-1.250000</z>\n"
      "        </bBoxMinPoint>\n"
      "        <bBoxMaxPoint>\n"
      "            <x>0.500000</x>\n"
      "            <y>0.950000</y>\n"
      "            <z>-2.000000</z>\n"
      "        </bBoxMaxPoint>\n"
      "    </Element>\n"
      "</ArrayOfElement>\n";
  EXPECT_EQ(readFile(dir + "/Chair_0.xml"), expected);

  // Without the flip z stays; grid points give one position each, in order.
  a.tag = "Wall";
  a.id = 2;
  a.positions = {f3(1, 2, 3), f3(4, 5, 6)};
  ASSERT_TRUE(sceneobjects::WriteObjectAttributes(dir + "/Wall_2", a, false));
  const std::string wall = readFile(dir + "/Wall_2.xml");
  EXPECT_NE(wall.find("<objfilename>Wall_2.obj</objfilename>"), std::string::npos);
  EXPECT_NE(wall.find("<z>3.000000</z>"), std::string::npos);
  EXPECT_NE(wall.find("<x>4.000000</x>"), std::string::npos);
  EXPECT_LT(wall.find("<x>1.000000</x>"), wall.find("<x>4.000000</x>"));
  // A folder that does not exist: no file, and the writer says so.
  std::string why;
  EXPECT_FALSE(sceneobjects::WriteObjectAttributes(dir + "/missing/Bed_0", a, false, &why));
  EXPECT_FALSE(why.empty());
}

// An attribute file on a stream that fails part way (the process's file size limit cuts it): false with
// the reason, the earlier file of the name as it was and no partial file.
TEST(SceneObjectFiles, AnAttributeFileThatCannotBeWrittenWholeLeavesTheEarlierOne)
{
  const std::string dir = freshDir("xml_cut");
  sceneobjects::ObjectAttributes a;
  a.tag = "Table";
  a.positions = {f3(1, 2, 3), f3(4, 5, 6)};
  ASSERT_TRUE(sceneobjects::WriteObjectAttributes(dir + "/whole", a, false));
  const std::string whole = readFile(dir + "/whole.xml");
  for (const size_t cut : {size_t(0), size_t(60), whole.size() - 2}) {
    SCOPED_TRACE(cut);
    writeFile(dir + "/Table_0.xml", "the earlier attributes");
    std::string why;
    bool written = true;
    {
      quortest::FileSizeLimit limit(cut);
      ASSERT_TRUE(limit.Ok());
      written = sceneobjects::WriteObjectAttributes(dir + "/Table_0", a, false, &why);
    }
    EXPECT_FALSE(written);
    EXPECT_NE(why.find("File too large"), std::string::npos) << why;
    EXPECT_EQ(readFile(dir + "/Table_0.xml"), "the earlier attributes");
    EXPECT_TRUE(quortest::FilesEndingIn(dir, ".part").empty());
  }
  ASSERT_TRUE(sceneobjects::WriteObjectAttributes(dir + "/Table_0", a, false));
  std::string expected = whole;
  for (size_t at; (at = expected.find("whole")) != std::string::npos;) expected.replace(at, 5, "Table_0");
  EXPECT_EQ(readFile(dir + "/Table_0.xml"), expected);
}

TEST(SceneObjectFiles, NamesAndFolders)
{
  struct BaseCase {
    const char* base;
    const char* name;
  };
  for (const BaseCase c : {BaseCase{"out/Chair_0", "Chair_0"}, BaseCase{"a\\b\\Wall_2", "Wall_2"},
                           BaseCase{"Bed_1", "Bed_1"}, BaseCase{"x/y\\Table_3", "Table_3"}})
    EXPECT_EQ(sceneobjects::BaseFileName(c.base), c.name) << c.base;

  const std::vector<std::string> classes = {"Chair", "Floor", "Wall", "Bed", "Ceiling", "Table"};
  struct NameCase {
    const char* name;
    bool ours;
  };
  const NameCase names[] = {
      {"Chair_0.obj", true},      {"Chair_12_cld.obj", true}, {"Wall_3.xml", true},
      {"Ceiling_0.obj", true},    {"Chair_.obj", false},      {"Chair_x.obj", false},
      {"Chair_0.txt", false},     {"Chair_0.obj.bak", false}, {"Sofa_0.obj", false},
      {"chair_0.obj", false},     {"notes.txt", false},       {"Chair_backup.obj", false},
      {"Chair_0_cld.xml", false}, {"Chair_0.mtl", false},
  };
  for (const NameCase& c : names)
    EXPECT_EQ(sceneobjects::IsSceneObjectFileName(c.name, classes), c.ours) << c.name;

  struct FolderCase {
    const char* folder;
    bool accepted;
    const char* resolved;
  };
  const FolderCase folders[] = {
      {"./Recons3DAsset/AutoExport", true, "./Recons3DAsset/AutoExport"},
      {"Recons3DAsset\\AutoExport\\", true, "Recons3DAsset/AutoExport"},
      {"root/x..", true, "root/x.."},
      {"", false, ""},
      {"..", false, ""},
      {"root/../elsewhere", false, ""},
      {"root\\..\\elsewhere", false, ""},
      {"root/Recons3DAsset/..", false, ""},
  };
  for (const FolderCase& c : folders) {
    std::string resolved, why;
    EXPECT_EQ(sceneobjects::ResolveExportFolder(c.folder, &resolved, &why), c.accepted) << c.folder;
    if (c.accepted) {
      EXPECT_EQ(resolved, c.resolved);
    } else {
      EXPECT_FALSE(why.empty()) << c.folder;
    }
  }
}

TEST(SceneObjectFiles, SetOutputFolderCreatesTheFolderBeforeTheLastElement)
{
  const std::string dir = freshDir("folders");
  struct Case {
    std::string folder;
    std::vector<std::string> created, absent;
  };
  const Case cases[] = {
      {dir + "/out/objects", {dir + "/out"}, {dir + "/out/objects"}},
      {dir + "/out2/objects/", {dir + "/out2/objects"}, {}},
      {dir + "/Recons3DAsset\\", {dir + "/Recons3DAsset"}, {dir + "/Recons3DAsset\\"}},
      {dir + "\\win\\sub", {dir + "/win"}, {dir + "/win/sub", dir + "\\win"}},
      {dir + "/deep/a/b/c", {dir + "/deep/a/b"}, {dir + "/deep/a/b/c"}},
  };
  for (const Case& c : cases) {
    IndoorObjSegmentation d(0);
    d.SetOutputFolder(c.folder);
    EXPECT_EQ(d.OutputFolder(), c.folder);
    for (const std::string& p : c.created) EXPECT_TRUE(fs::is_directory(p)) << c.folder << ": " << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(p)) << c.folder << ": " << p;
  }
  // A file in the way: reported on the error stream only, the folder is still set.
  writeFile(dir + "/file", "x");
  IndoorObjSegmentation d(0);
  testing::internal::CaptureStderr();
  d.SetOutputFolder(dir + "/file/sub/x");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("SetOutputFolder"), std::string::npos);
  EXPECT_EQ(d.OutputFolder(), dir + "/file/sub/x");
  EXPECT_EQ(IndoorObjSegmentation(1).OutputFolder(), "Recons3DAsset\\");
}

TEST(SceneObjectFiles, DeleteFilesRemovesLinksNotWhatTheyPointTo)
{
  const std::string dir = freshDir("delete");
  IndoorObjSegmentation d(0);
  EXPECT_TRUE(d.DeleteFiles(dir + "/missing", "*"));
  fs::create_directories(dir + "/folder/sub");
  writeFile(dir + "/folder/a.obj", "a");
  writeFile(dir + "/folder/b.txt", "b");
  writeFile(dir + "/target.txt", "keep");
  fs::create_symlink(fs::absolute(dir + "/target.txt"), dir + "/folder/link.obj");
  EXPECT_TRUE(d.DeleteFiles(dir + "/folder", "*.obj"));
  EXPECT_FALSE(fs::exists(dir + "/folder/a.obj"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir + "/folder/link.obj")));
  EXPECT_TRUE(fs::exists(dir + "/folder/b.txt"));
  EXPECT_EQ(readFile(dir + "/target.txt"), "keep");
  EXPECT_TRUE(d.DeleteFiles(dir + "\\folder", "*"));
  EXPECT_FALSE(fs::exists(dir + "/folder/b.txt"));
  EXPECT_TRUE(fs::is_directory(dir + "/folder/sub"));
}

TEST(SceneObjectExport, ProgressAndLimitsOfTheDetectionSteps)
{
  const int texts[] = {6, 12, 18, 25, 31, 37, 43, 50};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(sceneobjects::CubeProgressText(k, 8), std::to_string(texts[k]));
  struct Box {
    int label;
    const char* text;
  };
  for (const Box b : {Box{1, "53.125000"}, Box{3, "59.375000"}, Box{4, "62.500000"}, Box{5, "65.625000"},
                      Box{10, "81.250000"}, Box{12, "87.500000"}})
    EXPECT_EQ(sceneobjects::BoxProgressText(b.label), b.text);

  // The flip of the attribute files by output axes and target system.
  struct Flip {
    bool mirrored;
    Quor::ECoordinateSys target;
    bool flip;
  };
  for (const Flip f : {Flip{false, Quor::COORDSYS_BASE, true}, Flip{false, Quor::COORDSYS_MIRROR_Z, false},
                       Flip{false, Quor::COORDSYS_MIRROR_XZ, false}, Flip{true, Quor::COORDSYS_BASE, false},
                       Flip{true, Quor::COORDSYS_MIRROR_Z, true}, Flip{true, Quor::COORDSYS_MIRROR_XZ, true}})
    EXPECT_EQ(sceneobjects::SceneObjectFlipZ(f.mirrored, f.target), f.flip) << f.mirrored << " " << f.target;

  const float areas[16] = {0,     12100, 12100, 14400, 1225,  14400, 14400, 14400,
                           14400, 14400, 2025,  2025,  14400, 14400, 14400, 14400};
  IndoorObjSegmentation d(0);
  sceneobjects::SetDetectionLabelParams(d, {9, 1, 2});  // entry 0 unused, labels past the list get 3
  for (int label = 1; label <= 15; ++label) {
    EXPECT_EQ(d.LabelParams(label).minAreaCm2, areas[label]) << label;
    EXPECT_EQ(d.LabelParams(label).maxObjectNum, label == 1 ? 1 : label == 2 ? 2 : 3) << label;
  }
  std::vector<int> longList(20, 7);
  sceneobjects::SetDetectionLabelParams(d, longList);
  EXPECT_EQ(d.LabelParams(15).maxObjectNum, 7);
  EXPECT_EQ(d.LabelParams(16).maxObjectNum, 3);  // never set: the default
}

TEST(SceneObjectExport, ProgressSequenceOverCubesAndBoxes)
{
  // One table in the first of three cubes: 16, 33, 50, then one box of label 10.
  LabeledMesh m;
  m.Box(f3(0.2f, 0.7f, 0.2f), f3(1.2f, 0.75f, 1.0f), 10, 0.05f);
  scenetest::MeshSource source(m, 3, 0, 2, 0.5f);
  const std::string dir = freshDir("progress");
  ExportRun run = exportWith(source, dir + "/objects", roomOptions());
  EXPECT_EQ(run.progress, (std::vector<std::string>{"16", "33", "50", "81.250000"}));
  EXPECT_TRUE(run.result.Succeeded()) << run.result.error;
  EXPECT_EQ(run.result.bases, (std::vector<std::string>{dir + "/objects/Table_0"}));
}

TEST(SceneObjectExport, TheRoomAsFilesReadBackByOtherParsers)
{
  scenetest::RoomTruth truth;
  scenetest::MeshSource source(scenetest::MakeRoom(&truth), 1, -1, 8, 0.5f);
  const std::string dir = freshDir("room");
  const std::string folder = dir + "/Recons3DAsset/Room";
  fs::create_directories(folder + "/sub");
  fs::create_directories(dir + "/outside");
  // The host's own files in the folder and beside it, an old export of ours, and links out of the
  // folder: one with a name of ours, one with a name of the host's.
  writeFile(folder + "/notes.txt", "host");
  writeFile(folder + "/Chair_backup.obj", "host");
  writeFile(folder + "/Chair_7.xml", "old export");
  writeFile(folder + "/sub/Wall_0.obj", "host");
  writeFile(dir + "/Recons3DAsset/beside.txt", "host");
  writeFile(dir + "/outside/target.obj", "outside");
  fs::create_symlink(fs::absolute(dir + "/outside/target.obj"), folder + "/Table_0.obj");
  fs::create_symlink(fs::absolute(dir + "/outside/target.obj"), folder + "/host_link.obj");

  ExportRun run = exportWith(source, folder, roomOptions());
  ASSERT_TRUE(run.result.Succeeded()) << run.result.error;
  EXPECT_EQ(run.result.objectsWritten, 9);
  EXPECT_EQ(run.result.collidersWritten, 9);
  // The stage times: every pass's detections and writing lie within it, and a room's work is not free.
  const sceneobjects::SceneObjectExportResult::Times& t = run.result.times;
  EXPECT_GT(t.volumeGrouping, 0.0);
  EXPECT_GT(t.volumeExtraction, 0.0);
  EXPECT_LE(t.volumeGrouping + t.volumeExtraction, t.volumePass);
  EXPECT_GT(t.boxGrouping, 0.0);
  EXPECT_GT(t.writing, 0.0);
  EXPECT_LE(t.boxGrouping + t.boxExtraction + t.writing, t.boxPass);
  EXPECT_EQ(run.progress,
            (std::vector<std::string>{"50", "53.125000", "59.375000", "62.500000", "65.625000", "81.250000",
                                      "87.500000", "87.500000", "87.500000", "87.500000"}));

  // Per class from 0, three files each.
  std::map<std::string, int> perClass;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
      ++perClass[name.substr(0, name.find('_'))];
  }
  EXPECT_EQ(perClass,
            (std::map<std::string, int>{
                {"Bed", 1}, {"Ceiling", 1}, {"Chair", 1}, {"Floor", 1}, {"Table", 1}, {"Wall", 4}}));
  for (const char* base : {"Bed_0", "Ceiling_0", "Chair_0", "Floor_0", "Table_0", "Wall_0", "Wall_3"})
    for (const char* ext : {".obj", "_cld.obj", ".xml"})
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder + "/" + base + ext))) << base << ext;

  // Nothing of the host's was touched; the link with our name was replaced, never written through.
  EXPECT_EQ(readFile(folder + "/notes.txt"), "host");
  EXPECT_EQ(readFile(folder + "/Chair_backup.obj"), "host");
  EXPECT_EQ(readFile(folder + "/sub/Wall_0.obj"), "host");
  EXPECT_EQ(readFile(dir + "/Recons3DAsset/beside.txt"), "host");
  EXPECT_EQ(readFile(dir + "/outside/target.obj"), "outside");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder + "/host_link.obj")));
  EXPECT_FALSE(fs::exists(folder + "/Chair_7.xml"));
  size_t outsideEntries = 0;
  for (const auto& e : fs::directory_iterator(dir + "/outside")) outsideEntries += e.exists();
  EXPECT_EQ(outsideEntries, 1u);

  // Python's XML parser and Open3D read every file.
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
  const std::string listing = dir + "/readback.txt";
  const std::string command = std::string("/usr/bin/python3 ") + QUOR_SCENE_TESTS_DIR +
                              "/check_scene_objects.py " + folder + " > " + listing + " 2> " + dir +
                              "/readback.err";
  ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir + "/readback.err");
  std::istringstream lines(readFile(listing));
  std::map<std::string, std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    ASSERT_EQ(f.size(), 21u) << line;
    rows[f[0]] = f;
  }
  ASSERT_EQ(rows.size(), 9u);
  auto num = [&](const std::string& xml, int field) {
    return std::stof(rows.at(xml).at(static_cast<size_t>(field)));
  };
  for (const auto& r : rows) {
    EXPECT_GT(std::stoi(r.second[15]), 0) << r.first;   // triangles for Open3D
    EXPECT_EQ(r.second[17], "1") << r.first;            // with vertex normals
    EXPECT_EQ(std::stoi(r.second[18]), 12) << r.first;  // the collider box
  }
  // Boxes in the attribute files against the room's, z negated by the flip: the bed's and walls'
  // whole groups, the table's top, the floor's upper face.
  struct BoxCase {
    const char* xml;
    ObjectBox truth;
  };
  const BoxCase boxes[] = {
      {"Bed_0.xml", truth.bed},
      {"Table_0.xml", {f3(2.5f, 0.75f, 0.5f), f3(3.7f, 0.75f, 1.3f)}},
      {"Floor_0.xml", {f3(0, 0, 0), f3(4, 0, 5)}},
      {"Ceiling_0.xml", truth.ceiling},
  };
  for (const BoxCase& b : boxes) {
    EXPECT_NEAR(num(b.xml, 9), b.truth.min.x, 1e-4f) << b.xml;
    EXPECT_NEAR(num(b.xml, 10), b.truth.min.y, 1e-4f) << b.xml;
    EXPECT_NEAR(num(b.xml, 11), -b.truth.min.z, 1e-4f) << b.xml;
    EXPECT_NEAR(num(b.xml, 12), b.truth.max.x, 1e-4f) << b.xml;
    EXPECT_NEAR(num(b.xml, 13), b.truth.max.y, 1e-4f) << b.xml;
    EXPECT_NEAR(num(b.xml, 14), -b.truth.max.z, 1e-4f) << b.xml;
  }
  // The mesh files are in the target convention: z negated against the reconstruction's.
  EXPECT_NEAR(num("Bed_0.xml", 19), -truth.bed.max.z, 1e-4f);
  EXPECT_NEAR(num("Bed_0.xml", 20), -truth.bed.min.z, 1e-4f);
  // Every wall of the room once; walls face horizontally, the floor up.
  int wallsMatched = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string xml = "Wall_" + std::to_string(i) + ".xml";
    for (const ObjectBox& w : truth.walls)
      wallsMatched += std::fabs(num(xml, 9) - w.min.x) < 1e-4f && std::fabs(num(xml, 11) + w.min.z) < 1e-4f;
    EXPECT_NEAR(num(xml, 7), 0.0f, 1e-3f) << xml;  // an upright wall faces horizontally
  }
  EXPECT_EQ(wallsMatched, 4);
  EXPECT_NEAR(num("Floor_0.xml", 7), 1.0f, 1e-3f);
  EXPECT_GT(std::stoi(rows.at("Floor_0.xml")[5]), 1);  // a grid of positions on the floor
}

TEST(SceneObjectExport, WindowsSeparatorsNameTheSameFolder)
{
  LabeledMesh m;
  m.Box(f3(0.2f, 0.7f, 0.2f), f3(1.2f, 0.75f, 1.0f), 10, 0.05f);
  scenetest::MeshSource source(m, 1, -1, 8, 0.5f);
  const std::string dir = freshDir("windows");
  ExportRun run = exportWith(source, dir + "\\objects\\", roomOptions());
  ASSERT_TRUE(run.result.Succeeded()) << run.result.error;
  EXPECT_TRUE(fs::is_regular_file(dir + "/objects/Table_0.obj"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/objects/Table_0.xml"));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find('\\'), std::string::npos) << e.path();
}

TEST(SceneObjectExport, FailuresAreNotReportedAsSuccess)
{
  const std::string dir = freshDir("failures");
  LabeledMesh table;
  table.Box(f3(0.2f, 0.7f, 0.2f), f3(1.2f, 0.75f, 1.0f), 10, 0.05f);

  // A folder that climbs out: refused before anything happens.
  {
    scenetest::MeshSource source(table, 1, -1, 8, 0.5f);
    ExportRun run = exportWith(source, dir + "/Recons3DAsset/../../escape", roomOptions());
    EXPECT_TRUE(run.result.folderRefused);
    EXPECT_FALSE(run.result.Succeeded());
    EXPECT_NE(run.result.error.find(".."), std::string::npos);
    EXPECT_TRUE(run.progress.empty());
    EXPECT_FALSE(fs::exists(dir + "/Recons3DAsset"));
    EXPECT_FALSE(fs::exists("escape"));
  }
  // Nothing of the mask in the mesh: our old files go, nothing is written, and that is no success.
  {
    LabeledMesh other;
    other.Box(f3(0, 0, 0), f3(2, 2, 2), 7, 0.25f);
    scenetest::MeshSource source(other, 1, -1, 8, 0.5f);
    fs::create_directories(dir + "/empty");
    writeFile(dir + "/empty/Bed_0.obj", "old");
    writeFile(dir + "/empty/mine.txt", "host");
    ExportRun run = exportWith(source, dir + "/empty", roomOptions());
    EXPECT_FALSE(run.result.Succeeded());
    EXPECT_TRUE(run.result.error.empty());
    EXPECT_EQ(run.result.objectsWritten, 0);
    EXPECT_EQ(run.progress, (std::vector<std::string>{"50"}));
    EXPECT_FALSE(fs::exists(dir + "/empty/Bed_0.obj"));
    EXPECT_TRUE(fs::exists(dir + "/empty/mine.txt"));
  }
  // The folder is a file: nothing can be written, and the result says why.
  {
    scenetest::MeshSource source(table, 1, -1, 8, 0.5f);
    writeFile(dir + "/blocked", "a file");
    ExportRun run = exportWith(source, dir + "/blocked", roomOptions());
    EXPECT_FALSE(run.result.Succeeded());
    EXPECT_FALSE(run.result.error.empty());
    EXPECT_EQ(readFile(dir + "/blocked"), "a file");
  }
  // A directory in the place of one of our files: that object fails, the export says so.
  {
    scenetest::MeshSource source(table, 1, -1, 8, 0.5f);
    fs::create_directories(dir + "/taken/Table_0.xml");
    ExportRun run = exportWith(source, dir + "/taken", roomOptions());
    EXPECT_FALSE(run.result.Succeeded());
    EXPECT_NE(run.result.error.find("Table_0.xml"), std::string::npos) << run.result.error;
    EXPECT_TRUE(fs::is_directory(dir + "/taken/Table_0.xml"));
  }
}

TEST(SceneObjectExport, LabelsWithoutAnExtractorInTheMaskExportNothing)
{
  LabeledMesh m = scenetest::MakeRoom();
  scenetest::MeshSource source(m, 1, -1, 8, 0.5f);
  const std::string dir = freshDir("nolabels");
  sceneobjects::SceneObjectExportOptions options = roomOptions();
  options.labelMask = 1u | Bit(2) | Bit(7) | Bit(11) | Bit(15);
  ExportRun run = exportWith(source, dir + "/objects", options);
  EXPECT_EQ(run.result.objectsWritten, 0);
  EXPECT_EQ(run.progress, (std::vector<std::string>{"50"}));
  EXPECT_EQ(source.boxesLoaded, 0);
}

// Objects of one class in cubes of their own: every cube's detection run keeps its one object whatever
// the limit, so the limit has to hold over the accumulation of the cubes.
TEST(SceneObjectExport, NoClassIsExportedBeyondItsLimit)
{
  struct Row {
    const char* className;
    int label;
    float3 lo, size;  // of the first object; the next ones are wider
  };
  const Row rows[] = {{"Table", 10, f3(0.2f, 0.7f, 0.2f), f3(0.8f, 0.05f, 0.8f)},
                      {"Bed", 1, f3(0.2f, 0.0f, 0.2f), f3(1.2f, 0.5f, 1.9f)}};
  const float widen[3] = {0.0f, 0.5f, 0.3f};  // the second object is the largest
  struct Case {
    int limit;
    int written;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 3}};
  const std::string dir = freshDir("limits");
  for (const Row& row : rows) {
    LabeledMesh m;
    for (int k = 0; k < 3; ++k) {
      const float3 lo = f3(row.lo.x + 3.0f * static_cast<float>(k), row.lo.y, row.lo.z);
      m.Box(lo, f3(lo.x + row.size.x + widen[k], lo.y + row.size.y, lo.z + row.size.z), row.label, 0.05f);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(row.className) + " limit " + std::to_string(c.limit));
      scenetest::MeshSource source(m, 3, 0.0f, 3.0f, 0.5f);
      sceneobjects::SceneObjectExportOptions options = roomOptions();
      options.maxObjectNums[row.label] = c.limit;
      const std::string folder = dir + "/" + row.className + std::to_string(c.limit);
      ExportRun run = exportWith(source, folder, options);
      EXPECT_EQ(run.result.objectsWritten, c.written);
      int files = 0;
      if (fs::is_directory(folder))
        for (const auto& e : fs::directory_iterator(folder))
          files +=
              e.path().extension() == ".xml" && e.path().filename().string().rfind(row.className, 0) == 0;
      EXPECT_EQ(files, c.written);
      EXPECT_FALSE(fs::exists(folder + "/" + row.className + "_" + std::to_string(c.written) + ".obj"));
      if (c.limit == 1 && c.written == 1) {
        // The one written is the largest: its mesh reaches past the other objects' width.
        float lo = 1e9f, hi = -1e9f;
        std::ifstream obj(folder + "/" + row.className + "_0.obj");
        std::string line;
        while (std::getline(obj, line)) {
          float x, y, z;
          if (std::sscanf(line.c_str(), "v %f %f %f", &x, &y, &z) == 3)
            lo = std::min(lo, x), hi = std::max(hi, x);
        }
        EXPECT_NEAR(std::fabs(hi - lo), row.size.x + widen[1], 0.06f);
      }
    }
  }
}

// An export whose files cannot all be written whole (the process's file size limit cuts the first file
// past it, wherever that falls among the objects): the export fails with the reason, no object is
// counted, the earlier objects of the folder are all there as they were, and no partial file or
// folder of the export's is left; the next export without the limit writes every object.
TEST(SceneObjectExport, AnExportThatCannotWriteAllItsFilesKeepsTheEarlierObjects)
{
  scenetest::MeshSource source(scenetest::MakeRoom(), 1, -1, 8, 0.5f);
  const std::string dir = freshDir("cut");
  const std::string folder = dir + "/Recons3DAsset/Room";
  ExportRun first = exportWith(source, folder, roomOptions());
  ASSERT_TRUE(first.result.Succeeded()) << first.result.error;
  std::map<std::string, std::string> earlier;
  size_t largest = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    earlier[entry.path().filename().string()] = readFile(entry.path().string());
    largest = std::max(largest, earlier[entry.path().filename().string()].size());
  }
  ASSERT_GE(earlier.size(), 9u);
  for (const size_t cut : {size_t(0), largest / 4, largest - 1}) {
    SCOPED_TRACE(cut);
    ExportRun run;
    {
      quortest::FileSizeLimit limit(cut);
      ASSERT_TRUE(limit.Ok());
      run = exportWith(source, folder, roomOptions());
    }
    EXPECT_FALSE(run.result.Succeeded());
    EXPECT_NE(run.result.error.find("not written"), std::string::npos) << run.result.error;
    EXPECT_EQ(run.result.objectsWritten, 0);
    std::map<std::string, std::string> now;
    for (const auto& entry : fs::directory_iterator(folder))
      now[entry.path().filename().string()] = readFile(entry.path().string());
    EXPECT_EQ(now, earlier);
  }
  ExportRun again = exportWith(source, folder, roomOptions());
  ASSERT_TRUE(again.result.Succeeded()) << again.result.error;
  EXPECT_EQ(again.result.objectsWritten, first.result.objectsWritten);
  std::map<std::string, std::string> now;
  for (const auto& entry : fs::directory_iterator(folder))
    now[entry.path().filename().string()] = readFile(entry.path().string());
  EXPECT_EQ(now, earlier);
}
