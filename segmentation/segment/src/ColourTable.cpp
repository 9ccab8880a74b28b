/*
 * Holds the lookups that turn labels and mode numbers into what the engine acts on. The engine's
 * constructor resolves both modes once into flags and a labelling kind, and its colour step uses
 * the labels as indices into the table. Colours are blue, green, red, as the overlay blends them
 * with a blue-green-red image.
 */
#include "SegmentationEngine.h"

const std::array<cv::Vec3b, 256>& ColourTable()
{
  static const std::array<cv::Vec3b, 256> table = [] {
    std::array<cv::Vec3b, 256> t{};
    static const unsigned char kColours[16][3] = {
        {0, 0, 0},       {3, 200, 4},     {140, 255, 143}, {205, 102, 11}, {255, 31, 0},    {120, 120, 180},
        {7, 51, 255},    {51, 6, 255},    {0, 173, 255},   {20, 150, 160}, {230, 230, 230}, {0, 235, 255},
        {120, 120, 120}, {255, 224, 112}, {50, 50, 80},    {255, 0, 255}};
    // Labels 16 to 255 keep the zeros of t{} and show black.
    for (int i = 0; i < 16; ++i) t[i] = cv::Vec3b(kColours[i][0], kColours[i][1], kColours[i][2]);
    return t;
  }();
  return table;
}

// The braces fill OutputFlags by position, so reordering its fields changes what a mode does.
OutputFlags FlagsOfOutputMode(int mode)
{
  switch (mode) {
    case 0:
      return {true, true, false, false, false};
    case 1:
      return {true, false, false, false, false};
    case 2:
      return {true, false, true, false, false};
    case 3:
      return {true, true, false, true, false};
    case 4:
      return {true, false, false, true, false};
    case 5:
      return {true, false, false, true, true};
    case 6:
      return {true, false, true, true, false};
    case 7:
      return {true, false, true, true, true};
    default:
      return {};
  }
}

Labelling LabellingOfOptionMode(int mode)
{
  if (mode == 0 || mode == 2) return Labelling::ClassMaximum;
  if (mode == 1 || mode == 3) return Labelling::Threshold;
  return Labelling::None;
}
