/*
 * Turns the connected headset's JSON calibration into rectified stereo parameters. The runtime's
 * serial number and tracking system name select the file, its version is checked, and its numbers
 * go into flat records that are rectified into the block held by State(), from which the getter
 * copies. The C functions run these stages in one go, while CameraParameters exposes them one by
 * one, with public arrays that can be changed between loading and calculating. Both routes share
 * the same State(), so a result, a log object or a device name set through one is seen by the
 * other. Initialization, or CalculateMatrix, has to come before the getter for its values to mean
 * anything.
 */
#include "StereoIntrinsics.h"

#include <json/json.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "OpenVRPathRegistry.h"
#include "StereoRectify.h"
#include "TessaroLog.h"
#include "openvr.h"

namespace {

constexpr int kRecordSize = 17;      // one camera's intrinsics record
constexpr int kExtrinsicsSize = 12;  // rotation, then translation
// 2 * 17 + 12 = 46 doubles: camera 1 starts at 0, camera 2 at 17, the extrinsics at 34.
constexpr int kBufferSize = 2 * kRecordSize + kExtrinsicsSize;
constexpr size_t kPropertyBufferSize = 126;
// The size of the rectified image handed to the rectification; its centre, (575, 375), becomes the
// principal point of both projections.
constexpr int kRectifiedWidth = 1150;
constexpr int kRectifiedHeight = 750;

// The library's process-wide state: one calibration at a time.
struct LibraryState {
  TessaroLogSystem* log = nullptr;
  // True only while log was created here. A log adopted from the caller must never be deleted by
  // this library.
  bool ownLog = false;
  // The runtime writes straight into these two buffers, and the getter hands them out as the
  // device's names. They can hold 125 characters and a terminator.
  char headsetSerial[kPropertyBufferSize] = {};
  char trackingSystem[kPropertyBufferSize] = {};
  std::string fileSerial;
  // The first four dot-separated pieces of the file's version; only the first decides whether the
  // file is accepted.
  int version[4] = {};
  CameraPairParameters values;  // the strings of this copy are not used
};

// The state is built on first use, so it is ready even for a call made during another object's
// static construction. Only that construction is synchronised, not the later reads and writes.
LibraryState& State()
{
  static LibraryState state;
  return state;
}

// Gives a text such as "CheckCapability:213". Callers pass the number as a literal, so the logged
// location stays the same when code moves.
std::string Location(const char* function, int line)
{
  return std::string(function) + ":" + std::to_string(line);
}

// Every log text of the calibration passes here; the texts stay word for word: hosts and log readers
// match them.
void Info(const std::string& message, Tessaro_Log::KXLogLevel level)
{
  // The log is null before the first setup and after ReleaseOwnLog; messages are then dropped
  // silently.
  if (State().log) State().log->DispatchInfo(0, message, level);
}
void Warning(unsigned code, const std::string& message, const char* function, int line)
{
  if (State().log) State().log->DispatchWarning(code, message, Location(function, line));
}
void Error(unsigned code, const std::string& message, const char* function, int line)
{
  if (State().log) State().log->DispatchError(code, message, Location(function, line));
}

// Replaces the current log, deleting it first if the library owns it. The pointer and flag are
// cleared before the new object is made, so an exception from its construction cannot leave a
// deleted log in the state.
void SetupLogSystem(void* logObject)
{
  LibraryState& s = State();
  if (s.ownLog) delete s.log;
  s.log = nullptr;
  s.ownLog = false;
  if (logObject) {
    s.log = static_cast<TessaroLogSystem*>(logObject);
  } else {
    s.log = new TessaroLogSystem(nullptr);
    // Set after the construction succeeded, so ownership is never claimed for a log that does not
    // exist.
    s.ownLog = true;
  }
  // These settings are applied to an adopted log too, so the caller's handler also gets this level
  // and file path.
  if (Tessaro_Log::KXIEventHandler* handler = s.log->GetHandler()) {
    handler->EnableTextOut(true);
    handler->SetEnabled(true);
    handler->SetLevel(10);
    handler->SetLogFilePath("Tessaro.log");
  }
}

// Does nothing for an adopted log. After an owned one is deleted, logging stays silent until the
// next SetupLogSystem.
void ReleaseOwnLog()
{
  LibraryState& s = State();
  if (!s.ownLog) return;
  delete s.log;
  s.log = nullptr;
  s.ownLog = false;
}

// The serial number and the tracking system name come from the runtime and each names one folder level
// under the configuration folder: anything that could step outside it is refused.
bool IsSinglePathComponent(const char* name)
{
  const std::string text(name);
  // An empty name would drop one folder level from the path, and ".." would climb one, so neither
  // can select a device folder.
  if (text.empty() || text == "." || text == "..") return false;
  return text.find('/') == std::string::npos && text.find('\\') == std::string::npos;
}

// A calibration file is a few kilobytes. Anything beyond this bound is not one (a link to a device that
// never ends, a file of gigabytes) and is refused as unreadable instead of being held in memory.
constexpr std::streamsize kMaxCalibrationFileBytes = 16 << 20;

// The file's bytes, read in pieces up to the bound: the size a file claims is not trusted (devices and
// pipes claim none), so reading stops as soon as the bound is passed.
bool ReadFileToString(const std::string& path, std::string& out)
{
  out.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char piece[1 << 16];
  while (in) {
    in.read(piece, sizeof piece);
    const std::streamsize got = in.gcount();
    // The last read usually comes up short and sets the stream's fail state, but its bytes still
    // count: a file of 70,000 bytes arrives as 65,536 and then 4,464. They are appended before the
    // loop condition sees the failure.
    if (got <= 0) break;
    // Checked before appending, so out never grows past 16,777,216 bytes; a file of exactly that
    // size is still accepted.
    if (static_cast<std::streamsize>(out.size()) + got > kMaxCalibrationFileBytes) {
      out.clear();
      return false;
    }
    out.append(piece, static_cast<size_t>(got));
  }
  // Only reaching the end of the file counts as success; a read error stops the loop without
  // setting eof. An empty file succeeds here with an empty text and is then refused by the parser.
  return in.eof();
}

// The whole file parsed as one JSON document; a file that does not parse announces itself on stdout.
bool ParseDocument(const std::string& path, Json::Value& root)
{
  root = Json::Value();
  std::string text;
  bool ok = ReadFileToString(path, text);
  if (ok) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  }
  if (!ok) {
    std::fputs("Parse fail\n", stdout);
    std::fflush(stdout);
    // Throws away anything parsed before the error. A null root makes Member return null for every
    // key, which Number reads as 0.
    root = Json::Value();
  }
  return ok;
}

// A member of an object; a missing member (or a missing parent) reads as null. A parent that is present
// but not an object is a file of the wrong shape.
const Json::Value& Member(const Json::Value& parent, const char* key)
{
  // Static, so the reference returned for a missing member outlives the call and lookups can be
  // nested: Member(Member(root, "a"), "b") gives null when "a" is missing.
  static const Json::Value null;
  if (parent.isNull()) return null;
  if (!parent.isObject())
    throw std::runtime_error(std::string("not an object where \"") + key + "\" is read");
  const Json::Value* member = parent.find(key, key + std::strlen(key));
  return member ? *member : null;
}

double Number(const Json::Value& value, const char* key)
{
  if (value.isNull()) return 0.0;
  // Booleans are refused explicitly, so true cannot pass as 1.
  if (value.isNumeric() && !value.isBool()) return value.asDouble();
  throw std::runtime_error(std::string("\"") + key + "\" is not a number");
}

// Reads exactly count numbers of an array into out. A missing array reads as zeros; an array of another
// length is refused after its elements that do fit are read (missing ones stay 0), so no element outside
// either the file's array or the record is touched.
void NumberArray(const Json::Value& value, const char* key, double* out, unsigned count)
{
  if (value.isNull()) return;
  if (!value.isArray()) throw std::runtime_error(std::string("\"") + key + "\" is not an array");
  const unsigned available = value.size();
  // With four values where eight are expected, out[0] to out[3] are filled, the rest keep the
  // caller's zeros, and the length check below then throws.
  for (unsigned i = 0; i < count && i < available; ++i) out[i] = Number(value[i], key);
  if (available != count)
    throw std::runtime_error(std::string("\"") + key + "\" holds " + std::to_string(available) + " values, " +
                             std::to_string(count) + " expected");
}

// Reading errors are gathered here and reported by the caller as one failed read.
struct ReadFailure {
  bool failed = false;
  std::string reason;
};

// Fills one record in the layout the header describes. The first bad field ends the reading of
// this camera, but the fields before it stay: a "yaw" that is text leaves width, height and pitch
// set and everything from record[3] on as the caller prepared it. The exception stops here, so the
// other records are still read.
void ParseCameraIntrinsics(int which, const std::string& path, double* record, ReadFailure& failure)
{
  Json::Value root;
  // The result is not needed: after a failed parse root is null and the fields below read as
  // zeros.
  ParseDocument(path, root);
  try {
    const Json::Value& camera = Member(root, which == 0 ? "tracked_camera" : "second_tracked_camera");
    const Json::Value& intr = Member(camera, "intrinsics");
    record[0] = Number(Member(intr, "width"), "width");
    record[1] = Number(Member(intr, "height"), "height");
    record[2] = Number(Member(camera, "pitch"), "pitch");
    record[3] = Number(Member(camera, "yaw"), "yaw");
    record[4] = Number(Member(camera, "roll"), "roll");
    record[5] = Number(Member(intr, "center_x"), "center_x");
    record[6] = Number(Member(intr, "center_y"), "center_y");
    record[7] = Number(Member(intr, "focal_x"), "focal_x");
    record[8] = Number(Member(intr, "focal_y"), "focal_y");
    NumberArray(Member(Member(intr, "distort"), "coeffs"), "coeffs", record + 9, 8);
  } catch (const std::exception& e) {
    failure.failed = true;
    failure.reason +=
        std::string(which == 0 ? "tracked_camera: " : "second_tracked_camera: ") + e.what() + "; ";
  }
}

// Rotation is read before translation, so a rotation of the wrong length leaves the translation at
// the caller's zeros. A zero translation is then refused by the rectification, because it gives no
// baseline.
void ParseDualExtrinsics(const std::string& path, double* record, ReadFailure& failure)
{
  Json::Value root;
  ParseDocument(path, root);
  try {
    const Json::Value& extrinsics = Member(root, "dual_extrinsics");
    NumberArray(Member(extrinsics, "rotation"), "rotation", record, 9);
    NumberArray(Member(extrinsics, "translation"), "translation", record + 9, 3);
  } catch (const std::exception& e) {
    failure.failed = true;
    failure.reason += std::string("dual_extrinsics: ") + e.what() + "; ";
  }
}

// A member of an object (the document's root or one below it), or null when it is absent.
const Json::Value* RootMember(const Json::Value& root, const char* key)
{
  // Unlike Member, this tells an absent key (null pointer) from a key whose value is JSON null (a
  // pointer to that value). Callers check that root is an object first, since find raises an
  // exception on other types such as arrays.
  return root.find(key, key + std::strlen(key));
}

// A serial number that is absent reads as empty; one that is not a string is a file that does not parse.
bool ParseDeviceSerialNumber(const std::string& path)
{
  Json::Value root;
  if (!ParseDocument(path, root) || !root.isObject()) return false;
  const Json::Value* serial = RootMember(root, "device_serial_number");
  // An explicit null is not a string either, so it fails here, while a missing key passes as an
  // empty serial number.
  if (serial && !serial->isString()) return false;
  State().fileSerial = serial ? serial->asString() : std::string();
  return true;
}

int VersionPiece(const std::string& piece)
{
  // atoi's reading (leading blanks, a sign, digits, anything after ignored) without its overflow.
  const long value = std::strtol(piece.c_str(), nullptr, 10);
  // Clamps where long is wider than int; where it is not, strtol already saturates. "2b" gives 2,
  // and an empty piece gives 0.
  if (value > 0x7fffffffL) return 0x7fffffff;
  if (value < -0x7fffffffL) return -0x7fffffff;
  return static_cast<int>(value);
}

// A version that is absent reads as 0 (refused as too old); one that is not a string does not parse.
bool ParseCalibrationVersion(const std::string& path)
{
  Json::Value root;
  if (!ParseDocument(path, root) || !root.isObject()) return false;
  const Json::Value* camera = RootMember(root, "tracked_camera");
  if (camera && !camera->isObject()) return false;
  const Json::Value* version = camera ? RootMember(*camera, "version") : nullptr;
  if (version && !version->isString()) return false;
  const std::string text = version ? version->asString() : std::string();
  size_t start = 0;
  // "2.1" takes two passes and sets version[0] = 2 and version[1] = 1. An empty text still takes
  // one pass, which sets version[0] = 0. Pieces after the fourth are walked over but not stored.
  for (int index = 0;; ++index) {
    const size_t stop = text.find('.', start);
    const std::string piece =
        text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    if (index < 4) State().version[index] = VersionPiece(piece);
    if (stop == std::string::npos) break;
    start = stop + 1;
  }
  return true;
}

// Builds the path of the connected headset's file and checks that it opens, filling headsetSerial
// and trackingSystem in State() on the way. CheckCapability and the getter use those names later,
// so this step has to run first. path is meaningful only when the result is true.
bool FindValidConfigFile(std::string& path)
{
  LibraryState& s = State();
  OpenVRPathRegistry registry;
  if (!registry.LoadFromFile()) {
    Error(20000, "Get OpenVR path failed", "FindValidConfigFile", 292);
    return false;
  }
  Info("found steam install path", Tessaro_Log::KXLogLevel_5);

  vr::EVRInitError initError = vr::VRInitError_None;
  // Tries a session the host may already have open before starting one. VR_Init is called only
  // when no interface comes back.
  auto* system = static_cast<vr::IVRSystem*>(vr::VR_GetGenericInterface(vr::IVRSystem_Version, &initError));
  if (!system) {
    // The failed attempt above may have left its own error code here, which must not be taken for
    // the result of VR_Init.
    initError = vr::VRInitError_None;
    vr::VR_Init(&initError, vr::VRApplication_Bootstrapper);
    if (initError == vr::VRInitError_None) {
      if (!vr::VR_IsInterfaceVersionValid(vr::IVRSystem_Version)) {
        // Closes the session just opened, since it lacks the needed interface version; the error
        // set next leads into the shared failure branch below. On success the session stays open
        // after this function returns.
        vr::VR_Shutdown();
        initError = vr::VRInitError_Init_InterfaceNotFound;
      } else {
        system = static_cast<vr::IVRSystem*>(vr::VR_GetGenericInterface(vr::IVRSystem_Version, &initError));
      }
    }
  }
  if (!system || initError != vr::VRInitError_None) {
    Error(20017, "openvr api init fail", "FindValidConfigFile", 306);
    return false;
  }

  vr::ETrackedPropertyError propError = vr::TrackedProp_Success;
  system->GetStringTrackedDeviceProperty(vr::k_unTrackedDeviceIndex_Hmd, vr::Prop_SerialNumber_String,
                                         s.headsetSerial, kPropertyBufferSize, &propError);
  // Forces a terminator, so the buffer can be used as a C string whatever the call wrote.
  s.headsetSerial[kPropertyBufferSize - 1] = '\0';
  if (propError != vr::TrackedProp_Success) {
    Error(20019, "openvr api GetDeviceInfo(serial number) fail", "FindValidConfigFile", 315);
    return false;
  }
  Info(std::string("using device : ") + s.headsetSerial, Tessaro_Log::KXLogLevel_3);

  propError = vr::TrackedProp_Success;
  system->GetStringTrackedDeviceProperty(vr::k_unTrackedDeviceIndex_Hmd, vr::Prop_TrackingSystemName_String,
                                         s.trackingSystem, kPropertyBufferSize, &propError);
  s.trackingSystem[kPropertyBufferSize - 1] = '\0';
  // Unlike a failed serial number, this is only logged. The buffer's content still has to pass
  // IsSinglePathComponent below, which refuses an empty name.
  if (propError != vr::TrackedProp_Success)
    Error(20020, "openvr api GetDeviceInfo fail(system name)", "FindValidConfigFile", 322);
  else
    Info(std::string("using system : ") + s.trackingSystem, Tessaro_Log::KXLogLevel_3);

  // The order is configuration folder, tracking system, serial number, config.json. The path is
  // joined before the names are checked because the error message quotes it; nothing is opened
  // until they pass.
  path = OpenVRPathRegistry::JoinPath(
      OpenVRPathRegistry::JoinPath(OpenVRPathRegistry::JoinPath(registry.GetConfigPath(), s.trackingSystem),
                                   s.headsetSerial),
      "config.json");

  // Blocks the calling thread, so initialization and LoadParameters take at least half a second
  // once they get this far.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  if (!IsSinglePathComponent(s.trackingSystem) || !IsSinglePathComponent(s.headsetSerial)) {
    Error(20010,
          "device config file open failed : " + path +
              " (the serial number and the tracking system name must each be one folder name)",
          "FindValidConfigFile", 340);
    return false;
  }
  // Tests only that the file opens. The parsing functions each open it again by path.
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    Error(20010, "device config file open failed : " + path, "FindValidConfigFile", 340);
    return false;
  }
  Info("found device config file : " + path, Tessaro_Log::KXLogLevel_5);
  return true;
}

// Only the version decides the result: "2.0" is accepted, while "1.9" or a missing version is
// refused. An unreadable or different serial number is logged, and the check goes on.
bool CheckCapability(const std::string& path)
{
  LibraryState& s = State();
  if (!ParseDeviceSerialNumber(path)) Error(20010, "parse faild", "CheckCapability", 213);
  if (std::string(s.headsetSerial) != s.fileSerial)
    Warning(20016,
            std::string("serial number not match(HMD-") + s.headsetSerial + " & JSON-" + s.fileSerial + ")",
            "CheckCapability", 218);
  if (!ParseCalibrationVersion(path)) {
    Error(20010, "parse faild", "CheckCapability", 222);
    return false;
  }
  if (s.version[0] >= 2) {
    Info("Cali_V2D_00000", Tessaro_Log::KXLogLevel_4);
    return true;
  }
  Error(20011, "Cali_not_valid", "CheckCapability", 230);
  return false;
}

// A file dimension as an unsigned pixel count; what cannot be one (negative, too large) reads as 0.
unsigned int Dimension(double value)
{
  // Written as a negated comparison so that NaN is refused too. The upper bound is 2 to the power
  // 32; converting a double outside the range of unsigned int is undefined, so the check must come
  // before the cast. 612.9 becomes 612.
  if (!(value >= 0.0) || value >= 4294967296.0) return 0;
  return static_cast<unsigned int>(value);
}

void CameraMatrix(const double* record, double* k)
{
  // Rearranges the record into [focal_x, 0, center_x; 0, focal_y, center_y; 0, 0, 1].
  const double values[9] = {record[7], 0.0, record[5], 0.0, record[8], record[6], 0.0, 0.0, 1.0};
  std::memcpy(k, values, sizeof(values));
}

// Processes the records into the block; false when the rectification refused them (the rectified values
// then keep what they held before).
bool ProcessJasonFile_MultipleShotMode(const double* camera1, const double* camera2, const double* extrinsics)
{
  CameraPairParameters& v = State().values;
  // The values up to the distortion are written before the rectification runs, so they change even
  // when it refuses the input.
  v.imageWidth = Dimension(camera1[0]);
  v.imageHeight = Dimension(camera1[1]);
  std::memcpy(v.extrinsicRotation, extrinsics, 9 * sizeof(double));
  std::memcpy(v.extrinsicTranslation, extrinsics + 9, 3 * sizeof(double));
  CameraMatrix(camera1, v.cameraMatrix1);
  CameraMatrix(camera2, v.cameraMatrix2);
  // Takes the first four of the eight stored coefficients, the number the fisheye model uses.
  std::memcpy(v.distortion1, camera1 + 9, 4 * sizeof(double));
  std::memcpy(v.distortion2, camera2 + 9, 4 * sizeof(double));

  bool ok = true;
  try {
    // These matrices wrap the block's arrays without copying, so the arrays must stay in place
    // during the call.
    cv::Mat k1(3, 3, CV_64F, v.cameraMatrix1), k2(3, 3, CV_64F, v.cameraMatrix2);
    cv::Mat d1(4, 1, CV_64F, v.distortion1), d2(4, 1, CV_64F, v.distortion2);
    cv::Mat r(3, 3, CV_64F, v.extrinsicRotation), t(3, 1, CV_64F, v.extrinsicTranslation);
    // Left empty so that the rectification creates them as double; the typed reads below depend on
    // that element type.
    cv::Mat r1, r2, p1, p2, q;
    KXstereoRectify_AnchorAtCxCy(k1, d1, k2, d2, cv::Size(), r, t, r1, r2, p1, p2, q, 0,
                                 cv::Size(kRectifiedWidth, kRectifiedHeight));
    std::memcpy(v.rectification1, r1.ptr<double>(), 9 * sizeof(double));
    std::memcpy(v.rectification2, r2.ptr<double>(), 9 * sizeof(double));
    // The projection block holds the rows with a step of three values, each row writing four: every later
    // row overwrites the last value of the one before, which leaves the 3 x 3 part in values 0..8.
    double proj1[12] = {}, proj2[12] = {};
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 4; ++col) {
        // Row 0 writes indices 0 to 3, row 1 writes 3 to 6 and row 2 writes 6 to 9. The second
        // row's first value replaces the first row's fourth, giving f, 0, cx, 0, f, cy, 0, 0, 1;
        // indices 10 and 11 are never written and stay 0.
        proj1[3 * row + col] = p1.at<double>(row, col);
        proj2[3 * row + col] = p2.at<double>(row, col);
      }
    std::memcpy(v.projection1, proj1, sizeof(proj1));
    std::memcpy(v.projection2, proj2, sizeof(proj2));
    // These are the centres from the file, not the rectified ones, which are in projection1 and
    // projection2.
    v.principalX[0] = camera1[5];
    v.principalX[1] = camera2[5];
    v.principalY[0] = camera1[6];
    v.principalY[1] = camera2[6];
    v.focalLength[0] = v.focalLength[1] = q.at<double>(2, 3);
    // Q holds the inverse of the baseline with a sign, so 1 / 64.75, about 0.01544, gives back
    // 64.75. The rectification has already refused a translation of zero length.
    v.baseline = 1.0 / std::fabs(q.at<double>(3, 2));
  } catch (const std::exception&) {
    Error(20009, "process cali_V2 data error", "ProcessJasonFile_MultipleShotMode", 205);
    ok = false;
  }
  // Set on both outcomes, so the return value, not the mode, tells whether the rectified values
  // are new.
  v.calibrationMode = 2;
  return ok;
}

// All three sections are read even after one fails, so a single log entry can list every reason.
// The records must come in zeroed, because missing fields are not written in every case.
bool ReadRecords(const std::string& path, double* camera1, double* camera2, double* extrinsics)
{
  ReadFailure failure;
  ParseCameraIntrinsics(0, path, camera1, failure);
  ParseCameraIntrinsics(1, path, camera2, failure);
  ParseDualExtrinsics(path, extrinsics, failure);
  for (const double* record : {camera1, camera2})
    for (int i : {0, 1})
      if (record[i] != 0.0 && Dimension(record[i]) == 0) {
        failure.failed = true;
        failure.reason += "image size out of range; ";
      }
  if (failure.failed) {
    Error(20009, "Get Parameters fail", "SetCameraParameters", 252);
    Info("calibration file " + path + " : " + failure.reason, Tessaro_Log::KXLogLevel_5);
  }
  return !failure.failed;
}

// Gives -1 only for a file that CheckCapability refuses. A failed read or rectification is logged,
// and the result is still 0 with whatever could be processed; LoadParameters and CalculateMatrix
// report those failures to their caller.
int SetCameraParameters(const std::string& path)
{
  if (!CheckCapability(path)) return -1;
  double camera1[kRecordSize] = {}, camera2[kRecordSize] = {}, extrinsics[kExtrinsicsSize] = {};
  ReadRecords(path, camera1, camera2, extrinsics);
  ProcessJasonFile_MultipleShotMode(camera1, camera2, extrinsics);
  return 0;
}

// count is in elements, not bytes, and the destination must have room for all of them.
template <typename T>
void CopyOut(T* dst, const T* src, size_t count)
{
  if (dst) std::memcpy(dst, src, count * sizeof(T));
}

int GetCameraParameters(int* calibrationMode, unsigned int* imageWidth, unsigned int* imageHeight,
                        double* principalX, double* principalY, double* focalLength, double* reserved1,
                        double* reserved2, double* baseline, double* extrinsicRotation,
                        double* extrinsicTranslation, double* cameraMatrix1, double* cameraMatrix2,
                        double* distortion1, double* distortion2, double* rectification1,
                        double* rectification2, double* projection1, double* projection2,
                        std::string& serialNumber, std::string& trackingSystemName)
{
  LibraryState& s = State();
  const CameraPairParameters& v = s.values;
  CopyOut(calibrationMode, &v.calibrationMode, 1);
  CopyOut(imageWidth, &v.imageWidth, 1);
  CopyOut(imageHeight, &v.imageHeight, 1);
  CopyOut(principalX, v.principalX, 2);
  CopyOut(principalY, v.principalY, 2);
  CopyOut(focalLength, v.focalLength, 2);
  CopyOut(reserved1, v.reserved1, 16);
  CopyOut(reserved2, v.reserved2, 16);
  CopyOut(baseline, &v.baseline, 1);
  CopyOut(extrinsicRotation, v.extrinsicRotation, 9);
  CopyOut(extrinsicTranslation, v.extrinsicTranslation, 3);
  CopyOut(cameraMatrix1, v.cameraMatrix1, 9);
  CopyOut(cameraMatrix2, v.cameraMatrix2, 9);
  CopyOut(distortion1, v.distortion1, 4);
  CopyOut(distortion2, v.distortion2, 4);
  CopyOut(rectification1, v.rectification1, 9);
  CopyOut(rectification2, v.rectification2, 9);
  CopyOut(projection1, v.projection1, 12);
  CopyOut(projection2, v.projection2, 12);
  int result = 0;
  try {
    // Assigning can throw when memory runs out. The numbers have been copied by then, so a result
    // of 1008 concerns the strings alone.
    serialNumber = s.headsetSerial;
    trackingSystemName = s.trackingSystem;
  } catch (const std::exception&) {
    Error(20013, "transfer device intrinsics & extrinsics failed", "GetCameraParameters", 411);
    result = 1008;
  }
  Info("OIE_GCP_00000", Tessaro_Log::KXLogLevel_4);
  // Must come after the last message, and runs on the failure path too. The calibration itself
  // stays in State(), so the getter can be called again.
  ReleaseOwnLog();
  return result;
}

}  // namespace

extern "C" int StereoIntrinsics_Initialization(void* logObject)
{
  try {
    SetupLogSystem(logObject);
    std::string path;
    if (!FindValidConfigFile(path)) return -1;
    return SetCameraParameters(path);
  } catch (...) {
    // No exception may cross the C interface, so each one becomes -1. The values of an earlier
    // successful call are not cleared.
    return -1;
  }
}

extern "C" int StereoIntrinsics_GetParameters(
    int* calibrationMode, unsigned int* imageWidth, unsigned int* imageHeight, double* principalX,
    double* principalY, double* focalLength, double* reserved1, double* reserved2, double* baseline,
    double* extrinsicRotation, double* extrinsicTranslation, double* cameraMatrix1, double* cameraMatrix2,
    double* distortion1, double* distortion2, double* rectification1, double* rectification2,
    double* projection1, double* projection2, std::string& serialNumber, std::string& trackingSystemName)
{
  try {
    return GetCameraParameters(calibrationMode, imageWidth, imageHeight, principalX, principalY, focalLength,
                               reserved1, reserved2, baseline, extrinsicRotation, extrinsicTranslation,
                               cameraMatrix1, cameraMatrix2, distortion1, distortion2, rectification1,
                               rectification2, projection1, projection2, serialNumber, trackingSystemName);
  } catch (...) {
    return 1008;
  }
}

CameraParameters::CameraParameters(void* logObject)
    : m_buffer(new double[kBufferSize]()), camera1(), camera2(), extrinsics()
{
  // Replaces the log for the whole library, not just for this object.
  SetupLogSystem(logObject);
}

// Frees only the buffer; the log and the calculated calibration belong to State() and outlive the
// object.
CameraParameters::~CameraParameters() { delete[] m_buffer; }

bool CameraParameters::LoadParameters()
{
  try {
    std::string path;
    if (!FindValidConfigFile(path) || !CheckCapability(path)) return false;
    double* record1 = m_buffer;
    double* record2 = m_buffer + kRecordSize;
    double* extr = m_buffer + 2 * kRecordSize;
    // Clears what an earlier load or calculation left, since a missing array leaves its slots
    // untouched.
    std::fill(m_buffer, m_buffer + kBufferSize, 0.0);
    if (!ReadRecords(path, record1, record2, extr)) return false;
    // Copied only after every section was read, so a failed load leaves the public arrays as they
    // were.
    std::memcpy(camera1, record1, sizeof(camera1));
    std::memcpy(camera2, record2, sizeof(camera2));
    std::memcpy(extrinsics, extr, sizeof(extrinsics));
    return true;
  } catch (...) {
    return false;
  }
}

bool CameraParameters::CalculateMatrix()
{
  try {
    // Takes the public arrays as they are now, including changes made by the caller, and needs no
    // file. On a new object they are all zero, so the zero translation is refused and the result
    // is false.
    std::memcpy(m_buffer, camera1, sizeof(camera1));
    std::memcpy(m_buffer + kRecordSize, camera2, sizeof(camera2));
    std::memcpy(m_buffer + 2 * kRecordSize, extrinsics, sizeof(extrinsics));
    return ProcessJasonFile_MultipleShotMode(m_buffer, m_buffer + kRecordSize, m_buffer + 2 * kRecordSize);
  } catch (...) {
    return false;
  }
}

bool CameraParameters::GetCalculatedMatrix(
    int* calibrationMode, unsigned int* imageWidth, unsigned int* imageHeight, double* principalX,
    double* principalY, double* focalLength, double* reserved1, double* reserved2, double* baseline,
    double* extrinsicRotation, double* extrinsicTranslation, double* cameraMatrix1, double* cameraMatrix2,
    double* distortion1, double* distortion2, double* rectification1, double* rectification2,
    double* projection1, double* projection2, std::string& serialNumber, std::string& trackingSystemName)
{
  // Reads the process-wide block, so it returns the latest calculation, even one made by another
  // object or by the C function.
  return StereoIntrinsics_GetParameters(calibrationMode, imageWidth, imageHeight, principalX, principalY,
                                        focalLength, reserved1, reserved2, baseline, extrinsicRotation,
                                        extrinsicTranslation, cameraMatrix1, cameraMatrix2, distortion1,
                                        distortion2, rectification1, rectification2, projection1, projection2,
                                        serialNumber, trackingSystemName) == 0;
}
