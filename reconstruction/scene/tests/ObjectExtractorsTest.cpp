// The object extractors through their detector: classifiers, building, limits, matching, merging,
// grids and the triangle output.
#include <gtest/gtest.h>

#include <filesystem>

#include "IndoorObjSegmentation.h"
#include "LabeledMeshFixtures.h"
#include "SementicObjectExtractor.h"

using scenetest::Bit;
using scenetest::f3;
using scenetest::LabeledMesh;

namespace {

// The classifier and grid candidates are the classes' own steps; the tests reach them through this.
template <class E>
struct Open : E {
  Open() : E(nullptr) {}
  using E::Classify;
  using E::GridCandidates;
};

template <class E>
int classifyAs(float y, float tilt)
{
  Open<E> e;
  LabeledTriangle t;
  t.centroid = f3(0, y, 0);
  t.tiltDeg = tilt;
  return e.Classify(t);
}

bool detect(IndoorObjSegmentation& d, LabeledMesh& m, unsigned int mask)
{
  return d.DetectObjects(m.vertices.data(), m.indices.data(), m.NumVertices(), m.NumIndices(), mask, false);
}

// A table top slab of w x 0.05 x dp at height 0.7 to 0.75, gridded at cell.
void tableTop(LabeledMesh& m, float x, float z, float w, float dp, float cell)
{
  m.Box(f3(x, 0.7f, z), f3(x + w, 0.75f, z + dp), 10, cell);
}

}  // namespace

TEST(ObjectExtractors, ClassifiersCompareStrictly)
{
  struct Case {
    const char* cls;
    float y, tilt;
    int expected;
  };
  const Case cases[] = {
      {"Chair", 0.05f, 0, 0},  {"Chair", 0.45f, 10, 1},  {"Chair", 0.45f, 43, 3},   {"Chair", 0.5f, 90, 2},
      {"Chair", 0.5f, 110, 3}, {"Chair", 0.9f, 10, 3},   {"Chair", 0.3f, 90, 3},    {"Bed", 0.5f, 10, 1},
      {"Bed", 0.2f, 10, 2},    {"Bed", 1.0f, 10, 2},     {"Bed", 0.5f, 60, 2},      {"Ceiling", 2.4f, 0, 0},
      {"Ceiling", 2.6f, 0, 1}, {"Ceiling", 2.6f, 80, 2}, {"Ceiling", 2.6f, 180, 2}, {"Floor", 0, 0, 1},
      {"Floor", 0.3f, 0, 0},   {"Floor", -0.29f, 49, 1}, {"Floor", 0, 50, 0},       {"Table", 0.5f, 10, 1},
      {"Table", 0.9f, 10, 2},  {"Table", 0.5f, 60, 0},   {"Table", 0.1f, 0, 2},     {"Wall", 1, 45, 0},
      {"Wall", 1, 46, 1},      {"Wall", 1, 134, 1},      {"Wall", 1, 135, 0},
  };
  for (const Case& c : cases) {
    const std::string cls = c.cls;
    const int got = cls == "Chair"     ? classifyAs<ChairExtractor>(c.y, c.tilt)
                    : cls == "Bed"     ? classifyAs<BedExtractor>(c.y, c.tilt)
                    : cls == "Ceiling" ? classifyAs<CeilingExtractor>(c.y, c.tilt)
                    : cls == "Floor"   ? classifyAs<FloorExtractor>(c.y, c.tilt)
                    : cls == "Table"   ? classifyAs<TableExtractor>(c.y, c.tilt)
                                       : classifyAs<WallExtractor>(c.y, c.tilt);
    EXPECT_EQ(got, c.expected) << c.cls << " y " << c.y << " tilt " << c.tilt;
  }
}

TEST(ObjectExtractors, DetectorRegistersSixClassesWithDefaultLimits)
{
  IndoorObjSegmentation d(0);
  const std::pair<int, const char*> classes[] = {{1, "Bed"},   {3, "Ceiling"}, {4, "Chair"},
                                                 {5, "Floor"}, {10, "Table"},  {12, "Wall"}};
  for (const auto& c : classes) {
    ASSERT_NE(d.Extractor(c.first), nullptr);
    EXPECT_STREQ(d.ClassName(c.first), c.second);
    EXPECT_EQ(d.Extractor(c.first)->m_params.maxObjectNum, 3);
    EXPECT_EQ(d.LabelParams(c.first).minAreaCm2, 900.0f);
  }
  for (int label : {0, 2, 6, 7, 8, 9, 11, 13, 14, 15}) EXPECT_EQ(d.Extractor(label), nullptr);
}

TEST(ObjectExtractors, ChairNeedsTwoSeatTrianglesAndMayLackABackRest)
{
  struct Case {
    int seatTriangles;
    bool built;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
    // An upright panel from 0.3 to 1.0 m (the back rest) with a seat at 0.65 m hanging off it.
    LabeledMesh m;
    m.Face(f3(0, 0.3f, 0), f3(1, 0, 0), f3(0, 0.7f, 0), 2, 2, 4);
    const uint32_t a = m.Vertex(f3(0, 0.65f, -0.5f), 4), b = m.Vertex(f3(0, 0.65f, 0), 4),
                   cc = m.Vertex(f3(0.5f, 0.65f, 0), 4), dd = m.Vertex(f3(0.5f, 0.65f, -0.5f), 4);
    if (c.seatTriangles >= 1) m.indices.insert(m.indices.end(), {a, b, cc});
    if (c.seatTriangles >= 2) m.indices.insert(m.indices.end(), {a, cc, dd});
    if (c.seatTriangles == 0) m.indices.insert(m.indices.end(), {a, b, m.Vertex(f3(0, 0.3f, -0.5f), 4)});
    IndoorObjSegmentation d(0);
    ASSERT_TRUE(detect(d, m, Bit(4)));
    SementicObjectExtractor* chair = d.Extractor(4);
    ASSERT_EQ(chair->m_selectedGroups.size(), 1u) << c.seatTriangles;
    ASSERT_EQ(chair->m_objects.size(), c.built ? 1u : 0u) << c.seatTriangles;
    if (c.built) {
      EXPECT_EQ(chair->m_objects[0].part.triangles.size(), 2u);
      EXPECT_EQ(chair->m_objects[0].back.triangles.size(), 8u);
      EXPECT_GE(chair->m_objects[0].back.nearestTriangle, 0);
    }
  }

  // A seat on a skirt whose triangles stay below 0.3 m: no back-rest triangles, still a chair.
  LabeledMesh m;
  m.Face(f3(1, 0.35f, 1), f3(0, 0, 0.5f), f3(0.5f, 0, 0), 5, 5, 4);
  m.Face(f3(1, 0, 1), f3(0.5f, 0, 0), f3(0, 0.35f, 0), 5, 1, 4);
  IndoorObjSegmentation d(0);
  detect(d, m, Bit(4));
  ASSERT_EQ(d.Extractor(4)->m_objects.size(), 1u);
  EXPECT_TRUE(d.Extractor(4)->m_objects[0].back.triangles.empty());
  EXPECT_EQ(d.Extractor(4)->m_objects[0].back.nearestTriangle, -1);
}

TEST(ObjectExtractors, MinimumAreaIsExclusive)
{
  // A 0.5 x 0.5 m seat: 2500 square centimetres exactly, both as the group's extent and the seat's.
  struct Case {
    float minArea;
    size_t selected, built;
  };
  for (const Case c : {Case{2500.0f, 0, 0}, Case{2499.0f, 1, 1}}) {
    LabeledMesh m;
    m.Face(f3(1, 0.35f, 1), f3(0, 0, 0.5f), f3(0.5f, 0, 0), 5, 5, 4);
    m.Face(f3(1, 0, 1), f3(0.5f, 0, 0), f3(0, 0.35f, 0), 5, 1, 4);
    IndoorObjSegmentation d(0);
    d.SetLabelParams(4, ObjectLabelParams{3, c.minArea});
    detect(d, m, Bit(4));
    EXPECT_EQ(d.Extractor(4)->m_selectedGroups.size(), c.selected) << c.minArea;
    EXPECT_EQ(d.Extractor(4)->m_objects.size(), c.built) << c.minArea;
  }
  // A flat group (no height) is never selected, whatever its area.
  LabeledMesh flat;
  flat.Face(f3(0, 0, 0), f3(0, 0, 3), f3(3, 0, 0), 6, 6, 5);
  IndoorObjSegmentation d(0);
  detect(d, flat, Bit(5));
  EXPECT_TRUE(d.Extractor(5)->m_selectedGroups.empty());
}

TEST(ObjectExtractors, LimitKeepsTheLargestBuiltObjects)
{
  // Five tables whose triangle counts rise with their cell count, and one panel with the most
  // triangles whose top is too small: it is selected first but never takes a place.
  LabeledMesh m;
  const float cells[5] = {0.1f, 0.08f, 0.06f, 0.05f, 0.04f};
  for (int i = 0; i < 5; ++i) tableTop(m, 2.0f * static_cast<float>(i), 0, 0.8f, 0.8f, cells[i]);
  m.Box(f3(0, 0, 5), f3(1.0f, 0.7f, 5.05f), 10, 0.01f);
  IndoorObjSegmentation d(0);
  detect(d, m, Bit(10));
  SementicObjectExtractor* table = d.Extractor(10);
  EXPECT_EQ(table->m_selectedGroups.size(), 6u);
  ASSERT_EQ(table->m_objects.size(), 3u);
  EXPECT_EQ(table->m_objectCount, 3);
  const float expectedX[3] = {8.4f, 6.4f, 4.4f};  // the finest grids first
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(table->m_objects[i].part.meanCentroid.x, expectedX[i], 1e-3f);
}

TEST(ObjectExtractors, MatchingKeepsTheNearestAndConsumesItsPosition)
{
  LabeledMesh both;
  tableTop(both, 0, 0, 1.0f, 0.8f, 0.05f);  // A, the larger: selected first
  tableTop(both, 3, 0, 0.8f, 0.8f, 0.05f);  // B
  IndoorObjSegmentation d(0);
  d.SetColorizeObjects(false);  // colouring overwrites the labels the next run reads
  SementicObjectExtractor* table = d.Extractor(10);
  d.SetAccumulateObjects(true);
  detect(d, both, Bit(10));
  ASSERT_EQ(table->m_accumulated.size(), 2u);
  ASSERT_TRUE(d.MergeAccumulatedObjects());
  ASSERT_EQ(table->m_storedPositions.size(), 2u);
  const float3 a = table->m_storedPositions[0], b = table->m_storedPositions[1];
  EXPECT_NEAR(a.x, 0.5f, 1e-3f);
  EXPECT_NEAR(b.x, 3.4f, 1e-3f);

  d.ClearAccumulatedObjects(10);
  d.SetMatchAccumulatedObjects(true);
  detect(d, both, Bit(10));
  ASSERT_EQ(table->m_objects.size(), 1u);
  EXPECT_NEAR(table->m_objects[0].part.meanCentroid.x, a.x, 1e-4f);
  ASSERT_EQ(table->m_storedPositions.size(), 1u);
  EXPECT_EQ(table->m_storedPositions[0].x, b.x);
  EXPECT_NEAR(table->m_objects[0].part.dominantNormal.y, 1.0f, 1e-3f);  // estimated in match mode

  // Only A in view: it is nearest to B's position, which it consumes, but it lies within 0.3 m of the
  // accumulated A and is dropped.
  LabeledMesh onlyA;
  tableTop(onlyA, 0, 0, 1.0f, 0.8f, 0.05f);
  detect(d, onlyA, Bit(10));
  EXPECT_TRUE(table->m_objects.empty());
  EXPECT_TRUE(table->m_storedPositions.empty());
  EXPECT_EQ(table->m_accumulated.size(), 1u);

  // No remembered position left: nothing is accumulated.
  detect(d, both, Bit(10));
  EXPECT_EQ(table->m_objects.size(), 2u);
  EXPECT_EQ(table->m_accumulated.size(), 1u);
}

TEST(ObjectExtractors, MergingFloorsKeepsTheCommonHeightChairsTakeTheUnion)
{
  struct Case {
    int label;
    ObjectBox first, second;
    ObjectBox merged;
  };
  const Case cases[] = {
      {5,
       {f3(0, -0.1f, 0), f3(2, 0, 2)},
       {f3(1, -0.05f, 1), f3(3, 0.05f, 3)},
       {f3(0, -0.05f, 0), f3(3, 0, 3)}},
      {4,
       {f3(1, 0, 1), f3(1.5f, 0.45f, 1.5f)},
       {f3(1.25f, 0.2f, 1.25f), f3(1.75f, 0.65f, 1.75f)},
       {f3(1, 0, 1), f3(1.75f, 0.65f, 1.75f)}},
  };
  for (const Case& c : cases) {
    IndoorObjSegmentation d(0);
    d.SetAccumulateObjects(true);
    for (const ObjectBox& b : {c.first, c.second}) {
      LabeledMesh m;
      m.Box(b.min, b.max, static_cast<uint8_t>(c.label), 0.05f);
      detect(d, m, Bit(c.label));
    }
    SementicObjectExtractor* e = d.Extractor(c.label);
    ASSERT_EQ(e->m_accumulated.size(), 2u) << c.label;
    ASSERT_TRUE(e->MergeAccumulatedObjects());
    ASSERT_EQ(e->m_accumulated.size(), 1u);
    const TriangleGroup& w = e->m_accumulated[0].whole;
    EXPECT_NEAR(w.boxMin.x, c.merged.min.x, 1e-5f);
    EXPECT_NEAR(w.boxMin.y, c.merged.min.y, 1e-5f);
    EXPECT_NEAR(w.boxMax.y, c.merged.max.y, 1e-5f);
    EXPECT_NEAR(w.boxMax.z, c.merged.max.z, 1e-5f);
    EXPECT_NEAR(w.boxSize.y, c.merged.max.y - c.merged.min.y, 1e-5f);
    EXPECT_EQ(e->m_storedPositions.size(), 1u);
  }
  IndoorObjSegmentation d(0);
  EXPECT_FALSE(d.Extractor(4)->MergeAccumulatedObjects());  // nothing accumulated
}

TEST(ObjectExtractors, GridCandidatesByClass)
{
  auto object = [](float3 lo, float3 size, float partY) {
    DetectedObject o;
    o.whole.boxMin = lo;
    o.whole.boxMax = f3(lo.x + size.x, lo.y + size.y, lo.z + size.z);
    o.whole.boxSize = size;
    o.part.meanCentroid = f3(0, partY, 0);
    return o;
  };
  std::vector<float3> out;
  // A 2.2 m long, 0.9 m deep bench: three positions along its length, one row across.
  Open<ChairExtractor> chair;
  chair.GridCandidates(object(f3(0, 0, 0), f3(2.2f, 0.9f, 0.9f), 0.45f), 0.7f, 0.7f, out);
  ASSERT_EQ(out.size(), 3u);
  const float along[3] = {0.35f, 1.05f, 1.75f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(out[i].x, along[i], 1e-5f);
    EXPECT_NEAR(out[i].z, 0.495f * 0.9f, 1e-5f);
    EXPECT_EQ(out[i].y, 0.45f);
  }
  // The same bench along z: the roles of the axes swap.
  out.clear();
  chair.GridCandidates(object(f3(0, 0, 0), f3(0.9f, 0.9f, 2.2f), 0.45f), 0.7f, 0.7f, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[2].z, 1.75f, 1e-5f);
  // Narrower than 0.7 m on one side: no grid.
  for (float3 size : {f3(0.69f, 1, 2), f3(2, 1, 0.6f)}) {
    out.clear();
    chair.GridCandidates(object(f3(0, 0, 0), size, 0.45f), 0.7f, 0.7f, out);
    EXPECT_TRUE(out.empty());
  }
  // Tables and ceilings no taller than the step: no grid; taller: one layer at 0.495 of the height.
  Open<TableExtractor> table;
  out.clear();
  table.GridCandidates(object(f3(0, 0, 0), f3(1.2f, 0.4f, 0.8f), 0), 0.4f, 0.4f, out);
  EXPECT_TRUE(out.empty());
  table.GridCandidates(object(f3(0, 0, 0), f3(1.3f, 0.75f, 0.9f), 0), 0.4f, 0.4f, out);
  ASSERT_EQ(out.size(), 6u);  // 3 along x (outer) by 2 along z
  EXPECT_NEAR(out[0].y, 0.495f * 0.75f, 1e-6f);
  EXPECT_NEAR(out[1].z, 0.6f, 1e-6f);
  EXPECT_NEAR(out[5].x, 1.0f, 1e-6f);
  Open<CeilingExtractor> ceiling;
  out.clear();
  ceiling.GridCandidates(object(f3(0, 2.6f, 0), f3(4, 0.1f, 5), 2.7f), 0.4f, 0.4f, out);
  EXPECT_TRUE(out.empty());
  // A wall 3.6 m long in x, 2.5 m high and 0.1 m thick: length outer, height middle, one step across.
  Open<WallExtractor> wall;
  out.clear();
  wall.GridCandidates(object(f3(0, 0, 0), f3(3.6f, 2.5f, 0.1f), 1.3f), 0.26f, 0.26f, out);
  EXPECT_EQ(out.size(), 13u * 9u);
  EXPECT_NEAR(out[0].x, 0.13f, 1e-5f);
  EXPECT_NEAR(out[1].y, 0.39f, 1e-5f);
  EXPECT_NEAR(out[0].z, 0.0495f, 1e-5f);
  // Steps that are no positive number give no positions instead of an endless row.
  out.clear();
  Open<BedExtractor> bed;
  bed.GridCandidates(object(f3(0, 0, 0), f3(2, 0.5f, 1.5f), 0.5f), 0.0f, -1.0f, out);
  EXPECT_TRUE(out.empty());
}

TEST(ObjectExtractors, GridFittingGoesOnPastAnObjectWithoutCandidates)
{
  // The first object (most triangles) is a narrow chair without grid; the second a long bench.
  LabeledMesh m;
  m.Box(f3(0, 0.4f, 0), f3(0.5f, 0.45f, 0.5f), 4, 0.01f);
  m.Box(f3(3, 0.4f, 0), f3(5.2f, 0.45f, 0.9f), 4, 0.05f);
  IndoorObjSegmentation d(0);
  detect(d, m, Bit(4));
  SementicObjectExtractor* chair = d.Extractor(4);
  ASSERT_EQ(chair->m_objects.size(), 2u);
  ASSERT_LT(chair->m_objects[0].whole.boxSize.x, 0.7f);
  chair->FitObjectGrid(0.7f, 0.7f);
  EXPECT_TRUE(chair->m_objects[0].part.gridHits.empty());
  ASSERT_EQ(chair->m_objects[1].part.gridHits.size(), 3u);
  ASSERT_EQ(chair->m_objects[1].part.gridPoints.size(), 3u);
  EXPECT_NEAR(chair->m_objects[1].part.gridPoints[1].x, 3 + 1.05f, 0.16f);
  EXPECT_LE(chair->m_objects[1].part.gridHits[1].distance, 0.16f);
}

TEST(ObjectExtractors, BoundingBoxesSmallestFirst)
{
  IndoorObjSegmentation d(0);
  d.SetAccumulateObjects(true);
  LabeledMesh m;
  tableTop(m, 0, 0, 1.4f, 1.0f, 0.02f);  // the most triangles: accumulated first
  tableTop(m, 3, 0, 0.6f, 0.6f, 0.05f);
  tableTop(m, 5, 0, 1.0f, 0.8f, 0.1f);
  detect(d, m, Bit(10));
  SementicObjectExtractor* table = d.Extractor(10);
  ASSERT_EQ(table->m_accumulated.size(), 3u);
  const std::vector<ObjectBox> boxes = d.GetObjectBoundingBoxes(10);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_NEAR(boxes[0].max.x - boxes[0].min.x, 0.6f, 1e-5f);
  EXPECT_NEAR(boxes[1].max.x - boxes[1].min.x, 1.0f, 1e-5f);
  EXPECT_NEAR(boxes[2].max.x - boxes[2].min.x, 1.4f, 1e-5f);
  EXPECT_NEAR(table->m_accumulated[0].whole.boxSize.x, 0.6f, 1e-5f);  // left in that order
  EXPECT_EQ(table->m_accumulated[2].whole.boxMin.x, boxes[2].min.x);
  d.ClearAccumulatedObjects(10);
  EXPECT_TRUE(d.GetObjectBoundingBoxes(10).empty());
}

TEST(ObjectExtractors, ObjectTrianglesFitTheCallersBuffers)
{
  LabeledMesh m;
  tableTop(m, 0, 0, 1.0f, 0.8f, 0.05f);
  tableTop(m, 3, 0, 0.8f, 0.8f, 0.1f);
  IndoorObjSegmentation d(0);
  detect(d, m, Bit(10));
  ASSERT_EQ(d.Extractor(10)->m_objects.size(), 2u);
  // Tables write their top: 20 x 16 and 8 x 8 cells of two triangles.
  const size_t first = 3 * 2 * 20 * 16, second = 3 * 2 * 8 * 8;
  struct Case {
    size_t indexCapacity, countCapacity, normalCapacity;
    bool withNormals, complete;
    int objects;
  };
  const Case cases[] = {
      {first + second, 2, (first + second) / 3, true, true, 2},
      {first + second, 2, 0, false, true, 2},
      {first + second - 1, 2, (first + second) / 3, true, false, 1},
      {first + second, 1, (first + second) / 3, true, false, 1},
      {first + second, 2, first / 3, true, false, 1},
      {first - 1, 2, first, true, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> indices(c.indexCapacity + 8, 0xdeadbeefu), counts(c.countCapacity + 2, 0xdeadbeefu);
    std::vector<float3> normals(c.normalCapacity + 2, f3(9, 9, 9));
    ObjectMeshBuffers buffers{indices.data(),
                              c.indexCapacity,
                              counts.data(),
                              c.countCapacity,
                              c.withNormals ? normals.data() : nullptr,
                              c.normalCapacity};
    char name[20];
    int objects = -1;
    EXPECT_EQ(d.GetObjectMesh(10, name, sizeof(name), &objects, buffers), c.complete) << c.indexCapacity;
    EXPECT_EQ(objects, c.objects);
    EXPECT_STREQ(name, "Table");
    EXPECT_EQ(indices[c.indexCapacity], 0xdeadbeefu);  // nothing past the capacity
    EXPECT_EQ(counts[c.countCapacity], 0xdeadbeefu);
    EXPECT_EQ(normals[c.normalCapacity].x, 9.0f);
    if (objects >= 1) {
      EXPECT_EQ(counts[0], first);
    }
    if (objects == 2) {
      EXPECT_EQ(counts[1], second);
    }
    for (size_t i = 0; i < (objects >= 1 ? first : 0); ++i) ASSERT_NE(indices[i], 0u);
    if (c.withNormals && objects >= 1) {
      EXPECT_NEAR(normals[0].y, 1.0f, 1e-5f);
    }
  }
  // A short class-name buffer gets a cut, terminated name; a label without an extractor gives nothing.
  char shortName[4];
  int objects = 0;
  std::vector<uint32_t> indices(first + second), counts(2);
  d.GetObjectMesh(10, shortName, sizeof(shortName), &objects,
                  ObjectMeshBuffers{indices.data(), indices.size(), counts.data(), 2, nullptr, 0});
  EXPECT_STREQ(shortName, "Tab");
  char name[20] = "x";
  EXPECT_FALSE(d.GetObjectMesh(7, name, sizeof(name), &objects, ObjectMeshBuffers{}));
  EXPECT_EQ(objects, 0);
  EXPECT_STREQ(name, "");

  // A bed writes its whole group, but never a triangle that uses vertex 0.
  LabeledMesh bed;
  bed.Box(f3(0, 0, 0), f3(2, 0.5f, 1.5f), 1, 0.25f);
  const size_t boxTriangles = bed.indices.size() / 3;
  bed.indices.insert(bed.indices.end(),
                     {bed.Vertex(f3(0, 0.5f, 0), 1), 0u, bed.Vertex(f3(0.25f, 0.5f, 0), 1)});
  IndoorObjSegmentation withBed(0);
  detect(withBed, bed, Bit(1));
  ASSERT_EQ(withBed.Extractor(1)->m_objects.size(), 1u);
  EXPECT_EQ(withBed.Extractor(1)->m_objects[0].whole.triangles.size(), boxTriangles + 1);
  std::vector<uint32_t> bedIndices(3 * boxTriangles + 3), bedCounts(1);
  EXPECT_TRUE(withBed.GetObjectMesh(
      1, name, sizeof(name), &objects,
      ObjectMeshBuffers{bedIndices.data(), bedIndices.size(), bedCounts.data(), 1, nullptr, 0}));
  EXPECT_EQ(bedCounts[0], 3 * boxTriangles);
  EXPECT_STREQ(name, "Bed");
}

TEST(ObjectExtractors, ColouringPaintsTheObjectsUnlessSwitchedOff)
{
  for (bool colorize : {true, false}) {
    LabeledMesh m;
    tableTop(m, 0, 0, 1.0f, 0.8f, 0.05f);
    const std::vector<LabeledVertex> before = m.vertices;
    IndoorObjSegmentation d(0);
    d.SetColorizeObjects(colorize);
    detect(d, m, Bit(10));
    ASSERT_EQ(d.Extractor(10)->m_objects.size(), 1u);
    int part = 0, nearest = 0, changed = 0;
    for (size_t i = 0; i < m.vertices.size(); ++i) {
      part += m.vertices[i].color == 0xffff7fd6u;
      nearest += m.vertices[i].color == 0xffffffffu;
      changed += m.vertices[i].color != before[i].color;
    }
    if (colorize) {
      EXPECT_GT(part, 100);
      EXPECT_EQ(nearest, 3);  // the nearest triangle's corners
    } else {
      EXPECT_EQ(changed, 0);
    }
  }
}

TEST(ObjectExtractors, LabelsWithoutAnExtractorHaveNoEffect)
{
  scenetest::RoomTruth truth;
  LabeledMesh room = scenetest::MakeRoom(&truth);
  const std::vector<LabeledVertex> before = room.vertices;
  IndoorObjSegmentation d(0);
  d.SetAccumulateObjects(true);
  unsigned int mask = 1u;  // bit 0 and every label without a class
  for (int label : {2, 6, 7, 8, 9, 11, 13, 14, 15}) mask |= Bit(label);
  EXPECT_TRUE(detect(d, room, mask));
  for (int label : {1, 3, 4, 5, 10, 12}) {
    EXPECT_TRUE(d.Extractor(label)->m_objects.empty());
    EXPECT_TRUE(d.Extractor(label)->m_accumulated.empty());
  }
  for (size_t i = 0; i < room.vertices.size(); ++i) ASSERT_EQ(room.vertices[i].color, before[i].color);
  EXPECT_FALSE(d.Groups().empty());
  EXPECT_TRUE(d.GetObjectBoundingBoxes(2).empty());
  d.ClearAccumulatedObjects(7);
  EXPECT_FALSE(d.ExportObjectAttributes(11, "out/none_0", 0, false));
  EXPECT_FALSE(std::filesystem::exists("out/none_0.xml"));
  // And an empty mesh changes nothing.
  EXPECT_FALSE(d.DetectObjects(room.vertices.data(), room.indices.data(), 0, room.NumIndices(), mask, false));
  EXPECT_FALSE(
      d.DetectObjects(room.vertices.data(), room.indices.data(), room.NumVertices(), 0, mask, false));
}

TEST(ObjectExtractors, ASurfaceWithSeamVerticesIsOneObject)
{
  // A bed meshed in two halves that meet at x = 1 through vertices of their own at the same positions
  // (as the adaptive mesh gives them where cells of different sizes meet) is one bed, not two halves.
  LabeledMesh left, right;
  left.Box(f3(0, 0, 0), f3(1, 0.5f, 2), 1, 0.25f);
  right.Box(f3(1, 0, 0), f3(2, 0.5f, 2), 1, 0.25f);
  LabeledMesh bed = left;
  const uint32_t offset = static_cast<uint32_t>(bed.vertices.size()) - 1;  // right's vertex 0 is dropped
  bed.vertices.insert(bed.vertices.end(), right.vertices.begin() + 1, right.vertices.end());
  for (uint32_t i : right.indices) bed.indices.push_back(i + offset);
  IndoorObjSegmentation d(0);
  d.SetLabelParams(1, ObjectLabelParams{3, 12100.0f});
  detect(d, bed, Bit(1));
  ASSERT_EQ(d.Extractor(1)->m_objects.size(), 1u);
  const DetectedObject& o = d.Extractor(1)->m_objects[0];
  EXPECT_FLOAT_EQ(o.whole.boxMin.x, 0.0f);
  EXPECT_FLOAT_EQ(o.whole.boxMax.x, 2.0f);
  EXPECT_FLOAT_EQ(o.part.boxMax.x - o.part.boxMin.x, 2.0f);  // the whole top, both halves
}

TEST(ObjectExtractors, TheRoomGivesOneObjectPerThing)
{
  scenetest::RoomTruth truth;
  LabeledMesh room = scenetest::MakeRoom(&truth);
  IndoorObjSegmentation d(0);
  for (int label : {1, 3, 4, 5, 10, 12}) d.SetLabelParams(label, ObjectLabelParams{5, 1225.0f});
  detect(d, room, scenetest::kSixClasses);
  const std::pair<int, size_t> expected[] = {{1, 1}, {3, 1}, {4, 1}, {5, 1}, {10, 1}, {12, 4}};
  for (const auto& e : expected) EXPECT_EQ(d.Extractor(e.first)->m_objects.size(), e.second) << e.first;
  const DetectedObject& chair = d.Extractor(4)->m_objects[0];
  EXPECT_NEAR(chair.part.boxMin.y, 0.45f, 1e-5f);  // the seat's top
  EXPECT_FALSE(chair.back.triangles.empty());
  EXPECT_NEAR(d.Extractor(10)->m_objects[0].part.boxMax.y, 0.75f, 1e-5f);
  EXPECT_NEAR(d.Extractor(1)->m_objects[0].part.meanCentroid.y, 0.5f, 1e-4f);
  EXPECT_NEAR(d.Extractor(3)->m_objects[0].part.meanCentroid.y, 2.7f, 1e-3f);
}

TEST(ObjectExtractors, WallsMeetingAtACornerStayTwoWalls)
{
  // Two 3 m walls, 2.5 m high, meeting at the corner x = z = 0: one along x facing +z, one along z facing
  // +x. Meshed as one surface through the corner they are one connected group of the wall label, and
  // the upright area runs along both axes: two walls, each with its own box, not one box over both.
  {
    LabeledMesh m;
    m.Face(f3(0, 0, 0), f3(3, 0, 0), f3(0, 2.5f, 0), 30, 25, 12);
    m.Face(f3(0, 0, 0), f3(0, 2.5f, 0), f3(0, 0, 3), 25, 30, 12);
    IndoorObjSegmentation d(0);
    d.SetLabelParams(12, ObjectLabelParams{3, 14400.0f});
    detect(d, m, Bit(12));
    const std::vector<DetectedObject>& walls = d.Extractor(12)->m_objects;
    EXPECT_EQ(walls.size(), 2u);
    int alongX = 0, alongZ = 0;
    for (const DetectedObject& w : walls) {
      EXPECT_NEAR(w.whole.boxMax.y - w.whole.boxMin.y, 2.5f, 1e-5f);
      alongX += w.whole.boxSize.x > 2.9f && w.whole.boxSize.z < 1e-5f;
      alongZ += w.whole.boxSize.z > 2.9f && w.whole.boxSize.x < 1e-5f;
    }
    EXPECT_EQ(alongX, 1);
    EXPECT_EQ(alongZ, 1);
  }
  // Merging the walls of two detection runs: walls 0.1 m thick whose boxes overlap, at a corner (two
  // walls) or along one wall (the same wall seen twice).
  struct Case {
    const char* what;
    ObjectBox first, second;
    size_t merged;
  };
  const Case cases[] = {
      {"corner", {f3(0, 0, 0), f3(3, 2.5f, 0.1f)}, {f3(0, 0, 0), f3(0.1f, 2.5f, 3)}, 2},
      {"one wall", {f3(0, 0, 0), f3(2, 2.5f, 0.1f)}, {f3(1.5f, 0, 0), f3(3.5f, 2.5f, 0.1f)}, 1},
  };
  for (const Case& c : cases) {
    IndoorObjSegmentation d(0);
    d.SetLabelParams(12, ObjectLabelParams{3, 14400.0f});
    d.SetAccumulateObjects(true);
    for (const ObjectBox& b : {c.first, c.second}) {
      LabeledMesh m;
      m.Box(b.min, b.max, 12, 0.1f);
      detect(d, m, Bit(12));
    }
    SementicObjectExtractor* e = d.Extractor(12);
    ASSERT_EQ(e->m_accumulated.size(), 2u) << c.what;
    ASSERT_TRUE(e->MergeAccumulatedObjects());
    EXPECT_EQ(e->m_accumulated.size(), c.merged) << c.what;
    EXPECT_EQ(e->m_storedPositions.size(), c.merged) << c.what;
    EXPECT_EQ(e->GetBoundingBoxes().size(), c.merged) << c.what;
  }
}
