// Collision geometry of a reconstructed mesh: its planes (PlaneFinder) become, per plane, a convex
// collider (the outline as a fan about its mean), a box collider (the minimum-area rectangle as two
// triangles) and mesh colliders (the plane's own triangles), each a named sub-mesh of the extractor's
// exporter; or, in paint mode, the input's vertices take one colour per plane. The collider mesh can be
// written as P "_cld.obj".
//
// The thresholds of the plane search come from the owner (a settings record it fills), not from the
// global settings. Not safe for overlapping calls: flags and the collider mesh are shared.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "quorcore/ModelExporter.h"

// What the plane search takes from the application's settings; angles in degrees.
struct PlaneColliderSettings {
  float planeFindingDistThres = 0.1f;
  float planeFindingAngleThres = 40.0f;
  float planeFindingMinArea = 0.07f;
  float planeMergingAngleThres = 30.0f;
};

class PlaneColliderExtractor {
public:
  PlaneColliderExtractor();

  // False when the input has no triangle. The input is changed only in paint mode (its colours).
  bool ExtractColliders(ModelExporter& input);
  // Writes the collider mesh to path + "_cld.obj"; nothing (and no "Done." message) when it holds no
  // triangle. The file is written whole or not at all: false when it could not be (a full disk), and
  // then no file of that name changed. With m_files set, the file is written beside its name into that
  // set, whose owner puts it in place.
  bool SaveColliderFile(const std::string& path, Quor::ECoordinateSys source, Quor::ECoordinateSys target);

  bool m_meshColliders = false;
  bool m_convexColliders = false;
  bool m_boxColliders = false;
  bool m_buildColliders = false;
  bool m_rebaseIndices = false;
  bool m_reportProgress = true;
  Quor::FileSetWriter* m_files = nullptr;
  ModelExporter m_colliderMesh;
  struct Timer {
    std::chrono::steady_clock::time_point start;
    bool running = false;
    void Start()
    {
      start = std::chrono::steady_clock::now();
      running = true;
    }
    double Seconds() const
    {
      return running ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : 0.0;
    }
  } m_timer;
  PlaneColliderSettings m_settings;

  // Shared with the tests: the orientation word of a unit normal (y up), and a fixed six-decimal number.
  static std::string OrientationWord(float upComponent);
  static std::string Number(double value);

private:
  void _AddMeshColliders(ModelExporter& input, const std::vector<float>& areas,
                         const std::vector<float3>& normals, int numPlanes, const std::vector<int>& planeIds);
  void _AppendSubMesh(const std::string& name, const float3* positions, unsigned numPositions,
                      const unsigned* indices, unsigned numIndices);
};
