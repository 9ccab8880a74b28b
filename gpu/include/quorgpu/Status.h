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

enum Status : int {
  cudaSuccess = 0,
  cudaErrorMissingConfiguration = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorLaunchFailure = 4,
  cudaErrorPriorLaunchFailure = 5,
  cudaErrorLaunchTimeout = 6,
  cudaErrorLaunchOutOfResources = 7,
  cudaErrorInvalidDeviceFunction = 8,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevice = 10,
  cudaErrorInvalidValue = 11,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorMapBufferObjectFailed = 14,
  cudaErrorUnmapBufferObjectFailed = 15,
  cudaErrorInvalidHostPointer = 16,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidTexture = 18,
  cudaErrorInvalidTextureBinding = 19,
  cudaErrorInvalidChannelDescriptor = 20,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorAddressOfConstant = 22,
  cudaErrorTextureFetchFailed = 23,
  cudaErrorTextureNotBound = 24,
  cudaErrorSynchronizationError = 25,
  cudaErrorInvalidFilterSetting = 26,
  cudaErrorInvalidNormSetting = 27,
  cudaErrorMixedDeviceExecution = 28,
  cudaErrorCudartUnloading = 29,
  cudaErrorUnknown = 30,
  cudaErrorNotYetImplemented = 31,
  cudaErrorMemoryValueTooLarge = 32,
  cudaErrorInvalidResourceHandle = 33,
  cudaErrorNotReady = 34,
  cudaErrorInsufficientDriver = 35,
  cudaErrorSetOnActiveProcess = 36,
  cudaErrorInvalidSurface = 37,
  cudaErrorNoDevice = 38,
  cudaErrorECCUncorrectable = 39,
  cudaErrorSharedObjectSymbolNotFound = 40,
  cudaErrorSharedObjectInitFailed = 41,
  cudaErrorUnsupportedLimit = 42,
  cudaErrorDuplicateVariableName = 43,
  cudaErrorDuplicateTextureName = 44,
  cudaErrorDuplicateSurfaceName = 45,
  cudaErrorDevicesUnavailable = 46,
  cudaErrorInvalidKernelImage = 47,
  cudaErrorNoKernelImageForDevice = 48,
  cudaErrorIncompatibleDriverContext = 49,
  cudaErrorPeerAccessAlreadyEnabled = 50,
  cudaErrorPeerAccessNotEnabled = 51,
  cudaErrorDeviceAlreadyInUse = 54,
  cudaErrorProfilerDisabled = 55,
  cudaErrorProfilerNotInitialized = 56,
  cudaErrorProfilerAlreadyStarted = 57,
  cudaErrorProfilerAlreadyStopped = 58,
  cudaErrorAssert = 59,
  cudaErrorTooManyPeers = 60,
  cudaErrorHostMemoryAlreadyRegistered = 61,
  cudaErrorHostMemoryNotRegistered = 62,
  cudaErrorOperatingSystem = 63,
  cudaErrorPeerAccessUnsupported = 64,
  cudaErrorLaunchMaxDepthExceeded = 65,
  cudaErrorLaunchFileScopedTex = 66,
  cudaErrorLaunchFileScopedSurf = 67,
  cudaErrorSyncDepthExceeded = 68,
  cudaErrorLaunchPendingCountExceeded = 69,
  cudaErrorNotPermitted = 70,
  cudaErrorNotSupported = 71,
  cudaErrorHardwareStackError = 72,
  cudaErrorIllegalInstruction = 73,
  cudaErrorMisalignedAddress = 74,
  cudaErrorInvalidAddressSpace = 75,
  cudaErrorInvalidPc = 76,
  cudaErrorIllegalAddress = 77,
  cudaErrorInvalidPtx = 78,
  cudaErrorInvalidGraphicsContext = 79,
  cudaErrorNvlinkUncorrectable = 80,
  cudaErrorStartupFailure = 127,
  cudaErrorApiFailureBase = 10000
};

// The enumerator's name ("cudaErrorMemoryAllocation"), or "<unknown>" for a number that is not declared.
const char* StatusName(int status);

#if defined(QUOR_WITH_CUDA)
// Translates a status of the installed CUDA runtime (a cudaError_t value) into the numbering above, by
// name; a status whose name did not exist in CUDA 8 becomes cudaErrorUnknown.
Status FromCudaRuntime(int toolkitStatus);
#endif

}  // namespace gpu
}  // namespace Quor
