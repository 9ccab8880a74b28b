// Target of the whole dataset reader (replay builds only: the reconstruction is built by the system's own
// compiler, without libFuzzer): the bytes become a dataset folder's focal length file and the pose files
// of up to four frames, and the reader plays it as the engine does (open, then the pose and the depth of
// each frame, a rewind on the way). Whatever the files, every pose it hands out is one a camera can have,
// and every call ends in a frame, no frame, a warning or the documented std::invalid_argument /
// std::out_of_range of a pose token.
//
// Input: one byte of the frame count (1 to 4), four bytes of a rewind count (little-endian int32, asked
// after the first frame), then the focal length text and the pose texts, separated by "\n===\n".
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "DatasetReader.h"
#include "FuzzTarget.h"
#include "GlobalAppState.h"
#include "quorcore/EventHandler.h"
#include "quorrecon/CameraLimits.h"

namespace {

constexpr int kW = 8, kH = 6;
const char* const kSeparator = "\n===\n";

void Check(bool condition)
{
  if (!condition) __builtin_trap();
}

// The folder of this process, with the depth images of four frames: in memory where the system has such
// a folder (on a disk every input would wait for it); removed at exit.
const std::string& Folder()
{
  static const std::string path = [] {
    std::string pattern;
    for (const std::string& base :
         {std::string("/dev/shm"), std::filesystem::temp_directory_path().string()}) {
      pattern = base + "/quor_fuzz_reader_XXXXXX";
      if (::mkdtemp(&pattern[0]) != nullptr) break;
      pattern.clear();
    }
    if (pattern.empty()) std::abort();
    for (int n = 0; n < 4; ++n) {
      const cv::Mat depth(kH, kW, CV_16UC1, cv::Scalar(1000 + 250 * n));
      if (!cv::imwrite(pattern + "/frame-00000" + std::to_string(n) + ".depth.png", depth)) std::abort();
    }
    return pattern;
  }();
  static const bool removedAtExit = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove_all(path, ec);
           }) == 0;
  }();
  (void)removedAtExit;
  return path;
}

void Write(const std::string& path, const std::string& text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Pack(unsigned frames, int32_t rewind, const std::vector<std::string>& texts)
{
  std::string out(1, static_cast<char>(frames - 1));
  out.append(reinterpret_cast<const char*>(&rewind), 4);
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? kSeparator : "") + texts[i];
  return out;
}

}  // namespace

namespace quorfuzz {

std::vector<std::string> Seeds()
{
  const std::string identity = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  const std::string step = "0 -1 0 4\n1\t0 0\t8\n0 0 1 12\r\n0 0 0 1\n";
  return {
      Pack(2, 0, {"525\n", identity, step}),
      Pack(3, 1, {"571.26\n", step, identity, step}),
      Pack(4, -2, {"64\n", identity, "nan 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n", step, identity}),
      Pack(2, 2147483647, {"2\n", "1 0 0 1e30\n0 1 0 0\n0 0 1 0\n0 0 0 1\n", identity}),
      Pack(2, -2147483647 - 1, {"no number\n", "1 2 3\n", identity}),
      Pack(1, 5, {"", "1 0 0 1e50\n"}),
  };
}

}  // namespace quorfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 5) return 0;
  const unsigned frames = 1u + data[0] % 4u;
  int32_t rewind = 0;
  std::memcpy(&rewind, data + 1, 4);
  std::vector<std::string> texts;
  const std::string rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  for (size_t at = 0;;) {
    const size_t next = rest.find(kSeparator, at);
    texts.push_back(rest.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + std::strlen(kSeparator);
  }
  const std::string& folder = Folder();
  std::error_code ec;
  std::filesystem::remove(folder + "/focal_length.txt", ec);
  Write(folder + "/focal_length.txt", texts[0]);
  for (unsigned n = 0; n < 4; ++n) {
    const std::string pose = folder + "/frame-00000" + std::to_string(n) + ".pose.txt";
    std::filesystem::remove(pose, ec);
    if (n + 1 < texts.size()) Write(pose, texts[n + 1]);
  }

  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  Quor::GlobalAppState::DeleteInstance();
  Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  s.s_adapterWidth = kW;
  s.s_adapterHeight = kH;
  s.s_datasetFolderPath = folder;
  s.s_datasetTotalFrame = frames;
  s.s_datasetExternalPose = true;
  s.s_datasetWithColorImg = false;  // depth images only
  {
    DatasetReader reader;
    Check(reader.open() == 0);
    const float f = reader.m_depthIntrinsicMatrix(0, 0);
    Check(Quor::FocalLengthUsable(f, kW, kH));
    // Enough steps to play every frame twice over, the rewind included.
    for (unsigned step = 0; step < 2 * frames + 2; ++step) {
      if (step == 1) reader.requestRewind(rewind);
      try {
        const Quor::Matrix4x4 pose = reader.processTransformation();
        Check(Quor::PoseRefusal(pose.entries) == nullptr);
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
      }
      if (reader.processDepth() != 0 && reader.m_frameIndex >= frames) break;
    }
  }
  Quor::GlobalAppState::DeleteInstance();
  return 0;
}
