// The dataset folder's small text files: how much of them is read and how their text is taken apart.
// Kept free of the reader's state so that the parsing can be driven on its own.
#pragma once

#include <cstddef>
#include <string>

namespace DatasetFiles {

// A pose file is four lines of four numbers and a focal length file one number: a few hundred bytes.
// Anything beyond these limits is no such file.
constexpr size_t kPoseFileLimit = 4096;
constexpr size_t kFocalFileLimit = 4096;

// The 16 row-major elements of a pose file's text: four lines, each of four numbers separated by one
// blank or one tab. A token that is no number raises std::invalid_argument ("invalid stof argument"),
// one beyond a float's range std::out_of_range, as std::stof does; a line that runs out of numbers
// raises std::invalid_argument.
void ParsePose(const std::string& text, float pose[16]);

// The number at the start of the first line, as stream extraction reads it; false when there is none.
bool ParseFocalLength(const std::string& text, float& focal);

}  // namespace DatasetFiles
