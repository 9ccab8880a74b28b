// Gathers of eight 32-bit values by scalar loads, for data in the first levels of cache: there eight
// plain loads complete sooner than the AVX2 gather instruction, and the results are the same.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>

#include "quorgpu/Annotations.h"

namespace sgm {
namespace details {
namespace cpu {

// Lane i: the 32 bits at byte offset scale * index[i] from base where mask[i] is set, else 0. A lane
// without its mask bit reads nothing (its index may be anything).
template <int kScale>
QUOR_FORCEINLINE __m256i gather32(const void* base, __m256i index, __m256i mask)
{
  alignas(32) int32_t at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_and_si256(index, mask));
  const char* b = static_cast<const char*>(base);
  int32_t v[8];
  for (int i = 0; i < 8; ++i) std::memcpy(&v[i], b + static_cast<int64_t>(at[i]) * kScale, 4);
  return _mm256_and_si256(_mm256_setr_epi32(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]), mask);
}

}  // namespace cpu
}  // namespace details
}  // namespace sgm
#endif
