#include "quorcore/FileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Quor {

FileReadStatus ReadRegularFile(const std::string& path, size_t limit, std::string& bytes)
{
  bytes.clear();
  // Without O_NONBLOCK, opening a pipe that nobody writes would wait for a writer forever; the type is
  // then checked on the descriptor itself, so that a name replaced between a check and the open cannot
  // slip a device in.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return FileReadStatus::CannotOpen;
  struct stat info;
  FileReadStatus status = FileReadStatus::Read;
  if (::fstat(fd, &info) != 0) {
    status = FileReadStatus::CannotOpen;
  } else if (!S_ISREG(info.st_mode)) {
    status = FileReadStatus::NotRegular;
  } else if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit) {
    status = FileReadStatus::TooLarge;
  } else {
    // The size is a hint only (the file may grow while it is read): the read stops one byte past the
    // limit, which tells a file grown beyond it.
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t used = 0;
    for (;;) {
      if (used == bytes.size()) {
        if (bytes.size() > limit) break;
        bytes.resize(std::min(limit + 1, bytes.size() + 4096));
      }
      const ssize_t got = ::read(fd, &bytes[used], bytes.size() - used);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        status = FileReadStatus::ReadFailed;
        break;
      }
      if (got == 0) break;
      used += static_cast<size_t>(got);
    }
    bytes.resize(used);
    if (status == FileReadStatus::Read && used > limit) status = FileReadStatus::TooLarge;
  }
  ::close(fd);
  if (status != FileReadStatus::Read) bytes.clear();
  return status;
}

std::string FileReadReason(FileReadStatus status, size_t limit)
{
  switch (status) {
    case FileReadStatus::Read:
      return std::string();
    case FileReadStatus::CannotOpen:
      return "cannot be opened";
    case FileReadStatus::NotRegular:
      return "is not a regular file";
    case FileReadStatus::TooLarge:
      return "is larger than " + std::to_string(limit) + " bytes";
    case FileReadStatus::ReadFailed:
      return "could not be read to its end";
  }
  return "cannot be read";
}

}  // namespace Quor
