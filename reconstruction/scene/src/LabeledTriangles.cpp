#include "LabeledTriangles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

#include <opencv2/core.hpp>

#include "SceneVectorMath.h"

namespace {

constexpr float kFloatMax = 3.4028235e38f;

}  // namespace

TriangleGroup TriangleGroup::FreshPart()
{
  TriangleGroup g;
  g.nearestTriangle = -1;
  g.boxMin = make_float3(kFloatMax, kFloatMax, kFloatMax);
  g.boxMax = make_float3(-kFloatMax, -kFloatMax, -kFloatMax);
  return g;
}

float3 TriangleNormal(float3 p0, float3 p1, float3 p2)
{
  const float3 a = normalize(p1 - p0);
  const float3 b = normalize(p0 - p2);
  const float3 c = normalize(p2 - p1);
  if (std::fabs(dot(a, b)) < 0.9f) return normalize(cross(p1 - p0, p2 - p0));
  if (std::fabs(dot(a, c)) < 0.9f) return normalize(cross(p2 - p1, p0 - p1));
  if (std::fabs(dot(b, c)) < 0.9f) return normalize(cross(p0 - p2, p1 - p2));
  // A sliver with every angle near 0 or 180 degrees: the cross product at the first corner still has
  // the mesh's orientation; a triangle without area gets a normal that is not a number, which no
  // classifier threshold accepts.
  return normalize(cross(p1 - p0, p2 - p0));
}

// A unit normal's y may round to a hair above 1 (or below -1), where acos has no value: a level floor
// triangle would then match no threshold. The cosine is held to [-1, 1]; a normal that is no number
// (a triangle without area) stays so.
float TiltDegrees(float3 normal)
{
  float c = dot(normal, make_float3(0.0f, 1.0f, 0.0f));
  if (c > 1.0f) c = 1.0f;
  if (c < -1.0f) c = -1.0f;
  return std::acos(c) * 180.0f / 3.14159f;
}

int BuildLabeledTriangles(const LabeledVertex* vertices, int numVertices, const uint32_t* indices,
                          int numIndices, std::vector<LabeledTriangle>& records)
{
  records.clear();
  if (!vertices || !indices || numVertices <= 0 || numIndices < 3) return 0;
  const int numTriangles = numIndices / 3;
  records.reserve(static_cast<size_t>(numTriangles) + numTriangles / 8);
  int skipped = 0;
  for (int i = 0; i < numTriangles; ++i) {
    const uint32_t k[3] = {indices[3 * i], indices[3 * i + 1], indices[3 * i + 2]};
    if (k[0] >= static_cast<uint32_t>(numVertices) || k[1] >= static_cast<uint32_t>(numVertices) ||
        k[2] >= static_cast<uint32_t>(numVertices)) {
      ++skipped;
      continue;
    }
    const float3 p0 = vertices[k[0]].position, p1 = vertices[k[1]].position, p2 = vertices[k[2]].position;
    const uint8_t l[3] = {VertexLabel(vertices[k[0]]), VertexLabel(vertices[k[1]]),
                          VertexLabel(vertices[k[2]])};
    LabeledTriangle t;
    std::memcpy(t.vertices, k, sizeof(k));
    t.centroid = ((p0 + p1) + p2) * (1.0f / 3.0f);
    t.normal = TriangleNormal(p0, p1, p2);
    t.tiltDeg = TiltDegrees(t.normal);
    for (int c = 0; c < 3; ++c) {
      if ((c >= 1 && l[c] == l[0]) || (c == 2 && l[2] == l[1])) continue;
      t.label = l[c];
      t.index = static_cast<uint32_t>(records.size());
      records.push_back(t);
    }
  }
  return skipped;
}

void ComponentSplitter::Reset(int numVertices)
{
  m_vertexOwner.assign(static_cast<size_t>(std::max(numVertices, 0)), -1);
  m_touched.clear();
  m_sharedAs.clear();
}

void ComponentSplitter::JoinEqualPositions(const LabeledVertex* vertices)
{
  const size_t n = m_vertexOwner.size();
  m_sharedAs.resize(n);
  for (size_t v = 0; v < n; ++v) m_sharedAs[v] = static_cast<uint32_t>(v);
  if (!vertices || n < 3) return;
  // Vertices 1.. in the order of their positions (then of their numbers): each run of one position
  // takes its first vertex.
  auto key = [&](uint32_t v) {
    const float3 p = vertices[v].position;
    return std::make_tuple(p.x + 0.0f, p.y + 0.0f, p.z + 0.0f);  // + 0.0f: -0.0 becomes 0.0
  };
  std::vector<uint32_t> order;
  order.reserve(n - 1);
  for (uint32_t v = 1; v < n; ++v) {
    const float3 p = vertices[v].position;
    if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) continue;
    order.push_back(v);
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const auto ka = key(a), kb = key(b);
    return ka < kb || (ka == kb && a < b);
  });
  for (size_t i = 1; i < order.size(); ++i)
    if (key(order[i]) == key(order[i - 1])) m_sharedAs[order[i]] = m_sharedAs[order[i - 1]];
}

uint32_t ComponentSplitter::find(uint32_t i)
{
  while (m_parent[i] != i) {
    m_parent[i] = m_parent[m_parent[i]];
    i = m_parent[i];
  }
  return i;
}

void ComponentSplitter::Split(LabeledTriangle** records, size_t first, size_t last,
                              std::vector<TriangleGroup>& out)
{
  if (!records || last <= first) return;
  const size_t n = last - first + 1;
  m_parent.resize(n);
  for (size_t i = 0; i < n; ++i) m_parent[i] = static_cast<uint32_t>(i);
  // Union of records through their shared vertices; the root is always the earlier record, so a
  // group's root is its first record in the run.
  for (size_t i = 0; i < n; ++i) {
    const LabeledTriangle& r = *records[first + i];
    for (uint32_t corner : r.vertices) {
      const uint32_t v = shared(corner);
      int32_t& owner = m_vertexOwner[v];
      if (owner < 0) {
        owner = static_cast<int32_t>(i);
        m_touched.push_back(v);
        continue;
      }
      const uint32_t a = find(static_cast<uint32_t>(owner)), b = find(static_cast<uint32_t>(i));
      if (a != b) m_parent[std::max(a, b)] = std::min(a, b);
    }
  }
  for (uint32_t v : m_touched) m_vertexOwner[v] = -1;
  m_touched.clear();

  // Group numbers in order of the groups' first records.
  m_groupOf.assign(n, std::numeric_limits<uint32_t>::max());
  uint32_t groups = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t root = find(static_cast<uint32_t>(i));
    if (m_groupOf[root] == std::numeric_limits<uint32_t>::max()) m_groupOf[root] = groups++;
    records[first + i]->component = m_groupOf[root];
  }
  std::stable_sort(
      records + first, records + last + 1,
      [](const LabeledTriangle* a, const LabeledTriangle* b) { return a->component < b->component; });

  const size_t base = out.size();
  out.resize(base + groups);
  for (size_t i = first; i <= last; ++i) {
    const LabeledTriangle& r = *records[i];
    TriangleGroup& g = out[base + r.component];
    g.triangles.push_back(r.index);
    g.normals.push_back(r.normal);
    g.meanCentroid = g.meanCentroid + r.centroid;
  }
  for (size_t g = base; g < out.size(); ++g)
    out[g].meanCentroid = out[g].meanCentroid * (1.0f / static_cast<float>(out[g].triangles.size()));
}

bool ComputeGroupBox(TriangleGroup& group, const std::vector<LabeledTriangle>& records,
                     const LabeledVertex* vertices)
{
  float3 lo = make_float3(kFloatMax, kFloatMax, kFloatMax);
  float3 hi = make_float3(-kFloatMax, -kFloatMax, -kFloatMax);
  for (uint32_t m : group.triangles) {
    const LabeledTriangle& t = records[m];
    if (t.vertices[0] == 0 || t.vertices[1] == 0 || t.vertices[2] == 0) continue;
    for (uint32_t v : t.vertices) {
      lo = fmin3(lo, vertices[v].position);
      hi = fmax3(hi, vertices[v].position);
    }
  }
  if (lo.x == kFloatMax || lo.y == kFloatMax || lo.z == kFloatMax || hi.x == -kFloatMax ||
      hi.y == -kFloatMax || hi.z == -kFloatMax)
    return false;
  group.boxMin = lo;
  group.boxMax = hi;
  group.boxCenter = (lo + hi) * 0.5f;
  const float3 d = hi - lo;
  group.boxSize = make_float3(std::fabs(d.x), std::fabs(d.y), std::fabs(d.z));
  return true;
}

void FindNearestTriangle(TriangleGroup& group, std::vector<LabeledTriangle>& records)
{
  if (group.triangles.empty()) return;
  for (uint32_t m : group.triangles) records[m].sortKey = length(records[m].centroid - group.meanCentroid);
  // Only the first after sorting is used: the minimum, the earliest member among equals.
  const auto best =
      std::min_element(group.triangles.begin(), group.triangles.end(),
                       [&](uint32_t a, uint32_t b) { return records[a].sortKey < records[b].sortKey; });
  group.nearestTriangle = static_cast<int32_t>(records[*best].index);
  group.nearestNormal = records[*best].normal;
}

void EstimateDominantNormal(TriangleGroup& group, const std::vector<LabeledTriangle>& records)
{
  if (group.triangles.empty()) return;
  std::mt19937 random(static_cast<uint32_t>(group.triangles.size()) * 2654435761u + 97u);
  std::uniform_int_distribution<size_t> pick(0, group.triangles.size() - 1);
  cv::Mat samples(0, 3, CV_32F);
  samples.reserve(50);
  for (int i = 0; i < 50; ++i) {
    const uint32_t member = group.triangles[pick(random)];
    if (member >= records.size()) continue;
    const float3 n = records[member].normal;
    if (std::isnan(n.x) || std::isnan(n.y) || std::isnan(n.z)) continue;
    const float row[3] = {n.x, n.y, n.z};
    samples.push_back(cv::Mat(1, 3, CV_32F, const_cast<float*>(row)));
  }
  if (samples.rows == 0) return;
  if (samples.rows == 1) {
    group.dominantNormal =
        normalize(make_float3(samples.at<float>(0, 0), samples.at<float>(0, 1), samples.at<float>(0, 2)));
    return;
  }
  cv::Mat labels, centers;
  // k-means++ seeding draws from OpenCV's per-thread generator: it is seeded for this call and put back
  // afterwards, so that the caller's own use of it is not disturbed.
  cv::RNG saved = cv::theRNG();
  cv::theRNG() = cv::RNG(0x5eed);
  cv::kmeans(samples, 2, labels, cv::TermCriteria(cv::TermCriteria::COUNT, 50, 0.0), 20,
             cv::KMEANS_PP_CENTERS, centers);
  cv::theRNG() = saved;
  const int ones = cv::countNonZero(labels);
  const int chosen = (samples.rows - ones) > ones ? 0 : 1;
  group.dominantNormal = normalize(
      make_float3(centers.at<float>(chosen, 0), centers.at<float>(chosen, 1), centers.at<float>(chosen, 2)));
}
