// Path and string helpers of the mesh writers, also used by the libraries that pick export folders.
// Paths may use either separator; everything works on byte strings.
#pragma once

#include <string>
#include <vector>

#include "QuorCoreLibExport.h"

namespace Util {

// The non-empty pieces of text between occurrences of separator; the empty text gives one empty
// string. An empty separator is a caller's error: it is reported on standard output and the whole text
// comes back as the only piece.
QUOR_CORE_API std::vector<std::string> split(const std::string& text, const std::string& separator);
// split at "/".
QUOR_CORE_API std::vector<std::string> SplitPath(const std::string& path);
// Left to right, without overlaps; an empty from gives a copy.
QUOR_CORE_API std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);
// Every "\" becomes "/".
QUOR_CORE_API std::string NormalizeSlashes(const std::string& path);
// The last element; a trailing separator is ignored. Empty for a path without elements.
QUOR_CORE_API std::string GetFileName(const std::string& path);
// The path with the last occurrence of its file name removed; empty for a path without a folder part.
QUOR_CORE_API std::string GetDirectory(const std::string& path);
// Creates every folder of the chain, from the first element on; failures (such as a folder that exists)
// are ignored. A path that begins with a separator is taken from the root.
QUOR_CORE_API void CreateDirectories(const std::string& path);

}  // namespace Util
