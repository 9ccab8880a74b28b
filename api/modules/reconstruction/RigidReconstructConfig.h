// The reconstruction module's file settings: where frames come from, the dataset read when they do not
// come from the camera, the quality preset and what an export writes. The host names the file through
// the module's string parameter 21; lines hold a key, " = " and a value.
#pragma once

#include <string>

#include "quorcore/Serializer.h"

class RigidReconstructConfig : public Quor::Serializer {
public:
  RigidReconstructConfig();
  RigidReconstructConfig(const RigidReconstructConfig& other);
  RigidReconstructConfig& operator=(const RigidReconstructConfig& other);

  // Reads the file into this object, all or nothing: true when the file was read and every key of the
  // six fields that it holds converts to its field's type; the fields then take the values the file
  // gives and keep the others. False when the file cannot be opened or one of its values does not
  // convert (a quality of "high", a data source of "x"): nothing changes then, so a half-read file never
  // leaves some of its values applied and others not. A number converts only whole (decimal digits, within
  // 32 bits: not "1e400", "2   x" or "-1"), no value holds a NUL byte, and dataSource and quality must
  // name a source and a preset the reconstructor has. When a value is refused, refusal (when given)
  // receives the line's number, its text and why.
  bool Load(const std::string& path, std::string* refusal = nullptr);

  // The frame sources the reconstructor can read (a ReconstructionSource) and its presets (a
  // ReconstructionPreset).
  static bool SourceKnown(long long value);
  static bool PresetKnown(long long value);

  // 0: the module hands each depth frame to the reconstructor; other values: the reconstructor reads
  // its own source.
  unsigned int dataSource = 0;
  unsigned int numDatasetFrame = 0;
  std::string datasetPath;
  // Stored when loaded; only the module's integer parameter 22 applies a quality preset.
  unsigned int quality = 3;
  bool exportCollider = true;
  bool exportTexturedModel = true;

private:
  void registerFields();
};
