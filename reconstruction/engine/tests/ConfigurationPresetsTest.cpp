// Preset requests against the preset tables: the keys each preset sets, that every other key keeps its
// value, and the tracking-mode overlay that follows.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigurationPresets.h"
#include "GlobalAppState.h"
#include "GlobalCameraTrackingState.h"
#include "SettingsTest.h"

namespace {

using Quor::GlobalAppState;

// name -> value line of a settings object's text form.
std::map<std::string, std::string> Lines(Quor::Serializer& s)
{
  std::string text;
  s.SerializeToString(text);
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The first separator splits the line and its three characters are skipped, so "s_maxLevels =
    // 3" becomes the key s_maxLevels with the value 3. Lines without a separator are ignored.
    const size_t eq = line.find(" = ");
    if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return lines;
}

// Resets the tracking singleton on both sides of a test, since a mode applied in one test would
// otherwise carry over into the next.
class PresetTest : public recontest::SettingsTest {
protected:
  void SetUp() override
  {
    SettingsTest::SetUp();
    ResetTracking();
  }
  void TearDown() override
  {
    // Runs before the base class tears down, mirroring the order in SetUp.
    ResetTracking();
    SettingsTest::TearDown();
  }
  // The tracking settings outlive the global ones; tests start them from the defaults.
  static void ResetTracking()
  {
    // A freshly constructed object carries the defaults, which are copied over the singleton.
    GlobalCameraTrackingState defaults;
    GlobalCameraTrackingState::GetInstance().OverwriteConfigSubset(defaults);
  }
};

// One request and its difference from the default settings; an empty map means that no global key
// may change.
struct PresetCase {
  int preset;
  bool engineCreated;
  std::map<std::string, std::string> changed;  // the keys the request changes, as their text lines
};

// Each case starts from default settings, patches the expected keys into a snapshot of them and
// compares the complete maps, so a stray change to an unlisted key fails as well.
TEST_F(PresetTest, EachPresetSetsItsKeysAndLeavesTheRest)
{
  // Values are compared as text, so they must be spelt as the serializer prints them: "3", not
  // "3.0".
  const std::map<std::string, std::string> ostrel = {{"s_sensorDepthMax", "3"},
                                                     {"s_sensorDepthMin", "0.2"},
                                                     {"s_correspondingIntegrationEnabled", "true"},
                                                     {"s_integrationRegionWeightEnabled", "true"},
                                                     {"s_trackingMode", "1"}};
  // Preset 5 is expected to match preset 0 except for these three entries: another tracking mode,
  // a shorter integration distance and relocalisation switched on.
  std::map<std::string, std::string> ostrelIcp = ostrel;
  ostrelIcp["s_trackingMode"] = "0";
  ostrelIcp["s_SDFMaxIntegrationDistance"] = "1.5";
  ostrelIcp["s_relocEnabled"] = "true";
  // Presets 2 and 4 differ by engine state: before creation they change a voxel size, afterwards
  // preset 2 changes only the point render size and preset 4 nothing. The values 6 and -1 lie just
  // outside the accepted range of 0 to 5.
  const std::vector<PresetCase> cases = {
      {0, false, ostrel},
      {0, true, ostrel},
      {1, false, {}},  // the default sensor's values are the defaults
      {5, false, ostrelIcp},
      {5, true, ostrelIcp},
      {2, false, {{"s_SDFVoxelSize", "0.02"}}},
      {3, false, {}},
      {4, false, {{"s_colorVoxelSize", "0.005"}}},
      {2, true, {{"s_pointRenderSize", "0.02"}}},
      {3, true, {}},
      {4, true, {}},
      {6, false, {}},
      {-1, true, {}},
  };
  for (const PresetCase& c : cases) {
    // Without this, keys changed by the previous case would be part of the next snapshot.
    GlobalAppState::DeleteInstance();
    std::map<std::string, std::string> expected = Lines(GlobalAppState::GetInstance());
    // Pins the number of settings in text form, so adding or removing a serialized setting means
    // updating this count.
    ASSERT_EQ(expected.size(), 126u);
    for (const auto& kv : c.changed) {
      // Catches a misspelt key in the table, which the assignment below would otherwise insert as
      // a new entry.
      ASSERT_TRUE(expected.count(kv.first)) << kv.first;
      expected[kv.first] = kv.second;
    }
    EXPECT_EQ(Quor::ApplyConfigurationPreset(c.preset, c.engineCreated), c.preset >= 0 && c.preset <= 5);
    EXPECT_EQ(Lines(GlobalAppState::GetInstance()), expected)
        << "preset " << c.preset << (c.engineCreated ? " (created)" : " (not created)");
  }
  EXPECT_TRUE(recontest::Events().empty());
}

// The comparisons are exact because each value must come back from text as the same float. The
// settings are not reset between requests, so later checks also see what earlier presets left.
TEST_F(PresetTest, ValuesPassTheTextUnchanged)
{
  GlobalAppState& s = GlobalAppState::GetInstance();
  // Preset 1 restates defaults, so the value is moved away first; otherwise the check would pass
  // even if the preset wrote nothing.
  s.s_datasetFocalLength = 1.0f;
  Quor::ApplyConfigurationPreset(1, false);
  EXPECT_EQ(s.s_datasetFocalLength, 571.26f);
  Quor::ApplyConfigurationPreset(4, false);
  EXPECT_EQ(s.s_colorVoxelSize, 0.005f);
  EXPECT_EQ(s.s_SDFVoxelSize, 0.01f);
  Quor::ApplyConfigurationPreset(0, false);
  EXPECT_EQ(s.s_sensorDepthMin, 0.2f);
  Quor::ApplyConfigurationPreset(2, true);
  EXPECT_EQ(s.s_pointRenderSize, 0.02f);
  EXPECT_EQ(s.s_SDFVoxelSize, 0.01f);  // a created engine keeps its voxel sizes
}

TEST_F(PresetTest, TrackingDefaults)
{
  GlobalCameraTrackingState& t = GlobalCameraTrackingState::GetInstance();
  EXPECT_EQ(t.s_maxLevels, 3u);
  EXPECT_EQ(t.s_maxOuterIter, (std::vector<unsigned int>{8, 6, 6, 4}));
  EXPECT_EQ(t.s_maxInnerIter, (std::vector<unsigned int>{1, 1, 1, 1}));
  EXPECT_EQ(t.s_weightsDepth, (std::vector<float>{1.0f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(t.s_weightsColor, (std::vector<float>{0.0f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(t.s_colorGradientMin, std::vector<float>(4, 0.005f));
  EXPECT_EQ(t.s_colorThres, std::vector<float>(4, 0.1f));
  EXPECT_EQ(t.s_distThres, std::vector<float>(4, 0.15f));
  EXPECT_EQ(t.s_normalThres, std::vector<float>(4, 0.95f));
  EXPECT_EQ(t.s_angleTransThres, std::vector<float>(4, 0.8f));
  EXPECT_EQ(t.s_distTransThres, std::vector<float>(4, 0.8f));
  EXPECT_EQ(t.s_residualEarlyOut, std::vector<float>(4, 0.01f));
  // Vectors are written one entry per line and read back whole.
  std::string text;
  t.SerializeToString(text);
  // Entries are numbered from zero, so index 3 is the last of the four.
  EXPECT_NE(text.find("s_maxOuterIter[3] = 4"), std::string::npos) << text;
  GlobalCameraTrackingState copy;
  // The copy starts with different values, so equality afterwards shows that the whole vector was
  // read from the text.
  copy.s_maxOuterIter = {1, 1, 1, 1};
  copy.DeserializeFromString(text);
  EXPECT_EQ(copy.s_maxOuterIter, t.s_maxOuterIter);
}

// The steps build on each other: each check depends on the mode and thresholds left by the
// requests before it, so they cannot be reordered freely.
TEST_F(PresetTest, TrackingOverlayFollowsTheMode)
{
  GlobalCameraTrackingState& t = GlobalCameraTrackingState::GetInstance();
  // The two helpers list the fields in which the modes differ; the label names the step that
  // failed.
  auto expectIcp = [&](const char* when) {
    EXPECT_EQ(t.s_maxLevels, 3u) << when;
    EXPECT_EQ(t.s_distThres, std::vector<float>(4, 0.15f)) << when;
    EXPECT_EQ(t.s_normalThres, std::vector<float>(4, 0.95f)) << when;
    EXPECT_EQ(t.s_angleTransThres, std::vector<float>(4, 0.8f)) << when;
    EXPECT_EQ(t.s_distTransThres, std::vector<float>(4, 0.8f)) << when;
  };
  auto expectHeadset = [&](const char* when) {
    EXPECT_EQ(t.s_maxLevels, 1u) << when;
    EXPECT_EQ(t.s_distThres, std::vector<float>(4, 0.1f)) << when;
    EXPECT_EQ(t.s_normalThres, std::vector<float>(4, 0.97f)) << when;
    EXPECT_EQ(t.s_angleTransThres, std::vector<float>(4, 1.0f)) << when;
    EXPECT_EQ(t.s_distTransThres, std::vector<float>(4, 1.0f)) << when;
  };
  Quor::ApplyConfigurationPreset(0, false);
  expectHeadset("preset 0 sets mode 1");
  // Preset 3 sets no tracking mode, so mode 1 from preset 0 stays and its overlay is applied
  // again.
  Quor::ApplyConfigurationPreset(3, false);
  expectHeadset("a tier keeps the mode");
  // Preset 0 left the headset thresholds behind, so this shows that the overlay for mode 0 writes
  // its own values back.
  Quor::ApplyConfigurationPreset(1, false);
  expectIcp("back to depth ICP: all levels and the ICP thresholds again");
  // The iteration counts still hold their defaults after both overlays.
  EXPECT_EQ(t.s_maxOuterIter, (std::vector<unsigned int>{8, 6, 6, 4}));

  // An unknown preset changes no global key, yet the overlay of the current mode runs.
  GlobalAppState::GetInstance().s_trackingMode = 1;
  EXPECT_FALSE(Quor::ApplyConfigurationPreset(9, false));
  expectHeadset("unknown preset in mode 1");
  // A mode without an overlay leaves the tracking settings alone.
  GlobalAppState::GetInstance().s_trackingMode = 2;
  // The headset values checked next are those of the previous step, which mode 2 neither replaces
  // nor resets.
  Quor::ApplyConfigurationPreset(9, false);
  expectHeadset("mode 2");
  // The tracking settings outlive the global ones.
  GlobalAppState::DeleteInstance();
  expectHeadset("after the global settings were deleted");
  // The tracking settings still hold headset values here, so passing means that preset 5 selected
  // mode 0 and ran its overlay even with the engine marked as created.
  Quor::ApplyConfigurationPreset(5, true);
  expectIcp("preset 5");
}

}  // namespace
