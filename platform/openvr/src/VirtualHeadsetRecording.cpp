/*
 * Turns a recording folder into checked in-memory data and serves its frames on demand. Opening
 * parses headset.json first, because its frame count, size and format decide what poses.bin and
 * the frame files must look like. Poses are loaded whole, while frames are only checked by size or
 * PNG header and are read from disk again at each request. Results are built in locals and handed
 * over after the last check, so a failure leaves the caller's description or an already open
 * recording as it was. Each failure returns false with one message, and the caller stops there.
 */
#include "VirtualHeadsetRecording.h"

#include <json/json.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

namespace quorvr {

// ReadProperty compares names by index, so the order here is part of the file format. Moving an
// entry would make existing descriptions fail.
const char* const kQualityPropertyNames[kQualityPropertyCount] = {
    "Brightness",  "Contrast",     "Hue",
    "Saturation",  "Sharpness",    "Gamma",
    "ColorEnable", "WhiteBalance", "BacklightCompensation",
    "Gain",        "Pan",          "Tilt",
    "Roll",        "Zoom",         "Exposure",
    "Iris",        "Focus"};

namespace {

// A description larger than this is not a headset description.
constexpr std::streamoff kMaxDescriptionBytes = 16 << 20;
// Stacked frames beyond this size cannot be described by the runtime's 32-bit frame buffer size.
constexpr uint32_t kMaxFrameSide = 16384;
// At this limit poses.bin takes 48 x 10000000 = 480000000 bytes, which Open holds in memory while
// it converts them.
constexpr uint32_t kMaxFrameCount = 10000000;

// Size of a regular file, -1 when it is missing or not a regular file.
long long RegularFileSize(const std::string& path)
{
  // stat follows symbolic links, so a link to a regular file counts as one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

bool ReadWholeFile(const std::string& path, std::string& out, std::streamoff limit)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure. The limit is tested before the buffer is allocated, so an oversized
  // file costs no memory.
  if (size < 0 || size > limit) return false;
  in.seekg(0, std::ios::beg);
  out.assign(static_cast<size_t>(size), '\0');
  if (size > 0 && !in.read(&out[0], size)) return false;
  return true;
}

// A name that the folder layout uses as one path component.
bool IsOnePathComponent(const std::string& s)
{
  if (s.empty() || s == "." || s == "..") return false;
  // The length 3 is given explicitly because the set includes a zero byte. Without it the string
  // would end after the backslash, and a name with an embedded zero, which JSON can express, would
  // pass.
  return s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Typed access to the description's keys; the first failure is kept as the error.
class Fields {
public:
  // Keeps references to the object and to the error string, so both must outlive this reader. The
  // prefix in where is copied and may be a temporary.
  Fields(const Json::Value& object, std::string where, std::string& error)
      : m_object(object), m_where(std::move(where)), m_error(error)
  {
  }

  bool Has(const char* key) const { return m_object.isMember(key); }

  bool String(const char* key, std::string& out)
  {
    const Json::Value* v = Get(key);
    if (!v) return false;
    if (!v->isString()) return Fail(key, "must be a string");
    out = v->asString();
    return true;
  }
  bool Bool(const char* key, bool& out)
  {
    const Json::Value* v = Get(key);
    if (!v) return false;
    if (!v->isBool()) return Fail(key, "must be true or false");
    out = v->asBool();
    return true;
  }
  bool Int(const char* key, int32_t& out)
  {
    const Json::Value* v = Get(key);
    if (!v) return false;
    // A whole number written as 30.0 is accepted. 30.5 and values outside 32 bits are refused, so
    // asInt below cannot throw.
    if (!v->isInt() || (v->isDouble() && std::floor(v->asDouble()) != v->asDouble()))
      return Fail(key, "must be an integer");
    out = v->asInt();
    return true;
  }
  bool Number(const char* key, double& out)
  {
    const Json::Value* v = Get(key);
    if (!v) return false;
    // Booleans are tested separately, so true is not taken for 1 even where the library counts it
    // as numeric.
    if (!v->isNumeric() || v->isBool()) return Fail(key, "must be a number");
    out = v->asDouble();
    // The output is already assigned at this point, so its value must not be used after a false
    // result.
    if (!std::isfinite(out)) return Fail(key, "must be finite");
    return true;
  }
  bool Floats12(const char* key, std::array<float, 12>& out)
  {
    const Json::Value* v = Get(key);
    if (!v) return false;
    if (!v->isArray() || v->size() != 12) return Fail(key, "must be an array of 12 numbers");
    // Elements are stored as they are checked. A bad seventh element leaves the first six
    // overwritten, which does no harm while callers drop the whole description on failure.
    for (Json::ArrayIndex i = 0; i < 12; ++i) {
      const Json::Value& e = (*v)[i];
      if (!e.isNumeric() || e.isBool() || !std::isfinite(e.asDouble()))
        return Fail(key, "must be an array of 12 numbers");
      out[i] = static_cast<float>(e.asDouble());
    }
    return true;
  }
  // The returned pointer refers into the parsed document and is valid only as long as that
  // document exists.
  const Json::Value* Array(const char* key)
  {
    const Json::Value* v = Get(key);
    if (!v) return nullptr;
    if (!v->isArray()) {
      Fail(key, "must be an array");
      return nullptr;
    }
    return v;
  }
  // Returns false so that a check can report and leave in one statement. It overwrites the error,
  // so the first failure survives only because callers return at once.
  bool Fail(const char* key, const std::string& what)
  {
    // With the prefix "headset.json: " and the key "step", the message reads: headset.json: "step"
    // must be 1 or more.
    m_error = m_where + "\"" + key + "\" " + what;
    return false;
  }

private:
  const Json::Value* Get(const char* key)
  {
    // Membership is asked first because the constant lookup yields a null value for an absent key,
    // which would look like a key explicitly set to null.
    if (!m_object.isMember(key)) {
      Fail(key, "is missing");
      return nullptr;
    }
    return &m_object[key];
  }

  const Json::Value& m_object;
  std::string m_where;
  std::string& m_error;
};

// Reads the property at a fixed position; the name in the file serves only to confirm that the
// order is right.
bool ReadProperty(const Json::Value& object, int index, QualityPropertyRange& out, const std::string& where,
                  std::string& error)
{
  if (!object.isObject()) {
    error = where + "must be an object";
    return false;
  }
  Fields f(object, where, error);
  std::string name;
  if (!f.String("name", name)) return false;
  if (name != kQualityPropertyNames[index])
    return f.Fail("name", std::string("must be \"") + kQualityPropertyNames[index] + "\" at this position");
  if (!f.Bool("supported", out.supported)) return false;
  // The range keys of an unsupported property are neither required nor looked at, and its range
  // stays all zero.
  if (!out.supported) return true;
  if (!f.Int("min", out.minValue) || !f.Int("max", out.maxValue) || !f.Int("step", out.step) ||
      !f.Int("default", out.defaultValue) || !f.Int("caps_flags", out.capsFlags))
    return false;
  // The bounds are ordered first, so that the next test has a real interval to work with. For -40
  // to 40, a default of 0 passes and 41 is refused.
  if (out.minValue > out.maxValue) return f.Fail("min", "must not exceed \"max\"");
  if (out.defaultValue < out.minValue || out.defaultValue > out.maxValue)
    return f.Fail("default", "must lie within \"min\" and \"max\"");
  if (out.step < 1) return f.Fail("step", "must be 1 or more");
  return true;
}

bool ReadDevices(const Json::Value& devices, std::vector<VideoInputDevice>& out, std::string& error)
{
  out.clear();
  for (Json::ArrayIndex d = 0; d < devices.size(); ++d) {
    // The prefix grows with the nesting, so an error names the exact place, such as
    // video_input_devices[0]: properties[3]: in front of the key.
    const std::string where = "headset.json: video_input_devices[" + std::to_string(d) + "]: ";
    const Json::Value& device = devices[d];
    if (!device.isObject()) {
      error = where + "must be an object";
      return false;
    }
    Fields f(device, where, error);
    VideoInputDevice dev;
    if (!f.String("friendly_name", dev.friendlyName)) return false;
    const Json::Value* props = f.Array("properties");
    if (!props) return false;
    // Checked before the loop, so each index below exists in both arrays. The message spells out
    // 17 and has to follow any change of kQualityPropertyCount.
    if (props->size() != kQualityPropertyCount) return f.Fail("properties", "must hold 17 properties");
    for (int p = 0; p < kQualityPropertyCount; ++p) {
      if (!ReadProperty((*props)[p], p, dev.properties[p],
                        where + "properties[" + std::to_string(p) + "]: ", error))
        return false;
    }
    out.push_back(std::move(dev));
  }
  return true;
}

// Width, height, bit depth and colour type from a PNG's header chunk.
bool ReadPngHeader(const std::string& path, uint32_t& width, uint32_t& height, int& bitDepth, int& colorType)
{
  std::ifstream in(path, std::ios::binary);
  // 26 bytes reach just past the colour type: 8 of signature, 4 of chunk length, 4 of chunk name,
  // 4 each of width and height, then one each of bit depth and colour type.
  unsigned char h[26];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(h, kSignature, 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0) return false;
  // PNG stores numbers with the highest byte first: the bytes 00 00 02 64 give 2 x 256 + 100 =
  // 612.
  auto be32 = [&](int at) {
    return (uint32_t(h[at]) << 24) | (uint32_t(h[at + 1]) << 16) | (uint32_t(h[at + 2]) << 8) |
           uint32_t(h[at + 3]);
  };
  width = be32(16);
  height = be32(20);
  bitDepth = h[24];
  colorType = h[25];
  return true;
}

// Assembles the bits by shifting, so the result does not depend on the machine's byte order. The
// bytes 00 00 80 3F become 0x3F800000, which is 1.0. The copy through memcpy avoids reading an
// integer as a float through a pointer.
float LittleEndianFloat(const unsigned char* p)
{
  const uint32_t bits =
      uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

bool IsExistingFolder(const std::string& path)
{
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadHeadsetDescription(const std::string& folder, HeadsetDescription& out, std::string& error)
{
  const std::string path = folder + "/headset.json";
  std::string text;
  if (!ReadWholeFile(path, text, kMaxDescriptionBytes)) {
    error = "cannot read " + path;
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parseErrors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &parseErrors)) {
    error = "headset.json is not valid JSON: " + parseErrors;
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    return false;
  }
  if (!root.isObject()) {
    error = "headset.json must hold one JSON object";
    return false;
  }

  // Filled step by step and moved to out at the very end, so a refused description never reaches
  // the caller half read.
  HeadsetDescription d;
  Fields f(root, "headset.json: ", error);
  std::string format, frameFormat, space;
  int32_t version = 0, width = 0, height = 0, count = 0;
  if (!f.String("format", format)) return false;
  if (format != "quorkx-recording") return f.Fail("format", "must be \"quorkx-recording\"");
  if (!f.Int("format_version", version)) return false;
  if (version != 1) return f.Fail("format_version", "must be 1");
  if (!f.String("serial_number", d.serialNumber)) return false;
  // Serial number and tracking system name become folder names on the way to the calibration file.
  // A separator or ".." in them would lead to a different folder.
  if (!IsOnePathComponent(d.serialNumber)) return f.Fail("serial_number", "must be one path component");
  if (!f.String("tracking_system_name", d.trackingSystemName)) return false;
  if (!IsOnePathComponent(d.trackingSystemName))
    return f.Fail("tracking_system_name", "must be one path component");
  if (!f.String("camera_firmware_description", d.cameraFirmwareDescription)) return false;
  // The limit counts bytes, so a character that takes several bytes in UTF-8 uses up several of
  // the 127.
  if (d.cameraFirmwareDescription.size() > 127)
    return f.Fail("camera_firmware_description", "must be at most 127 bytes");
  if (!f.Int("stacked_frame_width", width)) return false;
  // With both sides at 16384 a frame takes 16384 x 16384 x 4 = 1073741824 bytes, which still fits
  // the 32-bit buffer size.
  if (width < 1 || uint32_t(width) > kMaxFrameSide)
    return f.Fail("stacked_frame_width", "must be 1 to 16384");
  if (!f.Int("stacked_frame_height", height)) return false;
  // The height covers two camera images, one above the other, so it must split evenly: 920 gives
  // 460 rows each.
  if (height < 2 || uint32_t(height) > kMaxFrameSide || height % 2 != 0)
    return f.Fail("stacked_frame_height", "must be even and 2 to 16384");
  if (!f.Number("frame_rate", d.frameRate)) return false;
  if (!(d.frameRate > 0.0) || d.frameRate > kMaxFrameRate)
    return f.Fail("frame_rate", "must be above 0 and at most 1000");
  if (!f.Int("frame_count", count)) return false;
  if (count < 1 || uint32_t(count) > kMaxFrameCount) return f.Fail("frame_count", "must be 1 to 10000000");
  if (!f.String("frame_format", frameFormat)) return false;
  if (frameFormat == "rgba") {
    d.frameFormat = FrameFormat::Rgba;
  } else if (frameFormat == "png") {
    d.frameFormat = FrameFormat::Png;
  } else {
    return f.Fail("frame_format", "must be \"rgba\" or \"png\"");
  }
  if (!f.String("tracking_space", space)) return false;
  if (space == "seated") {
    d.trackingSpace = TrackingSpace::Seated;
  } else if (space == "standing") {
    d.trackingSpace = TrackingSpace::Standing;
  } else if (space == "raw") {
    d.trackingSpace = TrackingSpace::Raw;
  } else {
    return f.Fail("tracking_space", "must be \"seated\", \"standing\" or \"raw\"");
  }
  // The chain stops at the first array that fails, so the error is not overwritten by a later one.
  if (!f.Floats12("seated_zero_pose", d.seatedZeroPose) || !f.Floats12("raw_zero_pose", d.rawZeroPose) ||
      !f.Floats12("play_area", d.playArea))
    return false;
  const Json::Value* devices = f.Array("video_input_devices");
  if (!devices || !ReadDevices(*devices, d.videoInputDevices, error)) return false;

  d.stackedFrameWidth = uint32_t(width);
  d.stackedFrameHeight = uint32_t(height);
  d.frameCount = uint32_t(count);
  out = std::move(d);
  return true;
}

std::string FrameFileName(uint32_t index, FrameFormat format)
{
  char name[32];
  // Six digits are a minimum, not a cut: index 9999999 gives "frames/9999999.rgba", 19 characters,
  // well within the buffer. The pattern must match RecordingFramePath in the writer.
  std::snprintf(name, sizeof name, "frames/%06u.%s", index, format == FrameFormat::Png ? "png" : "rgba");
  return name;
}

bool Recording::Open(const std::string& folder, std::string& error)
{
  if (!IsExistingFolder(folder)) {
    error = folder + " is not a folder";
    return false;
  }
  HeadsetDescription description;
  if (!ReadHeadsetDescription(folder, description, error)) return false;

  const std::string posePath = folder + "/poses.bin";
  const long long poseBytes = RegularFileSize(posePath);
  // One pose is 12 floats of 4 bytes, so 30 frames need 30 x 48 = 1440 bytes. The file has no
  // header, which makes its size a full check of the pose count.
  const long long wantPoseBytes = 48LL * description.frameCount;
  if (poseBytes < 0) {
    error = "cannot read " + posePath;
    return false;
  }
  if (poseBytes != wantPoseBytes) {
    error = "poses.bin has " + std::to_string(poseBytes) + " bytes, " + std::to_string(wantPoseBytes) +
            " expected for " + std::to_string(description.frameCount) + " frames";
    return false;
  }
  std::string raw;
  // The size is compared again after reading, since the file may have changed since it was
  // measured.
  if (!ReadWholeFile(posePath, raw, wantPoseBytes) || static_cast<long long>(raw.size()) != wantPoseBytes) {
    error = "cannot read " + posePath;
    return false;
  }
  std::vector<std::array<float, 12>> poses(description.frameCount);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  for (uint32_t i = 0; i < description.frameCount; ++i) {
    for (int k = 0; k < 12; ++k) {
      // Value 3 of pose 2 starts at byte 48 x 2 + 4 x 3 = 108.
      const float v = LittleEndianFloat(bytes + 48 * size_t(i) + 4 * k);
      if (!std::isfinite(v)) {
        error = "poses.bin: pose " + std::to_string(i) + " holds a value that is not finite";
        return false;
      }
      poses[i][k] = v;
    }
  }

  // Every file is visited, so opening takes longer the more frames there are. In exchange a gap is
  // found now and not in the middle of a replay.
  for (uint32_t i = 0; i < description.frameCount; ++i) {
    const std::string name = FrameFileName(i, description.frameFormat);
    const std::string path = folder + "/" + name;
    const long long size = RegularFileSize(path);
    if (size < 0) {
      error = "frame file " + name + " is missing";
      return false;
    }
    if (description.frameFormat == FrameFormat::Rgba) {
      // A raw frame has no header, so its size is all there is to compare: 612 x 920 x 4 = 2252160
      // bytes.
      if (size != static_cast<long long>(description.FrameBytes())) {
        error = "frame file " + name + " has " + std::to_string(size) + " bytes, " +
                std::to_string(description.FrameBytes()) + " expected";
        return false;
      }
    } else {
      uint32_t w = 0, h = 0;
      int depth = 0, type = 0;
      if (!ReadPngHeader(path, w, h, depth, type)) {
        error = "frame file " + name + " is not a PNG file";
        return false;
      }
      // Colour type 6 is red, green, blue and alpha. Only the header is examined here; damaged
      // pixel data shows up when ReadFrame decodes the file.
      if (w != description.stackedFrameWidth || h != description.stackedFrameHeight || depth != 8 ||
          type != 6) {
        error = "frame file " + name + " is a " + std::to_string(w) + " x " + std::to_string(h) +
                " PNG of bit depth " + std::to_string(depth) + " and colour type " + std::to_string(type) +
                ", " + std::to_string(description.stackedFrameWidth) + " x " +
                std::to_string(description.stackedFrameHeight) + " 8-bit RGBA expected";
        return false;
      }
    }
  }

  // The members change only after the last check and together, so description, poses and folder
  // belong to the same recording.
  m_folder = folder;
  m_description = std::move(description);
  m_poses = std::move(poses);
  return true;
}

bool Recording::ReadFrame(uint32_t index, uint8_t* dst, size_t dstBytes, std::string& error) const
{
  const size_t frameBytes = m_description.FrameBytes();
  // Before a successful Open the frame count is 0, so every index is refused. A buffer larger than
  // the frame is accepted, and its remaining bytes are left alone.
  if (index >= m_description.frameCount || !dst || dstBytes < frameBytes) {
    error = "frame " + std::to_string(index) + " asked for outside the recording or into a short buffer";
    return false;
  }
  const std::string name = FrameFileName(index, m_description.frameFormat);
  const std::string path = m_folder + "/" + name;
  if (m_description.frameFormat == FrameFormat::Rgba) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = "cannot open frame file " + name;
      return false;
    }
    in.seekg(0, std::ios::end);
    // Compared for equality, so a file that has grown is refused like one that was cut short.
    if (in.tellg() != static_cast<std::streamoff>(frameBytes)) {
      error = "frame file " + name + " no longer has " + std::to_string(frameBytes) + " bytes";
      return false;
    }
    in.seekg(0, std::ios::beg);
    // A read that fails midway may already have overwritten part of dst.
    if (!in.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(frameBytes))) {
      error = "cannot read frame file " + name;
      return false;
    }
    return true;
  }
  // Reading unchanged keeps the alpha channel and bit depth. The default mode would give three
  // channels, and the type test would refuse every frame.
  const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (image.empty() || image.type() != CV_8UC4 || image.cols != int(m_description.stackedFrameWidth) ||
      image.rows != int(m_description.stackedFrameHeight)) {
    error = "frame file " + name + " no longer reads as a " +
            std::to_string(m_description.stackedFrameWidth) + " x " +
            std::to_string(m_description.stackedFrameHeight) + " 8-bit RGBA PNG";
    return false;
  }
  // Wraps the caller's buffer without copying. Since size and type already match, cvtColor writes
  // straight into it while swapping OpenCV's blue-first order to red-first.
  cv::Mat rgba(image.rows, image.cols, CV_8UC4, dst);
  cv::cvtColor(image, rgba, cv::COLOR_BGRA2RGBA);
  return true;
}

}  // namespace quorvr
