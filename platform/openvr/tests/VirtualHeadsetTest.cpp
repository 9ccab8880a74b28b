/*
 * Drives the virtual headset runtime through the OpenVR calls an application would make and checks
 * its answers against generated recordings. A recording is written from a set of options, an
 * environment variable is pointed at its folder, VR_Init reads it, and the values that come back
 * are compared with the same options and generator functions. The runtime and the environment are
 * state of the whole process, so the variables must be set before VR_Init, and the fixtures shut
 * the runtime down after each test. Refusals are checked by error code and by the text captured
 * from stderr. The path registry tests at the end depend on the environment variable alone or on
 * nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "OpenVRPathRegistry.h"
#include "TestRecording.h"
#include "openvr.h"

using namespace quorvr_test;

namespace {

// Holds what a running runtime depends on. Members are destroyed in reverse order after TearDown,
// so the runtime stops first, then the variables get their old values back, and the folder goes
// last.
class VirtualHeadset : public ::testing::Test {
protected:
  // Runs after a failed ASSERT too, so a test that stops early does not leave a running runtime to
  // the next one. Tests that never got it running, or shut it down themselves, also come through
  // here.
  void TearDown() override { vr::VR_Shutdown(); }

  // Starts the runtime on a recording of options, unpaced unless a rate is given.
  vr::IVRSystem* Start(const RecordingOptions& options, const char* rate = "0")
  {
    // The order of these steps matters: the folder must exist before the recording is written, and
    // both variables must be set before VR_Init reads them.
    m_scratch = std::make_unique<ScratchFolder>("recording");
    m_folder = WriteRecording(m_scratch->Path(), options);
    // Call Start at most once in a test. On a second call the new ScopedEnv would set the variable
    // first, and destroying the old one during the assignment would then put back the value from
    // before the test.
    m_recording = std::make_unique<ScopedEnv>("QUORKX_VR_RECORDING", m_folder.c_str());
    m_rate = std::make_unique<ScopedEnv>("QUORKX_VR_FRAME_RATE", rate);
    // Starts as a failure, so the check for None below passes only if VR_Init really wrote the
    // result.
    vr::EVRInitError error = vr::VRInitError_Init_NotInitialized;
    vr::IVRSystem* system = vr::VR_Init(&error, vr::VRApplication_Scene);
    // An ASSERT cannot be used in a function that returns a value. The pointer may therefore be
    // null, and callers check it with ASSERT_NE before they use it.
    EXPECT_EQ(error, vr::VRInitError_None);
    return system;
  }

  // Fetches an interface by its version string. The cast from void* is unchecked, so T must be the
  // type that belongs to the version, and the error code is dropped: a failure shows only in the
  // returned pointer.
  template <class T>
  T* Interface(const char* version)
  {
    vr::EVRInitError error;
    return static_cast<T*>(vr::VR_GetGenericInterface(version, &error));
  }

  std::unique_ptr<ScratchFolder> m_scratch;
  std::string m_folder;
  // Both are set by Start. A test that brings up the runtime by itself leaves them null and uses
  // local ScopedEnv objects instead.
  std::unique_ptr<ScopedEnv> m_recording, m_rate;
};

// Reads a string property of device 0, the headset. The buffer holds up to 127 characters and the
// terminating null; it starts zeroed, so a call that writes nothing yields an empty string next to
// the failed check.
std::string PropertyOf(vr::IVRSystem* system, vr::ETrackedDeviceProperty prop)
{
  char buffer[128] = {};
  vr::ETrackedPropertyError error;
  system->GetStringTrackedDeviceProperty(0, prop, buffer, sizeof buffer, &error);
  EXPECT_EQ(error, vr::TrackedProp_Success);
  return buffer;
}

}  // namespace

TEST_F(VirtualHeadset, WithoutRecordingNoHeadsetIsConnected)
{
  // Clears a value that the surrounding shell may have set, which would otherwise give this test a
  // headset. The old value returns at the end of the test.
  ScopedEnv unset("QUORKX_VR_RECORDING", nullptr);
  testing::internal::CaptureStderr();
  vr::EVRInitError error = vr::VRInitError_None;
  EXPECT_EQ(vr::VR_Init(&error, vr::VRApplication_Scene), nullptr);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, vr::VRInitError_Init_HmdNotFound);
  EXPECT_NE(message.find("no headset connected"), std::string::npos) << message;
  EXPECT_NE(message.find("QUORKX_VR_RECORDING"), std::string::npos) << message;

  // The failed start must leave the runtime down: the answer is "not initialized" and not
  // "interface not found", although the version string is a valid one.
  EXPECT_EQ(vr::VR_GetGenericInterface(vr::IVRSystem_Version, &error), nullptr);
  EXPECT_EQ(error, vr::VRInitError_Init_NotInitialized);
  OpenVRPathRegistry registry;
  EXPECT_FALSE(registry.LoadFromFile());
  EXPECT_EQ(registry.GetConfigPath(), "");
}

// Each case breaks one thing of an otherwise valid recording; the runtime refuses it with a message that
// names the fault.
struct BrokenRecording {
  // Becomes the suffix of the test's name, so it must be unique within the suite and consist of
  // letters, digits and underscores.
  const char* name;
  // Gets the options the recording was written from as well, because the path of a frame file
  // depends on the frame format.
  std::function<void(const std::string& folder, const RecordingOptions& options)> breakIt;
  // A part of the expected stderr text, found by substring search, so the runtime may print more
  // around it.
  const char* message;
};

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const BrokenRecording& c, std::ostream* os) { *os << c.name; }

// Has no Start, since a start that succeeds is the failure here. The shutdown matters in just that
// case: a wrongly accepted recording would leave the runtime up for the next one.
class BrokenRecordings : public ::testing::TestWithParam<BrokenRecording> {
protected:
  void TearDown() override { vr::VR_Shutdown(); }
};

// Changes the parsed description and writes it back, so the file stays valid JSON and differs only
// in what edit did. A failed parse ends this helper and marks the test as failed, but the test
// itself goes on with the file unchanged.
void EditDescription(const std::string& folder, const std::function<void(Json::Value&)>& edit)
{
  Json::Value d;
  std::string errors;
  Json::CharReaderBuilder b;
  std::istringstream in(ReadFile(folder + "/headset.json"));
  ASSERT_TRUE(Json::parseFromStream(b, in, &d, &errors));
  edit(d);
  WriteFile(folder + "/headset.json", ToJson(d));
}

TEST_P(BrokenRecordings, AreRefusedWithAClearMessage)
{
  const BrokenRecording& c = GetParam();
  RecordingOptions options;
  // The cases count on two frames: frame 1 exists to be damaged, and poses.bin has 2 x 12 floats
  // of 4 bytes, which is 96 bytes.
  options.frameCount = 2;
  ScratchFolder scratch("recording");
  const std::string folder = WriteRecording(scratch.Path(), options);
  // The damage has to be done after the complete recording is written and before VR_Init looks at
  // it.
  c.breakIt(folder, options);
  ScopedEnv env("QUORKX_VR_RECORDING", folder.c_str());
  testing::internal::CaptureStderr();
  vr::EVRInitError error = vr::VRInitError_None;
  EXPECT_EQ(vr::VR_Init(&error, vr::VRApplication_Scene), nullptr);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, vr::VRInitError_Init_HmdNotFound);
  EXPECT_NE(message.find(c.message), std::string::npos) << message;
  // A refused recording must not leave a half-started runtime that still hands out interfaces.
  EXPECT_EQ(vr::VR_GetGenericInterface(vr::IVRTrackedCamera_Version, &error), nullptr);
}

// The byte counts in the messages follow from the default options: a frame has 612 x 920 x 4 =
// 2252160 bytes, and the poses have 96, which the last two cases miss by one byte on either side.
// Changing the default frame size or the frame count of the test means changing these texts too.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenRecordings,
    ::testing::Values(
        BrokenRecording{"no_description",
                        [](auto& f, auto&) { std::filesystem::remove(f + "/headset.json"); }, "cannot read"},
        BrokenRecording{"not_json", [](auto& f, auto&) { WriteFile(f + "/headset.json", "{\"format\": "); },
                        "not valid JSON"},
        BrokenRecording{
            "missing_key",
            [](auto& f, auto&) { EditDescription(f, [](Json::Value& d) { d.removeMember("frame_rate"); }); },
            "\"frame_rate\" is missing"},
        BrokenRecording{
            "wrong_type",
            [](auto& f, auto&) { EditDescription(f, [](Json::Value& d) { d["frame_count"] = "2"; }); },
            "\"frame_count\" must be an integer"},
        BrokenRecording{"odd_height",
                        [](auto& f, auto&) {
                          // The stacked frame holds two camera images one above the other, so 921
                          // rows cannot be split into equal halves.
                          EditDescription(f, [](Json::Value& d) { d["stacked_frame_height"] = 921; });
                        },
                        "\"stacked_frame_height\" must be even"},
        BrokenRecording{
            "serial_escapes_folder",
            [](auto& f, auto&) { EditDescription(f, [](Json::Value& d) { d["serial_number"] = ".."; }); },
            "\"serial_number\" must be one path component"},
        BrokenRecording{"system_name_with_separator",
                        [](auto& f, auto&) {
                          EditDescription(f, [](Json::Value& d) { d["tracking_system_name"] = "a/b"; });
                        },
                        "\"tracking_system_name\" must be one path component"},
        BrokenRecording{
            "short_play_area",
            [](auto& f, auto&) { EditDescription(f, [](Json::Value& d) { d["play_area"].resize(11); }); },
            "\"play_area\" must be an array of 12 numbers"},
        BrokenRecording{"sixteen_properties",
                        [](auto& f, auto&) {
                          // Drops the last of the 17 entries and leaves the others as they were,
                          // so the count is the one thing wrong.
                          EditDescription(f, [](Json::Value& d) {
                            d["video_input_devices"][0]["properties"].resize(16);
                          });
                        },
                        "must hold 17 properties"},
        BrokenRecording{"property_out_of_order",
                        [](auto& f, auto&) {
                          // The count stays right and only the second name changes. The properties
                          // are identified by position, so the message gives the index and the
                          // name expected there.
                          EditDescription(f, [](Json::Value& d) {
                            d["video_input_devices"][0]["properties"][1]["name"] = "Hue";
                          });
                        },
                        "properties[1]: \"name\" must be \"Contrast\""},
        BrokenRecording{"default_out_of_range",
                        [](auto& f, auto&) {
                          // The limits in the file stay as written; the default alone moves out of
                          // them.
                          EditDescription(f, [](Json::Value& d) {
                            d["video_input_devices"][0]["properties"][0]["default"] = 65;
                          });
                        },
                        "\"default\" must lie within"},
        BrokenRecording{"frame_of_wrong_size",
                        [](auto& f, auto& s) { WriteFile(FramePath(f, s, 1), std::string(1000, 'x')); },
                        "frame file frames/000001.rgba has 1000 bytes, 2252160 expected"},
        BrokenRecording{"missing_frame",
                        [](auto& f, auto& s) { std::filesystem::remove(FramePath(f, s, 1)); },
                        "frame file frames/000001.rgba is missing"},
        BrokenRecording{
            "truncated_poses",
            [](auto& f, auto&) { WriteFile(f + "/poses.bin", ReadFile(f + "/poses.bin").substr(0, 95)); },
            "poses.bin has 95 bytes, 96 expected for 2 frames"},
        BrokenRecording{"longer_poses",
                        [](auto& f, auto&) { WriteFile(f + "/poses.bin", ReadFile(f + "/poses.bin") + "x"); },
                        "poses.bin has 97 bytes, 96 expected"}),
    [](const testing::TestParamInfo<BrokenRecording>& info) { return info.param.name; });

TEST_F(VirtualHeadset, PngFrameOfWrongSizeIsRefused)
{
  RecordingOptions options;
  options.frameFormat = "png";
  options.frameCount = 1;
  ScratchFolder scratch("recording");
  const std::string folder = WriteRecording(scratch.Path(), options);
  // Overwrites a good frame with a readable PNG of 10 x 10 pixels where 612 x 920 are described.
  // The refusal comes from VR_Init, so the image size is checked at start and not at the first
  // fetch.
  cv::imwrite(FramePath(folder, options, 0), cv::Mat(10, 10, CV_8UC4, cv::Scalar::all(0)));
  ScopedEnv env("QUORKX_VR_RECORDING", folder.c_str());
  testing::internal::CaptureStderr();
  vr::EVRInitError error;
  EXPECT_EQ(vr::VR_Init(&error, vr::VRApplication_Scene), nullptr);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("is a 10 x 10 PNG"), std::string::npos) << message;
}

TEST_F(VirtualHeadset, AnswersTheHeadsetsStringProperties)
{
  RecordingOptions options;
  // Differs from the default of the options, which shows that the answer comes from this
  // recording.
  options.firmware = "fw 7";
  vr::IVRSystem* system = Start(options);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(PropertyOf(system, vr::Prop_SerialNumber_String), "QX-TEST-0001");
  EXPECT_EQ(PropertyOf(system, vr::Prop_TrackingSystemName_String), "lighthouse");
  EXPECT_EQ(PropertyOf(system, vr::Prop_CameraFirmwareDescription_String), "fw 7");

  // A buffer one byte too short receives nothing and learns the size it needs.
  char small[12];
  // The serial number has 12 characters and needs 13 bytes with its terminating null, so this
  // buffer is one short. The fill makes a partial copy visible.
  std::memset(small, 'z', sizeof small);
  vr::ETrackedPropertyError error;
  EXPECT_EQ(
      system->GetStringTrackedDeviceProperty(0, vr::Prop_SerialNumber_String, small, sizeof small, &error),
      13u);
  EXPECT_EQ(error, vr::TrackedProp_BufferTooSmall);
  EXPECT_EQ(small[0], 'z');
  char exact[13];
  EXPECT_EQ(
      system->GetStringTrackedDeviceProperty(0, vr::Prop_SerialNumber_String, exact, sizeof exact, &error),
      13u);
  EXPECT_EQ(error, vr::TrackedProp_Success);
  EXPECT_STREQ(exact, "QX-TEST-0001");

  // An unknown device and an unknown property both return length 0 but differ in the error code,
  // so callers can tell them apart.
  EXPECT_EQ(
      system->GetStringTrackedDeviceProperty(1, vr::Prop_SerialNumber_String, exact, sizeof exact, &error),
      0u);
  EXPECT_EQ(error, vr::TrackedProp_InvalidDevice);
  EXPECT_EQ(system->GetStringTrackedDeviceProperty(0, vr::ETrackedDeviceProperty(1001), exact, sizeof exact,
                                                   &error),
            0u);
  EXPECT_EQ(error, vr::TrackedProp_UnknownProperty);
}

TEST_F(VirtualHeadset, InterfacesByVersion)
{
  ASSERT_NE(Start(RecordingOptions()), nullptr);
  for (const char* version : {vr::IVRSystem_Version, vr::IVRTrackedCamera_Version, vr::IVRCompositor_Version,
                              vr::IVRChaperone_Version}) {
    // Starts as a failure, so the None expected below must have been written by the call.
    vr::EVRInitError error = vr::VRInitError_Init_NotInitialized;
    EXPECT_NE(vr::VR_GetGenericInterface(version, &error), nullptr) << version;
    EXPECT_EQ(error, vr::VRInitError_None);
    EXPECT_TRUE(vr::VR_IsInterfaceVersionValid(version));
  }
  vr::EVRInitError error;
  // Names of known interfaces with another version number: the whole string has to match, not just
  // the interface part.
  EXPECT_EQ(vr::VR_GetGenericInterface("IVRSystem_016", &error), nullptr);
  EXPECT_EQ(error, vr::VRInitError_Init_InterfaceNotFound);
  EXPECT_FALSE(vr::VR_IsInterfaceVersionValid("IVRCompositor_022"));
  // The application type is checked even while the runtime is up, and the refusal does not stop
  // it: the next VR_Init still returns the running system.
  EXPECT_EQ(vr::VR_Init(&error, vr::EVRApplicationType(8)), nullptr);
  EXPECT_EQ(error, vr::VRInitError_Init_InvalidApplicationType);
  // A second VR_Init while running hands out the same system.
  EXPECT_EQ(vr::VR_Init(&error, vr::VRApplication_Bootstrapper),
            Interface<vr::IVRSystem>(vr::IVRSystem_Version));
}

TEST_F(VirtualHeadset, StreamsEveryFrameInOrderAndLoopsWhenUnpaced)
{
  RecordingOptions options;
  ASSERT_NE(Start(options), nullptr);
  auto* camera = Interface<vr::IVRTrackedCamera>(vr::IVRTrackedCamera_Version);
  ASSERT_NE(camera, nullptr);

  bool has = false;
  EXPECT_EQ(camera->HasCamera(0, &has), vr::VRTrackedCameraError_None);
  EXPECT_TRUE(has);
  uint32_t w = 0, h = 0, bytes = 0;
  ASSERT_EQ(camera->GetCameraFrameSize(0, vr::VRTrackedCameraFrameType_Distorted, &w, &h, &bytes),
            vr::VRTrackedCameraError_None);
  EXPECT_EQ(w, 612u);
  EXPECT_EQ(h, 920u);
  EXPECT_EQ(bytes, 612u * 920u * 4u);
  // The same variables are passed again, and bytes sizes the buffer further down, so the test
  // relies on this refused call leaving it unchanged.
  EXPECT_EQ(camera->GetCameraFrameSize(0, vr::VRTrackedCameraFrameType_Undistorted, &w, &h, &bytes),
            vr::VRTrackedCameraError_NotSupportedForThisDevice);

  vr::TrackedCameraHandle_t handle = vr::INVALID_TRACKED_CAMERA_HANDLE;
  ASSERT_EQ(camera->AcquireVideoStreamingService(0, &handle), vr::VRTrackedCameraError_None);
  ASSERT_NE(handle, vr::INVALID_TRACKED_CAMERA_HANDLE);

  std::vector<uint8_t> buffer(bytes);
  // Runs twice through the recording and one step into a third pass. With 3 frames, n goes from 0
  // to 6 and the frames are 0, 1, 2, 0, 1, 2, 0.
  for (uint32_t n = 0; n < 2 * options.frameCount + 1; ++n) {
    vr::CameraVideoStreamFrameHeader_t header{};
    ASSERT_EQ(camera->GetVideoStreamFrameBuffer(handle, vr::VRTrackedCameraFrameType_Distorted, buffer.data(),
                                                bytes, &header, sizeof header),
              vr::VRTrackedCameraError_None);
    const uint32_t frame = n % options.frameCount;
    // The sequence number starts at 1 and keeps counting across the loop: the first frame comes
    // back as sequence 4, then as 7.
    EXPECT_EQ(header.nFrameSequence, n + 1);
    EXPECT_EQ(header.nWidth, 612u);
    EXPECT_EQ(header.nHeight, 920u);
    EXPECT_EQ(header.nBytesPerPixel, 4u);
    EXPECT_TRUE(header.standingTrackedDevicePose.bPoseIsValid);
    // The pose is 3 rows of 4 values, so entry 7 is m[1][3], the height of 1.6. Exact comparison
    // works because the file stores the floats themselves, not a decimal text.
    const std::array<float, 12> pose = options.pose(frame);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(header.standingTrackedDevicePose.mDeviceToAbsoluteTracking.m[r][c], pose[4 * r + c]);
    // The byte pattern shifts by 37 from one frame to the next, so a pose delivered with the wrong
    // image is noticed. Comparing to a bool keeps the pixel data out of the failure message.
    EXPECT_TRUE(buffer == MakeFrame(options, frame)) << "frame " << n;
  }
  EXPECT_EQ(camera->ReleaseVideoStreamingService(handle), vr::VRTrackedCameraError_None);
  // The first release ends the handle, so a second one must be refused and not counted as another
  // success.
  EXPECT_EQ(camera->ReleaseVideoStreamingService(handle), vr::VRTrackedCameraError_InvalidHandle);
}

TEST_F(VirtualHeadset, RefusesBadFetches)
{
  ASSERT_NE(Start(RecordingOptions()), nullptr);
  auto* camera = Interface<vr::IVRTrackedCamera>(vr::IVRTrackedCamera_Version);
  vr::TrackedCameraHandle_t handle = 0;
  ASSERT_EQ(camera->AcquireVideoStreamingService(0, &handle), vr::VRTrackedCameraError_None);
  const uint32_t bytes = 612 * 920 * 4;
  // The fill value shows whether a refused fetch wrote to the start of the buffer.
  std::vector<uint8_t> buffer(bytes, 0xab);
  vr::CameraVideoStreamFrameHeader_t header{};
  const auto distorted = vr::VRTrackedCameraFrameType_Distorted;
  EXPECT_EQ(
      camera->GetVideoStreamFrameBuffer(handle, distorted, buffer.data(), bytes - 1, &header, sizeof header),
      vr::VRTrackedCameraError_InvalidFrameBufferSize);
  // The header size serves as the version of the header struct, so a size that does not match is
  // reported as a wrong version.
  EXPECT_EQ(camera->GetVideoStreamFrameBuffer(handle, distorted, buffer.data(), bytes, &header, 96),
            vr::VRTrackedCameraError_InvalidFrameHeaderVersion);
  EXPECT_EQ(
      camera->GetVideoStreamFrameBuffer(handle + 1, distorted, buffer.data(), bytes, &header, sizeof header),
      vr::VRTrackedCameraError_InvalidHandle);
  // A null buffer is an error only together with a size. With size 0 it asks for the header alone,
  // as the accepted fetch below does.
  EXPECT_EQ(camera->GetVideoStreamFrameBuffer(handle, distorted, nullptr, bytes, &header, sizeof header),
            vr::VRTrackedCameraError_InvalidArgument);
  EXPECT_EQ(buffer[0], 0xab);
  void* view = nullptr;
  // The buffer address merely serves as a device pointer that is not null, so the refusal is about
  // the missing texture support and not about the argument.
  EXPECT_EQ(
      camera->GetVideoStreamTextureD3D11(handle, distorted, buffer.data(), &view, &header, sizeof header),
      vr::VRTrackedCameraError_NotSupportedForThisDevice);
  // None of the refused fetches used up a frame.
  EXPECT_EQ(camera->GetVideoStreamFrameBuffer(handle, distorted, nullptr, 0, &header, sizeof header),
            vr::VRTrackedCameraError_None);
  EXPECT_EQ(header.nFrameSequence, 1u);

  // After shutdown, the interface objects answer errors.
  vr::VR_Shutdown();
  // The camera pointer was fetched before the shutdown and is used after it, so the interface
  // objects must outlive the running state. TearDown then shuts down a second time, which must do
  // no harm.
  EXPECT_EQ(
      camera->GetVideoStreamFrameBuffer(handle, distorted, buffer.data(), bytes, &header, sizeof header),
      vr::VRTrackedCameraError_InvalidHandle);
  bool has = true;
  EXPECT_NE(camera->HasCamera(0, &has), vr::VRTrackedCameraError_None);
}

TEST_F(VirtualHeadset, PacedStreamsHoldAFrameForItsDuration)
{
  // Half a frame a second: both fetches fall within the first frame.
  ASSERT_NE(Start(RecordingOptions(), "0.5"), nullptr);
  auto* camera = Interface<vr::IVRTrackedCamera>(vr::IVRTrackedCamera_Version);
  vr::TrackedCameraHandle_t handle = 0;
  ASSERT_EQ(camera->AcquireVideoStreamingService(0, &handle), vr::VRTrackedCameraError_None);
  vr::CameraVideoStreamFrameHeader_t a{}, b{};
  const auto distorted = vr::VRTrackedCameraFrameType_Distorted;
  ASSERT_EQ(camera->GetVideoStreamFrameBuffer(handle, distorted, nullptr, 0, &a, sizeof a),
            vr::VRTrackedCameraError_None);
  ASSERT_EQ(camera->GetVideoStreamFrameBuffer(handle, distorted, nullptr, 0, &b, sizeof b),
            vr::VRTrackedCameraError_None);
  EXPECT_EQ(a.nFrameSequence, 1u);
  // At 0.5 frames a second a frame lasts 2 seconds. An unpaced stream would have moved on to
  // sequence 2 here.
  EXPECT_EQ(b.nFrameSequence, 1u);
}

TEST_F(VirtualHeadset, PacedStreamsFollowTheClock)
{
  ASSERT_NE(Start(RecordingOptions(), "100"), nullptr);
  auto* camera = Interface<vr::IVRTrackedCamera>(vr::IVRTrackedCamera_Version);
  vr::TrackedCameraHandle_t handle = 0;
  ASSERT_EQ(camera->AcquireVideoStreamingService(0, &handle), vr::VRTrackedCameraError_None);
  // At 100 frames a second a period is 10 ms, so 55 ms is five periods and a half. A sleep may
  // last longer than asked but not shorter, which is why the check sets a lower bound and no exact
  // number.
  std::this_thread::sleep_for(std::chrono::milliseconds(55));
  vr::CameraVideoStreamFrameHeader_t h{};
  ASSERT_EQ(camera->GetVideoStreamFrameBuffer(handle, vr::VRTrackedCameraFrameType_Distorted, nullptr, 0, &h,
                                              sizeof h),
            vr::VRTrackedCameraError_None);
  // At least 5 frame periods have passed: sequence 6 or later.
  EXPECT_GE(h.nFrameSequence, 6u);
}

TEST_F(VirtualHeadset, InvalidRateOverrideFallsBackToTheRecordingsRate)
{
  RecordingOptions options;
  // One frame lasts 4 seconds, so the three fetches below stay on sequence 1. Had the bad override
  // led to an unpaced stream, the last of them would give 3.
  options.frameRate = 0.25;
  // The capture begins before Start because the warning is printed while the runtime comes up. The
  // start must succeed all the same.
  testing::internal::CaptureStderr();
  ASSERT_NE(Start(options, "fast"), nullptr);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("is not a frame rate"), std::string::npos) << message;
  auto* camera = Interface<vr::IVRTrackedCamera>(vr::IVRTrackedCamera_Version);
  vr::TrackedCameraHandle_t handle = 0;
  ASSERT_EQ(camera->AcquireVideoStreamingService(0, &handle), vr::VRTrackedCameraError_None);
  vr::CameraVideoStreamFrameHeader_t h{};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(camera->GetVideoStreamFrameBuffer(handle, vr::VRTrackedCameraFrameType_Distorted, nullptr, 0,
                                                &h, sizeof h),
              vr::VRTrackedCameraError_None);
  EXPECT_EQ(h.nFrameSequence, 1u);
}

TEST_F(VirtualHeadset, FrameFileBrokenAfterOpeningIsAnError)
{
  RecordingOptions options;
  ASSERT_NE(Start(options), nullptr);
  // Done after Start, since a wrong size would already be refused there. Frame 0 stays whole, so
  // the first fetch succeeds and the second one meets the damage, which shows that frame 1 is read
  // from disk when it is fetched.
  WriteFile(FramePath(m_folder, options, 1), "short");
  auto* camera = Interface<vr::IVRTrackedCamera>(vr::IVRTrackedCamera_Version);
  vr::TrackedCameraHandle_t handle = 0;
  ASSERT_EQ(camera->AcquireVideoStreamingService(0, &handle), vr::VRTrackedCameraError_None);
  std::vector<uint8_t> buffer(612 * 920 * 4);
  vr::CameraVideoStreamFrameHeader_t h{};
  const auto distorted = vr::VRTrackedCameraFrameType_Distorted;
  EXPECT_EQ(camera->GetVideoStreamFrameBuffer(handle, distorted, buffer.data(), uint32_t(buffer.size()), &h,
                                              sizeof h),
            vr::VRTrackedCameraError_None);
  // Captures the second fetch alone, so the message must come from the damaged frame.
  testing::internal::CaptureStderr();
  EXPECT_EQ(camera->GetVideoStreamFrameBuffer(handle, distorted, buffer.data(), uint32_t(buffer.size()), &h,
                                              sizeof h),
            vr::VRTrackedCameraError_FrameBufferingFailure);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("frames/000001.rgba no longer has 2252160 bytes"), std::string::npos) << message;
}

TEST_F(VirtualHeadset, PngFramesArriveAsRgba)
{
  RecordingOptions options;
  options.frameFormat = "png";
  // A small frame with an even height, as two stacked images of 16 x 5 need.
  options.width = 16;
  options.height = 10;
  options.frameCount = 2;
  ASSERT_NE(Start(options), nullptr);
  auto* camera = Interface<vr::IVRTrackedCamera>(vr::IVRTrackedCamera_Version);
  vr::TrackedCameraHandle_t handle = 0;
  ASSERT_EQ(camera->AcquireVideoStreamingService(0, &handle), vr::VRTrackedCameraError_None);
  std::vector<uint8_t> buffer(16 * 10 * 4);
  for (uint32_t i = 0; i < 2; ++i) {
    vr::CameraVideoStreamFrameHeader_t h{};
    ASSERT_EQ(camera->GetVideoStreamFrameBuffer(handle, vr::VRTrackedCameraFrameType_Distorted, buffer.data(),
                                                uint32_t(buffer.size()), &h, sizeof h),
              vr::VRTrackedCameraError_None);
    // PNG is lossless, so the bytes must match exactly. The four channels of a pixel differ in the
    // pattern, so swapped red and blue or a lost alpha channel would fail.
    EXPECT_TRUE(buffer == MakeFrame(options, i));
  }
}

struct SpaceCase {
  // Used both as the value written to the description and as the suffix of the test's name, so it
  // has to suit both.
  const char* space;
  vr::ETrackingUniverseOrigin origin;
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.space; }

// Adds a parameter to the existing fixture, so that the cases can use Start and its cleanup.
class TrackingSpaces : public VirtualHeadset, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(TrackingSpaces, CompositorChaperoneAndZeroPosesFollowTheDescription)
{
  RecordingOptions options;
  options.trackingSpace = GetParam().space;
  // A quarter turn about the vertical axis with three different offsets. Its rotation is not
  // symmetric, so swapped rows and columns would show, and the raw pose below differs enough to
  // reveal a mix-up of the two.
  options.seatedZeroPose = {0, 0, 1, 0.5f, 0, 1, 0, 1.2f, -1, 0, 0, 0.25f};
  options.rawZeroPose = {1, 0, 0, -2, 0, 1, 0, 0, 0, 0, 1, 3};
  vr::IVRSystem* system = Start(options);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(Interface<vr::IVRCompositor>(vr::IVRCompositor_Version)->GetTrackingSpace(), GetParam().origin);
  const vr::HmdMatrix34_t seated = system->GetSeatedZeroPoseToStandingAbsoluteTrackingPose();
  const vr::HmdMatrix34_t raw = system->GetRawZeroPoseToStandingAbsoluteTrackingPose();
  // Turns the flat index into row and column: k = 7 gives m[1][3], which is 1.2 in the seated
  // pose.
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(seated.m[k / 4][k % 4], options.seatedZeroPose[k]);
    EXPECT_EQ(raw.m[k / 4][k % 4], options.rawZeroPose[k]);
  }
  vr::HmdQuad_t rect{};
  EXPECT_TRUE(Interface<vr::IVRChaperone>(vr::IVRChaperone_Version)->GetPlayAreaRect(&rect));
  // Four corners of three coordinates each: k = 3 is the x of corner 1, here -1.5.
  for (int k = 0; k < 12; ++k) EXPECT_EQ(rect.vCorners[k / 3].v[k % 3], options.playArea[k]);
}

INSTANTIATE_TEST_SUITE_P(Spaces, TrackingSpaces,
                         ::testing::Values(SpaceCase{"seated", vr::TrackingUniverseSeated},
                                           SpaceCase{"standing", vr::TrackingUniverseStanding},
                                           SpaceCase{"raw", vr::TrackingUniverseRawAndUncalibrated}),
                         [](const testing::TestParamInfo<SpaceCase>& info) { return info.param.space; });

TEST_F(VirtualHeadset, ShutdownAndInitAgainReadsTheNewRecording)
{
  RecordingOptions options;
  ASSERT_NE(Start(options), nullptr);
  // Needed before the second VR_Init, which would otherwise hand out the system that is already
  // running on the first recording.
  vr::VR_Shutdown();
  RecordingOptions other;
  other.serialNumber = "OTHER-2";
  // Needs a name other than the fixture's "recording": a ScratchFolder empties its path first, and
  // both folders carry this test's name.
  ScratchFolder scratch("other");
  const std::string folder = WriteRecording(scratch.Path(), other);
  // Covers the value set by Start and puts it back at the end of the test body, before the fixture
  // restores the original one. The frame rate setting from Start still applies to the second run.
  ScopedEnv env("QUORKX_VR_RECORDING", folder.c_str());
  vr::EVRInitError error;
  vr::IVRSystem* system = vr::VR_Init(&error, vr::VRApplication_Scene);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(PropertyOf(system, vr::Prop_SerialNumber_String), "OTHER-2");
}

TEST(OpenVRPathRegistry, ConfigFolderIsTheRecordingFolder)
{
  ScratchFolder scratch("registry");
  const std::string& folder = scratch.Path();
  {
    // Trailing slashes must not reach the reported path. The temporary string lives just to the
    // end of this line, which is enough because setenv copies the value. Each block restores the
    // variable before the next one sets it.
    ScopedEnv env("QUORKX_VR_RECORDING", (folder + "//").c_str());
    OpenVRPathRegistry registry;
    ASSERT_TRUE(registry.LoadFromFile());
    EXPECT_EQ(registry.GetConfigPath(), folder);
  }
  {
    ScopedEnv env("QUORKX_VR_RECORDING", (folder + "/missing").c_str());
    OpenVRPathRegistry registry;
    EXPECT_FALSE(registry.LoadFromFile());
  }
  {
    // The path exists but is no folder, so a check for existence alone would wrongly accept it.
    WriteFile(folder + "/plain", "x");
    ScopedEnv env("QUORKX_VR_RECORDING", (folder + "/plain").c_str());
    OpenVRPathRegistry registry;
    EXPECT_FALSE(registry.LoadFromFile());
  }
}

TEST(OpenVRPathRegistry, JoinPath)
{
  // A separator is added only where the first part does not already end in one: "/cfg" and "/cfg/"
  // both give "/cfg/lighthouse".
  struct Case {
    const char *a, *b, *joined;
  } cases[] = {{"/cfg", "lighthouse", "/cfg/lighthouse"},
               {"/cfg/", "lighthouse", "/cfg/lighthouse"},
               {"", "config.json", "config.json"},
               {"/cfg", "", "/cfg"}};
  for (const Case& c : cases)
    EXPECT_EQ(OpenVRPathRegistry::JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
}
