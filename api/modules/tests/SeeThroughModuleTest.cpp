// The see-through module driven pass by pass from the test thread over a camera device of the tests'
// own: parameters, the camera metadata, what a pass publishes, pacing, the lifecycle and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "CameraFrameMetadata.h"
#include "ModuleTestSupport.h"
#include "SeeThroughModule.h"
#include "quorkx/ExternalCommandModule.h"

using namespace moduletest;

namespace {

// The module keeps a pointer to the fixture's device, so the device is declared first and outlives
// it even if a test ends early. Each test gets a fresh pair, and tests start the module themselves
// because some need the device or the Direct3D drivers to fail first.
class SeeThrough : public ModuleTest {
protected:
  void SetUp() override
  {
    ModuleTest::SetUp();
    module = std::make_unique<SeeThroughModule>(&device);
    module->m_log = makeLog("ENGINE_SEETHROUGH_T");
    pushSeeThroughCalibration(*module);
  }
  void TearDown() override
  {
    // Destroys the module while the base fixture and the device still exist, undoing SetUp in
    // reverse order.
    module.reset();
    ModuleTest::TearDown();
  }
  // An ASSERT in a helper leaves only the helper: after a failure here the calling test still runs
  // on, with the failure recorded.
  void startModule()
  {
    ASSERT_EQ(module->initial(), 0);
    ASSERT_EQ(module->start(), 0);
  }
  FrameHandle current() { return module->dataSubject()->currentFrame(); }

  FakeCameraDevice device;
  std::unique_ptr<SeeThroughModule> module;
};

TEST(CameraFrameMetadata, DecodesAndScalesTheFiveValues)
{
  // Bytes a case does not list stay zero, so each row also shows that the other four values are
  // not disturbed.
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint8_t>> bytes;  // block byte, value
    quorkx::CameraMetadataValues expected;
  };
  // Values are little-endian: 0xD0 and 0xF2 make 0xF2D0 = 62160, and 62160 x 1000 / 62160 = 1000.
  // In the wrapping row 0x418938 is 4,294,968. D takes bytes 16 and 17, E takes 18 and 19.
  const Case cases[] = {
      {"value A little-endian", {{8, 0x34}, {9, 0x12}}, {0x1234, 0, 0, 0, 0}},
      {"value B times 100", {{10, 30}}, {0, 3000, 0, 0, 0}},
      {"value C of 62160 gives 1000", {{12, 0xD0}, {13, 0xF2}}, {0, 0, 1000, 0, 0}},
      // 4,294,968 x 1000 wraps to 704 in 32 bits: 704 / 62160 = 0.
      {"value C wraps in 32 bits", {{12, 0x38}, {13, 0x89}, {14, 0x41}}, {0, 0, 0, 0, 0}},
      {"values D and E", {{16, 1}, {17, 2}, {18, 0xff}, {19, 0xff}}, {0, 0, 0, 0x0201, 0xffff}},
      {"bytes 0 to 7 are not read", {{0, 9}, {7, 9}}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The block is spread over the first 20 pixels, one byte in the fourth byte of each four-byte
    // pixel: block byte 8 lies at image byte 4 x 8 + 3 = 35.
    std::vector<uint8_t> image(4 * 20, 0);
    for (auto [at, value] : c.bytes) image[4 * at + 3] = value;
    image[0] = 77;  // colour bytes are not part of the block
    const quorkx::CameraMetadataValues v =
        quorkx::DecodeCameraFrameMetadata(quorkx::ReadCameraFrameMetadata(image.data()));
    EXPECT_EQ(v.a, c.expected.a) << c.what;
    EXPECT_EQ(v.b, c.expected.b) << c.what;
    EXPECT_EQ(v.c, c.expected.c) << c.what;
    EXPECT_EQ(v.d, c.expected.d) << c.what;
    EXPECT_EQ(v.e, c.expected.e) << c.what;
  }
}

TEST_F(SeeThrough, IntegerParameters)
{
  struct Case {
    int id;
    int result;
    int value;
  };
  // Each row is id, result, value left in the caller's variable. The -7 rows are reads that are
  // not answered: besides the result code, they prove that the output is left as it was.
  const Case gets[] = {{2, 0, 612}, {3, 0, 460},        {4, 0, 4},     {5, 0, 1150}, {6, 0, 750},
                       {7, 0, 4},   {214, 0, 13800000}, {8, 1003, -7}, {200, 1, -7}, {1001, 1, -7}};
  for (const Case& c : gets) {
    int value = -7;
    EXPECT_EQ(module->GetParameterInt(c.id, &value), c.result) << c.id;
    EXPECT_EQ(value, c.value) << c.id;
  }
  EXPECT_EQ(module->SetParameterInt(8, 1), 1003);
  EXPECT_EQ(module->SetParameterInt(200, 2), 1);  // the calibration mode is pushed and not taken
  // Id 2 can be read, as the first row shows, but not written.
  EXPECT_EQ(module->SetParameterInt(2, 5), 1);
  float f = 0;
  EXPECT_EQ(module->GetParameterFloat(0, &f), -1);
  EXPECT_EQ(module->SetParameterString(0, "x"), -1);
}

TEST_F(SeeThrough, FramePacingRate)
{
  // The starting period is the rounded constant 33.33, not the quotient 1000 / 30. It is replaced
  // by a computed one at the first write of id 1002, even when that write ends at the same 30
  // frames a second.
  EXPECT_EQ(module->m_targetFrameRate.load(), 30);
  EXPECT_EQ(module->m_framePeriod.load(), 33.33);
  struct Case {
    int value;
    int rate;
    double period;
  };
  // Zero and negative rates fall back to 30. The periods are exact doubles of float results: 1000
  // / 60 rounded to a float is 16.666666030883789, so computing in double would fail the equality.
  const Case cases[] = {
      {0, 30, 33.33333206176758}, {60, 60, 16.666666030883789}, {-4, 30, 33.33333206176758}};
  for (const Case& c : cases) {
    EXPECT_EQ(module->SetParameterInt(1002, c.value), 0);
    EXPECT_EQ(module->m_targetFrameRate.load(), c.rate) << c.value;
    EXPECT_EQ(module->m_framePeriod.load(), c.period) << c.value;
  }
  bool on = true;
  // Pacing is off until asked for. Id 1001 is answered only by the bool calls; the integer read of
  // the same id gives 1.
  EXPECT_EQ(module->GetParameterBool(1001, &on), 0);
  EXPECT_FALSE(on);
  EXPECT_EQ(module->SetParameterBool(1001, true), 0);
  EXPECT_EQ(module->GetParameterBool(1001, &on), 0);
  EXPECT_TRUE(on);
  // A bool read that is not handled answers -1, while a bool write that is not handled answers 1.
  EXPECT_EQ(module->GetParameterBool(226, &on), -1);
  EXPECT_EQ(module->SetParameterBool(230, true), 1);
}

TEST_F(SeeThrough, RuntimeSettingsGoToTheDeviceAndAreLoggedWhenTaken)
{
  EXPECT_EQ(module->SetParameterInt(1, 8), 1);  // the device refuses types above 7
  EXPECT_EQ(device.applicationType, 1u);
  // Taking the lines here keeps the refused write apart from the two accepted ones checked below.
  EXPECT_EQ(countLines(takeLines(), "M_MSCD_set_VRINT"), 0);
  EXPECT_EQ(module->SetParameterInt(1, 7), 0);
  EXPECT_EQ(device.applicationType, 7u);
  EXPECT_EQ(module->SetParameterBool(0, true), 0);
  EXPECT_TRUE(device.initVR);
  const auto lines = takeLines();
  EXPECT_EQ(countLines(lines, "INFO 0 M_MSCD_set_VRINT_TYPE7"), 1);
  EXPECT_EQ(countLines(lines, "INFO 0 M_MSCD_set_VRINT_1"), 1);
}

TEST_F(SeeThrough, APassPublishesTheUndistortedPairWithPosesAndMetadata)
{
  // Starting comes before the callback is added and the metadata is set, so all that the callback
  // records comes from the single pass below.
  startModule();
  module->dataSubject()->addCallback(&CallbackRecord::onFrame);
  device.leftMetadata[8] = 0x34;
  device.leftMetadata[9] = 0x12;
  device.rightMetadata[10] = 30;
  device.rightMetadata[12] = 0xD0;
  device.rightMetadata[13] = 0xF2;
  device.rightMetadata[16] = 1;
  device.leftMetadata[18] = 5;
  device.pendingFrames = 1;
  // The pass runs on the test thread, so the callback has already been called and the frame is
  // current when mainf() returns.
  module->mainf();
  EXPECT_FALSE(module->m_skip);

  const std::vector<FrameHandle> seen = CallbackRecord::take();
  // This has to be fatal, because the next line reads the first entry.
  ASSERT_EQ(seen.size(), 1u);
  const FrameHandle frame = seen[0];
  EXPECT_EQ(frame, current());
  EXPECT_EQ(elementBytes(frame, 0, kImageBytes), device.lastLeft);
  EXPECT_EQ(elementBytes(frame, 1, kImageBytes), device.lastRight);
  std::vector<uint8_t> left, right;
  // The expected pair is computed from the very images the device handed out, so elements 2 and 3
  // are checked byte for byte against an independent path.
  referenceUndistortion(device.lastLeft, device.lastRight, left, right);
  EXPECT_EQ(elementBytes(frame, 2, kOutBytes), left);
  EXPECT_EQ(elementBytes(frame, 3, kOutBytes), right);
  // If both sides were equal, the two comparisons above could not tell a swapped pair from a
  // correct one.
  EXPECT_NE(left, right);
  EXPECT_EQ(elementWord(frame, 4), 1u);
  std::vector<uint8_t> poseA(64), poseB(64);
  std::memcpy(poseA.data(), device.poseA, 64);
  std::memcpy(poseB.data(), device.poseB, 64);
  EXPECT_EQ(elementBytes(frame, 6, 64), poseA);
  EXPECT_EQ(elementBytes(frame, 7, 64), poseB);
  // A, B x 100, C x 1000 / 62160, D, E: left at even, right at odd elements from 8.
  const uint32_t expected[10] = {0x1234, 0, 0, 3000, 0, 1000, 0, 1, 5, 0};
  // Elements come in left and right pairs: k / 2 picks the value and an odd k the right image. So
  // k = 3 is B of the right image in element 11, 30 x 100 = 3000, and k = 8 is E of the left image
  // in element 16, which is 5.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(elementWord(frame, uint16_t(8 + k)), expected[k]) << 8 + k;

  ElementDescriptor d;
  ASSERT_TRUE(FrameBufferPool::Instance()->GetElementDescriptor(frame, 17, &d));
  EXPECT_EQ(d.code, MakeElementCode(kElementScalar, 17));
  EXPECT_EQ(*d.size, 4);
  ASSERT_TRUE(FrameBufferPool::Instance()->GetElementDescriptor(frame, 3, &d));
  EXPECT_EQ(d.code, MakeElementCode(kElementImage8, 3));
  // An undistorted image has 1150 x 750 pixels of four bytes: 862,500 x 4 = 3,450,000.
  EXPECT_EQ(*d.size, 3450000);
}

TEST_F(SeeThrough, NoNewFrameOrNoFreeBufferPublishesNothing)
{
  startModule();
  module->mainf();  // nothing queued
  EXPECT_EQ(current(), -1);
  // The camera was asked once and had nothing, which tells this case from a skipped pass, where it
  // is not asked at all.
  EXPECT_EQ(device.frameCalls.load(), 1);
  int32_t state = -1, refs = -1;
  // The buffer taken for writing must be free again after an empty pass, or a few idle passes
  // would use up the pool.
  ASSERT_TRUE(FrameBufferPool::Instance()->GetBufferState(module->m_writeHandle, &state, &refs));
  EXPECT_EQ(state, kBufferFree);

  // Readers hold all three buffers: the pass is skipped without taking the camera's frame.
  std::vector<FrameHandle> held;
  // Each round publishes a frame and then takes a reader's reference on it, so its buffer cannot
  // be written again and the next round has to use another one.
  for (int k = 0; k < 3; ++k) {
    device.pendingFrames = 1;
    module->mainf();
    held.push_back(module->dataSubject()->acquireCurrentFrame());
  }
  device.pendingFrames = 1;
  const int calls = device.frameCalls.load();
  module->mainf();
  EXPECT_TRUE(module->m_skip);
  EXPECT_EQ(device.frameCalls.load(), calls);
  // The frame still waits at the camera, so a slow reader delays it and does not lose it.
  EXPECT_EQ(device.pendingFrames.load(), 1);
  // A skipped pass uses up no sequence number: the count stands at 3 here and the next published
  // frame is 4.
  EXPECT_EQ(elementWord(current(), 4), 3u);
  for (FrameHandle h : held) FrameBufferPool::Instance()->Release(h);
  module->mainf();
  EXPECT_EQ(elementWord(current(), 4), 4u);
}

TEST_F(SeeThrough, PacingHoldsTheNextFrameForAFramePeriod)
{
  startModule();
  ASSERT_EQ(module->SetParameterBool(1001, true), 0);
  // Five frames a second: the second pass comes well within the period, however slow the machine.
  ASSERT_EQ(module->SetParameterInt(1002, 5), 0);
  // At five a second the period is 1000 / 5 = 200 ms. Both frames are ready from the start, so
  // only pacing can hold the second one back.
  device.pendingFrames = 2;
  module->mainf();
  EXPECT_EQ(elementWord(current(), 4), 1u);
  module->mainf();
  EXPECT_TRUE(module->m_skip);
  EXPECT_EQ(elementWord(current(), 4), 1u);
  EXPECT_EQ(device.pendingFrames.load(), 1);
  // 210 ms is just over the period, so the third pass must let the waiting frame through.
  std::this_thread::sleep_for(std::chrono::milliseconds(210));
  module->mainf();
  EXPECT_EQ(elementWord(current(), 4), 2u);
}

TEST_F(SeeThrough, LifecycleFlagsAndTheStreamFollowTheSteps)
{
  EXPECT_EQ(module->lifecycleFlags(), Observer::kFlagConstructed);
  startModule();
  const uint32_t started = Observer::kFlagConstructed | Observer::kFlagOutputRegistered |
                           Observer::kFlagInitialised | Observer::kFlagStarted;
  EXPECT_EQ(module->lifecycleFlags(), started);
  // The subject carries a copy of the flags, which has to follow the module's own at every step.
  EXPECT_EQ(module->outputSubject()->m_lifecycleFlags.load(), started);
  EXPECT_EQ(device.opens.load(), 1);
  EXPECT_EQ(device.starts.load(), 1);
  const auto lines = takeLines();
  for (const char* text : {"M_MSCD_init_S", "M_MSCD_init_E", "M_MSCD_StViPr_S", "M_MSCD_StViPr_E"})
    EXPECT_EQ(countLines(lines, text), 1) << text;
  // No camera control on this machine: logged, and the module goes on.
  EXPECT_EQ(countLines(lines, "ERROR 40002 M_MSCD_qualityhdl_40002 (at SeeThroughModule::start:291)"), 1);

  module->threadEnd();
  // Ending the thread stops the stream but leaves the undistortion library on, as the width of
  // 1150 below shows; only release() turns it off.
  EXPECT_EQ(device.stops.load(), 1);
  EXPECT_TRUE(module->lifecycleFlags() & Observer::kFlagThreadEnded);
  int width = 0, height = 0;
  UndistortCore_GetRGBFrameSize(&width, &height);
  EXPECT_EQ(width, 1150);
  module->release();
  EXPECT_TRUE(module->lifecycleFlags() & Observer::kFlagReleased);
  // Clearing the width first makes the check hold whether the library writes zero or nothing once
  // it is off; the old 1150 would hide the difference.
  width = 0;
  UndistortCore_GetRGBFrameSize(&width, &height);
  EXPECT_EQ(width, 0) << "release turns the library off";
}

TEST_F(SeeThrough, ACameraThatDoesNotOpenLeavesTheModuleUnstarted)
{
  device.openResult = false;
  EXPECT_EQ(module->initial(), -1);
  EXPECT_FALSE(module->lifecycleFlags() & Observer::kFlagInitialised);
  int width = 0, height = 0;
  UndistortCore_GetRGBFrameSize(&width, &height);
  EXPECT_EQ(width, 0) << "no library context stays behind for a module that never starts";
  // Starting after a failed initial() is refused before the stream is touched, so the device
  // counts no start.
  EXPECT_EQ(module->start(), -1);
  EXPECT_EQ(device.starts.load(), 0);
}

TEST_F(SeeThrough, WithoutAStreamStartFailsAndThePassesFindNoFrames)
{
  device.streamResult = false;
  // The camera itself opens, so the failure belongs to start() alone.
  ASSERT_EQ(module->initial(), 0);
  EXPECT_EQ(module->start(), -1);
  EXPECT_EQ(countLines(takeLines(), "ERROR 40002 M_MSCD_AcViStSrv_40002 (at SeeThroughModule::start:283)"),
            1);
  EXPECT_FALSE(module->lifecycleFlags() & Observer::kFlagStarted);
  // A frame is waiting, so the empty result below comes from the stream that is not running and
  // not from a lack of frames.
  device.pendingFrames = 1;
  module->mainf();
  EXPECT_EQ(current(), -1);
  module->threadEnd();
  EXPECT_EQ(device.stops.load(), 0) << "a stream that never started is not stopped";
}

TEST_F(SeeThrough, WithoutAnyDirect3DDriverFramesStillFlow)
{
  // All three driver types are turned off, so that falling back from one to the next cannot find a
  // device either.
  for (D3D_DRIVER_TYPE t : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP, D3D_DRIVER_TYPE_REFERENCE})
    quord3d11::SetDriverAvailable(t, false);
  ASSERT_EQ(module->initial(), 0);
  const int started = module->start();
  for (D3D_DRIVER_TYPE t : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP, D3D_DRIVER_TYPE_REFERENCE})
    quord3d11::SetDriverAvailable(t, true);
  // start() reports the failure although the stream is running, so the pass below still publishes
  // its frame.
  EXPECT_EQ(started, -1);
  EXPECT_EQ(countLines(takeLines(), "ERROR 40002 M_MSCD_D3D11 (at SeeThroughModule::start:301)"), 1);
  device.pendingFrames = 1;
  module->mainf();
  EXPECT_EQ(elementWord(current(), 4), 1u);
}

TEST_F(SeeThrough, ArrayParametersReachTheDeviceAndTheLibrary)
{
  startModule();
  float offsets[6] = {};
  // The call takes the address of a pointer and fills the block that pointer leads to, so the
  // pointer has to be aimed at a block before each call.
  float* destination = offsets;
  EXPECT_EQ(module->GetParameterFloatArray(9, &destination), 0);
  EXPECT_EQ(std::vector<float>(offsets, offsets + 6), std::vector<float>(device.offsets, device.offsets + 6));
  float area[12] = {};
  destination = area;
  EXPECT_EQ(module->GetParameterFloatArray(10, &destination), 0);
  EXPECT_EQ(area[2], 2.0f);

  // The map has 16 bytes for each pixel. The reference is read straight from the library, so the
  // test proves that the module passes the table on unchanged.
  std::vector<uint8_t> table(size_t(kWidth) * kHeight * 16), expected(table.size());
  void* tableDestination = table.data();
  EXPECT_EQ(module->GetParameterFloatArray(215, &tableDestination), 0);
  ASSERT_EQ(UndistortCore_GetUndistortedMapLeft(expected.data()), 0);
  EXPECT_EQ(table, expected);
  tableDestination = table.data();
  EXPECT_EQ(module->GetParameterFloatArray(216, &tableDestination), 0);
  ASSERT_EQ(UndistortCore_GetUndistortedMapRight(expected.data()), 0);
  EXPECT_EQ(table, expected);
  tableDestination = nullptr;
  EXPECT_EQ(module->GetParameterFloatArray(215, &tableDestination), -3);  // the library's answer

  double centre[4] = {};
  void* centreDestination = centre;
  EXPECT_EQ(module->GetParameterFloatArray(217, &centreDestination), 0);
  // The centre is half the image size: 1150 / 2 = 575 and 750 / 2 = 375.
  EXPECT_EQ(centre[0], 575.0);
  EXPECT_EQ(centre[1], 375.0);
  EXPECT_EQ(centre[3], 375.0);

  float untouched[4] = {9, 9, 9, 9};
  destination = untouched;
  // An unknown array id answers 0 and writes nothing, so a caller cannot tell from the result that
  // its block was left alone. The pointer and double array calls below answer 1013.
  EXPECT_EQ(module->GetParameterFloatArray(300, &destination), 0);
  EXPECT_EQ(untouched[0], 9.0f);
  void* pointer = nullptr;
  EXPECT_EQ(module->GetParameterNativePtr(300, &pointer), 1013);
  EXPECT_EQ(module->SetParameterNativePtr(300, &pointer), 1013);
  EXPECT_EQ(module->SetParameterDoubleArray(300, centre), 1013);
}

TEST_F(SeeThrough, HostPointersGoToTheCameraDeviceAndTheViewComesBack)
{
  startModule();
  // Only the addresses of these two variables matter: they stand for host objects and are
  // compared, not used.
  int hostDevice = 0, view = 0;
  device.viewToHandOut = &view;
  EXPECT_EQ(module->SetParameterNativePtr(11, &hostDevice), 0);
  device.pendingFrames = 1;
  module->mainf();
  EXPECT_EQ(device.lastDeviceArgument, &hostDevice);
  void* slot = nullptr;
  EXPECT_EQ(module->GetParameterNativePtr(12, &slot), 0);
  EXPECT_EQ(slot, &view);
  EXPECT_EQ(module->GetParameterNativePtr(11, &slot), 0);
  EXPECT_EQ(slot, &hostDevice);
}

TEST_F(SeeThrough, CommandsAreReadFromTheCommandModule)
{
  ExternalCommandModule commands;
  module->link(&commands.commandSubject());
  // -1 means that no command has arrived yet, which keeps it apart from command 0.
  EXPECT_EQ(module->commandId(), -1);
  EXPECT_EQ(commands.commandSubject().SetCommandInt(3, 42), 0);
  EXPECT_EQ(module->commandId(), 3);
  EXPECT_EQ(module->commandValue(), 42);
  // Command 0 resets the camera's quality controls: without a connected camera nothing else happens.
  EXPECT_EQ(commands.commandSubject().SetCommandBool(0, true), 0);
  EXPECT_EQ(module->commandId(), 0);
  // A bool command is read through the same call as an integer one, with true given as 1.
  EXPECT_EQ(module->commandValue(), 1);
  // The command module is local and dies before the fixture's module, so the link has to be cut
  // here.
  module->unlink(&commands.commandSubject());
}

}  // namespace
