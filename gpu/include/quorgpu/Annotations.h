// Host/device annotations and the backend namespace of the translation unit.
//
// A kernel body is written once as a QUOR_HOST_DEVICE function or functor. Under g++ the annotations are
// empty and the body runs on CPU threads; under nvcc they become __host__ __device__ and the same body
// runs in CUDA kernels.
//
// Everything whose definition differs between the backends (the launch forms, constant memory copies, the
// parallel primitives) lives in an inline namespace named after the backend of the translation unit:
// Quor::gpu::cpu under g++ and Quor::gpu::cuda under nvcc. A kernel family instantiates the same functor
// type in a .cpp and in a .cu file; without distinct namespaces the two instantiations of, say,
// ParallelFor<CensusFunctor> would have one mangled name and the linker would keep only one of them.
#pragma once

#if defined(__CUDACC__)
#define QUOR_HOST_DEVICE __host__ __device__
#define QUOR_DEVICE __device__
#define QUOR_GLOBAL __global__
#define QUOR_FORCEINLINE __forceinline__
#define QUOR_BACKEND_CUDA 1
#define QUOR_BACKEND_NAMESPACE cuda
#else
#define QUOR_HOST_DEVICE
#define QUOR_DEVICE
#define QUOR_GLOBAL
#define QUOR_FORCEINLINE inline __attribute__((always_inline))
#define QUOR_BACKEND_CPU 1
#define QUOR_BACKEND_NAMESPACE cpu
#endif

// True while nvcc compiles device code (the second pass of a .cu file); host passes and g++ see 0.
#if defined(__CUDA_ARCH__)
#define QUOR_DEVICE_CODE 1
#else
#define QUOR_DEVICE_CODE 0
#endif

// Opens and closes the backend namespace: `namespace Quor { namespace gpu { inline namespace cpu {`.
#define QUOR_GPU_BACKEND_BEGIN \
  namespace Quor {             \
  namespace gpu {              \
  inline namespace QUOR_BACKEND_NAMESPACE {
#define QUOR_GPU_BACKEND_END \
  }                          \
  }                          \
  }
