// The scene-object export over a labelled mesh source: a first pass over every cube of the scene
// accumulates candidates, they are merged, then every candidate's box is revisited and the object found
// there is written as its mesh file, attribute file and collider file. The caller owns the source (the
// reconstructor streams its volume cube by cube and box by box), the lock and the progress channel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "QuorLabeledMeshObjectDetection.h"
#include "quorcore/FileWrite.h"
#include "quorcore/ModelExporter.h"

class IndoorObjSegmentation;

namespace sceneobjects {

// A labelled mesh held by the source until its next Load call.
struct LabeledMeshView {
  LabeledVertex* vertices = nullptr;
  int numVertices = 0;
  const uint32_t* indices = nullptr;
  int numIndices = 0;
};

class LabeledMeshSource {
public:
  virtual ~LabeledMeshSource() = default;
  // The cubes of the first pass.
  virtual int NumCubes() = 0;
  // The mesh of cube k of NumCubes; false when none could be delivered (the pass goes on).
  virtual bool LoadCube(int k, LabeledMeshView* mesh) = 0;
  // The mesh around one candidate's box, of the chunks that hold the label (labelBit = 1 << label).
  virtual bool LoadBox(const ObjectBox& box, unsigned int labelBit, LabeledMeshView* mesh) = 0;
};

// Writes the collider file of one object mesh: path + "_cld.obj", beside its name into files (whose
// owner puts it in place; ModelExporter::SetFileSet). False when nothing was written.
using ColliderWriter =
    std::function<bool(ModelExporter& objectMesh, const std::string& path, Quor::ECoordinateSys from,
                       Quor::ECoordinateSys to, Quor::FileSetWriter* files)>;

struct SceneObjectExportOptions {
  Quor::ECoordinateSys sourceSystem = Quor::COORDSYS_MIRROR_Z;  // of the source's meshes
  Quor::ECoordinateSys targetSystem = Quor::COORDSYS_BASE;
  bool flipZ = false;  // negate z in the attribute files
  unsigned int labelMask = 0;
  std::vector<int> maxObjectNums;  // per label; 3 where missing
  bool writeFiles = true;
  // Asked before every cube and every candidate's box: true ends the export there, with the objects
  // written so far whole. Empty: never.
  std::function<bool()> cancelled;
};

struct SceneObjectExportResult {
  bool folderRefused = false;  // nothing was done
  std::string error;           // the first failure, empty when none
  int objectsWritten = 0;      // objects whose mesh and attribute file were both written
  int collidersWritten = 0;
  std::vector<std::string> bases;  // folder/Class_n of every written object, in order
  bool cancelled = false;          // the caller's cancel check ended the export before its end
  // Seconds per stage: the volume pass over the cubes (with the source's streaming and meshing, which
  // happen between the detections), the box pass, and within them the detector's grouping and extraction
  // and the writing of the files (meshes, attribute and collider files).
  struct Times {
    double volumePass = 0.0, volumeGrouping = 0.0, volumeExtraction = 0.0;
    double merge = 0.0;
    double boxPass = 0.0, boxGrouping = 0.0, boxExtraction = 0.0, writing = 0.0;
  } times;
  // Success means something was exported and nothing failed; an export that found nothing to write is
  // not reported as done.
  bool Succeeded() const { return !folderRefused && !cancelled && error.empty() && objectsWritten > 0; }
};

// The smallest areas of candidates per label (square centimetres): beds, ceilings, floors and walls are
// room-sized, chairs and tables furniture-sized; a label without its own takes the one before it.
float DetectionMinAreaCm2(int label);

// Whether the attribute files negate z: the reconstruction's vectors are in system 1, or in 0 when its
// outputs are mirrored in z; z is negated where the target differs from that in z (0 against 1; 1 and 2
// against 0).
bool SceneObjectFlipZ(bool mirroredOutput, Quor::ECoordinateSys target);

// The most objects of the label the export writes: the caller's entry, 3 where it has none.
int ObjectLimit(const std::vector<int>& maxObjectNums, int label);

// The per-label parameters of one detection step, from the caller's list (3 where it has no entry).
void SetDetectionLabelParams(IndoorObjSegmentation& detector, const std::vector<int>& maxObjectNums);

// Progress texts: (k + 1) x 50 / n as an integer after cube k of n, and 50 + 3.125 x label with "%f"
// after every box of the label.
std::string CubeProgressText(int k, int n);
std::string BoxProgressText(int label);
// One line of the stage times, milliseconds.
std::string ExportTimesText(const SceneObjectExportResult::Times& t);

// The object's mesh for the file: the triangles' vertices in order of first use, one normal per vertex
// (the normalised sum of its triangles' normals). False when the indices name no vertex of the mesh.
bool BuildObjectMesh(const LabeledMeshView& mesh, const uint32_t* indices, size_t numIndices,
                     const float3* triangleNormals, ModelExporter& out);

// The export in its three phases, for a caller whose volume loop calls back per cube: Begin, then
// DetectCube for every cube of the first pass, EndVolumePass (merge), then ExportBoxes. Only files of
// this exporter are replaced in the folder: the new objects' files are written beside their names, and
// at the end of ExportBoxes, once every one is whole, they replace the old files of ours together. An
// export that failed or was cancelled leaves the folder as it was. Progress receives every progress
// text but the final "100", which the caller sends once it has restarted whatever it stopped; log
// receives the plain messages.
class SceneObjectExporter {
public:
  // Mesh of one candidate's box (labelBit = 1 << label); false when none could be delivered.
  using BoxLoader = std::function<bool(const ObjectBox& box, unsigned int labelBit, LabeledMeshView* mesh)>;

  SceneObjectExporter(IndoorObjSegmentation& detector, const SceneObjectExportOptions& options,
                      std::function<void(const std::string&)> progress,
                      std::function<void(const std::string&)> log, ColliderWriter colliders);
  // False (folderRefused set, nothing done) when ResolveExportFolder refuses the folder.
  bool Begin(const std::string& folder);
  // The detection of cube k of n over its mesh (none: no detection), then its progress.
  void DetectCube(LabeledMeshView* mesh, int k, int n);
  // False when the folder cannot be listed (the export should stop then).
  bool EndVolumePass();
  void ExportBoxes(const BoxLoader& loadBox);
  const SceneObjectExportResult& Result() const { return m_result; }
  // The caller's cancel check, asked now; a true answer is kept in the result.
  bool Cancelled();
  const std::string& Folder() const { return m_folder; }

private:
  void say(const std::string& text);
  void fail(const std::string& text);
  void report(const std::string& text);
  bool detectionStep(LabeledMeshView& mesh, unsigned int mask);
  void exportBoxes(const BoxLoader& loadBox);
  void exportObject(int label, const LabeledMeshView& mesh, int& number);
  void putInPlace();

  IndoorObjSegmentation& m_detector;
  SceneObjectExportOptions m_options;
  std::function<void(const std::string&)> m_progress, m_log;
  ColliderWriter m_colliders;
  std::string m_folder;
  SceneObjectExportResult m_result;
  std::vector<uint32_t> m_indices, m_counts;
  std::vector<float3> m_normals;
  double m_started = 0.0;  // of the volume pass, steady-clock seconds
  Quor::FileSetWriter m_files;  // the new objects' files, beside their names
  std::string m_staging;        // a folder of the export's own for the attribute files being written
};

// The whole export over a source that hands out cubes and boxes.
SceneObjectExportResult ExportSceneObjects(IndoorObjSegmentation& detector, LabeledMeshSource& source,
                                           const std::string& folder, const SceneObjectExportOptions& options,
                                           const std::function<void(const std::string&)>& progress,
                                           const std::function<void(const std::string&)>& log,
                                           const ColliderWriter& colliders);

}  // namespace sceneobjects
