// The exported C interface: answers before initialisation, engine selection by type, refused arguments,
// the setters' log lines, processing of host and device pairs with disparity and distance output, the
// superpixel path, a failing device and re-initialisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "DepthCore.h"
#include "DepthCoreState.h"
#include "DepthProcessState.h"
#include "DepthTestUtil.h"
#include "MutipleScaleDepthEngine.h"
#include "StereoSGM.h"
#include "TessaroLog.h"
#include "quorgpu/Memory.h"

namespace gpu = Quor::gpu;

namespace {

constexpr int kW = 160, kH = 120;
// Focal length x baseline is 24 here, so a disparity of 8 stands for a distance of 3 and a
// disparity of 10 for 2.4.
constexpr double kFocal = 400.0, kBaseline = 0.06;

// A textured pair of disparity `shift` (right pixel x sees what the left view shows at x + shift), as
// four-byte gray pixels.
struct Pair {
  std::vector<uint8_t> left, right;
};

Pair shiftedPair(int w, int h, int shift, uint32_t seed = 7)
{
  // Both views are cut from one texture that is `shift` columns wider, so neither runs out of
  // picture. Left pixel x reappears in the right view at x - shift, which leaves the first `shift`
  // left columns without a partner.
  const std::vector<uint8_t> wide = depthtest::texture(w + shift, h, seed);
  Pair p;
  p.left.resize(static_cast<size_t>(w) * h * 4);
  p.right.resize(p.left.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        const size_t i = (static_cast<size_t>(y) * w + x) * 4 + c;
        p.left[i] = wide[static_cast<size_t>(y) * (w + shift) + x];
        p.right[i] = wide[static_cast<size_t>(y) * (w + shift) + x + shift];
      }
  return p;
}

struct MapStats {
  double density;  // share of valid pixels
  double median;   // of the valid values
};

// Exactly -1 marks a pixel without a value. A map with no valid pixel gives density 0 and median
// -1, so tests that expect a dense map or a positive median fail on it instead of reading an empty
// vector.
MapStats stats(const std::vector<float>& map)
{
  std::vector<float> valid;
  for (float v : map)
    if (v != -1.0f) valid.push_back(v);
  if (valid.empty()) return {0.0, -1.0};
  // Only the middle element has to be in its sorted place, so a full sort is not needed. For an
  // even count this is the upper of the two middle values: index 2 of 4.
  std::nth_element(valid.begin(), valid.begin() + valid.size() / 2, valid.end());
  return {static_cast<double>(valid.size()) / map.size(), valid[valid.size() / 2]};
}

class DepthCoreTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Capturing starts before the handler exists, and what was captured up to the end of the setup
    // is thrown away. The first lines() in a test therefore starts from an empty list.
    Tessaro_Log::SetMemoryCapture(true);
    handler_ = Tessaro_Log::CreateHandlerManager()->CreateHandler("DepthCoreTest");
    handler_->EnableTextOut(false);
    handler_->EnableStdOut(false);
    log_ = TessaroLogSystem(handler_);
    (void)Tessaro_Log::TakeCapturedLines();
  }
  void TearDown() override
  {
    // The answer is ignored because many tests have already turned the library off. It must happen
    // here, while log_ still exists, since the library was given its address.
    DepthCore_TurnOff();
    Tessaro_Log::SetMemoryCapture(false);
    (void)Tessaro_Log::TakeCapturedLines();
  }

  // The engine type comes first here but last in the C function, so init(1, 3) means engine type 1
  // with source type 3.
  int init(unsigned engineType, unsigned sourceType = 0, unsigned output = 0, int w = kW, int h = kH)
  {
    return DepthCore_Initialization(&log_, output, kFocal, kBaseline, w, h, sourceType, engineType);
  }

  // The lines logged since the last call.
  std::vector<std::string> lines() { return Tessaro_Log::TakeCapturedLines(); }

  // Searches for a part of a line, so callers can leave out whatever the log puts before or after
  // the text they expect.
  static bool contains(const std::vector<std::string>& lines, const std::string& text)
  {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // Runs one host pair through DepthCore_Process into a host map.
  std::vector<float> process(const Pair& p, int w = kW, int h = kH, std::vector<float>* confidence = nullptr,
                             std::vector<float>* labels = nullptr, int expected = DEPTHCORE_OK)
  {
    // -7 is neither a disparity, a distance nor the -1 of an invalid pixel. A pixel that still
    // holds it after the call was not written.
    std::vector<float> map(static_cast<size_t>(w) * h, -7.0f);
    void* mapPtr = map.data();
    void* confPtr = nullptr;
    void* labelPtr = nullptr;
    if (confidence != nullptr) {
      confidence->assign(map.size(), -7.0f);
      confPtr = confidence->data();
    }
    if (labels != nullptr) {
      labels->assign(map.size(), -7.0f);
      labelPtr = labels->data();
    }
    // The outputs are passed as pointers to pointers because the library may replace them with its
    // own. A null argument means that the confidence or label map is not wanted. EXPECT is used
    // since ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(DepthCore_Process(p.left.data(), p.right.data(), &mapPtr, confidence ? &confPtr : nullptr,
                                labels ? &labelPtr : nullptr, 0),
              expected);
    EXPECT_EQ(mapPtr, map.data()) << "a host destination keeps the caller's pointer";
    return map;
  }

  Tessaro_Log::KXIEventHandler* handler_ = nullptr;
  TessaroLogSystem log_;
};

TEST_F(DepthCoreTest, EveryFunctionAnswersNotInitialisedAndLogsNothing)
{
  void* p = nullptr;
  int w = 5, h = 6;
  // Wrapping each call as a function returning double lets integer status codes and floating-point
  // getters be compared with the same -1.0. TurnOn being first also shows that it does not
  // initialise anything for the calls after it.
  const std::vector<std::pair<const char*, std::function<double()>>> calls = {
      {"TurnOn", [] { return DepthCore_TurnOn(); }},
      {"TurnOff", [] { return DepthCore_TurnOff(); }},
      {"Process", [&] { return DepthCore_Process(&w, &h, &p, nullptr, nullptr, 0); }},
      {"GetDepthMapSize", [&] { return DepthCore_GetDepthMapSize(&w, &h); }},
      {"GetDepthDistance", [&] { return DepthCore_GetDepthDistance(&p, false); }},
      {"GetDepthDisparity", [&] { return DepthCore_GetDepthDisparity(&p, false); }},
      {"SetBaseline", [] { return DepthCore_SetBaseline(0.1); }},
      {"GetBaseline", [] { return DepthCore_GetBaseline(); }},
      {"GetFocalLength", [] { return DepthCore_GetFocalLength(); }},
      {"SetConfidence_TH", [] { return DepthCore_SetConfidence_TH(0.1f); }},
      {"GetConfidence_TH", [] { return DepthCore_GetConfidence_TH(); }},
      {"SetFilterRadius", [] { return DepthCore_SetFilterRadius(3); }},
      {"GetFilterRadius", [] { return DepthCore_GetFilterRadius(); }},
      {"SetMedianFilterSize", [] { return DepthCore_SetMedianFilterSize(3); }},
      {"GetMedianFilterSize", [] { return DepthCore_GetMedianFilterSize(); }},
      {"SetTolerance", [] { return DepthCore_SetTolerance(1.0f); }},
      {"GetTolerance", [] { return DepthCore_GetTolerance(); }},
      {"SetCensusType", [] { return DepthCore_SetCensusType(true); }},
      {"SetADCensusMode", [] { return DepthCore_SetADCensusMode(true); }},
      {"SetDepthType", [] { return DepthCore_SetDepthType(1); }},
      {"GetDepthType", [] { return DepthCore_GetDepthType(); }},
      {"SetRefineFlag", [] { return DepthCore_SetRefineFlag(true); }},
  };
  for (const auto& c : calls) EXPECT_EQ(c.second(), -1.0) << c.first;
  // The flag getters answer true while the library is off, so true alone does not tell a caller
  // that a setting is on.
  EXPECT_TRUE(DepthCore_GetCensusType());
  EXPECT_TRUE(DepthCore_GetADCensusMode());
  EXPECT_TRUE(DepthCore_GetRefineFlag());
  // The refused size query must leave the caller's variables as they were, at 5 and 6.
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 6);
  EXPECT_TRUE(lines().empty());
}

// What one engine type must report directly after initialisation, before any setter is called.
struct EngineCase {
  unsigned type;
  bool twoLevel;
  int disparities;
  int radius;
  float confidence;
  float tolerance;
  bool adCensus;
};

TEST_F(DepthCoreTest, EngineTypesBuildTheirEngineAndSettings)
{
  // Type 2 has a real tolerance of -1, the same number the getter gives when the library is off.
  // For this type the status of TurnOn, not the tolerance, shows that the library runs.
  const EngineCase cases[] = {
      {0, true, 64, 5, 0.05f, 2.0f, false},
      {1, false, 128, 7, 0.05f, 5.0f, false},
      {2, false, 64, 0, 0.0f, -1.0f, false},
      {3, true, 128, 3, 0.05f, 2.0f, true},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE("engine type " + std::to_string(c.type));
    ASSERT_EQ(init(c.type, 1), DEPTHCORE_OK);
    EXPECT_EQ(DepthCore_TurnOn(), DEPTHCORE_OK);
    const auto& state = sgm::details::depthCoreState();
    ASSERT_NE(state.builder, nullptr);
    EXPECT_EQ(state.builder->size.disparitySize, c.disparities);
    EXPECT_EQ(state.builder->inout.inputType, 1);
    // The engine is held through a base type, so the cast is what tells the two kinds apart: it
    // gives null for the engine types with a single level.
    auto* twoLevel = dynamic_cast<sgm::MutipleScaleDepthEngine*>(state.engine.get());
    EXPECT_EQ(twoLevel != nullptr, c.twoLevel);
    if (twoLevel != nullptr) {
      EXPECT_EQ(twoLevel->layer0()->GetFilterRadius(), c.radius);
      // Until a tolerance is set, layer0 works with twice the value that the getter reports: 4 for
      // types 0 and 3, which report 2.
      EXPECT_FLOAT_EQ(twoLevel->layer0()->GetTolerance(), 2.0f * c.tolerance);
    }
    EXPECT_EQ(DepthCore_GetFilterRadius(), c.radius);
    EXPECT_FLOAT_EQ(DepthCore_GetConfidence_TH(), c.confidence);
    EXPECT_FLOAT_EQ(DepthCore_GetTolerance(), c.tolerance);
    EXPECT_EQ(DepthCore_GetADCensusMode(), c.adCensus);
    EXPECT_TRUE(DepthCore_GetCensusType());
    EXPECT_FALSE(DepthCore_GetRefineFlag());
    EXPECT_EQ(DepthCore_GetMedianFilterSize(), 3);
    EXPECT_EQ(DepthCore_GetDepthType(), 0);
    EXPECT_DOUBLE_EQ(DepthCore_GetBaseline(), kBaseline);
    EXPECT_DOUBLE_EQ(DepthCore_GetFocalLength(), kFocal);
    int w = 0, h = 0;
    EXPECT_EQ(DepthCore_GetDepthMapSize(&w, &h), DEPTHCORE_OK);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    const auto logged = lines();
    EXPECT_TRUE(contains(logged, "INFO 0 initialization mode " + std::to_string(c.type) + "-1"));
    EXPECT_TRUE(contains(logged, "initialization mode end" + std::to_string(c.type) + "-1"));
    EXPECT_FALSE(contains(logged, "ERROR"));
    EXPECT_EQ(DepthCore_TurnOff(), DEPTHCORE_OK);
    // Turning off twice does no harm, but the second call reports that nothing was running.
    EXPECT_EQ(DepthCore_TurnOff(), DEPTHCORE_NOT_INITIALIZED);
    EXPECT_TRUE(contains(lines(), "TurnOff end"));
  }
}

struct BadInit {
  unsigned output;
  double focal, baseline;
  int width, height;
  unsigned source, engine;
  const char* line;  // the error line expected
};

TEST_F(DepthCoreTest, InvalidInitialisationIsRefusedAndKeepsTheRunningEngine)
{
  // Each ordered comparison with NaN is false, so a check of the form `focal <= 0` would let it
  // through. This row makes sure that the range check also covers NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row has one bad value among good ones, so the expected line names the argument that was
  // refused. The function name and the number after it are part of the compared text and have to
  // stay in step with the message.
  const BadInit cases[] = {
      {2, kFocal, kBaseline, kW, kH, 0, 1,
       "ERROR 20001 Invalid output depth type: 2 (at DepthCore_Initialization:41)"},
      {0, 0.0, kBaseline, kW, kH, 0, 1,
       "ERROR 20001 Invalid focal length: 0.000000 (at DepthCore_Initialization:43)"},
      {0, nan, kBaseline, kW, kH, 0, 1, "Invalid focal length: nan"},
      {0, kFocal, -0.5, kW, kH, 0, 1,
       "ERROR 20001 Invalid baseline: -0.500000 (at DepthCore_Initialization:45)"},
      {0, kFocal, kBaseline, 0, kH, 0, 1,
       "Invalid image resolution in width: 0 (at DepthCore_Initialization:47)"},
      {0, kFocal, kBaseline, 161, kH, 0, 1, "Invalid image resolution in width: 161"},
      // The two-level engine's half-size layer needs an even size: 642 / 2 is odd.
      {0, kFocal, kBaseline, 642, kH, 0, 0, "Invalid image resolution in width: 642"},
      {0, kFocal, kBaseline, kW, -4, 0, 1,
       "Invalid image resolution in height: -4 (at DepthCore_Initialization:49)"},
      {0, kFocal, kBaseline, kW, 100000, 0, 2, "Invalid image resolution in height: 100000"},
      {0, kFocal, kBaseline, kW, kH, 4, 1,
       "ERROR 20001 Invalid source type: 4 (at DepthCore_Initialization:51)"},
      {0, kFocal, kBaseline, kW, kH, 0, 7,
       "ERROR 20001 Invalid engine type: 7 (at DepthCore_Initialization:53)"},
  };
  // Refused before any initialisation: the library stays off.
  EXPECT_EQ(DepthCore_Initialization(&log_, 0, kFocal, kBaseline, kW, kH, 0, 7), DEPTHCORE_INVALID_ARGUMENT);
  EXPECT_EQ(DepthCore_TurnOn(), DEPTHCORE_NOT_INITIALIZED);
  // Type 2 is the running engine because its filter radius of 0 stands out. Had a refused call
  // with type 1 replaced it, the radius would read 7.
  ASSERT_EQ(init(2), DEPTHCORE_OK);
  (void)lines();
  for (const BadInit& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(
        DepthCore_Initialization(&log_, c.output, c.focal, c.baseline, c.width, c.height, c.source, c.engine),
        DEPTHCORE_INVALID_ARGUMENT);
    const auto logged = lines();
    EXPECT_TRUE(contains(logged, c.line));
    // A refused call logs one error and no further ones, so the log names a single cause.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& l) { return l.find("ERROR") != std::string::npos; }),
              1);
    // The engine of type 2 is still the one in use.
    EXPECT_EQ(DepthCore_TurnOn(), DEPTHCORE_OK);
    EXPECT_EQ(DepthCore_GetFilterRadius(), 0);
    EXPECT_DOUBLE_EQ(DepthCore_GetFocalLength(), kFocal);
  }
}

TEST_F(DepthCoreTest, SettersLogTheirValueAndReachTheEngine)
{
  ASSERT_EQ(init(0), DEPTHCORE_OK);
  (void)lines();
  // `set` makes the call, `text` is the log line it must leave, and `applied` reads the value back
  // through the matching getter.
  struct Case {
    std::function<int()> set;
    const char* text;
    std::function<bool()> applied;
  };
  // Each value differs from the start value of engine type 0, such as radius 7 against 5 or
  // tolerance 1.5 against 2, so a setter that does nothing fails. 0.125, 0.5 and 1.5 have exact
  // binary forms, which makes the comparisons with == sound.
  const Case cases[] = {
      {[] { return DepthCore_SetBaseline(0.125); }, "INFO 0 Set baseline to 0.125000",
       [] { return DepthCore_GetBaseline() == 0.125; }},
      {[] { return DepthCore_SetConfidence_TH(0.5f); }, "INFO 0 Set confidence threshold to 0.500000",
       [] { return DepthCore_GetConfidence_TH() == 0.5f; }},
      {[] { return DepthCore_SetFilterRadius(7); }, "INFO 0 Set the radius of guided filter to 7",
       [] { return DepthCore_GetFilterRadius() == 7; }},
      {[] { return DepthCore_SetMedianFilterSize(5); }, "INFO 0 Set the size of median filter to 5",
       [] { return DepthCore_GetMedianFilterSize() == 5; }},
      {[] { return DepthCore_SetTolerance(1.5f); },
       "INFO 0 Set the tolerance of the disparity change to 1.500000",
       [] { return DepthCore_GetTolerance() == 1.5f; }},
      {[] { return DepthCore_SetCensusType(false); }, "INFO 0 Set Census type to 0",
       [] { return !DepthCore_GetCensusType(); }},
      {[] { return DepthCore_SetADCensusMode(true); }, "INFO 0 Set AD Census type to 1",
       [] { return DepthCore_GetADCensusMode(); }},
      {[] { return DepthCore_SetDepthType(1); }, "INFO 0 Set depth type to 1",
       [] { return DepthCore_GetDepthType() == 1; }},
      {[] { return DepthCore_SetRefineFlag(true); }, "INFO 0 Set is_refine flag to 1",
       [] { return DepthCore_GetRefineFlag(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.set(), DEPTHCORE_OK);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(c.text), std::string::npos) << logged[0];
    EXPECT_TRUE(c.applied());
  }
  // The two-level engine gives both layers the same tolerance once it is set.
  auto* engine = dynamic_cast<sgm::MutipleScaleDepthEngine*>(sgm::details::depthCoreState().engine.get());
  ASSERT_NE(engine, nullptr);
  // Before the setter was called layer0 held twice the reported tolerance. An explicit value is
  // passed on unscaled, so 1.5 replaces the earlier 4 here.
  EXPECT_FLOAT_EQ(engine->layer0()->GetTolerance(), 1.5f);
  EXPECT_FLOAT_EQ(engine->layer1()->GetTolerance(), 1.5f);
}

TEST_F(DepthCoreTest, InvalidSetterValuesAreRefusedAndKeepTheOldValue)
{
  ASSERT_EQ(init(1), DEPTHCORE_OK);
  (void)lines();
  struct Case {
    std::function<int()> set;
    const char* line;
    std::function<bool()> unchanged;
  };
  // The old values are those of engine type 1: radius 7, median size 3, disparity output. A
  // refused radius or median size is logged as a warning, a refused baseline or depth type as an
  // error, yet the return code is the same for all.
  const Case cases[] = {
      {[] { return DepthCore_SetBaseline(0.0); },
       "ERROR 20002 Invalid baseline: 0.000000 (at DepthCore_SetBaseline:170)",
       [] { return DepthCore_GetBaseline() == kBaseline; }},
      {[] { return DepthCore_SetBaseline(-2.0); }, "Invalid baseline: -2.000000",
       [] { return DepthCore_GetBaseline() == kBaseline; }},
      {[] { return DepthCore_SetFilterRadius(9); },
       "WARNING 20002 Invalid radius in guided filter: 9 (at DepthCore_SetFilterRadius:234)",
       [] { return DepthCore_GetFilterRadius() == 7; }},
      {[] { return DepthCore_SetMedianFilterSize(6); },
       "WARNING 20002 Invalid size in median filter: 6 (at DepthCore_SetMedianFilterSize:261)",
       [] { return DepthCore_GetMedianFilterSize() == 3; }},
      {[] { return DepthCore_SetDepthType(2); },
       "ERROR 20002 Invalid depth type: 2 (at DepthCore_SetDepthType:363)",
       [] { return DepthCore_GetDepthType() == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.set(), DEPTHCORE_INVALID_ARGUMENT);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 2u) << "the information line, then the refusal";
    // The information line is written before the value is checked. A "Set ..." line in the log is
    // therefore no proof that the value was taken; a refusal may follow it.
    EXPECT_NE(logged[0].find("INFO 0 Set"), std::string::npos);
    EXPECT_NE(logged[1].find(c.line), std::string::npos) << logged[1];
    EXPECT_TRUE(c.unchanged());
  }
}

TEST_F(DepthCoreTest, EveryEngineTypeFindsTheDisparityOfAShiftedPair)
{
  const int shift = 10;
  const Pair pair = shiftedPair(kW, kH, shift);
  for (unsigned type = 0; type <= 3; ++type) {
    SCOPED_TRACE("engine type " + std::to_string(type));
    ASSERT_EQ(init(type), DEPTHCORE_OK);
    std::vector<float> confidence;
    const std::vector<float> disparity = process(pair, kW, kH, &confidence);
    const MapStats s = stats(disparity);
    // Ten of the 160 columns cannot have a match at this shift, and further pixels may fail the
    // engine's checks, so the bound on the density is loose. The median keeps single wrong matches
    // from deciding the result.
    EXPECT_GT(s.density, 0.5);
    EXPECT_NEAR(s.median, shift, 0.5);
    // An invalid pixel must be written as -1. A remaining -7 would mean that part of the map was
    // skipped.
    EXPECT_TRUE(std::none_of(disparity.begin(), disparity.end(), [](float v) { return v == -7.0f; }));
    EXPECT_TRUE(std::none_of(confidence.begin(), confidence.end(), [](float v) { return v == -7.0f; }));

    // The same frame as distances: focal length x baseline / disparity where the disparity is valid.
    ASSERT_EQ(DepthCore_SetDepthType(1), DEPTHCORE_OK);
    const std::vector<float> distance = process(pair);
    size_t checked = 0;
    for (size_t i = 0; i < distance.size(); ++i) {
      // Leaves out invalid pixels (-1) and disparities under one pixel, where the division turns a
      // tiny error into a large distance. A disparity of 10 must give 24 / 10 = 2.4.
      if (disparity[i] < 1.0f) continue;
      ASSERT_NEAR(distance[i], kFocal * kBaseline / disparity[i], 1e-4) << i;
      ++checked;
    }
    // Without this count the loop above would also pass on a map in which it skipped each pixel.
    EXPECT_GT(checked, distance.size() / 2);
    // The getters read the last frame's disparity map.
    std::vector<float> again(distance.size(), 0.0f);
    void* dst = again.data();
    // The disparity getter gives disparities although the output type is now distance, and both
    // getters can be called one after the other for the same frame. Equality is exact, so neither
    // call may alter the stored map.
    ASSERT_EQ(DepthCore_GetDepthDisparity(&dst, false), DEPTHCORE_OK);
    EXPECT_EQ(again, disparity);
    ASSERT_EQ(DepthCore_GetDepthDistance(&dst, false), DEPTHCORE_OK);
    EXPECT_EQ(again, distance);
    EXPECT_EQ(DepthCore_TurnOff(), DEPTHCORE_OK);
  }
}

// A fronto-parallel plane at a fractional disparity: both views sample one continuous texture, the
// right view at x + disparity, so the true disparity is known to the sub-pixel. Whole and half pixels
// must come back exactly (an offset of the disparity or of a resampling between the levels shows there),
// as distances of focal length x baseline / disparity; quarter pixels must lie between their neighbours
// (the sine fit moves towards the cheaper side, however far).
Pair fractionalPair(int w, int h, double disparity)
{
  // The fixed seed gives the same waves at each call, so the pairs of one test differ in their
  // disparity and not in their texture.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Wave {
    double fx, fy, phase, amplitude;
  };
  std::vector<Wave> waves;
  for (int i = 0; i < 40; ++i) {
    // Frequencies lie between 0.05 and 0.65 radians per pixel. The shortest wave is thus nearly 10
    // pixels long, and sampling it at fractions of a pixel loses nothing. Slower waves get a
    // larger amplitude, from about 1.05 up to 2.86.
    const double f = 0.05 + 0.6 * unit(rng), angle = 6.283185307 * unit(rng);
    waves.push_back({f * std::cos(angle), f * std::sin(angle), 6.283185307 * unit(rng), 1.0 / (0.3 + f)});
  }
  auto gray = [&](double x, double y) {
    double v = 0.0;
    for (const Wave& k : waves) v += k.amplitude * std::sin(k.fx * x + k.fy * y + k.phase);
    // std::clamp needs one type for all three arguments, and lround returns long, hence 1l and
    // 255l. The limits keep the sum of 40 waves inside a byte.
    return static_cast<uint8_t>(std::clamp(std::lround(128.0 + 12.0 * v), 1l, 255l));
  };
  Pair p;
  p.left.resize(static_cast<size_t>(w) * h * 4);
  p.right.resize(p.left.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The right view is computed at x + disparity and not interpolated from left pixels, so
      // apart from rounding to whole gray values no resampling error enters the pair.
      const uint8_t l = gray(x, y), r = gray(x + disparity, y);
      for (int c = 0; c < 4; ++c) {
        p.left[(static_cast<size_t>(y) * w + x) * 4 + c] = l;
        p.right[(static_cast<size_t>(y) * w + x) * 4 + c] = r;
      }
    }
  return p;
}

TEST_F(DepthCoreTest, FractionalDisparitiesOfAPlaneGiveTheirDistance)
{
  const double disparities[] = {8.0, 8.25, 8.5, 8.75, 9.0};
  for (unsigned type = 0; type <= 3; ++type) {
    SCOPED_TRACE("engine type " + std::to_string(type));
    // Output type 1 is given at initialisation, so the first frame already comes out as distances,
    // without a call to DepthCore_SetDepthType.
    ASSERT_EQ(init(type, 0, 1), DEPTHCORE_OK);
    std::vector<double> found;
    for (double d : disparities) {
      const std::vector<float> distance = process(fractionalPair(kW, kH, d));
      // The inner part of the view: away from the border columns without a match.
      std::vector<float> inner;
      // Keeps 100 x 80 = 8000 pixels. The left margin is wider because the columns without a
      // partner, up to 9 of them here, are on that side.
      for (int y = 20; y < kH - 20; ++y)
        for (int x = 40; x < kW - 20; ++x) inner.push_back(distance[static_cast<size_t>(y) * kW + x]);
      const MapStats s = stats(inner);
      ASSERT_GT(s.density, 0.8) << d;
      // Turns the formula around: a median distance of 3 stands for 24 / 3 = 8 pixels. Disparity
      // falls steadily as distance grows, so the median pixel is the same in both units.
      found.push_back(kFocal * kBaseline / s.median);  // the disparity the distance stands for
    }
    for (size_t i : {0u, 2u, 4u}) EXPECT_NEAR(found[i], disparities[i], 0.03) << disparities[i];
    // Entries 1 and 3 are the quarter pixels, compared with the measured neighbours and not with
    // the true ones: 8.25 must land between the results for 8.0 and 8.5. The margin of 0.01 rules
    // out a result that snaps to one of them.
    for (size_t i : {1u, 3u}) {
      EXPECT_GT(found[i], found[i - 1] + 0.01) << disparities[i];
      EXPECT_LT(found[i], found[i + 1] - 0.01) << disparities[i];
    }
    EXPECT_EQ(DepthCore_TurnOff(), DEPTHCORE_OK);
  }
}

TEST_F(DepthCoreTest, SourceTypesChooseDeviceInputAndHandOut)
{
  // The host run gives the reference, so the device run below is compared with the same engine
  // type on the same images.
  const Pair pair = shiftedPair(kW, kH, 6);
  ASSERT_EQ(init(1, 0), DEPTHCORE_OK);
  const std::vector<float> reference = process(pair);
  ASSERT_EQ(DepthCore_TurnOff(), DEPTHCORE_OK);

  // Source type 3: device input, the map handed out as the library's device pointer.
  gpu::DeviceBuffer<uint8_t> left(pair.left.size()), right(pair.right.size());
  left.Upload(pair.left.data(), pair.left.size());
  right.Upload(pair.right.data(), pair.right.size());
  ASSERT_EQ(init(1, 3), DEPTHCORE_OK);
  EXPECT_EQ(sgm::details::depthCoreState().builder->inout.inputType, 3);
  std::vector<float> caller(reference.size(), -7.0f);
  // The pointer starts at the caller's memory to show that this source type replaces it, while the
  // memory itself stays at -7.
  void* map = caller.data();
  ASSERT_EQ(DepthCore_Process(left.data(), right.data(), &map, nullptr, nullptr, 0), DEPTHCORE_OK);
  ASSERT_NE(map, caller.data());
  EXPECT_TRUE(std::all_of(caller.begin(), caller.end(), [](float v) { return v == -7.0f; }));
  std::vector<float> handed(reference.size());
  // The map belongs to the library, so it is copied to the host while the engine that owns it is
  // still running, and it is not freed here.
  ASSERT_EQ(gpu::Memcpy(handed.data(), map, handed.size() * sizeof(float), gpu::MemcpyDeviceToHost),
            gpu::cudaSuccess);
  EXPECT_EQ(handed, reference);
}

TEST_F(DepthCoreTest, RefinePathFillsHolesAndHandsOutLabels)
{
  // A pair whose middle band has no texture: the check leaves holes there that the superpixels fill.
  Pair pair = shiftedPair(kW, kH, 8, 11);
  for (int y = 40; y < 80; ++y)
    for (int x = 60; x < 100; ++x)
      for (int c = 0; c < 4; ++c) {
        pair.left[(static_cast<size_t>(y) * kW + x) * 4 + c] = 120;
        // The blank area in the right view sits 8 columns further left, at 52 to 91, so it follows
        // the disparity of the rest. Its 40 x 40 pixels are about 8 percent of the image.
        pair.right[(static_cast<size_t>(y) * kW + x - 8) * 4 + c] = 120;
      }
  ASSERT_EQ(init(2), DEPTHCORE_OK);
  std::vector<float> labels;
  const std::vector<float> plain = process(pair, kW, kH, nullptr, &labels);
  EXPECT_TRUE(std::all_of(labels.begin(), labels.end(), [](float v) { return v == -7.0f; }))
      << "labels only come from the superpixel path";

  ASSERT_EQ(DepthCore_SetRefineFlag(true), DEPTHCORE_OK);
  std::vector<float> refined;
  // Three frames of the same pair give the path some history to work with; the map and labels
  // checked below are those of the last frame.
  for (int frame = 0; frame < 3; ++frame) refined = process(pair, kW, kH, nullptr, &labels);
  // 160 x 120 / 4 = 4800, and 4800 / 100 = 48 superpixels. Labels are whole numbers from 0 to 47
  // stored as floats, which is why the check compares with floor.
  const int superpixels = (kW * kH / 4) / 100;
  EXPECT_TRUE(std::all_of(labels.begin(), labels.end(),
                          [&](float v) { return v >= 0.0f && v < superpixels && v == std::floor(v); }));
  const MapStats before = stats(plain), after = stats(refined);
  // The gain of 0.02 is 384 of 19200 pixels, well below the 1600 of the blank band, so the
  // superpixels need not fill all of it for the test to pass.
  EXPECT_GT(after.density, before.density + 0.02);
  EXPECT_NEAR(after.median, 8.0, 1.0);
  // The superpixel path filters with radius 7, and the setting keeps it.
  EXPECT_EQ(DepthCore_GetFilterRadius(), 7);
}

// On the processor the library reads the caller's colour images where they are: on every engine type, with
// the superpixel path too, they must come back as they were given.
TEST_F(DepthCoreTest, TheCallersImagesAreReadOnly)
{
  const Pair pair = shiftedPair(kW, kH, 8, 5);
  for (unsigned type : {0u, 1u, 2u, 3u}) {
    ASSERT_EQ(init(type), DEPTHCORE_OK);
    ASSERT_EQ(DepthCore_SetRefineFlag(true), DEPTHCORE_OK);
    // The engine gets a copy, and `pair` stays behind as the record to compare with. A fresh copy
    // for each type keeps damage by one engine from showing up under the next.
    Pair given = pair;
    process(given);
    EXPECT_EQ(given.left, pair.left) << "engine type " << type;
    EXPECT_EQ(given.right, pair.right) << "engine type " << type;
  }
}

// A pair of disparity `shift` whose middle band has no texture: the check leaves holes there.
Pair pairWithBlankBand(int shift, unsigned seed)
{
  Pair pair = shiftedPair(kW, kH, shift, seed);
  for (int y = 40; y < 80; ++y)
    for (int x = 60; x < 100; ++x)
      for (int c = 0; c < 4; ++c) {
        pair.left[(static_cast<size_t>(y) * kW + x) * 4 + c] = 120;
        // The band moves left by `shift` in the right view. Its first column is 60, so a shift
        // above 60 would write into the row above.
        pair.right[(static_cast<size_t>(y) * kW + x - shift) * 4 + c] = 120;
      }
  return pair;
}

// With the temporal merge off a refined map depends on its own pair alone: after two frames of another
// scene (disparity 6, close enough to 8 for the merge to take its values) it is the map the pair gives
// after two frames of itself. With the merge on, the other scene's values come through in the holes the
// superpixels fill.
TEST_F(DepthCoreTest, WithoutTemporalMergeTheRefinedMapIsTheFramesOwn)
{
  const Pair before = pairWithBlankBand(6, 3), pair = pairWithBlankBand(8, 11);
  // Each run initialises and turns off again, so the only history a map can have is the two frames
  // given here. EXPECT is used because the lambda returns the map, and ASSERT would need a void
  // function.
  auto refinedAfter = [&](const Pair& history, bool merge) {
    EXPECT_EQ(init(1), DEPTHCORE_OK);
    EXPECT_TRUE(DepthCore_GetTemporalMerge());
    EXPECT_EQ(DepthCore_SetRefineFlag(true), DEPTHCORE_OK);
    EXPECT_EQ(DepthCore_SetTemporalMerge(merge), DEPTHCORE_OK);
    EXPECT_EQ(DepthCore_GetTemporalMerge(), merge);
    process(history);
    process(history);
    const std::vector<float> map = process(pair);
    DepthCore_TurnOff();
    return map;
  };
  const std::vector<float> own = refinedAfter(pair, false);
  // The maps must agree bit for bit: with the merge off, two frames of disparity 6 may leave no
  // trace in the third frame.
  EXPECT_EQ(refinedAfter(before, false), own);
  // This shows that the test can see history at all. If both runs agreed here too, the equality
  // above would prove nothing about the switch.
  EXPECT_NE(refinedAfter(before, true), refinedAfter(pair, true));
  EXPECT_EQ(DepthCore_SetTemporalMerge(false), DEPTHCORE_NOT_INITIALIZED);
}

TEST_F(DepthCoreTest, AFailingDeviceBecomesAnErrorAndANewInitialisationWorks)
{
  const Pair pair = shiftedPair(kW, kH, 6);
  ASSERT_EQ(init(0), DEPTHCORE_OK);
  // Stand in for a device that lost the library's stream.
  auto& state = sgm::details::depthCoreState();
  // The engine still holds the handle of the destroyed stream, so the failure arises inside
  // DepthCore_Process, which must turn it into a return code and a log line.
  ASSERT_EQ(gpu::StreamDestroy(state.streamA), gpu::cudaSuccess);
  (void)lines();
  std::vector<float> map(static_cast<size_t>(kW) * kH);
  void* mapPtr = map.data();
  EXPECT_EQ(DepthCore_Process(pair.left.data(), pair.right.data(), &mapPtr, nullptr, nullptr, 0),
            DEPTHCORE_GPU_FAILURE);
  const auto logged = lines();
  EXPECT_TRUE(contains(logged, "ERROR 20004 GPU failure, the library is turned off: cuda error"));
  EXPECT_TRUE(contains(logged, "cudaErrorInvalidResourceHandle"));
  EXPECT_TRUE(contains(logged, "(at DepthCore_Process:"));
  // A device failure turns the library off by itself. Later calls answer not initialised until
  // DepthCore_Initialization is called again, and no TurnOff is needed in between.
  EXPECT_EQ(DepthCore_TurnOn(), DEPTHCORE_NOT_INITIALIZED);
  EXPECT_EQ(DepthCore_Process(pair.left.data(), pair.right.data(), &mapPtr, nullptr, nullptr, 0),
            DEPTHCORE_NOT_INITIALIZED);

  ASSERT_EQ(init(0), DEPTHCORE_OK);
  EXPECT_NEAR(stats(process(pair)).median, 6.0, 0.5);
}

TEST_F(DepthCoreTest, NullImagesAreRefused)
{
  ASSERT_EQ(init(2), DEPTHCORE_OK);
  std::vector<float> map(static_cast<size_t>(kW) * kH);
  void* mapPtr = map.data();
  // The right pointer only has to be non-null: the map is far smaller than a four-byte image, so
  // the refusal must come before any pixel is read.
  EXPECT_EQ(DepthCore_Process(nullptr, map.data(), &mapPtr, nullptr, nullptr, 0), DEPTHCORE_INVALID_ARGUMENT);
  EXPECT_TRUE(contains(lines(), "ERROR 20005"));
  // Unlike a device failure, a refused argument leaves the library running.
  EXPECT_EQ(DepthCore_TurnOn(), DEPTHCORE_OK);
}

TEST_F(DepthCoreTest, ReinitialisationReplacesTheEngineAndItsSegmenter)
{
  const Pair pair = shiftedPair(kW, kH, 6);
  // The order moves between single-level and two-level engines in both directions and ends with
  // the same type twice, so replacing an engine by one of its own kind is covered too.
  const unsigned types[] = {1, 0, 3, 2, 2};
  for (unsigned type : types) {
    // Without turning off in between, and with the library's own log object.
    ASSERT_EQ(DepthCore_Initialization(nullptr, 0, kFocal, kBaseline, kW, kH, 0, type), DEPTHCORE_OK);
    const auto& shared = sgm::details::depthProcessState();
    ASSERT_NE(shared.segmenter, nullptr);
    // A third owner would mean that the replaced engine, or something it left behind, still keeps
    // the segmenter alive.
    EXPECT_EQ(shared.segmenter.use_count(), 2) << "held by the process state and the one full-size engine";
    EXPECT_EQ(shared.superpixelCount, (kW * kH / 4) / 100);
    EXPECT_GT(stats(process(pair)).density, 0.5);
  }
  EXPECT_EQ(DepthCore_TurnOff(), DEPTHCORE_OK);
  // The process state outlives the engine, so turning off has to clear its reference as well;
  // otherwise the segmenter would stay allocated.
  EXPECT_EQ(sgm::details::depthProcessState().segmenter, nullptr);
}

}  // namespace
