// The labelled-mesh object detector: builds the triangle records and connected groups of a labelled
// mesh, selects per label the groups that are large enough and hands them to the extractor of the label
// (Chair 4, Floor 5, Wall 12, Bed 1, Ceiling 3, Table 10). It holds no lock: its caller serialises it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "LabeledTriangles.h"
#include "QuorLabeledMeshObjectDetection.h"

class SementicObjectExtractor;

class IndoorObjSegmentation : public QuorLabeledMeshObjectDetection {
public:
  explicit IndoorObjSegmentation(int coordinateSystem);
  ~IndoorObjSegmentation() override;
  IndoorObjSegmentation(const IndoorObjSegmentation&) = delete;
  IndoorObjSegmentation& operator=(const IndoorObjSegmentation&) = delete;

  void SetColorizeObjects(bool colorize) override { m_colorize = colorize; }
  // Stores the folder and creates the directory before its last element ("/" and "\" both separate).
  void SetOutputFolder(const std::string& folder) override;
  void SetCoordinateSystem(int coordinateSystem) override { m_coordinateSystem = coordinateSystem; }
  void SetAccumulateObjects(bool accumulate) override { m_accumulate = accumulate; }
  void SetMatchAccumulatedObjects(bool match) override { m_matchAccumulated = match; }
  bool MergeAccumulatedObjects() override;
  void ClearAccumulatedObjects(int label) override;
  bool ObjFileExists(const std::string& base) override;
  bool ExportObjectAttributes(int label, std::string base, unsigned int id, bool flipZ) override;
  void SetLabelParams(int label, const ObjectLabelParams& params) override { m_labelParams[label] = params; }
  bool DetectObjects(LabeledVertex* vertices, const uint32_t* indices, int numVertices, int numIndices,
                     unsigned int labelMask, bool reserved) override;
  std::vector<ObjectBox> GetObjectBoundingBoxes(int label) override;
  bool GetObjectMesh(int label, char* className, size_t classNameSize, int* objectCount,
                     const ObjectMeshBuffers& buffers) override;
  bool DeleteFiles(const std::string& folder, const std::string& pattern) override;

  // What the extractors use of their owner during a run.
  std::vector<LabeledTriangle>& Triangles() { return m_triangles; }
  const LabeledVertex* Vertices() const { return m_vertices; }
  LabeledVertex* MutableVertices() { return m_vertices; }
  int NumVertices() const { return m_numVertices; }
  // Splits records[first..last] into connected groups appended to out; only during a run.
  void SplitIntoComponents(LabeledTriangle** records, size_t first, size_t last,
                           std::vector<TriangleGroup>& out);

  const std::vector<TriangleGroup>& Groups() const { return m_groups; }
  // The extractor registered under the label, or null.
  SementicObjectExtractor* Extractor(int label) const;
  // The class name of the label's extractor, or null.
  const char* ClassName(int label) const;
  const std::string& OutputFolder() const { return m_outputFolder; }
  int CoordinateSystem() const { return m_coordinateSystem; }
  ObjectLabelParams LabelParams(int label) const;
  // Triangles of the last run left out for naming a vertex beyond the mesh.
  int SkippedTriangles() const { return m_skippedTriangles; }
  // Seconds the runs spent since the last ResetStageTimes: building the records and the connected groups
  // of every label, and selecting the groups with the extractors' work on them.
  struct StageTimes {
    double grouping = 0.0;
    double extraction = 0.0;
  };
  const StageTimes& Times() const { return m_times; }
  void ResetStageTimes() { m_times = StageTimes{}; }

  // The groups of the label that an extractor is given: large enough, largest first.
  void SelectGroups(int label, float minAreaCm2, std::vector<TriangleGroup*>& out);

private:
  void registerExtractor(SementicObjectExtractor* extractor);

  bool m_colorize = true;
  std::string m_outputFolder = "Recons3DAsset\\";
  int m_coordinateSystem;
  LabeledVertex* m_vertices = nullptr;
  const uint32_t* m_indices = nullptr;
  int m_numVertices = 0;
  int m_numIndices = 0;
  bool m_reserved = false;
  std::vector<LabeledTriangle> m_triangles;
  std::vector<TriangleGroup> m_groups;
  std::unique_ptr<ComponentSplitter> m_splitter;  // exists only during a run
  // Ordered by label, so that every pass over the extractors has one fixed order.
  std::map<int, SementicObjectExtractor*> m_extractors;
  std::unordered_map<int, ObjectLabelParams> m_labelParams;
  bool m_accumulate = false;
  bool m_matchAccumulated = false;
  int m_skippedTriangles = 0;
  StageTimes m_times;
};
