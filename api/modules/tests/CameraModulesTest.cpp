// The camera device module and the undistortion module linked behind it, driven step by step from the
// test thread, and on their own threads against a render thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ModuleTestSupport.h"
#include "SeeThroughModule.h"
#include "SteamCameraDevice.h"
#include "UndistortionModule.h"
#include "quorkx/ExternalCommandModule.h"
#include "quorkx/OnFlyHook.h"

using namespace moduletest;

namespace {

// Runs a camera device module on a fake device, with an undistortion module linked to its output
// subject, and checks what they publish, log and return. A frame goes from the fake device through
// the camera's mainf into a pooled buffer and becomes the undistortion module's pending frame;
// process writes the result into another buffer, which renderEvent copies into host textures. Both
// modules are rebuilt for each case, but the frame pool, the count of published frames and the
// undistortion library's maps are shared by the process. Calibration goes in before the initial
// step, and a module is unlinked before the subject it listens to goes away.
class CameraModules : public ModuleTest {
protected:
  void SetUp() override
  {
    ModuleTest::SetUp();
    camera = std::make_unique<SteamCameraDevice>(&device);
    camera->m_log = makeLog("DEVICE_QUOR_HMD_DUALCAM_T");
    undistortion = std::make_unique<UndistortionModule>(kWidth, kHeight);
    undistortion->m_log = makeLog("ENGINE_UNDISTORTION_T");
    // Pushed before any case can call initial, which is where the library's tables become
    // available.
    pushUndistortionCalibration(*undistortion);
  }
  void TearDown() override
  {
    // Runs after every case, including those that never linked the two, so unlinking a subject
    // that is not linked has to be harmless. It comes first because it needs both objects alive.
    if (undistortion && camera) undistortion->unlink(camera->outputSubject());
    undistortion.reset();
    camera.reset();
    ModuleTest::TearDown();
  }
  // An ASSERT in a helper returns from the helper only, so the calling test carries on after a
  // failure here. Linking comes last, so no frame can reach the undistortion module before it has
  // started.
  void startBoth()
  {
    ASSERT_EQ(camera->initial(), 0);
    ASSERT_EQ(camera->start(), 0);
    ASSERT_EQ(undistortion->initial(), 0);
    ASSERT_EQ(undistortion->start(), 0);
    undistortion->link(camera->outputSubject());
  }
  // One camera frame through both modules.
  void frame()
  {
    // One pending frame gives mainf exactly one to publish. Delivery happens inside mainf on the
    // same thread, so process finds the frame waiting without any sleep or poll.
    device.pendingFrames = 1;
    camera->mainf();
    undistortion->process();
  }
  // The handle is borrowed: reading it adds no reference, and it is negative while nothing has
  // been published. Use acquireCurrentFrame to keep a frame beyond the next publish.
  FrameHandle cameraFrame() { return camera->dataSubject()->currentFrame(); }
  FrameHandle undistortedFrame() { return undistortion->dataSubject()->currentFrame(); }

  // Declared before the modules because the camera keeps using its address; members are destroyed
  // in reverse order, so the device goes last.
  FakeCameraDevice device;
  std::unique_ptr<SteamCameraDevice> camera;
  std::unique_ptr<UndistortionModule> undistortion;
};

TEST_F(CameraModules, CameraDeviceParameters)
{
  struct Case {
    int id;
    int result;
    int value;
  };
  // The value starts at -7, so the last two rows also prove that a refused read leaves the
  // caller's variable untouched.
  const Case cases[] = {{2, 0, 612}, {3, 0, 460}, {4, 0, 4}, {5, 1003, -7}, {6, 1, -7}};
  for (const Case& c : cases) {
    int value = -7;
    EXPECT_EQ(camera->GetParameterInt(c.id, &value), c.result) << c.id;
    EXPECT_EQ(value, c.value) << c.id;
  }
  EXPECT_EQ(camera->SetParameterInt(5, 1), 1003);
  EXPECT_EQ(camera->SetParameterInt(1, 8), 1);
  // Taking the lines also empties the log, so each count covers only what was written since the
  // previous take. The refused value 8 must log nothing, while 7 logs one line.
  EXPECT_EQ(countLines(takeLines(), "M_MSCD_set_VRINT"), 0);
  EXPECT_EQ(camera->SetParameterInt(1, 7), 0);
  EXPECT_EQ(countLines(takeLines(), "INFO 0 M_MSCD_set_VRINT_TYPE7"), 1);
  EXPECT_EQ(camera->SetParameterInt(1002, 0), 0);
  // A rate of 0 ends up as 30 frames a second: 1000 / 30 rounded to single precision is
  // 33.33333206176758, which is why an exact comparison holds.
  EXPECT_EQ(camera->m_framePeriod.load(), 33.33333206176758);
  EXPECT_EQ(camera->SetParameterBool(0, true), 0);
  EXPECT_TRUE(device.initVR);
  EXPECT_EQ(countLines(takeLines(), "INFO 0 M_MSCD_set_VRINT_1"), 1);
  EXPECT_EQ(camera->SetParameterBool(226, true), 1) << "the display flags are the see-through module's";
  // Starts as true so that reading false proves the call wrote it.
  bool pacing = true;
  EXPECT_EQ(camera->GetParameterBool(1001, &pacing), 0);
  EXPECT_FALSE(pacing);
  EXPECT_EQ(camera->GetParameterBool(0, &pacing), -1);

  float offsets[6] = {};
  float* destination = offsets;
  // The pointer is passed by address, yet the values land in the caller's array, as the check of
  // offsets[3] shows.
  EXPECT_EQ(camera->GetParameterFloatArray(6, &destination), 0);
  EXPECT_EQ(offsets[3], 0.0325f);
  EXPECT_EQ(camera->GetParameterFloatArray(8, &destination), 1);
  void* pointer = nullptr;
  EXPECT_EQ(camera->GetParameterNativePtr(10, &pointer), 1013);
  EXPECT_EQ(camera->SetParameterNativePtr(8, &device), 0);
  EXPECT_EQ(camera->GetParameterNativePtr(8, &pointer), 0);
  EXPECT_EQ(pointer, &device);
  EXPECT_EQ(camera->SetParameterDouble(0, 1.0), -1);
}

TEST_F(CameraModules, CameraDeviceReadsCommandsFromTheCommandModule)
{
  ExternalCommandModule commands;
  camera->link(&commands.commandSubject());
  // Linking alone delivers no command: the id stays -1 until one is set. After that the camera has
  // it as soon as SetCommandInt returns.
  EXPECT_EQ(camera->commandId(), -1);
  EXPECT_EQ(commands.commandSubject().SetCommandInt(5, 17), 0);
  EXPECT_EQ(camera->commandId(), 5);
  EXPECT_EQ(camera->commandValue(), 17);
  // Command 0 resets the camera's quality controls: without a connected camera nothing else happens.
  EXPECT_EQ(commands.commandSubject().SetCommandInt(0, 0), 0);
  EXPECT_EQ(camera->commandId(), 0);
  // The command module is local to this test while the camera lives until TearDown, so the link
  // must be cut before the scope ends.
  camera->unlink(&commands.commandSubject());
}

TEST_F(CameraModules, CameraDevicePublishesTheDistortedFrame)
{
  ASSERT_EQ(camera->initial(), 0);
  ASSERT_EQ(camera->start(), 0);
  // The left and right values differ, so swapped sides would show in elements 14 and 15.
  device.leftMetadata[18] = 7;
  device.rightMetadata[18] = 9;
  device.rightMetadata[8] = 1;
  device.pendingFrames = 1;
  camera->mainf();
  const FrameHandle f = cameraFrame();
  ASSERT_GE(f, 0);
  EXPECT_EQ(elementBytes(f, 0, kImageBytes), device.lastLeft);
  EXPECT_EQ(elementBytes(f, 1, kImageBytes), device.lastRight);
  // Element 2 numbers the frames from 1, which lets later checks tell a new frame from one that
  // stayed in place.
  EXPECT_EQ(elementWord(f, 2), 1u);
  std::vector<uint8_t> poseB(64);
  std::memcpy(poseB.data(), device.poseB, 64);
  EXPECT_EQ(elementBytes(f, 5, 64), poseB);
  EXPECT_EQ(elementWord(f, 7), 1u);   // value A of the right image
  EXPECT_EQ(elementWord(f, 14), 7u);  // value E, left
  EXPECT_EQ(elementWord(f, 15), 9u);  // value E, right
  ElementDescriptor d;
  ASSERT_TRUE(FrameBufferPool::Instance()->GetElementDescriptor(f, 15, &d));
  EXPECT_EQ(d.code, MakeElementCode(kElementScalar, 15));
  EXPECT_EQ(camera->outputSubject()->m_elementCount, 16) << "the list is registered before the subject";

  // With pacing at 30 frames a second, the next pass within 33 ms publishes nothing.
  ASSERT_EQ(camera->SetParameterBool(1001, true), 0);
  // Sets the last step to now on the same steady clock, in nanoseconds, so the next pass falls
  // inside the 33 ms window however long the checks above took.
  camera->m_lastStepTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  // A frame is waiting, so it is pacing and not an empty device that keeps frame 1 current.
  device.pendingFrames = 1;
  camera->mainf();
  EXPECT_EQ(elementWord(cameraFrame(), 2), 1u);
  EXPECT_TRUE(camera->m_skip);
}

TEST_F(CameraModules, CameraDeviceStartFailuresAndTheStream)
{
  // Only the stream fails here: opening still works, so initial succeeds and start is what reports
  // the error.
  device.streamResult = false;
  ASSERT_EQ(camera->initial(), 0);
  EXPECT_EQ(camera->start(), -1);
  // The expected text includes the function name and the number after it, so a change to that part
  // of the log line has to be made here too.
  EXPECT_EQ(countLines(takeLines(), "ERROR 40002 M_MSCD_AcViStSrv_40002 (at SteamCameraDevice::start:173)"),
            1);
  camera->threadEnd();
  // No stream was running, so ending the thread must not stop one. After the successful start
  // below, the same call stops it exactly once.
  EXPECT_EQ(device.stops.load(), 0);

  device.streamResult = true;
  // Start can be retried without another initial. It returns 0 even though it logs one error, so
  // that error does not make the start fail.
  EXPECT_EQ(camera->start(), 0);
  EXPECT_EQ(countLines(takeLines(), "ERROR 40002 M_MSCD_qualityhdl_40002 (at SteamCameraDevice::start:185)"),
            1);
  camera->threadEnd();
  EXPECT_EQ(device.stops.load(), 1);
  camera->release();
  EXPECT_TRUE(camera->lifecycleFlags() & Observer::kFlagReleased);

  device.openResult = false;
  SteamCameraDevice closed(&device);
  // When the device does not open, initial fails, and a start tried after it is refused as well.
  EXPECT_EQ(closed.initial(), -1);
  EXPECT_EQ(closed.start(), -1);
}

TEST_F(CameraModules, CameraDeviceHandsFramesToTheOnTheFlySink)
{
  ASSERT_EQ(camera->initial(), 0);
  ASSERT_EQ(camera->start(), 0);
  OnFlyDataInputSubject hook(kWidth, kHeight, 640 * 480);
  {
    // The pointer is guarded by this mutex. The braces end the lock before mainf runs on this same
    // thread, since locking a std::mutex twice from one thread is undefined.
    std::lock_guard<std::mutex> lock(camera->m_hookMutex);
    camera->m_hook = &hook;
  }
  device.pendingFrames = 1;
  camera->mainf();
  EXPECT_TRUE(hook.pending());
  EXPECT_EQ(hook.frameSequence(), 1u);
  EXPECT_EQ(hook.leftImage()[0], device.lastLeft[0]);
  // Byte 5 of the packed three-channel image is pixel 1, channel 2 (1 * 3 + 2); in the
  // four-channel source that channel is byte 1 * 4 + 2 = 6.
  EXPECT_EQ(hook.rightImage()[5], device.lastRight[6]);  // three channels kept of four
  std::lock_guard<std::mutex> lock(camera->m_hookMutex);
  // The hook is a local and dies before the camera does, so the camera must not keep its address.
  camera->m_hook = nullptr;
}

TEST_F(CameraModules, UndistortionParameters)
{
  struct Case {
    int id;
    int result;
    int value;
  };
  const Case cases[] = {{0, 0, 1150}, {1, 0, 750}, {2, 0, 4}, {19, 0, 4504320}, {5, 1, -7}, {23, 1, -7}};
  for (const Case& c : cases) {
    int value = -7;
    EXPECT_EQ(undistortion->GetParameterInt(c.id, &value), c.result) << c.id;
    EXPECT_EQ(value, c.value) << c.id;
  }
  // An id can be writable without being readable: 5 is accepted here although reading it above
  // returned 1.
  EXPECT_EQ(undistortion->SetParameterInt(5, 2), 0);
  EXPECT_EQ(undistortion->SetParameterInt(6, 2), 1013);
  // Zero and negative rates are accepted but replaced by 30, so the stored rate stays usable as a
  // divisor.
  for (int rate : {0, -3}) {
    EXPECT_EQ(undistortion->SetParameterInt(1002, rate), 0);
    EXPECT_EQ(undistortion->m_targetFrameRate.load(), 30) << rate;
  }
  bool on = true;
  EXPECT_EQ(undistortion->GetParameterBool(1001, &on), 0);
  EXPECT_FALSE(on);
  EXPECT_EQ(undistortion->GetParameterBool(1, &on), -1);
  EXPECT_EQ(undistortion->SetParameterBool(1, true), 1);
  const double values[16] = {};
  EXPECT_EQ(undistortion->SetParameterDoubleArray(11, values), 1013);
  void* pointer = nullptr;
  EXPECT_EQ(undistortion->GetParameterNativePtr(25, &pointer), 1013);
  EXPECT_EQ(undistortion->SetParameterNativePtr(25, pointer), 1013);
  EXPECT_EQ(undistortion->SetParameterFloat(0, 1.0f), -1);

  // The centre needs the library's tables: before the initial step nothing is written.
  double centre[4] = {-1, -1, -1, -1};
  // An untyped destination, because the id decides what is written: 22 writes four doubles despite
  // the method's name, while 21 fills a block of bytes.
  void* destination = centre;
  EXPECT_EQ(undistortion->GetParameterFloatArray(22, &destination), 1013);
  EXPECT_EQ(centre[0], -1.0);
  ASSERT_EQ(undistortion->initial(), 0);
  EXPECT_EQ(undistortion->GetParameterFloatArray(22, &destination), 0);
  // The centre of the 1150 by 750 output, once per camera: 1150 / 2 = 575 and 750 / 2 = 375.
  EXPECT_EQ(std::vector<double>(centre, centre + 4), (std::vector<double>{575.0, 375.0, 575.0, 375.0}));
  // The call is given no buffer size, so the vector must hold the full 4504320 bytes, the number
  // that parameter 19 returns above.
  std::vector<uint8_t> table(4504320), expected(4504320);
  destination = table.data();
  EXPECT_EQ(undistortion->GetParameterFloatArray(21, &destination), 0);
  ASSERT_EQ(UndistortCore_GetUndistortedMapRight(expected.data()), 0);
  EXPECT_EQ(table, expected);
  // A null destination is refused with an error code instead of being written through.
  destination = nullptr;
  EXPECT_EQ(undistortion->GetParameterFloatArray(20, &destination), 1013);
  EXPECT_EQ(undistortion->GetParameterFloatArray(30, &destination), 1013);
}

TEST_F(CameraModules, UndistortionOfACameraFrame)
{
  startBoth();
  undistortion->dataSubject()->addCallback(&CallbackRecord::onFrame);
  // Set before the frame is taken; it arrives as element 13, checked on the undistorted frame at
  // the end.
  device.rightMetadata[16] = 1;
  frame();
  const FrameHandle out = undistortedFrame();
  ASSERT_GE(out, 0);
  // Exactly one callback, carrying the handle that is now current, so one input gives one
  // published output.
  EXPECT_EQ(CallbackRecord::take(), std::vector<FrameHandle>{out});
  std::vector<uint8_t> left, right;
  referenceUndistortion(device.lastLeft, device.lastRight, left, right);
  EXPECT_EQ(elementBytes(out, 0, kOutBytes), left);
  EXPECT_EQ(elementBytes(out, 1, kOutBytes), right);
  // Every other element is the camera frame's, unchanged.
  const FrameHandle in = cameraFrame();
  // Bytes to compare per element. The first two are 0 because the images were checked above and do
  // differ; elements 4 and 5 take 64 bytes and the rest one 4-byte word.
  const size_t bytes[16] = {0, 0, 4, 4, 64, 64, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  for (uint16_t i = 2; i < 16; ++i)
    EXPECT_EQ(elementBytes(out, i, bytes[i]), elementBytes(in, i, bytes[i])) << i;
  EXPECT_EQ(elementWord(out, 13), 1u);
  // The input frame was let go of: only the camera's subject holds it.
  int32_t state = -1, refs = -1;
  ASSERT_TRUE(FrameBufferPool::Instance()->GetBufferState(in, &state, &refs));
  EXPECT_EQ(refs, 1);
  EXPECT_EQ(undistortion->lifecycleFlags() & Observer::kFlagAlive, 0u);
}

TEST_F(CameraModules, FramesOfAnotherSourceAreNotUndistorted)
{
  SeeThroughModule other(&device);
  pushSeeThroughCalibration(other);
  ASSERT_EQ(other.initial(), 0);
  ASSERT_EQ(other.start(), 0);
  ASSERT_EQ(undistortion->initial(), 0);
  ASSERT_EQ(undistortion->start(), 0);
  undistortion->link(other.outputSubject());
  device.pendingFrames = 1;
  other.mainf();
  // Shows that the other module really published, so the missing output below is the undistortion
  // module's choice.
  ASSERT_GE(other.dataSubject()->currentFrame(), 0);
  // The frame is turned down on receipt, so process has nothing to work on and publishes nothing.
  EXPECT_EQ(undistortion->pendingFrame(), -1);
  undistortion->process();
  EXPECT_EQ(undistortedFrame(), -1);
  // This source is a local of the test, and TearDown only unlinks the camera's subject.
  undistortion->unlink(other.outputSubject());
}

TEST_F(CameraModules, WithoutAFreeOutputBufferTheInputIsStillReleased)
{
  startBoth();
  std::vector<FrameHandle> held;
  for (int k = 0; k < 3; ++k) {
    frame();
    // Each acquire adds a reference that keeps an output buffer from being reused. After three
    // rounds none is free for the fourth frame.
    held.push_back(undistortion->dataSubject()->acquireCurrentFrame());
  }
  device.pendingFrames = 1;
  camera->mainf();
  const FrameHandle in = cameraFrame();
  undistortion->process();
  // The output carries the input's frame number, so a 3 here means the third frame is still the
  // current one.
  EXPECT_EQ(elementWord(undistortedFrame(), 2), 3u) << "the fourth frame is dropped";
  int32_t state = -1, refs = -1;
  ASSERT_TRUE(FrameBufferPool::Instance()->GetBufferState(in, &state, &refs));
  // One reference is the camera subject's own. Were the input kept when no output is free, each
  // dropped frame would use up another camera buffer.
  EXPECT_EQ(refs, 1);
  // The pool outlives this case, so buffers not returned here would be missing in the ones that
  // follow.
  for (FrameHandle h : held) FrameBufferPool::Instance()->Release(h);
}

TEST_F(CameraModules, ARotationAppliesFromTheFrameAfterTheNext)
{
  startBoth();
  std::vector<uint8_t> oldLeft, oldRight;
  frame();
  OnFlyDataOutputSubject rotations;
  rotations.Attach(undistortion.get());
  // A small turn about the vertical axis.
  const double c = 0.9950041652780258, s = 0.09983341664682815;
  const double turn[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_EQ(rotations.PushRotations(turn, identity), 1);
  EXPECT_TRUE(undistortion->rotationPending());

  // The next frame is still undistorted with the old maps.
  device.pendingFrames = 1;
  camera->mainf();
  const std::vector<uint8_t> left = elementBytes(cameraFrame(), 0, kImageBytes);
  const std::vector<uint8_t> right = elementBytes(cameraFrame(), 1, kImageBytes);
  // Must come before process: the reference uses the library's current maps, and process replaces
  // them once it has undistorted this frame. Computed afterwards, it would show the turned image.
  referenceUndistortion(left, right, oldLeft, oldRight);
  undistortion->process();
  // The same process call that still used the old maps takes up the rotation at its end, so the
  // next frame is the first to see it.
  EXPECT_FALSE(undistortion->rotationPending());
  EXPECT_EQ(elementBytes(undistortedFrame(), 0, kOutBytes), oldLeft);
  EXPECT_EQ(countLines(takeLines(), "INFO 0 [OnFly] UpdateUndistortedMatrix"), 1);

  // The one after uses the turned left map; the right camera kept its rotation.
  std::vector<uint8_t> newLeft, newRight;
  frame();
  referenceUndistortion(device.lastLeft, device.lastRight, newLeft, newRight);
  EXPECT_EQ(elementBytes(undistortedFrame(), 0, kOutBytes), newLeft);
  std::vector<uint8_t> unturnedLeft, unturnedRight;
  // Sets the library's maps back directly, past the module, to see how the same images look
  // without the turn. The left must then differ and the right must match, which shows that each
  // camera has its own rotation.
  UndistortCore_UpdateUndistortedMatrix(identity, identity);
  referenceUndistortion(device.lastLeft, device.lastRight, unturnedLeft, unturnedRight);
  EXPECT_NE(newLeft, unturnedLeft);
  EXPECT_EQ(newRight, unturnedRight);
  // The rotation subject is a local and the module outlives it, so it is detached before the scope
  // ends.
  rotations.Detach(undistortion.get());
}

TEST_F(CameraModules, RenderEventCopiesThePublishedFrameIntoTheHostTextures)
{
  D3DDevice host;
  ID3D11Texture2D* left = host.texture();
  ID3D11Texture2D* right = host.texture();
  // One row short of the 750 that a whole image needs.
  ID3D11Texture2D* small = host.texture(1150, 749);
  startBoth();
  undistortion->renderEvent(0);  // no device, no textures, no frame: nothing to do
  undistortion->m_graphicsDevice.store(host.device);
  ASSERT_EQ(undistortion->SetParameterNativePtr(23, left), 0);
  ASSERT_EQ(undistortion->SetParameterNativePtr(24, right), 0);
  // Device and textures are set now, but without a published frame the event must return without
  // copying.
  undistortion->renderEvent(0);  // no frame published yet
  frame();
  undistortion->renderEvent(0);
  EXPECT_EQ(host.read(left), elementBytes(undistortedFrame(), 0, kOutBytes));
  EXPECT_EQ(host.read(right), elementBytes(undistortedFrame(), 1, kOutBytes));

  // A host texture that cannot take the whole image is not written.
  ASSERT_EQ(undistortion->SetParameterNativePtr(24, small), 0);
  frame();
  undistortion->renderEvent(0);
  // Each side is judged on its own: the left texture still gets the new frame although the right
  // one is too small.
  EXPECT_EQ(host.read(left), elementBytes(undistortedFrame(), 0, kOutBytes));
  // Still all zero, so not even the 749 rows that would fit were copied.
  EXPECT_EQ(host.read(small), std::vector<uint8_t>(1150 * 749 * 4, 0));
  void* back = nullptr;
  EXPECT_EQ(undistortion->GetParameterNativePtr(24, &back), 0);
  // The unsuitable texture stays stored and is returned as set; its size matters only when
  // copying.
  EXPECT_EQ(back, small);
  left->Release();
  right->Release();
  small->Release();
}

TEST_F(CameraModules, TheRenderThreadSeesOnlyWholePublishedFrames)
{
  D3DDevice host;
  ID3D11Texture2D* left = host.texture();
  ID3D11Texture2D* right = host.texture();
  // Each source image is one flat grey, so pixels of two frames mixed in a texture show up as
  // different values.
  device.flatFrames = true;
  startBoth();
  undistortion->m_graphicsDevice.store(host.device);
  undistortion->SetParameterNativePtr(23, left);
  undistortion->SetParameterNativePtr(24, right);

  std::thread cameraThread, undistortionThread;
  device.pendingFrames = 60;
  camera->startThread(cameraThread);
  undistortion->startThread(undistortionThread);
  int torn = 0, checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs until the device has handed out its 60 frames and at least 5 images were checked. The
  // deadline keeps a stalled thread from hanging the test, and the break below limits the work to
  // about 200 checks.
  while ((device.pendingFrames.load() > 0 || checked < 5) && std::chrono::steady_clock::now() < deadline) {
    undistortion->renderEvent(0);
    const std::vector<uint8_t> l = host.read(left), r = host.read(right);
    // The reference grey is taken once per round and used for both textures, so a left and a right
    // image from different frames count as torn too.
    int grey = -1;
    for (const std::vector<uint8_t>* image : {&l, &r})
      for (size_t i = 0; i < image->size(); i += 4) {
        // Pixels that blend with the border outside the fisheye image are not of one frame alone.
        if ((*image)[i + 3] != 255) continue;
        const int g = (*image)[i];
        if (grey < 0) grey = g;
        // A difference of 1 is allowed for rounding when pixels are interpolated.
        if (std::abs(g - grey) > 1) ++torn;
      }
    // A texture not yet written has no opaque pixel, so grey stays -1 and the round does not
    // count.
    if (grey > 0) ++checked;
    if (checked > 200) break;
  }
  for (Observer* m : {static_cast<Observer*>(camera.get()), static_cast<Observer*>(undistortion.get())}) {
    // The flag is cleared before the wake-up: a thread woken first could still see it set, go back
    // to waiting and never be joined.
    m->m_running.store(false);
    m->notifyDataReady();
  }
  cameraThread.join();
  undistortionThread.join();
  EXPECT_EQ(torn, 0);
  // Without this, a run in which no image ever arrived would pass with zero torn pixels.
  EXPECT_GT(checked, 0);
  left->Release();
  right->Release();
}

// Published frames count process-wide; the 501st since the last line sets the alive flag, mirrored into
// the output subject, logs "undistortion alive" and starts the count again. What is counted is the
// publishing, not the images: with the library left uninitialised the frames pass unundistorted, which keeps
// a thousand of them quick. The counter may hold frames of earlier cases, so the test first runs up to a
// line, then counts exactly.
TEST_F(CameraModules, UndistortionIsAliveAfterMoreThanFiveHundredPublishedFrames)
{
  ASSERT_EQ(camera->initial(), 0);
  ASSERT_EQ(camera->start(), 0);
  // Started without the initial step on purpose, which leaves the library without its tables.
  ASSERT_EQ(undistortion->start(), 0);
  undistortion->link(camera->outputSubject());
  device.pendingFrames = 1;
  camera->mainf();
  undistortion->dataSubject()->addCallback(&CallbackRecord::onFrame);
  // Empties the callback record and the log, so publish counts only what its own call causes.
  CallbackRecord::take();
  takeLines();
  // The camera's current frame handed over again, as a new frame of the camera module would be.
  auto publish = [&](int frames) {
    for (int k = 0; k < frames; ++k) {
      // The mainf call above already left a frame pending, so the first round uses that one; later
      // rounds hand the frame over again.
      if (k > 0 || undistortion->pendingFrame() < 0) undistortion->receive(camera->outputSubject());
      undistortion->process();
    }
    // An EXPECT, because an ASSERT would return without a value from a lambda that returns a
    // count.
    EXPECT_EQ(CallbackRecord::take().size(), size_t(frames)) << "every frame is published";
    return countLines(takeLines(), "INFO 0 undistortion alive");
  };

  // The flag belongs to this fresh module, so it is clear even when the process-wide counter is
  // already part of the way.
  EXPECT_EQ(undistortion->lifecycleFlags() & Observer::kFlagAlive, 0u);
  // Counts the publishes that brought no line. From an empty counter, 500 of them pass and the
  // 501st logs; if it did not, the count would reach 501 and the assertion would fail.
  int frames = 0;
  while (publish(1) == 0) ASSERT_LE(++frames, 500);
  EXPECT_TRUE(undistortion->lifecycleFlags() & Observer::kFlagAlive);
  EXPECT_TRUE(undistortion->outputSubject()->m_lifecycleFlags.load() & Observer::kFlagAlive);
  // The counter restarted at the line, so 500 more frames stay silent and the next one logs again.
  EXPECT_EQ(publish(500), 0);
  EXPECT_EQ(publish(1), 1);
  undistortion->dataSubject()->removeCallback(&CallbackRecord::onFrame);
}

TEST_F(CameraModules, CommandsAreStoredAndReleaseTurnsTheLibraryOff)
{
  ExternalCommandModule commands;
  undistortion->link(&commands.commandSubject());
  EXPECT_EQ(commands.commandSubject().SetCommandInt(4, 9), 0);
  EXPECT_EQ(undistortion->commandId(), 4);
  EXPECT_EQ(undistortion->commandValue(), 9);
  // Unlinked before the local command module goes away; the undistortion module is used further
  // on.
  undistortion->unlink(&commands.commandSubject());

  startBoth();
  takeLines();
  // TearDown still unlinks and destroys the module afterwards, so a released module has to allow
  // both.
  undistortion->release();
  const auto lines = takeLines();
  EXPECT_EQ(countLines(lines, "INFO 0 release start"), 1);
  EXPECT_EQ(countLines(lines, "INFO 0 release end"), 1);
  int width = 0, height = 0;
  UndistortCore_GetRGBFrameSize(&width, &height);
  EXPECT_EQ(width, 0);
  EXPECT_TRUE(undistortion->lifecycleFlags() & Observer::kFlagReleased);
}

}  // namespace
