// The reconstruction module forwards the host's ids below 21 (and 43) to the reconstructor unchanged, so
// each ReconstructionParam_ name of the reconstructor's settings must be the id the reconstructor binds
// to that setting. Each id is written with a value no other setting holds and read back by the
// setting's key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GlobalAppState.h"
#include "QuorKX_Ids.h"

namespace {

using Quor::GlobalAppState;

// One row drives a whole round trip: id is used for the write, key for the read back, and type
// picks both the Value member involved and the comparison.
struct SettingRow {
  int id;
  const char* key;
  Quor::ESerializeType type;
  double number;  // the value written (bool: 0 or 1), unused for strings
  // Null in the numeric rows; Of() checks for that before copying, because assigning a null char
  // pointer to a std::string is undefined.
  const char* text;
};

// The table is built on the first call and returned by reference afterwards. A further setting
// needs only a row here, provided its type has a case in Value::Pointer and in the test's
// comparison.
const std::vector<SettingRow>& Rows()
{
  static const std::vector<SettingRow> rows = {
      {ReconstructionParam_SDFVoxelSize, "s_SDFVoxelSize", Quor::ST_FLOAT, 0.0123, nullptr},
      {ReconstructionParam_ColorVoxelSize, "s_colorVoxelSize", Quor::ST_FLOAT, 0.0234, nullptr},
      {ReconstructionParam_SensorIdx, "s_sensorIdx", Quor::ST_UINT, 7, nullptr},
      {ReconstructionParam_DatasetFolderPath, "s_datasetFolderPath", Quor::ST_STRING, 0, "folder/of/frames"},
      {ReconstructionParam_DatasetColorImgSuffix, "s_datasetColorImgSuffix", Quor::ST_STRING, 0, ".jpeg"},
      {ReconstructionParam_DatasetTotalFrame, "s_datasetTotalFrame", Quor::ST_UINT, 4321, nullptr},
      {ReconstructionParam_SensorDepthMax, "s_sensorDepthMax", Quor::ST_FLOAT, 7.5, nullptr},
      {ReconstructionParam_SensorDepthMin, "s_sensorDepthMin", Quor::ST_FLOAT, 0.125, nullptr},
      {ReconstructionParam_DatasetFocalLength, "s_datasetFocalLength", Quor::ST_FLOAT, 333.25, nullptr},
      {ReconstructionParam_PointRenderSize, "s_pointRenderSize", Quor::ST_FLOAT, 0.0345, nullptr},
      {ReconstructionParam_UseDualMarchingCube, "s_useDualMarchingCube", Quor::ST_BOOL, 1, nullptr},
      {ReconstructionParam_LowestTreeNodeSize, "s_lowestTreeNodeSize", Quor::ST_FLOAT, 1.28, nullptr},
      {ReconstructionParam_FinestTreeNodeSize, "s_finestTreeNodeSize", Quor::ST_FLOAT, 0.08, nullptr},
      {ReconstructionParam_CurvatureThreshold, "s_curvatureThreshold", Quor::ST_FLOAT, 0.45, nullptr},
      {ReconstructionParam_DatasetExternalPose, "s_datasetExternalPose", Quor::ST_BOOL, 1, nullptr},
      {ReconstructionParam_SectorSize, "s_sectorSize", Quor::ST_FLOAT, 0.55, nullptr},
      {ReconstructionParam_SectorNumPerSide, "s_sectorNumPerSide", Quor::ST_INT, 77, nullptr},
      {ReconstructionParam_SemanticLabelFromExternalSrc, "s_semanticLabelFromExternalSrc", Quor::ST_BOOL, 1,
       nullptr},
      {ReconstructionParam_SemanticEnableDebugDump, "s_semanticEnableDebugDump", Quor::ST_BOOL, 1, nullptr},
      {ReconstructionParam_SemanticSaveDebugDumpToFile, "s_semanticSaveDebugDumpToFile", Quor::ST_BOOL, 1,
       nullptr},
      {ReconstructionParam_EnableFrustumCulling, "s_enableFrustumCulling", Quor::ST_BOOL, 1, nullptr},
      {ReconstructionParam_SemanticEnableRefinement, "s_semanticEnableRefinement", Quor::ST_BOOL, 0, nullptr},
  };
  return rows;
}

// Holds one separate member per setting type, so that the untyped pointer handed to the settings
// addresses an object of exactly the type named beside it.
struct Value {
  float f = 0.0f;
  unsigned u = 0;
  int i = 0;
  bool b = false;
  std::string s;
  // The address points into this object, so it is good only while the Value lives. Types without a
  // case fall to the std::string member, which is a string object and not a character buffer.
  void* Pointer(Quor::ESerializeType type)
  {
    switch (type) {
      case Quor::ST_FLOAT:
        return &f;
      case Quor::ST_UINT:
        return &u;
      case Quor::ST_INT:
        return &i;
      case Quor::ST_BOOL:
        return &b;
      default:
        return &s;
    }
  }
};

// Fills every numeric member from the one number, and the row's type later decides which counts:
// 7.5 gives f = 7.5, u = 7, i = 7 and b = true, of which a ST_FLOAT row uses only f.
Value Of(const SettingRow& row)
{
  Value v;
  // Narrowing here, before the write, lets the test compare float with float exactly; 0.0123 as a
  // double differs from its float value.
  v.f = static_cast<float>(row.number);
  // The conversion drops the fraction and is defined only if the result fits, so a row's number
  // must not be -1 or less.
  v.u = static_cast<unsigned>(row.number);
  v.i = static_cast<int>(row.number);
  v.b = row.number != 0;
  if (row.text) v.s = row.text;
  return v;
}

class ReconstructorSettingIds : public ::testing::Test {
protected:
  // Both tests work on the instance from GetInstance(), so it is deleted after each one to keep
  // written values from reaching the next.
  void TearDown() override { GlobalAppState::DeleteInstance(); }
};

// Writing by id and reading by key exposes crossed ids: if those of s_sensorDepthMax and
// s_sensorDepthMin were swapped, the 7.5 would go to the minimum and the read of s_sensorDepthMax
// would miss it.
TEST_F(ReconstructorSettingIds, EachNamedIdReachesTheSettingOfItsName)
{
  GlobalAppState& settings = GlobalAppState::GetInstance();
  for (const SettingRow& row : Rows()) {
    Value written = Of(row);
    ASSERT_TRUE(settings.SetParameter(row.id, written.Pointer(row.type), row.type)) << row.key;
    // A fresh Value for the read keeps the written one apart as the expected result.
    Value read;
    std::string key = row.key;
    void* p = read.Pointer(row.type);
    ASSERT_TRUE(settings.GetParameter(key, p, row.type)) << row.key;
    switch (row.type) {
      case Quor::ST_FLOAT:
        EXPECT_EQ(read.f, written.f) << row.key;
        break;
      case Quor::ST_UINT:
        EXPECT_EQ(read.u, written.u) << row.key;
        break;
      case Quor::ST_INT:
        EXPECT_EQ(read.i, written.i) << row.key;
        break;
      case Quor::ST_BOOL:
        EXPECT_EQ(read.b, written.b) << row.key;
        break;
      // Takes the same types as the default in Value::Pointer; a type given its own case there
      // needs one here too.
      default:
        EXPECT_EQ(read.s, written.s) << row.key;
        break;
    }
  }
}

// The module's own ids lie between and beside the reconstructor's: the reconstructor binds none of them,
// so that a forwarded id never lands on a module setting.
TEST_F(ReconstructorSettingIds, TheModulesOwnIdsAreNotTheReconstructors)
{
  GlobalAppState& settings = GlobalAppState::GetInstance();
  const int own[] = {ReconstructionParam_ConfigFile,
                     ReconstructionParam_Quality,
                     ReconstructionParam_ExportCollider,
                     ReconstructionParam_ExportTextured,
                     ReconstructionParam_ExternalPose,
                     ReconstructionParam_LiveRaycast,
                     ReconstructionParam_LivePointCloud,
                     ReconstructionParam_LiveAdaptiveMesh,
                     ReconstructionParam_SceneColliders,
                     ReconstructionParam_ExportRoot,
                     ReconstructionParam_LiveInterval,
                     ReconstructionParam_Sectors,
                     ReconstructionParam_Segmentation,
                     ReconstructionParam_LiveSemantic,
                     ReconstructionParam_SemanticInstanceLimits};
  // Looks up by numeric id, where the test above reads by key. EXPECT rather than ASSERT lets one
  // run report every id that is wrongly bound.
  for (int id : own) {
    float f = 0.0f;
    bool b = false;
    EXPECT_FALSE(settings.GetParameter(id, &f, Quor::ST_FLOAT)) << id;
    EXPECT_FALSE(settings.GetParameter(id, &b, Quor::ST_BOOL)) << id;
  }
}

}  // namespace
