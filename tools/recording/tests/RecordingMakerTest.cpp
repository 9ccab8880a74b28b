/*
 * Makes recordings with MakeRecording and checks them from the outside, by reading the written
 * files back and comparing them with one another. Small readers turn JSON, raw arrays, poses and
 * the room mesh into matrices and triangles, and the geometry tests carry pixels through
 * calibration, mounting and head pose until they should land on that mesh. The read-only tests
 * share one recording, made before the first of them and removed after the last, so they must not
 * change its folder. Determinism, PNG output, another image size and refused options each use
 * folders of their own, named after the process id.
 */
#include "RecordingMaker.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "StereoRectify.h"
#include "VirtualHeadsetRecording.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string and no error, so a missing file shows up only
// in the checks made on the contents.
std::string ReadFile(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A parse error is recorded as a failure of the running test but does not stop it; the caller goes
// on with whatever was parsed.
Json::Value ReadJson(const fs::path& path)
{
  Json::Value root;
  std::istringstream in(ReadFile(path));
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << path << ": " << errors;
  return root;
}

// Reads the values in the machine's own byte order. Bytes at the end that do not fill a whole T
// are dropped, so the exact file length has to be checked separately.
template <typename T>
std::vector<T> ReadArray(const fs::path& path)
{
  const std::string bytes = ReadFile(path);
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// Nine numbers in row-major order, which is also how Matx stores them.
cv::Matx33d Mat33(const Json::Value& a)
{
  cv::Matx33d m;
  for (int i = 0; i < 9; ++i) m.val[i] = a[i].asDouble();
  return m;
}

// A 4 x 4 row-major rigid transform of scene.json, or a 3 x 4 pose record of poses.bin.
struct Transform {
  cv::Matx33d R;
  cv::Vec3d t;
  cv::Vec3d operator()(const cv::Vec3d& p) const { return R * p + t; }
  // The right operand acts first: (A * B)(p) equals A(B(p)), so a chain reads from the target
  // space on the left to the source space on the right.
  Transform operator*(const Transform& b) const { return {R * b.R, R * b.t + t}; }
};
// Takes the translation from elements 3, 7 and 11. The bottom row, elements 12 to 15, is not read.
Transform FromJson4(const Json::Value& a)
{
  Transform x;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) x.R(r, c) = a[4 * r + c].asDouble();
    x.t[r] = a[4 * r + 3].asDouble();
  }
  return x;
}
// One record is 12 floats, three rows of rotation and translation, so p must point at the start of
// a record: &poses[12 * frame].
Transform FromPose(const float* p)
{
  Transform x;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) x.R(r, c) = p[4 * r + c];
    x.t[r] = p[4 * r + 3];
  }
  return x;
}

// The fisheye calibration of one camera as config.json holds it.
struct FileCamera {
  cv::Matx33d K;
  cv::Vec4d D;
};
FileCamera CameraOf(const Json::Value& config, const char* key)
{
  const Json::Value& intr = config[key]["intrinsics"];
  FileCamera c;
  c.K = cv::Matx33d(intr["focal_x"].asDouble(), 0, intr["center_x"].asDouble(), 0, intr["focal_y"].asDouble(),
                    intr["center_y"].asDouble(), 0, 0, 1);
  // The file lists eight coefficients, but OpenCV's fisheye model has four, so the first four are
  // taken.
  for (int i = 0; i < 4; ++i) c.D[i] = intr["distort"]["coeffs"][i].asDouble();
  return c;
}

// The room mesh of room.obj: triangles with the name of their group.
struct Triangle {
  cv::Vec3d a, b, c;
  std::string group;
};
// Understands plain "v", "g" and "f" lines and skips others. A group name holds for the faces
// after it until the next "g", and vertices must come before the faces that use them.
std::vector<Triangle> ReadObj(const fs::path& path)
{
  std::vector<cv::Vec3d> vertices;
  std::vector<Triangle> triangles;
  std::istringstream in(ReadFile(path));
  std::string line, group;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string tag;
    l >> tag;
    if (tag == "v") {
      cv::Vec3d v;
      l >> v[0] >> v[1] >> v[2];
      vertices.push_back(v);
    } else if (tag == "g") {
      l >> group;
    } else if (tag == "f") {
      int i, j, k;
      l >> i >> j >> k;
      // OBJ counts vertices from 1. at() throws on an index outside the list instead of reading
      // past it.
      triangles.push_back({vertices.at(i - 1), vertices.at(j - 1), vertices.at(k - 1), group});
    }
  }
  return triangles;
}

double PointTriangleDistance(const cv::Vec3d& p, const Triangle& t)
{
  // Distance to the plane when the projection falls inside, else to the nearest edge.
  const cv::Vec3d ab = t.b - t.a, ac = t.c - t.a;
  // The normal comes from the triangle's own winding and the edge test below uses the same normal,
  // so the distance does not depend on which way the face is wound.
  const cv::Vec3d n = cv::normalize(ab.cross(ac));
  const double plane = (p - t.a).dot(n);
  const cv::Vec3d q = p - plane * n;
  const cv::Vec3d edges[3][2] = {{t.a, t.b}, {t.b, t.c}, {t.c, t.a}};
  bool inside = true;
  // The projected point q is inside when it lies on the inner side of the three edges; a point
  // exactly on an edge gives 0 and counts as inside.
  for (const auto& e : edges)
    if ((e[1] - e[0]).cross(q - e[0]).dot(n) < 0) inside = false;
  if (inside) return std::fabs(plane);
  double best = 1e9;
  for (const auto& e : edges) {
    const cv::Vec3d d = e[1] - e[0];
    // s is the foot of p along the edge, clamped to its ends. For the triangle (0,0,0), (1,0,0),
    // (0,1,0) and p = (2,0,1), the first edge gives s = 2, clamped to 1, and a distance of about
    // 1.414 to (1,0,0). Measuring from p, not q, keeps the height above the plane in the result.
    const double s = std::clamp((p - e[0]).dot(d) / d.dot(d), 0.0, 1.0);
    best = std::min(best, cv::norm(p - (e[0] + s * d)));
  }
  return best;
}

// The distance of p to the nearest triangle of the mesh, and that triangle's group.
double NearestGroup(const cv::Vec3d& p, const std::vector<Triangle>& mesh, std::string& group)
{
  double best = 1e9;
  for (const Triangle& t : mesh) {
    const double d = PointTriangleDistance(p, t);
    // On a tie the first triangle in file order keeps its place, so a point on the seam of two
    // surfaces may get the group of either. With an empty mesh, group stays as it was and the
    // result is 1e9.
    if (d < best) {
      best = d;
      group = t.group;
    }
  }
  return best;
}

// Cuts the group name at its first underscore: "chair_2" gives "chair". A name without one is
// returned whole, because substr accepts npos as a length.
std::string LabelClass(const std::string& group) { return group.substr(0, group.find('_')); }

// The tests name frames 0 to 2 directly, expect no file for frame 3, and build names as "00000"
// plus one digit, so changing this number means changing them too.
constexpr int kFrames = 3;
constexpr uint64_t kSeed = 7;

// One recording with every kind of ground truth, made once for the tests that only read it.
class MadeRecording : public ::testing::Test {
protected:
  // Options not set here keep their defaults, and the tests rely on those: 612x460 images, 30
  // frames per second, the default serial number and tracking system.
  static void SetUpTestSuite()
  {
    // One folder per process: test processes may run side by side in one work folder.
    s_folder = fs::absolute("made_seed7_" + std::to_string(getpid()));
    // Process ids are reused, so a run that was cut short may have left a folder of this name.
    fs::remove_all(s_folder);
    quorrec::RecordingOptions o;
    o.folder = s_folder.string();
    o.seed = kSeed;
    o.frameCount = kFrames;
    s_result = quorrec::MakeRecording(o);
  }
  static void TearDownTestSuite() { fs::remove_all(s_folder); }
  // A fatal failure in SetUp skips the test body, so a failed recording is reported with its own
  // message in each test and not as a row of missing files.
  void SetUp() override { ASSERT_TRUE(s_result.ok) << s_result.message; }

  static fs::path Truth(const std::string& sub) { return s_folder / "groundtruth" / sub; }
  static Json::Value Scene() { return ReadJson(Truth("scene.json")); }
  static Json::Value Config() { return ReadJson(s_folder / "lighthouse" / "LHR-QUOR0001" / "config.json"); }
  static std::vector<float> Poses() { return ReadArray<float>(s_folder / "poses.bin"); }

  // Static because googletest builds a new fixture object for each test, while the recording has
  // to outlive them.
  static fs::path s_folder;
  static quorrec::RecordingResult s_result;
};
fs::path MadeRecording::s_folder;
quorrec::RecordingResult MadeRecording::s_result;

TEST_F(MadeRecording, FilesHaveTheSizesOfTheFormat)
{
  const Json::Value h = ReadJson(s_folder / "headset.json");
  EXPECT_EQ(h["format"].asString(), "quorkx-recording");
  EXPECT_EQ(h["format_version"].asInt(), 1);
  EXPECT_EQ(h["serial_number"].asString(), "LHR-QUOR0001");
  EXPECT_EQ(h["tracking_system_name"].asString(), "lighthouse");
  EXPECT_EQ(h["stacked_frame_width"].asInt(), 612);
  // The two camera images are stacked: 2 * 460 = 920 rows.
  EXPECT_EQ(h["stacked_frame_height"].asInt(), 920);
  EXPECT_EQ(h["frame_count"].asInt(), kFrames);
  EXPECT_EQ(h["frame_rate"].asDouble(), 30.0);
  EXPECT_EQ(h["frame_format"].asString(), "rgba");
  EXPECT_EQ(h["tracking_space"].asString(), "standing");
  ASSERT_EQ(h["video_input_devices"].size(), 1u);
  const Json::Value& props = h["video_input_devices"][0]["properties"];
  ASSERT_EQ(props.size(), 17u);
  EXPECT_EQ(props[14]["name"].asString(), "Exposure");
  EXPECT_EQ(props[14]["caps_flags"].asInt(), 3);
  // A property the device does not support must leave its range out altogether, not write zeros.
  EXPECT_FALSE(props[6]["supported"].asBool());
  EXPECT_FALSE(props[6].isMember("min"));

  const Json::Value config = Config();
  EXPECT_EQ(config["device_serial_number"].asString(), "LHR-QUOR0001");
  EXPECT_EQ(config["tracked_camera"]["version"].asString(), "2.0.0");
  EXPECT_EQ(config["tracked_camera"]["intrinsics"]["distort"]["coeffs"].size(), 8u);
  EXPECT_EQ(config["dual_extrinsics"]["rotation"].size(), 9u);
  EXPECT_EQ(config["dual_extrinsics"]["translation"].size(), 3u);

  // A pose is 12 floats of 4 bytes, 48 bytes a frame, with no header.
  EXPECT_EQ(fs::file_size(s_folder / "poses.bin"), 48u * kFrames);
  // Width times height times bytes per pixel: 4 for RGBA and for float depth, 1 for labels. An
  // exact match shows that the raw files carry no header or row padding. The names cover both
  // sides and different frames.
  const std::map<std::string, uintmax_t> sizes = {{"frames/000000.rgba", 612u * 920 * 4},
                                                  {"groundtruth/depth_left/000000.f32", 612u * 460 * 4},
                                                  {"groundtruth/depth_right/000002.f32", 612u * 460 * 4},
                                                  {"groundtruth/label_left/000001.u8", 612u * 460},
                                                  {"groundtruth/label_right/000000.u8", 612u * 460},
                                                  {"groundtruth/rect_left/000002.rgba", 1150u * 750 * 4},
                                                  {"groundtruth/rect_right/000000.rgba", 1150u * 750 * 4},
                                                  {"groundtruth/rect_depth/000001.f32", 640u * 480 * 4}};
  for (const auto& [name, size] : sizes) {
    ASSERT_TRUE(fs::exists(s_folder / name)) << name;
    EXPECT_EQ(fs::file_size(s_folder / name), size) << name;
  }
  EXPECT_FALSE(fs::exists(s_folder / "frames" / "000003.rgba"));
}

// The virtual headset's own reader opens the recording whole.
TEST_F(MadeRecording, VirtualHeadsetOpensIt)
{
  quorvr::Recording recording;
  std::string error;
  ASSERT_TRUE(recording.Open(s_folder.string(), error)) << error;
  EXPECT_EQ(recording.Description().frameCount, static_cast<uint32_t>(kFrames));
  ASSERT_EQ(recording.Description().videoInputDevices.size(), 1u);
  // rfind with start position 0 can match only at the beginning, so this tests a prefix.
  EXPECT_EQ(recording.Description().videoInputDevices[0].friendlyName.rfind("QUOR Pro", 0), 0u);
}

TEST_F(MadeRecording, MetadataSitsInTheAlphaOfTheFirstTwentyPixels)
{
  for (int frame = 0; frame < kFrames; ++frame) {
    const std::string bytes = ReadFile(s_folder / "frames" / ("00000" + std::to_string(frame) + ".rgba"));
    // Bytes of one camera image, and so the offset from the upper image to the lower one.
    const size_t half = 612u * 460 * 4;
    for (int camera = 0; camera < 2; ++camera) {  // top half: the right camera (D = 1)
      const uint8_t* image = reinterpret_cast<const uint8_t*>(bytes.data()) + camera * half;
      uint8_t block[20];
      // The block is spread over the alpha bytes, one byte per pixel: pixel i holds it at byte 4 *
      // i + 3.
      for (int i = 0; i < 20; ++i) block[i] = image[4 * i + 3];
      // Reads two bytes, low byte first. A 32-bit value is joined from two such halves: 62160 is
      // stored as 208, 242, 0, 0, since 242 * 256 + 208 = 62160.
      auto u16 = [&](int at) { return block[at] | (block[at + 1] << 8); };
      EXPECT_EQ(u16(8), frame);
      EXPECT_EQ(u16(10), 30);
      EXPECT_EQ(u16(12) | (u16(14) << 16), 62160);
      EXPECT_EQ(u16(16), camera == 0 ? 1 : 0);
      // Beyond the block alpha must be opaque. The step of 997 shares no factor with the width of
      // 612, so the samples wander over the columns instead of repeating a few.
      for (int i = 20; i < 612 * 460; i += 997) ASSERT_EQ(image[4 * i + 3], 255);
    }
  }
}

TEST_F(MadeRecording, HeadMovesSmoothly)
{
  const std::vector<float> poses = Poses();
  ASSERT_EQ(poses.size(), 12u * kFrames);
  for (int f = 1; f < kFrames; ++f) {
    const Transform a = FromPose(&poses[12 * (f - 1)]), b = FromPose(&poses[12 * f]);
    const double step = cv::norm(b.t - a.t);
    // The lower bound catches a head that stands still, the upper one a jump: 0.03 m a frame is
    // 0.9 m/s at 30 frames per second.
    EXPECT_GT(step, 1e-4);
    EXPECT_LT(step, 0.03);
    const cv::Matx33d delta = a.R.t() * b.R;
    // The trace of a rotation is 1 + 2 cos(angle). The poses are stored as floats, so rounding can
    // push the cosine slightly above 1 for a tiny turn; without the clamp acos would return NaN.
    const double angle = std::acos(std::clamp((cv::trace(delta) - 1) / 2, -1.0, 1.0));
    EXPECT_LT(angle, 0.03);
    // +1 rules out a mirrored rotation. The tolerance leaves room for float storage.
    EXPECT_NEAR(cv::determinant(b.R), 1.0, 1e-5);
  }
}

// The rectified cameras of the ground truth are the ones the calibration library derives from the file.
TEST_F(MadeRecording, RectifiedCamerasFollowFromTheCalibrationFile)
{
  const Json::Value config = Config(), scene = Scene();
  const FileCamera left = CameraOf(config, "tracked_camera"),
                   right = CameraOf(config, "second_tracked_camera");
  const cv::Matx33d R = Mat33(config["dual_extrinsics"]["rotation"]);
  cv::Vec3d T;
  for (int i = 0; i < 3; ++i) T[i] = config["dual_extrinsics"]["translation"][i].asDouble();
  cv::Mat R1, R2, P1, P2, Q;
  // Takes the calibration only from the file, with the image size and the rectified size the
  // recording was made with. The results are compared exactly below, so config.json and scene.json
  // must carry their doubles without losing digits.
  KXstereoRectify_AnchorAtCxCy(left.K, left.D, right.K, right.D, cv::Size(612, 460), R, T, R1, R2, P1, P2, Q,
                               0, cv::Size(1150, 750));
  const Json::Value& rect = scene["rectified"];
  EXPECT_EQ(rect["focal"].asDouble(), Q.at<double>(2, 3));
  // Q(3, 2) holds the inverse of the baseline with a sign that depends on the direction of T,
  // hence fabs. The unit is that of T, millimetres.
  EXPECT_EQ(rect["baseline_mm"].asDouble(), 1.0 / std::fabs(Q.at<double>(3, 2)));
  // The principal point is the middle of the 1150x750 view: 575 and 375.
  EXPECT_EQ(rect["cx"].asDouble(), 575.0);
  EXPECT_EQ(rect["cy"].asDouble(), 375.0);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(rect["R1"][i].asDouble(), R1.at<double>(i / 3, i % 3));
    EXPECT_EQ(rect["R2"][i].asDouble(), R2.at<double>(i / 3, i % 3));
  }
  // The calibration is the headset's kind: focal length near 278 px, baseline near 64.75 mm.
  EXPECT_NEAR(left.K(0, 0), 278.0, 2.0);
  EXPECT_NEAR(rect["baseline_mm"].asDouble(), 64.75, 0.5);

  // Mounting: the right camera's pose follows from the left one through the extrinsics.
  const Transform leftToHead = FromJson4(scene["camera_to_head"]["left"]);
  const Transform rightToHead = FromJson4(scene["camera_to_head"]["right"]);
  const cv::Vec3d p1(0.3, -0.2, 2.0);
  // One physical point seen from both cameras. The extrinsics are in millimetres and the points in
  // metres, so T is scaled by 0.001; both mountings must then take the point to the same place in
  // head space.
  const cv::Vec3d p2 = R * p1 + 0.001 * T;  // metres
  EXPECT_LT(cv::norm(leftToHead(p1) - rightToHead(p2)), 1e-12);
}

// Every pixel's depth, carried through the file's calibration, the recorded pose and the mounting, lands on
// the room mesh, on a surface of the pixel's label.
TEST_F(MadeRecording, FisheyeDepthReprojectsOntoTheRoomMesh)
{
  const Json::Value config = Config(), scene = Scene();
  const std::vector<Triangle> mesh = ReadObj(Truth("room.obj"));
  ASSERT_GT(mesh.size(), 100u);
  const std::vector<float> poses = Poses();
  // The label number expected for each class of mesh group. labels.at() below throws for a class
  // that is not listed, so a new kind of furniture needs an entry here and in the dataset test.
  const std::map<std::string, int> labels = {{"bed", 1},   {"ceiling", 3}, {"chair", 4},
                                             {"floor", 5}, {"table", 10},  {"wall", 12}};
  for (int camera = 0; camera < 2; ++camera) {
    const FileCamera cam = CameraOf(config, camera == 0 ? "tracked_camera" : "second_tracked_camera");
    const Transform toHead = FromJson4(scene["camera_to_head"][camera == 0 ? "left" : "right"]);
    const int frame = 2;
    // Camera to head by the mounting, then head to world by the recorded pose of the same frame as
    // the depth image.
    const Transform toWorld = FromPose(&poses[12 * frame]) * toHead;
    const std::string side = camera == 0 ? "left" : "right";
    const std::vector<float> depth = ReadArray<float>(Truth("depth_" + side) / "000002.f32");
    const std::vector<uint8_t> label = ReadArray<uint8_t>(Truth("label_" + side) / "000002.u8");

    std::vector<cv::Point2d> pixels;
    // A grid of 51 rows and 68 columns, 3468 pixels, since each one is compared with the whole
    // mesh.
    for (int v = 2; v < 460; v += 9)
      for (int u = 3; u < 612; u += 9) pixels.emplace_back(u, v);
    std::vector<cv::Point2d> normalised;
    // Undoing the fisheye distortion is iterative. The tight stopping rule keeps its own error far
    // below the 0.1 mm allowed at the end. Without a new camera matrix the output is in normalised
    // coordinates, x/z and y/z.
    cv::fisheye::undistortPoints(
        pixels, normalised, cv::Mat(cam.K), cv::Mat(cam.D), cv::noArray(), cv::noArray(),
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-14));
    int checked = 0, labelAgrees = 0;
    double worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      const size_t index = static_cast<size_t>(pixels[i].y) * 612 + static_cast<size_t>(pixels[i].x);
      const double z = depth[index];
      ASSERT_GT(z, 0.0) << "every pixel of the closed room sees a surface";
      // Depth is measured along the optical axis, not along the ray, so the point is (x * z, y *
      // z, z).
      const cv::Vec3d world = toWorld(cv::Vec3d(normalised[i].x * z, normalised[i].y * z, z));
      std::string group;
      const double best = NearestGroup(world, mesh, group);
      worst = std::max(worst, best);
      ++checked;
      if (labels.at(LabelClass(group)) == label[index]) ++labelAgrees;
    }
    // The distance must hold for the worst pixel. Labels get one percent of slack, 35 of the 3468
    // pixels, because where two surfaces meet the nearest triangle may belong to the neighbour.
    EXPECT_LT(worst, 1e-4) << side;
    EXPECT_GE(labelAgrees, checked * 99 / 100) << side;
  }
}

// The dataset folder in the reconstruction's reader layout: depth in millimetres read back with the
// reader's projection (principal point at the image centre, y up) and the camera-to-world pose file lands
// on the room mesh once the dataset world's z is negated back into the standing space.
TEST_F(MadeRecording, DatasetFramesReprojectOntoTheRoomMesh)
{
  const fs::path folder = Truth("dataset");
  EXPECT_EQ(ReadFile(folder / "focal_length.txt"), "525\n");
  const std::vector<Triangle> mesh = ReadObj(Truth("room.obj"));
  const std::map<std::string, int> labels = {{"bed", 1},   {"ceiling", 3}, {"chair", 4},
                                             {"floor", 5}, {"table", 10},  {"wall", 12}};
  for (int frame = 0; frame < kFrames; ++frame) {
    const std::string base = (folder / ("frame-00000" + std::to_string(frame))).string();
    // IMREAD_UNCHANGED keeps the 16-bit depth and the single channel; the default mode would turn
    // the image into 8-bit colour.
    const cv::Mat depth = cv::imread(base + ".depth.png", cv::IMREAD_UNCHANGED);
    const cv::Mat color = cv::imread(base + ".color.png", cv::IMREAD_UNCHANGED);
    const cv::Mat label = cv::imread(base + ".label.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(depth.type(), CV_16UC1);
    ASSERT_EQ(color.type(), CV_8UC3);
    ASSERT_EQ(label.type(), CV_8UC1);
    ASSERT_EQ(depth.size(), cv::Size(640, 480));
    ASSERT_EQ(color.size(), cv::Size(640, 480));
    ASSERT_EQ(label.size(), cv::Size(640, 480));

    Transform pose;
    std::istringstream text(ReadFile(base + ".pose.txt"));
    double last[4];
    for (int r = 0; r < 3; ++r) text >> pose.R(r, 0) >> pose.R(r, 1) >> pose.R(r, 2) >> pose.t[r];
    for (double& v : last) text >> v;
    // Fails when one of the 16 numbers is missing or unreadable, before the pose is used.
    ASSERT_TRUE(static_cast<bool>(text));
    EXPECT_EQ(last[0], 0.0);
    EXPECT_EQ(last[3], 1.0);
    // Relative to the fisheye spaces the camera's y and the world's z are both flipped. The two
    // mirrorings cancel in the pose, so it stays a proper rotation with determinant +1.
    EXPECT_NEAR(cv::determinant(pose.R), 1.0, 1e-6) << "a rigid pose";
    EXPECT_LT(cv::norm(pose.R.t() * pose.R - cv::Matx33d::eye(), cv::NORM_INF), 1e-6);

    int checked = 0, labelAgrees = 0;
    double worst = 0;
    for (int v = 1; v < 480; v += 17) {
      for (int u = 2; u < 640; u += 17) {
        const double z = depth.at<uint16_t>(v, u) * 0.001;
        ASSERT_GT(z, 0.0) << "every pixel of the closed room sees a surface";
        // Rows count downwards while y points up, hence 240 - v. Pixel (2, 1) at 2 m gives x =
        // -318 / 525 * 2 = -1.211 and y = 239 / 525 * 2 = 0.910.
        const cv::Vec3d camera((u - 320.0) / 525.0 * z, (240.0 - v) / 525.0 * z, z);
        cv::Vec3d world = pose(camera);
        // The mesh is in the standing space, so the point has to leave the dataset world before it
        // is compared.
        world[2] = -world[2];
        std::string group;
        const double best = NearestGroup(world, mesh, group);
        worst = std::max(worst, best);
        ++checked;
        if (labels.at(LabelClass(group)) == label.at<uint8_t>(v, u)) ++labelAgrees;
      }
    }
    // Depth is stored in whole millimetres, and near the image corner one millimetre of z moves
    // the point about 1.25 mm along its ray, so the limit is 2 mm here instead of the 0.1 mm of
    // the float depth.
    EXPECT_LT(worst, 2e-3) << "frame " << frame << ": millimetre depth";
    EXPECT_GE(labelAgrees, checked * 98 / 100) << "frame " << frame;
  }
}

// The rectified views are what the undistortion makes of the fisheye images with the file's calibration:
// OpenCV's fisheye maps over the recorded frame give the same picture and the same geometry.
TEST_F(MadeRecording, FisheyeImagesAgreeWithTheRectifiedViews)
{
  const Json::Value config = Config(), scene = Scene();
  const std::string frame = ReadFile(s_folder / "frames" / "000001.rgba");
  // Wraps the bytes of the string without copying, so the string must live as long as the image.
  // The const_cast is only for the constructor; the pixels are read, not written.
  const cv::Mat stacked(920, 612, CV_8UC4, const_cast<char*>(frame.data()));
  const double f = scene["rectified"]["focal"].asDouble();
  // Both rectified cameras share this focal length and centre and differ only in their rotation.
  const cv::Matx33d P(f, 0, 575, 0, f, 375, 0, 0, 1);
  for (int camera = 0; camera < 2; ++camera) {
    const FileCamera cam = CameraOf(config, camera == 0 ? "tracked_camera" : "second_tracked_camera");
    const cv::Matx33d Rk = Mat33(scene["rectified"][camera == 0 ? "R1" : "R2"]);
    cv::Mat mapX, mapY, undistorted;
    cv::fisheye::initUndistortRectifyMap(cam.K, cam.D, Rk, P, cv::Size(1150, 750), CV_32FC1, mapX, mapY);
    // The left camera is the lower half of the stacked frame, rows 460 to 919.
    const cv::Mat image = stacked.rowRange(camera == 0 ? 460 : 0, camera == 0 ? 920 : 460);
    cv::remap(image, undistorted, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    const std::string name = camera == 0 ? "rect_left" : "rect_right";
    const std::string truthBytes = ReadFile(Truth(name) / "000001.rgba");
    const cv::Mat truth(750, 1150, CV_8UC4, const_cast<char*>(truthBytes.data()));

    double sum = 0;
    int count = 0, close = 0, coverageMismatch = 0;
    for (int v = 0; v < 750; ++v)
      for (int u = 0; u < 1150; ++u) {
        const float x = mapX.at<float>(v, u), y = mapY.at<float>(v, u);
        // Bilinear sampling also reads the next pixel. Staying one pixel inside the image keeps
        // the black border of remap out of the comparison.
        const bool inside = x >= 1 && y >= 1 && x <= 610 && y <= 458;
        const cv::Vec4b t = truth.at<cv::Vec4b>(v, u);
        // Alpha 0 in the ground truth marks a pixel it does not cover. It may not do so where the
        // fisheye image has a value.
        if (inside && t[3] == 0) ++coverageMismatch;
        if (!inside || t[3] == 0) continue;
        const cv::Vec4b a = undistorted.at<cv::Vec4b>(v, u);
        // Only the colour channels are compared, since the alpha of the recorded frame also
        // carries metadata.
        const double diff = (std::abs(a[0] - t[0]) + std::abs(a[1] - t[1]) + std::abs(a[2] - t[2])) / 3.0;
        sum += diff;
        ++count;
        if (diff <= 12) ++close;
      }
    // More than half of the view must have been compared, or the averages below could pass on a
    // handful of pixels.
    ASSERT_GT(count, 1150 * 750 / 2);
    EXPECT_EQ(coverageMismatch, 0) << name;
    EXPECT_LT(sum / count, 2.0) << name;
    EXPECT_GT(close, count * 98 / 100) << name;

    if (camera != 0) continue;
    // The depth window: rectified depth seen from the fisheye camera matches the fisheye depth there.
    const std::vector<float> window = ReadArray<float>(Truth("rect_depth") / "000001.f32");
    const std::vector<float> fisheyeDepth = ReadArray<float>(Truth("depth_left") / "000001.f32");
    std::vector<double> errors;
    for (int r = 0; r < 480; r += 4)
      for (int c = 0; c < 640; c += 4) {
        // The 640x480 depth window starts at column 254 and row 134 of the rectified view, so
        // window pixel (0, 0) is view pixel (254, 134).
        const int u = 254 + c, v = 134 + r;
        const double d = window[static_cast<size_t>(r) * 640 + c];
        ASSERT_GT(d, 0.0);
        // R1 turns the fisheye camera into the rectified one and its transpose turns back. The
        // comparison needs z along the fisheye camera's own axis.
        const cv::Vec3d inCamera = Rk.t() * cv::Vec3d((u - 575) / f * d, (v - 375) / f * d, d);
        const int x = static_cast<int>(std::lround(mapX.at<float>(v, u)));
        const int y = static_cast<int>(std::lround(mapY.at<float>(v, u)));
        const double z = fisheyeDepth[static_cast<size_t>(y) * 612 + x];
        errors.push_back(std::fabs(z - inCamera[2]) / inCamera[2]);
      }
    // The fisheye depth is taken at the nearest whole pixel, which at an object's edge can lie on
    // another surface. The limits are therefore set on the median and the 90 percent point of the
    // 19200 relative errors, not on the largest.
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() / 2], 0.003);
    EXPECT_LT(errors[errors.size() * 9 / 10], 0.01);
  }
}

TEST_F(MadeRecording, MeshFacesTurnTowardTheFreeSpace)
{
  const Json::Value scene = Scene();
  std::map<std::string, cv::Vec3d> boxCentres;
  for (const Json::Value& b : scene["room"]["boxes"]) {
    cv::Vec3d c;
    for (int a = 0; a < 3; ++a) c[a] = 0.5 * (b["min"][a].asDouble() + b["max"][a].asDouble());
    boxCentres[b["name"].asString()] = c;
  }
  cv::Vec3d roomCentre;
  for (int a = 0; a < 3; ++a)
    roomCentre[a] = 0.5 * (scene["room"]["min"][a].asDouble() + scene["room"]["max"][a].asDouble());
  int sides = 0, boxFaces = 0;
  for (const Triangle& t : ReadObj(Truth("room.obj"))) {
    // The direction follows from the order of the vertices, so this tests the winding of the
    // faces. Its length does not matter, as only signs are used.
    const cv::Vec3d normal = (t.b - t.a).cross(t.c - t.a);
    const cv::Vec3d centroid = (t.a + t.b + t.c) / 3.0;
    const auto box = boxCentres.find(t.group);
    // A group that is not the name of a box is a side of the room. Those must face the room's
    // centre, and box faces must point away from the centre of their own box.
    if (box == boxCentres.end()) {
      EXPECT_GT(normal.dot(roomCentre - centroid), 0) << t.group;
      ++sides;
    } else {
      EXPECT_GT(normal.dot(centroid - box->second), 0) << t.group;
      ++boxFaces;
    }
  }
  // Six sides of two triangles each, and the same for each box. The exact counts also catch a
  // group name that matches no box, as its faces would be counted as sides.
  EXPECT_EQ(sides, 12);
  EXPECT_EQ(boxFaces, 12 * static_cast<int>(boxCentres.size()));
}

// Keys are paths relative to the folder, so two recordings in different places can be compared
// name by name.
std::map<std::string, std::string> FolderContents(const fs::path& folder)
{
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = ReadFile(entry.path());
  return files;
}

// Removes the recordings a test made when it ends.
struct Cleanup {
  std::vector<std::string> folders;
  // Being a destructor, it also runs when an ASSERT leaves the test early, so a test declares it
  // before it makes its recordings.
  ~Cleanup()
  {
    for (const std::string& f : folders) fs::remove_all(f);
  }
};

quorrec::RecordingOptions SmallOptions(const std::string& folder, uint64_t seed)
{
  quorrec::RecordingOptions o;
  // The process id keeps tests that run side by side apart. One process always gets the same
  // folder for the same name.
  o.folder = fs::absolute(folder + "_" + std::to_string(getpid())).string();
  o.seed = seed;
  o.frameCount = 2;
  // Leaves out the 1150x750 views to keep these recordings small; the other kinds keep their
  // defaults.
  o.writeRectifiedViews = false;
  return o;
}

// The same seed gives the same folder byte for byte, whatever the number of threads; another seed
// another room, calibration and path.
TEST(RecordingMaker, IsDeterministicFromTheSeed)
{
  // Only the folder names are wanted here. They do not depend on the seed, so 0 serves for all
  // three.
  Cleanup cleanup{
      {SmallOptions("det_a", 0).folder, SmallOptions("det_b", 0).folder, SmallOptions("det_c", 0).folder}};
  const int threads = omp_get_max_threads();
  // The thread count is a setting that outlasts this test, so it is put back before the first
  // ASSERT can return.
  omp_set_num_threads(1);
  const quorrec::RecordingResult a = quorrec::MakeRecording(SmallOptions("det_a", 11));
  // At least three threads are asked for even on a machine with a single core; otherwise both runs
  // could use one thread and the comparison would show nothing.
  omp_set_num_threads(std::max(threads, 3));
  const quorrec::RecordingResult b = quorrec::MakeRecording(SmallOptions("det_b", 11));
  const quorrec::RecordingResult c = quorrec::MakeRecording(SmallOptions("det_c", 12));
  omp_set_num_threads(threads);
  ASSERT_TRUE(a.ok && b.ok && c.ok) << a.message << b.message << c.message;

  const auto filesA = FolderContents(cleanup.folders[0]), filesB = FolderContents(cleanup.folders[1]),
             filesC = FolderContents(cleanup.folders[2]);
  // Equal counts and each name of A found in B mean that the sets of files are the same.
  ASSERT_EQ(filesA.size(), filesB.size());
  for (const auto& [name, bytes] : filesA) {
    ASSERT_TRUE(filesB.count(name)) << name;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files in full when they
    // differ.
    EXPECT_TRUE(bytes == filesB.at(name)) << name << " differs between two runs with one seed";
  }
  for (const char* name :
       {"frames/000000.rgba", "poses.bin", "lighthouse/LHR-QUOR0001/config.json", "groundtruth/room.obj"})
    EXPECT_FALSE(filesA.at(name) == filesC.at(name)) << name << " is the same for two seeds";
}

TEST(RecordingMaker, PngFramesHoldTheSamePixels)
{
  quorrec::RecordingOptions raw = SmallOptions("fmt_raw", 5), png = SmallOptions("fmt_png", 5);
  Cleanup cleanup{{raw.folder, png.folder}};
  raw.frameCount = png.frameCount = 1;
  png.png = true;
  ASSERT_TRUE(quorrec::MakeRecording(raw).ok);
  ASSERT_TRUE(quorrec::MakeRecording(png).ok);
  EXPECT_EQ(ReadJson(fs::path(png.folder) / "headset.json")["frame_format"].asString(), "png");
  const cv::Mat decoded = cv::imread(png.folder + "/frames/000000.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(decoded.type(), CV_8UC4);
  ASSERT_EQ(decoded.size(), cv::Size(612, 920));
  cv::Mat rgba;
  // OpenCV decodes to BGRA, while the raw frames are stored as RGBA.
  cv::cvtColor(decoded, rgba, cv::COLOR_BGRA2RGBA);
  const std::string bytes = ReadFile(raw.folder + "/frames/000000.rgba");
  // The sizes must agree before memcmp reads that many bytes from both. The comparison includes
  // alpha, so the metadata block must survive the PNG file too.
  ASSERT_EQ(bytes.size(), rgba.total() * 4);
  EXPECT_EQ(std::memcmp(bytes.data(), rgba.data, bytes.size()), 0);

  quorvr::Recording recording;
  std::string error;
  EXPECT_TRUE(recording.Open(png.folder, error)) << error;
}

TEST(RecordingMaker, OtherCameraSizeAndNoGroundTruth)
{
  quorrec::RecordingOptions o = SmallOptions("size_640", 2);
  o.width = 640;
  o.height = 480;
  Cleanup cleanup{{o.folder}};
  o.trackingSystemName = "brenmoreyes";
  // SmallOptions has already switched off the rectified views, so with these four no kind of
  // ground truth is left and not even its folder may appear.
  o.writeScene = o.writeCameraDepth = o.writeRectifiedDepth = o.writeDataset = false;
  const quorrec::RecordingResult r = quorrec::MakeRecording(o);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(fs::file_size(o.folder + "/frames/000001.rgba"), 640u * 960 * 4);
  EXPECT_FALSE(fs::exists(o.folder + "/groundtruth"));
  // Tracking system and serial number are folder names on the way to config.json, so another
  // system name moves the file.
  const Json::Value config = ReadJson(o.folder + "/brenmoreyes/LHR-QUOR0001/config.json");
  EXPECT_EQ(config["tracked_camera"]["intrinsics"]["width"].asInt(), 640);
}

// Options that cannot make a usable recording are refused before anything is written.
struct BadOptionCase {
  // Becomes part of the test name and of the folder name, so it must be made of letters and
  // digits.
  const char* name;
  // Spoils one option of an otherwise valid set. A plain function pointer is enough because the
  // lambdas capture nothing.
  void (*edit)(quorrec::RecordingOptions&);
  // A piece of the expected message, which shows that the refusal came from the spoiled option and
  // not from another one.
  const char* message;
};

// googletest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const BadOptionCase& c, std::ostream* os) { *os << c.name; }

class RecordingMakerRefusal : public ::testing::TestWithParam<BadOptionCase> {};

TEST_P(RecordingMakerRefusal, WritesNothing)
{
  quorrec::RecordingOptions o = SmallOptions(std::string("bad_") + GetParam().name, 1);
  // Done before the edit, which may clear the folder name. A leftover folder would make the final
  // check fail for no reason.
  fs::remove_all(o.folder);
  GetParam().edit(o);
  const quorrec::RecordingResult r = quorrec::MakeRecording(o);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find(GetParam().message), std::string::npos) << r.message;
  // The case without a folder name has no path to look for.
  if (!o.folder.empty()) {
    EXPECT_FALSE(fs::exists(o.folder));
  }
}

// NaN has a case of its own because it compares false with any number, so a test such as "rate <=
// 0" alone would let it through. Serial number and system name become folder names, so separators,
// ".." and an empty name are tried as well. The last argument names each test after its case
// instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingMakerRefusal,
    ::testing::Values(
        BadOptionCase{"noFolder", [](quorrec::RecordingOptions& o) { o.folder.clear(); },
                      "no recording folder"},
        BadOptionCase{"noFrames", [](quorrec::RecordingOptions& o) { o.frameCount = 0; }, "frame count"},
        BadOptionCase{"zeroRate", [](quorrec::RecordingOptions& o) { o.frameRate = 0; }, "frame rate"},
        BadOptionCase{"nanRate", [](quorrec::RecordingOptions& o) { o.frameRate = std::nan(""); },
                      "frame rate"},
        BadOptionCase{"tinyImage", [](quorrec::RecordingOptions& o) { o.width = 8; }, "camera image"},
        BadOptionCase{"serialWithSlash", [](quorrec::RecordingOptions& o) { o.serialNumber = "a/b"; },
                      "serial number"},
        BadOptionCase{"serialDotDot", [](quorrec::RecordingOptions& o) { o.serialNumber = ".."; },
                      "serial number"},
        BadOptionCase{"serialTooLong",
                      [](quorrec::RecordingOptions& o) { o.serialNumber = std::string(126, 'S'); },
                      "serial number"},
        BadOptionCase{"systemWithBackslash",
                      [](quorrec::RecordingOptions& o) { o.trackingSystemName = "x\\y"; },
                      "tracking system name"},
        BadOptionCase{"systemEmpty", [](quorrec::RecordingOptions& o) { o.trackingSystemName.clear(); },
                      "tracking system name"}),
    [](const ::testing::TestParamInfo<BadOptionCase>& info) { return info.param.name; });

}  // namespace
