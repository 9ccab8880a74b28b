/*
 * Writes files under a temporary name beside the target and renames them into place once complete,
 * so an interrupted write does not leave a half-written target. WriteWholeFile does this for one
 * file. FileSetWriter does it for a group: the caller writes to the names from Stage, Commit moves
 * them all, and Finish deletes the earlier versions. Until Finish is called, RollBack, which the
 * destructor also runs, undoes even a successful Commit.
 */
#include "quorcore/FileWrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Quor {

namespace {

void SetWhy(std::string* why, const std::string& text)
{
  if (why) *why = text;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool Exists(const std::string& path)
{
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder (or a device, a pipe) of the name is not a file the set may replace or put aside.
bool InTheWay(const std::string& path)
{
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

// Suffixes keep these files in the target's own folder, since rename cannot move a file across
// file systems.
const char* const kPartialSuffix = ".part";
const char* const kEarlierSuffix = ".earlier";

}  // namespace

std::string PartialFilePath(const std::string& target) { return target + kPartialSuffix; }

bool CloseChecked(std::ofstream& out)
{
  if (!out.is_open()) return false;
  bool ok = !out.fail();
  if (ok) ok = !out.flush().fail();
  out.close();  // writes what the buffer still holds; a failure there sets the fail bit
  return ok && !out.fail();
}

// A stream can fail without setting errno, so zero gets a general text.
std::string LastWriteErrorText(int error)
{
  return error != 0 ? std::string(std::strerror(error)) : std::string("write error");
}

bool ReplaceWithPartial(const std::string& partial, const std::string& target, std::string* why)
{
  if (std::rename(partial.c_str(), target.c_str()) == 0) return true;
  // The text is built before the partial file is removed, because remove may change errno.
  SetWhy(why, "cannot move " + partial + " to " + target + ": " + LastWriteErrorText(errno));
  std::remove(partial.c_str());
  return false;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string* why, bool* opened)
{
  const std::string partial = PartialFilePath(path);
  std::ofstream out(partial, std::ios::out | std::ios::trunc | std::ios::binary);
  if (opened) *opened = out.is_open();
  if (!out.is_open()) {
    SetWhy(why, "cannot open " + partial + ": " + LastWriteErrorText(errno));
    return false;
  }
  // Clears any older error, so a failed write is not explained by an unrelated one.
  errno = 0;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!CloseChecked(out)) {
    SetWhy(why, "cannot write " + partial + ": " + LastWriteErrorText(errno));
    std::remove(partial.c_str());
    return false;
  }
  return ReplaceWithPartial(partial, path, why);
}

FileSetWriter::~FileSetWriter() { RollBack(); }

// Creates no file. Staging a target twice returns the same name and keeps one entry, so Commit
// moves it once.
std::string FileSetWriter::Stage(const std::string& target)
{
  const std::string partial = PartialFilePath(target);
  for (const Entry& e : m_staged)
    if (e.target == target) return e.partial;
  m_staged.push_back(Entry{target, partial});
  return partial;
}

void FileSetWriter::Drop(const std::string& target)
{
  for (auto it = m_staged.begin(); it != m_staged.end(); ++it)
    if (it->target == target) {
      std::remove(it->partial.c_str());
      m_staged.erase(it);
      return;
    }
}

// Moves an existing file out of the way before Commit: mesh.obj becomes mesh.obj.earlier. It is
// recorded, so RollBack brings it back and Finish deletes it. A target that does not exist counts
// as success.
bool FileSetWriter::SetAside(const std::string& target)
{
  if (!Exists(target)) return true;
  if (InTheWay(target)) return false;
  for (const Aside& a : m_aside)
    if (a.target == target) return true;
  const std::string kept = target + kEarlierSuffix;
  if (std::rename(target.c_str(), kept.c_str()) != 0) return false;
  m_aside.push_back(Aside{target, kept});
  return true;
}

bool FileSetWriter::Commit(std::string* why)
{
  while (!m_staged.empty()) {
    const Entry e = m_staged.front();
    bool setAside = false;
    // A target already set aside must not be moved again, as that would overwrite the kept
    // original with whatever now has its name.
    for (const Aside& a : m_aside) setAside = setAside || a.target == e.target;
    if (!setAside && InTheWay(e.target)) {
      SetWhy(why, "cannot replace " + e.target + ": it is not a file");
      RollBack();
      return false;
    }
    if (!setAside && Exists(e.target)) {
      const std::string kept = e.target + kEarlierSuffix;
      if (std::rename(e.target.c_str(), kept.c_str()) != 0) {
        SetWhy(why, "cannot put " + e.target + " aside: " + LastWriteErrorText(errno));
        RollBack();
        return false;
      }
      // Recorded before the next rename, so that if the rename fails RollBack can restore this
      // file too.
      m_aside.push_back(Aside{e.target, kept});
    }
    if (std::rename(e.partial.c_str(), e.target.c_str()) != 0) {
      SetWhy(why, "cannot move " + e.partial + " to " + e.target + ": " + LastWriteErrorText(errno));
      RollBack();
      return false;
    }
    m_committed.push_back(e);
    m_staged.erase(m_staged.begin());
  }
  return true;
}

void FileSetWriter::Finish()
{
  for (const Entry& e : m_staged) std::remove(e.partial.c_str());
  for (const Aside& a : m_aside) std::remove(a.kept.c_str());
  m_staged.clear();
  m_committed.clear();
  m_aside.clear();
}

void FileSetWriter::RollBack()
{
  for (const Entry& e : m_staged) std::remove(e.partial.c_str());
  // New files go before the kept ones return to the same names. Emptying the lists afterwards
  // makes a second call, such as the destructor's, do nothing.
  for (auto it = m_committed.rbegin(); it != m_committed.rend(); ++it) std::remove(it->target.c_str());
  for (auto it = m_aside.rbegin(); it != m_aside.rend(); ++it) std::rename(it->kept.c_str(), it->target.c_str());
  m_staged.clear();
  m_committed.clear();
  m_aside.clear();
}

}  // namespace Quor
