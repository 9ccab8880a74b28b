// The check that the GPU libraries pass the status of every CUDA runtime call to. A failed status
// becomes an error event with code 19 on the default event handler, whose message is the status's
// enumerator name as the CUDA 8 headers declare it ("<unknown>" for any other number); the default
// handler prints the event and throws, so a failed call ends the operation that made it.
//
// The runtime form takes the status as a number: CUDA's cudaError_t and the GPU layer's status enum
// share the runtime's numbers and both convert. The driver form (CUresult) has its own names; it is
// chosen for a CUresult argument, or explicitly through CudaDriverStatus.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "QuorCoreLibExport.h"

namespace Quor {

// A status of the CUDA driver API, named with the driver's enumerator names.
struct CudaDriverStatus {
  explicit CudaDriverStatus(int v) : value(v) {}
  int value;
};

// statement: the checked call's source text (not part of the event); location: "Class::Method:line".
QUOR_CORE_API void CheckCudaError(int status, const char* statement, const std::string& location);
QUOR_CORE_API void CheckCudaError(CudaDriverStatus status, const char* statement,
                                  const std::string& location);

// Any enumeration: scoped status enums do not convert to int by themselves. The driver's enumeration is
// recognised by its type name, whichever header order brought it in.
template <typename E, typename = std::enable_if_t<std::is_enum<E>::value>>
void CheckCudaError(E status, const char* statement, const std::string& location)
{
  const int value = static_cast<int>(status);
  if (value == 0) return;
  if (std::strcmp(typeid(E).name(), "14cudaError_enum") == 0)
    CheckCudaError(CudaDriverStatus(value), statement, location);
  else
    CheckCudaError(value, statement, location);
}

}  // namespace Quor
