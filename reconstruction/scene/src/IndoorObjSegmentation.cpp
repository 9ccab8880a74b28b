/*
 * Splits a labelled triangle mesh into connected groups per label and hands them to one extractor
 * per object label. DetectObjects drives a run: it builds the triangle records, sorts them by
 * descending label, splits each label's range into groups, then gives each requested extractor its
 * selected groups. The records, groups and vertex pointer are members shared by these steps, so
 * the caller's vertices must outlive the run. The remaining methods look up an extractor by label
 * and forward to it, or handle output folders and files.
 */
#include "IndoorObjSegmentation.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <fnmatch.h>
#include <unistd.h>

#include "SementicObjectExtractor.h"

IndoorObjSegmentation::IndoorObjSegmentation(int coordinateSystem) : m_coordinateSystem(coordinateSystem)
{
  registerExtractor(new ChairExtractor(this));
  registerExtractor(new FloorExtractor(this));
  registerExtractor(new WallExtractor(this));
  registerExtractor(new BedExtractor(this));
  registerExtractor(new CeilingExtractor(this));
  registerExtractor(new TableExtractor(this));
}

IndoorObjSegmentation::~IndoorObjSegmentation()
{
  for (auto& e : m_extractors) delete e.second;
}

// Takes ownership of the extractor, and the map's entries are deleted in the destructor. The first
// extractor for a label wins: a second one with the same label is deleted here and its label's
// parameters stay as they were.
void IndoorObjSegmentation::registerExtractor(SementicObjectExtractor* extractor)
{
  if (!m_extractors.emplace(extractor->Label(), extractor).second) {
    delete extractor;
    return;
  }
  m_labelParams.emplace(extractor->Label(), ObjectLabelParams{});
}

SementicObjectExtractor* IndoorObjSegmentation::Extractor(int label) const
{
  const auto it = m_extractors.find(label);
  return it == m_extractors.end() ? nullptr : it->second;
}

const char* IndoorObjSegmentation::ClassName(int label) const
{
  const SementicObjectExtractor* e = Extractor(label);
  return e ? e->ClassName() : nullptr;
}

// Returns a copy, so changing the result does not alter the stored parameters; an unregistered
// label yields default ones.
ObjectLabelParams IndoorObjSegmentation::LabelParams(int label) const
{
  const auto it = m_labelParams.find(label);
  return it == m_labelParams.end() ? ObjectLabelParams{} : it->second;
}

void IndoorObjSegmentation::SetOutputFolder(const std::string& folder)
{
  m_outputFolder = folder;
  // The directory before the last element: everything up to the last separator, so that a folder
  // named with a trailing separator is created itself and one without only its parent.
  std::string dir = folder;
  for (char& c : dir)
    if (c == '\\') c = '/';
  const size_t cut = dir.find_last_of('/');
  if (cut == std::string::npos) return;
  dir.resize(cut);
  // A folder such as "/out" has its only separator at position 0, which leaves nothing to create.
  if (dir.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
  if (ec) std::cerr << "SetOutputFolder: " << dir << ": " << ec.message() << std::endl;
}

bool IndoorObjSegmentation::MergeAccumulatedObjects()
{
  for (auto& e : m_extractors) e.second->MergeAccumulatedObjects();
  return true;
}

void IndoorObjSegmentation::ClearAccumulatedObjects(int label)
{
  if (SementicObjectExtractor* e = Extractor(label)) e->ClearAccumulated();
}

bool IndoorObjSegmentation::ObjFileExists(const std::string& base)
{
  std::error_code ec;
  return std::filesystem::exists(base + ".obj", ec);
}

bool IndoorObjSegmentation::ExportObjectAttributes(int label, std::string base, unsigned int id, bool flipZ)
{
  SementicObjectExtractor* e = Extractor(label);
  return e && e->ExportAttributes(std::move(base), static_cast<int>(id), flipZ);
}

// The splitter exists only while DetectObjects runs, so outside a run this leaves `out` untouched.
// Both `first` and `last` are inclusive.
void IndoorObjSegmentation::SplitIntoComponents(LabeledTriangle** records, size_t first, size_t last,
                                                std::vector<TriangleGroup>& out)
{
  if (m_splitter) m_splitter->Split(records, first, last, out);
}

// Collects pointers into m_groups, which stay valid only until the next run clears that vector.
// The order of the groups by descending label, set up in DetectObjects, is what makes the early
// break correct.
void IndoorObjSegmentation::SelectGroups(int label, float minAreaCm2, std::vector<TriangleGroup*>& out)
{
  out.clear();
  for (TriangleGroup& g : m_groups) {
    const int groupLabel = m_triangles[g.triangles.front()].label;
    if (groupLabel < label) break;
    if (!ComputeGroupBox(g, m_triangles, m_vertices)) continue;
    if (g.boxSize.x == 0.0f || g.boxSize.y == 0.0f || g.boxSize.z == 0.0f) continue;
    float e[3] = {g.boxSize.x, g.boxSize.y, g.boxSize.z};
    // With the extents in descending order, the area test uses the two largest. A box of 0.5 x 0.1
    // x 0.4 gives 50 * 40 = 2000, so it passes a minimum of 1500 but not one of 2000, since the
    // comparison is strict.
    std::sort(e, e + 3, [](float a, float b) { return a > b; });
    if (groupLabel == label && minAreaCm2 < (e[0] * 100.0f) * (e[1] * 100.0f)) out.push_back(&g);
  }
  // Largest groups by triangle count come first; ties keep their order from m_groups.
  std::stable_sort(out.begin(), out.end(), [](const TriangleGroup* a, const TriangleGroup* b) {
    return a->triangles.size() > b->triangles.size();
  });
}

bool IndoorObjSegmentation::DetectObjects(LabeledVertex* vertices, const uint32_t* indices, int numVertices,
                                          int numIndices, unsigned int labelMask, bool reserved)
{
  m_vertices = vertices;
  m_indices = indices;
  m_numVertices = numVertices;
  m_numIndices = numIndices;
  m_reserved = reserved;
  if (numVertices <= 0 || numIndices <= 0 || !vertices || !indices) return false;

  // Current objects hold record numbers of the run that made them; a new run replaces the records, so
  // no extractor keeps objects of an older one (accumulated objects carry their own copies).
  for (auto& e : m_extractors) e.second->ForgetCurrentObjects();
  const auto started = std::chrono::steady_clock::now();
  m_skippedTriangles = BuildLabeledTriangles(vertices, numVertices, indices, numIndices, m_triangles);
  m_splitter = std::make_unique<ComponentSplitter>(numVertices);
  m_splitter->JoinEqualPositions(vertices);

  // Sorting pointers leaves m_triangles in place, which matters because groups refer to triangles
  // by their index there. Its storage must not be reallocated while these pointers are in use.
  std::vector<LabeledTriangle*> byLabel(m_triangles.size());
  for (size_t i = 0; i < m_triangles.size(); ++i) byLabel[i] = &m_triangles[i];
  std::stable_sort(byLabel.begin(), byLabel.end(),
                   [](const LabeledTriangle* a, const LabeledTriangle* b) { return a->label > b->label; });
  m_groups.clear();
  // Each pass covers one run of equal labels, with `last` inclusive as Split expects. Labels 3, 5,
  // 3, 5 sort to 5, 5, 3, 3 and give the ranges 0..1 and 2..3.
  for (size_t first = 0; first < byLabel.size();) {
    size_t last = first;
    while (last + 1 < byLabel.size() && byLabel[last + 1]->label == byLabel[first]->label) ++last;
    m_splitter->Split(byLabel.data(), first, last, m_groups);
    first = last + 1;
  }
  const auto grouped = std::chrono::steady_clock::now();

  for (int label = 1; label <= 15; ++label) {
    // Bit l of the mask requests label l, so 0x22 selects labels 1 and 5; bit 0 is never looked
    // at.
    if (!(labelMask & (1u << label))) continue;
    SementicObjectExtractor* e = Extractor(label);
    if (!e) continue;
    const ObjectLabelParams params = LabelParams(label);
    // The groups and parameters are handed over before ExtractObjects, which receives neither as
    // an argument.
    SelectGroups(label, params.minAreaCm2, e->m_selectedGroups);
    e->m_params = params;
    e->ExtractObjects(m_accumulate, m_matchAccumulated);
    if (m_colorize) e->ColorizeObjects();
  }
  // Released only after the loop, so that SplitIntoComponents works during extraction.
  m_splitter.reset();
  // The times add up over successive runs instead of being replaced.
  m_times.grouping += std::chrono::duration<double>(grouped - started).count();
  m_times.extraction += std::chrono::duration<double>(std::chrono::steady_clock::now() - grouped).count();
  return true;
}

std::vector<ObjectBox> IndoorObjSegmentation::GetObjectBoundingBoxes(int label)
{
  SementicObjectExtractor* e = Extractor(label);
  return e ? e->GetBoundingBoxes() : std::vector<ObjectBox>();
}

bool IndoorObjSegmentation::GetObjectMesh(int label, char* className, size_t classNameSize, int* objectCount,
                                          const ObjectMeshBuffers& buffers)
{
  SementicObjectExtractor* e = Extractor(label);
  // Terminated before the lookup result is tested, so an unknown label leaves an empty name.
  if (className && classNameSize > 0) className[0] = '\0';
  if (!e) {
    if (objectCount) *objectCount = 0;
    return false;
  }
  const bool complete = e->GetObjectTriangles(objectCount, buffers);
  if (className && classNameSize > 0) {
    // One byte is kept for the terminator: a buffer of 4 receives at most 3 characters of the
    // name.
    const size_t n = std::min(std::strlen(e->ClassName()), classNameSize - 1);
    std::memcpy(className, e->ClassName(), n);
    className[n] = '\0';
  }
  return complete;
}

bool IndoorObjSegmentation::DeleteFiles(const std::string& folder, const std::string& pattern)
{
  namespace fs = std::filesystem;
  std::string dir = folder;
  for (char& c : dir)
    if (c == '\\') c = '/';
  std::error_code ec;
  // A missing folder counts as success, since there is nothing to delete.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return true;
  std::vector<fs::path> listed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    // FNM_PERIOD makes a leading dot match only an explicit dot, so "*" leaves hidden files alone.
    if (fnmatch(pattern.c_str(), it->path().filename().c_str(), FNM_PERIOD) == 0)
      listed.push_back(it->path());
  }
  // Deletion waits until the listing is finished, so the directory does not change under the
  // iterator. A file that has vanished meanwhile is no failure; another error stops at that file,
  // leaving the rest in place.
  for (const fs::path& p : listed)
    if (unlink(p.c_str()) != 0 && errno != ENOENT) return false;
  return true;
}
