/*
 * Supports the export of scene objects as files: it writes the XML attributes that go beside an
 * object's meshes and recognises earlier exports by their names. The functions share no state.
 * Each one that can fail returns false and puts the reason in a string the caller may leave out.
 * The attribute writer first has the target path checked, then builds the document in memory and
 * hands it over in one piece. The listing trusts only the name pattern, so it must be given the
 * same class names that the export used.
 */
#include "SceneObjectFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include "quorcore/FileWrite.h"

namespace sceneobjects {

namespace {

void setWhy(std::string* why, const std::string& text)
{
  if (why) *why = text;
}

std::string formatNumber(float v)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(v));
  return text;
}

// With flipZ only z changes sign: (1, 2, 3) is written as 1, 2, -3.
void addVector(tinyxml2::XMLDocument& doc, tinyxml2::XMLElement* parent, const char* name, float3 v,
               bool flipZ)
{
  tinyxml2::XMLElement* e = doc.NewElement(name);
  const float values[3] = {v.x, v.y, flipZ ? -v.z : v.z};
  const char* axes[3] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    tinyxml2::XMLElement* c = doc.NewElement(axes[i]);
    c->SetText(formatNumber(values[i]).c_str());
    e->InsertEndChild(c);
  }
  parent->InsertEndChild(e);
}

void addText(tinyxml2::XMLDocument& doc, tinyxml2::XMLElement* parent, const char* name,
             const std::string& text)
{
  tinyxml2::XMLElement* e = doc.NewElement(name);
  e->SetText(text.c_str());
  parent->InsertEndChild(e);
}

}  // namespace

// Either kind of slash ends the folder part: "out/chair_3" gives "chair_3", and a base that ends
// in a slash gives an empty name.
std::string BaseFileName(const std::string& base)
{
  const size_t cut = base.find_last_of("/\\");
  return cut == std::string::npos ? base : base.substr(cut + 1);
}

bool PrepareOutputFile(const std::string& path, std::string* why)
{
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return true;  // nothing there
  // lstat describes the link itself, not its target. The link is removed so that a later write to
  // this path cannot go through it into some other file.
  if (S_ISLNK(st.st_mode)) {
    if (unlink(path.c_str()) != 0) {
      setWhy(why, "cannot remove the link " + path + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }
  // A folder, device or pipe is refused, never removed.
  if (!S_ISREG(st.st_mode)) {
    setWhy(why, path + " is in the way and is not a file");
    return false;
  }
  return true;
}

bool WriteObjectAttributes(const std::string& base, const ObjectAttributes& a, bool flipZ, std::string* why)
{
  const std::string path = base + ".xml";
  if (!PrepareOutputFile(path, why)) return false;
  tinyxml2::XMLDocument doc;
  doc.InsertFirstChild(doc.NewDeclaration());
  tinyxml2::XMLElement* root = doc.NewElement("ArrayOfElement");
  doc.InsertEndChild(root);
  tinyxml2::XMLElement* element = doc.NewElement("Element");
  root->InsertEndChild(element);
  const std::string name = BaseFileName(base);
  addText(doc, element, "tag", a.tag);
  addText(doc, element, "id", std::to_string(a.id));
  addText(doc, element, "objfilename", name + ".obj");
  addText(doc, element, "cldfilename", name + "_cld.obj");
  for (const float3& p : a.positions) addVector(doc, element, "position", p, flipZ);
  addVector(doc, element, "forward", a.forward, flipZ);
  addVector(doc, element, "bBoxMinPoint", a.boxMin, flipZ);
  addVector(doc, element, "bBoxMaxPoint", a.boxMax, flipZ);
  // Printed in memory as the document would print to its file, then written whole: a file cut short by a
  // full disk is not left under the name.
  tinyxml2::XMLPrinter printer(nullptr, false);
  doc.Print(&printer);
  std::string reason;
  // CStrSize counts the terminating null, which must not reach the file. The test for less than 1
  // comes first because the subtraction would otherwise turn into a huge size_t.
  if (printer.CStrSize() < 1 ||
      !Quor::WriteWholeFile(path, printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1), &reason)) {
    setWhy(why, "cannot write " + path + (reason.empty() ? std::string() : ": " + reason));
    return false;
  }
  return true;
}

// Accepts class, underscore, at least one digit, then one of three endings: "chair_12_cld.obj"
// passes, "chair_.obj" and "chair_12.png" do not.
bool IsSceneObjectFileName(const std::string& name, const std::vector<std::string>& classNames)
{
  for (const std::string& cls : classNames) {
    // The length test comes first, so that reading the character after the class name stays in
    // range.
    if (name.size() <= cls.size() + 1 || name.compare(0, cls.size(), cls) != 0 || name[cls.size()] != '_')
      continue;
    size_t i = cls.size() + 1;
    const size_t digits = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    // A mismatch moves on to the next class instead of failing: with classes "a" and "a_1", the
    // name "a_1_2.obj" fails for the first and matches the second.
    if (i == digits) continue;
    const std::string rest = name.substr(i);
    if (rest == ".obj" || rest == "_cld.obj" || rest == ".xml") return true;
  }
  return false;
}

bool ResolveExportFolder(const std::string& folder, std::string* resolved, std::string* why)
{
  std::string f = folder;
  // Backslashes become slashes first, so that the search for ".." below sees every part whichever
  // slash divides it. Trailing slashes go, but a lone "/" stays.
  for (char& c : f)
    if (c == '\\') c = '/';
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  if (f.empty()) {
    setWhy(why, "the export folder is empty");
    return false;
  }
  size_t begin = 0;
  while (begin <= f.size()) {
    size_t end = f.find('/', begin);
    if (end == std::string::npos) end = f.size();
    // Parts are compared whole: "a/../b" is refused, while "a..b" is an ordinary name.
    if (f.compare(begin, end - begin, "..") == 0 && end - begin == 2) {
      setWhy(why, "the export folder \"" + folder + "\" climbs out of the folders it names (\"..\")");
      return false;
    }
    begin = end + 1;
  }
  if (resolved) *resolved = f;
  return true;
}

bool ListExportedFiles(const std::string& folder, const std::vector<std::string>& classNames,
                       std::vector<std::string>* paths, std::string* why)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir(folder);
  if (paths) paths->clear();
  // A missing folder counts as an empty one and is no failure. The status is that of the path
  // itself, so a link to a folder is not entered either.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return true;
  // Collected apart from the caller's list, which stays empty if the listing breaks off halfway.
  std::vector<fs::path> ours;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(st) && !fs::is_symlink(st)) continue;
    if (IsSceneObjectFileName(it->path().filename().string(), classNames)) ours.push_back(it->path());
  }
  if (ec) {
    setWhy(why, "cannot list " + folder + ": " + ec.message());
    return false;
  }
  if (paths)
    for (const fs::path& p : ours) paths->push_back(p.string());
  return true;
}

}  // namespace sceneobjects
