// The analyzer through its exported interface: the reference wall, small meshes whose every vertex and
// triangle is known, the parameters and their effect, the lifecycle and its failures, the device
// variant and the mesh dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "AnalyzerTestSupport.h"
#include "QuorDepthSpatialAnalyzerLib.h"
#include "QuorDepthSpatialEngine.h"

namespace {

using namespace analyzertest;
using Analyzer = QuorDepthSpatialAnalyzerLib;

struct Mesh {
  bool ok = false;
  unsigned vertexCount = 0, indexCount = 0;
  std::vector<float3> vertices;
  std::vector<int> indices;
};

class AnalyzerTest : public LoggedTest {
protected:
  void SetUp() override
  {
    LoggedTest::SetUp();
    m_analyzer = Analyzer::CreateDepthSpatialAnalyzerInstance();
  }
  void TearDown() override
  {
    Analyzer::ReleaseDepthSpatialAnalyzerInstance();
    LoggedTest::TearDown();
  }

  void Start(unsigned w = kWidth, unsigned h = kHeight, float f = kFocal)
  {
    ASSERT_TRUE(m_analyzer->Initial(w, h, f, &m_log));
    m_w = w;
    m_h = h;
  }

  // One frame in host memory with the depth module's scale, then its mesh.
  Mesh MeshOf(const std::vector<float>& depthCm,
              const std::vector<float>& pose = ColumnMajorTranslation(0, 0, 0))
  {
    EXPECT_TRUE(m_analyzer->InputDepthData(depthCm.data(), pose.data(), 0.01f, 0));
    return Extract();
  }

  Mesh Extract()
  {
    Mesh m;
    const size_t n = static_cast<size_t>(m_w) * m_h;
    std::vector<float3> vertices(n + 1, make_float3(7, 7, 7));
    std::vector<int> indices(6 * n + 1, -7);
    m.vertexCount = m.indexCount = 12345;
    m.ok = m_analyzer->GetDepthMesh(&m.vertexCount, vertices.data(), &m.indexCount, indices.data());
    if (m.ok) {
      // Nothing is written past the counts.
      EXPECT_EQ(vertices[m.vertexCount].x, 7.0f);
      EXPECT_EQ(indices[m.indexCount], -7);
      vertices.resize(m.vertexCount);
      indices.resize(m.indexCount);
      m.vertices = vertices;
      m.indices = indices;
    }
    return m;
  }

  Analyzer* m_analyzer = nullptr;
  unsigned m_w = kWidth, m_h = kHeight;
};

using Triangle = std::tuple<int, int, int>;

std::multiset<Triangle> Triangles(const Mesh& m)
{
  std::multiset<Triangle> t;
  for (size_t k = 0; k + 2 < m.indices.size(); k += 3)
    t.insert({m.indices[k], m.indices[k + 1], m.indices[k + 2]});
  return t;
}

// The reference case: a wall facing the camera at 1.5 over the whole map, focal 274.26, step 8. The
// 80 x 60 grid is 0.044 apart; the lower-left diagonal (0.062) passes only the adaptive limit.
TEST_F(AnalyzerTest, ReferenceWallAtStep8)
{
  Start();
  struct Case {
    bool adaptive, skipFilter;
    unsigned triangles, vertices;
  } cases[] = {{false, false, 4661, 4799},
               {true, false, 9322, 4800},
               {false, true, 4661, 4799},
               {true, true, 9322, 4800}};
  const unsigned gw = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "adaptive " << c.adaptive << " skip " << c.skipFilter);
    ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
    ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::AdaptiveSearch, c.adaptive));
    ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::SkipDepthFilter, c.skipFilter));
    const Mesh m = MeshOf(Uniform(150.0f));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.indexCount, 3 * c.triangles);
    EXPECT_EQ(m.vertexCount, c.vertices);

    // Vertices in ascending grid order: grid point (x, y) at pixel (8x, 8y).
    for (unsigned k = 0; k < m.vertexCount; ++k) {
      const unsigned x = k % gw, y = k / gw;
      ASSERT_NEAR(m.vertices[k].z, 1.5f, 1e-5f);
      ASSERT_NEAR(m.vertices[k].x, 1.5f * (8.0f * x - 320.0f) / kFocal, 1e-5f) << k;
      ASSERT_NEAR(m.vertices[k].y, 1.5f * (240.0f - 8.0f * y) / kFocal, 1e-5f) << k;
    }
    // The grid numbering survives renumbering here: only the last grid point can be missing.
    std::multiset<Triangle> want;
    for (unsigned y = 0; y + 1 < 60; ++y)
      for (unsigned x = 0; x < gw; ++x) {
        const int i = y * gw + x, j = i + gw;
        if (x + 1 < gw) want.insert({i, i + 1, j});
        if (c.adaptive && x >= 1) want.insert({i, j, j - 1});
      }
    EXPECT_EQ(Triangles(m), want);
  }
}

// Only a 2 x 2 block of grid points is valid: four vertices numbered upper left, upper right, lower
// left, lower right, and the two triangles of the quad.
TEST_F(AnalyzerTest, SingleQuadIsRenumberedFromZero)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::SkipDepthFilter, true));
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 4));
  std::vector<float> depth = Uniform(kInvalid);
  const unsigned px[] = {200, 204}, py[] = {100, 104};
  for (unsigned y : py)
    for (unsigned x : px) depth[y * kWidth + x] = 100.0f;  // 1.0 after scaling: 0.0146 apart
  const Mesh m = MeshOf(depth);
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.vertexCount, 4u);
  EXPECT_EQ(Triangles(m), (std::multiset<Triangle>{{0, 1, 2}, {1, 3, 2}}));
  const float3 upperLeft = m.vertices[0], lowerRight = m.vertices[3];
  EXPECT_NEAR(upperLeft.x, (200.0f - 320.0f) / kFocal, 1e-6f);
  EXPECT_NEAR(upperLeft.y, (240.0f - 100.0f) / kFocal, 1e-6f);
  EXPECT_NEAR(lowerRight.x, (204.0f - 320.0f) / kFocal, 1e-6f);
  EXPECT_NEAR(lowerRight.y, (240.0f - 104.0f) / kFocal, 1e-6f);
}

TEST_F(AnalyzerTest, PoseMovesTheMesh)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  const Mesh m = MeshOf(Uniform(150.0f), ColumnMajorTranslation(1.0f, -2.0f, 3.0f));
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.vertexCount, 4799u);
  EXPECT_NEAR(m.vertices[0].x, 1.5f * -320.0f / kFocal + 1.0f, 1e-5f);
  EXPECT_NEAR(m.vertices[0].y, 1.5f * 240.0f / kFocal - 2.0f, 1e-5f);
  EXPECT_NEAR(m.vertices[0].z, 4.5f, 1e-5f);
}

TEST_F(AnalyzerTest, EmptyMeshes)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  struct Case {
    const char* name;
    std::vector<float> depth;
    unsigned step;
  } cases[] = {
      {"every depth invalid", Uniform(kInvalid), 8},
      {"every depth beyond the default range", Uniform(1500.0f), 8},
      {"step wider than the map", Uniform(150.0f), 641},
      {"step taller than the map", Uniform(150.0f), 481},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, c.step));
    const Mesh m = MeshOf(c.depth);
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.vertexCount, 0u);
    EXPECT_EQ(m.indexCount, 0u);
  }
}

// A new step applies from the next frame on, without a new set-up.
TEST_F(AnalyzerTest, StepChangesBetweenFrames)
{
  Start();
  // Each wall sits where the grid's sides pass the 0.05 limit and its diagonals do not.
  struct Case {
    unsigned step;
    float depthCm;
    unsigned vertices, triangles;
  } cases[] = {{8, 150, 4799, 4661}, {16, 80, 40 * 30 - 1, 39 * 29}, {10, 120, 64 * 48 - 1, 63 * 47}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, c.step));
    const Mesh m = MeshOf(Uniform(c.depthCm));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.vertexCount, c.vertices);
    EXPECT_EQ(m.indexCount, 3 * c.triangles);
  }
}

TEST_F(AnalyzerTest, StepZeroIsRefused)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  EXPECT_FALSE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 0));
  unsigned step = 0;
  ASSERT_TRUE(m_analyzer->GetParameterInt(Analyzer::MeshSamplingStep, &step));
  EXPECT_EQ(step, 8u);
  EXPECT_EQ(MeshOf(Uniform(150.0f)).vertexCount, 4799u);
}

// The hole filter fills what the map lacks; skipping the filters leaves the hole in the mesh.
TEST_F(AnalyzerTest, FiltersFillHolesUnlessSkipped)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  std::vector<float> depth = Uniform(150.0f);
  for (unsigned y = 77; y <= 83; ++y)
    for (unsigned x = 77; x <= 83; ++x) depth[y * kWidth + x] = kInvalid;  // around grid point (10, 10)
  const Mesh filled = MeshOf(depth);
  EXPECT_EQ(filled.vertexCount, 4799u);
  EXPECT_EQ(filled.indexCount, 3u * 4661);

  ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::SkipDepthFilter, true));
  const Mesh holed = MeshOf(depth);
  EXPECT_EQ(holed.vertexCount, 4798u);
  EXPECT_EQ(holed.indexCount, 3u * (4661 - 3));  // the grid point was in three right triangles
}

// NearDepth and FarDepth replace the fixed range only while SkipDepthFilter is set, and from the next
// frame on; the filters are skipped at once.
TEST_F(AnalyzerTest, KeptRangeFollowsTheNextFrame)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  ASSERT_TRUE(m_analyzer->SetParameterFloat(Analyzer::NearDepth, 0.5f));
  ASSERT_TRUE(m_analyzer->SetParameterFloat(Analyzer::FarDepth, 3.0f));
  const std::vector<float> far = Uniform(350.0f);  // 3.5: inside [0.2, 10], outside [0.5, 3]
  // Neighbours at 3.5 are 0.102 apart: only the adaptive limit connects them.
  ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::AdaptiveSearch, true));
  EXPECT_EQ(MeshOf(far).vertexCount, 4800u);

  ASSERT_TRUE(m_analyzer->InputDepthData(far.data(), ColumnMajorTranslation(0, 0, 0).data(), 0.01f, 0));
  ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::SkipDepthFilter, true));
  EXPECT_EQ(Extract().vertexCount, 4800u);  // this frame still has the range it was given with
  EXPECT_EQ(MeshOf(far).vertexCount, 0u);   // the next one is held to [0.5, 3]
  const std::vector<float> nearEdge = Uniform(50.0f);
  EXPECT_EQ(MeshOf(nearEdge).vertexCount, 4800u);  // 0.5 itself is kept

  float value = 0;
  ASSERT_TRUE(m_analyzer->GetParameterFloat(Analyzer::NearDepth, &value));
  EXPECT_EQ(value, 0.5f);
  ASSERT_TRUE(m_analyzer->GetParameterFloat(Analyzer::FarDepth, &value));
  EXPECT_EQ(value, 3.0f);
}

TEST_F(AnalyzerTest, MaskDropsLabel15)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::MaskFilter, true));
  struct Case {
    unsigned char label;
    unsigned vertices;
  } cases[] = {{15, 0}, {14, 4799}, {16, 4799}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.label));
    const std::vector<unsigned char> mask(kWidth * kHeight, c.label);
    ASSERT_TRUE(m_analyzer->InputMaskData(mask.data(), 0));
    EXPECT_EQ(MeshOf(Uniform(150.0f)).vertexCount, c.vertices);
  }
  // A mask in device memory, and the left half labelled 15: the mesh keeps the right half.
  std::vector<unsigned char> half(kWidth * kHeight, 0);
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth / 2; ++x) half[y * kWidth + x] = 15;
  auto device = ToDevice(half);
  ASSERT_TRUE(m_analyzer->InputMaskData(device.data(), 1));
  const Mesh m = MeshOf(Uniform(150.0f));
  EXPECT_EQ(m.vertexCount, 40u * 60 - 1);
  for (const float3& v : m.vertices) EXPECT_GE(v.x, 0.0f);
  // Switched off, the mask no longer matters.
  ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::MaskFilter, false));
  EXPECT_EQ(MeshOf(Uniform(150.0f)).vertexCount, 4799u);
}

// A device-memory frame is taken unscaled: 150 stays 150, beyond the default range.
TEST_F(AnalyzerTest, DeviceFramesAreNotScaled)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  const std::vector<float> pose = ColumnMajorTranslation(0, 0, 0);
  auto hundredFifty = ToDevice(Uniform(150.0f));
  ASSERT_TRUE(m_analyzer->InputDepthData(hundredFifty.data(), pose.data(), 0.01f, 1));
  EXPECT_EQ(Extract().vertexCount, 0u);
  auto metres = ToDevice(Uniform(1.5f));
  ASSERT_TRUE(m_analyzer->InputDepthData(metres.data(), pose.data(), 0.01f, 1));
  const Mesh m = Extract();
  EXPECT_EQ(m.vertexCount, 4799u);
  EXPECT_NEAR(m.vertices[0].z, 1.5f, 1e-5f);
}

TEST_F(AnalyzerTest, DeviceVariantReusesItsBuffers)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  const std::vector<float> pose = ColumnMajorTranslation(0, 0, 0);
  const Mesh host = MeshOf(Uniform(150.0f));

  unsigned vc = 0, ic = 0;
  float4* v1 = nullptr;
  int* i1 = nullptr;
  ASSERT_TRUE(m_analyzer->GetDepthMesh_Device(&vc, &v1, &ic, &i1));
  ASSERT_EQ(vc, host.vertexCount);
  ASSERT_EQ(ic, host.indexCount);
  std::vector<float4> vertices(vc);
  std::vector<int> indices(ic);
  ASSERT_EQ(Quor::gpu::Memcpy(vertices.data(), v1, sizeof(float4) * vc, Quor::gpu::MemcpyDeviceToHost),
            Quor::gpu::cudaSuccess);
  ASSERT_EQ(Quor::gpu::Memcpy(indices.data(), i1, sizeof(int) * ic, Quor::gpu::MemcpyDeviceToHost),
            Quor::gpu::cudaSuccess);
  for (unsigned k = 0; k < vc; ++k) {
    ASSERT_EQ(vertices[k].x, host.vertices[k].x);
    ASSERT_EQ(vertices[k].z, host.vertices[k].z);
    ASSERT_EQ(vertices[k].w, 4278190336.0f);
  }
  Mesh device;
  device.indices = indices;
  EXPECT_EQ(Triangles(device), Triangles(host));

  ASSERT_TRUE(m_analyzer->InputDepthData(Uniform(120.0f).data(), pose.data(), 0.01f, 0));
  float4* v2 = nullptr;
  int* i2 = nullptr;
  ASSERT_TRUE(m_analyzer->GetDepthMesh_Device(&vc, &v2, &ic, &i2));
  EXPECT_EQ(v2, v1);
  EXPECT_EQ(i2, i1);
  float4 first;
  ASSERT_EQ(Quor::gpu::Memcpy(&first, v2, sizeof(float4), Quor::gpu::MemcpyDeviceToHost),
            Quor::gpu::cudaSuccess);
  EXPECT_NEAR(first.z, 1.2f, 1e-5f);

  // An empty mesh still hands out the buffers.
  ASSERT_TRUE(m_analyzer->InputDepthData(Uniform(kInvalid).data(), pose.data(), 0.01f, 0));
  ASSERT_TRUE(m_analyzer->GetDepthMesh_Device(&vc, &v2, &ic, &i2));
  EXPECT_EQ(vc, 0u);
  EXPECT_EQ(ic, 0u);
  EXPECT_EQ(v2, v1);
}

std::vector<std::string> DumpFiles()
{
  std::vector<std::string> names;
  if (!std::filesystem::exists("Dump")) return names;
  for (const auto& e : std::filesystem::directory_iterator("Dump"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Three frames with the dump on, the second empty: two files, numbered two apart (the counter also
// advances for the empty mesh). The OBJ is written in the other coordinate convention: z negated and
// the winding reversed.
TEST_F(AnalyzerTest, DumpWritesEveryNonEmptyMesh)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::DumpMeshToFile, true));
  bool dump = false;
  ASSERT_TRUE(m_analyzer->GetParameterBool(Analyzer::DumpMeshToFile, &dump));
  EXPECT_TRUE(dump);

  const Mesh first = MeshOf(Uniform(150.0f));
  EXPECT_EQ(MeshOf(Uniform(kInvalid)).vertexCount, 0u);
  MeshOf(Uniform(150.0f));
  std::vector<std::string> files;
  for (const std::string& f : DumpFiles())
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".obj") == 0) files.push_back(f);
  ASSERT_EQ(files.size(), 2u);
  const int a = std::stoi(files[0].substr(6, 6)), b = std::stoi(files[1].substr(6, 6));
  EXPECT_EQ(b, a + 2);
  char expected[32];
  std::snprintf(expected, sizeof(expected), "frame-%06d_cld.obj", a);
  EXPECT_EQ(files[0], expected);

  std::ifstream obj("Dump/" + files[0]);
  std::vector<float> zs;
  std::vector<std::vector<int>> faces;
  for (std::string line; std::getline(obj, line);) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "v") {
      float x, y, z;
      in >> x >> y >> z;
      zs.push_back(z);
    } else if (tag == "f") {
      std::vector<int> face;
      for (std::string item; in >> item;) face.push_back(std::stoi(item.substr(0, item.find('/'))) - 1);
      faces.push_back(face);
    }
  }
  ASSERT_EQ(zs.size(), first.vertexCount);
  ASSERT_EQ(faces.size() * 3, first.indexCount);
  EXPECT_NEAR(zs[0], -1.5f, 1e-5f);
  std::multiset<Triangle> written, reversed;
  for (const auto& f : faces) written.insert({f[0], f[1], f[2]});
  for (const Triangle& t : Triangles(first))
    reversed.insert({std::get<0>(t), std::get<2>(t), std::get<1>(t)});
  EXPECT_EQ(written, reversed);

  // Switched off, nothing more is written.
  ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::DumpMeshToFile, false));
  MeshOf(Uniform(150.0f));
  EXPECT_EQ(DumpFiles().size(), 2u);
}

TEST_F(AnalyzerTest, ParameterIdsByType)
{
  struct SetCase {
    const char* kind;
    int id;
    bool accepted;
  } sets[] = {
      {"int", 255, true},   {"int", 254, false},  {"int", 256, false},   {"int", 767, false},
      {"float", 767, true}, {"float", 768, true}, {"float", 255, false}, {"float", 769, false},
      {"bool", 256, true},  {"bool", 511, true},  {"bool", 512, true},   {"bool", 513, true},
      {"bool", 255, false}, {"bool", 514, false},
  };
  for (const SetCase& c : sets) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.id);
    const std::string kind = c.kind;
    bool result = kind == "int"     ? m_analyzer->SetParameterInt(c.id, 4)
                  : kind == "float" ? m_analyzer->SetParameterFloat(c.id, 0.25f)
                                    : m_analyzer->SetParameterBool(c.id, true);
    EXPECT_EQ(result, c.accepted);
  }
  unsigned step = 0;
  EXPECT_TRUE(m_analyzer->GetParameterInt(255, &step));
  EXPECT_EQ(step, 4u);
  unsigned untouched = 99;
  EXPECT_FALSE(m_analyzer->GetParameterInt(256, &untouched));
  EXPECT_EQ(untouched, 99u);
  float f = -1;
  EXPECT_FALSE(m_analyzer->GetParameterFloat(255, &f));
  EXPECT_EQ(f, -1.0f);
  // The mask, filter and search switches are write-only; the dump switch reads back.
  for (int id : {511, 512, 513, 255}) {
    bool b = false;
    EXPECT_FALSE(m_analyzer->GetParameterBool(id, &b)) << id;
    EXPECT_FALSE(b);
  }
  bool dump = false;
  EXPECT_TRUE(m_analyzer->GetParameterBool(256, &dump));
  EXPECT_TRUE(dump);
}

TEST_F(AnalyzerTest, DefaultsOfAFreshAnalyzer)
{
  unsigned step = 0;
  float nearDepth = 0, farDepth = 0;
  bool dump = true;
  ASSERT_TRUE(m_analyzer->GetParameterInt(Analyzer::MeshSamplingStep, &step));
  ASSERT_TRUE(m_analyzer->GetParameterFloat(Analyzer::NearDepth, &nearDepth));
  ASSERT_TRUE(m_analyzer->GetParameterFloat(Analyzer::FarDepth, &farDepth));
  ASSERT_TRUE(m_analyzer->GetParameterBool(Analyzer::DumpMeshToFile, &dump));
  EXPECT_EQ(step, 1u);
  EXPECT_EQ(nearDepth, 0.01f);
  EXPECT_EQ(farDepth, 10.0f);
  EXPECT_FALSE(dump);
}

TEST_F(AnalyzerTest, InitialChecksTheCamera)
{
  struct Case {
    unsigned w, h;
    float f;
    bool withLog, ok;
  } cases[] = {
      {640, 480, 1000.0f, false, true},
      {640, 480, 274.26f, true, true},
      {640, 480, 1000.5f, true, false},
      {0, 480, 274.26f, true, false},
      {640, 0, 274.26f, true, false},
      {640, 480, 0.0f, true, false},
      {640, 480, -5.0f, true, false},
      {100000, 100000, 274.26f, true, false},  // counts would not fit an int
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " f " << c.f);
    Analyzer::ReleaseDepthSpatialAnalyzerInstance();
    m_analyzer = Analyzer::CreateDepthSpatialAnalyzerInstance();
    EXPECT_EQ(m_analyzer->Initial(c.w, c.h, c.f, c.withLog ? &m_log : nullptr), c.ok);
    const float pose[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<float> depth = Uniform(150.0f);
    EXPECT_EQ(m_analyzer->InputDepthData(depth.data(), pose, 0.01f, 0), c.ok);
  }
}

TEST_F(AnalyzerTest, SetUpIsLogged)
{
  Start();
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(Has(lines, "f-> x:274.260010 y:274.260010"));
  EXPECT_TRUE(Has(lines, "m-> x:320.000000 y:240.000000"));
  EXPECT_TRUE(Has(lines, "size->640:480"));
  EXPECT_TRUE(Has(lines, "DepthWorldMinMax->0.200000:10.000000"));
}

TEST_F(AnalyzerTest, MeshBeforeAnyFrame)
{
  // Not initialised: false, counts untouched, nothing logged.
  unsigned vc = 77, ic = 88;
  std::vector<float3> v(10);
  std::vector<int> i(60);
  EXPECT_FALSE(m_analyzer->GetDepthMesh(&vc, v.data(), &ic, i.data()));
  EXPECT_EQ(vc, 77u);
  EXPECT_EQ(ic, 88u);
  EXPECT_FALSE(m_analyzer->InputMaskData(std::vector<unsigned char>(640 * 480).data(), 0));
  EXPECT_TRUE(Lines().empty());

  Start();
  Lines();
  const Mesh m = Extract();
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.vertexCount, 0u);
  EXPECT_EQ(m.indexCount, 0u);
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(Has(lines, "WARNING 254 No input depth data (at DataImportation<float>::Process:"));
  EXPECT_TRUE(Has(lines, "ERROR 7 No RGBD Data (at QuorDepthSpatialEngine::GetDepthMesh:"));

  unsigned dvc = 5, dic = 5;
  float4* dv = nullptr;
  int* di = nullptr;
  EXPECT_FALSE(m_analyzer->GetDepthMesh_Device(&dvc, &dv, &dic, &di));
  EXPECT_EQ(dvc, 0u);
  EXPECT_TRUE(Has(Lines(), "ERROR 7 No RGBD Data (at QuorDepthSpatialEngine::GetDepthMesh_Device:"));
}

// A memory type other than host or device is not taken: the call says so, and the next mesh finds no
// frame ("No RGBD Data"), with the importer's warning as well when no frame was ever given.
TEST_F(AnalyzerTest, UnknownMemoryTypeIsNotTaken)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  const std::vector<float> depth = Uniform(150.0f), pose = ColumnMajorTranslation(0, 0, 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_analyzer->InputDepthData(depth.data(), pose.data(), 0.01f, 2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR DATA TYPE");
  Lines();
  EXPECT_FALSE(Extract().ok);
  std::vector<std::string> lines = Lines();
  EXPECT_TRUE(Has(lines, "No input depth data"));
  EXPECT_TRUE(Has(lines, "No RGBD Data"));

  EXPECT_EQ(MeshOf(depth).vertexCount, 4799u);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_analyzer->InputDepthData(depth.data(), pose.data(), 0.01f, -1));
  EXPECT_FALSE(m_analyzer->InputMaskData(std::vector<unsigned char>(640 * 480).data(), 3));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR DATA TYPEERROR DATA TYPE");
  Lines();
  EXPECT_FALSE(Extract().ok);
  lines = Lines();
  EXPECT_FALSE(Has(lines, "No input depth data"));
  EXPECT_TRUE(Has(lines, "No RGBD Data"));
  EXPECT_EQ(MeshOf(depth).vertexCount, 4799u);  // a good frame works again
}

TEST_F(AnalyzerTest, ReleaseAndInitialAgain)
{
  Start();
  ASSERT_TRUE(m_analyzer->SetParameterInt(Analyzer::MeshSamplingStep, 8));
  ASSERT_TRUE(m_analyzer->SetParameterBool(Analyzer::AdaptiveSearch, true));
  EXPECT_EQ(MeshOf(Uniform(150.0f)).vertexCount, 4800u);
  EXPECT_TRUE(m_analyzer->Release());
  EXPECT_TRUE(m_analyzer->Release());
  const std::vector<float> depth = Uniform(150.0f), pose = ColumnMajorTranslation(0, 0, 0);
  EXPECT_FALSE(m_analyzer->InputDepthData(depth.data(), pose.data(), 0.01f, 0));
  EXPECT_FALSE(Extract().ok);

  Start();
  Lines();
  EXPECT_FALSE(Extract().ok);  // the input copy went with the release
  EXPECT_TRUE(Has(Lines(), "No input depth data"));
  const Mesh m = MeshOf(depth);
  EXPECT_EQ(m.vertexCount, 4800u);  // the parameters stayed
  EXPECT_EQ(m.indexCount, 3u * 9322);

  // A second Initial without a release in between works as well.
  Start();
  EXPECT_EQ(MeshOf(depth).vertexCount, 4800u);
}

TEST_F(AnalyzerTest, InitCalledDirectlyLeavesTheAnalyzerUninitialised)
{
  EXPECT_TRUE(m_analyzer->Init());
  const std::vector<float> depth = Uniform(150.0f), pose = ColumnMajorTranslation(0, 0, 0);
  EXPECT_FALSE(m_analyzer->InputDepthData(depth.data(), pose.data(), 0.01f, 0));
  EXPECT_TRUE(m_analyzer->Enable());
  EXPECT_TRUE(m_analyzer->Disable());
  EXPECT_TRUE(m_analyzer->Reset());
}

TEST_F(AnalyzerTest, FactoryHandsOutOneInstance)
{
  EXPECT_EQ(Analyzer::CreateDepthSpatialAnalyzerInstance(), m_analyzer);
  Start();
  Lines();
  Analyzer::ReleaseDepthSpatialAnalyzerInstance();
  EXPECT_TRUE(Has(Lines(), "Quor Depth Spatial Destruction"));
  Analyzer::ReleaseDepthSpatialAnalyzerInstance();  // none: nothing happens
  m_analyzer = Analyzer::CreateDepthSpatialAnalyzerInstance();
  unsigned step = 0;
  ASSERT_TRUE(m_analyzer->GetParameterInt(Analyzer::MeshSamplingStep, &step));
  EXPECT_EQ(step, 1u);  // a fresh engine
  const std::vector<float> depth = Uniform(150.0f), pose = ColumnMajorTranslation(0, 0, 0);
  EXPECT_FALSE(m_analyzer->InputDepthData(depth.data(), pose.data(), 0.01f, 0));
}

}  // namespace
