// The per-run model of scene-object detection: one record per triangle and corner label of a labelled
// mesh, connected groups of such records, and the measurements the object extractors take of a group
// (box, the member nearest to its centre, its dominant facing direction).
//
// Coordinates are world metres with +y up; angles are degrees. Vertex index 0 stands for "no vertex":
// a triangle that uses it adds nothing to boxes, grids or the extractors' triangle output (it still
// connects records in a split, as any shared index does).
#pragma once

#include <cstdint>
#include <vector>

#include "QuorLabeledMeshObjectDetection.h"
#include "quorgpu/VectorTypes.h"

// One member triangle chosen by grid fitting and the distance of its first corner to the sample point.
struct GridHit {
  uint32_t triangle = 0;
  float distance = 0.0f;
};

struct LabeledTriangle {
  uint32_t index = 0;         // position of the record in the detector's list
  uint32_t vertices[3] = {};  // the triangle's vertex indices, in mesh order
  uint8_t label = 0;          // the label this record stands for
  float3 normal{};            // unit normal, orientation of (p1 - p0) x (p2 - p0)
  float tiltDeg = 0.0f;       // angle between normal and +y, 0 to 180
  float3 centroid{};
  float sortKey = 0.0f;    // scratch: distance to a group's mean
  int32_t partClass = 0;   // set by an extractor's classifier
  uint32_t component = 0;  // group number within the last split that saw the record
};

struct TriangleGroup {
  std::vector<uint32_t> triangles;  // record indices
  std::vector<float3> normals;      // the members' normals, same order
  float3 meanCentroid{};
  float3 nearestNormal{};
  float3 dominantNormal{};
  int32_t nearestTriangle = 0;
  std::vector<GridHit> gridHits;
  std::vector<float3> gridPoints;
  float3 boxMin{};
  float3 boxMax{};
  float3 boxCenter{};
  float3 boxSize{};

  // A part group before it is measured: no nearest member, an inverted box.
  static TriangleGroup FreshPart();
};

// Replaces records by the records of the mesh: per triangle one for the first corner's label and one
// for each further distinct corner label. Trailing indices that make no whole triangle are ignored, and
// so is a triangle naming a vertex at or beyond numVertices. Returns the number of triangles left out
// for that reason.
int BuildLabeledTriangles(const LabeledVertex* vertices, int numVertices, const uint32_t* indices,
                          int numIndices, std::vector<LabeledTriangle>& records);

// The unit normal of the triangle, taken at its first corner whose two edges are not nearly parallel.
float3 TriangleNormal(float3 p0, float3 p1, float3 p2);
// acos(n . +y) in degrees, with the value of pi the classifiers' thresholds were tuned with.
float TiltDegrees(float3 normal);

// Splits runs of records into connected groups (records that share a vertex are connected, and
// connectivity is transitive). The per-vertex table is sized once for a mesh and only its touched
// entries are reset between splits, so a short run costs its own length; group numbers are 32-bit, so
// a split of any size keeps every group apart.
//
// A vertex is shared by index, or, once JoinEqualPositions has seen the mesh, by position: the adaptive
// mesh gives an edge crossing several vertices of one position where cells of different sizes meet, and
// a surface would otherwise fall apart into pieces along every such seam.
class ComponentSplitter {
public:
  explicit ComponentSplitter(int numVertices = 0) { Reset(numVertices); }
  // Sizes the table for a mesh of numVertices and forgets positions joined before.
  void Reset(int numVertices);
  // Every vertex below numVertices (of Reset) whose position equals that of a lower-numbered vertex
  // stands for that vertex in later splits (0.0 equals -0.0; a position that is not a number joins
  // nothing). Vertex 0, "no vertex", is never joined with a real vertex.
  void JoinEqualPositions(const LabeledVertex* vertices);

  // Splits records[first..last] (inclusive) and appends their groups to out, in the order of each
  // group's first record in the run; members keep their run order. A run of one record, or an empty
  // range, yields nothing. Reorders records[first..last] by group. Every record's vertices must lie below
  // the vertex count given to Reset.
  void Split(LabeledTriangle** records, size_t first, size_t last, std::vector<TriangleGroup>& out);

private:
  uint32_t find(uint32_t i);
  uint32_t shared(uint32_t v) const { return m_sharedAs.empty() ? v : m_sharedAs[v]; }

  std::vector<uint32_t> m_sharedAs;    // the vertex that stands for each vertex, empty: each itself
  std::vector<int32_t> m_vertexOwner;  // a record (run-local) that uses the vertex, or -1
  std::vector<uint32_t> m_touched;
  std::vector<uint32_t> m_parent;
  std::vector<uint32_t> m_groupOf;
};

// Fills the group's box fields from the members that do not use vertex 0; false (group unchanged) when
// there is none.
bool ComputeGroupBox(TriangleGroup& group, const std::vector<LabeledTriangle>& records,
                     const LabeledVertex* vertices);
// nearestTriangle and nearestNormal from the member whose centroid is nearest to meanCentroid; an empty
// group is left unchanged. Writes the members' sortKey.
void FindNearestTriangle(TriangleGroup& group, std::vector<LabeledTriangle>& records);
// dominantNormal: the unit centre of the larger of two k-means clusters of the normals of 50 members
// drawn at random (on equal counts the second); the members' records give the normals, so a part group,
// which keeps no normals of its own, has one too. The draws come from a generator seeded by the group itself,
// so a run is repeatable. With a single usable normal it is that normal; with none the group is unchanged.
void EstimateDominantNormal(TriangleGroup& group, const std::vector<LabeledTriangle>& records);
