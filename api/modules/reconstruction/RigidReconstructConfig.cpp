#include "RigidReconstructConfig.h"

#include <cctype>
#include <climits>

#include "QuorKX_Ids.h"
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

enum class FieldKind { Unsigned, Text, Bool };

FieldKind kindOf(const std::string& key)
{
  if (key == "datasetPath") return FieldKind::Text;
  if (key == "exportCollider" || key == "exportTexturedModel") return FieldKind::Bool;
  return FieldKind::Unsigned;
}

// The whole text is a decimal number of at most 32 bits.
bool wholeUnsigned(const std::string& text, unsigned long long& value)
{
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= UINT_MAX;
}

// Why the value of key cannot be used, or null when it can.
const char* valueRefusal(const std::string& key, const std::string& value)
{
  if (value.find('\0') != std::string::npos) return "it holds a NUL byte";
  if (kindOf(key) != FieldKind::Unsigned) return nullptr;
  unsigned long long number = 0;
  if (!wholeUnsigned(value, number)) return "it is not a whole number of 0 to 4294967295";
  if (key == "dataSource" && !RigidReconstructConfig::SourceKnown(static_cast<long long>(number)))
    return "it names no frame source of the reconstructor (0 live, 1 dataset)";
  if (key == "quality" && !RigidReconstructConfig::PresetKnown(static_cast<long long>(number)))
    return "it names no preset of the reconstructor (0 to 5)";
  return nullptr;
}

// The number (from 1) of the last line whose key is key: the one whose value counts.
int lineOf(const std::string& text, const std::string& key)
{
  int found = 0, number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    const std::string line = text.substr(start, end - start);
    const size_t sep = line.find('=');
    if (sep != std::string::npos) {
      size_t a = 0, b = sep;
      while (a < b && std::isspace(static_cast<unsigned char>(line[a]))) ++a;
      while (b > a && std::isspace(static_cast<unsigned char>(line[b - 1]))) --b;
      if (line.compare(a, b - a, key) == 0) found = number;
    }
    start = end + 1;
  }
  return found;
}

}  // namespace

bool RigidReconstructConfig::SourceKnown(long long value)
{
  return value == ReconstructionSource_Live || value == ReconstructionSource_Dataset;
}

bool RigidReconstructConfig::PresetKnown(long long value)
{
  return value >= ReconstructionPreset_CameraPairSensor && value <= ReconstructionPreset_CameraPairTracker;
}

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

bool RigidReconstructConfig::Load(const std::string& path, std::string* refusal)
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
  for (int i = 0; i < 6; ++i) {
    const char* key = kKeys[i];
    if (!present.FieldIsDeserialized(key)) continue;
    // A key the file holds that its field did not take: the value did not convert. The settings reader
    // takes a number's leading digits and stops at a NUL byte: a value it took is checked whole here.
    const std::string& value = present.m_values[i];
    const char* why = scratch.FieldIsDeserialized(key) ? valueRefusal(key, value) : "it does not convert";
    if (why) {
      if (refusal) {
        std::string shown;
        for (char c : value) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        *refusal = path + " line " + std::to_string(lineOf(text, key)) + ": " + key + " = " + shown +
                   " refused: " + why;
      }
      return false;
    }
  }
  *this = scratch;
  return true;
}
