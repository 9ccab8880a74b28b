/*
 * Checks each step that turns a coloured mesh into atlas images: triangles are grouped by
 * direction or vertex id, a group becomes its own geometry, and that geometry is unwrapped or
 * split, its texture filled, packed into bins and saved. Most tests build small inputs whose
 * results can be worked out by hand and read the classes' internal fields directly. Steps depend
 * on earlier ones: a grouper needs its geometry before it groups, and a packer must have packed
 * before it can create an atlas. Warnings, errors and progress are observed through the shared
 * event record, so cases that count messages clear it first.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "FailingDisk.h"
#include "Geometry.h"
#include "RawTexture.h"
#include "ReconEvents.h"
#include "SurfaceTestVolumes.h"

namespace fs = std::filesystem;

namespace {

// The texel size the engine gives the geometries at its default settings (ratio 0.25, 1 cm voxels).
constexpr float kTexel = 0.25f * 0.01f;

class TexturingTest : public surfacetest::StatusEventTest {
protected:
  // Keeps the order of recording, which lets the progress test compare the whole sequence. Events
  // pile up within a test until cleared, so a loop that counts them per case has to clear them
  // each time round.
  static std::vector<std::string> Messages(unsigned code)
  {
    std::vector<std::string> m;
    for (const auto& e : recontest::Events())
      if (e.code == code) m.push_back(e.message);
    return m;
  }
};

// n triangles sharing no vertex, in the z = 0 plane, facing +z.
struct Soup {
  std::vector<float3> p, n;
  std::vector<uint32_t> idx;
  // Lays the triangles out 300 to a row: with the default spacing, triangle 301 starts at x =
  // 0.01, y = 0.01. The legs are 0.004 long, so a spacing below that makes triangles overlap,
  // though they still share no vertex index.
  explicit Soup(uint32_t triangles, float spacing = 0.01f)
  {
    for (uint32_t t = 0; t < triangles; ++t) {
      const float x = spacing * static_cast<float>(t % 300), y = spacing * static_cast<float>(t / 300);
      for (const float3 q :
           {make_float3(x, y, 0), make_float3(x + 0.004f, y, 0), make_float3(x, y + 0.004f, 0)}) {
        // Taken before the position is added, so the index is that of the vertex about to be
        // stored.
        idx.push_back(static_cast<uint32_t>(p.size()));
        p.push_back(q);
        n.push_back(make_float3(0, 0, 1));
      }
    }
  }
};

TEST_F(TexturingTest, DirectionOfSummedNormals)
{
  // The cases fix the ties as well as the clear winners: x wins over an equal y or z, y wins over
  // an equal z, and a zero sum falls to -z.
  struct Case {
    float3 n;
    uint8_t dir;
  } cases[] = {{make_float3(0.5f, 0.5f, 0.2f), kDirPosX},  {make_float3(0, -1, 0), kDirNegY},
               {make_float3(-0.3f, 0.3f, 0.3f), kDirNegX}, {make_float3(0, 0, 0), kDirNegZ},
               {make_float3(0.1f, 0.2f, 0.9f), kDirPosZ},  {make_float3(0.1f, 0.9f, 0.9f), kDirPosY}};
  for (const Case& c : cases) EXPECT_EQ(GeometryGrouper::DirectionOf(c.n), c.dir) << c.n.x << c.n.y << c.n.z;
}

TEST_F(TexturingTest, GroupsFollowSharedVerticesWithinOneDirection)
{
  // Triangles 0 and 1 are apart, triangle 2 links them; triangle 3 shares a vertex but faces +x.
  std::vector<float3> p = {make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0),
                           make_float3(5, 0, 0), make_float3(6, 0, 0), make_float3(5, 1, 0),
                           make_float3(3, 3, 0)};
  std::vector<float3> n(7, make_float3(0, 0, 1));
  std::vector<uint32_t> idx = {0, 1, 2, 3, 4, 5, 1, 3, 6, 6, 2, 5};
  n[6] = make_float3(1, 0, 0);  // the last two triangles' sums stay +z unless the vertex weighs more
  GeometryGrouper g(kTexel);
  // Passes 9 of the 12 indices, so the fourth triangle is left out. Triangle 2 has corners 1, 3
  // and 6, whose normals sum to (1, 0, 2), which is still +z.
  g.SetGeometry(p.data(), nullptr, 7, idx.data(), 9, n.data());
  g.GroupByNormalDirection();
  EXPECT_EQ(g._groups.size(), 1u);  // the link merges the two earlier labels

  std::vector<float3> nx(7, make_float3(0, 0, 1));
  // Vertices 1 and 2 also belong to triangles 2 and 3, but there they are one +x normal against
  // two +z ones. Only triangle 0 turns to +x, and sharing those vertices must not join it to the
  // others.
  for (uint32_t v : {0u, 1u, 2u}) nx[v] = make_float3(1, 0, 0);
  GeometryGrouper h(kTexel);
  h.SetGeometry(p.data(), nullptr, 7, idx.data(), 12, nx.data());
  h.GroupByNormalDirection();
  // +x: triangle 0; +z: triangles 1, 2 (linked by vertex 3) and 3 (linked to 2 by vertex 6) -> two groups.
  ASSERT_EQ(h._groups.size(), 2u);
  // The sizes must add up to all four triangles: none lost, none in two groups. The order of the
  // groups is not tested here.
  EXPECT_EQ(h._groups[0].size() + h._groups[1].size(), 4u);
}

TEST_F(TexturingTest, MoreComponentsThanSixteenBitLabels)
{
  // 70,000 separate triangles of one direction: each its own group, none merged by a wrapped label.
  Soup s(70000);
  GeometryGrouper g(kTexel);
  g.SetGeometry(s.p.data(), nullptr, static_cast<uint32_t>(s.p.size()), s.idx.data(),
                static_cast<uint32_t>(s.idx.size()), s.n.data());
  g.GroupByNormalDirection();
  ASSERT_EQ(g._groups.size(), 70000u);
  for (const auto& group : g._groups) ASSERT_EQ(group.size(), 1u);
  uint32_t verts = 0, indices = 0;
  g._CountGroupVertsAndIndices(verts, indices);
  // With no shared vertices both counts are 3 x 70,000.
  EXPECT_EQ(verts, 210000u);
  EXPECT_EQ(indices, 210000u);
}

TEST_F(TexturingTest, GroupByVertexIdSeparatesMixedTriangles)
{
  std::vector<float3> p = {make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0),
                           make_float3(1, 1, 0)};
  std::vector<float3> n(4, make_float3(0, 0, 1));
  std::vector<uint32_t> idx = {0, 1, 2, 1, 3, 2};
  // The second triangle uses vertices 1, 3 and 2, so its ids are 3, 4 and 3 and it belongs to no
  // single id.
  std::vector<int32_t> ids = {3, 3, 3, 4};
  GeometryGrouper g(kTexel);
  g.SetGeometry(p.data(), nullptr, 4, idx.data(), 6, n.data());
  g.GroupByVertexId(ids.data());
  ASSERT_EQ(g._groups.size(), 2u);
  // A group holds positions in _triangles, not triangle numbers; the number in the index buffer is
  // the entry's index field.
  EXPECT_EQ(g._triangles[g._groups[0][0]].index, 0u);  // id 3 first, the mixed group last
  EXPECT_EQ(g._triangles[g._groups[1][0]].index, 1u);
  std::vector<int32_t> same = {3, 3, 3, 3};
  GeometryGrouper h(kTexel);
  h.SetGeometry(p.data(), nullptr, 4, idx.data(), 6, n.data());
  h.GroupByVertexId(same.data());
  EXPECT_EQ(h._groups.size(), 1u);
}

TEST_F(TexturingTest, TexelSizeAndUnwrapLimits)
{
  struct Case {
    float span;  // world extent along the first perpendicular axis
    uint32_t width;
    bool warned;
  } cases[] = {{0.001f, 3, false}, {2047 * 0.0025f, 2048, false}, {5.2f, 2047, true}};
  // At 0.0025 per texel the spans are 0.4, 2047 and 2080 texels. The first gets a texel four times
  // finer, 0.001 / 0.000625 = 1.6 texels, and a width of 3; the second just fits in 2048; the
  // third is over the limit and is scaled down with a warning.
  for (const Case& c : cases) {
    recontest::Events().clear();
    std::vector<float3> p = {make_float3(0, 0, 0), make_float3(c.span, 0, 0), make_float3(0, c.span / 2, 0)};
    std::vector<float3> n(3, make_float3(0, 0, 1));
    std::vector<uint32_t> idx = {0, 1, 2};
    GeometryGrouper g(kTexel);
    g.SetGeometry(p.data(), nullptr, 3, idx.data(), 3, n.data());
    g.GroupByNormalDirection();
    // The caller owns the returned geometry, hence the unique_ptr. Groups must exist before one
    // can be asked for by number.
    std::unique_ptr<Geometry> geo(g.CreateGroupGeometry(0, false, nullptr, nullptr));
    geo->_UnwrapUV();
    if (c.span == 0.001f) {
      EXPECT_FLOAT_EQ(geo->_texelSize, 0.000625f);
    }
    EXPECT_EQ(geo->_texWidth, c.width) << c.span;
    EXPECT_EQ(Messages(16).size(), c.warned ? 1u : 0u) << c.span;
    if (c.warned) {
      EXPECT_EQ(geo->_texHeight, 1024u);  // the other side scales alike (1040 texels to 1023)
    }
  }
}

TEST_F(TexturingTest, SplitLimits)
{
  // With three vertices per triangle, a piece of at most 65530 vertices holds 21843 triangles
  // (65529 vertices). So 30000 triangles give 21843 + 8157, 21843 need no split and leave the list
  // empty, and 65530 give three full pieces and one of a single triangle.
  struct Case {
    uint32_t triangles;
    size_t pieces;
    uint32_t firstPieceTriangles;
  } cases[] = {{30000, 2, 21843}, {21843, 0, 0}, {65530, 4, 21843}};
  for (const Case& c : cases) {
    Soup s(c.triangles, 0.001f);
    Geometry g(false, nullptr, nullptr, kTexel);
    g._SetPositions(s.p.data(), static_cast<uint32_t>(s.p.size()));
    g._SetIndices(s.idx.data(), static_cast<uint32_t>(s.idx.size()));
    std::vector<Geometry*> pieces;
    g.Split(pieces);
    EXPECT_EQ(pieces.size(), c.pieces) << c.triangles;
    uint32_t total = 0;
    for (Geometry* piece : pieces) {
      EXPECT_LE(piece->_numVert, 65530u);
      total += piece->_numIdx / 3;
    }
    if (!pieces.empty()) {
      EXPECT_EQ(pieces[0]->_numIdx / 3, c.firstPieceTriangles);
      EXPECT_EQ(total, c.triangles);
    }
    // The pieces belong to the caller. The checks above are EXPECTs, so a failed one still reaches
    // this delete.
    for (Geometry* piece : pieces) delete piece;
  }
  // 65529 triangles over 65529 vertices (a strip) are not split.
  std::vector<float3> p(65529, make_float3(0, 0, 0));
  std::vector<uint32_t> idx;
  // The remainder keeps the last indices in range: triangle 65528 uses 65528, 0 and 1. There are
  // three times as many triangles as a soup piece may hold, so this shows that distinct vertices
  // are limited, not indices.
  for (uint32_t t = 0; t < 65529; ++t) {
    idx.push_back(t);
    idx.push_back((t + 1) % 65529);
    idx.push_back((t + 2) % 65529);
  }
  Geometry strip(false, nullptr, nullptr, kTexel);
  strip._SetPositions(p.data(), 65529);
  strip._SetIndices(idx.data(), static_cast<uint32_t>(idx.size()));
  std::vector<Geometry*> none;
  strip.Split(none);
  EXPECT_TRUE(none.empty());
}

// The tests hand raw pointers to the packer and keep ownership here, so the result must be held in
// a variable for as long as the packer uses it.
std::unique_ptr<RawTexture> Texture(uint32_t w, uint32_t h)
{
  auto t = std::make_unique<RawTexture>();
  t->Allocate(w, h, false);
  return t;
}

TEST_F(TexturingTest, GuillotineInsertFollowsTheSizeRule)
{
  AtlasBin bin;
  AtlasBinNode* a = bin.Insert(100, 50);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->x, 0u);
  EXPECT_EQ(a->y, 0u);
  // The bin is 2048 x 2048. The cut runs along the bottom of the new rectangle: the strip to its
  // right is only 50 high, while the area below keeps the full width.
  ASSERT_EQ(bin.freeList.size(), 2u);
  EXPECT_EQ(
      std::vector<uint32_t>({bin.freeList[0]->x, bin.freeList[0]->y, bin.freeList[0]->w, bin.freeList[0]->h}),
      std::vector<uint32_t>({100, 0, 1948, 50}));
  EXPECT_EQ(
      std::vector<uint32_t>({bin.freeList[1]->x, bin.freeList[1]->y, bin.freeList[1]->w, bin.freeList[1]->h}),
      std::vector<uint32_t>({0, 50, 2048, 1998}));
  // The used extent is set by hand before the second insertion. At (100, 0) the texture would
  // stretch it to 200 x 50, at (0, 50) to 100 x 100; the second place is expected.
  bin.usedWidth = 100;
  bin.usedHeight = 50;
  AtlasBinNode* b = bin.Insert(100, 50);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->x, 0u);
  EXPECT_EQ(b->y, 50u);
  ASSERT_EQ(bin.freeList.size(), 3u);
  // The rectangle at (0, 50) was used up and its two remainders follow the untouched strip. This
  // time the cut runs down the side: the part below is only 100 wide and the part to the right
  // keeps the full height of 1998.
  const uint32_t expected[3][4] = {{100, 0, 1948, 50}, {0, 100, 100, 1948}, {100, 50, 1948, 1998}};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::vector<uint32_t>(
                  {bin.freeList[i]->x, bin.freeList[i]->y, bin.freeList[i]->w, bin.freeList[i]->h}),
              std::vector<uint32_t>(expected[i], expected[i] + 4));
}

TEST_F(TexturingTest, PackingBinsAndProgress)
{
  {
    auto full = Texture(2048, 2048), small = Texture(10, 10);
    TexturePacker packer;
    // The full-size texture fills a bin alone, so the small one needs a second. Placements stay in
    // input order although packing goes by size.
    ASSERT_TRUE(packer.PackRawTextures({small.get(), full.get()}));
    EXPECT_EQ(packer._bins.size(), 2u);
    EXPECT_EQ(packer._placements[1]->binIndex, 0u);  // largest first
    EXPECT_EQ(packer._placements[0]->binIndex, 1u);
  }
  for (size_t count : {10u, 9u}) {
    recontest::Events().clear();
    std::vector<std::unique_ptr<RawTexture>> owned;
    std::vector<RawTexture*> list;
    for (size_t i = 0; i < count; ++i) {
      owned.push_back(Texture(20 + static_cast<uint32_t>(i), 20));
      list.push_back(owned.back().get());
    }
    TexturePacker packer;
    ASSERT_TRUE(packer.PackRawTextures(list));
    const std::vector<std::string> expected =
        count == 10
            ? std::vector<std::string>{"0", "10", "20", "30", "40", "50", "60", "70", "80", "90", "100"}
            : std::vector<std::string>{"100"};
    EXPECT_EQ(Messages(24), expected);
  }
  // A texture no bin can hold: errors 16 and 17 and a false result.
  KeepErrorsFromThrowing();
  recontest::Events().clear();
  // One texel wider than a bin.
  auto huge = Texture(2049, 10);
  TexturePacker packer;
  EXPECT_FALSE(packer.PackRawTextures({huge.get()}));
  EXPECT_EQ(Messages(16), std::vector<std::string>{"Raw Texture Dimension Too Large:2049,10"});
  EXPECT_EQ(Messages(17), std::vector<std::string>{"Texture Packing failed"});
}

TEST_F(TexturingTest, AtlasIsCroppedFlippedAndMapsUVs)
{
  auto a = Texture(700, 100), b = Texture(300, 200);
  for (uint32_t i = 0; i < 700 * 100 * 3; ++i) a->_color[i] = 10;
  for (uint32_t x = 0; x < 300; ++x) b->_color[3 * (199 * 300 + x)] = 200;  // last row of b
  TexturePacker packer;
  // Texture a (70,000 texels) goes in at (0, 0) and b (60,000) below it at (0, 100), so the used
  // area is 700 x 300.
  ASSERT_TRUE(packer.PackRawTextures({a.get(), b.get()}));
  EXPECT_EQ(packer._placements[0]->atlasWidth, 700u);
  EXPECT_EQ(packer._placements[0]->atlasHeight, 300u);
  const TexturePlacement* pb = packer._placements[1];
  EXPECT_EQ(pb->node->x, 0u);
  EXPECT_EQ(pb->node->y, 100u);
  RawTexture* atlas = packer.CreateAtlasTexture(0);
  ASSERT_NE(atlas, nullptr);
  // The process id keeps test runs at the same time from sharing a file.
  const fs::path file = fs::temp_directory_path() / ("quor_atlas_" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(atlas->SaveToFile(file.string()));
  const cv::Mat image = cv::imread(file.string(), cv::IMREAD_COLOR);
  fs::remove(file);
  ASSERT_EQ(image.cols, 700);
  ASSERT_EQ(image.rows, 300);
  EXPECT_EQ(image.at<cv::Vec3b>(0, 10)[0], 200);   // top row: the atlas's last row (b's last row)
  EXPECT_EQ(image.at<cv::Vec3b>(299, 10)[0], 10);  // bottom row: a's first row
  EXPECT_EQ(image.at<cv::Vec3b>(0, 500)[0], 0);    // beyond b: empty

  Geometry g(false, nullptr, nullptr, kTexel);
  std::vector<float3> p(1, make_float3(0, 0, 0));
  g._SetPositions(p.data(), 1);
  // UVs are still in texels here. The update adds the node's corner and half a texel, then divides
  // by the atlas size: (0 + 9.5 + 0.5) / 700 and (100 + 19.5 + 0.5) / 300.
  std::vector<float2> uv = {make_float2(9.5f, 19.5f)};
  g._SetUVs(uv.data(), 1);
  g._UpdateAtlasUV(pb->node->x, pb->node->y, pb->atlasWidth, pb->atlasHeight);
  EXPECT_FLOAT_EQ(g._uvs[0].x, 10.0f / 700.0f);
  EXPECT_FLOAT_EQ(g._uvs[0].y, 120.0f / 300.0f);
}

TEST_F(TexturingTest, HostFillInterpolatesAndGrowsThreeTexels)
{
  Geometry g(false, nullptr, nullptr, kTexel);
  std::vector<float3> p(3, make_float3(0, 0, 0));
  // A right triangle with legs of 10 texels, at least four texels from the left and top edges, so
  // the padding has room to show where it stops.
  std::vector<float2> uv = {make_float2(4, 4), make_float2(14, 4), make_float2(4, 14)};
  std::vector<uint32_t> colors = {0x000000ffu, 0x0000ff00u, 0x00ff0000u};  // red, green, blue
  std::vector<uint32_t> idx = {0, 1, 2};
  g._SetPositions(p.data(), 3);
  g._SetUVs(uv.data(), 3);
  g._SetColors(colors.data(), 3);
  g._SetIndices(idx.data(), 3);
  RawTexture t;
  t.Allocate(20, 20, false);
  t.FillFromGeometry(g);
  // Texel bytes are blue, green, red: the texel of vertex 0 (red) is mostly red.
  const uint8_t* v0 = t._color + 3 * (4 * 20 + 4);
  EXPECT_GT(v0[2], 200);
  EXPECT_LT(v0[0] + v0[1], 60);
  // Inside the triangle the colour is a blend.
  const uint8_t* mid = t._color + 3 * (6 * 20 + 6);
  EXPECT_EQ(t._status[6 * 20 + 6], 1);
  // At (6, 6) the corner weights are about 0.6, 0.2 and 0.2, so the three bytes add up to roughly
  // 255; an unfilled texel would give 0.
  EXPECT_GT(int(mid[0]) + mid[1] + mid[2], 150);
  // Padding: three texels beyond the chart, not four.
  EXPECT_EQ(t._status[4 * 20 + 1], 3);
  EXPECT_EQ(t._status[4 * 20 + 0], 0);
  EXPECT_EQ(t._status[1 * 20 + 4], 3);
}

}  // namespace

namespace {

// A file that can't be opened gives an empty string, so a comparison with expected contents fails
// instead of throwing.
std::string FileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// An atlas written on a stream that fails part way (the process's file size limit cuts the file): the
// save answers false with warning 20, the earlier image of the name is as it was and no partial file is
// left; without the limit the image is byte for byte what the image writer makes of it.
TEST_F(TexturingTest, AnAtlasThatCannotBeWrittenWholeLeavesTheEarlierImage)
{
  auto atlas = Texture(300, 200);
  for (uint32_t i = 0; i < 300 * 200 * 3; ++i) atlas->_color[i] = static_cast<uint8_t>((i * 7919u) >> 3);
  const fs::path dir = fs::temp_directory_path() / ("quor_atlas_cut_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "room0.png").string();
  ASSERT_TRUE(atlas->SaveToFile(file));
  const std::string whole = FileBytes(file);
  // What the image writer itself writes for the same image.
  cv::Mat image(200, 300, CV_8UC3);
  // Saving flips the image, so the reference takes the atlas rows from the last to the first.
  for (int r = 0; r < 200; ++r) std::memcpy(image.ptr(r), atlas->_color + size_t(199 - r) * 300 * 3, 300 * 3);
  ASSERT_TRUE(cv::imwrite((dir / "reference.png").string(), image));
  EXPECT_EQ(whole, FileBytes((dir / "reference.png").string()));

  // From no byte allowed to a single byte missing, the case where a failure is easiest to
  // overlook.
  for (const size_t cut : {size_t(0), size_t(100), whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    {
      // The block closes the stream, so the earlier contents are on disk before the size limit
      // starts.
      std::ofstream earlier(file, std::ios::binary | std::ios::trunc);
      earlier << "the earlier atlas";
    }
    recontest::Events().clear();
    bool saved = true;
    {
      // The limit lasts only for this block; the checks and the next round's write need it gone.
      quortest::FileSizeLimit limit(cut);
      ASSERT_TRUE(limit.Ok());
      saved = atlas->SaveToFile(file);
    }
    EXPECT_FALSE(saved);
    ASSERT_EQ(Messages(20).size(), 1u);
    EXPECT_EQ(recontest::Events().back().type, 1);
    // The system's own text for a write past the file size limit, so the warning must carry the
    // real cause.
    EXPECT_NE(Messages(20)[0].find("File too large"), std::string::npos) << Messages(20)[0];
    EXPECT_EQ(FileBytes(file), "the earlier atlas");
    EXPECT_TRUE(quortest::FilesEndingIn(dir.string(), ".part").empty());
  }
  // The failed saves must not have changed the atlas: the same object still gives the same bytes.
  ASSERT_TRUE(atlas->SaveToFile(file));
  EXPECT_EQ(FileBytes(file), whole);
  fs::remove_all(dir);
}
