/*
 * Builds a seeded room of boxes and capsule figures, finds the nearest surface along a ray,
 * colours the point hit, and writes the room as a mesh. BuildScene fills flat lists of boxes and
 * capsules, while groups and people refer to them by index range, so the lists must not be
 * reordered afterwards. Intersect tests those common bounds before their members and reports a
 * single surface number, which Shade decodes back into a side, box or capsule. Random draws come
 * from seeded streams, so adding one shifts all later values of its stream.
 */
#include "Scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

namespace quorrec {

const char* LabelName(uint8_t label)
{
  switch (label) {
    case kBed:
      return "bed";
    case kCeiling:
      return "ceiling";
    case kChair:
      return "chair";
    case kFloor:
      return "floor";
    case kTable:
      return "table";
    case kWall:
      return "wall";
    case kPerson:
      return "person";
    default:
      return "none";
  }
}

const char* Scene::SideName(int side)
{
  static const char* const kNames[6] = {"floor",     "ceiling",    "wall_west",
                                        "wall_east", "wall_north", "wall_south"};
  return side >= 0 && side < 6 ? kNames[side] : "";
}

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Takes four draws from the stream, one for the texture seed and three for the tint, so each added
// box shifts whatever is drawn after it.
void AddBox(Scene& scene, Random& random, const std::string& name, uint8_t label, Vec3 min, Vec3 max)
{
  Box box;
  box.name = name;
  box.label = label;
  box.min = min;
  box.max = max;
  box.textureSeed = static_cast<uint32_t>(random.Next());
  for (double& t : box.tint) t = random.Uniform(0.9, 1.1);
  scene.boxes.push_back(box);
}

// Bundles every box from firstBox to the end of the list, so it must run after the last box of one
// piece and before the first of the next.
void CloseGroup(Scene& scene, int firstBox)
{
  Group g;
  g.firstBox = firstBox;
  g.boxCount = static_cast<int>(scene.boxes.size()) - firstBox;
  // Inverted infinite bounds let the first box set all six limits without a special case.
  g.min = {kInfinity, kInfinity, kInfinity};
  g.max = {-kInfinity, -kInfinity, -kInfinity};
  for (int i = firstBox; i < firstBox + g.boxCount; ++i)
    for (int a = 0; a < 3; ++a) {
      g.min[a] = std::min(g.min[a], scene.boxes[i].min[a]);
      g.max[a] = std::max(g.max[a], scene.boxes[i].max[a]);
    }
  scene.groups.push_back(g);
}

// Four legs under a top whose footprint is [x0, x1] x [z0, z1].
void AddLegs(Scene& scene, Random& random, const std::string& prefix, uint8_t label, double x0, double x1,
             double z0, double z1, double height, double side)
{
  // The far legs start one leg width before x1 and z1, so their outer faces end exactly on the
  // footprint. Bit 0 of i picks x and bit 1 picks z: i = 2 stands at (x0, z1 - side).
  const double xs[2] = {x0, x1 - side}, zs[2] = {z0, z1 - side};
  for (int i = 0; i < 4; ++i) {
    const double x = xs[i & 1], z = zs[i >> 1];
    AddBox(scene, random, prefix + std::to_string(i), label, {x, 0.0, z}, {x + side, height, z + side});
  }
}

// Entry and exit of a ray into an axis-aligned box; the axis of the entry face.
inline bool Slab(const Vec3& o, const Vec3& inv, const Vec3& mn, const Vec3& mx, double& tNear, double& tFar,
                 int& nearAxis)
{
  // Intersects the three intervals in which the ray lies between a pair of planes. A zero
  // direction component has an infinite inverse: an origin strictly between those planes gives no
  // limit, one outside them gives an empty result. tNear is negative when the origin is inside the
  // box, which callers must handle.
  tNear = -kInfinity;
  tFar = kInfinity;
  nearAxis = 0;
  for (int a = 0; a < 3; ++a) {
    double t0 = (mn[a] - o[a]) * inv[a];
    double t1 = (mx[a] - o[a]) * inv[a];
    if (t0 > t1) std::swap(t0, t1);
    if (t0 > tNear) {
      tNear = t0;
      nearAxis = a;
    }
    tFar = std::min(tFar, t1);
  }
  return tNear <= tFar;
}

// Nearest ray parameter (> 0) at which the ray meets the capsule, or a negative value. direction is a unit
// vector.
inline double CapsuleHit(const Vec3& o, const Vec3& d, const Capsule& c)
{
  const Vec3 ba = c.b - c.a, oa = o - c.a;
  const double baba = Dot(ba, ba), bard = Dot(ba, d), baoa = Dot(ba, oa), rdoa = Dot(d, oa),
               oaoa = Dot(oa, oa);
  const double r2 = c.radius * c.radius;
  // Quadratic for the infinite cylinder around the axis, scaled by baba to avoid a division. The
  // coefficient tends to zero as the ray becomes parallel to the axis, when only the caps can be
  // hit first.
  const double a = baba - bard * bard;
  if (a > 1e-12) {
    const double b = baba * rdoa - baoa * bard, k = baba * oaoa - baoa * baoa - r2 * baba;
    const double h = b * b - a * k;
    // The caps lie within the infinite cylinder, so a ray that misses the cylinder misses them
    // too.
    if (h < 0) return -1;
    const double t = (-b - std::sqrt(h)) / a;
    // Position along the axis times baba, so the side of the capsule covers 0 to baba. For a = (0,
    // 0, 0), b = (0, 1, 0), radius 0.1 and a ray from (0, 0.5, 1) along -z, h = 0.01, t = 1 - 0.1
    // = 0.9 and y = 0.5, a hit on the side. The returned t may be negative; Intersect drops it.
    const double y = baoa + t * bard;
    if (y > 0 && y < baba) return t;
  }
  // The spherical caps.
  double best = -1;
  for (const Vec3& centre : {c.a, c.b}) {
    const Vec3 oc = o - centre;
    const double b = Dot(d, oc), h = b * b - (Dot(oc, oc) - r2);
    if (h < 0) continue;
    const double t = -b - std::sqrt(h);
    if (t > 0 && (best < 0 || t < best)) best = t;
  }
  return best;
}

// Unsigned arithmetic keeps negative lattice coordinates and overflowing products well defined. x
// and y enter at different stages, so swapping them gives a different hash.
inline uint32_t Hash(int32_t x, int32_t y, uint32_t seed)
{
  uint32_t h = seed ^ 0x9E3779B9u;
  h ^= static_cast<uint32_t>(x) * 0x85EBCA6Bu;
  h = (h ^ (h >> 13)) * 0xC2B2AE35u;
  h ^= static_cast<uint32_t>(y) * 0x27D4EB2Fu;
  h = (h ^ (h >> 16)) * 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  return h ^ (h >> 16);
}

// Runs from 0 to 1 with first and second derivatives zero at both ends, so neighbouring noise
// cells join without visible creases; Fade(0.5) = 0.5.
inline double Fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Gradient noise in [0, 1]: a pseudo-random unit gradient per lattice point, blended with a quintic
// fade; unlike value noise it has no flat plateaus at the lattice points, so every patch carries slope.
inline double Gradient(int32_t ix, int32_t iy, uint32_t seed, double dx, double dy)
{
  static const double kDirections[16][2] = {
      {1.0, 0.0},  {0.92388, 0.38268},   {0.70711, 0.70711},   {0.38268, 0.92388},
      {0.0, 1.0},  {-0.38268, 0.92388},  {-0.70711, 0.70711},  {-0.92388, 0.38268},
      {-1.0, 0.0}, {-0.92388, -0.38268}, {-0.70711, -0.70711}, {-0.38268, -0.92388},
      {0.0, -1.0}, {0.38268, -0.92388},  {0.70711, -0.70711},  {0.92388, -0.38268}};
  // The top four bits give an index from 0 to 15, exactly the size of the table.
  const double* g = kDirections[Hash(ix, iy, seed) >> 28];
  return g[0] * dx + g[1] * dy;
}

inline double GradientNoise(double x, double y, uint32_t seed)
{
  // floor, unlike a plain cast, rounds negative coordinates down, so dx and dy stay non-negative
  // and the pattern does not mirror at zero.
  const double fx = std::floor(x), fy = std::floor(y);
  const int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
  const double dx = x - fx, dy = y - fy;
  const double tx = Fade(dx), ty = Fade(dy);
  const double v00 = Gradient(ix, iy, seed, dx, dy), v10 = Gradient(ix + 1, iy, seed, dx - 1, dy);
  const double v01 = Gradient(ix, iy + 1, seed, dx, dy - 1),
               v11 = Gradient(ix + 1, iy + 1, seed, dx - 1, dy - 1);
  const double a = v00 + (v10 - v00) * tx, b = v01 + (v11 - v01) * tx;
  // The clamp is needed: at a cell centre with all four gradients pointing inward the blend is
  // about 0.707, and 0.5 + 0.9 * 0.707 = 1.14 exceeds 1.
  return std::clamp(0.5 + 0.9 * (a + (b - a) * ty), 0.0, 1.0);
}

struct Octave {
  double wavelength, weight;
};
// Wavelengths are in metres, coarse to fine. The weights add up to 1, which keeps the sum in Shade
// within 0 to 1.
constexpr Octave kOctaves[] = {{0.8, 0.2}, {0.27, 0.22}, {0.09, 0.22}, {0.03, 0.2}, {0.011, 0.16}};

// Labels without an entry come out black; people never get here because Shade takes their colour
// from the capsule.
double BaseColour(uint8_t label, int channel)
{
  static const double kColours[][3] = {{0.80, 0.76, 0.68}, {0.92, 0.92, 0.90}, {0.55, 0.38, 0.24},
                                       {0.45, 0.30, 0.18}, {0.25, 0.35, 0.60}, {0.70, 0.25, 0.25}};
  int index = 0;
  switch (label) {
    case kWall:
      index = 0;
      break;
    case kCeiling:
      index = 1;
      break;
    case kFloor:
      index = 2;
      break;
    case kTable:
      index = 3;
      break;
    case kChair:
      index = 4;
      break;
    case kBed:
      index = 5;
      break;
    default:
      return 0.0;
  }
  return kColours[index][channel];
}

}  // namespace

// Tests the room sides, then furniture, then people, each accepted only if nearer than the best so
// far. t is measured in lengths of direction, which need not be a unit vector. The curved flag is
// set for a capsule and never cleared, so callers must pass a fresh Hit; it is left untouched when
// nothing is hit.
bool Scene::Intersect(const Vec3& origin, const Vec3& direction, Hit& hit) const
{
  const Vec3 inv = {1.0 / direction.x, 1.0 / direction.y, 1.0 / direction.z};
  double best = kInfinity;
  bool found = false;
  // The room: the ray leaves it through the nearest side.
  for (int a = 0; a < 3; ++a) {
    if (direction[a] == 0.0) continue;
    // From inside, only the side the ray is heading for can be its exit. Looking straight down
    // from y = 1.6 gives t = (0 - 1.6) * -1 = 1.6, surface 0 and a normal of +y.
    const bool positive = direction[a] > 0;
    const double t = ((positive ? roomMax[a] : roomMin[a]) - origin[a]) * inv[a];
    if (t > 0 && t < best) {
      best = t;
      hit.t = t;
      hit.axis = a;
      hit.normalSign = positive ? -1.0 : 1.0;
      static const int kSide[3][2] = {{2, 3}, {0, 1}, {4, 5}};
      hit.surface = kSide[a][positive ? 1 : 0];
      hit.label = SideLabel(hit.surface);
      found = true;
    }
  }
  for (const Group& g : groups) {
    double tNear, tFar;
    int axis;
    // A negative tNear must pass here, since the origin may be inside the common bounds while
    // every box is still ahead. For a single box the next test does reject it, so a box containing
    // the origin is ignored.
    if (!Slab(origin, inv, g.min, g.max, tNear, tFar, axis) || tFar <= 0 || tNear >= best) continue;
    for (int i = g.firstBox; i < g.firstBox + g.boxCount; ++i) {
      const Box& b = boxes[i];
      if (!Slab(origin, inv, b.min, b.max, tNear, tFar, axis) || tNear <= 0 || tNear >= best) continue;
      best = tNear;
      hit.t = tNear;
      hit.axis = axis;
      hit.normalSign = direction[axis] > 0 ? -1.0 : 1.0;
      hit.surface = 6 + i;
      hit.label = b.label;
      found = true;
    }
  }
  if (people.empty()) return found;
  const double length = Norm(direction);
  // CapsuleHit needs a unit direction, so its distance is divided by the length to compare with
  // best. A distance of 3 along a direction of length 2 becomes t = 1.5.
  const Vec3 unit = (1.0 / length) * direction;
  for (const Person& p : people) {
    double tNear, tFar;
    int axis;
    if (!Slab(origin, inv, p.min, p.max, tNear, tFar, axis) || tFar <= 0 || tNear >= best) continue;
    for (int i = p.firstCapsule; i < p.firstCapsule + p.capsuleCount; ++i) {
      const double tUnit = CapsuleHit(origin, unit, capsules[i]);
      const double t = tUnit / length;
      if (tUnit <= 0 || t >= best) continue;
      const Capsule& c = capsules[i];
      const Vec3 point = origin + tUnit * unit, ba = c.b - c.a;
      // Nearest point of the segment to the hit, as a fraction from a to b. Clamping to the ends
      // gives the caps their spherical normals, and the lower bound of the divisor covers a
      // segment of zero length.
      const double along = std::clamp(Dot(point - c.a, ba) / std::max(Dot(ba, ba), 1e-12), 0.0, 1.0);
      const Vec3 normal = Normalized(point - (c.a + along * ba));
      best = t;
      hit.t = t;
      hit.curved = true;
      hit.normal = normal;
      hit.axis = 0;
      for (int a = 1; a < 3; ++a)
        if (std::fabs(normal[a]) > std::fabs(normal[hit.axis])) hit.axis = a;
      hit.normalSign = normal[hit.axis] > 0 ? 1.0 : -1.0;
      hit.surface = 6 + static_cast<int>(boxes.size()) + i;
      hit.label = kPerson;
      found = true;
    }
  }
  return found;
}

// Colour is base times tint, noise pattern and lamp intensity. No ray is cast toward the lamp, so
// nothing throws a shadow.
void Scene::Shade(const Hit& hit, const Vec3& point, double footprint, uint8_t rgb[3]) const
{
  const bool isCapsule = hit.curved;
  const bool isBox = !isCapsule && hit.surface >= 6;
  const Box* box = isBox ? &boxes[hit.surface - 6] : nullptr;
  const Capsule* capsule = isCapsule ? &capsules[hit.surface - 6 - boxes.size()] : nullptr;
  const uint32_t textureSeed = isBox       ? box->textureSeed
                               : isCapsule ? capsule->textureSeed
                                           : static_cast<uint32_t>(seed * 31 + hit.surface * 7919 + 17);
  // Texture coordinates: the two axes of the face's plane (a capsule: around it and up).
  const double s = isCapsule ? point.x + point.z : point[(hit.axis + 1) % 3];
  const double t = isCapsule ? point.y : point[(hit.axis + 2) % 3];
  double n = 0.0;
  uint32_t octaveSeed = textureSeed;
  for (const Octave& o : kOctaves) {
    // Advances even for an octave that is faded out, so each octave keeps its own seed whatever
    // the footprint.
    octaveSeed = octaveSeed * 747796405u + 2891336453u;
    const double ratio = o.wavelength / std::max(footprint, 1e-9);
    // An octave fades in between two and four footprints per wavelength, because detail below two
    // samples per wavelength would alias. With a footprint of 0.01 m the 0.03 m octave has ratio 3
    // and detail 0.5, while the 0.011 m octave has ratio 1.1 and adds only its mean.
    const double detail = std::clamp((ratio - 2.0) / 2.0, 0.0, 1.0);
    const double value =
        detail > 0 ? GradientNoise(s / o.wavelength + 0.37, t / o.wavelength + 0.61, octaveSeed) : 0.5;
    n += o.weight * (detail * value + (1.0 - detail) * 0.5);
  }
  Vec3 normal;
  normal[hit.axis] = hit.normalSign;
  if (isCapsule) normal = hit.normal;
  const Vec3 toLight = light - point;
  const double distance = Norm(toLight);
  // Surfaces turned away from the lamp get zero here and keep the constant 0.35 of the next line.
  const double lambert = std::max(0.0, Dot(normal, toLight) / distance);
  const double intensity = 0.35 + 0.8 * lambert / (1.0 + 0.08 * distance * distance);
  const double pattern = 0.25 + 1.3 * n;
  for (int c = 0; c < 3; ++c) {
    const double tint = box ? box->tint[c] : 1.0;
    const double base = capsule ? capsule->colour[c] : BaseColour(hit.label, c);
    const double value = 255.0 * base * tint * pattern * intensity;
    // Adding 0.5 turns the truncating cast into rounding; the clamp keeps bright values from
    // leaving the range of a byte.
    rgb[c] = static_cast<uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
  }
}

namespace {

// Capsules of one person standing at (x, z) facing the head path (+z), posed from random.
void AddPerson(Scene& scene, Random& random, double x, double z)
{
  Person p;
  p.firstCapsule = static_cast<int>(scene.capsules.size());
  static const double kShirts[][3] = {{0.15, 0.55, 0.25}, {0.10, 0.50, 0.55}, {0.85, 0.45, 0.10}};
  const double* shirt = kShirts[random.Next() % 3];
  const double trousers[3] = {0.12, 0.16, 0.35}, skin[3] = {0.85, 0.62, 0.48};
  const double height = random.Uniform(0.95, 1.05);  // scale of a 1.75 m figure
  // Scales only the radius, because the end points already carry the height factor from at and
  // limb. Each capsule takes one draw for its texture.
  auto add = [&](Vec3 a, Vec3 b, double radius, const double* colour) {
    Capsule c;
    c.a = a;
    c.b = b;
    c.radius = radius * height;
    for (int k = 0; k < 3; ++k) c.colour[k] = colour[k];
    c.textureSeed = static_cast<uint32_t>(random.Next());
    scene.capsules.push_back(c);
  };
  auto at = [&](double dx, double y, double dz) {
    return Vec3{x + dx * height, y * height, z + dz * height};
  };
  // Limb from a joint: length, swing forward (toward +z) and sideways (away from the body), radians.
  auto limb = [&](Vec3 from, double length, double forward, double side, double sideSign) {
    // The three factors form a unit vector, so a limb keeps its length in every pose; both angles
    // zero points it straight down. Angles are measured from the vertical and not from the
    // previous limb.
    return from + Vec3{sideSign * length * height * std::sin(side),
                       -length * height * std::cos(side) * std::cos(forward),
                       length * height * std::cos(side) * std::sin(forward)};
  };
  const Vec3 pelvis = at(0, 0.95, 0), neck = at(0, 1.45, 0);
  add(pelvis, neck, 0.15, shirt);
  // The two centres are 2 cm apart, nearly a sphere; its top at 1.64 + 0.11 = 1.75 m sets the
  // figure's unscaled height.
  add(at(0, 1.62, 0), at(0, 1.64, 0), 0.11, skin);  // head
  for (double sign : {-1.0, 1.0}) {
    const Vec3 shoulder = at(sign * 0.21, 1.42, 0);
    const Vec3 elbow = limb(shoulder, 0.30, random.Uniform(-0.6, 0.6), random.Uniform(0.05, 0.5), sign);
    const Vec3 wrist = limb(elbow, 0.27, random.Uniform(0.0, 1.2), random.Uniform(0.0, 0.3), sign);
    add(shoulder, elbow, 0.05, shirt);
    add(elbow, wrist, 0.04, skin);
    const Vec3 hip = at(sign * 0.1, 0.92, 0);
    const double swing = random.Uniform(-0.35, 0.35);
    const Vec3 knee = limb(hip, 0.45, swing, random.Uniform(0.0, 0.1), sign);
    // The shin swings at most as far forward as the thigh, so the knee does not bend the wrong
    // way.
    const Vec3 ankle = limb(knee, 0.45, swing - random.Uniform(0.0, 0.4), 0.0, sign);
    add(hip, knee, 0.075, trousers);
    // A straight leg would end at 0.92 - 0.90 = 0.02 m at scale 1, lower than the shin's radius
    // allows; raising the ankle to 0.06 m keeps it from sinking noticeably into the floor.
    add(knee, Vec3{ankle.x, std::max(ankle.y, 0.06), ankle.z}, 0.06, trousers);
  }
  p.capsuleCount = static_cast<int>(scene.capsules.size()) - p.firstCapsule;
  // The bounds must enclose every capsule including its radius, because Intersect skips the whole
  // person when the ray misses them.
  p.min = {1e9, 1e9, 1e9};
  p.max = {-1e9, -1e9, -1e9};
  for (int i = p.firstCapsule; i < p.firstCapsule + p.capsuleCount; ++i) {
    const Capsule& c = scene.capsules[i];
    for (int a = 0; a < 3; ++a) {
      p.min[a] = std::min({p.min[a], c.a[a] - c.radius, c.b[a] - c.radius});
      p.max[a] = std::max({p.max[a], c.a[a] + c.radius, c.b[a] + c.radius});
    }
  }
  scene.people.push_back(p);
}

}  // namespace

// Places the furniture in a fixed sequence, each piece in its own block: note the first index, add
// the boxes, close the group. Counts of people above 2 give two, and below 1 none.
Scene BuildScene(uint64_t seed, int people)
{
  Scene scene;
  scene.seed = seed;
  Random random(seed ^ 0x5CE9E5EEDull);
  scene.roomMin = {random.Uniform(-2.6, -2.3), 0.0, random.Uniform(-3.4, -3.0)};
  scene.roomMax = {random.Uniform(2.3, 2.6), random.Uniform(2.5, 2.8), random.Uniform(1.8, 2.2)};
  scene.light = {random.Uniform(-0.4, 0.4), scene.roomMax.y - 0.3, random.Uniform(-1.0, -0.4)};

  // Table ahead of the head path.
  {
    const int first = static_cast<int>(scene.boxes.size());
    const double cx = random.Uniform(-0.2, 0.3), cz = random.Uniform(-1.8, -1.5);
    const double w = random.Uniform(1.0, 1.3), d = random.Uniform(0.7, 0.9), h = random.Uniform(0.70, 0.76);
    const double x0 = cx - w / 2, x1 = cx + w / 2, z0 = cz - d / 2, z1 = cz + d / 2;
    AddBox(scene, random, "table_top", kTable, {x0, h - 0.04, z0}, {x1, h, z1});
    // Legs are inset 3 cm and end at h - 0.04, the underside of the top.
    AddLegs(scene, random, "table_leg_", kTable, x0 + 0.03, x1 - 0.03, z0 + 0.03, z1 - 0.03, h - 0.04, 0.06);
    CloseGroup(scene, first);
  }
  // Chair to the right of the table, its back away from it.
  {
    const int first = static_cast<int>(scene.boxes.size());
    const double cx = random.Uniform(1.1, 1.4), cz = random.Uniform(-1.5, -1.1);
    const double s = 0.45, seat = random.Uniform(0.42, 0.47);
    const double x0 = cx - s / 2, x1 = cx + s / 2, z0 = cz - s / 2, z1 = cz + s / 2;
    AddBox(scene, random, "chair_seat", kChair, {x0, seat - 0.05, z0}, {x1, seat, z1});
    // The back stands on the seat along its x max edge, the side away from the table.
    AddBox(scene, random, "chair_back", kChair, {x1 - 0.05, seat, z0},
           {x1, seat + random.Uniform(0.45, 0.55), z1});
    AddLegs(scene, random, "chair_leg_", kChair, x0 + 0.02, x1 - 0.02, z0 + 0.02, z1 - 0.02, seat - 0.05,
            0.04);
    CloseGroup(scene, first);
  }
  // Bed along the west wall, its head board against the north wall.
  {
    const int first = static_cast<int>(scene.boxes.size());
    const double w = random.Uniform(1.3, 1.6), l = random.Uniform(1.9, 2.1);
    // The 5 cm gap keeps the bed's faces off the wall planes, where two surfaces would lie at the
    // same depth.
    const double x0 = scene.roomMin.x + 0.05, x1 = x0 + w;
    const double z0 = scene.roomMin.z + 0.05, z1 = z0 + l;
    const double base = random.Uniform(0.30, 0.40), mattress = base + random.Uniform(0.15, 0.22);
    // The frame starts at z0 + 0.06, where the head board ends, so the two touch without
    // overlapping.
    AddBox(scene, random, "bed_frame", kBed, {x0, 0.0, z0 + 0.06}, {x1, base, z1});
    AddBox(scene, random, "bed_mattress", kBed, {x0 + 0.03, base, z0 + 0.08},
           {x1 - 0.03, mattress, z1 - 0.03});
    AddBox(scene, random, "bed_headboard", kBed, {x0, 0.0, z0}, {x1, random.Uniform(0.9, 1.1), z0 + 0.06});
    AddBox(scene, random, "bed_pillow", kBed, {x0 + 0.2, mattress, z0 + 0.15},
           {x0 + 0.2 + random.Uniform(0.5, 0.6), mattress + 0.1, z0 + 0.5});
    CloseGroup(scene, first);
  }
  // People from a stream of their own: the room above is the same with or without them.
  Random figures(seed ^ 0x9E0B1E5ull);
  // The first person is drawn before the second, so asking for two leaves the first one unchanged.
  if (people >= 1)
    AddPerson(scene, figures, figures.Uniform(-0.4, 0.6), scene.roomMin.z + figures.Uniform(0.45, 0.65));
  if (people >= 2)
    AddPerson(scene, figures, scene.roomMax.x - figures.Uniform(0.5, 0.7), figures.Uniform(-2.4, -1.9));
  return scene;
}

// Writes sides and boxes only; people are left out of the mesh.
bool WriteRoomObj(const Scene& scene, const std::string& path, std::string& error)
{
  std::ofstream out(path);
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  out.precision(9);
  out << "# synthetic room, metres, standing space (y up); one group per side and per box\n";
  // OBJ numbers vertices from 1 across the whole file. Each quad writes its own four, so the base
  // moves on by 4 and a box takes 24.
  int vertexBase = 1;
  // A quad on plane axis = value, spanning [lo, hi] on the other two axes, facing +axis or -axis.
  auto quad = [&](const std::string& name, int axis, double value, const Vec3& lo, const Vec3& hi,
                  bool facePositive) {
    // Taking the other axes in cyclic order is what keeps (a1, a2, axis) right-handed for all
    // three axes; the winding below depends on it.
    const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
    const double c[4][2] = {{lo[a1], lo[a2]}, {hi[a1], lo[a2]}, {hi[a1], hi[a2]}, {lo[a1], hi[a2]}};
    out << "g " << name << "\n";
    for (const auto& corner : c) {
      Vec3 p;
      p[axis] = value;
      p[a1] = corner[0];
      p[a2] = corner[1];
      out << "v " << p.x << " " << p.y << " " << p.z << "\n";
    }
    // (a1, a2, axis) is right-handed, so counter-clockwise in (a1, a2) faces +axis.
    const int v = vertexBase;
    // Both triangles share corner v. Swapping the last two indices of each reverses the winding
    // and so the facing.
    if (facePositive)
      out << "f " << v << " " << v + 1 << " " << v + 2 << "\nf " << v << " " << v + 2 << " " << v + 3 << "\n";
    else
      out << "f " << v << " " << v + 2 << " " << v + 1 << "\nf " << v << " " << v + 3 << " " << v + 2 << "\n";
    vertexBase += 4;
  };
  // The room's sides face inward.
  const int sideAxis[6] = {1, 1, 0, 0, 2, 2};
  for (int side = 0; side < 6; ++side) {
    const int axis = sideAxis[side];
    // Even sides lie at the minimum and must face the positive direction to look into the room:
    // side 0 is the floor at y = 0, facing +y.
    const bool atMin = side % 2 == 0;
    quad(Scene::SideName(side), axis, atMin ? scene.roomMin[axis] : scene.roomMax[axis], scene.roomMin,
         scene.roomMax, atMin);
  }
  // Boxes face outward: six quads each, named box.name (one group per box).
  for (const Box& b : scene.boxes) {
    for (int axis = 0; axis < 3; ++axis) {
      quad(b.name, axis, b.min[axis], b.min, b.max, false);
      quad(b.name, axis, b.max[axis], b.min, b.max, true);
    }
  }
  // Output is buffered, so a failure such as a full disk may only show after the flush; the stream
  // has to be checked after it.
  out.flush();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace quorrec
