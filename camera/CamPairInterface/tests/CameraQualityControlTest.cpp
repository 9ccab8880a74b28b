/*
 * Exercises the control object that finds a video-input device by its name and reads, sets and
 * resets its image properties, using devices described in a recording. UseDevices must come before
 * ConnectDevice, which searches the list and stores a record of ranges for each property; the
 * later calls work on those records. The values themselves belong to the device, so a second
 * object connected to it sees what the first one set. Results are plain codes: 0 for success, -1
 * for a refused call, 1009 for no matching device and 1018 for something not supported.
 */
#include <gtest/gtest.h>

#include "CameraQualityControl.h"
#include "TestRecording.h"

using namespace quorvr_test;
using dualcamera::CameraQualityControl;
using dualcamera::CameraQualityRecord;

namespace {

// Answers calls made before a connection, properties the device lacks and property numbers outside
// the known range.
constexpr int kNotSupported = 1018;

// The video-input devices of a recording named by QUORKX_VR_RECORDING (the description is all they
// need: one tiny frame).
class QualityControls : public ::testing::Test {
protected:
  void UseDevices(std::vector<DeviceOptions> devices)
  {
    RecordingOptions options;
    options.width = 4;
    options.height = 2;
    options.frameCount = 1;
    // Nothing here constructs a camera device, so no calibration is needed.
    options.writeCalibration = false;
    options.devices = std::move(devices);
    m_scratch = std::make_unique<ScratchFolder>("recording");
    WriteRecording(m_scratch->Path(), options);
    m_env = std::make_unique<ScopedEnv>("QUORKX_VR_RECORDING", m_scratch->Path().c_str());
  }

  CameraQualityRecord Record(UVCCameraControlInterface& c, int p, int* result = nullptr)
  {
    // Cleared first, so a field that the call leaves alone reads as zero and not as leftover
    // memory.
    CameraQualityRecord r{};
    const int got = c.GetCameraParameterRecord(CameraQualityControl(p), &r);
    if (result) *result = got;
    return r;
  }

  std::unique_ptr<ScratchFolder> m_scratch;
  std::unique_ptr<ScopedEnv> m_env;
};

DeviceOptions HeadsetCamera(const std::string& name = "QUOR Pro Camera") { return {name, MakerProperties()}; }

}  // namespace

TEST_F(QualityControls, BeforeConnectingEverythingIsNotSupported)
{
  UVCCameraControlInterface c("QUOR Pro");
  EXPECT_EQ(c.GetCameraStatus(), kNotSupported);
  for (int p = 0; p < 17; ++p) {
    CameraQualityRecord r{};
    // Any value other than 1018 would do: it shows that the call writes the status into the record
    // even while it refuses.
    r.status = 5;
    EXPECT_EQ(c.GetCameraParameterRecord(CameraQualityControl(p), &r), kNotSupported);
    EXPECT_EQ(r.status, kNotSupported);
    int value = 0, flags = 0;
    EXPECT_EQ(c.GetCameraParameter(CameraQualityControl(p), value, flags), kNotSupported);
    EXPECT_EQ(c.SetCameraParameter(CameraQualityControl(p), 0, 2), kNotSupported);
    EXPECT_EQ(c.SetCameraParameterRecord(CameraQualityControl(p), &r), kNotSupported);
    EXPECT_EQ(c.ResetCameraParameter(CameraQualityControl(p)), kNotSupported);
  }
  EXPECT_EQ(c.ResetAllCameraParameters(), kNotSupported);
}

TEST_F(QualityControls, WithoutAnyDeviceTheCameraIsNotFound)
{
  UseDevices({});
  UVCCameraControlInterface c("QUOR Pro");
  // The search ran and found nothing, and the camera status keeps that code. Calls on properties
  // still answer 1018, as they do before a connection.
  EXPECT_EQ(c.ConnectDevice(), 1009);
  EXPECT_EQ(c.GetCameraStatus(), 1009);
  EXPECT_EQ(c.ResetAllCameraParameters(), kNotSupported);
  EXPECT_EQ(Record(c, dualcamera::Brightness).status, kNotSupported);
}

TEST_F(QualityControls, WithoutARecordingThereIsNoEnumeration)
{
  ScopedEnv none("QUORKX_VR_RECORDING", nullptr);
  UVCCameraControlInterface c("QUOR Pro");
  testing::internal::CaptureStdout();
  // Here the list of devices cannot be obtained at all, which differs from an empty list: the
  // result is -1 and the status stays 1018.
  EXPECT_EQ(c.ConnectDevice(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "m_pEnumMoniker fail\n");
  EXPECT_EQ(c.GetCameraStatus(), kNotSupported);
}

TEST(QualityControlNames, MatchByPrefixOrAnyCameraButTheHeadsets)
{
  // An ordinary device name must be a beginning of the friendly name, with case respected. The
  // name "uvc" instead accepts any camera unless its first character is Q, its third O or its
  // fourth R; one such hit is enough, so "abOx" is refused.
  struct Case {
    const char* friendlyName;
    const char* deviceName;
    bool matches;
  } cases[] = {
      {"QUOR Pro Camera", "QUOR Pro", true},
      {"QUOR Pro", "QUOR Pro", true},
      {"QUOR Pr", "QUOR Pro", false},  // a proper beginning of the device name
      {"quor pro camera", "QUOR Pro", false},
      {"Tarvo Camera", "Tarvo", true},
      {"", "QUOR Pro", false},
      {"Integrated Webcam", "uvc", true},
      {"Qintegrated", "uvc", false},  // begins with Q
      {"abOx", "uvc", false},         // third character O
      {"xyzR", "uvc", false},         // fourth character R
      {"QUOR Pro Camera", "uvc", false},
      {"ab", "uvc", true},
      {"uvc video", "uvc", true},
  };
  for (const Case& c : cases) {
    // The zeros behind a short name matter: for "ab" the third and fourth characters are then
    // zero, match neither letter and let the name pass.
    char buffer[256] = {};
    std::strncpy(buffer, c.friendlyName, sizeof buffer - 1);
    EXPECT_EQ(UVCCameraControlInterface::MatchesDeviceName(buffer, c.deviceName), c.matches)
        << "\"" << c.friendlyName << "\" for \"" << c.deviceName << "\"";
  }
}

TEST_F(QualityControls, ConnectsToTheMatchingDeviceAmongOthers)
{
  DeviceOptions webcam{"Integrated Webcam", MakerProperties()};
  // A maximum of 255, against 64 on the headset camera, shows below which of the two devices was
  // connected. The webcam is listed first, so taking the first device would be noticed.
  webcam.properties[0] = {"Brightness", true, 0, 255, 1, 128, 2};
  UseDevices({webcam, HeadsetCamera()});

  UVCCameraControlInterface headset("QUOR Pro");
  ASSERT_EQ(headset.ConnectDevice(), 0);
  EXPECT_EQ(headset.GetCameraStatus(), 0);
  EXPECT_EQ(Record(headset, dualcamera::Brightness).maxValue, 64);

  // Passes over the headset camera by the exclusion rule and settles on the webcam.
  UVCCameraControlInterface other("uvc");
  ASSERT_EQ(other.ConnectDevice(), 0);
  EXPECT_EQ(Record(other, dualcamera::Brightness).maxValue, 255);

  UVCCameraControlInterface missing("Tarvo");
  EXPECT_EQ(missing.ConnectDevice(), 1009);
}

TEST_F(QualityControls, NameTooLongForTheNameBufferMatchesNothing)
{
  // The name begins with "QUOR Pro" and would match by its beginning; its 309 characters are what
  // rules it out.
  UseDevices({HeadsetCamera("QUOR Pro " + std::string(300, 'x'))});
  UVCCameraControlInterface c("QUOR Pro");
  EXPECT_EQ(c.ConnectDevice(), 1009);
}

TEST_F(QualityControls, RangesAreReadAtConnection)
{
  UseDevices({HeadsetCamera()});
  UVCCameraControlInterface c("QUOR Pro");
  ASSERT_EQ(c.ConnectDevice(), 0);
  // Listed in the order of the property numbers, so p selects the same property here and in the
  // control object.
  const std::vector<PropertyOptions> props = MakerProperties();
  for (int p = 0; p < 17; ++p) {
    int result = 0;
    const CameraQualityRecord r = Record(c, p, &result);
    if (!props[p].supported) {
      // After a connection an unsupported property gives -1 as the result and 1018 in the record,
      // whereas before one the result is 1018 too.
      EXPECT_EQ(result, -1) << props[p].name;
      EXPECT_EQ(r.status, kNotSupported) << props[p].name;
      continue;
    }
    EXPECT_EQ(result, 0) << props[p].name;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.minValue, props[p].minValue) << props[p].name;
    EXPECT_EQ(r.maxValue, props[p].maxValue) << props[p].name;
    EXPECT_EQ(r.step, props[p].step) << props[p].name;
    EXPECT_EQ(r.defaultValue, props[p].defaultValue) << props[p].name;
    // Nothing has been set yet, so the current value equals the default.
    EXPECT_EQ(r.value, props[p].defaultValue) << props[p].name;
  }
  // Exposure reports capability flags 3 (both): stored as 1.
  EXPECT_EQ(Record(c, dualcamera::Exposure).capsFlags, 1);
  EXPECT_EQ(Record(c, dualcamera::WhiteBalance).capsFlags, 1);
  EXPECT_EQ(Record(c, dualcamera::Contrast).capsFlags, 2);
}

TEST_F(QualityControls, GetSetAndTheirRefusals)
{
  UseDevices({HeadsetCamera()});
  UVCCameraControlInterface c("QUOR Pro");
  ASSERT_EQ(c.ConnectDevice(), 0);
  EXPECT_EQ(c.SetCameraParameter(dualcamera::Brightness, 10, 2), 0);
  EXPECT_EQ(c.SetCameraParameter(dualcamera::Exposure, -3, 2), 0);
  // The maximum is 64, so 65 is the first value above it. The refusal leaves the 10 in place, as
  // the second object reads below.
  EXPECT_EQ(c.SetCameraParameter(dualcamera::Brightness, 65, 2), -1);  // outside the device's range
  EXPECT_EQ(c.SetCameraParameter(dualcamera::Pan, 0, 2), kNotSupported);
  // Valid numbers run from 0 to 16, so 17 and -1 test both edges.
  EXPECT_EQ(c.SetCameraParameter(CameraQualityControl(17), 0, 2), kNotSupported);
  EXPECT_EQ(c.SetCameraParameter(CameraQualityControl(-1), 0, 2), kNotSupported);

  // Another object connected to the same device reads what the first one set.
  UVCCameraControlInterface reader("QUOR Pro");
  ASSERT_EQ(reader.ConnectDevice(), 0);
  int value = 0, flags = 0;
  ASSERT_EQ(reader.GetCameraParameter(dualcamera::Brightness, value, flags), 0);
  EXPECT_EQ(value, 10);
  EXPECT_EQ(flags, 2);
  ASSERT_EQ(reader.GetCameraParameter(dualcamera::Exposure, value, flags), 0);
  EXPECT_EQ(value, -3);
  EXPECT_EQ(Record(reader, dualcamera::Brightness).value, 10);
  EXPECT_EQ(reader.GetCameraParameter(dualcamera::Focus, value, flags), kNotSupported);
  // A missing record gives -1 even for a property the device supports.
  EXPECT_EQ(reader.GetCameraParameterRecord(dualcamera::Brightness, nullptr), -1);
}

TEST_F(QualityControls, SetRecordCopiesTheWholeRecord)
{
  UseDevices({HeadsetCamera()});
  UVCCameraControlInterface c("QUOR Pro");
  ASSERT_EQ(c.ConnectDevice(), 0);
  CameraQualityRecord in = Record(c, dualcamera::Gamma);
  in.value = 220;
  in.flags = 2;
  ASSERT_EQ(c.SetCameraParameterRecord(dualcamera::Gamma, &in), 0);
  const CameraQualityRecord out = Record(c, dualcamera::Gamma);
  EXPECT_EQ(out.value, 220);
  EXPECT_EQ(out.defaultValue, 100);
  // One above the maximum of 500.
  in.value = 501;
  EXPECT_EQ(c.SetCameraParameterRecord(dualcamera::Gamma, &in), -1);
  // A refused record is not stored: the value read back is still the 220 accepted earlier.
  EXPECT_EQ(Record(c, dualcamera::Gamma).value, 220);
  // The value is still 501, but a property the device lacks is reported as such before its value
  // counts.
  EXPECT_EQ(c.SetCameraParameterRecord(dualcamera::Iris, &in), kNotSupported);
  EXPECT_EQ(c.SetCameraParameterRecord(dualcamera::Gamma, nullptr), -1);
}

TEST_F(QualityControls, ResetAndResetAllGoBackToTheDefaults)
{
  UseDevices({HeadsetCamera()});
  UVCCameraControlInterface c("QUOR Pro");
  ASSERT_EQ(c.ConnectDevice(), 0);
  // Set with flag 1 so that the reset has to change the flag as well as the value.
  ASSERT_EQ(c.SetCameraParameter(dualcamera::Contrast, 50, 1), 0);
  ASSERT_EQ(c.SetCameraParameter(dualcamera::Gain, 70, 1), 0);
  ASSERT_EQ(c.SetCameraParameter(dualcamera::Exposure, -10, 2), 0);

  ASSERT_EQ(c.ResetCameraParameter(dualcamera::Contrast), 0);
  int value = 0, flags = 0;
  ASSERT_EQ(c.GetCameraParameter(dualcamera::Contrast, value, flags), 0);
  EXPECT_EQ(value, 32);
  // The reset also restores the flags, taking them from the stored capability flags, which are 2
  // for contrast.
  EXPECT_EQ(flags, 2);
  EXPECT_EQ(c.ResetCameraParameter(dualcamera::Zoom), kNotSupported);

  // Succeeds although some properties, such as zoom, are unsupported and would give 1018 if reset
  // one at a time.
  ASSERT_EQ(c.ResetAllCameraParameters(), 0);
  ASSERT_EQ(c.GetCameraParameter(dualcamera::Gain, value, flags), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(flags, 2);
  ASSERT_EQ(c.GetCameraParameter(dualcamera::Exposure, value, flags), 0);
  EXPECT_EQ(value, -6);
  EXPECT_EQ(flags, 1);  // the reduced capability flags
}

TEST_F(QualityControls, DeviceNameChangesAtTheNextConnection)
{
  UseDevices({HeadsetCamera("Tarvo Camera")});
  UVCCameraControlInterface c("QUOR Pro");
  EXPECT_EQ(c.SetUsingDeviceName(""), 0);
  EXPECT_EQ(c.ConnectDevice(), 1009);
  // The new name only takes effect when ConnectDevice searches again: the same object goes from
  // 1009 to 0.
  EXPECT_EQ(c.SetUsingDeviceName("Tarvo"), 0);
  EXPECT_EQ(c.ConnectDevice(), 0);
}

TEST_F(QualityControls, FactoryHandsOutOneObjectPerKey)
{
  UseDevices({HeadsetCamera("Tarvo Camera")});
  dualcamera::CameraQualityControlInterface* pro = dualcamera::CreateCameraQualityControlInterface("QuorPro");
  ASSERT_NE(pro, nullptr);
  EXPECT_EQ(dualcamera::CreateCameraQualityControlInterface("QuorPro"), pro);
  // The object returns itself as its interface, so both pointers can be used for the same
  // connection.
  EXPECT_EQ(&pro->GetInterface(), pro);
  dualcamera::CameraQualityControlInterface* pose =
      dualcamera::CreateCameraQualityControlInterface("QuorPose");
  ASSERT_NE(pose, nullptr);
  EXPECT_NE(pose, pro);
  EXPECT_NE(dualcamera::CreateCameraQualityControlInterface("uvc"), nullptr);
  // Keys respect case, so this one is unknown. Asking twice shows that the first miss did not
  // leave an object behind for the key.
  EXPECT_EQ(dualcamera::CreateCameraQualityControlInterface("quorpro"), nullptr);
  EXPECT_EQ(dualcamera::CreateCameraQualityControlInterface("quorpro"), nullptr);
  // The "QuorPose" object looks for the device named "Tarvo".
  EXPECT_EQ(pro->ConnectDevice(), 1009);
  // The "QuorPro" object finds nothing among these devices while this one connects, so each key
  // carries its own device name.
  EXPECT_EQ(pose->ConnectDevice(), 0);
}
