#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "CUDAMarchingCubesHashSDF.h"
#include "Geometry.h"
#include "RawTexture.h"
#include "ReconEvents.h"
#include "SurfaceTestVolumes.h"
#include "VolumeTestSupport.h"
#include "quorrecon/GPUMemoryPool.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t CountLines(const std::string& text, const std::string& prefix)
{
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

class ExportTest : public surfacetest::StatusEventTest {
protected:
  void SetUp() override
  {
    StatusEventTest::SetUp();
    dir = fs::temp_directory_path() / ("quor_surface_export_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    previous = fs::current_path();
    fs::current_path(dir);
    mc = std::make_unique<CUDAMarchingCubesHashSDF>(surfacetest::McParams());
  }
  void TearDown() override
  {
    mc.reset();
    fs::current_path(previous);
    fs::remove_all(dir);
    StatusEventTest::TearDown();
  }
  // The engine's order: reset, target, path and switches.
  void BeginExport(const std::string& path, bool textured, bool obj, bool normals = false)
  {
    mc->ResetForExport();
    mc->m_targetCoordSys = Quor::COORDSYS_MIRROR_Z;
    mc->SetExportPath(path);
    mc->m_textured = textured;
    mc->m_withNormals = normals;
    mc->m_saveAsObj = obj;
    mc->m_reportProgress = true;
  }
  // Puts a strip of n vertices and n - 2 triangles into the extraction buffers, as a pass leaves them.
  void FillStrip(uint32_t n)
  {
    MarchingCubesData& d = mc->m_data;
    *d.d_numPoints = n + kFirstVertexIndex;
    for (uint32_t i = 0; i < n; ++i) {
      d.d_positons[i + 1] =
          make_float3(0.001f * static_cast<float>(i / 2), 0.001f * static_cast<float>(i % 2), 0.0f);
      d.d_colors[i + 1] = 0xff0000ffu;
    }
    uint32_t k = 0;
    for (uint32_t t = 0; t + 2 < n; ++t) {
      d.d_meshIndices[k++] = t + 1;
      d.d_meshIndices[k++] = t + 2;
      d.d_meshIndices[k++] = t + 3;
    }
    *d.d_numIndices = k;
    *d.d_numCloseIndices = 0;
  }
  // Puts a mesh into the extraction buffers (indices counted from 0 here).
  void FillMesh(const std::vector<float3>& p, const std::vector<uint32_t>& idx)
  {
    MarchingCubesData& d = mc->m_data;
    *d.d_numPoints = static_cast<uint32_t>(p.size()) + kFirstVertexIndex;
    for (size_t i = 0; i < p.size(); ++i) {
      d.d_positons[i + 1] = p[i];
      d.d_colors[i + 1] = 0xff808080u;
    }
    for (size_t i = 0; i < idx.size(); ++i) d.d_meshIndices[i] = idx[i] + kFirstVertexIndex;
    *d.d_numIndices = static_cast<uint32_t>(idx.size());
    *d.d_numCloseIndices = 0;
  }
  // A quad of two triangles at corner o spanned by a and b, facing a x b.
  static void Quad(std::vector<float3>& p, std::vector<uint32_t>& idx, float3 o, float3 a, float3 b)
  {
    const uint32_t n = static_cast<uint32_t>(p.size());
    p.push_back(o);
    p.push_back(make_float3(o.x + a.x, o.y + a.y, o.z + a.z));
    p.push_back(make_float3(o.x + a.x + b.x, o.y + a.y + b.y, o.z + a.z + b.z));
    p.push_back(make_float3(o.x + b.x, o.y + b.y, o.z + b.z));
    for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) idx.push_back(n + k);
  }
  size_t Count(int type, unsigned code, const std::string& message = "") const
  {
    size_t n = 0;
    for (const auto& e : recontest::Events())
      if (e.type == type && e.code == code && (message.empty() || e.message == message)) ++n;
    return n;
  }
  void Sphere(McBlockVolume*& out)
  {
    volume = std::make_unique<surfacetest::TestVolume>(
        surfacetest::Sphere(make_float3(0.01f, 0.02f, 0.03f), 0.15f), make_int3(-3, -3, -3),
        make_int3(2, 2, 2));
    out = &volume->volume;
  }

  fs::path dir, previous;
  std::unique_ptr<CUDAMarchingCubesHashSDF> mc;
  std::unique_ptr<surfacetest::TestVolume> volume;
};

TEST_F(ExportTest, PathSplitsAtTheLastSlash)
{
  struct Case {
    const char* path;
    const char* folder;
    const char* base;
  } cases[] = {
      {"out/room", "out/", "room"}, {"room", "", "room"}, {"/a/b/c.d", "/a/b/", "c.d"}, {"a\\b", "", "a\\b"}};
  for (const Case& c : cases) {
    mc->SetExportPath(c.path);
    EXPECT_EQ(mc->m_exportFolder, c.folder) << c.path;
    EXPECT_EQ(mc->m_exportBaseName, c.base) << c.path;
  }
}

TEST_F(ExportTest, PlainFilesCarryColoursButNeverNormals)
{
  McBlockVolume* v;
  Sphere(v);
  for (bool obj : {true, false}) {
    BeginExport("out/room", false, obj, true);
    mc->ExtractIsoSurface(*v, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
    ASSERT_GT(mc->m_exporter.GetNumNormals(), 0u);
    mc->SaveMesh();
    EXPECT_EQ(mc->m_exporter.GetNumPositions(), 0u);  // cleared after writing
    EXPECT_FALSE(mc->m_saveAsObj);
  }
  const std::string objText = ReadFile(dir / "out/room.obj");
  EXPECT_GT(CountLines(objText, "v "), 100u);
  EXPECT_EQ(CountLines(objText, "vn "), 0u);
  const std::string ply = ReadFile(dir / "out/room.ply");
  EXPECT_NE(ply.find("format binary_little_endian"), std::string::npos);
  EXPECT_EQ(ply.find("property float nx"), std::string::npos);
  EXPECT_NE(ply.find("red"), std::string::npos);
  EXPECT_EQ(Count(0, 25, "0"), 2u);
  EXPECT_EQ(Count(0, 25, "100"), 2u);
}

TEST_F(ExportTest, PlainObjIsDividedAt65530VerticesAndPlyNever)
{
  struct Case {
    uint32_t vertices;
    bool obj;
    bool divided;
  } cases[] = {{65530, true, true}, {65529, true, false}, {70000, false, false}};
  McBlockVolume none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vertices);
    recontest::Events().clear();
    BeginExport("room", false, c.obj);
    FillStrip(c.vertices);
    mc->_AddGeometriesToData(none);
    EXPECT_EQ(Count(1, 10), c.divided ? 1u : 0u);
    const ModelExporter& e = mc->m_exporter;
    EXPECT_EQ(e.GetNumIndices(), 3u * (c.vertices - 2));
    // OBJ: every index stays within its own sub-mesh's vertices. PLY: one indexed mesh.
    for (uint32_t i = 0; i < e.GetNumIndices(); ++i)
      ASSERT_LT(mc->m_exporter.GetIndicesPtr()[i], e.GetNumPositions());
    for (unsigned s = 0; c.obj && s < e.GetNumSubMesh(); ++s) {
      const SubMeshInfo* info = e.GetSubMeshInfo(s);
      EXPECT_LE(info->numPositions, 65530u);
      for (uint32_t i = info->firstIndex; i < info->firstIndex + info->numIndices; ++i) {
        EXPECT_GE(mc->m_exporter.GetIndicesPtr()[i], info->firstVertex);
        EXPECT_LT(mc->m_exporter.GetIndicesPtr()[i], info->firstVertex + info->numPositions);
      }
    }
    if (c.divided) {
      EXPECT_GT(e.GetNumSubMesh(), 1u);
    }
  }
  // The file of a divided mesh is one OBJ.
  BeginExport("room", false, true);
  FillStrip(65530);
  mc->_AddGeometriesToData(none);
  mc->SaveMesh();
  EXPECT_TRUE(fs::exists(dir / "room.obj"));
}

TEST_F(ExportTest, VertexZeroIsKept)
{
  // A triangle on the first vertex made survives the retrieval (the reserved index is not a vertex).
  McBlockVolume none;
  BeginExport("room", false, true);
  FillStrip(3);
  mc->_AddGeometriesToData(none);
  ASSERT_EQ(mc->m_exporter.GetNumIndices(), 3u);
  EXPECT_EQ(mc->m_exporter.GetNumPositions(), 3u);
  EXPECT_EQ(mc->m_exporter.GetIndicesPtr()[0], 0u);
}

TEST_F(ExportTest, EmptySceneWritesNothing)
{
  BeginExport("out/room", false, true);
  mc->SaveMesh();
  EXPECT_EQ(Count(0, 0, "Save Mesh: No triangles, abort."), 1u);
  EXPECT_FALSE(fs::exists(dir / "out/room.obj"));
  EXPECT_TRUE(mc->m_saveAsObj);  // flags stay
}

TEST_F(ExportTest, TexturedExportWritesObjMtlAndAtlases)
{
  McBlockVolume* v;
  Sphere(v);
  BeginExport("out/room", true, false);  // PLY asked: forced to OBJ
  mc->ExtractIsoSurface(*v, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
  EXPECT_EQ(Count(1, 254), 1u);
  EXPECT_TRUE(mc->m_saveAsObj);
  EXPECT_GT(mc->m_numGroupsTotal, 5);
  mc->TexturingAndMergeGeo();
  mc->SaveMesh();
  const std::string obj = ReadFile(dir / "out/room.obj");
  EXPECT_NE(obj.find("mtllib room.mtl"), std::string::npos);
  EXPECT_NE(obj.find("usemtl room0"), std::string::npos);
  EXPECT_GT(CountLines(obj, "vt "), 100u);
  EXPECT_EQ(CountLines(obj, "vn "), 0u);
  // Positions without colours.
  std::istringstream in(obj);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("v ", 0) != 0) continue;
    std::istringstream fields(line.substr(2));
    std::vector<float> values;
    for (float f; fields >> f;) values.push_back(f);
    ASSERT_EQ(values.size(), 3u) << line;
    break;
  }
  const std::string mtl = ReadFile(dir / "out/room.mtl");
  EXPECT_NE(mtl.find("newmtl room0"), std::string::npos);
  EXPECT_NE(mtl.find("map_Kd room0.png"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "out/room0.png"));
  // Extraction progress rose to its end without repeats, and the packing reported its end.
  std::vector<int> progress;
  for (const auto& e : recontest::Events())
    if (e.code == 23) progress.push_back(std::stoi(e.message));
  ASSERT_FALSE(progress.empty());
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
  EXPECT_EQ(Count(0, 24, "100"), 1u);
}

// A textured export whose atlas cannot be written fails with error 20 (raised as an exception, as the
// default handler does) part way through; the next textured export, and a plain one after it, find nothing
// of it left behind and write their files.
TEST_F(ExportTest, TexturedExportAfterAFailedOneWorks)
{
  McBlockVolume* v;
  Sphere(v);
  {
    std::ofstream blocker(dir / "blocked");  // a file where the export wants its folder
  }
  const struct {
    const char* path;
    bool textured, fails;
  } steps[] = {
      {"blocked/room", true, true},  {"out/room", true, false},   {"blocked/again", true, true},
      {"blocked/again", true, true}, {"out/second", true, false}, {"out/plain", false, false},
  };
  for (const auto& step : steps) {
    recontest::Events().clear();
    BeginExport(step.path, step.textured, true);
    bool threw = false;
    try {
      mc->ExtractIsoSurface(*v, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
      if (step.textured) mc->TexturingAndMergeGeo();
      mc->SaveMesh();
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_EQ(threw, step.fails) << step.path;
    if (step.fails) {
      EXPECT_EQ(Count(2, 20), 1u) << step.path;
      continue;
    }
    const std::string obj = ReadFile(dir / (std::string(step.path) + ".obj"));
    EXPECT_GT(CountLines(obj, "f "), 100u) << step.path;
    EXPECT_EQ(CountLines(obj, "vt ") > 0, step.textured) << step.path;
    EXPECT_EQ(fs::exists(dir / (std::string(step.path) + "0.png")), step.textured) << step.path;
  }
}

TEST_F(ExportTest, TexturedGroupsGatherByAtlasOrKeepTheirOrder)
{
  // Three groups in extraction order: a large +z quad (atlas 0), a large +y quad (too big to share
  // atlas 0: atlas 1) and a small +x quad (fits beside the first: atlas 0).
  std::vector<float3> p;
  std::vector<uint32_t> idx;
  Quad(p, idx, make_float3(0, 0, 0), make_float3(5.1f, 0, 0), make_float3(0, 3.75f, 0));
  Quad(p, idx, make_float3(0, 1, 0), make_float3(0, 0, 3.75f), make_float3(5.1f, 0, 0));
  Quad(p, idx, make_float3(7, 0, 0), make_float3(0, 0.75f, 0), make_float3(0, 0, 0.75f));
  McBlockVolume none;
  for (bool gather : {true, false}) {
    SCOPED_TRACE(gather);
    mc->m_options.gatherMeshesByTex = gather;
    BeginExport("out/room", true, true);
    FillMesh(p, idx);
    mc->_AddGeometriesToData(none);
    ASSERT_EQ(mc->m_groupers.size(), 1u);
    ASSERT_EQ(mc->m_groupers[0]->_groups.size(), 3u);
    mc->TexturingAndMergeGeo();
    ModelExporter& e = mc->m_exporter;
    EXPECT_EQ(e.GetNumIndices(), 18u);
    EXPECT_EQ(e.GetNumUVs(), e.GetNumPositions());
    EXPECT_EQ(e.GetNumColors(), 0u);
    mc->SaveMesh();
    const std::string obj = ReadFile(dir / "out/room.obj");
    std::vector<std::string> materials;
    std::istringstream in(obj);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("usemtl ", 0) == 0) materials.push_back(line.substr(7));
    // Groups are made largest direction first (-z ... +x), so the order here is +z, +y, +x.
    if (gather) {
      EXPECT_EQ(materials, (std::vector<std::string>{"room0", "room1"}));
    } else {
      EXPECT_EQ(materials, (std::vector<std::string>{"room0", "room1", "room0"}));
    }
    EXPECT_TRUE(fs::exists(dir / "out/room1.png"));
    EXPECT_FALSE(fs::exists(dir / "out/room2.png"));
  }
}

TEST_F(ExportTest, LargeTexturedGroupIsDivided)
{
  // One connected +z group of 65530 (and then 65529) vertices: a consistently wound strip.
  for (uint32_t n : {65530u, 65529u}) {
    SCOPED_TRACE(n);
    recontest::Events().clear();
    std::vector<float3> p(n);
    std::vector<uint32_t> idx;
    for (uint32_t i = 0; i < n; ++i)
      p[i] = make_float3(0.0001f * static_cast<float>(i / 2), 0.001f * static_cast<float>(i % 2), 0);
    for (uint32_t t = 0; t + 2 < n; ++t) {
      const bool even = t % 2 == 0;
      idx.insert(idx.end(), {even ? t : t + 1, even ? t + 1 : t, t + 2});
    }
    McBlockVolume none;
    BeginExport("room", true, true);
    FillMesh(p, idx);
    mc->_AddGeometriesToData(none);
    ASSERT_EQ(mc->m_groupers[0]->_groups.size(), 1u);
    mc->TexturingAndMergeGeo();
    EXPECT_EQ(Count(1, 10), n == 65530u ? 1u : 0u);
    EXPECT_EQ(mc->m_exporter.GetNumIndices(), idx.size());
    mc->ResetForExport();
  }
}

TEST_F(ExportTest, UnwritableAtlasIsAnError)
{
  KeepErrorsFromThrowing();
  McBlockVolume* v;
  Sphere(v);
  BeginExport("out/room", true, true);
  mc->ExtractIsoSurface(*v, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "out/room0.png");  // a folder where the image should go
  mc->TexturingAndMergeGeo();
  EXPECT_EQ(Count(2, 20), 1u);
}

// The device path (pools, kernels, bulk moves) against the host path on the same extraction: the same
// groups, vertices, UVs and texture sizes bit for bit, the same covered and grown texels, colours from the
// volume within a few grey levels of the host's interpolated vertex colours, and the same OBJ and MTL.
TEST_F(ExportTest, DeviceTexturingMatchesTheHostPath)
{
  struct Case {
    const char* name;
    surfacetest::Sdf sdf;
  };
  const Case cases[] = {
      {"sphere", surfacetest::Sphere(make_float3(0.01f, 0.02f, 0.03f), 0.15f)},
      {"box", surfacetest::Box(make_float3(0.004f, 0.017f, -0.011f), make_float3(0.12f, 0.09f, 0.15f))},
      {"touching spheres", surfacetest::Union(surfacetest::Sphere(make_float3(-0.1f, 0.003f, 0.001f), 0.1f),
                                              surfacetest::Sphere(make_float3(0.1f, 0.003f, 0.001f), 0.1f))}};
  // One worker: the extraction's vertex order (not its triangle set) depends on the thread count.
  voltest::ScopedThreads one(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    surfacetest::TestVolume shape(c.sdf, make_int3(-3, -3, -3), make_int3(2, 2, 2));
    struct Run {
      std::unique_ptr<CUDAMarchingCubesHashSDF> mc;
      std::string obj, mtl;
      cv::Mat atlas;
    } runs[2];
    for (int device = 0; device < 2; ++device) {
      Run& r = runs[device];
      r.mc = std::make_unique<CUDAMarchingCubesHashSDF>(surfacetest::McParams());
      r.mc->m_options.extractionOnGPU = device == 1;
      std::swap(mc, r.mc);
      const std::string path = std::string(device ? "device" : "host") + "/room";
      BeginExport(path, true, true);
      mc->ExtractIsoSurface(shape.volume, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
      std::swap(mc, r.mc);
      ASSERT_EQ(r.mc->m_geoPools.size(), 1u);
      // The device halves are released after the retrieval; the pinned host halves hold the results.
      EXPECT_EQ(r.mc->m_geoPools[0]->_float3Pool, nullptr);
      EXPECT_EQ(r.mc->m_texPools[0]->_uchar3Pool, nullptr);
      EXPECT_EQ(r.mc->m_geoPools[0]->_float3HostPool != nullptr, device == 1);
    }
    CUDAMarchingCubesHashSDF& host = *runs[0].mc;
    CUDAMarchingCubesHashSDF& dev = *runs[1].mc;
    ASSERT_EQ(host.m_groupers.size(), 1u);
    ASSERT_EQ(dev.m_groupers.size(), 1u);
    const GeometryGrouper& gh = *host.m_groupers[0];
    const GeometryGrouper& gd = *dev.m_groupers[0];
    ASSERT_GT(gh._groups.size(), 5u);
    ASSERT_EQ(gh._groups.size(), gd._groups.size());
    ASSERT_EQ(host.m_textureManager.m_textures.size(), dev.m_textureManager.m_textures.size());
    int worst = 0;
    size_t covered = 0;
    for (size_t i = 0; i < gh._groups.size(); ++i) {
      const Geometry& a = *gh._groupGeometries[i];
      const Geometry& b = *gd._groupGeometries[i];
      EXPECT_FALSE(b._onGPU);
      EXPECT_TRUE(b._poolBacked);
      ASSERT_EQ(a._numVert, b._numVert);
      ASSERT_EQ(a._numIdx, b._numIdx);
      EXPECT_EQ(a._texelSize, b._texelSize);
      EXPECT_EQ(a._texWidth, b._texWidth);
      EXPECT_EQ(a._texHeight, b._texHeight);
      EXPECT_EQ(std::memcmp(a._positions, b._positions, sizeof(float3) * a._numVert), 0) << i;
      EXPECT_EQ(std::memcmp(a._uvs, b._uvs, sizeof(float2) * a._numVert), 0) << i;
      EXPECT_EQ(std::memcmp(a._indices, b._indices, sizeof(uint32_t) * a._numIdx), 0) << i;
      EXPECT_EQ(std::memcmp(a._colors, b._colors, sizeof(uint32_t) * a._numVert), 0) << i;
      const RawTexture& ta = *a._rawTexture;
      const RawTexture& tb = *b._rawTexture;
      ASSERT_EQ(ta._width, tb._width);
      ASSERT_EQ(ta._height, tb._height);
      EXPECT_FALSE(tb._onGPU);
      for (size_t t = 0; t < size_t(ta._width) * ta._height; ++t) {
        // Every colour of these shapes is far from black: a black device texel was never reached.
        const bool reached = tb._color[3 * t] != 0 || tb._color[3 * t + 1] != 0 || tb._color[3 * t + 2] != 0;
        ASSERT_EQ(reached, ta._status[t] != 0) << "group " << i << " texel " << t;
        if (ta._status[t] != 1) continue;
        ++covered;
        for (int k = 0; k < 3; ++k)
          worst = std::max(worst, std::abs(int(ta._color[3 * t + k]) - int(tb._color[3 * t + k])));
      }
    }
    EXPECT_GT(covered, 1000u);
    EXPECT_LE(worst, 4);
    for (int device = 0; device < 2; ++device) {
      std::swap(mc, runs[device].mc);
      mc->TexturingAndMergeGeo();
      mc->SaveMesh();
      EXPECT_TRUE(mc->m_geoPools.empty());
      EXPECT_TRUE(mc->m_texPools.empty());
      std::swap(mc, runs[device].mc);
      const std::string stem = std::string(device ? "device" : "host") + "/room";
      runs[device].obj = ReadFile(dir / (stem + ".obj"));
      runs[device].mtl = ReadFile(dir / (stem + ".mtl"));
      runs[device].atlas = cv::imread((dir / (stem + "0.png")).string(), cv::IMREAD_COLOR);
    }
    // The files differ only in the object name of the OBJ's header.
    const auto named = [](std::string text, const std::string& stem) {
      const size_t at = text.find(stem + ".obj");
      if (at != std::string::npos) text.replace(at, stem.size(), "room");
      return text;
    };
    EXPECT_TRUE(named(runs[0].obj, "host/room") == named(runs[1].obj, "device/room"));
    EXPECT_TRUE(runs[0].mtl == runs[1].mtl);
    ASSERT_FALSE(runs[0].atlas.empty());
    ASSERT_EQ(runs[0].atlas.size(), runs[1].atlas.size());
    cv::Mat diff;
    cv::absdiff(runs[0].atlas, runs[1].atlas, diff);
    double most = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &most);
    EXPECT_LE(most, 4.0);
  }
}

}  // namespace
