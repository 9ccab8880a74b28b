// Tests of readers of outside files: puts a hostile or careless user's kinds of file under a name the
// reader is given. Each kind is made in place of one path (any earlier file there goes first); the
// table of kinds lets one test walk every reader through all of them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quortest {

enum class HostileKind {
  LinkToZero,    // a link to the endless device /dev/zero
  LinkToRandom,  // a link to /dev/urandom: endless and never a valid text
  Fifo,          // a named pipe nobody writes: opening it for reading waits for a writer
  LinkToFifo,    // a link to such a pipe
  Directory,     // a folder where a file is expected
  DanglingLink,  // a link to nothing
  Oversized,     // a regular file one byte larger than the reader's limit
};

inline const char* HostileName(HostileKind k)
{
  switch (k) {
    case HostileKind::LinkToZero:
      return "link to /dev/zero";
    case HostileKind::LinkToRandom:
      return "link to /dev/urandom";
    case HostileKind::Fifo:
      return "FIFO";
    case HostileKind::LinkToFifo:
      return "link to a FIFO";
    case HostileKind::Directory:
      return "directory";
    case HostileKind::DanglingLink:
      return "dangling link";
    case HostileKind::Oversized:
      return "oversized file";
  }
  return "?";
}

inline std::vector<HostileKind> AllHostileKinds()
{
  return {HostileKind::LinkToZero, HostileKind::LinkToRandom, HostileKind::Fifo,     HostileKind::LinkToFifo,
          HostileKind::Directory,  HostileKind::DanglingLink, HostileKind::Oversized};
}

// Makes the kind at path; limit is the reader's size limit (used by Oversized, whose content repeats
// fill). False when the file system refuses (the caller reports it).
inline bool MakeHostile(const std::string& path, HostileKind kind, size_t limit,
                        const std::string& fill = "1 ")
{
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(path, ec);
  switch (kind) {
    case HostileKind::LinkToZero:
      return ::symlink("/dev/zero", path.c_str()) == 0;
    case HostileKind::LinkToRandom:
      return ::symlink("/dev/urandom", path.c_str()) == 0;
    case HostileKind::Fifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case HostileKind::LinkToFifo: {
      const std::string target = path + ".fifo";
      fs::remove_all(target, ec);
      return ::mkfifo(target.c_str(), 0600) == 0 &&
             ::symlink(fs::absolute(target).string().c_str(), path.c_str()) == 0;
    }
    case HostileKind::Directory:
      return fs::create_directory(path, ec);
    case HostileKind::DanglingLink:
      return ::symlink((path + ".nothing-here").c_str(), path.c_str()) == 0;
    case HostileKind::Oversized: {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::string text;
      while (text.size() <= limit) text += fill;
      text.resize(limit + 1);
      out << text;
      return static_cast<bool>(out);
    }
  }
  return false;
}

}  // namespace quortest
