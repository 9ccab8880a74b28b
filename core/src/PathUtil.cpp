/*
 * Cuts paths into elements and works on the pieces. GetFileName and CreateDirectories turn
 * backslashes into slashes and split at '/'; empty pieces are dropped, so doubled or trailing
 * slashes add no elements.
 */
#include "quorcore/PathUtil.h"

#include <sys/stat.h>

#include <cstdio>

namespace Util {

std::vector<std::string> split(const std::string& text, const std::string& separator)
{
  // An empty separator would match everywhere and advance by nothing, so the loop below would not
  // end.
  if (separator.empty()) {
    std::fputs("ERROR! Util::split: empty separator\n", stdout);
    std::fflush(stdout);
    return {text};
  }
  // Empty text gives one empty piece, but text made of separators only, such as "//", gives none.
  if (text.empty()) return {std::string()};
  std::vector<std::string> pieces;
  std::string current;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, separator.size(), separator) == 0) {
      if (!current.empty()) pieces.push_back(current);
      current.clear();
      i += separator.size();
    } else {
      current += text[i];
      ++i;
    }
  }
  if (!current.empty()) pieces.push_back(current);
  return pieces;
}

std::vector<std::string> SplitPath(const std::string& path) { return split(path, "/"); }

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to)
{
  if (from.empty()) return text;
  std::string result;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, from.size(), from) == 0) {
      // Inserted text is not searched again: replacing "aa" by "a" in "aaa" gives "aa".
      result += to;
      i += from.size();
    } else {
      result += text[i];
      ++i;
    }
  }
  return result;
}

std::string NormalizeSlashes(const std::string& path) { return ReplaceAll(path, "\\", "/"); }

std::string GetFileName(const std::string& path)
{
  if (path.empty()) return std::string();
  std::vector<std::string> pieces = SplitPath(NormalizeSlashes(path));
  return pieces.empty() ? std::string() : pieces.back();
}

std::string GetDirectory(const std::string& path)
{
  std::string name = GetFileName(path);
  if (name.empty()) return path;  // no element to remove: the path is all folder
  // Searching from the end spares a folder of the same name: "a/a" gives "a/".
  size_t at = path.rfind(name);
  if (at == std::string::npos) return path;
  std::string result = path;
  result.erase(at, name.size());
  return result;
}

void CreateDirectories(const std::string& path)
{
  const std::string normalized = NormalizeSlashes(path);
  // An absolute path stays absolute: its chain starts at the root, not at the working folder.
  std::string prefix = (!normalized.empty() && normalized[0] == '/') ? "/" : "";
  for (const std::string& piece : SplitPath(normalized)) {
    if (piece.empty()) continue;
    // mkdir makes one level at a time, so parents come first: "/a/b" asks for "/a/", then "/a/b/".
    prefix += piece;
    prefix += '/';
    ::mkdir(prefix.c_str(), 0777);
  }
}

}  // namespace Util
