/*
 * The tests write small meshes through ModelExporter as OBJ with MTL or as binary PLY, then check
 * the bytes on disk, or parse the files with the two readers below and compare them with fixed
 * tables. RoomMesh builds the shared two-part mesh, and kConversions with Wound says what a pair
 * of coordinate systems should do to its axes and winding. Later tests cover failure: paths that
 * cannot be opened, writes cut short by a file size limit, and file sets that are rolled back.
 * Files are written under relative names and read back in the same test. Event records are taken
 * after a write to see which errors or warnings it raised.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "EventCapture.h"
#include "FailingDisk.h"
#include "quorcore/FileWrite.h"
#include "quorcore/ModelExporter.h"

using namespace coretest;

namespace {

// True for whatever stat can reach, folders included, which the test of the empty mesh relies on
// when it looks for its folder.
bool Exists(const std::string& p)
{
  struct stat s;
  return ::stat(p.c_str(), &s) == 0;
}

// ---- a small OBJ reader ----

struct ObjCorner {
  int v = 0, vt = 0, vn = 0;  // 1-based; 0 when absent
};

struct ObjFile {
  std::vector<float3> v;
  // Entry i belongs to v[i] only when each v line carries a colour, so the tests compare the two
  // sizes before they index.
  std::vector<float3> rgb;  // per v line, when given
  std::vector<float3> vn;
  std::vector<float2> vt;
  std::vector<std::vector<ObjCorner>> faces;
  std::vector<std::string> groups;
  // The number counts the faces read before the line. In the room mesh wall_tex follows the two
  // floor faces and gets 2.
  std::vector<std::pair<std::string, size_t>> usemtl;  // material, index of the face it precedes
  std::string mtllib;
  bool hasMtllib = false;
};

// Reads the text in one pass and sorts each line by its first word; comment lines and unknown tags
// fall through every branch. It reports no errors, so a missing or short file shows up as lists of
// the wrong size, which callers check first.
ObjFile ReadObj(const std::string& path)
{
  ObjFile obj;
  for (const std::string& line : Lines(ReadFile(path))) {
    // Each line gets a stream of its own, so a failed read on one line cannot spoil the next.
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "v") {
      float3 p;
      in >> p.x >> p.y >> p.z;
      obj.v.push_back(p);
      float3 c;
      // A v line with three numbers fails here and adds no colour, while one with six adds exactly
      // one.
      if (in >> c.x >> c.y >> c.z) obj.rgb.push_back(c);
    } else if (tag == "vn") {
      float3 n;
      in >> n.x >> n.y >> n.z;
      obj.vn.push_back(n);
    } else if (tag == "vt") {
      float2 t;
      in >> t.x >> t.y;
      obj.vt.push_back(t);
    } else if (tag == "f") {
      std::vector<ObjCorner> face;
      for (std::string corner; in >> corner;) {
        ObjCorner c;
        // The conversion stops at the first slash, so "5/6/7" and "5//7" both give 5.
        std::sscanf(corner.c_str(), "%d", &c.v);
        size_t s1 = corner.find('/');
        if (s1 != std::string::npos) {
          // Handles the four corner forms. In "5//7" the slashes stand at 1 and 2, the text
          // between them is empty, so vt stays 0 and vn becomes 7. In "5/6" there is no second
          // slash, so vt takes the rest of the corner and vn stays 0. A plain "5" skips this
          // block.
          size_t s2 = corner.find('/', s1 + 1);
          std::string t = corner.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
          if (!t.empty()) c.vt = std::stoi(t);
          if (s2 != std::string::npos) c.vn = std::stoi(corner.substr(s2 + 1));
        }
        face.push_back(c);
      }
      obj.faces.push_back(face);
    } else if (tag == "g") {
      // Cutting the line after the tag, not reading a word from the stream, keeps names that
      // contain spaces whole.
      obj.groups.push_back(line.substr(2));
    } else if (tag == "usemtl") {
      // The count is taken before the next face is added, so it is the index that face will get.
      obj.usemtl.push_back({line.substr(7), obj.faces.size()});
    } else if (tag == "mtllib") {
      obj.hasMtllib = true;
      // An exporter without an MTL name still writes the tag, and a line of seven characters or
      // fewer gives an empty name. The length check also keeps substr from throwing on a bare
      // six-character "mtllib".
      obj.mtllib = line.size() > 7 ? line.substr(7) : "";
    }
  }
  return obj;
}

// ---- a small binary PLY reader ----

struct PlyFile {
  std::vector<std::string> header;
  std::vector<float3> positions, normals;
  std::vector<uchar3> colors;
  std::vector<std::vector<int32_t>> faces;
  size_t trailingBytes = 0;
};

// Reads the header line by line, works out the vertex record size from the properties it found,
// then walks the records. A header without an end, or too few bytes for the vertices, returns what
// was read so far, and the size checks in the tests then fail.
PlyFile ReadPly(const std::string& path)
{
  PlyFile ply;
  const std::string data = ReadFile(path);
  size_t pos = 0;
  size_t vertices = 0, faces = 0;
  for (;;) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) return ply;
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    ply.header.push_back(line);
    // When the literal text does not match, sscanf leaves the counter alone, so each line can be
    // tried against both patterns without losing an earlier count.
    std::sscanf(line.c_str(), "element vertex %zu", &vertices);
    std::sscanf(line.c_str(), "element face %zu", &faces);
    // By now pos is already past the newline, so it points at the first byte of the binary data.
    if (line == "end_header") break;
  }
  auto has = [&](const std::string& l) {
    return std::find(ply.header.begin(), ply.header.end(), l) != ply.header.end();
  };
  // The first property of a group stands for the group; the tests compare the whole header
  // separately.
  const bool withNormals = has("property float nx");
  const bool withColors = has("property uchar red");
  // Copies the bytes because a float may start at an address that is not a multiple of four. The
  // bytes are taken in the host's order, which has to be little-endian to agree with the format
  // named in the header.
  auto f32 = [&](size_t at) {
    float f;
    std::memcpy(&f, data.data() + at, 4);
    return f;
  };
  // Positions take 12 bytes, normals 12 more and colours 3, so a record is 12, 15, 24 or 27 bytes
  // long.
  const size_t record = 12 + (withNormals ? 12 : 0) + (withColors ? 3 : 0);
  // Checking the whole vertex block once lets the loop below read without a bounds check for each
  // value.
  if (data.size() < pos + record * vertices) return ply;
  for (size_t i = 0; i < vertices; ++i, pos += record) {
    ply.positions.push_back(make_float3(f32(pos), f32(pos + 4), f32(pos + 8)));
    if (withNormals) ply.normals.push_back(make_float3(f32(pos + 12), f32(pos + 16), f32(pos + 20)));
    if (withColors) {
      // Colours come last in a record, at offset 12 without normals and 24 with them.
      const size_t c = pos + 12 + (withNormals ? 12 : 0);
      ply.colors.push_back(make_uchar3(data[c], data[c + 1], data[c + 2]));
    }
  }
  // A triangle record is one count byte and three 4-byte indices, 13 bytes. The loop ends early if
  // a whole record no longer fits, which leaves the rest to be counted in trailingBytes.
  for (size_t i = 0; i < faces && pos + 13 <= data.size(); ++i, pos += 13) {
    std::vector<int32_t> face(static_cast<unsigned char>(data[pos]));
    // The bound of 3 keeps the copy inside the 13-byte record even if the count byte is larger.
    // The vector still has the size the byte gave, so a wrong count fails the comparison.
    for (size_t k = 0; k < face.size() && k < 3; ++k) std::memcpy(&face[k], data.data() + pos + 1 + 4 * k, 4);
    ply.faces.push_back(face);
  }
  // Zero means the vertices and faces used up the file exactly, with no padding and no cut record.
  ply.trailingBytes = data.size() - pos;
  return ply;
}

// ---- the fixture mesh: two sub-meshes with colours, UVs, normals and a material each ----

const std::vector<float3> kPositions = {{0, 0, 0.5f}, {1, 0, 0.5f}, {1, 0, 2},    {0, 0, 2},
                                        {0, 1, -1},   {1, 1, -1},   {0.5f, 2, -1}};
// The last normal has both x and z different from zero, so it shows a sign change on either axis.
// It keeps unit length, as 0.36 + 0.64 = 1.
const std::vector<float3> kNormals = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0},      {0, 1, 0},
                                      {0, 0, 1}, {0, 0, 1}, {0.6f, 0, 0.8f}};
const std::vector<float2> kUVs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.25f, 0.5f}, {0.75f, 0.5f}, {0.5f, 1}};
// Red sits in the low byte and blue in the third. For 0x123456 red is 0x56 = 86, and 86 / 255
// gives the 0.337255 in the expected OBJ text below.
const std::vector<unsigned> kColors = {0x0000FF, 0x008000, 0x0000FF, 0x008000, 0xFF0000, 0xFF0000, 0x123456};
// Indices into the whole mesh, as the exporter should hold them: the wall's own 0, 1, 2 have moved
// up by the floor's four vertices to 4, 5, 6.
const std::vector<unsigned> kIndices = {0, 1, 2, 0, 2, 3, 4, 5, 6};

// Builds the mesh from the tables above, leaving out the attributes whose flag is false. Within
// each part the positions go first, since they set the vertices that the attributes and indices
// appended next belong to.
ModelExporter RoomMesh(bool colors = true, bool uvs = true, bool normals = true)
{
  ModelExporter e;
  const unsigned floorTris[] = {0, 1, 2, 0, 2, 3};
  const unsigned wallTris[] = {0, 1, 2};
  e.NewSubMesh("floor");
  e.AppendPositions(&kPositions[0], 4);
  if (colors) e.AppendColors(&kColors[0], 4);
  if (uvs) e.AppendUVs(&kUVs[0], 4);
  if (normals) e.AppendNormals(&kNormals[0], 4);
  // Both flags are needed for the exporter to shift these part-local indices by the first vertex
  // of the last appended positions: 0 for the floor, 4 for the wall.
  e.AppendIndices(floorTris, 6, true, true);
  e.NewSubMesh("wall");
  e.AppendPositions(&kPositions[4], 3);
  if (colors) e.AppendColors(&kColors[4], 3);
  if (uvs) e.AppendUVs(&kUVs[4], 3);
  if (normals) e.AppendNormals(&kNormals[4], 3);
  e.AppendIndices(wallTris, 3, true, true);
  e.AssignMaterial("floor_tex", 0);
  // The number is a triangle of the whole mesh, not of the wall: triangles 0 and 1 are the floor,
  // so the wall starts at 2.
  e.AssignMaterial("wall_tex", 2);
  e.SetMTLFileName("room.mtl");
  return e;
}

// The fixture with z negated and winding reversed. Floor triangle 0, 1, 2 becomes corners 1, 3, 2,
// because OBJ counts from 1 and the last two corners swap. Negated zeros print as "-0", and each
// face line ends with a space, both of which belong to the exact text.
const char* kRoomObjFrom1To0 =
    "####\n"
    "#\n"
    "# OBJ file Generated by Brenmor\n"
    "#\n"
    "####\n"
    "# Object out/scene/room.obj\n"
    "#\n"
    "# Vertices: 7\n"
    "# Faces: 3\n"
    "#\n"
    "####\n"
    "mtllib room.mtl\n"
    "\n"
    "g floor\n"
    "v 0 0 -0.5 1 0 0\n"
    "v 1 0 -0.5 0 0.501961 0\n"
    "v 1 0 -2 1 0 0\n"
    "v 0 0 -2 0 0.501961 0\n"
    "vn 0 1 -0\n"
    "vn 0 1 -0\n"
    "vn 0 1 -0\n"
    "vn 0 1 -0\n"
    "vt 0 0\n"
    "vt 1 0\n"
    "vt 1 1\n"
    "vt 0 1\n"
    "usemtl floor_tex\n"
    "f 1/1/1 3/3/3 2/2/2 \n"
    "f 1/1/1 4/4/4 3/3/3 \n"
    "\n"
    "g wall\n"
    "v 0 1 1 0 0 1\n"
    "v 1 1 1 0 0 1\n"
    "v 0.5 2 1 0.337255 0.203922 0.0705882\n"
    "vn 0 0 -1\n"
    "vn 0 0 -1\n"
    "vn 0.6 0 -0.8\n"
    "vt 0.25 0.5\n"
    "vt 0.75 0.5\n"
    "vt 0.5 1\n"
    "usemtl wall_tex\n"
    "f 5/5/5 7/7/7 6/6/6 \n";

// Each material gives one block ending in an empty line, and its texture is the material's name
// with ".png" added.
const char* kRoomMtl =
    "newmtl floor_tex\n"
    "Ka 1.0 1.0 1.0\n"
    "Kd 1.0 1.0 1.0\n"
    "Ks 0.0 0.0 0.0\n"
    "Tr 1.0\n"
    "illum 1\n"
    "Ns 0.0\n"
    "map_Kd floor_tex.png\n"
    "\n"
    "newmtl wall_tex\n"
    "Ka 1.0 1.0 1.0\n"
    "Kd 1.0 1.0 1.0\n"
    "Ks 0.0 0.0 0.0\n"
    "Tr 1.0\n"
    "illum 1\n"
    "Ns 0.0\n"
    "map_Kd wall_tex.png\n"
    "\n";

// What each pair of conventions does to a mesh.
struct Conversion {
  int from, to;
  // Factors for x and z; y stays as it is in every pair.
  float sx, sz;
  // True exactly where one of the two axes is negated. Mirroring one axis turns triangles inside
  // out, so their corners must be reversed; mirroring both is a rotation and leaves the winding
  // right.
  bool reverse;
};
// All nine pairs of the values 0 to 2. The table is not symmetric: from 0 to 2 both axes change
// sign, while from 2 nothing changes whatever the target is.
const std::vector<Conversion> kConversions = {
    {0, 0, 1, 1, false}, {0, 1, 1, -1, true}, {0, 2, -1, -1, false}, {1, 0, 1, -1, true}, {1, 1, 1, 1, false},
    {1, 2, -1, 1, true}, {2, 0, 1, 1, false}, {2, 1, 1, 1, false},   {2, 2, 1, 1, false},
};

// Gives the index list expected after a conversion. The first corner of each triangle stays and
// the other two swap, so 4, 5, 6 becomes 4, 6, 5.
std::vector<unsigned> Wound(const Conversion& c)
{
  std::vector<unsigned> w = kIndices;
  if (c.reverse)
    for (size_t t = 0; t < w.size(); t += 3) std::swap(w[t + 1], w[t + 2]);
  return w;
}

// Names such as "1to0" keep the output files of the conversions apart and label failures.
std::string Tag(const Conversion& c) { return std::to_string(c.from) + "to" + std::to_string(c.to); }

}  // namespace

class MeshWriterTest : public EventTest {};

TEST_F(MeshWriterTest, ObjWithMtlAndTwoSubMeshesIsWrittenByteForByte)
{
  ModelExporter e = RoomMesh();
  e.WriteFile("out/scene/room", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, true);
  EXPECT_EQ(ReadFile("out/scene/room.obj"), kRoomObjFrom1To0);
  EXPECT_EQ(ReadFile("out/scene/room.mtl"), kRoomMtl);
  // A write that succeeds must raise no event at all.
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(MeshWriterTest, ObjInEveryConversionNegatesAxesAndReversesWindingAsDeclared)
{
  // One exporter serves all nine writes, so a conversion done in place would carry over into the
  // next round and fail there.
  ModelExporter e = RoomMesh();
  for (const Conversion& c : kConversions) {
    SCOPED_TRACE(Tag(c));
    e.WriteFile("conv/room_" + Tag(c), static_cast<Quor::ECoordinateSys>(c.from),
                static_cast<Quor::ECoordinateSys>(c.to), true);
    const ObjFile obj = ReadObj("conv/room_" + Tag(c) + ".obj");
    ASSERT_EQ(obj.v.size(), kPositions.size());
    ASSERT_EQ(obj.vn.size(), kNormals.size());
    ASSERT_EQ(obj.vt.size(), kUVs.size());
    ASSERT_EQ(obj.rgb.size(), kColors.size());
    for (size_t i = 0; i < kPositions.size(); ++i) {
      // Exact comparison works because these short decimals read back from the text as the same
      // floats, and -0 equals 0.
      EXPECT_EQ(obj.v[i].x, c.sx * kPositions[i].x);
      EXPECT_EQ(obj.v[i].y, kPositions[i].y);
      EXPECT_EQ(obj.v[i].z, c.sz * kPositions[i].z);
      EXPECT_EQ(obj.vn[i].x, c.sx * kNormals[i].x);
      EXPECT_EQ(obj.vn[i].z, c.sz * kNormals[i].z);
      EXPECT_EQ(obj.vt[i].x, kUVs[i].x);
      // Colours are printed with six digits, 128 / 255 as 0.501961, so they read back slightly off
      // and need a tolerance.
      EXPECT_NEAR(obj.rgb[i].x, (kColors[i] & 0xFF) / 255.0f, 1e-6);
      EXPECT_NEAR(obj.rgb[i].z, ((kColors[i] >> 16) & 0xFF) / 255.0f, 1e-6);
    }
    const std::vector<unsigned> wound = Wound(c);
    ASSERT_EQ(obj.faces.size(), 3u);
    for (size_t t = 0; t < 3; ++t)
      for (size_t k = 0; k < 3; ++k) {
        const ObjCorner& corner = obj.faces[t][k];
        // The file counts vertices from 1 over the whole mesh, and does not start again at each
        // group. Every fixture vertex has one UV and one normal, so the three numbers of a corner
        // are equal.
        EXPECT_EQ(corner.v, static_cast<int>(wound[3 * t + k] + 1));
        EXPECT_EQ(corner.vt, corner.v);
        EXPECT_EQ(corner.vn, corner.v);
      }
    EXPECT_EQ(obj.groups, (std::vector<std::string>{"floor", "wall"}));
    ASSERT_EQ(obj.usemtl.size(), 2u);
    EXPECT_EQ(obj.usemtl[1], (std::pair<std::string, size_t>{"wall_tex", 2}));
    EXPECT_EQ(obj.mtllib, "room.mtl");
  }
  // Writing never changed the exporter's own data.
  EXPECT_EQ(std::vector<unsigned>(e.GetIndicesPtr(), e.GetIndicesPtr() + e.GetNumIndices()), kIndices);
  for (size_t i = 0; i < kPositions.size(); ++i) EXPECT_EQ(e.GetPositionsPtr()[i].z, kPositions[i].z);
}

TEST_F(MeshWriterTest, PlyWithAndWithoutNormalsAndColoursInEveryConversion)
{
  // The two low bits pick the attributes: 0 neither, 1 normals, 2 colours, 3 both.
  for (int variant = 0; variant < 4; ++variant) {
    const bool normals = (variant & 1) != 0;
    const bool colors = (variant & 2) != 0;
    // UVs are given in each variant, yet the expected header has no property for them: the PLY
    // output leaves them out.
    ModelExporter e = RoomMesh(colors, true, normals);
    for (const Conversion& c : kConversions) {
      SCOPED_TRACE(Tag(c) + (normals ? " normals" : "") + (colors ? " colours" : ""));
      const std::string path = "ply/room_" + std::to_string(variant) + "_" + Tag(c);
      e.WriteFile(path, static_cast<Quor::ECoordinateSys>(c.from), static_cast<Quor::ECoordinateSys>(c.to),
                  false);
      // The mesh has materials, but the PLY format writes no material file for them.
      EXPECT_FALSE(Exists(path + ".mtl"));
      const PlyFile ply = ReadPly(path + ".ply");
      std::vector<std::string> header = {"ply",
                                         "format binary_little_endian 1.0",
                                         "comment Brenmor generated",
                                         "element vertex 7",
                                         "property float x",
                                         "property float y",
                                         "property float z"};
      // Normals must be declared before colours, because the header's order is the byte order of
      // the records.
      if (normals)
        header.insert(header.end(), {"property float nx", "property float ny", "property float nz"});
      if (colors)
        header.insert(header.end(), {"property uchar red", "property uchar green", "property uchar blue"});
      header.insert(header.end(), {"element face 3", "property list uchar int vertex_indices", "end_header"});
      EXPECT_EQ(ply.header, header);
      ASSERT_EQ(ply.positions.size(), 7u);
      EXPECT_EQ(ply.normals.size(), normals ? 7u : 0u);
      EXPECT_EQ(ply.colors.size(), colors ? 7u : 0u);
      for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(ply.positions[i].x, c.sx * kPositions[i].x);
        EXPECT_EQ(ply.positions[i].y, kPositions[i].y);
        EXPECT_EQ(ply.positions[i].z, c.sz * kPositions[i].z);
        if (normals) {
          EXPECT_EQ(ply.normals[i].x, c.sx * kNormals[i].x);
          EXPECT_EQ(ply.normals[i].z, c.sz * kNormals[i].z);
        }
        if (colors) {
          // Colours are stored as raw bytes, so they compare exactly here: 0x123456 gives 0x56,
          // 0x34, 0x12.
          EXPECT_EQ(ply.colors[i].x, kColors[i] & 0xFF);
          EXPECT_EQ(ply.colors[i].y, (kColors[i] >> 8) & 0xFF);
          EXPECT_EQ(ply.colors[i].z, (kColors[i] >> 16) & 0xFF);
        }
      }
      const std::vector<unsigned> wound = Wound(c);
      ASSERT_EQ(ply.faces.size(), 3u);
      for (size_t t = 0; t < 3; ++t)
        EXPECT_EQ(ply.faces[t], (std::vector<int32_t>{static_cast<int32_t>(wound[3 * t]),
                                                      static_cast<int32_t>(wound[3 * t + 1]),
                                                      static_cast<int32_t>(wound[3 * t + 2])}));
      EXPECT_EQ(ply.trailingBytes, 0u);
    }
  }
}

// Pins the binary layout byte by byte, without ReadPly, so a mistake shared by reader and writer
// cannot hide. Three vertices of 12 bytes make 36, and one face of 1 + 3 * 4 bytes makes 13.
TEST_F(MeshWriterTest, SmallestPlyIsTheHeaderThenThirtySixAndThirteenBytes)
{
  ModelExporter e;
  const float3 p[3] = {{1, 2, 3}, {-1, 0.5f, 0}, {0, 0, -2}};
  const unsigned tri[3] = {0, 1, 2};
  e.AppendPositions(p, 3);
  e.AppendIndices(tri, 3, true, true);
  // Equal source and target systems leave coordinates and winding alone, so the input values
  // appear in the file unchanged.
  e.WriteFile("tiny", Quor::COORDSYS_BASE, Quor::COORDSYS_BASE, false);

  std::string expected =
      "ply\nformat binary_little_endian 1.0\ncomment Brenmor generated\nelement vertex 3\n"
      "property float x\nproperty float y\nproperty float z\nelement face 1\n"
      "property list uchar int vertex_indices\nend_header\n";
  const unsigned char floats[36] = {
      0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40,  // 1 2 3
      0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00,  // -1 0.5 0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,  // 0 0 -2
  };
  const unsigned char face[13] = {3, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  // The lengths are passed explicitly because the data contains zero bytes, which would end a
  // plain C string.
  expected.append(reinterpret_cast<const char*>(floats), 36);
  expected.append(reinterpret_cast<const char*>(face), 13);
  EXPECT_EQ(ReadFile("tiny.ply"), expected);
}

TEST_F(MeshWriterTest, FaceLinesForEachAttributeCombination)
{
  struct Case {
    bool uvs, normals;
    std::string first, last;  // the floor's first face line and the wall's
  };
  // Without UVs but with normals the middle field stays empty and both slashes remain; with
  // neither attribute there are no slashes.
  const std::vector<Case> cases = {
      {false, false, "f 1 2 3 ", "f 5 6 7 "},
      {true, false, "f 1/1 2/2 3/3 ", "f 5/5 6/6 7/7 "},
      {false, true, "f 1//1 2//2 3//3 ", "f 5//5 6//6 7//7 "},
      {true, true, "f 1/1/1 2/2/2 3/3/3 ", "f 5/5/5 6/6/6 7/7/7 "},
  };
  for (const Case& c : cases) {
    // Colours are left out here, as they change the v lines and not the face lines.
    ModelExporter e = RoomMesh(false, c.uvs, c.normals);
    e.WriteFile("faces", Quor::COORDSYS_BASE, Quor::COORDSYS_BASE, true);
    std::vector<std::string> faces;
    for (const std::string& l : Lines(ReadFile("faces.obj")))
      if (l.rfind("f ", 0) == 0) faces.push_back(l);
    ASSERT_EQ(faces.size(), 3u);
    EXPECT_EQ(faces.front(), c.first);
    EXPECT_EQ(faces.back(), c.last);
  }
}

// The writer takes the assignments in the order they were made and waits for the next one's
// triangle. One whose triangle has already gone by is not used, and it holds back those after it.
TEST_F(MeshWriterTest, MaterialsAreUsedOnlyWhenTheirTriangleComesUpInOrder)
{
  struct Case {
    std::vector<std::pair<std::string, int>> assignments;
    std::vector<std::pair<std::string, size_t>> usemtl;
  };
  // With 3, 1, 4 the writer uses x at triangle 3, then waits for triangle 1, which is past, so z
  // at 4 is not reached. In 0, 4, 2 the last is too late as well. Triangle 9 does not exist among
  // six. A name given twice gets a usemtl line each time.
  const std::vector<Case> cases = {
      {{{"a", 0}, {"b", 5}}, {{"a", 0}, {"b", 5}}}, {{{"a", 0}, {"b", 4}, {"c", 2}}, {{"a", 0}, {"b", 4}}},
      {{{"x", 3}, {"y", 1}, {"z", 4}}, {{"x", 3}}}, {{{"late", 9}}, {}},
      {{{"a", 0}, {"a", 2}}, {{"a", 0}, {"a", 2}}},
  };
  for (const Case& c : cases) {
    ModelExporter e;
    std::vector<float3> p(8, make_float3(0, 0, 0));
    std::vector<unsigned> idx(18);
    // Eighteen indices make six triangles, and the remainder keeps each one inside the eight
    // vertices. The shapes have no area, which does not matter since only the order of triangles
    // counts.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<unsigned>(i % 8);
    e.AppendPositions(p.data(), 8);
    e.AppendIndices(idx.data(), 18, false, false);
    for (const auto& a : c.assignments) e.AssignMaterial(a.first, a.second);
    e.WriteFile("materials", Quor::COORDSYS_BASE, Quor::COORDSYS_BASE, true);
    const ObjFile obj = ReadObj("materials.obj");
    EXPECT_EQ(obj.faces.size(), 6u);
    EXPECT_EQ(obj.usemtl, c.usemtl);
    EXPECT_TRUE(obj.hasMtllib);
    EXPECT_EQ(obj.mtllib, "");  // never set
    // One MTL entry per distinct name, in order of first assignment.
    std::vector<std::string> newmtl;
    for (const std::string& l : Lines(ReadFile("materials.mtl")))
      if (l.rfind("newmtl ", 0) == 0) newmtl.push_back(l.substr(7));
    // The list is built from every assignment, including those that got no usemtl line: a material
    // the faces do not use still has its MTL entry.
    std::vector<std::string> distinct;
    for (const auto& a : c.assignments)
      if (std::find(distinct.begin(), distinct.end(), a.first) == distinct.end()) distinct.push_back(a.first);
    EXPECT_EQ(newmtl, distinct);
  }
}

TEST_F(MeshWriterTest, WithoutMaterialsThereIsNoMtllibLineAndNoMtlFile)
{
  ModelExporter e = RoomMesh();
  ModelExporter plain;
  plain.AppendPositions(&kPositions[0], 3);
  plain.AppendIndices(&kIndices[0], 3, true, true);
  // An MTL name alone is not enough; without an assigned material it is ignored.
  plain.SetMTLFileName("unused.mtl");
  plain.WriteFile("plain", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, true);
  const ObjFile obj = ReadObj("plain.obj");
  EXPECT_FALSE(obj.hasMtllib);
  EXPECT_FALSE(Exists("plain.mtl"));
  EXPECT_EQ(obj.groups, (std::vector<std::string>{"Mesh_0"}));
}

// The folder is made before the triangle count is checked, so it exists afterwards although the
// mesh file does not. The mesh has positions but no indices.
TEST_F(MeshWriterTest, NoTrianglesLogsAndWritesNothingButTheFolder)
{
  DefaultHandler()->EnableStdOut(true);
  ModelExporter e;
  e.AppendPositions(&kPositions[0], 3);
  testing::internal::CaptureStdout();
  e.WriteFile("empty/level/mesh", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, true);
  const std::string out = testing::internal::GetCapturedStdout();
  // Searches for the message instead of comparing the whole output, because other text stands
  // before it on the line.
  EXPECT_NE(out.find("] [LOG] Write Mesh File: No triangles, abort.\n"), std::string::npos) << out;
  EXPECT_TRUE(Exists("empty/level"));
  EXPECT_FALSE(Exists("empty/level/mesh.obj"));
}

TEST_F(MeshWriterTest, AbsolutePathWithMissingFoldersIsCreatedWhereItPoints)
{
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  // Built from the current folder, so the path is absolute yet stays within the test's working
  // area. None of the three folders below it is created by the test itself.
  const std::string base = std::string(cwd) + "/abs_export/one/two/room";
  ModelExporter e = RoomMesh();
  e.WriteFile(base, Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, true);
  EXPECT_TRUE(Exists(base + ".obj"));
  EXPECT_TRUE(Exists(base + ".mtl"));
}

// Each open failure raises error 18; the default handler throws "18" after recording it.
TEST_F(MeshWriterTest, FilesThatCannotBeOpenedGiveErrorEighteen)
{
  WriteFile("blocker", "a regular file where a folder should be\n");
  ::mkdir("mtl_blocked", 0777);
  ::mkdir("mtl_blocked/room.mtl", 0777);  // a folder where the MTL file should go
  // The format flag chooses which writer fails, and the message and location tell which of its
  // open calls it was.
  struct Case {
    std::string path;
    bool obj;
    std::string message, location;
  };
  // The location is matched whole, including the number after the colon, so a change to it has to
  // be carried over here. "blocker" is a regular file, so nothing can be created below it; in the
  // third case the OBJ can be opened and the MTL cannot.
  const std::vector<Case> cases = {
      {"blocker/sub/room", true, "Could not open OBJ file for writing", "ModelExporter::_WriteOBJFile:404"},
      {"blocker/sub/room", false, "Could not open PLY file for writing", "ModelExporter::_WritePLYFile:548"},
      {"mtl_blocked/room", true, "Could not open MTL file for writing", "ModelExporter::_WriteOBJFile:522"},
  };
  ModelExporter e = RoomMesh();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // If nothing is thrown this text remains and the comparison below fails with a readable
    // message.
    std::string what = "no exception";
    try {
      e.WriteFile(c.path, Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, c.obj);
    } catch (const std::exception& ex) {
      what = ex.what();
    }
    EXPECT_EQ(what, "18");
    // Taking the records in each round leaves the next case to start from none, which the count of
    // one depends on.
    const auto r = TakeRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 2);
    EXPECT_EQ(r[0].code, 18u);
    EXPECT_EQ(r[0].message, c.message);
    EXPECT_EQ(r[0].location, c.location);
  }
  // The OBJ file takes its name only together with its MTL file: neither is there, nor a partial file.
  EXPECT_FALSE(Exists("mtl_blocked/room.obj"));
  EXPECT_TRUE(quortest::FilesEndingIn(".", ".part").empty());

  // Where the handler does not throw, WriteFile returns normally.
  DefaultHandler()->RemoveCallback(2, "__THROW_EXCEPTION__");
  // The event is still recorded once; what is gone is the exception that followed it.
  EXPECT_NO_THROW(e.WriteFile("blocker/sub/room", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, true));
  EXPECT_EQ(TakeRecords().size(), 1u);
}

// Checks the colour order with a value whose three bytes differ: 0x0080FF is red 255, green 128,
// blue 0, printed as "1 0.501961 0". The z of 0 is negated and printed as "-0".
TEST_F(MeshWriterTest, ColourBytesAndNegatedZero)
{
  ModelExporter e;
  const float3 p[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const unsigned c[3] = {0x0080FF, 0x000000, 0xFFFFFF};
  const unsigned tri[3] = {0, 1, 2};
  e.AppendPositions(p, 3);
  e.AppendColors(c, 3);
  e.AppendIndices(tri, 3, true, true);
  e.WriteFile("colours", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, true);
  const auto lines = Lines(ReadFile("colours.obj"));
  // Takes the three lines right after the group line, which are the v lines; the end position 4 is
  // not included.
  const std::vector<std::string> v(std::find(lines.begin(), lines.end(), "g Mesh_0") + 1,
                                   std::find(lines.begin(), lines.end(), "g Mesh_0") + 4);
  EXPECT_EQ(v, (std::vector<std::string>{"v 0 0 -0 1 0.501961 0", "v 1 0 -0 0 0 0", "v 0 1 -0 1 1 1"}));
}

namespace {

// A mesh of one triangle with many long material names: its MTL file is larger than its OBJ file, so a
// size limit between the two cuts the MTL file only.
ModelExporter ManyMaterials()
{
  ModelExporter e;
  const float3 p[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const unsigned tri[3] = {0, 1, 2};
  e.AppendPositions(p, 3);
  e.AppendIndices(tri, 3, true, true);
  // The names differ, so each gets its own MTL block, and each block holds its name twice. The
  // forty blocks come to about 6300 bytes, far beyond the 600 at which the test cuts.
  for (int m = 0; m < 40; ++m) e.AssignMaterial("material_with_a_rather_long_name_" + std::to_string(m), 0);
  e.SetMTLFileName("many.mtl");
  return e;
}

// Enough vertex and face lines that the writer's every-4096-lines check comes up several times.
ModelExporter LargeGrid()
{
  // Splitting is off, so all 14400 vertices stay in one sub-mesh. The grid has 119 * 119 cells of
  // two triangles, 28322 face lines.
  ModelExporter e(false);
  const int n = 120;
  std::vector<float3> p;
  std::vector<unsigned> idx;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) p.push_back(make_float3(x * 0.01f, y * 0.01f, 0.5f));
  for (int y = 0; y + 1 < n; ++y)
    for (int x = 0; x + 1 < n; ++x) {
      const unsigned a = y * n + x;
      // Splits a cell into two triangles along the same diagonal. For a = 0 these are 0, 1, 120
      // and 1, 121, 120.
      for (unsigned v : {a, a + 1, a + n, a + 1, a + n + 1, a + n}) idx.push_back(v);
    }
  e.AppendPositions(p.data(), static_cast<unsigned>(p.size()));
  e.AppendIndices(idx.data(), static_cast<unsigned>(idx.size()), true, true);
  return e;
}

}  // namespace

// Each writer on a stream that fails part way (the process's file size limit cuts every file at a byte
// count): the write is told as failed with a warning of code 18 and no exception, the earlier files of
// those names are as they were, and no partial file is left; once the limit is gone the same call
// writes the files whole, byte for byte as without any limit.
TEST_F(MeshWriterTest, AWriteThatFailsPartWayLeavesTheEarlierFilesAndNoPartialOne)
{
  struct Case {
    const char* what;
    // A plain function pointer. RoomMesh takes three parameters and its defaults do not carry over
    // to a pointer, so the table wraps it in a lambda without captures.
    ModelExporter (*mesh)();
    bool obj;
    const char* mtl;  // the MTL file's name, or null
    long limit;       // bytes a file may grow to; below 0, so many bytes short of the whole mesh file
  };
  // The negative limits fall in the final record whatever the file's size: 5 bytes short is inside
  // the last face line, and 7 bytes short is inside the last 13-byte PLY face.
  const Case cases[] = {
      {"OBJ with MTL, disk full from the start", [] { return RoomMesh(); }, true, "room.mtl", 0},
      {"OBJ with MTL, cut in the OBJ header", [] { return RoomMesh(); }, true, "room.mtl", 100},
      {"OBJ with MTL, cut in the last face", [] { return RoomMesh(); }, true, "room.mtl", -5},
      {"OBJ with MTL, cut in the MTL", &ManyMaterials, true, "many.mtl", 600},
      {"large OBJ, cut among its vertices", &LargeGrid, true, nullptr, 100000},
      {"large OBJ, cut among its faces", &LargeGrid, true, nullptr, 700000},
      {"PLY, disk full from the start", [] { return RoomMesh(); }, false, nullptr, 0},
      {"PLY, cut in the header", [] { return RoomMesh(); }, false, nullptr, 150},
      {"PLY, cut in the face records", [] { return RoomMesh(); }, false, nullptr, -7},
      {"large PLY, cut among its vertices", &LargeGrid, false, nullptr, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ext = c.obj ? ".obj" : ".ply";
    ModelExporter e = c.mesh();
    // What the files are when nothing fails.
    e.WriteFile("whole/scene", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, c.obj);
    const std::string wholeMesh = ReadFile("whole/scene" + ext);
    // Below, mtl serves only as a yes or no; the file itself is named after the path given to
    // WriteFile.
    const std::string wholeMtl = c.mtl ? ReadFile("whole/scene.mtl") : std::string();
    ASSERT_FALSE(wholeMesh.empty());
    const size_t cutAt = c.limit < 0 ? wholeMesh.size() - static_cast<size_t>(-c.limit) : static_cast<size_t>(c.limit);
    // The cut must fall inside at least one of the files, otherwise the write would succeed and
    // the case would test nothing.
    ASSERT_TRUE(cutAt < wholeMesh.size() || (c.mtl && cutAt < wholeMtl.size()));
    ASSERT_FALSE(e.LastWriteFailed());

    ::mkdir("cut", 0777);
    WriteFile("cut/scene" + ext, "the earlier mesh\n");
    if (c.mtl) WriteFile("cut/scene.mtl", "the earlier materials\n");
    // Drops what was recorded so far, so that the count below covers the cut write alone.
    TakeRecords();
    {
      // The limit lives only inside this block; the later retry must run without it.
      quortest::FileSizeLimit limit(cutAt);
      ASSERT_TRUE(limit.Ok());
      EXPECT_NO_THROW(e.WriteFile("cut/scene", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, c.obj));
    }
    EXPECT_TRUE(e.LastWriteFailed());
    EXPECT_FALSE(e.LastWriteCancelled());
    const auto r = TakeRecords();
    ASSERT_EQ(r.size(), 1u);
    // Type 1 here, where a failed open gave type 2 with the same code: this failure is a warning
    // and does not throw, so callers learn of it from LastWriteFailed.
    EXPECT_EQ(r[0].type, 1);
    EXPECT_EQ(r[0].code, 18u);
    EXPECT_NE(r[0].message.find("File too large"), std::string::npos) << r[0].message;
    EXPECT_EQ(ReadFile("cut/scene" + ext), "the earlier mesh\n");
    if (c.mtl) {
      EXPECT_EQ(ReadFile("cut/scene.mtl"), "the earlier materials\n");
    }
    EXPECT_TRUE(quortest::FilesEndingIn("cut", ".part").empty());

    // The same exporter writes again, which shows that the failure left its data intact and that
    // the flag describes the latest write.
    e.WriteFile("cut/scene", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE, c.obj);
    EXPECT_FALSE(e.LastWriteFailed());
    std::string expected = wholeMesh;
    // The OBJ header contains its own path, so the reference needs the new one. The replaced text
    // "whole/scene.obj" is 15 characters long; the PLY text holds no path and needs no change.
    if (c.obj) expected.replace(expected.find("whole/scene.obj"), 15, "cut/scene.obj");
    EXPECT_EQ(ReadFile("cut/scene" + ext), expected);
    if (c.mtl) {
      EXPECT_EQ(ReadFile("cut/scene.mtl"), wholeMtl);
    }
    // Both folders go, so no file of this case can be mistaken for one of the next.
    std::filesystem::remove_all("cut");
    std::filesystem::remove_all("whole");
  }
}

// The files of one set take their names together: a set rolled back leaves the earlier files, one
// finished leaves the new ones, and neither leaves a partial or a kept-aside file.
TEST_F(MeshWriterTest, AFileSetReplacesTheEarlierFilesOnlyWhenFinished)
{
  for (bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finished" : "rolled back");
    WriteFile("a.obj", "earlier a\n");
    WriteFile("a_cld.obj", "earlier collider\n");
    // With no earlier a.mtl, rolling back has to delete the new file, while for a.obj it has to
    // bring the old one back.
    std::remove("a.mtl");
    {
      Quor::FileSetWriter set;
      // Stage gives the path to write to, and the final name keeps its old content until Commit.
      WriteFile(set.Stage("a.obj"), "new a\n");
      WriteFile(set.Stage("a.mtl"), "new mtl\n");
      EXPECT_EQ(ReadFile("a.obj"), "earlier a\n");
      ASSERT_TRUE(set.Commit());
      // Takes an old file with no successor out of the way. Like the committed files, it can still
      // come back until Finish is called.
      set.SetAside("a_cld.obj");
      EXPECT_EQ(ReadFile("a.obj"), "new a\n");
      EXPECT_FALSE(Exists("a_cld.obj"));
      if (finish) set.Finish();
    }  // a set neither finished nor rolled back is rolled back
    EXPECT_EQ(ReadFile("a.obj"), finish ? "new a\n" : "earlier a\n");
    EXPECT_EQ(Exists("a.mtl"), finish);
    // The collider has no new version, so finishing means it is gone and rolling back means it is
    // there again.
    EXPECT_EQ(Exists("a_cld.obj"), !finish);
    EXPECT_TRUE(quortest::FilesEndingIn(".", ".part").empty());
    EXPECT_TRUE(quortest::FilesEndingIn(".", ".earlier").empty());
  }
  // A whole file written alone: on a failing stream nothing changes at its name.
  WriteFile("alone.bin", "earlier");
  // Five times the limit of 1000 set below, so the write starts and then fails part way.
  const std::string bytes(5000, 'b');
  {
    quortest::FileSizeLimit limit(1000);
    std::string why;
    EXPECT_FALSE(Quor::WriteWholeFile("alone.bin", bytes.data(), bytes.size(), &why));
    EXPECT_NE(why.find("File too large"), std::string::npos) << why;
  }
  EXPECT_EQ(ReadFile("alone.bin"), "earlier");
  EXPECT_TRUE(Quor::WriteWholeFile("alone.bin", bytes.data(), bytes.size()));
  EXPECT_EQ(ReadFile("alone.bin"), bytes);
  EXPECT_TRUE(quortest::FilesEndingIn(".", ".part").empty());
}
