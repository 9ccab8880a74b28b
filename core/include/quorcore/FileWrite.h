// Writing a file whole or not at all. A writer fills a partial file beside its target and checks the
// stream after the last byte and at close; only then does the partial file take the target's name, so a
// full disk or an I/O error never leaves a truncated file under the name a reader opens, and an earlier
// file of that name stays as it was.
//
// The files of one export (a mesh with its material file and atlases, its collider file) go through one
// FileSetWriter: each is written beside its target, and the set replaces the earlier files together;
// an earlier file stays aside until the set is finished, so that the export can still be rolled back.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "QuorCoreLibExport.h"

namespace Quor {

// The file a writer fills before it takes the target's name: beside the target, so that the rename
// that replaces the target stays on one file system.
QUOR_CORE_API std::string PartialFilePath(const std::string& target);

// Flushes and closes the stream; true when every byte written reached the file (no error while writing,
// while flushing or at close). The stream is closed either way.
QUOR_CORE_API bool CloseChecked(std::ofstream& out);

// The text of an errno value after a failed write or rename ("No space left on device"), or "write
// error" for 0 (the system gave no reason).
QUOR_CORE_API std::string LastWriteErrorText(int error);

// Writes size bytes to path whole or not at all: true when path holds exactly those bytes; false when
// they could not all be written, and then path is as it was and no partial file is left. why (when
// given) gets the reason, and opened (when given) whether the file could be opened at all (a missing
// folder, no permission), as against a write that failed part way (a full disk).
QUOR_CORE_API bool WriteWholeFile(const std::string& path, const void* data, size_t size,
                                  std::string* why = nullptr, bool* opened = nullptr);

// Moves a complete partial file over its target (replacing an earlier file atomically); false when it
// cannot, and then the partial file is removed and the target is as it was.
QUOR_CORE_API bool ReplaceWithPartial(const std::string& partial, const std::string& target,
                                      std::string* why = nullptr);

class QUOR_CORE_API FileSetWriter {
public:
  FileSetWriter() = default;
  // A set neither finished nor rolled back is rolled back.
  ~FileSetWriter();
  FileSetWriter(const FileSetWriter&) = delete;
  FileSetWriter& operator=(const FileSetWriter&) = delete;

  // The path to write the target's new content to; the set remembers it until Commit.
  std::string Stage(const std::string& target);
  // Drops a staged file that could not be written whole (its partial file is removed).
  void Drop(const std::string& target);
  // An earlier file that the new set has no file for and that would not fit it: put aside with the
  // replaced ones (back in place on RollBack, removed on Finish). False when it is there and could not
  // be moved.
  bool SetAside(const std::string& target);
  // Puts every staged file in its target's place, in staging order; an earlier file of that name is put
  // aside. False when a file could not be moved: the whole set is then rolled back.
  bool Commit(std::string* why = nullptr);
  // Keeps the files committed; removes the earlier ones put aside and what is staged but not committed.
  void Finish();
  // Removes what was staged and committed, and puts the earlier files back in place.
  void RollBack();

  bool HasStaged() const { return !m_staged.empty(); }
  size_t CommittedCount() const { return m_committed.size(); }

private:
  struct Entry {
    std::string target, partial;
  };
  struct Aside {
    std::string target, kept;
  };
  std::vector<Entry> m_staged;     // written (or being written) beside the target
  std::vector<Entry> m_committed;  // in the target's place
  std::vector<Aside> m_aside;      // earlier files, under their kept names
};

}  // namespace Quor
