// What a view of the volume (a visibility scan, a ray cast) depends on besides the viewer's own
// settings: the pose bit for bit, the volume's change stamp and its parameter block byte for byte
// (matrices, visible-block count, fusion parameters). Two views with equal keys see the same thing.
#pragma once

#include <cstdint>
#include <cstring>

#include "VoxelHashData.h"
#include "quorrecon/Matrix4x4.h"

class VolumeViewKey {
public:
  bool Matches(const Quor::Matrix4x4& pose, const HashParams& params, uint64_t stamp) const
  {
    return m_valid && m_stamp == stamp && std::memcmp(m_pose, &pose, sizeof(m_pose)) == 0 &&
           std::memcmp(m_params, &params, sizeof(m_params)) == 0;
  }
  void Set(const Quor::Matrix4x4& pose, const HashParams& params, uint64_t stamp)
  {
    std::memcpy(m_pose, &pose, sizeof(m_pose));
    std::memcpy(m_params, &params, sizeof(m_params));
    m_stamp = stamp;
    m_valid = true;
  }
  void Clear() { m_valid = false; }

private:
  bool m_valid = false;
  uint64_t m_stamp = 0;
  unsigned char m_pose[sizeof(Quor::Matrix4x4)] = {};
  unsigned char m_params[sizeof(HashParams)] = {};
};
