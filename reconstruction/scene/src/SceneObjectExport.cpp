#include "SceneObjectExport.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include "IndoorObjSegmentation.h"
#include "SceneObjectFiles.h"
#include "SceneVectorMath.h"
#include "SementicObjectExtractor.h"

namespace sceneobjects {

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

void SetDetectionLabelParams(IndoorObjSegmentation& detector, const std::vector<int>& maxObjectNums)
{
  for (int label = 1; label <= 15; ++label) {
    const int maxObjects = static_cast<size_t>(label) < maxObjectNums.size() ? maxObjectNums[label] : 3;
    detector.SetLabelParams(label, ObjectLabelParams{maxObjects, DetectionMinAreaCm2(label)});
  }
}

std::string CubeProgressText(int k, int n)
{
  const float value = static_cast<float>(k + 1) * 50.0f / static_cast<float>(n > 0 ? n : 1);
  return std::to_string(static_cast<int>(value));
}

std::string BoxProgressText(int label)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(static_cast<float>(label) * 3.125f + 50.0f));
  return text;
}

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

std::vector<std::string> classNames(const IndoorObjSegmentation& detector)
{
  std::vector<std::string> names;
  for (int label = 0; label <= 15; ++label)
    if (const char* name = detector.ClassName(label)) names.push_back(name);
  return names;
}

// False when the mesh was empty: the detector then still holds the objects of an earlier mesh.
bool detectionStep(IndoorObjSegmentation& detector, LabeledMeshView& mesh, unsigned int mask,
                   const SceneObjectExportOptions& options)
{
  SetDetectionLabelParams(detector, options.maxObjectNums);
  const bool ran =
      detector.DetectObjects(mesh.vertices, mesh.indices, mesh.numVertices, mesh.numIndices, mask, false);
  detector.SetMatchAccumulatedObjects(false);
  return ran;
}

}  // namespace

SceneObjectExportResult ExportSceneObjects(IndoorObjSegmentation& detector, LabeledMeshSource& source,
                                           const std::string& folderIn,
                                           const SceneObjectExportOptions& options,
                                           const std::function<void(const std::string&)>& progress,
                                           const std::function<void(const std::string&)>& log,
                                           const ColliderWriter& colliders)
{
  SceneObjectExportResult result;
  auto say = [&](const std::string& text) {
    if (log) log(text);
  };
  auto report = [&](const std::string& text) {
    if (progress) progress(text);
  };
  auto fail = [&](const std::string& text) {
    if (result.error.empty()) result.error = text;
    say(text);
  };
  std::string folder, why;
  if (!ResolveExportFolder(folderIn, &folder, &why)) {
    result.folderRefused = true;
    result.error = "Export scene objects refused: " + why;
    say(result.error);
    return result;
  }

  detector.SetColorizeObjects(false);
  detector.SetCoordinateSystem(options.targetSystem);
  detector.SetOutputFolder(folder);
  detector.SetAccumulateObjects(true);

  const int cubes = source.NumCubes();
  for (int k = 0; k < cubes; ++k) {
    LabeledMeshView mesh;
    if (source.LoadCube(k, &mesh)) detectionStep(detector, mesh, options.labelMask, options);
    report(CubeProgressText(k, cubes));
  }
  detector.MergeAccumulatedObjects();
  if (!DeleteExportedFiles(folder, classNames(detector), &why)) {
    fail("Export scene objects failed: " + why);
    return result;
  }

  std::vector<uint32_t> indices, counts;
  std::vector<float3> normals;
  for (int label = 1; label <= 15; ++label) {
    const unsigned int bit = 1u << label;
    if (!(options.labelMask & bit)) continue;
    const std::vector<ObjectBox> boxes = detector.GetObjectBoundingBoxes(label);
    detector.ClearAccumulatedObjects(label);
    int number = 0;
    for (const ObjectBox& box : boxes) {
      LabeledMeshView mesh;
      detector.SetMatchAccumulatedObjects(true);
      const bool loaded = source.LoadBox(box, bit, &mesh) && detectionStep(detector, mesh, bit, options);
      detector.SetMatchAccumulatedObjects(false);
      if (options.writeFiles) {
        // Room for every record of the run: an object's triangles are records of it.
        const size_t records = detector.Triangles().size();
        indices.resize(3 * records + 3);
        normals.resize(records + 1);
        counts.resize(detector.Groups().size() + 1);
        ObjectMeshBuffers buffers{indices.data(), indices.size(), counts.data(),
                                  counts.size(),  normals.data(), normals.size()};
        char className[20];
        int objects = 0;
        if (loaded) detector.GetObjectMesh(label, className, sizeof(className), &objects, buffers);
        if (!loaded || mesh.numVertices == 0 || objects <= 0) {
          say("No object found!");
          report(BoxProgressText(label));
          continue;
        }
        const uint32_t used = counts[0];
        if (used == 0) continue;
        ModelExporter exporter(true, 65530, 65530);
        if (!BuildObjectMesh(mesh, indices.data(), used, normals.data(), exporter)) {
          fail("Export scene objects: an object's triangles name vertices outside its mesh");
          continue;
        }
        const std::string base = folder + "/" + className + "_" + std::to_string(number);
        if (!PrepareOutputFile(base + ".obj", &why)) {
          fail("Export scene objects failed: " + why);
          continue;
        }
        try {
          exporter.WriteFile(base, options.sourceSystem, options.targetSystem, true);
        } catch (const std::exception& e) {
          fail("Export scene objects: cannot write " + base + ".obj (" + e.what() + ")");
        }
        if (!detector.ObjFileExists(base)) {
          if (result.error.empty()) fail("Export scene objects: " + base + ".obj was not written");
          continue;
        }
        if (detector.ExportObjectAttributes(label, base, static_cast<unsigned int>(number), options.flipZ)) {
          ++result.objectsWritten;
          result.bases.push_back(base);
        } else {
          fail("Export scene objects: the attribute file " + base + ".xml was not written");
        }
        say("Export " + base + ".obj");
        if (colliders) {
          if (!PrepareOutputFile(base + "_cld.obj", &why)) {
            fail("Export scene objects failed: " + why);
          } else {
            try {
              if (colliders(exporter, base, options.sourceSystem, options.targetSystem))
                ++result.collidersWritten;
            } catch (const std::exception& e) {
              fail("Export scene objects: the collider file of " + base + " failed (" + e.what() + ")");
            }
          }
        }
        ++number;
      }
      report(BoxProgressText(label));
    }
  }
  return result;
}

}  // namespace sceneobjects
