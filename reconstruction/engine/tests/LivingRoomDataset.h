// Lays out the first frames of the recorded living-room sequence (shared test data, read-only) in the
// dataset reader's layout: frame-NNNNNN.depth.png, frame-NNNNNN.color.jpg, frame-NNNNNN.pose.txt from the
// trajectory log, and focal_length.txt "525". Header-only, for tests and benchmarks.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace recontest {

inline std::string LivingRoomSource() { return std::string(QUOR_TESTDATA_DIR) + "/rgbd/livingroom1"; }

inline bool CopyFileBytes(const std::string& from, const std::string& to)
{
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out);
}

inline std::string Padded(unsigned int n, int digits)
{
  std::string s = std::to_string(n);
  while (static_cast<int>(s.size()) < digits) s.insert(0, "0");
  return s;
}

// The camera-to-world poses of the log: a header line "i i i+1", then four rows per frame.
inline std::vector<std::vector<std::string>> ReadTrajectoryLog(const std::string& path)
{
  std::vector<std::vector<std::string>> poses;
  std::ifstream in(path);
  std::string header;
  while (std::getline(in, header)) {
    std::vector<std::string> rows(4);
    for (std::string& row : rows) std::getline(in, row);
    if (!in) break;
    poses.push_back(rows);
  }
  return poses;
}

// Frames 0 .. frames - 1 (colour exists for the first five); false when the source is incomplete.
inline bool LayOutLivingRoom(const std::string& folder, unsigned int frames)
{
  const std::string source = LivingRoomSource();
  const auto poses = ReadTrajectoryLog(source + "/groundtruth-frames-0-4.log");
  if (poses.size() < frames) return false;
  for (unsigned int n = 0; n < frames; ++n) {
    const std::string base = folder + "/frame-" + Padded(n, 6);
    if (!CopyFileBytes(source + "/depth/" + Padded(n, 5) + ".png", base + ".depth.png")) return false;
    if (!CopyFileBytes(source + "/color/" + Padded(n, 5) + ".jpg", base + ".color.jpg")) return false;
    std::ofstream pose(base + ".pose.txt");
    for (const std::string& row : poses[n]) pose << row << "\n";
  }
  std::ofstream(folder + "/focal_length.txt") << "525\n";
  return true;
}

}  // namespace recontest
