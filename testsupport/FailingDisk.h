// Tests of writers on a disk that fails part way. FileSizeLimit makes every write of this process past
// a byte offset fail (the file size limit of the process, as a full disk fails a write): a writer can be
// cut at any byte without root, portably. SmallDisk mounts a tmpfs of a few MB (root only) for the
// whole pipeline, which also writes from other threads; Fill takes its free space away.
#pragma once

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace quortest {

// While it lives, no file of the process grows past limit bytes: the write that would, fails with
// EFBIG (the signal that would otherwise end the process is ignored meanwhile).
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t limit)
  {
    m_ok = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cut = m_saved;
    cut.rlim_cur = limit;
    m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &cut) == 0;
  }
  ~FileSizeLimit()
  {
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Ok() const { return m_ok; }

private:
  rlimit m_saved{};
  void (*m_handler)(int) = SIG_DFL;
  bool m_ok = false;
};

// The files under a folder whose names end so (".part", ".earlier": what a writer must not leave).
inline std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& suffix)
{
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(name);
  }
  return found;
}

// A tmpfs of its own at folder (made when missing), unmounted at the end; Mounted() is false where the
// process may not mount (not root, no mount namespace rights), and the test then skips.
class SmallDisk {
public:
  SmallDisk(const std::string& folder, size_t bytes) : m_folder(folder)
  {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string options = "size=" + std::to_string(bytes);
    if (::geteuid() == 0) ::umount2(folder.c_str(), MNT_DETACH);  // one a killed run of this test left
    m_mounted = ::geteuid() == 0 && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk()
  {
    if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Mounted() const { return m_mounted; }
  const std::string& Folder() const { return m_folder; }

  size_t FreeBytes() const
  {
    struct statvfs s {};
    if (::statvfs(m_folder.c_str(), &s) != 0) return 0;
    return static_cast<size_t>(s.f_bavail) * s.f_frsize;
  }
  // Takes all but keep bytes of the free space (a filler file), so that the next writes fail once they
  // pass keep bytes; Free gives the space back.
  bool Fill(size_t keep)
  {
    Free();
    const size_t free = FreeBytes();
    if (free <= keep) return true;
    std::FILE* f = std::fopen((m_folder + "/filler").c_str(), "wb");
    if (!f) return false;
    std::vector<char> block(1 << 16, 'x');
    size_t left = free - keep;
    while (left > 0) {
      const size_t n = left < block.size() ? left : block.size();
      if (std::fwrite(block.data(), 1, n, f) != n) break;
      left -= n;
    }
    return std::fclose(f) == 0 || left == 0;
  }
  void Free() { std::remove((m_folder + "/filler").c_str()); }

private:
  std::string m_folder;
  bool m_mounted = false;
};

}  // namespace quortest
