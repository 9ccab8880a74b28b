#include "ProcessState.h"

namespace Quor {
namespace gpu {
namespace detail {

AllocationRegistry& Allocations()
{
  static AllocationRegistry* registry = new AllocationRegistry;  // never destroyed: frees may come late
  return *registry;
}

StreamRegistry& Streams()
{
  static StreamRegistry* registry = new StreamRegistry;  // never destroyed: streams may outlive statics
  return *registry;
}

Status& LastLaunchStatus()
{
  thread_local Status status = cudaSuccess;
  return status;
}

}  // namespace detail
}  // namespace gpu
}  // namespace Quor
