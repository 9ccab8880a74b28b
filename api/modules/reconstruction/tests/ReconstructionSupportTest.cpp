// The reconstruction module's settings file, its progress listeners and what it writes outside its own
// memory (export paths, the host's Direct3D 11 buffers), each on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ReconstructionOutput.h"
#include "ReconstructionProgress.h"
#include "RigidReconstructConfig.h"
#include "d3d11.h"
#include "quorcore/EventHandler.h"

namespace {

// ---------------------------------------------------------------------------------------------------
// Settings file

struct ConfigValues {
  // The member order is the order of the brace initialisers in every expected row below, so a
  // field added here needs its value at the same place in each of them and in kDefaults.
  unsigned dataSource, numDatasetFrame;
  std::string datasetPath;
  unsigned quality;
  bool exportCollider, exportTexturedModel;
};

// The checks are EXPECT, so one run reports every field that differs. A failure is located in this
// helper, not at the caller, which is why the case's text is streamed into each one.
void expectValues(const ConfigValues& want, const RigidReconstructConfig& c, const std::string& what)
{
  EXPECT_EQ(want.dataSource, c.dataSource) << what;
  EXPECT_EQ(want.numDatasetFrame, c.numDatasetFrame) << what;
  EXPECT_EQ(want.datasetPath, c.datasetPath) << what;
  EXPECT_EQ(want.quality, c.quality) << what;
  EXPECT_EQ(want.exportCollider, c.exportCollider) << what;
  EXPECT_EQ(want.exportTexturedModel, c.exportTexturedModel) << what;
}

// These must equal the members of a freshly constructed RigidReconstructConfig: a refused first
// load is judged by comparing the object with this row.
const ConfigValues kDefaults{0, 0, "", 3, true, true};

std::string writeFile(const std::string& name, const std::string& text)
{
  // Binary mode and a std::string keep CR LF pairs and NUL bytes exactly as given. The stream is a
  // temporary, so it is flushed and closed at the end of this statement, before the caller hands
  // the name to Load.
  std::ofstream(name, std::ios::binary) << text;
  return name;
}

TEST(RigidReconstructConfig, ReadsTheSixFieldsAllOrNothing)
{
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  struct Case {
    const char* what;
    // A std::string rather than a char pointer, since two cases hold a NUL byte and are built with
    // an explicit length. For "quality = 2\0 5\n" that is 11 characters, the NUL, a space, the 5
    // and the line end: 15. Such a length must follow any change of its text.
    std::string text;
    bool loaded;
    ConfigValues after;  // starting from the defaults
  };
  // Refused cases often put a good line first: with "dataSource = 1" before "quality = high",
  // dataSource must still be 0 afterwards, so Load may not store values as it goes. The ranges are
  // pinned on both sides: quality 5 loads and 6 does not, and 4294967295, the largest 32-bit
  // unsigned, loads while 99999999999 does not.
  const Case cases[] = {
      {"all six",
       "dataSource = 1\nnumDatasetFrame = 120\ndatasetPath = /data/room\nquality = 4\n"
       "exportCollider = false\nexportTexturedModel = 0\n",
       true,
       {1, 120, "/data/room", 4, false, false}},
      {"only the quality", "quality = 1\n", true, {0, 0, "", 1, true, true}},
      {"a bool reads false only for its three texts",
       "exportCollider = no\nexportTexturedModel = False\n",
       true,
       {0, 0, "", 3, true, false}},
      {"CR LF line ends", "dataSource = 1\r\nquality = 2\r\n", true, {1, 0, "", 2, true, true}},
      {"unknown keys and comments are ignored",
       "# room\nfoo = 7\nquality = 2 // preset\n",
       true,
       {0, 0, "", 2, true, true}},
      {"a value that does not convert leaves every field", "dataSource = 1\nquality = high\n", false,
       kDefaults},
      {"an unsigned out of range leaves every field", "numDatasetFrame = 99999999999\ndatasetPath = x\n",
       false, kDefaults},
      {"a number converts only whole", "quality = 1e400\n", false, kDefaults},
      {"trailing text after a number", "datasetPath = x\nquality = 2   x\n", false, kDefaults},
      {"a NUL byte in a number", std::string("quality = 2\0 5\n", 15), false, kDefaults},
      {"a NUL byte in the path", std::string("datasetPath = /da\0ta\n", 21), false, kDefaults},
      {"a negative count", "numDatasetFrame = -1\n", false, kDefaults},
      {"a source the reconstructor has not", "dataSource = 7\n", false, kDefaults},
      {"a negative source", "dataSource = -1\n", false, kDefaults},
      {"a preset the reconstructor has not", "quality = 6\n", false, kDefaults},
      {"the largest count", "numDatasetFrame = 4294967295\n", true, {0, 4294967295u, "", 3, true, true}},
      {"the last preset and the dataset source",
       "quality = 5\ndataSource = 1\n",
       true,
       {1, 0, "", 5, true, true}},
  };
  for (const Case& c : cases) {
    // A new object for each case, because the expected values are counted from the defaults and
    // would otherwise carry over what an earlier case loaded.
    RigidReconstructConfig config;
    EXPECT_EQ(c.loaded, config.Load(writeFile("config_case.txt", c.text))) << c.what;
    expectValues(c.after, config, c.what);
  }
}

TEST(RigidReconstructConfig, MissingFileAndRepeatedLoads)
{
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  // One object goes through the whole sequence, so each expectation depends on the loads before
  // it. The loads that must succeed are ASSERT for that reason.
  RigidReconstructConfig config;
  EXPECT_FALSE(config.Load("no_such_config_file.txt"));
  expectValues(kDefaults, config, "missing file");

  // A later load changes only the keys it holds; a failed one changes nothing of the first.
  ASSERT_TRUE(config.Load(writeFile("config_a.txt", "dataSource = 1\nquality = 4\n")));
  ASSERT_TRUE(config.Load(writeFile("config_b.txt", "quality = 2\n")));
  expectValues({1, 0, "", 2, true, true}, config, "second load");
  // The first line would convert and differs from the 1 already held, so a load that stored it
  // before meeting "quality = x" would show up as dataSource 0.
  EXPECT_FALSE(config.Load(writeFile("config_c.txt", "dataSource = 0\nexportCollider = 1\nquality = x\n")));
  expectValues({1, 0, "", 2, true, true}, config, "refused load");
  EXPECT_FALSE(config.Load("no_such_config_file.txt"));
  expectValues({1, 0, "", 2, true, true}, config, "missing file after loads");

  // A copy reads into its own members, not into those of the object it was copied from.
  RigidReconstructConfig copy(config);
  ASSERT_TRUE(copy.Load(writeFile("config_d.txt", "quality = 0\n")));
  // Both objects are checked: if the copy still pointed at the members of config, its own quality
  // would stay 2 and that of config would become 0.
  EXPECT_EQ(0u, copy.quality);
  EXPECT_EQ(2u, config.quality);
}

// ---------------------------------------------------------------------------------------------------
// Progress listeners

std::vector<std::pair<int, int>> g_first, g_second;
// The callback type carries two ints and no context pointer, so the listeners can record only into
// globals. A test that reads these must clear them first.
void firstListener(int code, int value) { g_first.emplace_back(code, value); }
void secondListener(int code, int value) { g_second.emplace_back(code, value); }

// Type 0 marks an information event. The progress value travels as text in the message, and the
// listener receives the number parsed from it.
EventData infoEvent(unsigned code, const std::string& message, int type = 0)
{
  EventData e;
  e.type = type;
  e.code = code;
  e.message = message;
  return e;
}

TEST(ReconstructionProgress, CallbacksRegisteredOnceEachGetEveryInformationEvent)
{
  // The registry is shared by the whole process, so it is emptied first; otherwise the count of 2
  // below would depend on which tests ran before.
  quorkx::ClearProgressCallbacks();
  g_first.clear();
  g_second.clear();
  EXPECT_FALSE(quorkx::AddProgressCallback(nullptr));
  EXPECT_TRUE(quorkx::AddProgressCallback(&firstListener));
  // Registering a known callback again succeeds but adds no second entry, so the count stays 2
  // after three accepted calls.
  EXPECT_TRUE(quorkx::AddProgressCallback(&firstListener));
  EXPECT_TRUE(quorkx::AddProgressCallback(&secondListener));
  EXPECT_EQ(2, quorkx::ProgressCallbackCount());

  // The messages cover the parsing: "Saving" has no number and gives 0, " 100%" gives 100 despite
  // the leading space and the trailing sign, and "-5" keeps its sign.
  const EventData events[] = {infoEvent(23, "37"), infoEvent(25, "Saving"), infoEvent(26, " 100%"),
                              infoEvent(23, "12", 1), infoEvent(23, "-5")};
  for (const EventData& e : events) quorkx::OnProgressEvent(&e);
  // The warning (type 1) is not progress.
  const std::vector<std::pair<int, int>> want = {{23, 37}, {25, 0}, {26, 100}, {23, -5}};
  // Comparing whole vectors checks order and number as well as values. Had the repeated
  // registration counted, g_first would hold eight entries instead of four.
  EXPECT_EQ(want, g_first);
  EXPECT_EQ(want, g_second);

  quorkx::ClearProgressCallbacks();
  EXPECT_EQ(0, quorkx::ProgressCallbackCount());
  quorkx::OnProgressEvent(&events[0]);
  EXPECT_EQ(4u, g_first.size());
}

void semanticListener(int, int) {}

TEST(ReconstructionProgress, SemanticListenerAndPairNeverMoveBack)
{
  quorkx::ClearProgressCallbacks();
  // The result tells whether the listener changed, not whether one is set: the repeated call
  // returns false and the listener stays in place.
  EXPECT_TRUE(quorkx::SetSemanticProgressCallback(&semanticListener));
  EXPECT_FALSE(quorkx::SetSemanticProgressCallback(&semanticListener));  // the same again: nothing to log
  EXPECT_EQ(&semanticListener, quorkx::SemanticProgressListener());

  // Sets a known starting pair, since the stage and percent are shared state that outlives a test.
  quorkx::SetSemanticProgress(48, 0);
  struct Step {
    unsigned code;
    const char* message;
    unsigned stage;
    int percent;
  };
  // Stage 49 below the percent stage 48 reached is ignored, as is anything lower.
  const Step steps[] = {{48, "40", 48, 40},         {48, "100", 48, 100}, {49, "6", 48, 100},
                        {49, "87.500000", 48, 100}, {48, "50", 48, 100},  {49, "100", 49, 100}};
  // The steps build on each other. After 48 reaches 100, stage 49 at 6 and at 87.5 is ignored, as
  // is 48 falling back to 50. Stage 49 at 100 is taken, because an equal percent with a higher
  // stage is not a step back.
  for (const Step& s : steps) {
    const EventData e = infoEvent(s.code, s.message);
    quorkx::OnSemanticFusionProgress(&e);
    EXPECT_EQ(s.stage, quorkx::SemanticProgress().first) << s.code << " " << s.message;
    EXPECT_EQ(s.percent, quorkx::SemanticProgress().second) << s.code << " " << s.message;
  }
  quorkx::ClearProgressCallbacks();
  // Clearing the progress callbacks removes the semantic listener too, although it was set through
  // a separate function.
  EXPECT_EQ(nullptr, quorkx::SemanticProgressListener());
}

TEST(ReconstructionProgress, LiveColouringByLabel)
{
  struct Case {
    unsigned char label;
    unsigned char r, g, b;
  };
  const int32_t limits[6] = {1, 1, 1, 5, 5, 5};  // floor, wall, ceiling, chair, table, bed
  const Case all[] = {{4, 255, 0, 0},    {5, 0, 255, 0},   {12, 0, 0, 255}, {3, 192, 192, 0},
                      {10, 0, 192, 192}, {1, 192, 0, 192}, {0, 32, 32, 32}, {7, 32, 32, 32}};
  // Each vertex takes 16 bytes: 12 of position, then red, green, blue and the label. The 0x55 fill
  // makes any write into the position visible. The literal 8 here and below is the number of rows
  // in the table above.
  std::vector<unsigned char> vertices(16 * 8, 0x55);
  for (int i = 0; i < 8; ++i) vertices[16 * i + 15] = all[i].label;
  quorkx::ColourVerticesByLabel(vertices.data(), 8, limits);
  for (int i = 0; i < 8; ++i) {
    const unsigned char* v = &vertices[16 * i];
    EXPECT_EQ(all[i].r, v[12]) << int(all[i].label);
    EXPECT_EQ(all[i].g, v[13]) << int(all[i].label);
    EXPECT_EQ(all[i].b, v[14]) << int(all[i].label);
    EXPECT_EQ(all[i].label, v[15]);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(0x55, v[k]);  // the position stays
  }
  // A chair limit of 0 turns chairs grey; other classes keep their colour.
  const int32_t noChair[6] = {1, 1, 1, 0, 5, 5};
  // The label byte survives colouring, so the same vertices can be coloured again under other
  // limits. Only the first two are passed: label 4 falls to the grey 32, and label 5 keeps green
  // 255 at byte 16 + 13.
  quorkx::ColourVerticesByLabel(vertices.data(), 2, noChair);
  EXPECT_EQ(32, vertices[12]);
  EXPECT_EQ(255, vertices[16 + 13]);
}

// ---------------------------------------------------------------------------------------------------
// Export paths

TEST(ReconstructionOutput, ExportPathStaysInsideTheExportFolder)
{
  struct Case {
    const char* root;
    // The name must be a single path element: separators of either kind, a drive colon, "." and
    // ".." as a whole and the empty name are refused, while a dot inside, as in "room.v2", is
    // fine.
    const char* name;
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"./", "QuorPro", "./Recons3DAsset/QuorPro"},
      {"", "AutoExport", "Recons3DAsset/AutoExport"},
      {"/tmp/scans/", "room.v2", "/tmp/scans/Recons3DAsset/room.v2"},
      {"out", "x", "outRecons3DAsset/x"},  // joined as given
      {"x..", "x", "x..Recons3DAsset/x"},  // not a ".." element
      {"./", "..", nullptr},
      {"./", ".", nullptr},
      {"./", "", nullptr},
      {"./", "../escape", nullptr},
      {"./", "sub/name", nullptr},
      {"./", "sub\\name", nullptr},
      {"./", "/etc/passwd", nullptr},
      {"./", "C:name", nullptr},
      {"../", "x", nullptr},
      {"./a/../../", "x", nullptr},
      {"a\\..\\", "x", nullptr},
  };
  for (const Case& c : cases) {
    // The preset text shows that a refusal leaves the output path alone and reports its reason
    // only through the last argument.
    std::string path = "unchanged", why;
    const bool ok = quorkx::ResolveExportPath(c.root, c.name, &path, &why);
    EXPECT_EQ(c.path != nullptr, ok) << c.root << " + " << c.name;
    if (c.path) {
      EXPECT_EQ(c.path, path);
    } else {
      EXPECT_EQ("unchanged", path);
      EXPECT_FALSE(why.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// The host's buffers

struct HostBuffers {
  // The struct owns one reference to each of the three objects and gives it back in the
  // destructor. It must not be copied, since both copies would release the same pointers.
  ID3D11Device* device = nullptr;
  ID3D11Buffer* vertices = nullptr;
  ID3D11Buffer* indices = nullptr;
  HostBuffers(UINT vertexBytes, UINT indexBytes)
  {
    EXPECT_EQ(S_OK, D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                      D3D11_SDK_VERSION, &device, nullptr, nullptr));
    vertices = make(vertexBytes, D3D11_BIND_VERTEX_BUFFER);
    indices = make(indexBytes, D3D11_BIND_INDEX_BUFFER);
  }
  ~HostBuffers()
  {
    vertices->Release();
    indices->Release();
    device->Release();
  }
  ID3D11Buffer* make(UINT bytes, UINT bind)
  {
    // A dynamic buffer with CPU write access can be mapped for writing but not for reading, which
    // is why read() goes through a second buffer.
    D3D11_BUFFER_DESC desc{bytes, D3D11_USAGE_DYNAMIC, bind, D3D11_CPU_ACCESS_WRITE, 0, 0};
    // The 0xEE fill marks bytes that nobody has written; the tests look for it behind the copied
    // part to detect a write that went too far.
    std::vector<unsigned char> fill(bytes, 0xEE);
    D3D11_SUBRESOURCE_DATA data{fill.data(), bytes, 0};
    ID3D11Buffer* b = nullptr;
    EXPECT_EQ(S_OK, device->CreateBuffer(&desc, &data, &b));
    return b;
  }
  // The buffer's bytes, through a staging copy.
  std::vector<unsigned char> read(ID3D11Buffer* b)
  {
    D3D11_BUFFER_DESC desc{};
    b->GetDesc(&desc);
    // CopyResource needs both buffers to have the same size, and a staging resource may have no
    // bind flags.
    D3D11_BUFFER_DESC staging{desc.ByteWidth, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer* s = nullptr;
    EXPECT_EQ(S_OK, device->CreateBuffer(&staging, nullptr, &s));
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    context->CopyResource(s, b);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Mapping for read without the do-not-wait flag blocks until the copy has finished, so the
    // bytes are complete here.
    EXPECT_EQ(S_OK, context->Map(s, 0, D3D11_MAP_READ, 0, &mapped));
    // The bytes are copied out before Unmap, after which the mapped pointer is no longer valid.
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(mapped.pData),
                                     static_cast<unsigned char*>(mapped.pData) + desc.ByteWidth);
    context->Unmap(s, 0);
    context->Release();
    s->Release();
    return bytes;
  }
};

TEST(ReconstructionOutput, RenderCopyStaysInsideTheHostBuffers)
{
  // 70,000 vertices (above the 65,535 a frame shows) and 200,000 indices (above 195,000).
  const uint32_t vertexCount = 70000, indexCount = 200000;
  std::vector<float> vertices(4 * vertexCount);
  for (size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<float>(i);
  std::vector<uint32_t> indices(indexCount);
  // The upper half is 3 in the first 65,536 entries, so it must be dropped. Entry 70000 is 196608
  // + 70000 = 266608, whose low 16 bits are 4464, the same as those of 70000 itself.
  for (uint32_t i = 0; i < indexCount; ++i) indices[i] = 0x10000u * 3 + i;  // the low 16 bits are kept
  struct Case {
    const char* what;
    UINT vertexBytes, indexBytes;
    uint32_t vertices, indices;  // sent
    bool withIndices;
    uint32_t wantVertices, wantIndices;
  };
  // Only whole elements are written. In the small case 1607 bytes hold 100 vertices of 16 bytes
  // and 51 bytes hold 25 indices of 2, and the 7 bytes and 1 byte left over must keep their fill.
  const Case cases[] = {
      {"caps of a frame", 65535 * 16, 195000 * 2, vertexCount, indexCount, true, 65535, 195000},
      {"small buffers take what fits", 100 * 16 + 7, 51, 1000, 1000, true, 100, 25},
      {"indices only with the adaptive mesh", 65535 * 16, 64, 10, 10, false, 10, 0},
      {"fewer than the buffers hold", 65535 * 16, 195000 * 2, 3, 6, true, 3, 6},
  };
  for (const Case& c : cases) {
    HostBuffers host(c.vertexBytes, c.indexBytes);
    const quorkx::RenderCopyResult r = quorkx::CopyLiveGeometryToHost(
        host.device, host.vertices, host.indices, vertices.data(), c.vertices, vertices.size() * 4,
        indices.data(), c.indices, indices.size() * 4, c.withIndices);
    EXPECT_EQ(c.wantVertices, r.verticesWritten) << c.what;
    EXPECT_EQ(c.wantIndices, r.indicesWritten) << c.what;
    // The bytes needed follow from the count sent, capped at 65,535, and not from what fitted: the
    // small case reports 16,000 although its buffer has 1607.
    EXPECT_EQ(std::min<uint32_t>(c.vertices, 65535) * 16, r.vertexBytesNeeded) << c.what;
    const std::vector<unsigned char> vb = host.read(host.vertices);
    EXPECT_EQ(0, std::memcmp(vb.data(), vertices.data(), c.wantVertices * 16)) << c.what;
    // ASSERT stops at the first overwritten byte; with EXPECT a single overrun could report up to
    // a million failures.
    for (size_t i = c.wantVertices * 16; i < vb.size(); ++i) ASSERT_EQ(0xEE, vb[i]) << c.what << " at " << i;
    const std::vector<unsigned char> ib = host.read(host.indices);
    for (uint32_t i = 0; i < c.wantIndices; ++i) {
      uint16_t v;
      std::memcpy(&v, &ib[2 * i], 2);
      ASSERT_EQ(static_cast<uint16_t>(i), v) << c.what << " index " << i;
    }
    for (size_t i = c.wantIndices * 2; i < ib.size(); ++i) ASSERT_EQ(0xEE, ib[i]) << c.what << " at " << i;
  }
}

TEST(ReconstructionOutput, RenderCopyReadsNoFurtherThanTheSourceBlocks)
{
  HostBuffers host(65535 * 16, 195000 * 2);
  // The blocks hold 10 vertices and 12 indices. The count of 60000 passed for both lies below the
  // frame caps and the room in the host buffers, so the block sizes are the only limit left to
  // act.
  std::vector<float> vertices(4 * 10, 1.0f);
  std::vector<uint32_t> indices(12, 1);
  // Counts above what the blocks hold (a corrupt count): only the blocks are read.
  const quorkx::RenderCopyResult r =
      quorkx::CopyLiveGeometryToHost(host.device, host.vertices, host.indices, vertices.data(), 60000,
                                     vertices.size() * 4, indices.data(), 60000, indices.size() * 4, true);
  EXPECT_EQ(10u, r.verticesWritten);
  EXPECT_EQ(12u, r.indicesWritten);
  // Without a device or a buffer nothing is touched.
  const quorkx::RenderCopyResult none = quorkx::CopyLiveGeometryToHost(
      nullptr, host.vertices, host.indices, vertices.data(), 10, 160, indices.data(), 12, 48, true);
  EXPECT_FALSE(none.vertices);
}

// ---------------------------------------------------------------------------------------------------
// The frame moved so that its principal point is the centre

TEST(ReconstructionOutput, CentreOnPrincipalPointMovesEveryPixelByTheOffset)
{
  // The sides differ so that swapping rows and columns cannot go unnoticed.
  constexpr int W = 7, H = 5;
  std::vector<uint32_t> colour(W * H);
  std::vector<float> depth(W * H);
  for (int i = 0; i < W * H; ++i) {
    // Every pixel gets its own non-zero value, so a wrong source pixel differs from the right one
    // and from the 0 used for pixels without a source.
    colour[i] = 0x01000000u + uint32_t(i);
    depth[i] = 10.0f + float(i);
  }
  struct Case {
    int dx, dy;
  };
  // The offsets go both ways on each axis. W and -H are the first ones that push the whole frame
  // out, and -W - 1 lies beyond; these must give all zeros without reading outside the input.
  const Case cases[] = {{1, 1}, {0, 0}, {-2, 3}, {3, -1}, {W, 0}, {0, -H}, {-W - 1, 2}};
  for (const Case& k : cases) {
    std::vector<uint32_t> co(W * H, 0xEEEEEEEEu);
    std::vector<float> de(W * H, -5.0f);
    quorkx::CentreOnPrincipalPoint(colour.data(), depth.data(), W, H, k.dx, k.dy, co.data(), de.data());
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        // An output pixel takes the input pixel at its own place plus the offset. With (1, 1),
        // output (0, 0) reads index 1 * 7 + 1 = 8, and the last column and last row have no source
        // and become 0.
        const int sc = c + k.dx, sr = r + k.dy;
        const bool inside = sc >= 0 && sc < W && sr >= 0 && sr < H;
        const int i = r * W + c;
        ASSERT_EQ(inside ? colour[sr * W + sc] : 0u, co[i]) << k.dx << "," << k.dy << " at " << c << "," << r;
        ASSERT_EQ(inside ? depth[sr * W + sc] : 0.0f, de[i])
            << k.dx << "," << k.dy << " at " << c << "," << r;
      }
  }
}

// A tilted plane seen by the window's camera (principal point (321, 241), focal length of the headset's
// rectified view): back-projected with the principal point at the centre, as the reconstructor does,
// the moved frame lies on the plane; the frame as it stands would be off by about a centimetre.
TEST(ReconstructionOutput, MovedWindowBackProjectsOntoTheSurfaceItSaw)
{
  constexpr int W = 640, H = 480;
  const double f = 278.0, px = quorkx::kWindowPrincipalX, py = quorkx::kWindowPrincipalY;
  ASSERT_EQ(321, quorkx::kWindowPrincipalX);
  ASSERT_EQ(241, quorkx::kWindowPrincipalY);
  // The plane n . p = d0 in the camera frame (x right, y up, z forward).
  const double n[3] = {0.3, -0.2, 0.932738}, d0 = 2.5;
  std::vector<float> depth(W * H);
  std::vector<uint32_t> colour(W * H, 0);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      // Rows count downwards while y points up, hence py - r. The third component is 1, so t is
      // the depth along z and not the length of the ray; at the principal point it is 2.5 /
      // 0.932738, about 2.68 m.
      const double ray[3] = {(c - px) / f, (py - r) / f, 1.0};
      const double t = d0 / (n[0] * ray[0] + n[1] * ray[1] + n[2] * ray[2]);
      depth[r * W + c] = float(100.0 * t);  // centimetres, as the depth frame holds them
    }
  auto worstDistance = [&](const std::vector<float>& d) {
    double worst = 0;
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const double z = 0.01 * d[r * W + c];
        // Zero depth marks pixels that the move left without a source; they are no measurement and
        // must not count as a distance.
        if (z <= 0) continue;
        const double p[3] = {(c - W / 2) / f * z, (H / 2 - r) / f * z, z};
        worst = std::max(worst, std::fabs(n[0] * p[0] + n[1] * p[1] + n[2] * p[2] - d0));
      }
    return worst;
  };
  std::vector<float> moved(W * H);
  std::vector<uint32_t> movedColour(W * H);
  // The offset is (1, 1), so the moved pixel c holds the depth seen at c + 1, whose ray is (c + 1
  // - 321) / f = (c - 320) / f, exactly what worstDistance assumes.
  quorkx::CentreOnPrincipalPoint(colour.data(), depth.data(), W, H, quorkx::kWindowPrincipalX - W / 2,
                                 quorkx::kWindowPrincipalY - H / 2, movedColour.data(), moved.data());
  EXPECT_LT(worstDistance(moved), 1e-5);
  // Without the move each point is off by z / f in x and in y, which is (0.3 + 0.2) * z / 278 from
  // the plane. At the top left corner z is about 6.05 m, giving about 0.011 m, well over this
  // bound.
  EXPECT_GT(worstDistance(depth), 5e-3);
}

}  // namespace
