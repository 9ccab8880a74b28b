// The synthetic room of the recording maker: an axis-aligned room (floor, ceiling, four walls) with a
// table, a chair and a bed built from axis-aligned boxes, each surface with its scene label and a
// deterministic multi-scale texture. Everything is in the standing space of the headset runtime (metres,
// y up, floor at y = 0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Geometry.h"

namespace quorrec {

enum Label : uint8_t {
  kNone = 0,
  kBed = 1,
  kCeiling = 3,
  kChair = 4,
  kFloor = 5,
  kTable = 10,
  kWall = 12,
  kPerson = 14
};

const char* LabelName(uint8_t label);

struct Box {
  std::string name;  // begins with the label's name: "table_top", "chair_leg_2"
  uint8_t label = kNone;
  Vec3 min, max;
  uint32_t textureSeed = 0;
  double tint[3] = {1, 1, 1};
};

// One piece of furniture: its boxes and their common bounds, tested first.
struct Group {
  Vec3 min, max;
  int firstBox = 0, boxCount = 0;
};

// A limb of a person: the points within radius of the segment from a to b.
struct Capsule {
  Vec3 a, b;
  double radius = 0;
  double colour[3] = {1, 1, 1};  // red, green, blue, 0..1
  uint32_t textureSeed = 0;
};

// A simple articulated figure standing on the floor: torso, head, arms and legs, each a capsule, bent
// at shoulders, elbows, hips and knees. Labelled kPerson in the ground truth.
struct Person {
  Vec3 min, max;  // bounds of its capsules, tested first
  int firstCapsule = 0, capsuleCount = 0;
};

// The nearest surface along a ray.
struct Hit {
  double t = 0;  // ray parameter: point = origin + t direction
  int axis = 0;  // axis of the face's normal
  double normalSign = 0;
  int surface = -1;  // 0..5 the room's sides, 6 + i box i, 6 + box count + i capsule i
  uint8_t label = kNone;
  bool curved = false;  // a capsule: normal holds the surface normal (axis is its largest component)
  Vec3 normal;
};

class Scene {
public:
  uint64_t seed = 0;
  Vec3 roomMin, roomMax;  // the room's inside
  std::vector<Box> boxes;
  std::vector<Group> groups;
  std::vector<Capsule> capsules;
  std::vector<Person> people;
  Vec3 light;  // a lamp below the ceiling

  // The room's six sides in surface order: floor, ceiling, west (x min), east (x max), north (z min),
  // south (z max).
  static const char* SideName(int side);
  uint8_t SideLabel(int side) const { return side == 0 ? kFloor : (side == 1 ? kCeiling : kWall); }

  // Nearest surface hit by the ray from origin (inside the room) along direction; false when none.
  bool Intersect(const Vec3& origin, const Vec3& direction, Hit& hit) const;

  // Colour (0..255 each) of the surface at point for a pixel that covers about footprint metres there;
  // texture detail finer than the footprint fades to its mean, so views at different resolutions agree.
  void Shade(const Hit& hit, const Vec3& point, double footprint, uint8_t rgb[3]) const;
};

// The room of the seed; people (0 to 2) stand behind the table and near the east wall, posed from the seed.
// People do not change the room: the same seed gives the same room with or without them.
Scene BuildScene(uint64_t seed, int people = 0);

// The room as a triangle mesh: vertices in metres, faces turned toward the free space, one group per
// side and per box. False with a message when the file cannot be written.
bool WriteRoomObj(const Scene& scene, const std::string& path, std::string& error);

// Deterministic numbers from a seed (SplitMix64), the same on every machine.
class Random {
public:
  explicit Random(uint64_t seed) : m_state(seed) {}
  uint64_t Next()
  {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi).
  double Uniform(double lo, double hi)
  {
    return lo + (hi - lo) * static_cast<double>(Next() >> 11) * 0x1.0p-53;
  }

private:
  uint64_t m_state;
};

}  // namespace quorrec
