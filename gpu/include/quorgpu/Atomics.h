// Atomic read-modify-write operations for int, unsigned and float, returning the old value as CUDA's
// intrinsics do. Host code (the CPU backend) uses GCC's __atomic built-ins with relaxed ordering, like
// CUDA's atomics: they make concurrent updates exact, not publish other memory. Float operations other
// than exchange are compare-and-swap loops on the CPU.
#pragma once

#include <cstring>
#include <type_traits>

#include "quorgpu/Annotations.h"

namespace Quor {
namespace gpu {

namespace detail {
// Every operation below asserts one of these two traits, so another type stops at compile time
// instead of reaching the casts to int, which assume 32-bit values.
template <class T>
constexpr bool kAtomicScalar =
    std::is_same<T, int>::value || std::is_same<T, unsigned>::value || std::is_same<T, float>::value;
// Leaves out float, for operations that work on the bits of an integer.
template <class T>
constexpr bool kAtomicInteger = std::is_same<T, int>::value || std::is_same<T, unsigned>::value;

#if !QUOR_DEVICE_CODE
// Compare-and-swap loop applying `op` to the current value (host side).
template <class T, class Op>
inline T HostAtomicUpdate(T* address, Op op)
{
  // `op` runs again after each failed exchange, so it must have no side effects and depend only on
  // its argument.
  T old;
  __atomic_load(address, &old, __ATOMIC_RELAXED);
  T desired = op(old);
  // A failed exchange writes the value it found into `old`, which is why only `desired` is
  // computed again. Adding 3 to 5 while another thread stores 7: the exchange fails, `old` becomes
  // 7, 10 is stored and 7 is returned. The weak form may also fail without a change; the loop just
  // repeats.
  while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    desired = op(old);
  return old;
}
#endif

#if QUOR_DEVICE_CODE
// Works on the float's bits through the integer atomicCAS. The loop ends without a store once
// `value` is not smaller, which includes a NaN on either side.
__device__ __forceinline__ float DeviceFloatUpdateMin(float* address, float value)
{
  int* a = reinterpret_cast<int*>(address);
  int old = *a;
  while (value < __int_as_float(old)) {
    const int assumed = old;
    old = atomicCAS(a, assumed, __float_as_int(value));
    // atomicCAS returns what it found, so equality with `assumed` means the store took place. With
    // 5 stored and 3 offered, a rival's 2 comes back instead, 3 < 2 fails and 2 is returned.
    if (old == assumed) break;
  }
  return __int_as_float(old);
}
// Mirror of DeviceFloatUpdateMin: stores only while `value` is greater, so equal values and NaN
// leave the memory as it is.
__device__ __forceinline__ float DeviceFloatUpdateMax(float* address, float value)
{
  int* a = reinterpret_cast<int*>(address);
  int old = *a;
  while (value > __int_as_float(old)) {
    const int assumed = old;
    old = atomicCAS(a, assumed, __float_as_int(value));
    if (old == assumed) break;
  }
  return __int_as_float(old);
}
#endif
}  // namespace detail

template <class T>
QUOR_HOST_DEVICE inline T AtomicAdd(T* address, T value)
{
  static_assert(detail::kAtomicScalar<T>, "AtomicAdd: int, unsigned or float");
#if QUOR_DEVICE_CODE
  return atomicAdd(address, value);
#else
  // __atomic_fetch_add takes no floats, hence the loop for them.
  if constexpr (std::is_same<T, float>::value)
    return detail::HostAtomicUpdate(address, [value](float v) { return v + value; });
  else
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
#endif
}

template <class T>
QUOR_HOST_DEVICE inline T AtomicSub(T* address, T value)
{
  static_assert(detail::kAtomicScalar<T>, "AtomicSub: int, unsigned or float");
#if QUOR_DEVICE_CODE
  // atomicSub has no float overload; adding the negated value gives the same result.
  if constexpr (std::is_same<T, float>::value)
    return atomicAdd(address, -value);
  else
    return atomicSub(address, value);
#else
  if constexpr (std::is_same<T, float>::value)
    return detail::HostAtomicUpdate(address, [value](float v) { return v - value; });
  else
    return __atomic_fetch_sub(address, value, __ATOMIC_RELAXED);
#endif
}

template <class T>
QUOR_HOST_DEVICE inline T AtomicExch(T* address, T value)
{
  static_assert(detail::kAtomicScalar<T>, "AtomicExch: int, unsigned or float");
#if QUOR_DEVICE_CODE
  return atomicExch(address, value);
#else
  // The generic built-in passes values through pointers, so one call serves floats and integers
  // alike.
  T old;
  __atomic_exchange(address, &value, &old, __ATOMIC_RELAXED);
  return old;
#endif
}

// Stores `value` when the current value equals `compare` (bit for bit, for floats); returns the old value.
template <class T>
QUOR_HOST_DEVICE inline T AtomicCAS(T* address, T compare, T value)
{
  static_assert(detail::kAtomicScalar<T>, "AtomicCAS: int, unsigned or float");
#if QUOR_DEVICE_CODE
  if constexpr (std::is_same<T, float>::value)
    return __int_as_float(
        atomicCAS(reinterpret_cast<int*>(address), __float_as_int(compare), __float_as_int(value)));
  else
    return atomicCAS(address, compare, value);
#else
  if constexpr (std::is_same<T, float>::value) {
    // Comparing as integers lets a NaN match the same NaN and keeps 0.0 apart from -0.0.
    unsigned c, v;
    std::memcpy(&c, &compare, sizeof(c));
    std::memcpy(&v, &value, sizeof(v));
    // The strong form is needed because there is no loop: a spurious failure would return a value
    // equal to `compare` although nothing was stored.
    __atomic_compare_exchange_n(reinterpret_cast<unsigned*>(address), &c, v, false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
    // `c` holds the old value either way: overwritten on failure, equal to it on success.
    float old;
    std::memcpy(&old, &c, sizeof(old));
    return old;
  } else {
    // `compare` is this function's own copy, so the built-in can overwrite it with the value
    // found.
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;
  }
#endif
}

template <class T>
QUOR_HOST_DEVICE inline T AtomicMin(T* address, T value)
{
  static_assert(detail::kAtomicScalar<T>, "AtomicMin: int, unsigned or float");
#if QUOR_DEVICE_CODE
  if constexpr (std::is_same<T, float>::value)
    return detail::DeviceFloatUpdateMin(address, value);
  else
    return atomicMin(address, value);
#else
  // On a tie or a NaN the lambda yields `v`, so the loop writes the current value back unchanged.
  return detail::HostAtomicUpdate(address, [value](T v) { return value < v ? value : v; });
#endif
}

template <class T>
QUOR_HOST_DEVICE inline T AtomicMax(T* address, T value)
{
  static_assert(detail::kAtomicScalar<T>, "AtomicMax: int, unsigned or float");
#if QUOR_DEVICE_CODE
  if constexpr (std::is_same<T, float>::value)
    return detail::DeviceFloatUpdateMax(address, value);
  else
    return atomicMax(address, value);
#else
  return detail::HostAtomicUpdate(address, [value](T v) { return v < value ? value : v; });
#endif
}

// The returned old value tells a caller whether it was the one to set a bit: or-ing 1 into 4
// stores 5 and returns 4.
template <class T>
QUOR_HOST_DEVICE inline T AtomicOr(T* address, T value)
{
  static_assert(detail::kAtomicInteger<T>, "AtomicOr: int or unsigned");
#if QUOR_DEVICE_CODE
  return atomicOr(address, value);
#else
  return __atomic_fetch_or(address, value, __ATOMIC_RELAXED);
#endif
}

}  // namespace gpu
}  // namespace Quor
