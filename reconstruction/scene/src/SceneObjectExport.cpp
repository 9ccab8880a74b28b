/*
 * Finds objects in a labelled mesh and writes each to its own model files, in two passes over one
 * shared detector. The volume pass detects cube by cube while the detector accumulates candidates,
 * which are then merged; the box pass reloads the mesh around each merged box, detects again and
 * writes the result. The calls must come in the order Begin, DetectCube for each cube,
 * EndVolumePass, ExportBoxes, as ExportSceneObjects makes them. New files wait under temporary
 * names in m_files and take their real names only if nothing failed or was cancelled. m_result
 * gathers the first error, the counts and the times along the way.
 */
#include "SceneObjectExport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "IndoorObjSegmentation.h"
#include "SceneObjectFiles.h"
#include "SceneVectorMath.h"
#include "SementicObjectExtractor.h"

namespace sceneobjects {

// The areas are squares of whole side lengths: 110 x 110 cm gives 12100, 35 x 35 gives 1225, 45 x
// 45 gives 2025 and 120 x 120 gives 14400.
float DetectionMinAreaCm2(int label)
{
  switch (label) {
    case 1:
    case 2:
      return 12100.0f;
    case 4:
      return 1225.0f;
    case 10:
    case 11:
      return 2025.0f;
    default:
      return 14400.0f;  // 3, 5 to 9, 12 to 15
  }
}

bool SceneObjectFlipZ(bool mirroredOutput, Quor::ECoordinateSys target)
{
  return mirroredOutput ? (target == Quor::COORDSYS_MIRROR_Z || target == Quor::COORDSYS_MIRROR_XZ)
                        : target == Quor::COORDSYS_BASE;
}

// The list is indexed by the label itself, so entry 0 belongs to label 0. A label the list does
// not reach gets 3, and an empty list gives 3 for all.
int ObjectLimit(const std::vector<int>& maxObjectNums, int label)
{
  return label >= 0 && static_cast<size_t>(label) < maxObjectNums.size() ? maxObjectNums[label] : 3;
}

void SetDetectionLabelParams(IndoorObjSegmentation& detector, const std::vector<int>& maxObjectNums)
{
  for (int label = 1; label <= 15; ++label)
    detector.SetLabelParams(label,
                            ObjectLabelParams{ObjectLimit(maxObjectNums, label), DetectionMinAreaCm2(label)});
}

// The volume pass fills the first half of the progress scale. k counts from 0: k = 2 of n = 8
// gives 3 * 50 / 8 = 18.75, cut to "18".
std::string CubeProgressText(int k, int n)
{
  const float value = static_cast<float>(k + 1) * 50.0f / static_cast<float>(n > 0 ? n : 1);
  return std::to_string(static_cast<int>(value));
}

// The box pass fills the second half by label, not by box: label 1 gives "53.125000" and label 15
// gives "96.875000". Boxes of one label repeat the same value.
std::string BoxProgressText(int label)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(static_cast<float>(label) * 3.125f + 50.0f));
  return text;
}

// Copies one object's triangles out of the mesh with only the vertices they use. triangleNormals
// holds one normal per triangle and may be null. On false, out has not been touched.
bool BuildObjectMesh(const LabeledMeshView& mesh, const uint32_t* indices, size_t numIndices,
                     const float3* triangleNormals, ModelExporter& out)
{
  if (!mesh.vertices || !indices || numIndices < 3) return false;
  std::unordered_map<uint32_t, uint32_t> remap;
  std::vector<float3> positions;
  std::vector<uint32_t> local;
  const size_t triangles = numIndices / 3;
  local.reserve(triangles * 3);
  for (size_t i = 0; i < triangles * 3; ++i) {
    const uint32_t v = indices[i];
    if (v >= static_cast<uint32_t>(mesh.numVertices)) return false;
    // The map's size so far is the next free number, and emplace changes nothing for a vertex
    // already seen. Indices 5, 9, 2, 9, 5, 4 become 0, 1, 2, 1, 0, 3.
    const auto it = remap.emplace(v, static_cast<uint32_t>(positions.size()));
    if (it.second) positions.push_back(mesh.vertices[v].position);
    local.push_back(it.first->second);
  }
  std::vector<float3> normals(positions.size(), make_float3(0.0f, 0.0f, 0.0f));
  if (triangleNormals) {
    for (size_t t = 0; t < triangles; ++t)
      for (int c = 0; c < 3; ++c) normals[local[3 * t + c]] = normals[local[3 * t + c]] + triangleNormals[t];
    for (float3& n : normals) {
      const float l = length(n);
      // A vertex whose triangles' normals cancel keeps a zero normal rather than one that is no number.
      if (l > 0.0f) n = n * (1.0f / l);
    }
  }
  out.AppendPositions(positions.data(), static_cast<unsigned int>(positions.size()));
  out.AppendIndices(local.data(), static_cast<unsigned int>(local.size()), false, false);
  if (triangleNormals) out.AppendNormals(normals.data(), static_cast<unsigned int>(normals.size()));
  return true;
}

namespace {

// The names by which ListExportedFiles is asked for files of earlier exports. Labels without a
// name are left out.
std::vector<std::string> classNames(const IndoorObjSegmentation& detector)
{
  std::vector<std::string> names;
  for (int label = 0; label <= 15; ++label)
    if (const char* name = detector.ClassName(label)) names.push_back(name);
  return names;
}

}  // namespace

namespace {

double clockSeconds()
{
  // A steady clock, so a change of the system time cannot distort the stage times. Only
  // differences of these values mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string ExportTimesText(const SceneObjectExportResult::Times& t)
{
  char text[320];
  std::snprintf(text, sizeof text,
                "Export scene objects: volume pass %.1f ms (grouping %.1f, extraction %.1f), merge %.1f ms, "
                "box pass %.1f ms (grouping %.1f, extraction %.1f, writing %.1f)",
                1e3 * t.volumePass, 1e3 * t.volumeGrouping, 1e3 * t.volumeExtraction, 1e3 * t.merge,
                1e3 * t.boxPass, 1e3 * t.boxGrouping, 1e3 * t.boxExtraction, 1e3 * t.writing);
  return text;
}

SceneObjectExporter::SceneObjectExporter(IndoorObjSegmentation& detector,
                                         const SceneObjectExportOptions& options,
                                         std::function<void(const std::string&)> progress,
                                         std::function<void(const std::string&)> log,
                                         ColliderWriter colliders)
    : m_detector(detector),
      m_options(options),
      m_progress(std::move(progress)),
      m_log(std::move(log)),
      m_colliders(std::move(colliders))
{
}

void SceneObjectExporter::say(const std::string& text)
{
  if (m_log) m_log(text);
}

// Keeps the first error and only logs later ones. A set error also makes putInPlace throw away the
// whole export, so this is not for mere warnings.
void SceneObjectExporter::fail(const std::string& text)
{
  if (m_result.error.empty()) m_result.error = text;
  say(text);
}

void SceneObjectExporter::report(const std::string& text)
{
  if (m_progress) m_progress(text);
}

// Must succeed before any other step. A refused folder returns false before the detector's
// settings are touched.
bool SceneObjectExporter::Begin(const std::string& folder)
{
  std::string why;
  if (!ResolveExportFolder(folder, &m_folder, &why)) {
    m_result.folderRefused = true;
    m_result.error = "Export scene objects refused: " + why;
    say(m_result.error);
    return false;
  }
  m_detector.SetColorizeObjects(false);
  m_detector.SetCoordinateSystem(m_options.targetSystem);
  m_detector.SetOutputFolder(m_folder);
  m_detector.SetAccumulateObjects(true);
  // Candidates an earlier export left (one cancelled or failed before its box pass cleared them) are
  // not this export's.
  for (int label = 1; label <= 15; ++label)
    if (m_options.labelMask & (1u << label)) m_detector.ClearAccumulatedObjects(label);
  m_detector.ResetStageTimes();
  m_started = clockSeconds();
  return true;
}

// Once true it stays true: the callback is not asked again and the message is logged once.
bool SceneObjectExporter::Cancelled()
{
  if (!m_result.cancelled && m_options.cancelled && m_options.cancelled()) {
    m_result.cancelled = true;
    say("Export scene objects: cancelled");
  }
  return m_result.cancelled;
}

// False when the mesh was empty: the detector then still holds the objects of an earlier mesh.
bool SceneObjectExporter::detectionStep(LabeledMeshView& mesh, unsigned int mask)
{
  SetDetectionLabelParams(m_detector, m_options.maxObjectNums);
  const bool ran =
      m_detector.DetectObjects(mesh.vertices, mesh.indices, mesh.numVertices, mesh.numIndices, mask, false);
  // Matching lasts for one run at most, so a box run cannot leave it on for the next detection.
  m_detector.SetMatchAccumulatedObjects(false);
  return ran;
}

// A null mesh stands for a cube that could not be loaded: detection is skipped but progress still
// moves on.
void SceneObjectExporter::DetectCube(LabeledMeshView* mesh, int k, int n)
{
  if (mesh) detectionStep(*mesh, m_options.labelMask);
  report(CubeProgressText(k, n));
}

bool SceneObjectExporter::EndVolumePass()
{
  const double merging = clockSeconds();
  // The stage times are copied before the reset below.
  m_result.times.volumePass = merging - m_started;
  m_result.times.volumeGrouping = m_detector.Times().grouping;
  m_result.times.volumeExtraction = m_detector.Times().extraction;
  m_detector.ResetStageTimes();
  m_detector.MergeAccumulatedObjects();
  m_result.times.merge = clockSeconds() - merging;
  // The old files of ours stay until the new ones are whole (ExportBoxes); a folder that cannot be
  // listed could not be cleared of them then.
  std::string why;
  if (m_options.writeFiles && !ListExportedFiles(m_folder, classNames(m_detector), nullptr, &why)) {
    fail("Export scene objects failed: " + why);
    return false;
  }
  return true;
}

// putInPlace runs even when exportBoxes stopped early, because it is also what rolls back a
// cancelled or failed export. Its time counts in boxPass.
void SceneObjectExporter::ExportBoxes(const BoxLoader& loadBox)
{
  const double started = clockSeconds();
  m_detector.ResetStageTimes();
  exportBoxes(loadBox);
  putInPlace();
  m_result.times.boxPass = clockSeconds() - started;
  m_result.times.boxGrouping = m_detector.Times().grouping;
  m_result.times.boxExtraction = m_detector.Times().extraction;
}

void SceneObjectExporter::exportBoxes(const BoxLoader& loadBox)
{
  for (int label = 1; label <= 15; ++label) {
    const unsigned int bit = 1u << label;
    if (!(m_options.labelMask & bit)) continue;
    // The boxes are taken out before the label's candidates are cleared; the other order would
    // leave nothing to export.
    std::vector<ObjectBox> boxes = m_detector.GetObjectBoundingBoxes(label);
    m_detector.ClearAccumulatedObjects(label);
    // Each detection run keeps at most the label's limit, but the volume pass accumulates the runs of
    // every cube and the merge only joins overlapping boxes: there may be more candidates than the limit.
    // The files are what the limit holds to; when it cuts, the largest candidates go first, as a
    // detection run keeps its largest groups.
    const int limit = ObjectLimit(m_options.maxObjectNums, label);
    // A negative limit is raised to 0 first, since as size_t it would become a huge number.
    if (boxes.size() > static_cast<size_t>(std::max(limit, 0)))
      std::stable_sort(boxes.begin(), boxes.end(), [](const ObjectBox& a, const ObjectBox& b) {
        return length(a.max - a.min) > length(b.max - b.min);
      });
    // Counts exported objects, not boxes tried, and exportObject advances it. With a limit of 2
    // and three boxes of which the first yields nothing, the second becomes _0 and the third _1.
    int number = 0;
    for (const ObjectBox& box : boxes) {
      if (number >= limit) break;
      if (Cancelled()) return;
      LabeledMeshView mesh;
      m_detector.SetMatchAccumulatedObjects(true);
      const bool loaded = loadBox && loadBox(box, bit, &mesh) && detectionStep(mesh, bit);
      // Needed although detectionStep does the same: when the box fails to load, detectionStep is
      // not called.
      m_detector.SetMatchAccumulatedObjects(false);
      if (!m_options.writeFiles) {
        report(BoxProgressText(label));
        continue;
      }
      // Room for every record of the run: an object's triangles are records of it.
      const size_t records = m_detector.Triangles().size();
      m_indices.resize(3 * records + 3);
      m_normals.resize(records + 1);
      m_counts.resize(m_detector.Groups().size() + 1);
      // Built after the resizes, which may move the memory these pointers refer to. The spare
      // elements above keep m_counts[0] readable even when the run has no groups.
      const ObjectMeshBuffers buffers{m_indices.data(), m_indices.size(), m_counts.data(),
                                      m_counts.size(),  m_normals.data(), m_normals.size()};
      char className[20] = "";
      int objects = 0;
      if (loaded) m_detector.GetObjectMesh(label, className, sizeof(className), &objects, buffers);
      if (!loaded || mesh.numVertices == 0 || objects <= 0) {
        say("No object found!");
        report(BoxProgressText(label));
        continue;
      }
      if (m_counts[0] == 0) continue;  // an object without triangles: no file, no progress
      const double writing = clockSeconds();
      exportObject(label, mesh, number);
      m_result.times.writing += clockSeconds() - writing;
    }
  }
}

// Once every object is whole: the old files of ours go aside, the new ones take their names, and the
// old ones are removed. An export that failed or was cancelled leaves the folder as it was.
void SceneObjectExporter::putInPlace()
{
  if (!m_options.writeFiles) return;
  std::error_code ec;
  // Resets the counts and base names too, so the result does not list files that were rolled back.
  const auto discard = [&] {
    m_files.RollBack();
    m_result.objectsWritten = 0;
    m_result.collidersWritten = 0;
    m_result.bases.clear();
    if (!m_staging.empty()) std::filesystem::remove_all(m_staging, ec);
  };
  if (m_result.cancelled || !m_result.error.empty()) return discard();
  std::vector<std::string> earlier;
  std::string why;
  if (!ListExportedFiles(m_folder, classNames(m_detector), &earlier, &why)) {
    fail("Export scene objects failed: " + why);
    return discard();
  }
  // Old files are moved away rather than deleted because Commit can still fail, and RollBack must
  // then be able to restore them. Finish removes them after the commit.
  for (const std::string& path : earlier)
    if (!m_files.SetAside(path)) {
      fail("Export scene objects failed: cannot delete " + path);
      return discard();
    }
  if (!m_files.Commit(&why)) {
    fail("Export scene objects failed: " + why);
    return discard();
  }
  m_files.Finish();
  if (!m_staging.empty()) std::filesystem::remove_all(m_staging, ec);
}

// Writes the .obj, the .xml and, with a collider writer, the _cld.obj of the run's first object.
// number goes up only at the end, so a return before that leaves it free for the next box.
void SceneObjectExporter::exportObject(int label, const LabeledMeshView& mesh, int& number)
{
  ModelExporter exporter(true, 65530, 65530);
  if (!BuildObjectMesh(mesh, m_indices.data(), m_counts[0], m_normals.data(), exporter)) {
    fail("Export scene objects: an object's triangles name vertices outside its mesh");
    return;
  }
  const std::string base = m_folder + "/" + m_detector.ClassName(label) + "_" + std::to_string(number);
  std::string why;
  if (!PrepareOutputFile(base + ".obj", &why)) {
    fail("Export scene objects failed: " + why);
    return;
  }
  // Each file is written beside its name; they all take their names at the end (putInPlace).
  exporter.SetFileSet(&m_files);
  try {
    exporter.WriteFile(base, m_options.sourceSystem, m_options.targetSystem, true);
  } catch (const std::exception& e) {
    fail("Export scene objects: cannot write " + base + ".obj (" + e.what() + ")");
  }
  // Reached after an exception as well, so the exporter does not keep the pointer. The collider
  // writer gets the file set as its own argument.
  exporter.SetFileSet(nullptr);
  std::error_code ec;
  // The check looks for the partial name because the final one is not taken before Commit.
  if (exporter.LastWriteFailed() || !std::filesystem::exists(Quor::PartialFilePath(base + ".obj"), ec)) {
    fail("Export scene objects: " + base + ".obj was not written" +
         (exporter.LastWriteFailed() ? " whole" : ""));
    return;
  }
  // The attribute file names the object's files by their names alone: it is written under its own name
  // in a folder of the export's, then moved beside its name in the folder.
  if (m_staging.empty()) m_staging = m_folder + "/.objects-being-written";
  std::filesystem::create_directories(m_staging, ec);
  const std::string name = m_detector.ClassName(label) + std::string("_") + std::to_string(number);
  const std::string staged = m_staging + "/" + name;
  // The order matters: the attributes must exist in the staging folder before the rename can move
  // them to the name m_files gives. If any step fails, Drop takes the entry out of the set again.
  if (PrepareOutputFile(base + ".xml", &why) &&
      m_detector.ExportObjectAttributes(label, staged, static_cast<unsigned int>(number), m_options.flipZ) &&
      std::rename((staged + ".xml").c_str(), m_files.Stage(base + ".xml").c_str()) == 0) {
    ++m_result.objectsWritten;
    m_result.bases.push_back(base);
  } else {
    m_files.Drop(base + ".xml");
    fail("Export scene objects: the attribute file " + base + ".xml was not written");
  }
  say("Export " + base + ".obj");
  if (m_colliders) {
    if (!PrepareOutputFile(base + "_cld.obj", &why)) {
      fail("Export scene objects failed: " + why);
    } else {
      try {
        // A false return only means no collider is counted; an exception makes the export fail.
        if (m_colliders(exporter, base, m_options.sourceSystem, m_options.targetSystem, &m_files))
          ++m_result.collidersWritten;
      } catch (const std::exception& e) {
        fail("Export scene objects: the collider file of " + base + " failed (" + e.what() + ")");
      }
    }
  }
  ++number;
  report(BoxProgressText(label));
}

// Runs the whole export. Stopping during the volume pass returns directly, as no object file has
// been written yet; the candidates left in the detector are cleared by the next Begin for its
// labels. From ExportBoxes on, cancelling goes through putInPlace.
SceneObjectExportResult ExportSceneObjects(IndoorObjSegmentation& detector, LabeledMeshSource& source,
                                           const std::string& folder, const SceneObjectExportOptions& options,
                                           const std::function<void(const std::string&)>& progress,
                                           const std::function<void(const std::string&)>& log,
                                           const ColliderWriter& colliders)
{
  SceneObjectExporter exporter(detector, options, progress, log, colliders);
  if (!exporter.Begin(folder)) return exporter.Result();
  const int cubes = source.NumCubes();
  for (int k = 0; k < cubes; ++k) {
    if (exporter.Cancelled()) return exporter.Result();
    LabeledMeshView mesh;
    exporter.DetectCube(source.LoadCube(k, &mesh) ? &mesh : nullptr, k, cubes);
  }
  if (!exporter.EndVolumePass()) return exporter.Result();
  exporter.ExportBoxes([&](const ObjectBox& box, unsigned int bit, LabeledMeshView* mesh) {
    return source.LoadBox(box, bit, mesh);
  });
  return exporter.Result();
}

}  // namespace sceneobjects
