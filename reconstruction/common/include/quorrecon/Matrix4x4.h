// The 4 x 4 float matrix of poses and transforms: 16 elements in row-major order, element (r, c) at
// 4r + c. A pose maps camera to world coordinates: rotation in the upper-left 3 x 3 block, translation
// in column 3 (elements 3, 7, 11), bottom row (0, 0, 0, 1). The record is trivially copyable and passed
// to kernels by value.
#pragma once

#include "quorgpu/Annotations.h"
#include "quorgpu/VectorTypes.h"

namespace Quor {

template <class T, class T4, class T3>
class Matrix4x4Template {
public:
  // Like the CUDA vector types, a default-constructed matrix is not initialised (it may live in
  // constant memory); start from Identity() or fill it.
  Matrix4x4Template() = default;

  QUOR_HOST_DEVICE static Matrix4x4Template Identity()
  {
    Matrix4x4Template m;
    for (int i = 0; i < 16; ++i) m.entries[i] = (i % 5 == 0) ? T(1) : T(0);
    return m;
  }

  // Sixteen values given row by row.
  QUOR_HOST_DEVICE static Matrix4x4Template FromRowMajor(const T* values)
  {
    Matrix4x4Template m;
    for (int i = 0; i < 16; ++i) m.entries[i] = values[i];
    return m;
  }

  // Sixteen values given column by column (translation in 12, 13, 14): the transposed copy.
  QUOR_HOST_DEVICE static Matrix4x4Template FromColumnMajor(const T* values)
  {
    Matrix4x4Template m;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m.entries[4 * r + c] = values[4 * c + r];
    return m;
  }

  // True exactly when element (3, 3) is 1 (not-a-number there gives false), so the failed matrix of
  // tracking (all negative infinity) is not a valid transform.
  QUOR_HOST_DEVICE bool IsValidTransform() const { return entries[15] == T(1); }

  QUOR_HOST_DEVICE T& operator()(int r, int c) { return entries[4 * r + c]; }
  QUOR_HOST_DEVICE const T& operator()(int r, int c) const { return entries[4 * r + c]; }
  QUOR_HOST_DEVICE T& operator[](int i) { return entries[i]; }
  QUOR_HOST_DEVICE const T& operator[](int i) const { return entries[i]; }

  // Row-major product this x other, all sixteen terms.
  QUOR_HOST_DEVICE Matrix4x4Template operator*(const Matrix4x4Template& o) const
  {
    Matrix4x4Template out;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        T sum = T(0);
        for (int k = 0; k < 4; ++k) sum += entries[4 * r + k] * o.entries[4 * k + c];
        out.entries[4 * r + c] = sum;
      }
    }
    return out;
  }

  // Inverse by cofactor expansion. All cofactors are formed before `out` is written, so `out` may be
  // this matrix. A determinant that is exactly zero or not a number gives false and leaves `out` as it
  // was; there is no tolerance, so a nearly singular matrix yields a large but finite inverse.
  QUOR_HOST_DEVICE bool Inverse(Matrix4x4Template& out) const
  {
    const T* m = entries;
    T inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];

    const T det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == T(0) || det != det) return false;
    const T r = T(1) / det;
    for (int i = 0; i < 16; ++i) out.entries[i] = inv[i] * r;
    return true;
  }

  T entries[16];
};

using Matrix4x4 = Matrix4x4Template<float, float4, float3>;

}  // namespace Quor
