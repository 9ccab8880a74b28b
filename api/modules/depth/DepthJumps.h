// The depth along depth jumps. Where a near surface stands before a far one, stereo matching steps from
// the one depth to the other over several pixels: the pixels between the two surfaces' own hold depths of
// neither. Fused from many views they make slopes along the lines of sight that are not in the room
// (under and behind furniture, at the rounded edges of the ceiling), which the reconstruction meshes and
// turns into colliders, and onto which the planes of table and bed tops grow. The depth module drops
// those depths before it publishes a frame.
#pragma once

#include <vector>

namespace quorkx {

// A depth is dropped when the depths of the (2 kDepthJumpRadius + 1)^2 window around it span more than
// kDepthJumpShare of it and it lies more than kDepthJumpSide of it from both the window's nearest and its
// farthest depth: it is on neither side of the jump. The sides' own depths stay: dropping them as well
// cost surface at the edges (a table top's far edge, seen only next to the jump, came out less meshed
// and later, its labels with it). A plane spans
// less the more it faces the camera: across the window's 4 pixel steps at the window's 278 pixels focal
// length, one whose normal lies 70 degrees from the ray spans 4 % of its depth (a floor 1.6 m below the
// eyes seen 4.5 m ahead), one at 80 degrees 8 %; so besides the jumps, what goes is surface seen almost
// edge-on (beyond some 82 degrees), whose depth is the least sure and which other views see better.
constexpr int kDepthJumpRadius = 2;
constexpr float kDepthJumpShare = 0.1f;
constexpr float kDepthJumpSide = 0.03f;

// Drops, in place, the depths of a width x height map (row-major) that lie along a depth jump: they
// become -1, the depth library's mark of a pixel without depth. Values of 0 or less are no depth and
// take no part in any window. `disparity` says that the map holds disparities: their depths are taken
// as 1 / value (the rule compares depths with each other only, so the unit does not matter). `scratch`
// is working memory kept between calls. Answers the number of depths dropped.
int DropDepthJumps(float* map, int width, int height, bool disparity, std::vector<float>& scratch);

}  // namespace quorkx
