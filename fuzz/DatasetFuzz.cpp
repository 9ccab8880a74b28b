// Fuzz target of the dataset reader's text files: the bytes become a file, which is read as the reader
// reads a pose file and a focal length file (a regular file within its limit), taken apart as the
// reader does, and held to the camera limits the reader applies. Whatever the bytes, the reader's parts
// end in a value, a refusal or the documented std::invalid_argument / std::out_of_range.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "DatasetFiles.h"
#include "FuzzTarget.h"
#include "quorcore/FileRead.h"
#include "quorrecon/CameraLimits.h"

namespace {

// One file of this process, rewritten for every input: in memory where the system has such a folder
// (a file system on a disk makes every input wait for it), removed at exit.
const std::string& ScratchFile()
{
  static const std::string path = [] {
    for (const char* folder : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(folder) + "/quor_fuzz_dataset_XXXXXX";
      const int fd = ::mkstemp(&pattern[0]);
      if (fd < 0) continue;
      ::close(fd);
      return pattern;
    }
    std::abort();
  }();
  static const bool removedAtExit = [] { return std::atexit([] { ::unlink(path.c_str()); }) == 0; }();
  (void)removedAtExit;
  return path;
}

void Check(bool condition)
{
  if (!condition) __builtin_trap();
}

}  // namespace

namespace quorfuzz {

std::vector<std::string> Seeds()
{
  return {
      "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n",
      "0 -1 0 4\n1\t0 0\t8\n0 0 1 12\r\n0 0 0 1\n",
      "0.99999 0.00447 0 -2.5e-3\n-0.00447 0.99999 0 1.25\n0 0 1 0.5\n0 0 0 1\n",
      "nan 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n",
      "1 0 0 1e30\n0 1 0 0\n0 0 1 0\n0 0 0 1\n",
      "1 2 3\n5 6 7 8\n",
      "1 2  3 4\n",
      "1 0 0 1e50\n",
      "525\n",
      "571.26 ignored\nsecond line\n",
      "2\n",
      "no number\n",
      "",
  };
}

}  // namespace quorfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string& path = ScratchFile();
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  std::string text;
  const Quor::FileReadStatus status = Quor::ReadRegularFile(path, DatasetFiles::kPoseFileLimit, text);
  if (size > DatasetFiles::kPoseFileLimit) {
    Check(status == Quor::FileReadStatus::TooLarge && text.empty());
    return 0;
  }
  Check(status == Quor::FileReadStatus::Read && text.size() == size);
  float pose[16];
  try {
    DatasetFiles::ParsePose(text, pose);
    if (Quor::PoseRefusal(pose) == nullptr) {
      for (int i = 0; i < 16; ++i) Check(std::isfinite(pose[i]));
      for (int r = 0; r < 3; ++r) Check(std::fabs(pose[4 * r + 3]) <= Quor::kMaxPoseTranslation);
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  float focal = 0.0f;
  if (DatasetFiles::ParseFocalLength(text, focal) && Quor::FocalLengthUsable(focal, 640, 480))
    Check(std::isfinite(focal) && focal >= 64.0f && focal <= Quor::kMaxFocalLength);
  return 0;
}
