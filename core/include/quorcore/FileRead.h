// Reading a file that comes from outside the process (a settings text, a dataset's small text files, a
// model): whole, only when it is a regular file, and only up to a size that fits its kind. A name that
// leads to a device, a pipe or a folder (directly or through a link) would otherwise be read without end
// or block the caller; a regular file larger than its kind can be is refused before it is read.
#pragma once

#include <cstddef>
#include <string>

#include "QuorCoreLibExport.h"

namespace Quor {

// A settings text (a parameter file, a module's configuration file) holds a few hundred short lines: a
// mebibyte is far beyond any real one.
constexpr size_t kSettingsTextLimit = size_t(1) << 20;

enum class FileReadStatus {
  Read,        // the whole file is in the bytes
  CannotOpen,  // absent, or not readable by this process
  NotRegular,  // a folder, a device, a pipe, a socket
  TooLarge,    // a regular file of more than the limit's bytes
  ReadFailed,  // opened, but reading stopped early (an I/O error, the file shrank)
};

// Reads the file at path into bytes (emptied first). Never blocks on a pipe and never reads more than
// limit + 1 bytes, whatever the file's reported size.
QUOR_CORE_API FileReadStatus ReadRegularFile(const std::string& path, size_t limit, std::string& bytes);

// "is not a regular file", "is larger than 4096 bytes", ...: the reason to put after a file's path in a
// message; empty for FileReadStatus::Read.
QUOR_CORE_API std::string FileReadReason(FileReadStatus status, size_t limit);

}  // namespace Quor
