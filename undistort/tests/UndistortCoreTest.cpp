// The exported C interface over the process-wide context: lifecycle, getters, stereo processing,
// rotation updates and the refusals.
#include "UndistortCore.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FisheyeFixture.h"
#include "UndistortModuleContext.h"

namespace {

using fixture::Camera;

// A small pair keeps each test quick; the product's sizes are covered by the worker tests.
constexpr int kInW = 96;
constexpr int kInH = 72;
constexpr int kOutW = 180;
constexpr int kOutH = 118;

// As a rotation for both cameras it must bring back exactly the tables and images that the
// calibration alone gives.
const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// One stereo calibration for the small sizes. The centres the tests expect are half the output
// size, so they don't follow from principalX or principalY.
struct Calibration {
  Camera left = fixture::MakeCamera(false, kInW, kInH, kOutW, kOutH);
  Camera right = fixture::MakeCamera(true, kInW, kInH, kOutW, kOutH);
  double principalX[2] = {306.0, 304.0};
  double principalY[2] = {230.0, 231.0};
  double focal[2] = {279.0, 279.0};
  double block1[16] = {};
  double block2[16] = {};
};

// Image sizes are passed separately from the calibration, so a test can announce 0 x 0 or 100000 x
// 100000 pixels while the camera matrices stay valid.
void Initialize(TessaroLogSystem* log, const Calibration& c, int inW = kInW, int inH = kInH, int outW = kOutW,
                int outH = kOutH, int mode = 2)
{
  UndistortCore_Initialization(log, mode, inW, inH, outW, outH, c.principalX, c.principalY, c.focal, c.block1,
                               c.block2, c.left.K, c.right.K, c.left.D, c.right.D, c.left.R, c.right.R,
                               c.left.P, c.right.P);
}

// Fetches one camera's table through the C interface. The getters receive only a pointer, no
// length, so this may be called only after an initialization with kInW x kInH: 96 * 72 records of
// 4 floats make 27648 values.
std::vector<float> Table(bool left)
{
  // The filler -7 can't be a pixel centre, so a record the getter failed to write shows up in the
  // comparison of floats 0 and 1.
  std::vector<float> table(static_cast<std::size_t>(kInW) * kInH * 4, -7.0f);
  EXPECT_EQ(left ? UndistortCore_GetUndistortedMapLeft(table.data())
                 : UndistortCore_GetUndistortedMapRight(table.data()),
            0);
  return table;
}

// What one worker makes of an image, for comparison with the library's stereo output.
cv::Mat WorkerOutput(const Camera& cam, const cv::Mat& input, const double* M = nullptr)
{
  // A log object of its own keeps the worker's messages out of any log a test is capturing.
  TessaroLogSystem quiet;
  DefishApp worker(&quiet, kInW, kInH, kOutW, kOutH, cam.K, cam.D, cam.R, cam.P);
  // The constructor already takes the calibration; the parameters are loaded again only to put M
  // on top of it.
  if (M) worker.LoadUndistortionParameters(cam.K, cam.D, cam.R, cam.P, M);
  cv::Mat out(kOutH, kOutW, CV_8UC4);
  worker.UndistortFrame(input.data, out.data);
  return out;
}

// Compares byte for byte, without tolerance. countNonZero accepts a single channel only, so
// reshape(1) first lays the four channels out as separate columns.
bool Same(const cv::Mat& a, const cv::Mat& b) { return cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0; }

class UndistortCoreTest : public ::testing::Test {
protected:
  // The context is process-wide and would leak into the next test. Turning off without a context
  // is harmless and returns 0, so tests that have already turned the library off need no special
  // case.
  void TearDown() override { UndistortCore_TurnOff(); }

  // Runs one stereo frame; the outputs start out filled with `fill`.
  void Process(const cv::Mat& left, const cv::Mat& right, unsigned char fill = 33)
  {
    // Both buffers are allocated anew on each call and filled with one value, so a call that
    // writes nothing is recognised by Untouched(fill).
    outLeft = cv::Mat(kOutH, kOutW, CV_8UC4, cv::Scalar::all(fill));
    outRight = cv::Mat(kOutH, kOutW, CV_8UC4, cv::Scalar::all(fill));
    // The interface takes the address of each output pointer, hence the local copies; comparing
    // them afterwards shows that the library wrote through them and did not replace them.
    unsigned char* l = outLeft.data;
    unsigned char* r = outRight.data;
    UndistortCore_Process(left.data, right.data, &l, &r);
    EXPECT_EQ(l, outLeft.data) << "the output pointers are not changed";
    EXPECT_EQ(r, outRight.data);
  }

  // True only if every byte of both outputs equals `fill`. With 0 it doubles as the check for
  // black images, because Process has put 33 there beforehand.
  bool Untouched(unsigned char fill) const
  {
    return cv::countNonZero(outLeft.reshape(1) != fill) == 0 &&
           cv::countNonZero(outRight.reshape(1) != fill) == 0;
  }

  Calibration calib;
  // Different seeds for the two eyes, so that mixing up left and right changes the result.
  cv::Mat inLeft = fixture::RandomImage(kInW, kInH, 1);
  cv::Mat inRight = fixture::RandomImage(kInW, kInH, 2);
  cv::Mat outLeft, outRight;
};

TEST_F(UndistortCoreTest, WithoutContextEveryFunctionReturnsAtOnce)
{
  // Negative start values can't be mistaken for a size, so they show that the getter wrote
  // nothing.
  int width = -5, height = -5;
  UndistortCore_GetRGBFrameSize(&width, &height);
  EXPECT_EQ(width, -5);
  EXPECT_EQ(height, -5);

  float destination[4] = {1, 2, 3, 4};
  // A null destination gives -1 as well, not -3: the context is tested before the destination.
  for (void* d : {static_cast<void*>(destination), static_cast<void*>(nullptr)}) {
    EXPECT_EQ(UndistortCore_GetUndistortedMapLeft(d), -1);
    EXPECT_EQ(UndistortCore_GetUndistortedMapRight(d), -1);
  }
  EXPECT_EQ(destination[0], 1);

  double centre[4] = {-1, -1, -1, -1};
  UndistortCore_GetUndistortedCenter(&centre[0], &centre[1], &centre[2], &centre[3]);
  EXPECT_EQ(centre[0], -1);

  // These calls return 0 even though there is nothing to act on, so a return of 0 does not tell a
  // caller that the library is running.
  EXPECT_EQ(UndistortCore_TurnOn(), 0);
  EXPECT_EQ(UndistortCore_UpdateUndistortedMatrix(kIdentity, kIdentity), 0);
  Process(inLeft, inRight);
  EXPECT_TRUE(Untouched(33));
  EXPECT_EQ(UndistortCore_TurnOff(), 0);
}

TEST_F(UndistortCoreTest, InitializedLibraryAnswersSizesCentresAndTables)
{
  Initialize(nullptr, calib);
  int width = 0, height = 0;
  UndistortCore_GetRGBFrameSize(&width, &height);
  EXPECT_EQ(width, kOutW);
  EXPECT_EQ(height, kOutH);

  double centre[4] = {};
  UndistortCore_GetUndistortedCenter(&centre[0], &centre[1], &centre[2], &centre[3]);
  EXPECT_EQ(centre[0], kOutW * 0.5);
  EXPECT_EQ(centre[1], kOutH * 0.5);
  EXPECT_EQ(centre[2], kOutW * 0.5);
  EXPECT_EQ(centre[3], kOutH * 0.5);

  // Each getter hands out its own camera's table.
  for (bool left : {true, false}) {
    const std::vector<float> table = Table(left);
    const cv::Mat expected =
        fixture::ReferenceUndistortedPoints(left ? calib.left : calib.right, nullptr, kInW, kInH);
    // A step of 97 in rows of 96 moves one column right and one row down each time: record 97 is
    // pixel (1, 1), record 194 is (2, 2), and the last one, 6887, is (71, 71). The samples thus
    // cover every row without checking all 6912 records.
    for (int i = 0; i < kInW * kInH; i += 97) {
      EXPECT_EQ(table[4 * i], (i % kInW) + 0.5f);
      EXPECT_EQ(table[4 * i + 1], (i / kInW) + 0.5f);
      // The reference counts pixel centres as whole numbers while the table puts them at half
      // positions, hence the 0.5 added to both coordinates.
      EXPECT_NEAR(table[4 * i + 2], expected.at<cv::Vec2d>(0, i)[0] + 0.5, 1e-3) << (left ? "left" : "right");
      EXPECT_NEAR(table[4 * i + 3], expected.at<cv::Vec2d>(0, i)[1] + 0.5, 1e-3) << (left ? "left" : "right");
    }
  }

  // Not on yet: Process leaves the outputs alone.
  Process(inLeft, inRight);
  EXPECT_TRUE(Untouched(33));
}

TEST_F(UndistortCoreTest, TableGettersTestContextThenDestinationThenTable)
{
  Initialize(nullptr, calib, 0, 0);  // a calibration without image size: no table records
  float destination[4] = {5, 5, 5, 5};
  // Here both the destination and the table are missing, and -3 wins; -2 appears only once a
  // destination is given. Callers can therefore tell the cases apart by this order.
  EXPECT_EQ(UndistortCore_GetUndistortedMapLeft(nullptr), -3);
  EXPECT_EQ(UndistortCore_GetUndistortedMapRight(nullptr), -3);
  EXPECT_EQ(UndistortCore_GetUndistortedMapLeft(destination), -2);
  EXPECT_EQ(UndistortCore_GetUndistortedMapRight(destination), -2);
  EXPECT_EQ(destination[0], 5);

  // Without input pixels the library still runs and makes black images.
  UndistortCore_TurnOn();
  Process(inLeft, inRight);
  EXPECT_TRUE(Untouched(0));
}

TEST_F(UndistortCoreTest, ASecondInitializationIsIgnoredSilently)
{
  fixture::CapturedLog captured("UndistortInitTwice");
  Initialize(&captured.log, calib);
  // Drops the lines of the first initialization, so that the next Take shows only what the second
  // one logs.
  captured.Take();
  Calibration other;
  // Differs from the first calibration in camera, input size and output size, so anything taken
  // over from it would show in the checks below.
  other.left = other.right = fixture::MakeCamera(true, 50, 40, 64, 48);
  Initialize(&captured.log, other, 50, 40, 64, 48, 7);
  EXPECT_TRUE(captured.Take().empty());

  int width = 0, height = 0;
  UndistortCore_GetRGBFrameSize(&width, &height);
  EXPECT_EQ(width, kOutW);
  EXPECT_EQ(height, kOutH);
  const std::vector<float> table = Table(false);
  const cv::Mat expected = fixture::ReferenceUndistortedPoints(calib.right, nullptr, kInW, kInH);
  // Record 1000 is pixel (40, 10), since 10 * 96 + 40 = 1000; float 2 of it is the undistorted x
  // of the right camera.
  EXPECT_NEAR(table[4 * 1000 + 2], expected.at<cv::Vec2d>(0, 1000)[0] + 0.5, 1e-3);
  // TearDown runs only after the locals of this body are destroyed, and turning off still writes
  // log lines, so leaving it to TearDown would use a dead log object.
  UndistortCore_TurnOff();  // while the log object still exists
}

TEST_F(UndistortCoreTest, LogsTheLifecycle)
{
  fixture::CapturedLog captured("UndistortLifecycle");
  // Starts from a level other than 10, otherwise the check after the initialization would pass
  // without any change.
  captured.handler->SetLevel(5);
  Initialize(&captured.log, calib, kInW, kInH, kOutW, kOutH, 2);
  EXPECT_EQ(captured.handler->GetLevel(), 10) << "the library turns its log up to level 10";
  UndistortCore_TurnOn();
  UndistortCore_TurnOff();
  // The whole sequence counts, including its order. Creation and loading appear twice, once per
  // camera; the workers end before "TurnOff end", the tables only after it. A new or moved log
  // line in the library has to be carried over here.
  const std::vector<std::string> expected = {
      "INFO 0 initialization mode 2-2",
      "INFO 0 Create Mapping table start",
      "INFO 0 Create Mapping table end",
      "INFO 0 Create Mapping table start",
      "INFO 0 Create Mapping table end",
      "INFO 0 initialization mode end2-2",
      "INFO 0 TurnOn",
      "INFO 0 loading undistortion parameters start",
      "INFO 0 loading undistortion parameters end",
      "INFO 0 loading undistortion parameters start",
      "INFO 0 loading undistortion parameters end",
      "INFO 0 TurnOn end",
      "INFO 0 TurnOff",
      "INFO 0 ~DefishApp",
      "INFO 0 ~DefishApp end",
      "INFO 0 ~DefishApp",
      "INFO 0 ~DefishApp end",
      "INFO 0 TurnOff end",
      "INFO 0 ~Undistortion table",
      "INFO 0 ~Undistortion table",
  };
  EXPECT_EQ(captured.Take(), expected);
  // With a context a null destination would give -3, so -1 proves that the context itself is gone.
  EXPECT_EQ(UndistortCore_GetUndistortedMapLeft(nullptr), -1) << "the context is gone";
}

TEST_F(UndistortCoreTest, ProcessUndistortsEachCameraWithItsOwnCalibration)
{
  Initialize(nullptr, calib);
  EXPECT_EQ(UndistortCore_TurnOn(), 0);
  // Each frame uses new images (seeds 10 to 12 left, 20 to 22 right), so an output left over from
  // the frame before would not match.
  for (int frame = 0; frame < 3; ++frame) {
    const cv::Mat left = fixture::RandomImage(kInW, kInH, 10 + frame);
    const cv::Mat right = fixture::RandomImage(kInW, kInH, 20 + frame);
    Process(left, right);
    EXPECT_TRUE(Same(outLeft, WorkerOutput(calib.left, left))) << "frame " << frame;
    EXPECT_TRUE(Same(outRight, WorkerOutput(calib.right, right))) << "frame " << frame;
  }
}

TEST_F(UndistortCoreTest, RotationUpdatesRebuildTablesAndMapsFromTheCalibration)
{
  Initialize(nullptr, calib);
  UndistortCore_TurnOn();
  const std::vector<float> tableLeft = Table(true), tableRight = Table(false);
  Process(inLeft, inRight);
  // Copying a cv::Mat shares its pixels; clone keeps a separate copy for the comparisons after the
  // updates.
  const cv::Mat firstLeft = outLeft.clone(), firstRight = outRight.clone();

  // Two different rotations, so that applying one camera's rotation to the other is noticed.
  double ML[9], MR[9];
  fixture::rotationFromVector(0.03, -0.02, 0.01, ML);
  fixture::rotationFromVector(-0.01, 0.04, 0.02, MR);
  for (int repeat = 0; repeat < 2; ++repeat) {  // the second time shows that updates do not stack
    EXPECT_EQ(UndistortCore_UpdateUndistortedMatrix(ML, MR), 0);
    const std::vector<float> left = Table(true);
    const cv::Mat expected = fixture::ReferenceUndistortedPoints(calib.left, ML, kInW, kInH);
    // Record 2000 is pixel (80, 20), as 20 * 96 + 80 = 2000.
    EXPECT_NEAR(left[4 * 2000 + 2], expected.at<cv::Vec2d>(0, 2000)[0] + 0.5, 1e-3);
    EXPECT_NEAR(left[4 * 2000 + 3], expected.at<cv::Vec2d>(0, 2000)[1] + 0.5, 1e-3);
    Process(inLeft, inRight);
    EXPECT_TRUE(Same(outLeft, WorkerOutput(calib.left, inLeft, ML)));
    EXPECT_TRUE(Same(outRight, WorkerOutput(calib.right, inRight, MR)));
    // Makes sure the rotation is large enough to change the image; without this, comparisons with
    // a worker that ignored M as well would still pass.
    EXPECT_FALSE(Same(outLeft, firstLeft));
  }

  double centre[4] = {};
  UndistortCore_GetUndistortedCenter(&centre[0], &centre[1], &centre[2], &centre[3]);
  EXPECT_EQ(centre[0], kOutW * 0.5);
  EXPECT_EQ(centre[3], kOutH * 0.5);

  EXPECT_EQ(UndistortCore_UpdateUndistortedMatrix(kIdentity, kIdentity), 0);
  // Exact equality of floats is possible because each update starts from the stored calibration;
  // undoing a rotation by calculation would leave rounding differences.
  EXPECT_EQ(Table(true), tableLeft);
  EXPECT_EQ(Table(false), tableRight);
  Process(inLeft, inRight);
  EXPECT_TRUE(Same(outLeft, firstLeft));
  EXPECT_TRUE(Same(outRight, firstRight));
}

TEST_F(UndistortCoreTest, UpdateBeforeTurnOnOrWithoutRotationsChangesNothing)
{
  Initialize(nullptr, calib);
  const std::vector<float> before = Table(true);
  double M[9];
  fixture::rotationFromVector(0.03, -0.02, 0.01, M);
  // The call returns 0 although the library is not on yet, so only the unchanged table shows that
  // the update was ignored.
  EXPECT_EQ(UndistortCore_UpdateUndistortedMatrix(M, M), 0);
  EXPECT_EQ(Table(true), before);
  UndistortCore_TurnOn();
  // One missing rotation cancels the whole update: the left table must stay as it was even though
  // its own rotation is given.
  EXPECT_EQ(UndistortCore_UpdateUndistortedMatrix(M, nullptr), 0);
  EXPECT_EQ(Table(true), before);
}

TEST_F(UndistortCoreTest, ProcessLeavesOutputsAloneWhileBusyOrGivenNullPointers)
{
  Initialize(nullptr, calib);
  UndistortCore_TurnOn();
  {
    // The flag is shared state, so it is changed under the context lock. The block releases the
    // lock before Process is called, because a std::mutex can't be locked twice by the same
    // thread.
    std::lock_guard<std::mutex> lock(UndistortCoreInternal::ContextLock());
    UndistortCoreInternal::Context()->busy = true;
  }
  Process(inLeft, inRight);
  EXPECT_TRUE(Untouched(33));
  {
    std::lock_guard<std::mutex> lock(UndistortCoreInternal::ContextLock());
    UndistortCoreInternal::Context()->busy = false;
  }

  cv::Mat out(kOutH, kOutW, CV_8UC4, cv::Scalar::all(44));
  unsigned char* p = out.data;
  unsigned char* none = nullptr;
  // Three kinds of null: an input image, the address of an output pointer, and an output pointer
  // itself. Each call also gets at least one valid output, which must keep its 44s.
  UndistortCore_Process(nullptr, inRight.data, &p, &p);
  UndistortCore_Process(inLeft.data, inRight.data, &p, nullptr);
  UndistortCore_Process(inLeft.data, inRight.data, &none, &p);
  EXPECT_EQ(cv::countNonZero(out.reshape(1) != 44), 0);

  Process(inLeft, inRight);
  EXPECT_FALSE(Untouched(33)) << "clear again, it works";
}

TEST_F(UndistortCoreTest, ClientsShareOneContextAndOnePairOfWorkers)
{
  Initialize(nullptr, calib);
  UndistortCore_TurnOn();
  // Kept only to compare addresses: a second pair of workers would live at another address while
  // the first still exists.
  const DefishApp* left = UndistortCoreInternal::Context()->workerLeft.get();
  Initialize(nullptr, calib);  // the second client
  UndistortCore_TurnOn();
  EXPECT_EQ(UndistortCoreInternal::Context()->workerLeft.get(), left);

  // Both clients run frames at once; the library lock keeps their frames apart.
  const cv::Mat expectedLeft = WorkerOutput(calib.left, inLeft);
  const cv::Mat expectedRight = WorkerOutput(calib.right, inRight);
  // Each client has its own output buffers and result flag and only reads the shared inputs and
  // expected images, so the threads share nothing writable in the test itself.
  auto client = [&](int frames, bool* ok) {
    cv::Mat l(kOutH, kOutW, CV_8UC4), r(kOutH, kOutW, CV_8UC4);
    *ok = true;
    for (int i = 0; i < frames; ++i) {
      unsigned char* lp = l.data;
      unsigned char* rp = r.data;
      UndistortCore_Process(inLeft.data, inRight.data, &lp, &rp);
      *ok = *ok && Same(l, expectedLeft) && Same(r, expectedRight);
    }
  };
  bool ok1 = false, ok2 = false;
  std::thread a(client, 40, &ok1), b(client, 40, &ok2);
  // The flags may be read only after both threads have ended.
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);

  // The first turn-off ends the library for both.
  UndistortCore_TurnOff();
  Process(inLeft, inRight);
  EXPECT_TRUE(Untouched(33));
}

// An initialization that must fail, and the error code it must log; `dropArray` passes null for
// the right camera's R.
struct RefusedCase {
  const char* name;
  int width, height;
  bool dropArray;
  unsigned code;
};

TEST_F(UndistortCoreTest, RefusedInitializationLeavesNoContextAndLogsAnError)
{
  const RefusedCase cases[] = {
      {"missing calibration array", kInW, kInH, true, kUndistortCoreRefused},
      {"input too large for a table", 100000, 100000, false, kUndistortCoreFailure},
  };
  for (const RefusedCase& c : cases) {
    fixture::CapturedLog captured("UndistortRefused");
    Calibration cal;
    if (c.dropArray) {
      // Called directly, because the helper Initialize always passes every array.
      UndistortCore_Initialization(&captured.log, 2, c.width, c.height, kOutW, kOutH, cal.principalX,
                                   cal.principalY, cal.focal, cal.block1, cal.block2, cal.left.K, cal.right.K,
                                   cal.left.D, cal.right.D, cal.left.R, nullptr, cal.left.P, cal.right.P);
    } else {
      Initialize(&captured.log, cal, c.width, c.height);
    }
    EXPECT_EQ(UndistortCore_GetUndistortedMapLeft(nullptr), -1) << c.name;
    bool logged = false;
    // A line counts only if it starts with the level and the code. The blank after the code keeps
    // a shorter number from matching the beginning of a longer one.
    for (const std::string& line : captured.Take())
      logged = logged || line.rfind("ERROR " + std::to_string(c.code) + " ", 0) == 0;
    EXPECT_TRUE(logged) << c.name;
  }
}

TEST_F(UndistortCoreTest, AWorkerThatCannotBeBuiltIsLoggedAndLeavesTheLibraryOff)
{
  fixture::CapturedLog captured("UndistortTurnOnFails");
  // The table has one record per input pixel, so this initialization still succeeds with its 96 x
  // 72 input; the 100000 x 100000 output, 10000000000 pixels, matters only when TurnOn builds a
  // worker.
  Initialize(&captured.log, calib, kInW, kInH, 100000, 100000);  // output too large for the remap
  captured.Take();
  // TurnOn returns 0 despite the failure; the error appears only in the log.
  EXPECT_EQ(UndistortCore_TurnOn(), 0);
  bool logged = false;
  for (const std::string& line : captured.Take())
    logged = logged || line.rfind("ERROR " + std::to_string(kUndistortCoreFailure) + " ", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(UndistortCoreInternal::Context()->workerLeft, nullptr);
  // The buffers passed here hold only 180 x 118 pixels, far fewer than the context was told, so
  // this call depends on the library staying off.
  Process(inLeft, inRight);
  EXPECT_TRUE(Untouched(33));
  UndistortCore_TurnOff();  // while the log object still exists
}

TEST(UndistortCoreLibrary, ExportsTheNineFunctions)
{
  // RTLD_NOW resolves all functions at load time, so a missing dependency fails here and not at a
  // later call; RTLD_LOCAL keeps the library's symbols out of the global lookup.
  void* library = dlopen(UNDISTORT_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"UndistortCore_Initialization", "UndistortCore_TurnOn", "UndistortCore_Process",
                           "UndistortCore_GetRGBFrameSize", "UndistortCore_GetUndistortedMapLeft",
                           "UndistortCore_GetUndistortedMapRight", "UndistortCore_GetUndistortedCenter",
                           "UndistortCore_UpdateUndistortedMatrix", "UndistortCore_TurnOff"})
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  // The mangled name encodes the parameter types. If the signature of UndistortFrame changes, the
  // name must change here too, or the lookup gives null without proving anything.
  EXPECT_EQ(dlsym(library, "_ZN9DefishApp18UndistortFrameEPKhPhi"), nullptr) << "the worker stays private";
  dlclose(library);
}

}  // namespace
