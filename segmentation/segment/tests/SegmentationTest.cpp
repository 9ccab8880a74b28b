// The segmentation exports over tiny networks written by the test into model folders.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>

#include "HostileFiles.h"
#include "MXNetFiles.h"
#include "ModuleSegmentation.h"
#include "SegmentationEngine.h"
#include "TessaroLog.h"

namespace fs = std::filesystem;

namespace {

// A 1 x 1 convolution: class k = sum_c weight[k][c] * plane c + bias[k].
void WriteNet(const fs::path& folder, int inputs, const std::vector<std::vector<float>>& weight,
              const std::vector<float>& bias, const std::string& stem = "net")
{
  // The two files share one stem, and the params file is only useful with a symbol file beside it.
  // Calling this twice on a folder with different stems leaves two complete networks there, which
  // the listing-order test makes use of.
  fs::create_directories(folder);
  const int classes = static_cast<int>(bias.size());
  quormx::SymbolWriter sym;
  const int data = sym.Variable("data");
  const int w = sym.Variable("score_weight"), b = sym.Variable("score_bias");
  const int conv = sym.Op("Convolution", "score",
                          {{"kernel", "(1, 1)"}, {"num_filter", std::to_string(classes)}}, {data, w, b});
  // The kernel's shape is {classes, inputs, 1, 1}, and appending the rows one after another gives
  // that layout with the class as the slowest index. Each row must therefore hold exactly `inputs`
  // values and there must be one row per bias, or the data no longer fits its declared shape.
  quormx::NDArrayData wa{{classes, inputs, 1, 1}, {}}, ba{{classes}, bias};
  for (const auto& row : weight) wa.data.insert(wa.data.end(), row.begin(), row.end());
  std::ofstream(folder / (stem + "-symbol.json")) << sym.Json(conv);
  // The "arg:" names must match the variable names given to the symbol above, since that is how
  // weights are tied to the graph.
  std::ofstream(folder / (stem + "-0000.params"), std::ios::binary)
      << quormx::WriteParams({{"arg:score_weight", wa}, {"arg:score_bias", ba}});
}

// Weights that pass the tensor's planes through to the first classes, the rest constant.
std::vector<std::vector<float>> PassThrough(int inputs, int classes)
{
  // With 3 inputs and 15 classes, rows 0 to 2 pick out planes 0 to 2 and rows 3 to 14 stay zero,
  // so classes 3 to 14 score just their bias at each pixel.
  std::vector<std::vector<float>> w(classes, std::vector<float>(inputs, 0.f));
  for (int k = 0; k < std::min(inputs, classes); ++k) w[k][k] = 1.f;
  return w;
}

// Arguments of one initialisation, with defaults that succeed on a good scene folder. Custom
// normalisation with mean 0 and deviation 1 leaves pixel values unchanged in the tensor, and the
// 16 x 8 box is already a multiple of eight, so tensor and box have the same size.
struct Init {
  int sizing = 0;
  int outW = 640, outH = 480;
  int custom = 1;
  int inW = 16, inH = 8;
  int outputMode = 1, optionMode = 0, modelType = 0, target = 4;
  float threshold = 0.f, overlay = 0.3f;
  float mean[3] = {0, 0, 0}, dev[3] = {1, 1, 1};
  TessaroLogSystem* log = nullptr;
  int deviceType = 1;
};

// Gives each test its own model root and a module that is turned off. The engine is process-wide,
// so without the turn-off on both sides one test's engine would still answer in the next.
class Segmentation : public ::testing::Test {
protected:
  fs::path root;
  void SetUp() override
  {
    // The process id keeps test binaries running at the same time apart, and the test name keeps
    // the tests of one process apart.
    root = fs::temp_directory_path() / ("quorseg_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // The return code is ignored on purpose: with no engine present this gives 5, which is the
    // usual case here.
    ModuleSegmentation_TurnOff();
  }
  void TearDown() override
  {
    // Runs even when an ASSERT has left the test body early, so an engine set up there does not
    // outlive its test.
    ModuleSegmentation_TurnOff();
    fs::remove_all(root);
  }
  fs::path Folder(int type) const
  {
    // Indexed by model type, so the order has to follow the module's numbering: 0 scene, 1 human,
    // 2 hands. Another type falls back to the root itself.
    static const char* kSub[] = {"model/sceneSemantic", "model/human", "model/hands"};
    return type >= 0 && type <= 2 ? root / kSub[type] : root;
  }
  int Initialise(const Init& i)
  {
    // The module receives the root, not the model folder, and finds the subfolder from the model
    // type. A test must therefore write its network into Folder(type) for the same type it puts in
    // Init.
    return ModuleSegmentation_Initialization(i.log, i.deviceType, i.sizing, i.outW, i.outH, i.custom,
                                             root.string(), i.inW, i.inH, i.mean[0], i.mean[1], i.mean[2],
                                             i.dev[0], i.dev[1], i.dev[2], i.outputMode, i.optionMode,
                                             i.modelType, i.target, i.threshold, i.overlay);
  }
};

TEST_F(Segmentation, NothingWorksBeforeInitialisation)
{
  uint16_t w = 8, h = 8, c = 4;
  int bytes = 0, count = 0;
  // Room for a 2 x 2 image of three channels, 12 bytes, matching the sizes passed to Process
  // below.
  unsigned char image[3 * 4] = {};
  EXPECT_EQ(ModuleSegmentation_Process(image, nullptr, nullptr, 2, 2, 1, 0, false), 5);
  EXPECT_EQ(ModuleSegmentation_GetSegmentationMapSize(&w, &h, &c, &bytes, &count), 5);
  EXPECT_EQ(w, 8);  // nothing written
  // Turning off without an engine reports 5, while turning on reports 0 even though nothing has
  // been initialised.
  EXPECT_EQ(ModuleSegmentation_TurnOff(), 5);
  EXPECT_EQ(ModuleSegmentation_TurnOn(), 0);
}

TEST_F(Segmentation, InitialisationCodes)
{
  // `files` builds the folder and `args` then alters a default Init, so each row states only how
  // it departs from a working setup.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> files;  // in the scene model folder
    std::function<void(Init&)> args;
    int code;
  };
  auto good = [](const fs::path& f) { WriteNet(f, 3, PassThrough(3, 15), std::vector<float>(15, 0.f)); };
  // Some rows fix the order of the checks as well as the codes. Normalisation 2 without a folder
  // gives 6, not 1, so it is judged before the folder; sizing 2 gives 4 with a complete folder but
  // 1 with an incomplete one, so the folder is judged before the sizing. The output size rows sit
  // on the limits: width 240 and 4096 and height 160 are refused, while 241 x 161 and 4095 x 2159
  // pass.
  const Case cases[] = {
      {"complete folder", good, [](Init&) {}, 0},
      {"custom normalisation 2 before the folder is looked at", [](const fs::path&) {},
       [](Init& i) { i.custom = 2; }, 6},
      {"no folder", [](const fs::path&) {}, [](Init&) {}, 1},
      {"no parameter file",
       [&](const fs::path& f) {
         good(f);
         fs::remove(f / "net-0000.params");
       },
       [](Init&) {}, 1},
      {"symbol file in capitals is not one",
       [&](const fs::path& f) {
         good(f);
         fs::rename(f / "net-symbol.json", f / "net-symbol.JSON");
       },
       [](Init&) {}, 1},
      {"sizing 2 with a complete folder", good, [](Init& i) { i.sizing = 2; }, 4},
      {"sizing 2 with an incomplete folder", [](const fs::path& f) { fs::create_directories(f); },
       [](Init& i) { i.sizing = 2; }, 1},
      {"sizing 1, output 240 x 480", good, [](Init& i) { i.sizing = 1, i.outW = 240, i.outH = 480; }, 3},
      {"sizing 1, output 241 x 161", good, [](Init& i) { i.sizing = 1, i.outW = 241, i.outH = 161; }, 0},
      {"sizing 1, output 4096 wide", good, [](Init& i) { i.sizing = 1, i.outW = 4096, i.outH = 480; }, 3},
      {"sizing 1, output 4095 x 2159", good, [](Init& i) { i.sizing = 1, i.outW = 4095, i.outH = 2159; }, 0},
      {"sizing 1, output 640 x 160", good, [](Init& i) { i.sizing = 1, i.outW = 640, i.outH = 160; }, 3},
      {"sizing 0 ignores the output size", good, [](Init& i) { i.outW = 0, i.outH = 0; }, 0},
      {"empty parameter file",
       [&](const fs::path& f) {
         good(f);
         std::ofstream(f / "net-0000.params", std::ios::trunc);
       },
       [](Init&) {}, 7},
      {"truncated parameter file",
       [&](const fs::path& f) {
         good(f);
         // Nine bytes off the end leave a file that starts correctly and stops early, unlike the
         // empty file of the row before.
         fs::resize_file(f / "net-0000.params", fs::file_size(f / "net-0000.params") - 9);
       },
       [](Init&) {}, 7},
      {"malformed symbol file",
       [&](const fs::path& f) {
         good(f);
         std::ofstream(f / "net-symbol.json") << "{\"nodes\": [ {";
       },
       [](Init&) {}, 7},
      {"unreadable parameter file",
       [&](const fs::path& f) {
         good(f);
         fs::remove(f / "net-0000.params");
         // The link keeps the file name in the folder listing but its target does not exist, so
         // the file is found and then cannot be opened. That is why the code is 8 here and 1 when
         // the file is absent.
         fs::create_symlink(f / "gone", f / "net-0000.params");
       },
       [](Init&) {}, 8},
      {"processor only", good, [](Init& i) { i.deviceType = 2; }, 7},
  };
  for (const Case& c : cases) {
    // Each row starts from no root at all; files left by the row before could otherwise complete a
    // folder that is meant to be incomplete.
    fs::remove_all(root);
    c.files(Folder(0));
    Init init;
    c.args(init);
    EXPECT_EQ(Initialise(init), c.code) << c.name;
    uint16_t w = 16, h = 8, ch = 0;
    int bytes = 0, count = 0;
    // Only a successful initialisation leaves a ready engine; a failed network leaves one that is not.
    EXPECT_EQ(ModuleSegmentation_GetSegmentationMapSize(&w, &h, &ch, &bytes, &count), c.code == 0 ? 0 : 5)
        << c.name;
    // Clears the engine so that the size query of the next row cannot be answered by this one.
    ModuleSegmentation_TurnOff();
  }
}

// A log system whose lines go to memory instead of the console or a file. The capture switch is
// global to the log library, so two of these should not be alive together: the first destructor
// would stop the capture for both.
class CapturedLog {
public:
  CapturedLog(const std::string& name)
  {
    auto* handler = Tessaro_Log::CreateHandlerManager()->CreateHandler(name);
    handler->EnableStdOut(false);
    handler->EnableTextOut(false);
    handler->SetLevel(3);
    log = std::make_unique<TessaroLogSystem>(handler);
    Tessaro_Log::SetMemoryCapture(true);
    // Drops lines captured before this object existed, so the first Lines() call starts clean.
    Tessaro_Log::TakeCapturedLines();
  }
  ~CapturedLog() { Tessaro_Log::SetMemoryCapture(false); }
  // Takes the captured lines rather than peeking at them, so a test that loops calls this once per
  // case and keeps the result.
  std::string Lines()
  {
    std::string all;
    for (const std::string& l : Tessaro_Log::TakeCapturedLines()) all += l + "\n";
    return all;
  }
  std::unique_ptr<TessaroLogSystem> log;
};

TEST_F(Segmentation, LogLinesOfInitialisationAndOfItsFailures)
{
  CapturedLog captured("SegmentationTest");
  // `lines` holds fragments, not whole lines, so prefixes and paths in the log do not matter. The
  // failing rows also end in "stage 3 done": that line is expected after a failure as well as
  // after success.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    int code;
    std::vector<std::string> lines;  // in this order
  };
  const Case cases[] = {
      {"success",
       [](const fs::path&) {},
       0,
       {"model path : ", "stage 1 done", "stage 2 done", "stage 3 done"}},
      {"unknown operator",
       [](const fs::path& f) {
         std::ifstream in(f / "net-symbol.json");
         std::string json((std::istreambuf_iterator<char>(in)), {});
         // 13 is the length of "Convolution" with its two quotes (11 + 2). If the writer ever
         // stopped emitting that exact text, find would return npos and replace would throw,
         // rather than leave the network unspoiled unnoticed.
         json.replace(json.find("\"Convolution\""), 13, "\"Swirl\"");
         std::ofstream(f / "net-symbol.json") << json;
       },
       7,
       {"stage 2 done", "operator 'Swirl'", "stage 3 done"}},
      {"truncated parameters",
       [](const fs::path& f) { fs::resize_file(f / "net-0000.params", 30); },
       7,
       {"stage 2 done", "parameter file: ", "stage 3 done"}},
      {"unreadable file",
       [](const fs::path& f) {
         fs::remove(f / "net-0000.params");
         fs::create_symlink(f / "gone", f / "net-0000.params");
       },
       8,
       {"jsonFile: ", "paramFile: ", "stage 3 done"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.f));
    c.spoil(Folder(0));
    Init init;
    // The module gets a raw pointer, so `captured` has to stay alive while an engine may log; the
    // loop turns the module off before the test ends.
    init.log = captured.log.get();
    EXPECT_EQ(Initialise(init), c.code) << c.name;
    const std::string lines = captured.Lines();
    // `at` moves past each match, so a fragment counts only when it follows the previous one.
    // After a miss it stays put, and the remaining fragments are still looked for.
    size_t at = 0;
    for (const std::string& want : c.lines) {
      const size_t found = lines.find(want, at);
      EXPECT_NE(found, std::string::npos)
          << c.name << ": no '" << want << "' after position " << at << " in\n"
          << lines;
      if (found != std::string::npos) at = found + want.size();
    }
    ModuleSegmentation_TurnOff();
  }
}

// A model file that is a device, a pipe, a folder or larger than its kind can be is refused as one that
// cannot be opened (code 8), with a log line that says why; the module initialises from a good folder
// afterwards.
TEST_F(Segmentation, SpecialAndOversizedModelFilesGiveCodeEight)
{
  CapturedLog captured("SegmentationTest");
  for (const char* file : {"net-symbol.json", "net-0000.params"}) {
    const bool symbol = std::string(file) == "net-symbol.json";
    for (quortest::HostileKind kind : quortest::AllHostileKinds()) {
      const std::string what = std::string(file) + ", " + quortest::HostileName(kind);
      fs::remove_all(root);
      WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.f));
      const fs::path path = Folder(0) / file;
      // 16 MiB for the symbol file and 1 GiB for the parameters. The oversized case adds a single
      // byte, so it tests the limit itself and not just some very large file.
      const size_t limit = symbol ? size_t(16) << 20 : size_t(1) << 30;
      if (kind == quortest::HostileKind::Oversized) {
        fs::resize_file(path, limit + 1);  // sparse: refused on its size, never read
      } else {
        // Has to be an ASSERT: if the special file could not be made, the checks below would say
        // nothing about the module.
        ASSERT_TRUE(quortest::MakeHostile(path.string(), kind, limit)) << what;
      }
      Init init;
      init.log = captured.log.get();
      EXPECT_EQ(Initialise(init), 8) << what;
      const std::string lines = captured.Lines();
      // A dangling link has no refusal line of its own to look for, so the empty string skips that
      // check; code 8 and the two file names are still required.
      const std::string reason = kind == quortest::HostileKind::DanglingLink ? ""
                                 : kind == quortest::HostileKind::Oversized
                                     ? " is larger than " + std::to_string(limit) + " bytes"
                                     : " is not a regular file";
      if (!reason.empty()) {
        EXPECT_NE(lines.find("model file refused: " + path.string() + reason), std::string::npos)
            << what << "\n"
            << lines;
      }
      EXPECT_NE(lines.find("jsonFile: "), std::string::npos) << what;
      EXPECT_NE(lines.find("paramFile: "), std::string::npos) << what;
      ModuleSegmentation_TurnOff();
    }
  }
  fs::remove_all(root);
  WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.f));
  EXPECT_EQ(Initialise(Init{}), 0);
}

TEST_F(Segmentation, LaterSymbolFileInListingOrderWins)
{
  // Two symbol files: one names an operator we refuse. Whichever the listing gives last is used.
  WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.f), "a");
  // Leaves b's parameters as the only parameter file, so the symbol file is the only choice that
  // depends on the listing.
  fs::remove(Folder(0) / "a-0000.params");
  WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.f), "b");
  {
    std::ifstream in(Folder(0) / "a-symbol.json");
    std::string json((std::istreambuf_iterator<char>(in)), {});
    json.replace(json.find("\"Convolution\""), 13, "\"Swirl\"");
    std::ofstream(Folder(0) / "a-symbol.json") << json;
  }
  std::string last;
  // The order of a directory listing is unspecified, so the test lists the folder itself to learn
  // which file comes last. This relies on an unchanged folder being listed in the same order
  // twice.
  for (const auto& entry : fs::directory_iterator(fs::absolute(Folder(0))))
    if (entry.path().extension() == ".json") last = entry.path().filename().string();
  // When a is last its unknown operator makes the network fail with 7; when b is last the spoiled
  // file is passed over and the result is 0.
  EXPECT_EQ(Initialise(Init{}), last == "a-symbol.json" ? 7 : 0) << "last listed: " << last;
}

TEST_F(Segmentation, TensorSizeRoundsTheInputBoxUpToEights)
{
  WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.f));
  Init init;
  // 450 rounds up to 57 * 8 = 456 and 333 to 42 * 8 = 336. Output mode 0 delivers the map at
  // network size, so the query shows the tensor size and the 10 x 10 image size passed in has no
  // effect on it.
  init.inW = 450, init.inH = 333, init.outputMode = 0;
  ASSERT_EQ(Initialise(init), 0);
  uint16_t w = 10, h = 10, c = 0;
  int bytes = 0, count = 0;
  ASSERT_EQ(ModuleSegmentation_GetSegmentationMapSize(&w, &h, &c, &bytes, &count), 0);
  EXPECT_EQ(w, 456);
  EXPECT_EQ(h, 336);
  EXPECT_EQ(bytes, 456 * 336);
}

// Every output mode at both sizings: the size query's figures are exactly what Process writes.
TEST_F(Segmentation, SizeQueryIsExactlyWhatProcessCopies)
{
  WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.5f));
  struct Case {
    int sizing, outputMode, optionMode, kind;
    int width, height, channels, scores;  // expected for a 20 x 14 image into an 11 x 7 box (tensor 16 x 8)
  };
  const int outW = 300, outH = 200;
  // The score count depends on the option and on where the map is delivered. Option 0 gives 15
  // planes at the delivered size (15 * 20 * 14 = 4200) but none in modes 0 and 3 at sizing 0;
  // option 1 gives the whole network output in mode 0 (15 * 16 * 8 = 1920) and a single plane in
  // mode 1 (20 * 14 = 280). At sizing 1, mode 3 moves to the output size while mode 0 stays at 16
  // x 8.
  const Case cases[] = {
      {0, 0, 0, 0, 16, 8, 1, 0},
      {0, 1, 0, 1, 20, 14, 1, 15 * 20 * 14},
      {0, 2, 0, 2, 20, 14, 1, 15 * 20 * 14},
      {0, 3, 0, 3, 16, 8, 3, 0},
      {0, 4, 0, 4, 20, 14, 3, 15 * 20 * 14},
      {0, 5, 0, 5, 20, 14, 3, 15 * 20 * 14},
      {0, 6, 0, 6, 20, 14, 3, 15 * 20 * 14},
      {0, 7, 0, 7, 20, 14, 3, 15 * 20 * 14},
      {0, 0, 1, 0, 16, 8, 1, 15 * 16 * 8},
      {0, 1, 1, 1, 20, 14, 1, 20 * 14},
      {1, 0, 0, 0, 16, 8, 1, 0},
      {1, 1, 0, 1, outW, outH, 1, 15 * outW * outH},
      {1, 2, 0, 2, outW, outH, 1, 15 * outW * outH},
      {1, 3, 0, 3, outW, outH, 3, 0},
      {1, 4, 0, 4, outW, outH, 3, 15 * outW * outH},
      {1, 5, 0, 5, outW, outH, 3, 15 * outW * outH},
      {1, 6, 0, 6, outW, outH, 3, 15 * outW * outH},
      {1, 7, 0, 7, outW, outH, 3, 15 * outW * outH},
      {1, 1, 1, 1, outW, outH, 1, outW * outH},
      {1, 0, 1, 0, 16, 8, 1, 15 * 16 * 8},
  };
  for (const Case& c : cases) {
    Init init;
    init.sizing = c.sizing, init.outW = outW, init.outH = outH, init.inW = 11, init.inH = 7;
    // A threshold of -1000 lies below any score this network gives, so threshold labelling finds
    // the target and Process does not return 100 for an empty result.
    init.outputMode = c.outputMode, init.optionMode = c.optionMode, init.target = 1, init.threshold = -1000.f;
    ASSERT_EQ(Initialise(init), 0);
    // The size variables work both ways: they carry the image size in and come back holding the
    // map size.
    uint16_t w = 20, h = 14, ch = 0;
    int bytes = 0, count = 0;
    ASSERT_EQ(ModuleSegmentation_GetSegmentationMapSize(&w, &h, &ch, &bytes, &count), 0);
    const std::string name = "sizing " + std::to_string(c.sizing) + " mode " + std::to_string(c.outputMode) +
                             " option " + std::to_string(c.optionMode);
    EXPECT_EQ(w, c.width) << name;
    EXPECT_EQ(h, c.height) << name;
    EXPECT_EQ(ch, c.channels) << name;
    EXPECT_EQ(bytes, c.width * c.height * c.channels) << name;
    EXPECT_EQ(count, c.scores) << name;
    // Sizing 1: the caller hands images of the output size.
    const int iw = c.sizing ? outW : 20, ih = c.sizing ? outH : 14;
    cv::Mat image(ih, iw, CV_8UC3);
    cv::randu(image, 0, 255);
    // The buffers are 64 elements longer than the query asked for and prefilled, so a write past
    // the reported size shows up as a changed tail instead of corrupting memory.
    const size_t guard = 64;
    std::vector<unsigned char> map(bytes + guard, 0xAB);
    std::vector<float> scores(count + guard, -7.f);
    ASSERT_EQ(ModuleSegmentation_Process(image.data, map.data(), scores.data(), iw, ih, c.kind, 1, false), 0)
        << name;
    for (size_t i = bytes; i < map.size(); ++i)
      ASSERT_EQ(map[i], 0xAB) << name << ": map written past its size";
    for (size_t i = count; i < scores.size(); ++i)
      ASSERT_EQ(scores[i], -7.f) << name << ": scores written past their count";
    // And all of it is written: the last map row is not left at the fill value everywhere.
    if (bytes > 0) {
      bool touched = false;
      for (int i = bytes - c.width * c.channels; i < bytes; ++i) touched |= map[i] != 0xAB;
      EXPECT_TRUE(touched) << name;
    }
    if (count > 0) {
      EXPECT_NE(scores[count - 1], -7.f) << name;
    }
    ModuleSegmentation_TurnOff();
  }
}

// Pass-through network, threshold labelling at network size: the score vector is the whole output, which
// shows the tensor the pipeline filled.
TEST_F(Segmentation, LetterboxAndTensorPlanes)
{
  WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.f));
  Init init;
  init.custom = 0;  // built-in normalisation
  // Threshold labelling in mode 0 is the combination that returns all 15 planes at network size,
  // and the low threshold keeps the frame from failing with 100.
  init.inW = 448, init.inH = 336, init.outputMode = 0, init.optionMode = 1, init.target = 1,
  init.threshold = -1000.f;
  ASSERT_EQ(Initialise(init), 0);
  // The width limits the scale: 448 / 1150 is about 0.3896 against 336 / 750 = 0.448, and 750 *
  // 0.3896 is about 292 rows. A constant colour survives resampling, so exact values can be
  // predicted.
  cv::Mat image(750, 1150, CV_8UC3, cv::Scalar(200, 100, 50));  // red 200, green 100, blue 50 as format 0
  std::vector<float> scores(15 * 448 * 336);
  ASSERT_EQ(ModuleSegmentation_Process(image.data, nullptr, scores.data(), 1150, 750, 0, 0, false), 0);
  const size_t plane = 448 * 336;
  // Scores are stored plane by plane, then row by row; with this network planes 0 to 2 are the
  // tensor's red, green and blue.
  auto at = [&](int c, int y, int x) { return scores[c * plane + y * 448 + x]; };
  // The letterbox is 448 x 292; below it the planes are 0.
  EXPECT_NEAR(at(0, 291, 447), (200 - 123.68f) / 58.8235f, 1e-4);
  // Red gives 76.32 / 58.8235, about 1.297, and this green about -0.285. Both signs appear, so a
  // missing mean or a swapped channel would be noticed.
  EXPECT_NEAR(at(1, 0, 0), (100 - 116.78f) / 58.8235f, 1e-4);
  EXPECT_NEAR(at(2, 100, 200), (50 - 103.94f) / 58.8235f, 1e-4);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(at(c, 292, 0), 0.f);
    EXPECT_EQ(at(c, 335, 447), 0.f);
  }
}

TEST_F(Segmentation, ImageOfTheBoxSizeIsNotResampled)
{
  WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.f));
  Init init;
  init.inW = 16, init.inH = 8, init.outputMode = 0, init.optionMode = 1, init.target = 1,
  init.threshold = -1000.f;
  ASSERT_EQ(Initialise(init), 0);
  cv::Mat image(8, 16, CV_8UC3);
  cv::randu(image, 0, 255);  // bicubic resampling of noise would change values
  std::vector<float> scores(15 * 16 * 8);
  // Format 1 is blue, green, red, so plane 0 has to equal byte 2 of each pixel. The default
  // normalisation changes nothing, which allows exact comparison.
  ASSERT_EQ(ModuleSegmentation_Process(image.data, nullptr, scores.data(), 16, 8, 0, 1, false), 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(scores[y * 16 + x], image.at<cv::Vec3b>(y, x)[2]) << y << "," << x;
}

TEST_F(Segmentation, HumanModelFourthPlaneIsOnesThenThePreviousMap)
{
  // Four inputs passed through; the human model's history plane is plane 3.
  WriteNet(Folder(1), 4, PassThrough(4, 4), std::vector<float>(4, 0.f));
  Init init;
  init.custom = 0, init.modelType = 1, init.inW = 8, init.inH = 8, init.outputMode = 0, init.optionMode = 1;
  init.threshold = -1000.f;
  ASSERT_EQ(Initialise(init), 0);
  cv::Mat image(4, 8, CV_8UC3, cv::Scalar(10, 10, 10));  // letterbox 8 x 4 in an 8 x 8 tensor
  std::vector<float> scores(4 * 64);
  std::vector<unsigned char> map(64);
  ASSERT_EQ(ModuleSegmentation_Process(image.data, map.data(), scores.data(), 8, 4, 0, 1, false), 0);
  // No earlier map exists on the first frame, so the plane is 1 inside the letterbox as well as
  // below it.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(scores[3 * 64 + i], 1.f) << i;
  // Threshold labelling of the human: 0 where channel 0 >= threshold; all of it here.
  for (unsigned char v : map) EXPECT_EQ(v, 0);
  // The next frame sees that map (all 0) inside the letterbox and 1 outside, whatever keep history says.
  ASSERT_EQ(ModuleSegmentation_Process(image.data, map.data(), scores.data(), 8, 4, 0, 1, false), 0);
  // Column 3 stands for each row: rows 0 to 3 are the 8 x 4 letterbox and rows 4 to 7 the padding.
  for (int y = 0; y < 8; ++y) EXPECT_EQ(scores[3 * 64 + y * 8 + 3], y < 4 ? 0.f : 1.f) << y;
}

struct LabelCase {
  const char* name;
  int modelType, outputMode, optionMode, target;
  float threshold;
  std::vector<float> bias;  // constant class scores
  int code;
  int label;  // of every pixel
};

// Inherits the fixture, so each case gets a fresh root and a module that is turned off.
class Labels : public Segmentation, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(Labels, OfConstantScores)
{
  const LabelCase& c = GetParam();
  const int classes = static_cast<int>(c.bias.size());
  // Zero weights make the score of a class equal to its bias at each pixel, so the image content
  // has no influence and one label is expected everywhere.
  WriteNet(Folder(c.modelType), 3, std::vector<std::vector<float>>(classes, std::vector<float>(3, 0.f)),
           c.bias);
  Init init;
  init.modelType = c.modelType, init.outputMode = c.outputMode, init.optionMode = c.optionMode,
  init.target = c.target;
  init.threshold = c.threshold;
  ASSERT_EQ(Initialise(init), 0);
  cv::Mat image(8, 16, CV_8UC3, cv::Scalar(1, 2, 3));
  // 77 is not a label used in the cases, so it shows whether a failed frame touched the map.
  std::vector<unsigned char> map(16 * 8 * 3, 77);
  ASSERT_EQ(ModuleSegmentation_Process(image.data, map.data(), nullptr, 16, 8, c.outputMode, 1, false),
            c.code);
  if (c.code == 0) {
    for (int i = 0; i < 16 * 8; ++i) ASSERT_EQ(map[i], c.label) << i;
  } else {
    EXPECT_EQ(map[0], 77);  // a failed frame writes nothing
  }
}

// One class at `value`, the others at `rest`. A `rest` above `value` builds a class that passes a
// threshold without being the best one.
std::vector<float> Peak(int classes, int at, float value, float rest = 0.f)
{
  std::vector<float> b(classes, rest);
  b[at] = value;
  return b;
}

// Scene labels are the channel plus one, so target 4 is channel 3, while human labels are the
// channel index. In the option 3 case, channel 3 scores 0.6 and passes the 0.5 threshold, but the
// others score 0.9, so its label is dropped to 0. Test names may hold only letters, digits and
// underscores, so the index is used in place of the description; a case inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Labels,
    ::testing::Values(
        LabelCase{"scene best channel 0 is label 1", 0, 1, 0, 4, 0.f, Peak(15, 0, 2.f), 0, 1},
        LabelCase{"scene best channel 9 is label 10", 0, 1, 0, 4, 0.f, Peak(15, 9, 2.f), 0, 10},
        LabelCase{"option 2 turns label 1 into 15", 0, 1, 2, 4, 0.f, Peak(15, 0, 2.f), 0, 15},
        LabelCase{"scene threshold hit gives the target", 0, 1, 1, 4, 0.5f, Peak(15, 3, 0.6f), 0, 4},
        LabelCase{"scene threshold: nothing above it", 0, 1, 1, 4, 0.7f, Peak(15, 3, 0.6f), 100, 0},
        LabelCase{"option 3 keeps the target only where it leads", 0, 1, 3, 4, 0.5f, Peak(15, 3, 0.6f, 0.9f),
                  0, 0},
        LabelCase{"scene target outside the classes finds nothing", 0, 1, 1, 40, 0.f, Peak(15, 0, 1.f), 100,
                  0},
        LabelCase{"human max exactly at the threshold is not above it", 1, 1, 1, 14, 0.58f, Peak(2, 0, 0.58f),
                  100, 0},
        LabelCase{"human above the threshold is 0", 1, 1, 1, 14, 0.58f, Peak(2, 0, 0.59f), 0, 0},
        LabelCase{"human class maximum: channel index", 1, 1, 0, 14, 0.f, Peak(2, 1, 1.f), 0, 1},
        LabelCase{"human mask: best channel 0 becomes 14", 1, 2, 0, 14, 0.f, Peak(2, 0, 1.f), 0, 14},
        LabelCase{"human mask: no human pixel gives 100", 1, 2, 0, 14, 0.f, Peak(2, 1, 1.f), 100, 0},
        LabelCase{"scene mask keeps the target label", 0, 2, 0, 4, 0.f, Peak(15, 3, 1.f), 0, 4},
        LabelCase{"scene mask without the target gives 100", 0, 2, 0, 4, 0.f, Peak(15, 5, 1.f), 100, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Segmentation, OverlayBlendsTheCameraImageOverTheColours)
{
  WriteNet(Folder(0), 3, std::vector<std::vector<float>>(15, std::vector<float>(3, 0.f)), Peak(15, 0, 1.f));
  Init init;
  init.outputMode = 5, init.overlay = 0.3f;
  ASSERT_EQ(Initialise(init), 0);
  cv::Mat image(8, 16, CV_8UC3, cv::Scalar(100, 100, 100));
  std::vector<unsigned char> map(16 * 8 * 3);
  ASSERT_EQ(ModuleSegmentation_Process(image.data, map.data(), nullptr, 16, 8, 5, 1, false), 0);
  // Label 1 has the colour (3, 200, 4). The camera image weighs 0.3 and the colour 0.7: 30 + 2.1
  // gives 32, 30 + 140 gives 170 and 30 + 2.8 rounds to 33.
  EXPECT_EQ(map[0], 32);
  EXPECT_EQ(map[1], 170);
  EXPECT_EQ(map[2], 33);
  // Output kind 4 of the same frame's mode is the plain colour image.
  ASSERT_EQ(ModuleSegmentation_Process(image.data, map.data(), nullptr, 16, 8, 4, 1, false), 0);
  EXPECT_EQ((std::vector<int>{map[0], map[1], map[2]}), (std::vector<int>{3, 200, 4}));
}

TEST(ColourTableTest, SixteenColoursThenBlack)
{
  const auto& t = ColourTable();
  EXPECT_EQ(t[0], cv::Vec3b(0, 0, 0));
  EXPECT_EQ(t[4], cv::Vec3b(255, 31, 0));
  EXPECT_EQ(t[14], cv::Vec3b(50, 50, 80));
  // Entry 15 is the last colour and entry 16 the first black one, so the two checks pin the
  // boundary.
  EXPECT_EQ(t[15], cv::Vec3b(255, 0, 255));
  EXPECT_EQ(t[16], cv::Vec3b(0, 0, 0));
  EXPECT_EQ(t[200], cv::Vec3b(0, 0, 0));
}

TEST_F(Segmentation, FailuresAndTeardown)
{
  WriteNet(Folder(0), 3, PassThrough(3, 15), std::vector<float>(15, 0.f));
  ASSERT_EQ(Initialise(Init{}), 0);
  EXPECT_EQ(ModuleSegmentation_Process(nullptr, nullptr, nullptr, 16, 8, 1, 1, false), 104);
  // A second initialisation replaces the engine (the first one is released, not leaked: ASan's leak
  // check holds this).
  Init other;
  // Mode 1 would answer the query below with the image size, 3 x 3; mode 0 answers with the
  // network size, so 16 can only come from the second engine.
  other.outputMode = 0;
  ASSERT_EQ(Initialise(other), 0);
  uint16_t w = 3, h = 3, c = 0;
  int bytes = 0, count = 0;
  ASSERT_EQ(ModuleSegmentation_GetSegmentationMapSize(&w, &h, &c, &bytes, &count), 0);
  EXPECT_EQ(w, 16);  // the new engine's network size
  // A failed network after a good one: the engine is not ready.
  fs::resize_file(Folder(0) / "net-0000.params", 40);
  // The failed initialisation does not fall back to the earlier good engine: Process reports 5
  // afterwards.
  EXPECT_EQ(Initialise(Init{}), 7);
  unsigned char image[16 * 8 * 3] = {};
  EXPECT_EQ(ModuleSegmentation_Process(image, nullptr, nullptr, 16, 8, 1, 1, false), 5);
  // An engine that is not ready still exists and has to be released, so the first call gives 0 and
  // only the second finds nothing and gives 5.
  EXPECT_EQ(ModuleSegmentation_TurnOff(), 0);
  EXPECT_EQ(ModuleSegmentation_TurnOff(), 5);
}

}  // namespace
