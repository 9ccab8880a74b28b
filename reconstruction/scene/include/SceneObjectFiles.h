// The files of a scene-object export: the attribute file of one object (XML), the object's mesh file,
// and the folder rules. Only files this exporter names are ever replaced or deleted, and a symbolic link
// in the folder is removed as a link, never written or deleted through.
#pragma once

#include <string>
#include <vector>

#include "quorgpu/VectorTypes.h"

namespace sceneobjects {

// The vectors of one attribute file, before any flip.
struct ObjectAttributes {
  std::string tag;  // the class name
  unsigned int id = 0;
  std::vector<float3> positions;  // one or more
  float3 forward{};
  float3 boxMin{};
  float3 boxMax{};
};

// The text after the last "/" or "\" of base (all of base without either).
std::string BaseFileName(const std::string& base);

// Writes base + ".xml": root "ArrayOfElement" with one "Element" holding tag, id, objfilename,
// cldfilename, the positions, forward and the box, each number with "%f"; flipZ negates every z.
// False (with the reason in *why) when the file could not be written; the file is written whole or not
// at all, so an earlier file of the name stays as it was then.
bool WriteObjectAttributes(const std::string& base, const ObjectAttributes& attributes, bool flipZ,
                           std::string* why = nullptr);

// Before a file of ours is written at path: a symbolic link there is removed (so that the write cannot
// land where it points); false when something else than a regular file is in the way.
bool PrepareOutputFile(const std::string& path, std::string* why = nullptr);

// Whether name is a file this exporter writes: a class name of the detector, "_", a decimal number,
// then ".obj", "_cld.obj" or ".xml".
bool IsSceneObjectFileName(const std::string& name, const std::vector<std::string>& classNames);

// The export folder as the file system takes it: "\" become "/" (a host on another system may name it
// so), trailing separators dropped. Refused, with a clear reason, when empty or when an element is "..":
// the export would land outside the folders its caller names.
bool ResolveExportFolder(const std::string& folder, std::string* resolved, std::string* why);

// The files of ours (IsSceneObjectFileName) in the folder, links included; none when the folder does not
// exist. False when the folder cannot be listed.
bool ListExportedFiles(const std::string& folder, const std::vector<std::string>& classNames,
                       std::vector<std::string>* paths, std::string* why = nullptr);

}  // namespace sceneobjects
