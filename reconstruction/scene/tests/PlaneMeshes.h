// Test meshes for the plane tests: flat grids in any orientation, appended into one mesh with a normal
// per vertex.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <memory>
#include <vector>

#include "PlaneFinder.h"

namespace planetest {

struct MeshBuilder {
  std::vector<float3> positions, normals;
  std::vector<unsigned> indices;

  // An nu x nv grid at origin + i du + j dv with the given normal, two triangles a cell (diagonal from
  // (i, j) to (i + 1, j + 1)). `keep` may drop vertices (with their triangles); `normalOf` may replace
  // a vertex's normal. Returns the index of its first vertex.
  unsigned Grid(int nu, int nv, const Eigen::Vector3d& origin, const Eigen::Vector3d& du,
                const Eigen::Vector3d& dv, const Eigen::Vector3d& normal,
                std::function<bool(int, int)> keep = nullptr,
                std::function<Eigen::Vector3d(int, int)> normalOf = nullptr)
  {
    const unsigned first = static_cast<unsigned>(positions.size());
    std::vector<int> id(static_cast<size_t>(nu) * nv, -1);
    for (int j = 0; j < nv; ++j)
      for (int i = 0; i < nu; ++i) {
        if (keep && !keep(i, j)) continue;
        const Eigen::Vector3d p = origin + i * du + j * dv;
        const Eigen::Vector3d n = normalOf ? normalOf(i, j) : normal;
        id[j * nu + i] = static_cast<int>(positions.size());
        positions.push_back(make_float3(float(p.x()), float(p.y()), float(p.z())));
        normals.push_back(make_float3(float(n.x()), float(n.y()), float(n.z())));
      }
    auto tri = [&](int a, int b, int c) {
      if (a < 0 || b < 0 || c < 0) return;
      indices.insert(indices.end(), {unsigned(a), unsigned(b), unsigned(c)});
    };
    for (int j = 0; j + 1 < nv; ++j)
      for (int i = 0; i + 1 < nu; ++i) {
        const int a = id[j * nu + i], b = id[j * nu + i + 1], c = id[(j + 1) * nu + i + 1],
                  d = id[(j + 1) * nu + i];
        tri(a, b, c);
        tri(a, c, d);
      }
    return first;
  }

  quor::MeshPtr View() const
  {
    return std::make_shared<const quor::TriangularMeshF>(positions.data(), int(positions.size()),
                                                         indices.data(), int(indices.size() / 3),
                                                         normals.data(), int(normals.size()));
  }
};

inline const Eigen::Vector3d kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1);

}  // namespace planetest
