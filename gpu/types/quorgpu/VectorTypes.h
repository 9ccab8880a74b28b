// The CUDA vector types (float2, float3, float4, int2, int3, int4, uint2..uint4, uchar3, uchar4, short2,
// ushort2) with their make_ functions. CUDA translation units and host code of libraries built with
// the CUDA backend use the toolkit's own definitions; elsewhere ours have the same size and alignment,
// so records built from them cross library boundaries unchanged.
#pragma once

#if defined(__CUDACC__) || defined(QUOR_WITH_CUDA)
#include <vector_functions.h>
#include <vector_types.h>
#else

#include <cstdint>

#define QUOR_VECTOR_TYPE_2(T, N, A)   \
  struct alignas(A) N##2 { T x, y; }; \
  inline N##2 make_##N##2(T x, T y)   \
  {                                   \
    N##2 v;                           \
    v.x = x;                          \
    v.y = y;                          \
    return v;                         \
  }
#define QUOR_VECTOR_TYPE_3(T, N)         \
  struct N##3 { T x, y, z; };            \
  inline N##3 make_##N##3(T x, T y, T z) \
  {                                      \
    N##3 v;                              \
    v.x = x;                             \
    v.y = y;                             \
    v.z = z;                             \
    return v;                            \
  }
#define QUOR_VECTOR_TYPE_4(T, N, A)           \
  struct alignas(A) N##4 { T x, y, z, w; };   \
  inline N##4 make_##N##4(T x, T y, T z, T w) \
  {                                           \
    N##4 v;                                   \
    v.x = x;                                  \
    v.y = y;                                  \
    v.z = z;                                  \
    v.w = w;                                  \
    return v;                                 \
  }

QUOR_VECTOR_TYPE_2(float, float, 8)
QUOR_VECTOR_TYPE_3(float, float)
QUOR_VECTOR_TYPE_4(float, float, 16)
QUOR_VECTOR_TYPE_2(int, int, 8)
QUOR_VECTOR_TYPE_3(int, int)
QUOR_VECTOR_TYPE_4(int, int, 16)
QUOR_VECTOR_TYPE_2(unsigned int, uint, 8)
QUOR_VECTOR_TYPE_3(unsigned int, uint)
QUOR_VECTOR_TYPE_4(unsigned int, uint, 16)
QUOR_VECTOR_TYPE_2(short, short, 4)
QUOR_VECTOR_TYPE_2(unsigned short, ushort, 4)
QUOR_VECTOR_TYPE_2(unsigned char, uchar, 2)
QUOR_VECTOR_TYPE_3(unsigned char, uchar)
QUOR_VECTOR_TYPE_4(unsigned char, uchar, 4)

#undef QUOR_VECTOR_TYPE_2
#undef QUOR_VECTOR_TYPE_3
#undef QUOR_VECTOR_TYPE_4

static_assert(sizeof(float3) == 12 && alignof(float3) == 4, "float3 layout");
static_assert(sizeof(float4) == 16 && alignof(float4) == 16, "float4 layout");
static_assert(sizeof(uchar4) == 4 && alignof(uchar4) == 4, "uchar4 layout");
static_assert(sizeof(int3) == 12, "int3 layout");

#endif
