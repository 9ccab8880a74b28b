// The drop of the depth along depth jumps, on made-up maps of the depth window: what goes is the band of
// a jump (the depths of neither surface the matching leaves there and the radius around them), what stays
// is every surface a room holds, seen at the angles a walk sees it, and holes stay holes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "DepthJumps.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr double kFocal = 278.0, kCx = 320.0, kCy = 240.0;
constexpr double kPi = 3.14159265358979323846;

using DepthAt = std::function<double(int x, int y)>;  // millimetres, 0 or less: no depth
using PixelTest = std::function<bool(int x, int y)>;

// The plane through the point `ahead` mm down the optical axis whose normal lies `angle` degrees from
// that axis, tilted about the image's horizontal axis (a floor or a ceiling as it turns away) or its
// vertical one (a wall): its depth along each pixel's ray (none where the ray misses it), and whether the
// pixel's ray lies within `limit` degrees of its normal.
struct Plane {
  double ahead, angle;
  bool aboutHorizontal;

  double along(int x, int y) const { return aboutHorizontal ? (y - kCy) / kFocal : (x - kCx) / kFocal; }
  DepthAt depth() const
  {
    const Plane p = *this;
    return [p](int x, int y) { return p.ahead / (1.0 + std::tan(p.angle * kPi / 180.0) * p.along(x, y)); };
  }
  PixelTest within(double limit) const
  {
    const Plane p = *this;
    return [p, limit](int x, int y) {
      const double a = p.angle * kPi / 180.0;
      const double rx = (x - kCx) / kFocal, ry = (y - kCy) / kFocal;
      const double across = p.aboutHorizontal ? ry : rx;  // the ray's part along the tilt
      const double c = (std::sin(a) * across + std::cos(a)) / std::sqrt(rx * rx + ry * ry + 1.0);
      return std::acos(std::min(1.0, c)) < limit * kPi / 180.0;
    };
  }
};

std::vector<float> render(const DepthAt& depth)
{
  std::vector<float> map(size_t(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double z = depth(x, y);
      map[size_t(y) * kW + x] = z > 0 ? float(z) : -1.0f;
    }
  return map;
}

// A near surface left of column 300, a far one right of column 300 + ramp, and between them the depths of
// neither that the matching leaves.
DepthAt jump(double nearMm, double farMm, int ramp)
{
  return [=](int x, int) {
    if (x < 300) return nearMm;
    if (x >= 300 + ramp) return farMm;
    return nearMm + (farMm - nearMm) * (x - 300 + 1) / (ramp + 1);
  };
}

PixelTest columns(int from, int to)
{
  return [=](int x, int) { return x >= from && x <= to; };
}
PixelTest none()
{
  return [](int, int) { return false; };
}
PixelTest all()
{
  return [](int, int) { return true; };
}

struct Case {
  std::string name;
  DepthAt depth;
  PixelTest mustDrop, mustKeep;  // other pixels may go either way
};

// Radius 2, a tenth of the depth, 3 % from either side: a depth goes when the 5 x 5 window around it spans
// the jump and it belongs to neither side, so the ramp goes and both surfaces keep every depth.
TEST(DepthJumps, TheBandOfAJumpGoesAndTheRoomsSurfacesStay)
{
  const auto outside = [](int from, int to) { return [=](int x, int) { return x < from || x > to; }; };
  const Case cases[] = {
      {"table edge before the floor, 4 pixels of ramp", jump(1500, 2500, 4), columns(300, 303),
       outside(300, 303)},
      {"from far to near over 3 pixels", jump(2500, 1500, 3), columns(300, 302), outside(300, 302)},
      {"a ramp of one pixel", jump(1500, 2500, 1), columns(300, 300), outside(300, 300)},
      {"16 cm jump at 1.5 m without a ramp: nothing of neither side", jump(1500, 1660, 0), none(), all()},
      {"5 cm lip at 2 m over 2 pixels: a surface's own detail", jump(2000, 2050, 2), none(), all()},
      {"wall facing the camera", Plane{2000, 0, false}.depth(), none(), all()},
      {"wall turned 60 degrees", Plane{2000, 60, false}.depth(), none(), Plane{2000, 60, false}.within(80)},
      {"floor turned 70 degrees", Plane{3000, 70, true}.depth(), none(), Plane{3000, 70, true}.within(80)},
      {"wall turned 80 degrees", Plane{1500, 80, false}.depth(), none(), Plane{1500, 80, false}.within(80)},
      {"surface beside a hole",
       [](int x, int y) { return (x - 200) * (x - 200) + (y - 200) * (y - 200) < 2500 ? -1.0 : 1800.0; },
       none(), all()},
  };
  std::vector<float> scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> before = render(c.depth);
    std::vector<float> map = before;
    const int dropped = quorkx::DropDepthJumps(map.data(), kW, kH, false, scratch);
    int kept = 0, changed = 0, lost = 0, mustKeep = 0, gone = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const size_t i = size_t(y) * kW + x;
        gone += before[i] > 0 && map[i] == -1.0f;
        changed += map[i] != before[i] && map[i] != -1.0f;
        if (before[i] <= 0) continue;
        if (c.mustDrop(x, y)) kept += map[i] != -1.0f;
        if (c.mustKeep(x, y)) {
          ++mustKeep;
          lost += map[i] != before[i];
        }
      }
    EXPECT_EQ(kept, 0) << "depths of the jump's band kept";
    EXPECT_EQ(lost, 0) << "of " << mustKeep << " depths that must stay";
    EXPECT_EQ(changed, 0) << "depths changed other than dropped";
    EXPECT_EQ(dropped, gone);
    EXPECT_GT(mustKeep, 100000);
  }
}

TEST(DepthJumps, DisparitiesLoseTheSameDepthsAsDistances)
{
  const double fb = kFocal * 64.75;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(-0.004, 0.004);
  // A room-like map: floor, a box before it, holes, noise of the matching.
  const DepthAt scene = [&](int x, int y) {
    if ((x / 37 + y / 23) % 11 == 0) return -1.0;
    const double floor = Plane{3000, 70, true}.depth()(x, y);
    if (floor <= 0) return -1.0;
    // The box's outline steps down to the floor over 3 pixels, as the matching leaves it.
    const int out = std::max({150 - x, x - 330, 120 - y, y - 300, 0});
    const double z = out == 0 ? 1700.0 : out <= 3 ? 1700.0 + (floor - 1700.0) * out / 4.0 : floor;
    return z * (1.0 + noise(random));
  };
  const std::vector<float> distance = render(scene);
  std::vector<float> disparity(distance.size());
  for (size_t i = 0; i < distance.size(); ++i)
    disparity[i] = distance[i] > 0 ? float(fb / distance[i]) : -1.0f;

  std::vector<float> scratch;
  std::vector<float> a = distance, b = disparity;
  const int droppedA = quorkx::DropDepthJumps(a.data(), kW, kH, false, scratch);
  const int droppedB = quorkx::DropDepthJumps(b.data(), kW, kH, true, scratch);
  EXPECT_GT(droppedA, 500);  // the ramps at the box's sides, where the floor lies far behind it
  int differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ += (a[i] == -1.0f) != (b[i] == -1.0f);
  // Rounding of 1 / disparity against the distance can move a pixel at the threshold itself.
  EXPECT_LE(differ, droppedA / 200);
  EXPECT_NEAR(droppedA, droppedB, droppedA / 200);
  int changed = 0;
  for (size_t i = 0; i < a.size(); ++i) changed += b[i] != -1.0f && b[i] != disparity[i];
  EXPECT_EQ(changed, 0) << "disparities changed other than dropped";
}

// The row and column passes against the rule read window by window, at the borders and on maps narrower
// than the window, with holes and jumps everywhere.
TEST(DepthJumps, WindowsAtTheBordersAsReadOneByOne)
{
  std::mt19937 random(3);
  std::uniform_real_distribution<float> depth(500.0f, 4000.0f), chance(0.0f, 1.0f);
  std::vector<float> scratch;
  const int sizes[][2] = {{1, 1}, {2, 3}, {4, 4}, {5, 5}, {6, 2}, {17, 9}, {33, 21}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    int total = 0;
    for (int round = 0; round < 20; ++round) {
      std::vector<float> map(size_t(w) * h);
      const float base = depth(random);
      for (float& v : map) {
        const float c = chance(random);
        v = c < 0.15f ? -1.0f : c < 0.4f ? depth(random) : base * (1.0f + 0.01f * chance(random));
      }
      std::vector<float> expected = map;
      int holesBefore = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const float z = map[size_t(y) * w + x];
          holesBefore += z == -1.0f;
          if (z <= 0) continue;
          float lo = z, hi = z;
          for (int v = std::max(0, y - 2); v <= std::min(h - 1, y + 2); ++v)
            for (int u = std::max(0, x - 2); u <= std::min(w - 1, x + 2); ++u) {
              const float d = map[size_t(v) * w + u];
              if (d > 0) lo = std::min(lo, d), hi = std::max(hi, d);
            }
          if (hi - lo > 0.1f * z && z - lo > 0.03f * z && hi - z > 0.03f * z)
            expected[size_t(y) * w + x] = -1.0f;
        }
      const int dropped = quorkx::DropDepthJumps(map.data(), w, h, false, scratch);
      int differ = 0, holesAfter = 0;
      for (size_t i = 0; i < map.size(); ++i) {
        differ += map[i] != expected[i];
        holesAfter += map[i] == -1.0f;
      }
      ASSERT_EQ(differ, 0) << "round " << round;
      EXPECT_EQ(dropped, holesAfter - holesBefore);
      total += dropped;
    }
    if (w * h >= 16) {
      EXPECT_GT(total, 0);  // the rounds dropped something
    }
  }
}

}  // namespace
