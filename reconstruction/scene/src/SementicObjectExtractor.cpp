/*
 * Turns groups of labelled mesh triangles into measured objects such as chairs, tables and walls.
 * ExtractObjects sorts each selected group's triangles by the class from Classify, keeps the
 * largest class 1 component as the object's part and the group as its whole. Objects can be
 * accumulated over calls; MergeAccumulatedObjects joins overlapping ones and stores their
 * positions, which ExtractObjects needs when matchAccumulated is set. That matching also fits the
 * grid positions used by colouring and export. The subclasses supply height and tilt limits and
 * grid layouts, and walls first split groups that face two directions.
 */
#include "SementicObjectExtractor.h"

#include <algorithm>
#include <cmath>

#include "IndoorObjSegmentation.h"
#include "SceneObjectFiles.h"
#include "SceneVectorMath.h"

namespace {

float distance(float3 a, float3 b) { return length(a - b); }

// The grid fit and the triangle export both leave out records that use vertex index 0.
bool touchesVertexZero(const LabeledTriangle& t)
{
  return t.vertices[0] == 0 || t.vertices[1] == 0 || t.vertices[2] == 0;
}

// The two largest of three extents, largest first.
void twoLargest(float3 size, float& e0, float& e1)
{
  float e[3] = {size.x, size.y, size.z};
  std::sort(e, e + 3, [](float a, float b) { return a > b; });
  e0 = e[0];
  e1 = e[1];
}

// Copies the triangles and measurements only, so the nearest-triangle and grid fields of the
// target keep their values.
void copyMeasuredPiece(TriangleGroup& into, const TriangleGroup& piece)
{
  into.triangles = piece.triangles;
  into.boxMin = piece.boxMin;
  into.boxMax = piece.boxMax;
  into.boxCenter = piece.boxCenter;
  into.boxSize = piece.boxSize;
  into.meanCentroid = piece.meanCentroid;
}

}  // namespace

SementicObjectExtractor::SementicObjectExtractor(int label, const char* className,
                                                 IndoorObjSegmentation* owner,
                                                 const ClassConstants& constants)
    : m_label(label), m_className(className), m_owner(owner), m_constants(constants)
{
}

// Expects the records sorted by partClass, so that a class forms one run. Both indices name
// records of the run, last included. No match gives 0 and 0, and a run of one record also gives
// equal indices; callers treat both as nothing to split.
void SementicObjectExtractor::locateRun(const std::vector<LabeledTriangle*>& sorted, int partClass,
                                        size_t& first, size_t& last)
{
  first = 0;
  last = 0;
  bool found = false;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i]->partClass != partClass) continue;
    if (!found) first = i;
    found = true;
    last = i;
  }
}

bool SementicObjectExtractor::largestPiece(std::vector<LabeledTriangle*>& sorted, size_t first, size_t last,
                                           TriangleGroup& into, bool requireBox)
{
  m_components.clear();
  m_owner->SplitIntoComponents(sorted.data(), first, last, m_components);
  if (m_components.empty()) return false;
  // The stable sort lets the earlier component win when two have the same number of triangles.
  std::stable_sort(
      m_components.begin(), m_components.end(),
      [](const TriangleGroup& a, const TriangleGroup& b) { return a.triangles.size() > b.triangles.size(); });
  TriangleGroup& piece = m_components.front();
  const bool boxed = ComputeGroupBox(piece, m_owner->Triangles(), m_owner->Vertices());
  if (requireBox && !boxed) return false;
  if (requireBox) {
    float e0, e1;
    twoLargest(piece.boxSize, e0, e1);
    // The two largest extents are used so that the test works for a flat piece in any orientation.
    // Extents of 0.5 and 0.4 give 50 * 40 = 2000, which must exceed minAreaCm2. The negated
    // comparison also rejects a result that is not a number.
    if (!((e0 * 100.0f) * (e1 * 100.0f) > m_params.minAreaCm2)) return false;
  }
  copyMeasuredPiece(into, piece);
  return true;
}

// Fills part, whole and possibly back from object.source, which must be set beforehand. False
// means that no usable class 1 piece was found; a missing back rest does not fail the object.
bool SementicObjectExtractor::buildObject(DetectedObject& object)
{
  std::vector<LabeledTriangle>& records = m_owner->Triangles();
  m_sorted.clear();
  for (uint32_t m : object.source->triangles) {
    LabeledTriangle& t = records[m];
    // The class is written into the owner's shared record, so it holds only until another
    // classification overwrites it. m_sorted keeps pointers into that vector, which must not be
    // resized while they are in use.
    t.partClass = Classify(t);
    m_sorted.push_back(&t);
  }
  // Brings equal classes together, as locateRun needs, and keeps the group's order within each
  // class.
  std::stable_sort(m_sorted.begin(), m_sorted.end(), [](const LabeledTriangle* a, const LabeledTriangle* b) {
    return a->partClass < b->partClass;
  });
  size_t first, last, backFirst = 0, backLast = 0;
  locateRun(m_sorted, 1, first, last);
  if (HasBackRest()) locateRun(m_sorted, 2, backFirst, backLast);
  m_components.clear();
  if (first == last) return false;
  if (!largestPiece(m_sorted, first, last, object.part, true)) return false;
  // A copy, so that merging can later grow the whole box without changing the selected group.
  object.whole = *object.source;
  if (HasBackRest() && backFirst != backLast) largestPiece(m_sorted, backFirst, backLast, object.back, false);
  return true;
}

// Builds, measures and limits the objects, then matches them against stored positions if asked.
// The result is false only when matching has no object or no stored position to work with; in that
// case nothing is accumulated and no grid is fitted, but m_objects keeps what was built.
bool SementicObjectExtractor::ExtractObjects(bool accumulate, bool matchAccumulated)
{
  std::vector<LabeledTriangle>& records = m_owner->Triangles();
  m_objectCount = 0;
  m_objects.assign(m_selectedGroups.size(), DetectedObject());
  std::vector<DetectedObject> built;
  for (size_t i = 0; i < m_objects.size(); ++i) {
    DetectedObject& o = m_objects[i];
    o.source = m_selectedGroups[i];
    if (!buildObject(o)) continue;
    ++m_objectCount;
    FindNearestTriangle(o.part, records);
    if (HasBackRest())
      FindNearestTriangle(o.back, records);
    else if (matchAccumulated)
      EstimateDominantNormal(o.part, records);
    built.push_back(std::move(o));
  }
  // Objects follow the order of m_selectedGroups, so the limit cuts those from the last groups. A
  // negative maxObjectNum counts as 0.
  if (built.size() > static_cast<size_t>(std::max(m_params.maxObjectNum, 0)))
    built.resize(static_cast<size_t>(std::max(m_params.maxObjectNum, 0)));
  m_objects = std::move(built);
  m_objectCount = static_cast<int>(m_objects.size());

  if (matchAccumulated) {
    if (m_objects.empty() || m_storedPositions.empty()) return false;
    float best = 1000.0f;
    size_t bestObject = 0, bestPosition = 0;
    bool found = false;
    for (size_t i = 0; i < m_objects.size(); ++i)
      for (size_t j = 0; j < m_storedPositions.size(); ++j) {
        const float d = distance(m_storedPositions[j], m_objects[i].part.meanCentroid);
        // Searches all pairs of object and stored position for the closest one; a distance of 1000
        // or more is no match and leaves all objects in place.
        if (d < best) {
          best = d;
          bestObject = i;
          bestPosition = j;
          found = true;
        }
      }
    if (found) {
      // The matched position is used up, so the next matching call pairs with a different one, and
      // the call fails once none are left.
      m_storedPositions.erase(m_storedPositions.begin() + static_cast<std::ptrdiff_t>(bestPosition));
      DetectedObject kept = std::move(m_objects[bestObject]);
      m_objects.clear();
      m_objects.push_back(std::move(kept));
    }
    // Drops objects whose centroid is within 0.3 of an accumulated one. The list may become empty
    // here and the method still returns true.
    m_objects.erase(std::remove_if(m_objects.begin(), m_objects.end(),
                                   [&](const DetectedObject& o) {
                                     for (const DetectedObject& a : m_accumulated)
                                       if (distance(o.part.meanCentroid, a.part.meanCentroid) < 0.3f)
                                         return true;
                                     return false;
                                   }),
                    m_objects.end());
    m_objectCount = static_cast<int>(m_objects.size());
    // Fitted after the selection, so grid work is spent only on the objects that remain.
    FitObjectGrid(m_constants.gridStep, m_constants.gridStep);
  }
  // Done last, so the distance check above compares against earlier calls and not against this
  // call's own objects.
  if (accumulate) m_accumulated.insert(m_accumulated.end(), m_objects.begin(), m_objects.end());
  return true;
}

void SementicObjectExtractor::mergeBox(TriangleGroup& into, const TriangleGroup& other) const
{
  float3 lo = fmin3(into.boxMin, other.boxMin);
  float3 hi = fmax3(into.boxMax, other.boxMax);
  // Horizontally the box always grows to the union. With this flag the height shrinks to the
  // shared range: 0 to 2 and 0.5 to 2.5 give 0.5 to 2, where the union would give 0 to 2.5.
  if (m_constants.mergeIntersectsHeight) {
    lo.y = std::max(into.boxMin.y, other.boxMin.y);
    hi.y = std::min(into.boxMax.y, other.boxMax.y);
  }
  into.boxMin = lo;
  into.boxMax = hi;
  into.boxCenter = (lo + hi) * 0.5f;
  into.boxSize = hi - lo;
}

// Works in two passes: first overlapping boxes that SameObject accepts are joined into the
// earliest object, then objects with close part centroids are thinned out. A joined object lends
// only its box; the triangles and part stay those of the first.
bool SementicObjectExtractor::MergeAccumulatedObjects()
{
  if (m_accumulated.empty()) return false;
  std::vector<DetectedObject> merged;
  std::vector<DetectedObject> remaining = std::move(m_accumulated);
  while (!remaining.empty()) {
    // A copy holding the original box. Overlap is tested against it and not against the grown one,
    // so an object that touches only an already joined neighbour stays separate.
    const DetectedObject p = remaining.front();
    merged.push_back(p);
    DetectedObject& copy = merged.back();
    std::vector<DetectedObject> kept;
    for (size_t i = 1; i < remaining.size(); ++i) {
      const TriangleGroup& q = remaining[i].whole;
      const TriangleGroup& pw = p.whole;
      const bool overlap = q.boxMax.x > pw.boxMin.x && pw.boxMax.x > q.boxMin.x && q.boxMax.y > pw.boxMin.y &&
                           pw.boxMax.y > q.boxMin.y && q.boxMax.z > pw.boxMin.z && pw.boxMax.z > q.boxMin.z;
      if (overlap && SameObject(p, remaining[i]))
        mergeBox(copy.whole, q);
      else
        kept.push_back(std::move(remaining[i]));
    }
    remaining = std::move(kept);
  }
  // Replaces the positions left from an earlier merge. They are taken before the thinning below,
  // so there can be more of them than accumulated objects.
  m_storedPositions.clear();
  for (const DetectedObject& o : merged) m_storedPositions.push_back(o.part.meanCentroid);
  m_accumulated = std::move(merged);
  for (size_t i = 0; i < m_accumulated.size(); ++i) {
    const float3 c = m_accumulated[i].part.meanCentroid;
    m_accumulated.erase(
        std::remove_if(m_accumulated.begin() + static_cast<std::ptrdiff_t>(i) + 1, m_accumulated.end(),
                       [&](const DetectedObject& o) {
                         // Only later entries are removed, so of two close objects the earlier one
                         // stays.
                         return distance(o.part.meanCentroid, c) < m_constants.mergeDistance;
                       }),
        m_accumulated.end());
  }
  return true;
}

void SementicObjectExtractor::ColorizeObjects()
{
  LabeledVertex* vertices = m_owner->MutableVertices();
  const std::vector<LabeledTriangle>& records = m_owner->Triangles();
  if (!vertices) return;
  auto paint = [&](uint32_t record, uint32_t color) {
    if (record >= records.size()) return;
    // Colours belong to vertices, so neighbouring triangles that share one are tinted too, and
    // later paint covers earlier. The markers are therefore painted after the part and the back.
    for (uint32_t v : records[record].vertices) vertices[v].color = color;
  };
  for (const DetectedObject& o : m_objects) {
    for (uint32_t m : o.part.triangles) paint(m, m_constants.partColor);
    if (HasBackRest())
      for (uint32_t m : o.back.triangles) paint(m, 0xff9bfffau);
    // The nearest triangle marks the position only while there are no grid hits; otherwise the
    // hits are marked instead.
    if (o.part.nearestTriangle >= 0 && o.part.gridHits.empty())
      paint(static_cast<uint32_t>(o.part.nearestTriangle), m_constants.nearestColor);
    else
      for (const GridHit& h : o.part.gridHits) paint(h.triangle, m_constants.gridColor);
    if (HasBackRest() && o.back.nearestTriangle >= 0)
      paint(static_cast<uint32_t>(o.back.nearestTriangle), 0xff466500u);
  }
}

bool SementicObjectExtractor::ExportAttributes(std::string basePath, int id, bool flipZ)
{
  // Export needs exactly one object, which a successful match in ExtractObjects provides, and a
  // nearest triangle for its part.
  if (m_objects.size() != 1 || m_objects[0].part.nearestTriangle < 0) return false;
  const DetectedObject& o = m_objects[0];
  sceneobjects::ObjectAttributes a;
  a.tag = m_className;
  a.id = static_cast<unsigned int>(id);
  // Without fitted grid points the part's centroid serves as the single position.
  if (o.part.gridPoints.empty())
    a.positions.push_back(o.part.meanCentroid);
  else
    a.positions = o.part.gridPoints;
  a.forward = Forward(o);
  const TriangleGroup& box = outputGroup(o);
  a.boxMin = box.boxMin;
  a.boxMax = box.boxMax;
  return sceneobjects::WriteObjectAttributes(basePath, a, flipZ);
}

std::vector<ObjectBox> SementicObjectExtractor::GetBoundingBoxes()
{
  // Sorts the accumulated objects themselves by box diagonal, smallest first. This also changes
  // which object comes first in a later merge or trim.
  std::stable_sort(m_accumulated.begin(), m_accumulated.end(),
                   [](const DetectedObject& a, const DetectedObject& b) {
                     return length(a.whole.boxMax - a.whole.boxMin) < length(b.whole.boxMax - b.whole.boxMin);
                   });
  std::vector<ObjectBox> boxes;
  for (const DetectedObject& o : m_accumulated) boxes.push_back(ObjectBox{o.whole.boxMin, o.whole.boxMax});
  return boxes;
}

// Writes whole objects only. Each one is counted first, checked against the capacities and then
// copied, so 10 triangles need 30 free indices and, if normals are wanted, 10 free normals. On the
// first object that does not fit it stops and returns false, with the earlier objects still valid
// and counted.
bool SementicObjectExtractor::GetObjectTriangles(int* objectCount, const ObjectMeshBuffers& buffers)
{
  const std::vector<LabeledTriangle>& records = m_owner->Triangles();
  size_t indexTotal = 0, normalTotal = 0;
  int written = 0;
  bool complete = true;
  for (const DetectedObject& o : m_objects) {
    const TriangleGroup& g = outputGroup(o);
    size_t triangles = 0;
    for (uint32_t m : g.triangles)
      if (m < records.size() && records[m].label == m_label && !touchesVertexZero(records[m])) ++triangles;
    const bool fits = static_cast<size_t>(written) < buffers.indexCountCapacity && buffers.indexCounts &&
                      (triangles == 0 || buffers.indices) &&
                      indexTotal + 3 * triangles <= buffers.indexCapacity &&
                      (!buffers.normals || normalTotal + triangles <= buffers.normalCapacity);
    if (!fits) {
      complete = false;
      break;
    }
    for (uint32_t m : g.triangles) {
      // This filter must stay the same as in the counting loop, or the capacity check and the
      // index count would not match what is written.
      if (m >= records.size() || records[m].label != m_label || touchesVertexZero(records[m])) continue;
      for (uint32_t v : records[m].vertices) buffers.indices[indexTotal++] = v;
      if (buffers.normals) buffers.normals[normalTotal++] = records[m].normal;
    }
    buffers.indexCounts[written++] = static_cast<uint32_t>(3 * triangles);
  }
  if (objectCount) *objectCount = written;
  return complete;
}

void SementicObjectExtractor::TrimAccumulated()
{
  std::vector<DetectedObject> kept;
  for (DetectedObject& o : m_accumulated) {
    if (!kept.empty()) {
      const float3 d = o.part.meanCentroid - kept.back().part.meanCentroid;
      // Compares the squared distance, so the limit is about 0.55, and looks only at the last kept
      // object. Which ones are dropped therefore depends on the order of m_accumulated.
      if (dot(d, d) < 0.3f) continue;
    }
    kept.push_back(std::move(o));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const DetectedObject& a, const DetectedObject& b) {
    return a.part.triangles.size() > b.part.triangles.size();
  });
  // Taken before the limit below, so the count can be larger than the number of objects kept.
  m_objectCount = static_cast<int>(kept.size());
  if (kept.size() > static_cast<size_t>(std::max(m_params.maxObjectNum, 0)))
    kept.resize(static_cast<size_t>(std::max(m_params.maxObjectNum, 0)));
  m_accumulated = std::move(kept);
}

// Gives the centres of the steps that end strictly before hi. From 0 to 1 with step 0.4 the result
// is 0.2 and 0.6, as the third step would end at 1.2. A step equal to the whole extent gives
// nothing, while 0.99 of it gives exactly one point, which the grid layouts rely on.
void SementicObjectExtractor::AxisSteps(float lo, float hi, float step, std::vector<float>& out)
{
  out.clear();
  // A step that is no positive number would never leave the box.
  if (!(step > 0.0f) || !std::isfinite(step) || !std::isfinite(lo) || !std::isfinite(hi)) return;
  for (int k = 1; lo + static_cast<float>(k) * step < hi; ++k)
    out.push_back(lo + static_cast<float>(k) * step - step * 0.5f);
}

void SementicObjectExtractor::HorizontalRaster(const TriangleGroup& box, float y, float stepX, float stepZ,
                                               std::vector<float3>& out)
{
  std::vector<float> xs, zs;
  AxisSteps(box.boxMin.x, box.boxMax.x, stepX, xs);
  AxisSteps(box.boxMin.z, box.boxMax.z, stepZ, zs);
  // Points are appended to out; if either axis has no steps, none are added.
  for (float x : xs)
    for (float z : zs) out.push_back(make_float3(x, y, z));
}

// Moves each candidate onto the mesh: it takes the part triangle whose first vertex is nearest and
// records that vertex as a position. If every candidate is too far away, both grid lists end up
// empty and export falls back to the centroid.
void SementicObjectExtractor::FitObjectGrid(float stepA, float stepB)
{
  const std::vector<LabeledTriangle>& records = m_owner->Triangles();
  const LabeledVertex* vertices = m_owner->Vertices();
  std::vector<float3> candidates;
  for (DetectedObject& o : m_objects) {
    candidates.clear();
    GridCandidates(o, stepA, stepB, candidates);
    // An object without candidates keeps its single position; the objects after it are still fitted.
    if (candidates.empty()) continue;
    std::vector<GridHit> hits;
    for (const float3& c : candidates) {
      // The start distance also limits the search. It must be larger than gridKeepDistance,
      // otherwise a candidate that found nothing would be kept as a hit on triangle 0.
      GridHit best{0, m_constants.gridStartDistance};
      for (uint32_t m : o.part.triangles) {
        if (m >= records.size() || touchesVertexZero(records[m])) continue;
        const float d = distance(vertices[records[m].vertices[0]].position, c);
        if (d < best.distance) best = GridHit{m, d};
      }
      if (best.distance > m_constants.gridKeepDistance) continue;
      bool repeated = false;
      // Several candidates can land on one triangle; it is recorded once, with the distance of the
      // first.
      for (const GridHit& h : hits) repeated = repeated || h.triangle == best.triangle;
      if (!repeated) hits.push_back(best);
    }
    o.part.gridHits = hits;
    o.part.gridPoints.clear();
    for (const GridHit& h : hits)
      o.part.gridPoints.push_back(vertices[records[h.triangle].vertices[0]].position);
  }
}

void SementicObjectExtractor::MidHeightLayer(const TriangleGroup& box, float stepA, float stepB,
                                             std::vector<float3>& out)
{
  // A box no higher than either step gets no candidates, so its object keeps the single position.
  if (!(box.boxSize.y > stepA && box.boxSize.y > stepB)) return;
  // The factor 0.495 is the centre of a single step of 0.99 times the height, just below the
  // middle: a box from 0 to 2 gives 0.99.
  HorizontalRaster(box, box.boxMin.y + 0.495f * box.boxSize.y, stepA, stepB, out);
}

// ---- The six classes ------------------------------------------------------------------------------
// Classifiers compare strictly: y is the record's centroid height, tilt its angle from +y.

namespace {

constexpr uint32_t kWhite = 0xffffffffu;
constexpr uint32_t kMagenta = 0xffff00ffu;

}  // namespace

ChairExtractor::ChairExtractor(IndoorObjSegmentation* owner)
    : SementicObjectExtractor(4, "Chair", owner,
                              {0.7f, 0.8f, 0.16f, 0.3f, 0xff0000ffu, kWhite, kWhite, false, false})
{
}

// The first matching rule wins. Height 0.45 with tilt 10 is 1, and height 0.9 with tilt 90 is 2. A
// tilt of exactly 43 fits neither rule and gives 3, as does a level surface at 0.9.
int ChairExtractor::Classify(const LabeledTriangle& t) const
{
  const float y = t.centroid.y, tilt = t.tiltDeg;
  if (y < 0.1f) return 0;
  if (y > 0.3f && y < 0.8f && tilt < 43.0f) return 1;       // seat
  if (y > 0.3f && tilt > 43.0f && tilt < 110.0f) return 2;  // back rest
  return 3;
}

void ChairExtractor::GridCandidates(const DetectedObject& o, float stepA, float,
                                    std::vector<float3>& out) const
{
  const TriangleGroup& w = o.whole;
  // A seat box narrower than 0.7 on either side gets no candidates and keeps its single position.
  if (!(w.boxSize.x >= 0.7f && w.boxSize.z >= 0.7f)) return;
  float s = stepA;
  if (stepA > w.boxSize.z) s = 0.99f * w.boxSize.z;
  // Just under the shorter side, so AxisSteps yields one row across it. A box of 2 by 0.8 with
  // step 0.7 gets two positions, 0.35 and 1.05 along the long side, both 0.396 across.
  const float c = 0.99f * std::min(w.boxSize.x, w.boxSize.z);
  // Along the longer horizontal side one seat position per step, across the shorter side one row.
  if (w.boxSize.z > w.boxSize.x)
    HorizontalRaster(w, o.part.meanCentroid.y, c, s, out);
  else
    HorizontalRaster(w, o.part.meanCentroid.y, s, c, out);
}

float3 ChairExtractor::Forward(const DetectedObject& o) const
{
  // The height component is dropped to keep the direction horizontal, and the result is not
  // normalised. It comes from the back rest, which buildObject fills only when the class 2 run has
  // more than one record.
  return make_float3(o.back.nearestNormal.x, 0.0f, o.back.nearestNormal.z);
}

BedExtractor::BedExtractor(IndoorObjSegmentation* owner)
    : SementicObjectExtractor(1, "Bed", owner,
                              {0.4f, 20.0f, 0.18f, 0.3f, 0xff8bff8eu, kWhite, kMagenta, false, false})
{
}

int BedExtractor::Classify(const LabeledTriangle& t) const
{
  // Class 2 collects everything else; buildObject looks at it only when HasBackRest() is true.
  return (t.centroid.y > 0.2f && t.centroid.y < 1.0f && t.tiltDeg < 60.0f) ? 1 : 2;
}

void BedExtractor::GridCandidates(const DetectedObject& o, float stepA, float stepB,
                                  std::vector<float3>& out) const
{
  HorizontalRaster(o.whole, o.part.meanCentroid.y, stepA, stepB, out);
}

CeilingExtractor::CeilingExtractor(IndoorObjSegmentation* owner)
    : SementicObjectExtractor(3, "Ceiling", owner,
                              {0.4f, 20.0f, 0.16f, 0.8f, 0xff000000u, kWhite, kWhite, false, false})
{
}

int CeilingExtractor::Classify(const LabeledTriangle& t) const
{
  // Only lower heights are rejected, so exactly 2.5 goes on to the tilt test, and there is no
  // upper limit.
  if (t.centroid.y < 2.5f) return 0;
  return t.tiltDeg < 80.0f ? 1 : 2;
}

void CeilingExtractor::GridCandidates(const DetectedObject& o, float stepA, float stepB,
                                      std::vector<float3>& out) const
{
  MidHeightLayer(o.whole, stepA, stepB, out);
}

FloorExtractor::FloorExtractor(IndoorObjSegmentation* owner)
    : SementicObjectExtractor(5, "Floor", owner,
                              {0.4f, 20.0f, 0.16f, 0.8f, 0xfffee071u, kMagenta, kMagenta, true, true})
{
}

int FloorExtractor::Classify(const LabeledTriangle& t) const
{
  // The height band reaches below zero, so a floor that lies slightly under the origin plane still
  // counts.
  return (t.centroid.y > -0.3f && t.centroid.y < 0.3f && t.tiltDeg < 50.0f) ? 1 : 0;
}

void FloorExtractor::GridCandidates(const DetectedObject& o, float stepA, float stepB,
                                    std::vector<float3>& out) const
{
  HorizontalRaster(o.whole, o.part.meanCentroid.y, stepA, stepB, out);
}

TableExtractor::TableExtractor(IndoorObjSegmentation* owner)
    : SementicObjectExtractor(10, "Table", owner,
                              {0.4f, 20.0f, 0.16f, 0.3f, 0xffff7fd6u, kWhite, kWhite, true, true})
{
}

int TableExtractor::Classify(const LabeledTriangle& t) const
{
  // A level surface at 0.75 is class 1, while the same surface at 1.2 becomes 2 and stays out of
  // the part.
  if (t.tiltDeg < 60.0f && t.centroid.y > 0.2f && t.centroid.y < 0.8f) return 1;
  if (t.tiltDeg < 60.0f) return 2;
  return 0;
}

void TableExtractor::GridCandidates(const DetectedObject& o, float stepA, float stepB,
                                    std::vector<float3>& out) const
{
  MidHeightLayer(o.whole, stepA, stepB, out);
}

WallExtractor::WallExtractor(IndoorObjSegmentation* owner)
    : SementicObjectExtractor(12, "Wall", owner,
                              {0.26f, 20.0f, 0.16f, 0.5f, 0xff01adffu, kWhite, 0xff21ff00u, true, false})
{
}

int WallExtractor::Classify(const LabeledTriangle& t) const
{
  // These limits must match isUpright: ExtractObjects builds pieces with that test, and
  // buildObject then classifies their triangles again with this one.
  return (t.tiltDeg > 45.0f && t.tiltDeg < 135.0f) ? 1 : 0;
}

namespace {

constexpr double kQuarterTurn = 1.5707963267948966;

bool isUpright(const LabeledTriangle& t) { return t.tiltDeg > 45.0f && t.tiltDeg < 135.0f; }

// The angle of the normal in the horizontal plane, from -pi to pi; the height component is
// ignored.
double facingAngle(float3 n) { return std::atan2(static_cast<double>(n.z), static_cast<double>(n.x)); }

// The axis (modulo a half turn) along which a set of upright normals face: half the angle of the mean of
// their doubled angles; false when none is upright.
bool facingAxis(const std::vector<float3>& normals, double& axis)
{
  double c = 0.0, s = 0.0;
  for (const float3& n : normals) {
    if (!(std::fabs(n.y) < 0.70710678f)) continue;  // tilt 45 to 135 degrees
    // Doubling makes opposite faces of one wall agree: 10 and 190 degrees become 20 and 380, which
    // is 20 again, and half of that is 10. Averaging the plain angles would give 100.
    c += std::cos(2.0 * facingAngle(n));
    s += std::sin(2.0 * facingAngle(n));
  }
  // Both sums stay exactly zero when no normal is upright.
  if (c == 0.0 && s == 0.0) return false;
  axis = 0.5 * std::atan2(s, c);
  return true;
}

float recordArea(const LabeledTriangle& t, const LabeledVertex* vertices)
{
  const float3 a = vertices[t.vertices[0]].position, b = vertices[t.vertices[1]].position,
               c = vertices[t.vertices[2]].position;
  // The cross product's length is twice the triangle's area.
  const float3 n = cross(b - a, c - a);
  return 0.5f * length(n);
}

}  // namespace

// Splits groups that cover two wall directions into separate walls, then hands the new selection
// to the base method. That selection points into m_walls, which this call clears first, so
// m_selectedGroups must be set afresh before every call.
bool WallExtractor::ExtractObjects(bool accumulate, bool matchAccumulated)
{
  std::vector<LabeledTriangle>& records = m_owner->Triangles();
  const LabeledVertex* vertices = m_owner->Vertices();
  m_walls.clear();
  std::vector<TriangleGroup*> groups;
  std::vector<LabeledTriangle*> sorted;
  std::vector<TriangleGroup> pieces;
  for (TriangleGroup* g : m_selectedGroups) {
    // The room's two wall directions: the upright normals' angles folded to a quarter turn.
    double c = 0.0, s = 0.0;
    for (uint32_t m : g->triangles)
      if (isUpright(records[m])) {
        // Multiplying by four makes directions a quarter turn apart coincide: normals at 10, 100
        // and 190 degrees all become 40, so the first direction comes out as 10.
        c += std::cos(4.0 * facingAngle(records[m].normal));
        s += std::sin(4.0 * facingAngle(records[m].normal));
      }
    const double first = 0.25 * std::atan2(s, c);
    // Each upright record to the direction it faces along (1 or 2), the rest to 0.
    sorted.clear();
    double area[3] = {0.0, 0.0, 0.0};
    for (uint32_t m : g->triangles) {
      LabeledTriangle& t = records[m];
      t.partClass = 0;
      if (isUpright(t)) {
        // Even quarter turns give class 1 and odd ones class 2. With the first direction at 10
        // degrees, 100 is one turn and gives 2; 190 arrives as -170, which is -2 turns and gives
        // 1.
        const long turns = std::lround((facingAngle(t.normal) - first) / kQuarterTurn);
        t.partClass = 1 + static_cast<int>(turns & 1);
      }
      if (vertices) area[t.partClass] += recordArea(t, vertices);
      sorted.push_back(&t);
    }
    const double upright = area[1] + area[2];
    // The lesser direction needs at least a tenth of the upright area to justify a split: 9 and
    // 0.5 stay together, 9 and 3 are split. Without vertices all areas are zero and the group is
    // kept whole.
    if (!(upright > 0.0) || !(std::min(area[1], area[2]) >= 0.1 * upright)) {
      groups.push_back(g);  // one wall (or a wall with a small return): the group as it is
      continue;
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const LabeledTriangle* a, const LabeledTriangle* b) {
      return a->partClass < b->partClass;
    });
    // Records of class 0 join no piece, so a split group loses its triangles that are not upright.
    for (int direction : {1, 2}) {
      size_t from, to;
      locateRun(sorted, direction, from, to);
      if (from == to) continue;
      pieces.clear();
      m_owner->SplitIntoComponents(sorted.data(), from, to, pieces);
      for (TriangleGroup& p : pieces) {
        // The detector's area rule, on the piece (a wall's piece may be flat: its group was not).
        if (!ComputeGroupBox(p, records, vertices)) continue;
        float e0, e1;
        twoLargest(p.boxSize, e0, e1);
        if (m_params.minAreaCm2 < (e0 * 100.0f) * (e1 * 100.0f)) m_walls.push_back(std::move(p));
      }
    }
  }
  // The pointers are taken only after m_walls has stopped growing, because growth may move its
  // elements.
  for (TriangleGroup& w : m_walls) groups.push_back(&w);
  // Largest first, so that the base method's object limit drops the smallest walls.
  std::stable_sort(groups.begin(), groups.end(), [](const TriangleGroup* a, const TriangleGroup* b) {
    return a->triangles.size() > b->triangles.size();
  });
  m_selectedGroups = groups;
  return SementicObjectExtractor::ExtractObjects(accumulate, matchAccumulated);
}

bool WallExtractor::SameObject(const DetectedObject& a, const DetectedObject& b) const
{
  double axisA, axisB;
  // Without an upright normal there is no axis to compare, and the box overlap alone decides.
  if (!facingAxis(a.whole.normals, axisA) || !facingAxis(b.whole.normals, axisB)) return true;
  double d = std::fmod(std::fabs(axisA - axisB), 2.0 * kQuarterTurn);
  // Axes repeat every half turn, so the difference is folded: 80 and -80 degrees are 160 apart,
  // which becomes 20. Under 45 degrees counts as the same wall, which keeps two walls meeting at a
  // corner from being merged.
  if (d > kQuarterTurn) d = 2.0 * kQuarterTurn - d;
  return d < 0.5 * kQuarterTurn;
}

void WallExtractor::GridCandidates(const DetectedObject& o, float stepA, float stepB,
                                   std::vector<float3>& out) const
{
  const TriangleGroup& w = o.whole;
  // The thickness axis is the thinner horizontal one; the length axis the other.
  const bool thinZ = w.boxSize.z < w.boxSize.x;
  const float thickness = thinZ ? w.boxSize.z : w.boxSize.x;
  // Gives a single layer through the thickness unless both steps are smaller than it. A box 3
  // long, 2.5 high and 0.2 thick with steps of 0.5 gets 5 * 4 * 1 = 20 candidates.
  float v = 0.99f * thickness;
  if (stepA < thickness && stepB < thickness) v = std::max(stepA, stepB);
  std::vector<float> ls, ys, ts;
  AxisSteps(thinZ ? w.boxMin.x : w.boxMin.z, thinZ ? w.boxMax.x : w.boxMax.z, stepA, ls);
  AxisSteps(w.boxMin.y, w.boxMax.y, stepB, ys);
  AxisSteps(thinZ ? w.boxMin.z : w.boxMin.x, thinZ ? w.boxMax.z : w.boxMax.x, v, ts);
  // The length and thickness values go back to x and z according to which side is thinner.
  for (float l : ls)
    for (float y : ys)
      for (float t : ts) out.push_back(thinZ ? make_float3(l, y, t) : make_float3(t, y, l));
}
