// The probe family's kernel bodies. Host-device functors: under g++ they run on CPU threads, under nvcc
// in CUDA kernels. Only the two backend sources include this file (it declares a constant).
#pragma once

#include "Probe.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Block.h"
#include "quorgpu/Constant.h"

namespace Quor {
namespace gpu {
namespace probe {

// ScaleFunctor reads this by name instead of carrying the parameters as a member, so a launch sees
// whatever was uploaded last.
QUOR_CONSTANT(ScaleParams, c_scaleParams);

struct CountVisitsFunctor {
  unsigned char* visits;
  // A plain increment is enough because each index belongs to one item. An index run twice would
  // leave 2 instead of 1.
  QUOR_HOST_DEVICE void operator()(int64_t i) const { visits[i] += 1; }
};

struct RecordLaunchFunctor {
  KernelIndex* records;
  QUOR_HOST_DEVICE void operator()(const KernelIndex& t) const
  {
    // Linear block index with x running fastest, formed in 64 bits so that a large grid does not
    // wrap. In a grid of 4 x 3 x 2, block (1, 2, 1) is 1 + 4 * (2 + 3 * 1) = 21; with 8 threads a
    // block, its rank 5 writes record 173.
    const uint64_t block =
        t.blockIdx.x + static_cast<uint64_t>(t.gridDim.x) *
                           (t.blockIdx.y + static_cast<uint64_t>(t.gridDim.y) * t.blockIdx.z);
    records[block * t.count + t.rank] = t;
  }
};

template <class T>
struct SumAndScanKernel {
  // The reduction and the two scans work in place, so each needs its own copy of the input. A
  // block may have at most kMaxBlockThreads threads.
  struct Shared {
    T sum[kMaxBlockThreads];
    T inclusive[kMaxBlockThreads];
    T exclusive[kMaxBlockThreads];
    T total;
  };
  struct Local {
    T own;
  };
  static constexpr int kPhases = 3;

  const T* in;
  T* sums;
  T* inclusive;
  T* exclusive;
  T* totals;
  T* exclusiveFromLocal;

  // Fills this thread's slots. The collectives of the next phase combine the slots of the whole
  // block, so they cannot start in this phase, while other threads may still be writing.
  QUOR_HOST_DEVICE void operator()(Phase<0>, const KernelIndex& t, Shared& s, Local& l) const
  {
    l.own = in[static_cast<size_t>(t.blockIdx.x) * t.count + t.rank];
    s.sum[t.rank] = l.own;
    s.inclusive[t.rank] = l.own;
    s.exclusive[t.rank] = l.own;
  }
  // For the inputs 3, 1, 4 the sum is 8, the inclusive scan 3, 4, 8, the exclusive scan 0, 3, 4
  // and the total 8. The results are read in the next phase, once all threads have finished here.
  QUOR_HOST_DEVICE void operator()(Phase<1>, const KernelIndex& t, Shared& s, Local&) const
  {
    BlockReduceSum(t, s.sum);
    BlockInclusiveScan(t, s.inclusive, Plus());
    BlockExclusiveSum(t, s.exclusive, &s.total);
  }
  QUOR_HOST_DEVICE void operator()(Phase<2>, const KernelIndex& t, Shared& s, Local& l) const
  {
    const size_t g = static_cast<size_t>(t.blockIdx.x) * t.count + t.rank;
    inclusive[g] = s.inclusive[t.rank];
    exclusive[g] = s.exclusive[t.rank];
    // Equals the exclusive scan exactly for int; for float the subtraction may round differently.
    // It also shows that Local survives from the first phase to the last.
    exclusiveFromLocal[g] = s.inclusive[t.rank] - l.own;
    // One writer per block is enough, and the reduced sum is taken from slot 0.
    if (t.rank == 0) {
      sums[t.blockIdx.x] = s.sum[0];
      totals[t.blockIdx.x] = s.total;
    }
  }
};

// With 5, -2, 0, 7 in a block of four, ranks 0 and 3 get slots 0 and 1, the output starts 5, 7 and
// the count is 2. The remaining two outputs are left unwritten.
struct CompactKernel {
  struct Shared {
    BallotStorage ballot;
  };
  struct Local {
    int value;
    unsigned slot;
  };
  static constexpr int kPhases = 2;

  const int* in;
  int* out;
  unsigned* counts;

  QUOR_HOST_DEVICE void operator()(Phase<0>, const KernelIndex& t, Shared& s, Local& l) const
  {
    l.value = in[static_cast<size_t>(t.blockIdx.x) * t.count + t.rank];
    // The slot is the number of positive values at lower ranks, which keeps the order. Zero does
    // not count as positive.
    l.slot = BlockBallotCount(t, l.value > 0, s.ballot);
  }
  QUOR_HOST_DEVICE void operator()(Phase<1>, const KernelIndex& t, Shared& s, Local& l) const
  {
    if (l.value > 0) out[static_cast<size_t>(t.blockIdx.x) * t.count + l.slot] = l.value;
    // The total covers the whole block, so it is read one phase after the ballot.
    if (t.rank == 0) counts[t.blockIdx.x] = s.ballot.total;
  }
};

struct AtomicContentionFunctor {
  AtomicTotals* totals;
  int64_t n;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    // A permutation of [0, n) (7919 is prime and n a power of two), so extremes are not hit in order.
    const int p = static_cast<int>((i * 7919) % n);
    AtomicAdd(&totals->addInt, 1);
    AtomicAdd(&totals->addUnsigned, 2u);
    AtomicSub(&totals->subInt, 3);
    AtomicSub(&totals->subUnsigned, 1u);
    // Steps of 1 and 0.5 add up exactly in float only while the totals stay below 2^23; larger
    // counts would round.
    AtomicAdd(&totals->addFloat, 1.0f);
    AtomicSub(&totals->subFloat, 0.5f);
    // Centred on zero, so the signed extremes lie on both sides: -4 and 3 for n = 8.
    AtomicMin(&totals->minInt, p - static_cast<int>(n / 2));
    AtomicMax(&totals->maxInt, p - static_cast<int>(n / 2));
    AtomicMin(&totals->minUnsigned, static_cast<unsigned>(p) + 5u);
    AtomicMax(&totals->maxUnsigned, static_cast<unsigned>(p) + 5u);
    AtomicMin(&totals->minFloat, static_cast<float>(p) * 0.25f - 1000.0f);
    AtomicMax(&totals->maxFloat, static_cast<float>(p) * 0.25f - 1000.0f);
    // Modulo 31 keeps the shift off the sign bit of an int; the unsigned form may use all 32 bits.
    AtomicOr(&totals->orInt, 1 << (p % 31));
    AtomicOr(&totals->orUnsigned, 1u << (p % 32));
    // Increment through compare-and-swap alone: exact only if CAS is atomic.
    int expected = 0;
    // AtomicCAS returns the value it found, and the swap happened only if that equals `expected`.
    // If the counter holds 7, the first try with 0 returns 7 and the second tries 7 to 8; another
    // thread getting in between costs one more round.
    for (;;) {
      const int seen = AtomicCAS(&totals->casCounter, expected, expected + 1);
      if (seen == expected) break;
      expected = seen;
    }
    unsigned expectedU = 0;
    for (;;) {
      const unsigned seen = AtomicCAS(&totals->casUnsigned, expectedU, expectedU + 2u);
      if (seen == expectedU) break;
      expectedU = seen;
    }
  }
};

// The order of items is free, but no value may be lost or duplicated. From a slot of 0, items run
// as 2, 0, 1 take out 0, 3, 1 and leave 2, so the old values and the final slot together hold 0 to
// 3 once each.
struct ExchangeChainFunctor {
  int* slot;
  int* olds;
  QUOR_HOST_DEVICE void operator()(int64_t i) const { olds[i] = AtomicExch(slot, static_cast<int>(i) + 1); }
};

// Float is the type of a filtered texel: float for single-channel images, float4 for uchar4. Point
// results stay in T.
template <class T>
struct SampleFunctor {
  using Float = typename Texture2D<T>::Float;
  Texture2D<T> texture;
  const float2* points;
  T* point;
  Float* linear;
  Float* byMode;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const float2 p = points[i];
    point[i] = texture.Fetch(p.x, p.y);
    linear[i] = texture.FetchLinear(p.x, p.y);
    byMode[i] = texture.Sample(p.x, p.y);
  }
};

struct WriteSurfaceFunctor {
  Surface2D<float> surface;
  const int2* coords;
  const float* values;
  int n;
  float* reads;
  // Ignores its index and loops over all points itself, so it must be launched with a single
  // thread. Each read directly follows its write, before a later point can clamp to the same
  // texel.
  QUOR_HOST_DEVICE void operator()(const KernelIndex&) const
  {
    for (int i = 0; i < n; ++i) {
      surface.Write(values[i], coords[i].x, coords[i].y);
      reads[i] = surface.Read(coords[i].x, coords[i].y);
    }
  }
};

struct ScaleFunctor {
  const float* in;
  float* out;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    // The table repeats every four items. For i = 5 with in = 3, scale = 2, offset = 1 and
    // table[1] = 10, the result is 3 * 2 + 1 + 10 = 17.
    out[i] =
        in[i] * c_scaleParams.scale + c_scaleParams.offset + static_cast<float>(c_scaleParams.table[i % 4]);
  }
};

}  // namespace probe
}  // namespace gpu
}  // namespace Quor
