// The status every call of the GPU layer returns. Its enumerators carry the names and numbers of the
// CUDA 8 runtime's cudaError, on both backends, so a status can go straight to Quor::CheckCudaError (which
// names it by number) and to log lines. The CUDA backend translates the statuses of the installed
// toolkit, whose numbering changed after CUDA 8, into these numbers by name (FromCudaRuntime).
//
// The enumerators live in Quor::gpu: the CUDA toolkit declares the same names at global scope, so in .cu
// files write Quor::gpu::cudaSuccess (or compare against Status values) rather than importing the whole
// namespace.
#pragma once

namespace Quor {
namespace gpu {

// The statuses by name and number. The enumeration, StatusName and the CUDA backend's translation
// (FromCudaRuntime) are all written from this one list: X(name, number).
#define QUOR_GPU_STATUSES(X)                  \
  X(cudaSuccess, 0)                           \
  X(cudaErrorMissingConfiguration, 1)         \
  X(cudaErrorMemoryAllocation, 2)             \
  X(cudaErrorInitializationError, 3)          \
  X(cudaErrorLaunchFailure, 4)                \
  X(cudaErrorPriorLaunchFailure, 5)           \
  X(cudaErrorLaunchTimeout, 6)                \
  X(cudaErrorLaunchOutOfResources, 7)         \
  X(cudaErrorInvalidDeviceFunction, 8)        \
  X(cudaErrorInvalidConfiguration, 9)         \
  X(cudaErrorInvalidDevice, 10)               \
  X(cudaErrorInvalidValue, 11)                \
  X(cudaErrorInvalidPitchValue, 12)           \
  X(cudaErrorInvalidSymbol, 13)               \
  X(cudaErrorMapBufferObjectFailed, 14)       \
  X(cudaErrorUnmapBufferObjectFailed, 15)     \
  X(cudaErrorInvalidHostPointer, 16)          \
  X(cudaErrorInvalidDevicePointer, 17)        \
  X(cudaErrorInvalidTexture, 18)              \
  X(cudaErrorInvalidTextureBinding, 19)       \
  X(cudaErrorInvalidChannelDescriptor, 20)    \
  X(cudaErrorInvalidMemcpyDirection, 21)      \
  X(cudaErrorAddressOfConstant, 22)           \
  X(cudaErrorTextureFetchFailed, 23)          \
  X(cudaErrorTextureNotBound, 24)             \
  X(cudaErrorSynchronizationError, 25)        \
  X(cudaErrorInvalidFilterSetting, 26)        \
  X(cudaErrorInvalidNormSetting, 27)          \
  X(cudaErrorMixedDeviceExecution, 28)        \
  X(cudaErrorCudartUnloading, 29)             \
  X(cudaErrorUnknown, 30)                     \
  X(cudaErrorNotYetImplemented, 31)           \
  X(cudaErrorMemoryValueTooLarge, 32)         \
  X(cudaErrorInvalidResourceHandle, 33)       \
  X(cudaErrorNotReady, 34)                    \
  X(cudaErrorInsufficientDriver, 35)          \
  X(cudaErrorSetOnActiveProcess, 36)          \
  X(cudaErrorInvalidSurface, 37)              \
  X(cudaErrorNoDevice, 38)                    \
  X(cudaErrorECCUncorrectable, 39)            \
  X(cudaErrorSharedObjectSymbolNotFound, 40)  \
  X(cudaErrorSharedObjectInitFailed, 41)      \
  X(cudaErrorUnsupportedLimit, 42)            \
  X(cudaErrorDuplicateVariableName, 43)       \
  X(cudaErrorDuplicateTextureName, 44)        \
  X(cudaErrorDuplicateSurfaceName, 45)        \
  X(cudaErrorDevicesUnavailable, 46)          \
  X(cudaErrorInvalidKernelImage, 47)          \
  X(cudaErrorNoKernelImageForDevice, 48)      \
  X(cudaErrorIncompatibleDriverContext, 49)   \
  X(cudaErrorPeerAccessAlreadyEnabled, 50)    \
  X(cudaErrorPeerAccessNotEnabled, 51)        \
  X(cudaErrorDeviceAlreadyInUse, 54)          \
  X(cudaErrorProfilerDisabled, 55)            \
  X(cudaErrorProfilerNotInitialized, 56)      \
  X(cudaErrorProfilerAlreadyStarted, 57)      \
  X(cudaErrorProfilerAlreadyStopped, 58)      \
  X(cudaErrorAssert, 59)                      \
  X(cudaErrorTooManyPeers, 60)                \
  X(cudaErrorHostMemoryAlreadyRegistered, 61) \
  X(cudaErrorHostMemoryNotRegistered, 62)     \
  X(cudaErrorOperatingSystem, 63)             \
  X(cudaErrorPeerAccessUnsupported, 64)       \
  X(cudaErrorLaunchMaxDepthExceeded, 65)      \
  X(cudaErrorLaunchFileScopedTex, 66)         \
  X(cudaErrorLaunchFileScopedSurf, 67)        \
  X(cudaErrorSyncDepthExceeded, 68)           \
  X(cudaErrorLaunchPendingCountExceeded, 69)  \
  X(cudaErrorNotPermitted, 70)                \
  X(cudaErrorNotSupported, 71)                \
  X(cudaErrorHardwareStackError, 72)          \
  X(cudaErrorIllegalInstruction, 73)          \
  X(cudaErrorMisalignedAddress, 74)           \
  X(cudaErrorInvalidAddressSpace, 75)         \
  X(cudaErrorInvalidPc, 76)                   \
  X(cudaErrorIllegalAddress, 77)              \
  X(cudaErrorInvalidPtx, 78)                  \
  X(cudaErrorInvalidGraphicsContext, 79)      \
  X(cudaErrorNvlinkUncorrectable, 80)         \
  X(cudaErrorStartupFailure, 127)             \
  X(cudaErrorApiFailureBase, 10000)

enum Status : int {
#define QUOR_GPU_STATUS_ENUMERATOR(name, number) name = number,
  QUOR_GPU_STATUSES(QUOR_GPU_STATUS_ENUMERATOR)
#undef QUOR_GPU_STATUS_ENUMERATOR
};

// The enumerator's name ("cudaErrorMemoryAllocation"), or "<unknown>" for a number that is not declared.
// Inline, so that libraries above the GPU layer (the core library's CUDA status check) name statuses
// without linking it.
inline const char* StatusName(int status)
{
  switch (status) {
#define QUOR_GPU_STATUS_CASE(name, number) \
  case name:                               \
    return #name;
    QUOR_GPU_STATUSES(QUOR_GPU_STATUS_CASE)
#undef QUOR_GPU_STATUS_CASE
    default:
      return "<unknown>";
  }
}

#if defined(QUOR_WITH_CUDA)
// Translates a status of the installed CUDA runtime (a cudaError_t value) into the numbering above, by
// name; a status whose name did not exist in CUDA 8 becomes cudaErrorUnknown.
Status FromCudaRuntime(int toolkitStatus);
#endif

}  // namespace gpu
}  // namespace Quor
