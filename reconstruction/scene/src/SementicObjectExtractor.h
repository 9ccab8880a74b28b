// The object extractors: each cuts the instances of one indoor class out of the labelled groups its
// detector selected. A group becomes an object when the largest connected piece of its class-specific
// part (a chair's seat, a table's top, a bed's surface, the level floor, the ceiling slab, the upright
// wall area) is large enough; objects can be accumulated over several runs, merged, matched against
// remembered positions and sampled by a grid of positions on the part.
//
// The six classes differ only in their classifier, their constants, their box merge rule, their grid
// candidates and which group feeds the outputs; the operations themselves are shared.
#pragma once

#include <string>
#include <vector>

#include "LabeledTriangles.h"
#include "QuorLabeledMeshObjectDetection.h"

class IndoorObjSegmentation;

struct DetectedObject {
  TriangleGroup* source = nullptr;  // the detector's group, read only while the object is built
  TriangleGroup whole;
  TriangleGroup part = TriangleGroup::FreshPart();
  TriangleGroup back = TriangleGroup::FreshPart();  // chairs: the back rest
};

class SementicObjectExtractor {
public:
  // What distinguishes the classes besides their classifier and grid candidates.
  struct ClassConstants {
    float gridStep;
    float gridStartDistance;
    float gridKeepDistance;
    float mergeDistance;
    uint32_t partColor;
    uint32_t nearestColor;
    uint32_t gridColor;
    bool mergeIntersectsHeight;  // merged boxes keep the common height range (else the union)
    bool outputsPart;            // attribute box and triangles from the part (else the whole group)
  };

  SementicObjectExtractor(int label, const char* className, IndoorObjSegmentation* owner,
                          const ClassConstants& constants);
  virtual ~SementicObjectExtractor() = default;

  // Builds m_objects from m_selectedGroups; in match mode keeps the object nearest to a remembered
  // position (and fits its grid); with accumulate appends the kept objects to m_accumulated. False only in
  // match mode without objects or without remembered positions.
  virtual bool ExtractObjects(bool accumulate, bool matchAccumulated);
  // Merges accumulated objects whose boxes overlap, remembers their part centres, removes near
  // duplicates. False when nothing is accumulated.
  virtual bool MergeAccumulatedObjects();
  // Paints the current objects' triangles into the owner's vertex colours.
  virtual void ColorizeObjects();
  // Writes basePath + ".xml" for the single current object; false when nothing was written.
  virtual bool ExportAttributes(std::string basePath, int id, bool flipZ);
  virtual void ClearAccumulated() { m_accumulated.clear(); }
  // The accumulated objects' whole boxes, smallest diagonal first (the accumulated list is left in that
  // order).
  virtual std::vector<ObjectBox> GetBoundingBoxes();
  // The current objects' output triangles into the caller's buffers, whole objects only; false when one
  // did not fit (the count names the objects written).
  virtual bool GetObjectTriangles(int* objectCount, const ObjectMeshBuffers& buffers);
  // Removes consecutive near duplicates, keeps the largest parts, up to maxObjectNum of them.
  virtual void TrimAccumulated();
  // gridHits and gridPoints of every current object's part.
  virtual void FitObjectGrid(float stepA, float stepB);

  int Label() const { return m_label; }
  const char* ClassName() const { return m_className; }
  const ClassConstants& Constants() const { return m_constants; }
  // The current objects are numbers into the detection run that made them: a new run drops them.
  void ForgetCurrentObjects() { m_objects.clear(); }

  // State, in the order the detector and the tests use it.
  int m_label;
  const char* m_className;
  IndoorObjSegmentation* m_owner;  // not owned
  ObjectLabelParams m_params;
  int m_objectCount = 0;
  std::vector<TriangleGroup*> m_selectedGroups;  // not owned
  std::vector<TriangleGroup> m_components;
  std::vector<DetectedObject> m_objects;
  std::vector<DetectedObject> m_accumulated;
  std::vector<float3> m_storedPositions;

protected:
  // The part class of one record (0 and the class-specific rest are not part of anything).
  virtual int Classify(const LabeledTriangle& t) const = 0;
  // Grid sample positions of an object, in visiting order.
  virtual void GridCandidates(const DetectedObject& object, float stepA, float stepB,
                              std::vector<float3>& out) const = 0;
  virtual bool HasBackRest() const { return false; }
  // The facing direction written to the attribute file.
  virtual float3 Forward(const DetectedObject& object) const { return object.part.dominantNormal; }
  // Whether two accumulated objects whose boxes overlap are one object to merge.
  virtual bool SameObject(const DetectedObject&, const DetectedObject&) const { return true; }
  // Locates the run of one part class in a sorted array: first and last position, both 0 when absent.
  static void locateRun(const std::vector<LabeledTriangle*>& sorted, int partClass, size_t& first,
                        size_t& last);

  // Positions min + k s - s/2 for k = 1, 2, ... while min + k s < max.
  static void AxisSteps(float lo, float hi, float step, std::vector<float>& out);
  // The box's x positions (outer) by z positions (inner) at height y.
  // Ceilings and tables: one layer at 0.495 of the box's height, only in a box taller than both steps.
  static void MidHeightLayer(const TriangleGroup& box, float stepA, float stepB, std::vector<float3>& out);
  static void HorizontalRaster(const TriangleGroup& box, float y, float stepX, float stepZ,
                               std::vector<float3>& out);

private:
  bool buildObject(DetectedObject& object);
  bool largestPiece(std::vector<LabeledTriangle*>& sorted, size_t first, size_t last, TriangleGroup& into,
                    bool requireBox);
  void mergeBox(TriangleGroup& into, const TriangleGroup& other) const;
  const TriangleGroup& outputGroup(const DetectedObject& object) const
  {
    return m_constants.outputsPart ? object.part : object.whole;
  }

  ClassConstants m_constants;
  std::vector<LabeledTriangle*> m_sorted;  // scratch of buildObject
};

class ChairExtractor : public SementicObjectExtractor {
public:
  explicit ChairExtractor(IndoorObjSegmentation* owner);

protected:
  int Classify(const LabeledTriangle& t) const override;
  void GridCandidates(const DetectedObject& object, float stepA, float stepB,
                      std::vector<float3>& out) const override;
  bool HasBackRest() const override { return true; }
  float3 Forward(const DetectedObject& object) const override;
};

class BedExtractor : public SementicObjectExtractor {
public:
  explicit BedExtractor(IndoorObjSegmentation* owner);

protected:
  int Classify(const LabeledTriangle& t) const override;
  void GridCandidates(const DetectedObject& object, float stepA, float stepB,
                      std::vector<float3>& out) const override;
};

class CeilingExtractor : public SementicObjectExtractor {
public:
  explicit CeilingExtractor(IndoorObjSegmentation* owner);

protected:
  int Classify(const LabeledTriangle& t) const override;
  void GridCandidates(const DetectedObject& object, float stepA, float stepB,
                      std::vector<float3>& out) const override;
};

class FloorExtractor : public SementicObjectExtractor {
public:
  explicit FloorExtractor(IndoorObjSegmentation* owner);

protected:
  int Classify(const LabeledTriangle& t) const override;
  void GridCandidates(const DetectedObject& object, float stepA, float stepB,
                      std::vector<float3>& out) const override;
};

class TableExtractor : public SementicObjectExtractor {
public:
  explicit TableExtractor(IndoorObjSegmentation* owner);

protected:
  int Classify(const LabeledTriangle& t) const override;
  void GridCandidates(const DetectedObject& object, float stepA, float stepB,
                      std::vector<float3>& out) const override;
};

// Walls meeting at a corner are one connected group of the wall label wherever the corner is meshed,
// and their boxes overlap at the corner even where it is not. So a group whose upright surface runs along
// two horizontal axes, each with at least a tenth of its area, is cut into its walls (the connected
// pieces of the upright triangles along each axis) before the objects are built, and two walls are merged
// only when they run along the same axis.
class WallExtractor : public SementicObjectExtractor {
public:
  explicit WallExtractor(IndoorObjSegmentation* owner);

  bool ExtractObjects(bool accumulate, bool matchAccumulated) override;

protected:
  int Classify(const LabeledTriangle& t) const override;
  void GridCandidates(const DetectedObject& object, float stepA, float stepB,
                      std::vector<float3>& out) const override;
  bool SameObject(const DetectedObject& a, const DetectedObject& b) const override;

private:
  std::vector<TriangleGroup> m_walls;  // the pieces the current extraction cut its groups into
};
