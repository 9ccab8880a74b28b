// The settings object against its key table: defaults, the text round trip of every key, access by
// parameter id, and the lifetime of the process-wide object.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GlobalAppState.h"
#include "SettingsTest.h"

namespace {

using Quor::GlobalAppState;

// One row of the expected table. The type decides which entries of value count and which member of
// Value is compared, so a wrong type here makes the accessors and the comparison use the wrong
// member.
struct KeyRow {
  const char* key;
  Quor::ESerializeType type;
  double value[3];  // the default: one number, three for int3 and float3, unused for strings (empty)
  int id;           // the bound parameter id, -1 for none
};

// Keys, types, defaults and ids in registration order.
const std::vector<KeyRow>& KeyTable()
{
  // Built on the first call and shared by all tests through a const reference. The rows stand in
  // registration order, while the serialized text is sorted by key, so code that compares the two
  // has to sort first.
  static const std::vector<KeyRow> rows = {
      {"s_sensorIdx", Quor::ST_UINT, {0}, 2},
      {"s_adapterWidth", Quor::ST_UINT, {640}, -1},
      {"s_adapterHeight", Quor::ST_UINT, {480}, -1},
      {"s_sensorDepthMax", Quor::ST_FLOAT, {4.0}, 6},
      {"s_sensorDepthMin", Quor::ST_FLOAT, {0.4}, 7},
      {"s_datasetFocalLength", Quor::ST_FLOAT, {571.26}, 8},
      {"s_bUseCameraCalibration", Quor::ST_BOOL, {0}, -1},
      {"s_recordCompression", Quor::ST_BOOL, {1}, -1},
      {"s_colorInformation", Quor::ST_BOOL, {1}, -1},
      {"s_colorVoxelSize", Quor::ST_FLOAT, {0.01}, 1},
      {"s_reconsBufferSizeRatio", Quor::ST_FLOAT, {0.7}, -1},
      {"s_reconsHashBucketSizeRatio", Quor::ST_FLOAT, {1.44}, -1},
      {"s_SDFVoxelSize", Quor::ST_FLOAT, {0.01}, 0},
      {"s_SDFMarchingCubeThreshFactor", Quor::ST_FLOAT, {10.0}, -1},
      {"s_SDFTruncation", Quor::ST_FLOAT, {0.06}, -1},
      {"s_SDFTruncationScale", Quor::ST_FLOAT, {0.04}, -1},
      {"s_SDFMaxIntegrationDistance", Quor::ST_FLOAT, {3.0}, -1},
      {"s_SDFIntegrationWeightSample", Quor::ST_UINT, {3}, -1},
      {"s_SDFIntegrationWeightMax", Quor::ST_UINT, {255}, -1},
      {"s_SDFValidIntegrationWeight", Quor::ST_UINT, {30}, -1},
      {"s_datasetFolderPath", Quor::ST_STRING, {0}, 3},
      {"s_datasetColorImgSuffix", Quor::ST_STRING, {0}, 4},
      {"s_datasetTotalFrame", Quor::ST_UINT, {0}, 5},
      {"s_datasetWithColorImg", Quor::ST_BOOL, {1}, -1},
      {"s_datasetExternalPose", Quor::ST_BOOL, {0}, 14},
      {"s_depthSigmaD", Quor::ST_FLOAT, {2.0}, -1},
      {"s_depthSigmaR", Quor::ST_FLOAT, {0.1}, -1},
      {"s_depthFilter", Quor::ST_BOOL, {0}, -1},
      {"s_colorSigmaD", Quor::ST_FLOAT, {1.0}, -1},
      {"s_colorSigmaR", Quor::ST_FLOAT, {0.08}, -1},
      {"s_colorFilter", Quor::ST_BOOL, {0}, -1},
      {"s_SDFRayIncrementFactor", Quor::ST_FLOAT, {0.8}, -1},
      {"s_SDFRayThresSampleDistFactor", Quor::ST_FLOAT, {50.5}, -1},
      {"s_SDFRayThresDistFactor", Quor::ST_FLOAT, {50.0}, -1},
      {"s_raycastColor", Quor::ST_BOOL, {1}, -1},
      {"s_timingsDetailledEnabled", Quor::ST_BOOL, {0}, -1},
      {"s_correspondingIntegrationEnabled", Quor::ST_BOOL, {0}, -1},
      {"s_integrationRegionWeightEnabled", Quor::ST_BOOL, {0}, -1},
      {"s_streamingEnabled", Quor::ST_BOOL, {1}, -1},
      {"s_streamingVoxelExtents", Quor::ST_FLOAT3, {0.4, 0.4, 0.4}, -1},
      {"s_streamingGridDimensions", Quor::ST_INT3, {101, 101, 101}, -1},
      {"s_streamingMinGridPos", Quor::ST_INT3, {-50, -50, -50}, -1},
      {"s_streamingInitialChunkListSize", Quor::ST_UINT, {2000}, -1},
      {"s_streamingRadius", Quor::ST_FLOAT, {4.0}, -1},
      {"s_streamingPos", Quor::ST_FLOAT3, {0.0, 0.0, 3.0}, -1},
      {"s_streamingOutParts", Quor::ST_UINT, {100}, -1},
      {"s_texelToWorldRatio", Quor::ST_FLOAT, {0.25}, -1},
      {"s_gatherMeshesByTex", Quor::ST_BOOL, {1}, -1},
      {"s_extractionOnGPU", Quor::ST_BOOL, {1}, -1},
      {"s_marchingCubesMaxNumTriangles", Quor::ST_UINT, {2500000}, -1},
      {"s_meshLodLevel", Quor::ST_UINT, {1}, -1},
      {"s_enableFrustumCulling", Quor::ST_BOOL, {0}, 20},
      {"s_enableSector", Quor::ST_BOOL, {0}, -1},
      {"s_sectorSize", Quor::ST_FLOAT, {0.3}, 15},
      {"s_sectorNumPerSide", Quor::ST_INT, {100}, 16},
      {"s_useDualMarchingCube", Quor::ST_BOOL, {0}, 10},
      {"s_octreeRange", Quor::ST_FLOAT, {5.12}, -1},
      {"s_lowestTreeNodeSize", Quor::ST_FLOAT, {0.64}, 11},
      {"s_finestTreeNodeSize", Quor::ST_FLOAT, {0.04}, 12},
      {"s_curvatureThreshold", Quor::ST_FLOAT, {0.3}, 13},
      {"s_adaptErrorThreshold", Quor::ST_FLOAT, {0.001}, -1},
      {"s_maxOctreeNodeNum", Quor::ST_UINT, {1000000}, -1},
      {"s_maxDualCellNum", Quor::ST_UINT, {200000}, -1},
      {"s_maxProcNodeNum", Quor::ST_UINT, {800000}, -1},
      {"s_maxProcFaceNum", Quor::ST_UINT, {800000}, -1},
      {"s_maxProcEdgeNum", Quor::ST_UINT, {800000}, -1},
      {"s_maxProcVertNum", Quor::ST_UINT, {800000}, -1},
      {"s_offlineProcessing", Quor::ST_BOOL, {0}, -1},
      {"s_pointRenderSize", Quor::ST_FLOAT, {0.01}, 9},
      {"s_maxPointCloudSize", Quor::ST_UINT, {2500000}, -1},
      {"s_pointCloudThreshFactor", Quor::ST_FLOAT, {10.0}, -1},
      {"s_enableExternalCameraTracker", Quor::ST_BOOL, {1}, -1},
      {"s_enableExternalCameraTrackerOnlyForTheFirstFrame", Quor::ST_BOOL, {0}, -1},
      {"s_externalCameraTrackerType", Quor::ST_INT, {0}, -1},
      {"s_cameraTrackerDatasetInputFolderPath", Quor::ST_STRING, {0}, -1},
      {"s_cameraTrackerDatasetNumFrames", Quor::ST_INT, {0}, -1},
      {"s_writeRgbdSensorDataset", Quor::ST_BOOL, {0}, -1},
      {"s_rgbdSensorDatasetOutputFolderPath", Quor::ST_STRING, {0}, -1},
      {"s_writeExternalCameraTrackerDataset", Quor::ST_BOOL, {0}, -1},
      {"s_externalCameraTrackerDatasetOutputFolderPath", Quor::ST_STRING, {0}, -1},
      {"s_scanBoundaryEnabled", Quor::ST_BOOL, {0}, -1},
      {"s_scanBoundaryBox", Quor::ST_FLOAT3, {1.0, 1.0, 1.0}, -1},
      {"s_scanBoundaryRadius", Quor::ST_FLOAT, {3.0}, -1},
      {"s_scanCamBoundaryRadius", Quor::ST_FLOAT, {3.0}, -1},
      {"s_scanBoundaryRadiusOffset", Quor::ST_FLOAT, {1.0}, -1},
      {"s_planeFindingDistThres", Quor::ST_FLOAT, {0.1}, -1},
      {"s_planeFindingAngleThres", Quor::ST_FLOAT, {40.0}, -1},
      {"s_planeFindingMinArea", Quor::ST_FLOAT, {0.07}, -1},
      {"s_planeMergingAngleThres", Quor::ST_FLOAT, {30.0}, -1},
      {"s_collisionEnabled", Quor::ST_BOOL, {0}, -1},
      {"s_collisionBoudaryRadius", Quor::ST_FLOAT, {0.0}, -1},
      {"s_enableTrackingImageError", Quor::ST_BOOL, {0}, -1},
      {"s_enableTrackingImageErrorSave", Quor::ST_BOOL, {0}, -1},
      {"s_TrackingImageErrorIntensityThreshold", Quor::ST_INT, {50}, -1},
      {"s_TrackingImageErrorNormalThreshold", Quor::ST_FLOAT, {0.5}, -1},
      {"s_TrackingImageErrorGradientThreshold", Quor::ST_FLOAT, {0.01}, -1},
      {"s_trackingMode", Quor::ST_INT, {0}, -1},
      {"s_relocEnabled", Quor::ST_BOOL, {0}, -1},
      {"s_naviNewKFThresSimliarity", Quor::ST_FLOAT, {0.01}, -1},
      {"s_naviNewKFThresDegree", Quor::ST_FLOAT, {15.0}, -1},
      {"s_naviNewKFThresMeter", Quor::ST_FLOAT, {0.25}, -1},
      {"s_naviImgDownsampleRate", Quor::ST_INT, {2}, -1},
      {"s_relocCandidateScoreThres", Quor::ST_FLOAT, {0.03}, -1},
      {"s_relocMaxNumFrameToRetry", Quor::ST_INT, {3000}, -1},
      {"s_devModeFailDetection", Quor::ST_BOOL, {0}, -1},
      {"s_semanticEnableDebugDump", Quor::ST_BOOL, {0}, 18},
      {"s_semanticSaveDebugDumpToFile", Quor::ST_BOOL, {0}, 19},
      {"s_semanticLabelFromExternalSrc", Quor::ST_BOOL, {0}, 17},
      {"s_semanticKfCueFromExternalSrc", Quor::ST_BOOL, {0}, -1},
      {"s_semanticConfUpdateThres", Quor::ST_FLOAT, {0.8}, -1},
      {"s_semanticConfDecayRate", Quor::ST_FLOAT, {0.987}, -1},
      {"s_semanticTruncationBand", Quor::ST_FLOAT, {0.12}, -1},
      {"s_semanticMinUpdateDistance", Quor::ST_FLOAT, {0.5}, -1},
      {"s_semanticValidLabelThres", Quor::ST_FLOAT, {0.8}, -1},
      {"s_semanticEnableRefinement", Quor::ST_BOOL, {1}, 43},
      {"s_semanticRefineNumIter", Quor::ST_INT, {1}, -1},
      {"s_semanticRefineInferenceRelax", Quor::ST_FLOAT, {1.0}, -1},
      {"s_semanticRefineValidMaxSDF", Quor::ST_FLOAT, {0.02}, -1},
      {"s_semanticRefineValidWeight", Quor::ST_INT, {200}, -1},
      {"s_semanticRefineSpatialStdDev", Quor::ST_FLOAT, {0.1}, -1},
      {"s_semanticRefineColorStdDev", Quor::ST_FLOAT, {10.0}, -1},
      {"s_semanticRefineNormalStdDev", Quor::ST_FLOAT, {0.1}, -1},
      {"s_semanticRefinePairwiseGaussianWeight", Quor::ST_FLOAT, {3.0}, -1},
      {"s_semanticRefinePairwiseBilateralWeight", Quor::ST_FLOAT, {5.0}, -1},
      {"s_semanticRefineBufferSizeMaxGrowth", Quor::ST_FLOAT, {10.0}, -1},
      {"s_semanticRefineTriggerInterval", Quor::ST_INT, {1}, -1},
  };
  return rows;
}

// A value of a key's type, kept as the settings object stores it.
struct Value {
  // One member per type instead of a union, because a std::string is among them. All start at zero
  // or empty, so a read that delivers nothing still leaves a defined value to compare.
  bool b = false;
  int i = 0;
  unsigned int u = 0;
  float f = 0.0f;
  std::string s;
  int3 i3{};
  float3 f3{};

  // Returns the address of the member that fits the type tag. The settings accessors take an
  // untyped pointer together with that tag, so both must come from the same row. The pointer is
  // valid only while this Value lives; an unlisted type gives null.
  void* Pointer(Quor::ESerializeType type)
  {
    switch (type) {
      case Quor::ST_BOOL:
        return &b;
      case Quor::ST_INT:
        return &i;
      case Quor::ST_UINT:
        return &u;
      case Quor::ST_FLOAT:
        return &f;
      case Quor::ST_STRING:
        return &s;
      case Quor::ST_INT3:
        return &i3;
      case Quor::ST_FLOAT3:
        return &f3;
      default:
        return nullptr;
    }
  }
};

Value DefaultOf(const KeyRow& row)
{
  Value v;
  v.b = row.value[0] != 0.0;
  v.i = static_cast<int>(row.value[0]);
  v.u = static_cast<unsigned int>(row.value[0]);
  v.f = static_cast<float>(row.value[0]);
  v.i3 = make_int3(static_cast<int>(row.value[0]), static_cast<int>(row.value[1]),
                   static_cast<int>(row.value[2]));
  v.f3 = make_float3(static_cast<float>(row.value[0]), static_cast<float>(row.value[1]),
                     static_cast<float>(row.value[2]));
  return v;
}

// A value different from the default that six significant digits carry exactly.
Value AlteredOf(const KeyRow& row)
{
  Value v;
  // The opposite of the default, as adding an offset would not reliably change a bool.
  v.b = row.value[0] == 0.0;
  // Subtracting takes keys with a small default below zero: 0 becomes -17 and 2 becomes -15, so
  // the text form has to carry a minus sign as well.
  v.i = static_cast<int>(row.value[0]) - 17;
  v.u = static_cast<unsigned int>(row.value[0]) + 7;
  // Adding a half keeps the decimals short: 571.26 becomes 571.76 and 0.987 becomes 1.487, both
  // within six digits.
  v.f = static_cast<float>(row.value[0] + 0.5);
  // The space inside the value matters: a parser that stopped at white space would return only the
  // part up to "folder/of". The key is appended, so a value that lands under another key is
  // noticed.
  v.s = std::string("folder/of ") + row.key;
  // Each component changes in a different way, so swapped components are noticed: (101, 101, 101)
  // becomes (103, 98, 9) and (-50, -50, -50) becomes (-48, -53, 9).
  v.i3 = make_int3(static_cast<int>(row.value[0]) + 2, static_cast<int>(row.value[1]) - 3, 9);
  v.f3 = make_float3(static_cast<float>(row.value[0] + 0.5), static_cast<float>(row.value[1] - 0.25), 7.5f);
  return v;
}

::testing::AssertionResult SameValue(const KeyRow& row, const Value& a, const Value& b)
{
  // Stays false for a type without a case of its own, so a row with an unexpected type fails
  // instead of passing without a comparison.
  bool same = false;
  switch (row.type) {
    case Quor::ST_BOOL:
      same = a.b == b.b;
      break;
    case Quor::ST_INT:
      same = a.i == b.i;
      break;
    case Quor::ST_UINT:
      same = a.u == b.u;
      break;
    case Quor::ST_FLOAT:
      // No tolerance is allowed: defaults are rounded to float in the same way on both sides, and
      // the altered values are chosen to pass through the text unchanged.
      same = a.f == b.f;
      break;
    case Quor::ST_STRING:
      same = a.s == b.s;
      break;
    case Quor::ST_INT3:
      same = a.i3.x == b.i3.x && a.i3.y == b.i3.y && a.i3.z == b.i3.z;
      break;
    case Quor::ST_FLOAT3:
      same = a.f3.x == b.f3.x && a.f3.y == b.f3.y && a.f3.z == b.f3.z;
      break;
    default:
      break;
  }
  if (same) return ::testing::AssertionSuccess();
  // Names the key, because the callers loop over the whole table and a bare failure would not say
  // which row it belongs to.
  return ::testing::AssertionFailure() << row.key << " differs";
}

// Reads one key through the access by name. A refused read is recorded as a failure but not thrown
// or returned, so the caller goes on to compare whatever v holds.
Value ReadByName(GlobalAppState& s, const KeyRow& row)
{
  Value v;
  std::string name = row.key;
  void* p = v.Pointer(row.type);
  EXPECT_TRUE(s.GetParameter(name, p, row.type)) << row.key;
  return v;
}

// Takes the value by copy, since Pointer needs a modifiable object and callers pass the temporary
// returned by AlteredOf.
void WriteByName(GlobalAppState& s, const KeyRow& row, Value v)
{
  std::string name = row.key;
  void* p = v.Pointer(row.type);
  EXPECT_TRUE(s.SetParameter(name, p, row.type)) << row.key;
}

// Cuts each line at its first " = ", so "s_sensorIdx = 0" yields "s_sensorIdx". Without that
// separator find returns npos and the whole line is kept, which then shows up as an unknown key in
// the comparison. Empty lines are skipped.
std::vector<std::string> KeysOfText(const std::string& text)
{
  std::vector<std::string> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) keys.push_back(line.substr(0, line.find(" = ")));
  return keys;
}

using GlobalAppStateTest = recontest::SettingsTest;

TEST_F(GlobalAppStateTest, NewObjectHoldsTheDefaultsOfTheKeyTable)
{
  // Guards the table itself. The loops below visit only the rows that are present, so a row lost
  // from the table would otherwise go unnoticed.
  ASSERT_EQ(KeyTable().size(), 126u);
  GlobalAppState& s = GlobalAppState::GetInstance();
  for (const KeyRow& row : KeyTable()) EXPECT_TRUE(SameValue(row, ReadByName(s, row), DefaultOf(row)));
  // From here on the members have no key in the table, so they are read directly from the object
  // and not by name.
  EXPECT_EQ(s.m_hashBucketCount, 192000u);
  EXPECT_EQ(s.m_voxelBlockCount, 96000u);
  EXPECT_FALSE(s.m_semanticFusionEnabled);
  EXPECT_TRUE(s.m_processingEnabled);
  EXPECT_FALSE(s.m_mirrorOutputZ);
  EXPECT_FALSE(s.m_mirrorInputPoseZ);
  // The event list also covers the lookups above: reading every key by name must not raise a
  // warning.
  EXPECT_TRUE(recontest::Events().empty());
}

TEST_F(GlobalAppStateTest, TextHasOneLinePerKeyInKeyOrderAndNoStateMembers)
{
  std::string text;
  GlobalAppState::GetInstance().SerializeToString(text);
  std::vector<std::string> expected;
  for (const KeyRow& row : KeyTable()) expected.push_back(row.key);
  // std::sort compares bytes, so capitals come before small letters: s_SDFVoxelSize sorts ahead of
  // s_adapterHeight. The settings text has to follow the same order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(KeysOfText(text), expected);
  // A plain substring search over keys and values. It works because no key in the table contains
  // "m_"; adding such a key would make this check fail even with the state members left out.
  EXPECT_EQ(text.find("m_"), std::string::npos);
}

TEST_F(GlobalAppStateTest, EveryKeySurvivesTheTextRoundTrip)
{
  GlobalAppState& written = GlobalAppState::GetInstance();
  // Every key is moved off its default first. A key missing from the text would otherwise pass,
  // because the reading object already holds the defaults.
  for (const KeyRow& row : KeyTable()) WriteByName(written, row, AlteredOf(row));
  std::string text;
  written.SerializeToString(text);

  // A separate object, not the process-wide one. It starts with the defaults, so altered values
  // can reach it only through the text.
  GlobalAppState read;
  read.DeserializeFromString(text);
  for (const KeyRow& row : KeyTable()) {
    EXPECT_TRUE(SameValue(row, ReadByName(read, row), AlteredOf(row)));
    // Checked besides the value: the object also records for each key that it was found in the
    // text.
    EXPECT_TRUE(read.FieldIsDeserialized(row.key)) << row.key;
  }
  // The state members take no part.
  written.m_voxelBlockCount = 5;
  written.SerializeToString(text);
  read.DeserializeFromString(text);
  // The writer holds 5 but the reader keeps its default of 96000, so the member was neither
  // written to the text nor reset by reading it.
  EXPECT_EQ(read.m_voxelBlockCount, 96000u);
}

// Checks that each id leads to the key listed beside it. A write through the id is read back by
// name and then through the id; the read by name is what exposes two ids swapped between keys of
// the same type, which a pure id round trip would miss.
TEST_F(GlobalAppStateTest, BoundIdsReachTheirKeys)
{
  GlobalAppState& s = GlobalAppState::GetInstance();
  int bound = 0;
  for (const KeyRow& row : KeyTable()) {
    // Rows marked -1 can be reached by name only.
    if (row.id < 0) continue;
    ++bound;
    Value in = AlteredOf(row);
    EXPECT_TRUE(s.SetParameter(row.id, in.Pointer(row.type), row.type)) << row.key;
    EXPECT_TRUE(SameValue(row, ReadByName(s, row), in));
    Value out;
    EXPECT_TRUE(s.GetParameter(row.id, out.Pointer(row.type), row.type)) << row.key;
    EXPECT_TRUE(SameValue(row, out, in));
  }
  // Counts the rows that were really tested: ids 0 to 20 and 43. Without it, a row wrongly marked
  // -1 would just be skipped.
  EXPECT_EQ(bound, 22);
  EXPECT_TRUE(recontest::Events().empty());
}

TEST_F(GlobalAppStateTest, SignedAndUnsignedIdsTakeEitherIntegerType)
{
  GlobalAppState& s = GlobalAppState::GetInstance();
  unsigned int sectors = 42;
  // Id 16 is bound to a signed key and is written as unsigned here. Ids 2 and 5 below are the
  // reverse, unsigned keys written as signed, and id 5 is also read back as signed.
  EXPECT_TRUE(s.SetParameter(16, &sectors, Quor::ST_UINT));
  EXPECT_EQ(s.s_sectorNumPerSide, 42);
  int source = 1, frames = 250;
  EXPECT_TRUE(s.SetParameter(2, &source, Quor::ST_INT));
  EXPECT_TRUE(s.SetParameter(5, &frames, Quor::ST_INT));
  EXPECT_EQ(s.s_sensorIdx, 1u);
  EXPECT_EQ(s.s_datasetTotalFrame, 250u);
  int back = 0;
  EXPECT_TRUE(s.GetParameter(5, &back, Quor::ST_INT));
  EXPECT_EQ(back, 250);
}

TEST_F(GlobalAppStateTest, UnboundIdsAndUnsuitableTypesAreRefused)
{
  GlobalAppState& s = GlobalAppState::GetInstance();
  std::string before;
  // The whole text is taken as a snapshot. Comparing it at the end shows that no refused call
  // changed any key, not just the ones addressed.
  s.SerializeToString(before);
  std::vector<int> unbound = {-1, 44, 1000};
  // Together with -1, 44 and 1000 this covers the gap between the bound ids 20 and 43 and the
  // values just outside both ends.
  for (int id = 21; id <= 42; ++id) unbound.push_back(id);
  float value = 0.123f;
  for (int id : unbound) {
    // Cleared for every id, so the two events expected below are those of one Set and one Get.
    recontest::Events().clear();
    EXPECT_FALSE(s.SetParameter(id, &value, Quor::ST_FLOAT)) << id;
    EXPECT_FALSE(s.GetParameter(id, &value, Quor::ST_FLOAT)) << id;
    ASSERT_EQ(recontest::Events().size(), 2u) << id;
    for (const recontest::Event& e : recontest::Events()) {
      EXPECT_EQ(e.type, 1) << id;
      EXPECT_EQ(e.code, 14u) << id;
    }
  }
  // Every refused read was given this variable, so an unchanged value shows that a refused Get
  // does not write to its output.
  EXPECT_FLOAT_EQ(value, 0.123f);
  recontest::Events().clear();
  bool flag = true;
  // Signed and unsigned integers stand in for each other, but a bool is not converted to float.
  // The event code, 13, differs from the 14 of an unbound id, so callers can tell the two refusals
  // apart.
  EXPECT_FALSE(s.SetParameter(0, &flag, Quor::ST_BOOL));  // s_SDFVoxelSize is a float
  ASSERT_EQ(recontest::Events().size(), 1u);
  EXPECT_EQ(recontest::Events()[0].code, 13u);
  std::string after;
  s.SerializeToString(after);
  EXPECT_EQ(after, before);
}

TEST_F(GlobalAppStateTest, DeletedObjectComesBackWithTheDefaults)
{
  GlobalAppState* first = &GlobalAppState::GetInstance();
  // Repeated calls must return the same object, as the tests rely on changes made through one
  // reference being visible through the next.
  EXPECT_EQ(first, &GlobalAppState::GetInstance());
  float size = 0.05f;
  first->SetParameter(0, &size, Quor::ST_FLOAT);
  // Changes a state member along with a key, because both kinds have to return to their defaults.
  first->m_processingEnabled = false;
  // From here on first points to a deleted object and must not be used. The new object may get the
  // same address, so the test compares values, not pointers.
  GlobalAppState::DeleteInstance();
  GlobalAppState& second = GlobalAppState::GetInstance();
  EXPECT_FLOAT_EQ(second.s_SDFVoxelSize, 0.01f);
  EXPECT_TRUE(second.m_processingEnabled);
}

}  // namespace
