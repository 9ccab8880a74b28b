// Makes a recording folder for the virtual headset from the synthetic room.
//
//   QuorMakeRecording --out <folder> [--seed N] [--frames N] [--fps F] [--size WxH] [--png]
//                     [--serial S] [--system NAME] [--no-groundtruth | --groundtruth LIST]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RecordingMaker.h"

namespace {

// Goes to stderr, like the error messages in this program, while the summary line of a successful
// run goes to stdout.
void Usage()
{
  std::fputs(
      "usage: QuorMakeRecording --out <folder> [--seed N] [--frames N] [--fps F] [--size WxH] [--png]\n"
      "                         [--serial S] [--system NAME] [--people N]\n"
      "                         [--no-groundtruth | --groundtruth LIST]\n"
      "  --out         recording folder to write (created when missing)\n"
      "  --seed        room, calibration and head path (default 1)\n"
      "  --frames      number of frames (default 120)\n"
      "  --fps         frame rate (default 30)\n"
      "  --size        one camera image (default 612x460)\n"
      "  --png         PNG frames instead of raw RGBA\n"
      "  --serial      headset serial number (default LHR-QUOR0001)\n"
      "  --system      tracking system name (default lighthouse)\n"
      "  --people      0 to 2 people standing in the room, labelled person (14) (default 0)\n"
      "  --no-groundtruth  write the recording only\n"
      "  --groundtruth LIST  only these kinds of ground truth, separated by commas: scene, camera-depth,\n"
      "                rectified-views, rectified-depth, dataset (default: all)\n",
      stderr);
}

// Takes the whole text as a decimal number or refuses it: strtoll stops at the first foreign
// character, so "12x" leaves end at the x and "" leaves it at the start. Both bounds are
// inclusive, and out keeps its old value on failure.
bool ParseInt(const char* text, long long lo, long long hi, long long& out)
{
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// "scene,dataset": the kinds of ground truth to write, the others left out.
bool ParseGroundTruth(const std::string& list, quorrec::RecordingOptions& options)
{
  // Clearing the five flags first makes the list exclusive, and lets it replace what an earlier
  // option on the command line had set.
  options.writeScene = options.writeCameraDepth = options.writeRectifiedViews = options.writeRectifiedDepth =
      options.writeDataset = false;
  size_t begin = 0;
  // With <= an empty last item is still looked at: "scene," has size 6, begin becomes 6 after the
  // comma, and the empty item is refused as unknown. "scene" ends cleanly, because begin moves
  // from 0 to 6, past its size of 5.
  while (begin <= list.size()) {
    const size_t comma = std::min(list.find(',', begin), list.size());
    const std::string item = list.substr(begin, comma - begin);
    if (item == "scene") {
      options.writeScene = true;
    } else if (item == "camera-depth") {
      options.writeCameraDepth = true;
    } else if (item == "rectified-views") {
      options.writeRectifiedViews = true;
    } else if (item == "rectified-depth") {
      options.writeRectifiedDepth = true;
    } else if (item == "dataset") {
      options.writeDataset = true;
    } else {
      std::fprintf(stderr, "QuorMakeRecording: unknown kind of ground truth '%s'\n", item.c_str());
      return false;
    }
    begin = comma + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  quorrec::RecordingOptions options;
  // Options apply from left to right, so a repeated option takes its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long long n = 0;
    if (arg == "--png") {
      options.png = true;
    } else if (arg == "--no-groundtruth") {
      options.writeScene = options.writeCameraDepth = options.writeRectifiedViews =
          options.writeRectifiedDepth = options.writeDataset = false;
    } else if (arg == "--groundtruth" && hasValue) {
      if (!ParseGroundTruth(argv[++i], options)) {
        Usage();
        return 2;
      }
    } else if (arg == "--out" && hasValue) {
      options.folder = argv[++i];
    } else if (arg == "--seed" && hasValue && ParseInt(argv[i + 1], 0, 0x7fffffffffffffffLL, n)) {
      options.seed = static_cast<uint64_t>(n);
      ++i;
    } else if (arg == "--people" && hasValue && ParseInt(argv[i + 1], 0, 2, n)) {
      options.people = static_cast<int>(n);
      ++i;
    } else if (arg == "--frames" && hasValue && ParseInt(argv[i + 1], 1, 1000000, n)) {
      options.frameCount = static_cast<int>(n);
      ++i;
    } else if (arg == "--fps" && hasValue) {
      char* end = nullptr;
      options.frameRate = std::strtod(argv[++i], &end);
      // Trailing text turns the rate into 0, which MakeRecording refuses, so "30fps" ends with its
      // message and exit code 1 instead of the usage text.
      if (*end != '\0') options.frameRate = 0;
    } else if (arg == "--size" && hasValue) {
      int w = 0, h = 0;
      char tail = 0;
      // The extra %c catches trailing text: "612x460" converts two items, "612x460p" converts
      // three and is refused. The range of the size is left to MakeRecording.
      if (std::sscanf(argv[++i], "%dx%d%c", &w, &h, &tail) != 2) {
        Usage();
        return 2;
      }
      options.width = w;
      options.height = h;
    } else if (arg == "--serial" && hasValue) {
      options.serialNumber = argv[++i];
    } else if (arg == "--system" && hasValue) {
      options.trackingSystemName = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }
  // The folder is the one option without which nothing runs. Exit code 2 stands for a bad command
  // line, 1 for a recording that could not be made.
  if (options.folder.empty()) {
    Usage();
    return 2;
  }
  // The steady clock does not jump when the system time is set during a long run.
  const auto start = std::chrono::steady_clock::now();
  const quorrec::RecordingResult result = quorrec::MakeRecording(options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok) {
    std::fprintf(stderr, "QuorMakeRecording: %s\n", result.message.c_str());
    return 1;
  }
  std::printf("%s in %.2f s\n", result.message.c_str(), seconds);
  return 0;
}
