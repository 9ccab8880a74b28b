// Lane moves of 256-bit vectors for the CPU kernels. The first Zen cores split every 256-bit operation into
// two 128-bit halves; there a two-source lane permute (vperm2i128) is eight micro-operations, one every
// three cycles, while a lane extract is one and an insert or a blend two. These give the results of
// _mm256_permute2x128_si256 with 0x21 (a's high lane, then b's low lane), 0x20 (both low lanes) and 0x31
// (both high lanes) from the cheap operations; elsewhere they cost the same or one operation more.
#pragma once

#if defined(__AVX2__)
#include <immintrin.h>

#include "quorgpu/Annotations.h"

namespace sgm {
namespace details {
namespace cpu {

QUOR_FORCEINLINE __m256i highThenLow(__m256i a, __m256i b)
{
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm256_extracti128_si256(a, 1)),
                                 _mm256_castsi256_si128(b), 1);
}

QUOR_FORCEINLINE __m256i lowLanes(__m256i a, __m256i b)
{
  return _mm256_inserti128_si256(a, _mm256_castsi256_si128(b), 1);
}

QUOR_FORCEINLINE __m256i highLanes(__m256i a, __m256i b)
{
  return _mm256_blend_epi32(b, _mm256_castsi128_si256(_mm256_extracti128_si256(a, 1)), 0x0F);
}

// The two lanes of a swapped.
QUOR_FORCEINLINE __m256i swapLanes(__m256i a) { return highThenLow(a, a); }

}  // namespace cpu
}  // namespace details
}  // namespace sgm
#endif
