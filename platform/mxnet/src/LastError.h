#pragma once

#include <string>

namespace quormx {

// The reason of the calling thread's last failure, for MXGetLastError.
void SetLastError(const std::string& message);

}  // namespace quormx
