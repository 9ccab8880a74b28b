#include "RigidReconstructConfig.h"

#include "quorcore/FileRead.h"

namespace {

const char* const kKeys[] = {"dataSource", "numDatasetFrame", "datasetPath",
                             "quality",    "exportCollider",  "exportTexturedModel"};

// The same six keys as text: reading a file into it tells which keys the file holds, whatever their
// values, since any text converts to a string.
class KeysPresent : public Quor::Serializer {
public:
  KeysPresent()
  {
    for (int i = 0; i < 6; ++i) AddField(m_values[i], kKeys[i]);
  }
  std::string m_values[6];
};

}  // namespace

RigidReconstructConfig::RigidReconstructConfig() { registerFields(); }

RigidReconstructConfig::RigidReconstructConfig(const RigidReconstructConfig& other)
    : Quor::Serializer(),
      dataSource(other.dataSource),
      numDatasetFrame(other.numDatasetFrame),
      datasetPath(other.datasetPath),
      quality(other.quality),
      exportCollider(other.exportCollider),
      exportTexturedModel(other.exportTexturedModel)
{
  // The field table points into the object that owns it: a copy registers its own members.
  registerFields();
}

RigidReconstructConfig& RigidReconstructConfig::operator=(const RigidReconstructConfig& other)
{
  dataSource = other.dataSource;
  numDatasetFrame = other.numDatasetFrame;
  datasetPath = other.datasetPath;
  quality = other.quality;
  exportCollider = other.exportCollider;
  exportTexturedModel = other.exportTexturedModel;
  return *this;
}

void RigidReconstructConfig::registerFields()
{
  m_fieldTable.clear();
  AddField(dataSource, "dataSource");
  AddField(numDatasetFrame, "numDatasetFrame");
  AddField(datasetPath, "datasetPath");
  AddField(quality, "quality");
  AddField(exportCollider, "exportCollider");
  AddField(exportTexturedModel, "exportTexturedModel");
}

bool RigidReconstructConfig::Load(const std::string& path)
{
  // One read of the file, so that both passes below see the same text.
  std::string text;
  if (Quor::ReadRegularFile(path, Quor::kSettingsTextLimit, text) != Quor::FileReadStatus::Read) {
    // The core library's own warnings for a file that cannot be read (absent, not a regular file, or
    // larger than any settings text): nothing changes.
    RigidReconstructConfig scratch;
    scratch.DeserializeFromFile(path);
    return false;
  }
  // As the file reader does: a line may end in CR LF.
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
  if (!lines.empty() && lines.back() == '\r') lines.pop_back();
  text.swap(lines);
  KeysPresent present;
  present.DeserializeFromString(text);
  RigidReconstructConfig scratch(*this);
  scratch.DeserializeFromString(text);
  for (const char* key : kKeys) {
    // A key the file holds that its field did not take: the value did not convert.
    if (present.FieldIsDeserialized(key) && !scratch.FieldIsDeserialized(key)) return false;
  }
  *this = scratch;
  return true;
}
