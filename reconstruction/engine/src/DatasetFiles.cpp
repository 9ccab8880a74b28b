#include "DatasetFiles.h"

#include <sstream>
#include <stdexcept>

namespace DatasetFiles {

namespace {

// The float of one pose token as std::stof reads it; an empty token is not a number.
float PoseNumber(const std::string& token)
{
  if (token.empty()) throw std::invalid_argument("invalid stof argument");
  return std::stof(token);
}

}  // namespace

void ParsePose(const std::string& text, float pose[16])
{
  std::istringstream file(text);
  for (int r = 0; r < 4; ++r) {
    std::string line;
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (int c = 0; c < 4; ++c) {
      const size_t separator = line.find_first_of(" \t");
      // A line that ran out of numbers is malformed: reading on would repeat its last number.
      if (separator == std::string::npos && c < 3)
        throw std::invalid_argument("pose line " + std::to_string(r) + " holds fewer than four numbers");
      pose[4 * r + c] = PoseNumber(line.substr(0, separator));
      line = separator == std::string::npos ? std::string() : line.substr(separator + 1);
    }
  }
}

bool ParseFocalLength(const std::string& text, float& focal)
{
  std::istringstream file(text);
  std::string line;
  std::getline(file, line);
  std::istringstream in(line);
  float read = 0.0f;
  if (!(in >> read)) return false;
  focal = read;
  return true;
}

}  // namespace DatasetFiles
