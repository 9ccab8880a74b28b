// Reader of the recording folders that the virtual headset replays (format: tools/README.md). Shared by
// the headset runtime (frames, poses, description) and the video-input devices (the description's
// "video_input_devices"). Every check a replay relies on is made when the folder is opened, so that a
// recording either opens whole or is refused with one sentence that says what is wrong.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvr {

// The environment variable that names the recording folder, and the one that overrides its frame rate.
inline constexpr const char* kRecordingVariable = "QUORKX_VR_RECORDING";
inline constexpr const char* kFrameRateVariable = "QUORKX_VR_FRAME_RATE";

// The fastest pace a recording or QUORKX_VR_FRAME_RATE may ask for. Far beyond any camera, and small
// enough that the frame counter (seconds x rate) stays exact in a double and far inside 64 bits.
inline constexpr double kMaxFrameRate = 1000.0;

constexpr int kQualityPropertyCount = 17;
// Property names in property order, as headset.json must give them.
extern const char* const kQualityPropertyNames[kQualityPropertyCount];

struct QualityPropertyRange {
  bool supported = false;
  int32_t minValue = 0;
  int32_t maxValue = 0;
  int32_t step = 0;
  int32_t defaultValue = 0;
  int32_t capsFlags = 0;
};

struct VideoInputDevice {
  std::string friendlyName;
  std::array<QualityPropertyRange, kQualityPropertyCount> properties;
};

enum class FrameFormat { Rgba, Png };
enum class TrackingSpace { Seated = 0, Standing = 1, Raw = 2 };

struct HeadsetDescription {
  std::string serialNumber;
  std::string trackingSystemName;
  std::string cameraFirmwareDescription;
  uint32_t stackedFrameWidth = 0;
  uint32_t stackedFrameHeight = 0;
  double frameRate = 0.0;
  uint32_t frameCount = 0;
  FrameFormat frameFormat = FrameFormat::Rgba;
  TrackingSpace trackingSpace = TrackingSpace::Standing;
  std::array<float, 12> seatedZeroPose{};
  std::array<float, 12> rawZeroPose{};
  std::array<float, 12> playArea{};
  std::vector<VideoInputDevice> videoInputDevices;

  // Byte size of one stacked RGBA frame.
  size_t FrameBytes() const { return size_t(stackedFrameWidth) * stackedFrameHeight * 4; }
};

bool IsExistingFolder(const std::string& path);

// Reads and checks <folder>/headset.json. False with the reason in error.
bool ReadHeadsetDescription(const std::string& folder, HeadsetDescription& out, std::string& error);

// "frames/000042.rgba" and the like, relative to the recording folder.
std::string FrameFileName(uint32_t index, FrameFormat format);

// A whole recording: the description, every pose, and frame files that were all present and of the right
// size when it was opened.
class Recording {
public:
  // Reads the description and the poses and checks every frame file. False with the reason in error.
  bool Open(const std::string& folder, std::string& error);

  const std::string& Folder() const { return m_folder; }
  const HeadsetDescription& Description() const { return m_description; }
  // The 3 x 4 row-major headset pose of frame index (0 <= index < frame count).
  const std::array<float, 12>& Pose(uint32_t index) const { return m_poses[index]; }
  // Reads frame index into dst (FrameBytes() bytes, RGBA rows top to bottom). False with the reason in
  // error when the file can no longer be read whole or no longer has the recorded size.
  bool ReadFrame(uint32_t index, uint8_t* dst, size_t dstBytes, std::string& error) const;

private:
  std::string m_folder;
  HeadsetDescription m_description;
  std::vector<std::array<float, 12>> m_poses;
};

}  // namespace quorvr
