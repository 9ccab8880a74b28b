// The labelled-mesh object detector that the reconstructor hands out
// (QuorStaticReconstructionLib::GetLabeledMeshObjectDetection): it finds indoor objects (beds, ceilings,
// chairs, floors, tables, walls) in a triangle mesh whose vertices carry semantic labels and writes the
// attribute file of each object it exports. The reconstructor owns the object.
//
// The order of the operations below is fixed (the table of virtual functions is the interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorgpu/VectorTypes.h"

// One vertex of a labelled mesh: the position and a colour word whose top byte (bits 24 to 31) is the
// vertex's semantic label. The layout is that of the reconstructor's live vertices (16 bytes).
struct LabeledVertex {
  float3 position;
  uint32_t color;
};
static_assert(sizeof(LabeledVertex) == 16, "labelled vertices are 16-byte records");

inline uint8_t VertexLabel(const LabeledVertex& v) { return static_cast<uint8_t>(v.color >> 24); }

// Per-label limits of a detection: the most objects kept and the smallest area, in square centimetres,
// of the two largest box extents of a candidate.
struct ObjectLabelParams {
  int32_t maxObjectNum = 3;
  float minAreaCm2 = 900.0f;
};

// An axis-aligned box in metres: lowest and highest corner.
struct ObjectBox {
  float3 min;
  float3 max;
};

// The caller's buffers of GetObjectMesh, each with its capacity in elements. Objects are written whole:
// when the next object does not fit into any of them, writing stops before it. normals may be null
// (then normalCapacity is not looked at); it receives one normal per written triangle.
struct ObjectMeshBuffers {
  uint32_t* indices = nullptr;
  size_t indexCapacity = 0;
  uint32_t* indexCounts = nullptr;
  size_t indexCountCapacity = 0;
  float3* normals = nullptr;
  size_t normalCapacity = 0;
};

class QuorLabeledMeshObjectDetection {
public:
  virtual ~QuorLabeledMeshObjectDetection() = default;

  virtual void SetColorizeObjects(bool colorize) = 0;           // 1
  virtual void SetOutputFolder(const std::string& folder) = 0;  // 2
  virtual void SetCoordinateSystem(int coordinateSystem) = 0;   // 3
  virtual void SetAccumulateObjects(bool accumulate) = 0;       // 4
  virtual void SetMatchAccumulatedObjects(bool match) = 0;      // 5
  virtual bool MergeAccumulatedObjects() = 0;                   // 6, always true
  virtual void ClearAccumulatedObjects(int label) = 0;          // 7
  virtual bool ObjFileExists(const std::string& base) = 0;      // 8
  // Writes base + ".xml" for the label's single current object; false when no file was written (no
  // single current object, no extractor for the label, or the file could not be written).
  virtual bool ExportObjectAttributes(int label, std::string base, unsigned int id, bool flipZ) = 0;  // 9
  virtual void SetLabelParams(int label, const ObjectLabelParams& params) = 0;                        // 10
  // One detection run over the mesh; false without vertices or indices. Triangles with an index at or
  // beyond numVertices are left out. With colouring on, the vertices' colour words are painted.
  virtual bool DetectObjects(LabeledVertex* vertices, const uint32_t* indices, int numVertices,
                             int numIndices, unsigned int labelMask, bool reserved) = 0;  // 11
  virtual std::vector<ObjectBox> GetObjectBoundingBoxes(int label) = 0;                   // 12
  // The current objects' triangles of the label into the caller's buffers, and the class name (with its
  // terminating zero, cut to classNameSize) into className. *objectCount receives the number of objects
  // written; false when an object did not fit (the ones before it are written) or the label has no
  // extractor (then *objectCount is 0 and className empty).
  virtual bool GetObjectMesh(int label, char* className, size_t classNameSize, int* objectCount,
                             const ObjectMeshBuffers& buffers) = 0;  // 13
  // Deletes the regular files and symbolic links (never what a link points to) in the folder whose
  // names match the shell pattern; false at the first that cannot be deleted, true when none matched.
  virtual bool DeleteFiles(const std::string& folder, const std::string& pattern) = 0;  // 14
};
