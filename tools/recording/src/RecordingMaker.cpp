/*
 * Makes a whole recording folder, with the ground truth chosen by the option flags. Make checks
 * the options, builds room, camera rig and head path from the one seed, writes the header and the
 * fixed truth files, then renders and writes frame by frame. All views of a frame use the head
 * pose as rounded to floats, so pictures and truth agree with the stored poses. The buffers are
 * shared by all frames, so a frame's files must be finished before the next one is rendered. The
 * poses are written last, after every frame has succeeded.
 */
#include "RecordingMaker.h"

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "DatasetWriter.h"
#include "Render.h"
#include "Rig.h"
#include "Scene.h"
#include "VirtualHeadsetRecordingWriter.h"

namespace fs = std::filesystem;

namespace quorrec {

namespace {

// The window must lie inside the rectified image, since the copy in Make does not check it: it
// ends at column 254 + 640 = 894 and row 134 + 480 = 614, within 1150 x 750.
constexpr int kDepthWindowX = 254, kDepthWindowY = 134, kDepthWindowWidth = 640, kDepthWindowHeight = 480;
constexpr size_t kPropertyBufferSize = 126;  // the runtime's string properties, terminator included

// A name that becomes one folder of the recording.
bool IsOnePathComponent(const std::string& name)
{
  // A zero byte is legal inside a std::string but would end the name early wherever it is read as
  // a C string. The strict size comparison leaves one byte of the buffer for the terminator.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos &&
         name.size() < kPropertyBufferSize;
}

std::string Numbered(uint32_t index, const char* extension)
{
  char name[32];
  std::snprintf(name, sizeof name, "%06u.%s", index, extension);
  return name;
}

bool WriteBytes(const fs::path& path, const void* data, size_t bytes, std::string& error)
{
  return quorvr::WriteRecordingFile(path.string(), data, bytes, error);
}

bool WriteJson(const fs::path& path, const Json::Value& value, std::string& error)
{
  const std::string text = quorvr::RecordingJsonText(value);
  return WriteBytes(path, text.data(), text.size(), error);
}

// An RGBA image as raw bytes or as an RGBA PNG, encoded as the recording's frames are.
bool WriteImage(const fs::path& path, const uint8_t* rgba, int width, int height, bool png,
                std::string& error)
{
  return quorvr::WriteRecordingImage(path.string(), rgba, width, height, png, error);
}

Json::Value Array(const double* values, int count)
{
  Json::Value a(Json::arrayValue);
  for (int i = 0; i < count; ++i) a.append(values[i]);
  return a;
}
// Reads on from x into y and z, so these must stay adjacent doubles in that order.
Json::Value Array(const Vec3& v) { return Array(&v.x, 3); }
Json::Value Array(const Mat3& m) { return Array(&m.m[0][0], 9); }
// Gives 16 values row by row, so the translation sits at indices 3, 7 and 11 and the last four are
// 0, 0, 0, 1.
Json::Value Matrix4(const Rigid& r)
{
  Json::Value a(Json::arrayValue);
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) a.append(r.rotation.m[row][c]);
    a.append(r.translation[row]);
  }
  for (double v : {0.0, 0.0, 0.0, 1.0}) a.append(v);
  return a;
}

// Camera 0 is the left one and camera 1 the right, the same numbers that WriteMetadata puts into
// the images. Both share one image size, and the rotation is stored row by row.
quorvr::RecordingCalibration Calibration(const Rig& rig)
{
  quorvr::RecordingCalibration c;
  for (int k = 0; k < 2; ++k) {
    const FisheyeCamera& cam = k == 0 ? rig.left : rig.right;
    quorvr::RecordingCamera& out = c.cameras[k];
    out.width = rig.width;
    out.height = rig.height;
    out.cx = cam.cx;
    out.cy = cam.cy;
    out.fx = cam.fx;
    out.fy = cam.fy;
    for (int i = 0; i < 4; ++i) out.coeffs[i] = cam.k[i];
  }
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col) c.rotation[3 * r + col] = rig.rotation.m[r][col];
  for (int i = 0; i < 3; ++i) c.translationMm[i] = rig.translationMm[i];
  return c;
}

quorvr::RecordingHeadset HeadsetDescription(const RecordingOptions& o, const Scene& scene)
{
  quorvr::RecordingHeadset h;
  h.serialNumber = o.serialNumber;
  h.trackingSystemName = o.trackingSystemName;
  h.firmware = "QuorKX synthetic fisheye pair 1.0";
  h.stackedWidth = static_cast<uint32_t>(o.width);
  h.stackedHeight = static_cast<uint32_t>(2 * o.height);
  h.frameRate = o.frameRate;
  h.frameCount = static_cast<uint32_t>(o.frameCount);
  h.frameFormat = o.png ? "png" : "rgba";
  h.trackingSpace = "standing";
  // A play area on the floor in the room's free middle.
  const double x0 = std::max(scene.roomMin.x + 1.8, -1.5), x1 = std::min(scene.roomMax.x - 0.3, 1.5);
  // The far edges keep 0.3 from the walls but are capped: a room reaching z = 2 gives 1.2, one
  // reaching z = 1.4 gives 1.1.
  const double z0 = -1.0, z1 = std::min(scene.roomMax.z - 0.3, 1.2);
  // Four corners as x, y, z with y = 0 on the floor, in order around the rectangle, so neighbours
  // in the list share an edge.
  const double area[12] = {x0, 0, z0, x1, 0, z0, x1, 0, z1, x0, 0, z1};
  // Going through float leaves exactly the values that a float can hold, so reading them into
  // floats later changes nothing.
  for (int i = 0; i < 12; ++i) h.playArea[i] = static_cast<double>(static_cast<float>(area[i]));
  h.devices.push_back({"QUOR Pro Camera", quorvr::HeadsetCameraProperties()});
  return h;
}

Json::Value SceneDescription(const RecordingOptions& o, const Scene& scene, const Rig& rig)
{
  Json::Value s;
  s["seed"] = Json::UInt64(o.seed);
  for (uint8_t label : {kBed, kCeiling, kChair, kFloor, kTable, kWall}) s["labels"][LabelName(label)] = label;
  Json::Value& fisheye = s["fisheye"];
  fisheye["width"] = rig.width;
  fisheye["height"] = rig.height;
  for (int c = 0; c < 2; ++c) {
    const FisheyeCamera& cam = c == 0 ? rig.left : rig.right;
    // The camera matrix row by row: focal lengths on the diagonal, the principal point in the last
    // column.
    const double k[9] = {cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1};
    fisheye[c == 0 ? "left" : "right"]["K"] = Array(k, 9);
    fisheye[c == 0 ? "left" : "right"]["D"] = Array(cam.k, 4);
  }
  Json::Value& rect = s["rectified"];
  rect["width"] = rig.rectWidth;
  rect["height"] = rig.rectHeight;
  rect["focal"] = rig.rectFocal;
  rect["cx"] = rig.rectCx;
  rect["cy"] = rig.rectCy;
  // The rig's value may carry a sign; the description gives the plain distance.
  rect["baseline_mm"] = std::fabs(rig.rectTxMm);
  rect["R1"] = Array(rig.rect1);
  rect["R2"] = Array(rig.rect2);
  s["depth_window"]["x"] = kDepthWindowX;
  s["depth_window"]["y"] = kDepthWindowY;
  s["depth_window"]["width"] = kDepthWindowWidth;
  s["depth_window"]["height"] = kDepthWindowHeight;
  s["camera_to_head"]["left"] = Matrix4(rig.leftToHead);
  s["camera_to_head"]["right"] = Matrix4(rig.rightToHead);
  s["camera_to_head"]["rect_left"] = Matrix4(rig.rectLeftToHead);
  s["camera_to_head"]["rect_right"] = Matrix4(rig.rectRightToHead);
  Json::Value& room = s["room"];
  room["min"] = Array(scene.roomMin);
  room["max"] = Array(scene.roomMax);
  room["boxes"] = Json::Value(Json::arrayValue);
  for (const Box& b : scene.boxes) {
    Json::Value box;
    box["name"] = b.name;
    box["label"] = b.label;
    box["min"] = Array(b.min);
    box["max"] = Array(b.max);
    room["boxes"].append(box);
  }
  return s;
}

// The 20-byte frame metadata block in the alpha bytes of the first 20 pixels of one camera image.
void WriteMetadata(uint8_t* image, uint32_t frame, uint16_t camera)
{
  // Starts as zeros, and bytes 4 to 7 are not set below, so they stay 0.
  uint8_t block[20] = {};
  // Stores the low byte first whatever the byte order of the machine. Frame 70000 is 0x00011170,
  // so put32 writes 70 11 01 00 (hex), and the 16-bit copy at offset 8 keeps only 70 11.
  auto put16 = [&](int at, uint32_t v) {
    block[at] = static_cast<uint8_t>(v);
    block[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](int at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  put32(0, frame);
  put16(8, frame & 0xFFFF);
  put16(10, 30);
  put32(12, 62160);
  put16(16, camera);
  put16(18, 0);
  // Only every fourth byte changes, so the colours stay as rendered. The smallest allowed width of
  // 64 keeps all 20 pixels in the first row.
  for (int i = 0; i < 20; ++i) image[4 * i + 3] = block[i];
}

// Returns the message for the first option that fails, or an empty string when all pass. Make
// calls it before it creates anything on disk.
std::string CheckOptions(const RecordingOptions& o)
{
  if (o.folder.empty()) return "no recording folder given";
  // The upper limit keeps frame numbers at 0 to 999999, which is what six digits in the file names
  // can hold while still sorting in order.
  if (o.frameCount < 1 || o.frameCount > 1000000) return "the frame count must be 1 to 1000000";
  // Written as a negation so that NaN, for which every comparison is false, is refused too;
  // infinity needs the second test.
  if (!(o.frameRate > 0) || !std::isfinite(o.frameRate)) return "the frame rate must be above 0";
  if (o.width < 64 || o.width > 4096 || o.height < 64 || o.height > 4096)
    return "the camera image must be 64 to 4096 pixels wide and high";
  if (!IsOnePathComponent(o.serialNumber))
    return "the serial number must be one folder name of at most 125 bytes (no \"/\", \"\\\", \".\" or "
           "\"..\")";
  if (!IsOnePathComponent(o.trackingSystemName))
    return "the tracking system name must be one folder name of at most 125 bytes (no \"/\", \"\\\", \".\" "
           "or "
           "\"..\")";
  return {};
}

// One file of a frame. The files of a frame are written at the same time (PNG encoding is the slow part).
struct WriteJob {
  fs::path path;
  // Borrowed, not owned: the buffer must stay alive and unchanged until RunJobs returns.
  const void* data;
  size_t bytes;       // raw files
  int width, height;  // images
  bool image, png;
};

bool RunJobs(const std::vector<WriteJob>& jobs, std::string& error)
{
  // One slot per job lets the threads report without a lock, as no two of them touch the same
  // string. An empty slot afterwards means that the job succeeded.
  std::vector<std::string> errors(jobs.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < static_cast<int>(jobs.size()); ++i) {
    const WriteJob& j = jobs[i];
    // An exception must not leave the body of an OpenMP loop, as that would end the program, so it
    // is caught here and turned into the job's error text.
    try {
      if (j.image)
        WriteImage(j.path, static_cast<const uint8_t*>(j.data), j.width, j.height, j.png, errors[i]);
      else
        WriteBytes(j.path, j.data, j.bytes, errors[i]);
    } catch (const std::exception& e) {
      errors[i] = "cannot write " + j.path.string() + ": " + e.what();
    }
  }
  // Goes by job order, not by time, so when several writes fail the reported one does not depend
  // on thread timing. The other jobs have all been tried by then.
  for (const std::string& e : errors)
    if (!e.empty()) {
      error = e;
      return false;
    }
  return true;
}

// Masks rectified pixels that the fisheye camera does not see, as the undistortion leaves them.
void Mask(std::vector<uint8_t>& rgba, const std::vector<uint8_t>& seen)
{
  // seen has one byte per pixel and rgba four, hence the factor. Alpha is cleared as well, so an
  // unseen pixel ends as 0, 0, 0, 0, whereas a seen pixel that hit nothing is black with alpha
  // 255.
  for (size_t i = 0; i < seen.size(); ++i)
    if (!seen[i]) std::memset(&rgba[4 * i], 0, 4);
}

RecordingResult Make(const RecordingOptions& o)
{
  RecordingResult result;
  std::string error = CheckOptions(o);
  if (!error.empty()) {
    result.message = error;
    return result;
  }
  const Scene scene = BuildScene(o.seed);
  Rig rig;
  if (!MakeRig(o.seed, o.width, o.height, rig, error)) {
    result.message = error;
    return result;
  }
  const HeadPath path = HeadPath::FromSeed(o.seed);

  const fs::path folder(o.folder);
  const fs::path truth = folder / "groundtruth";
  const bool anyTruth =
      o.writeScene || o.writeCameraDepth || o.writeRectifiedViews || o.writeRectifiedDepth || o.writeDataset;
  // This overload throws when a folder cannot be made; MakeRecording turns the exception into the
  // result's message.
  if (anyTruth) fs::create_directories(truth);
  if (o.writeCameraDepth)
    for (const char* sub : {"depth_left", "depth_right", "label_left", "label_right"})
      fs::create_directories(truth / sub);
  if (o.writeRectifiedViews)
    for (const char* sub : {"rect_left", "rect_right"}) fs::create_directories(truth / sub);
  if (o.writeRectifiedDepth) fs::create_directories(truth / "rect_depth");

  const quorvr::RecordingCalibration calibration = Calibration(rig);
  if (!quorvr::WriteRecordingHeader(folder.string(), HeadsetDescription(o, scene), &calibration, error)) {
    result.message = error;
    return result;
  }
  if (o.writeScene && (!WriteJson(truth / "scene.json", SceneDescription(o, scene, rig), error) ||
                       !WriteRoomObj(scene, (truth / "room.obj").string(), error))) {
    result.message = error;
    return result;
  }

  const int w = o.width, h = o.height;
  // Rays are in the camera's own frame and do not depend on the head, so they are computed once;
  // per frame only the pose given to RenderView changes.
  const std::vector<Vec3> leftRays = FisheyeRays(rig.left, w, h), rightRays = FisheyeRays(rig.right, w, h);
  const bool rectified = o.writeRectifiedViews || o.writeRectifiedDepth;
  std::vector<Vec3> rectRays;
  std::vector<uint8_t> leftSeen, rightSeen;
  // One set of rays serves both rectified views, which differ only in their pose.
  if (rectified) rectRays = RectifiedRays(rig);
  if (o.writeRectifiedViews) {
    leftSeen = RectifiedCoverage(rig, 0);
    rightSeen = RectifiedCoverage(rig, 1);
  }

  const size_t cameraPixels = static_cast<size_t>(w) * h;
  const size_t rectPixels = static_cast<size_t>(rig.rectWidth) * rig.rectHeight;
  // Two camera images of four bytes per pixel, one above the other: the right camera fills the
  // first half and the left camera the second.
  std::vector<uint8_t> stacked(cameraPixels * 2 * 4);
  std::vector<float> depthLeft(cameraPixels), depthRight(cameraPixels);
  std::vector<uint8_t> labelLeft(cameraPixels), labelRight(cameraPixels);
  std::vector<uint8_t> rectLeft, rectRight;
  std::vector<float> rectDepth, window;
  if (rectified) {
    rectLeft.resize(rectPixels * 4);
    rectDepth.resize(rectPixels);
    window.resize(static_cast<size_t>(kDepthWindowWidth) * kDepthWindowHeight);
  }
  if (o.writeRectifiedViews) rectRight.resize(rectPixels * 4);

  DatasetWriter dataset;
  if (o.writeDataset && !dataset.Begin((truth / "dataset").string(), error)) {
    result.message = error;
    return result;
  }

  // Twelve floats per frame, the top three rows of the pose matrix, kept in memory until the loop
  // has ended.
  std::vector<float> poses(static_cast<size_t>(o.frameCount) * 12);
  const char* imageExtension = o.png ? "png" : "rgba";
  for (int frame = 0; frame < o.frameCount; ++frame) {
    float* record = &poses[static_cast<size_t>(frame) * 12];
    // The division is done in double, so frame 45 at 30 frames per second is taken at 1.5 s.
    ToPoseRecord(path.At(frame / o.frameRate), record);
    const Rigid head = FromPoseRecord(record);  // what the headset reports, float-rounded

    const bool depth = o.writeCameraDepth;
    // Null depth and label pointers tell RenderView to leave those outputs out.
    RenderView(scene, rightRays, w, h, rig.right.fx, head * rig.rightToHead,
               {stacked.data(), static_cast<size_t>(w) * 4, depth ? depthRight.data() : nullptr,
                depth ? labelRight.data() : nullptr});
    // The left image starts after all of the right one: at 612 x 460 that is 281520 pixels, or
    // byte 1126080.
    RenderView(scene, leftRays, w, h, rig.left.fx, head * rig.leftToHead,
               {stacked.data() + cameraPixels * 4, static_cast<size_t>(w) * 4,
                depth ? depthLeft.data() : nullptr, depth ? labelLeft.data() : nullptr});
    // Has to follow both renders, since RenderView sets each alpha byte to 255 and would wipe the
    // block. The number is the camera's index, so the upper image gets 1 and the lower one 0.
    WriteMetadata(stacked.data(), static_cast<uint32_t>(frame), 1);
    WriteMetadata(stacked.data() + cameraPixels * 4, static_cast<uint32_t>(frame), 0);
    const std::string image = Numbered(static_cast<uint32_t>(frame), imageExtension);
    const std::string f32 = Numbered(static_cast<uint32_t>(frame), "f32");
    const std::string u8 = Numbered(static_cast<uint32_t>(frame), "u8");
    // The jobs hold pointers into the buffers above, so nothing may resize or redraw these between
    // here and RunJobs.
    std::vector<WriteJob> jobs;
    auto addImage = [&](const fs::path& p, const std::vector<uint8_t>& rgba, int iw, int ih) {
      jobs.push_back({p, rgba.data(), 0, iw, ih, true, o.png});
    };
    auto addRaw = [&](const fs::path& p, const void* data, size_t bytes) {
      jobs.push_back({p, data, bytes, 0, 0, false, false});
    };
    addImage(folder / "frames" / image, stacked, w, 2 * h);
    if (depth) {
      addRaw(truth / "depth_left" / f32, depthLeft.data(), cameraPixels * sizeof(float));
      addRaw(truth / "depth_right" / f32, depthRight.data(), cameraPixels * sizeof(float));
      addRaw(truth / "label_left" / u8, labelLeft.data(), cameraPixels);
      addRaw(truth / "label_right" / u8, labelRight.data(), cameraPixels);
    }
    if (rectified) {
      // The left view is rendered even when only its depth is wanted, because the depth window is
      // cut from it; the colour pointer is then null.
      RenderView(scene, rectRays, rig.rectWidth, rig.rectHeight, rig.rectFocal, head * rig.rectLeftToHead,
                 {o.writeRectifiedViews ? rectLeft.data() : nullptr, static_cast<size_t>(rig.rectWidth) * 4,
                  rectDepth.data(), nullptr});
    }
    if (o.writeRectifiedViews) {
      RenderView(scene, rectRays, rig.rectWidth, rig.rectHeight, rig.rectFocal, head * rig.rectRightToHead,
                 {rectRight.data(), static_cast<size_t>(rig.rectWidth) * 4, nullptr, nullptr});
      // Only the colours are masked. The depth window below keeps its values even where the
      // fisheye camera sees nothing.
      Mask(rectLeft, leftSeen);
      Mask(rectRight, rightSeen);
      addImage(truth / "rect_left" / image, rectLeft, rig.rectWidth, rig.rectHeight);
      addImage(truth / "rect_right" / image, rectRight, rig.rectWidth, rig.rectHeight);
    }
    if (o.writeRectifiedDepth) {
      // Copies one row at a time because the source rows are longer than the window's. Window
      // pixel (0, 0) comes from rectified pixel (254, 134), which at a width of 1150 is index 134
      // * 1150 + 254 = 154354.
      for (int r = 0; r < kDepthWindowHeight; ++r)
        std::memcpy(&window[static_cast<size_t>(r) * kDepthWindowWidth],
                    &rectDepth[static_cast<size_t>(r + kDepthWindowY) * rig.rectWidth + kDepthWindowX],
                    kDepthWindowWidth * sizeof(float));
      addRaw(truth / "rect_depth" / f32, window.data(), window.size() * sizeof(float));
    }
    // Renders into the dataset writer's own buffers, so the waiting jobs are not disturbed. On
    // failure error is set and the break skips this frame's jobs.
    if (o.writeDataset &&
        !dataset.WriteFrame(scene, static_cast<uint32_t>(frame), head * rig.rectLeftToHead, error))
      break;
    if (!RunJobs(jobs, error)) break;
  }
  // Both breaks in the loop end here with error filled. Files of earlier frames stay on disk, but
  // no poses are written for them.
  if (!error.empty()) {
    result.message = error;
    return result;
  }
  if (!quorvr::WriteRecordingPoses(folder.string(), poses.data(), static_cast<size_t>(o.frameCount), error)) {
    result.message = error;
    return result;
  }
  result.ok = true;
  result.message = "wrote " + std::to_string(o.frameCount) + " frames of " + std::to_string(w) + " x " +
                   std::to_string(2 * h) + " to " + o.folder;
  return result;
}

}  // namespace

RecordingResult MakeRecording(const RecordingOptions& options)
{
  // Covers file system errors and failed allocations from anywhere in Make. The fresh result has
  // ok false by default, so only the message needs to be set.
  try {
    return Make(options);
  } catch (const std::exception& e) {
    RecordingResult result;
    result.message = std::string("recording not made: ") + e.what();
    return result;
  }
}

}  // namespace quorrec
