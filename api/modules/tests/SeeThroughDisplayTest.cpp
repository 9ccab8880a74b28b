// The see-through display: internal textures and posed quads filled by the module's passes, copied into
// the host's textures and vertex buffers by the render event, and a render thread racing the passes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "ModuleTestSupport.h"
#include "SeeThroughModule.h"

using namespace moduletest;

namespace {

// Plays the host of a SeeThroughModule, one step at a time. pass() queues a camera frame and runs
// the module's mainf, which publishes a pool frame and fills the internal textures and quads;
// renderEvent then copies these into the textures and vertex buffers the test handed over by
// parameter id, and host->read brings them back for comparison. Ids 226 and 227 are the flags of
// set A, 228 and 229 those of set B. The module keeps plain pointers to the fake camera and to the
// host's objects, so TearDown destroys it before them.
class SeeThroughDisplay : public ModuleTest {
protected:
  void SetUp() override
  {
    // The base goes first so that its count of live Direct3D objects is taken before this test
    // makes any.
    ModuleTest::SetUp();
    host = std::make_unique<D3DDevice>();
    module = std::make_unique<SeeThroughModule>(&device);
    module->m_log = makeLog("ENGINE_SEETHROUGH_D");
    // The calibration has to be in place before initial and start, and the log before either can
    // write to it.
    pushSeeThroughCalibration(*module);
    ASSERT_EQ(module->initial(), 0);
    ASSERT_EQ(module->start(), 0);
    module->m_graphicsDevice.store(host->device);
    takeLines();
  }
  void TearDown() override
  {
    // The order matters: the module first, while the host's objects it points to still exist, then
    // those objects, then their device, and last the base, which expects the object count to be
    // back where it began.
    module.reset();
    for (ID3DUnknown* object : hostObjects) object->Release();
    host.reset();
    ModuleTest::TearDown();
  }
  // Takes over the reference the object was created with; TearDown releases it. Wrap an object
  // made by the host once, or it is released twice.
  template <class T>
  T* keep(T* object)
  {
    hostObjects.push_back(object);
    return object;
  }
  void setHostTextures()
  {
    left = keep(host->texture());
    right = keep(host->texture());
    ASSERT_EQ(module->SetParameterNativePtr(13, left), 0);
    ASSERT_EQ(module->SetParameterNativePtr(14, right), 0);
  }
  void showSet(int first, bool on)
  {
    // The flags of a set have neighbouring ids, so showSet(226, on) sets 226 and 227.
    ASSERT_EQ(module->SetParameterBool(first, on), 0);
    ASSERT_EQ(module->SetParameterBool(first + 1, on), 0);
  }
  void pass()
  {
    // Stored, not added, so a pass finds one frame however the one before ended. mainf runs on the
    // calling thread.
    device.pendingFrames = 1;
    module->mainf();
  }
  FrameHandle current() { return module->dataSubject()->currentFrame(); }
  // The vertices a buffer received, stride bytes apart.
  std::vector<QuadVertex> vertices(ID3D11Buffer* buffer, size_t stride, size_t count = 4)
  {
    const std::vector<uint8_t> bytes = host->read(buffer);
    std::vector<QuadVertex> out(count);
    // Copies whole strides that lie inside the buffer: 129 bytes at stride 32 still give four
    // vertices, as 4 * 32 = 128. Vertices past the end keep their initial value.
    for (size_t i = 0; i < count && (i + 1) * stride <= bytes.size(); ++i)
      std::memcpy(&out[i], &bytes[i * stride], sizeof(QuadVertex));
    return out;
  }

  // Declared before the module, so that it is destroyed after it even if TearDown does not get
  // that far.
  FakeCameraDevice device;
  std::unique_ptr<D3DDevice> host;
  std::unique_ptr<SeeThroughModule> module;
  std::vector<ID3DUnknown*> hostObjects;
  ID3D11Texture2D* left = nullptr;
  ID3D11Texture2D* right = nullptr;
};

// The parameter w is the expected v coordinate. Positions have gone through the pose and are
// compared with a small tolerance; the constants and texture coordinates are passed on unchanged
// and must match exactly.
void expectVertex(const QuadVertex& v, float x, float y, float z, float u, float w, const char* what)
{
  EXPECT_FLOAT_EQ(v.x, x) << what;
  EXPECT_FLOAT_EQ(v.y, y) << what;
  EXPECT_FLOAT_EQ(v.z, z) << what;
  EXPECT_EQ(v.zero, 0.0f) << what;
  EXPECT_EQ(v.constant0, 0.0f) << what;
  EXPECT_EQ(v.constantMinusOne, -1.0f) << what;
  EXPECT_EQ(v.u, u) << what;
  EXPECT_EQ(v.v, w) << what;
}

TEST_F(SeeThroughDisplay, WithoutHostTexturesEveryPassLogsAndStillPublishes)
{
  showSet(226, true);
  pass();
  pass();
  // One error line for each of the two passes; element 4 begins with the sequence number, so 2
  // shows that the second frame was published all the same.
  EXPECT_EQ(countLines(takeLines(), "ERROR 70509 D3D11 Error 0003 (at SeeThroughModule::mainf:478)"), 2);
  EXPECT_EQ(elementWord(current(), 4), 2u);
}

TEST_F(SeeThroughDisplay, NothingRunsWhileTheFlagsAreOff)
{
  setHostTextures();
  showSet(226, false);
  // With 229 below, each set now has one flag on and one off, so neither counts as shown.
  ASSERT_EQ(module->SetParameterBool(226, true), 0);  // one flag of a set is not enough
  ASSERT_EQ(module->SetParameterBool(229, true), 0);
  pass();
  EXPECT_EQ(countLines(takeLines(), "Create D3D11 Texture2D"), 0);
  const std::vector<uint8_t> blank(kOutBytes, 0);
  module->renderEvent(0);
  EXPECT_EQ(host->read(left), blank);
}

TEST_F(SeeThroughDisplay, RenderCopiesThePassIntoTheHostTextures)
{
  setHostTextures();
  showSet(226, true);
  pass();
  // One internal texture for the left image and one for the right.
  EXPECT_EQ(countLines(takeLines(), "INFO 0 Create D3D11 Texture2D SUCCEEDED"), 2);
  module->renderEvent(0);
  // Elements 2 and 3 of the published frame are the undistorted left and right images, so the host
  // sees the same bytes as a reader of the pool.
  EXPECT_EQ(host->read(left), elementBytes(current(), 2, kOutBytes));
  EXPECT_EQ(host->read(right), elementBytes(current(), 3, kOutBytes));
  pass();
  EXPECT_EQ(countLines(takeLines(), "Create D3D11 Texture2D"), 0) << "the internal textures are made once";
  module->renderEvent(0);
  EXPECT_EQ(host->read(left), elementBytes(current(), 2, kOutBytes));
}

TEST_F(SeeThroughDisplay, RenderNeedsTheHostDeviceAndBothFlagsOfSetA)
{
  setHostTextures();
  ID3D11Buffer* b222 = keep(host->vertexBuffer(128));
  ID3D11Buffer* b223 = keep(host->vertexBuffer(128));
  ASSERT_EQ(module->SetParameterNativePtr(222, b222), 0);
  ASSERT_EQ(module->SetParameterNativePtr(223, b223), 0);
  // A fill value that makes any later write to the buffers visible.
  host->fill(b222, 0xee);
  host->fill(b223, 0xee);
  // Set B alone: the pass does its work, but the render event copies nothing, not even into the
  // buffers of set B.
  showSet(228, true);
  pass();
  module->renderEvent(0);
  const std::vector<uint8_t> blank(kOutBytes, 0), untouched(128, 0xee);
  EXPECT_EQ(host->read(left), blank);
  EXPECT_EQ(host->read(b222), untouched);
  EXPECT_EQ(host->read(b223), untouched);

  showSet(226, true);
  module->m_graphicsDevice.store(nullptr);
  module->renderEvent(0);
  EXPECT_EQ(host->read(left), blank);
  module->m_graphicsDevice.store(host->device);
  module->renderEvent(0);
  // No pass has run since set A was switched on: this picture was made by the pass above, under
  // set B alone. Set A's flags are what opens the copying.
  EXPECT_NE(host->read(left), blank);
  EXPECT_NE(host->read(b223), untouched);
}

TEST_F(SeeThroughDisplay, QuadsArePosedAndWrittenAtTheBufferStride)
{
  setHostTextures();
  struct Case {
    UINT bytes;
    size_t stride;  // 0: the buffer is too small for four whole vertices and stays untouched
  };
  // The stride is a quarter of the buffer, rounded down: 128 / 4 = 32, 256 / 4 = 64 and 129 / 4 =
  // 32. 100 / 4 = 25 is less than the 32 bytes of a vertex, so nothing is written.
  const Case cases[] = {{128, 32}, {256, 64}, {100, 0}, {129, 32}};
  std::vector<std::pair<ID3D11Buffer*, Case>> buffers;
  for (const Case& c : cases) {
    ID3D11Buffer* leftBuffer = keep(host->vertexBuffer(c.bytes));
    ID3D11Buffer* rightBuffer = keep(host->vertexBuffer(c.bytes));
    host->fill(leftBuffer, 0xee);
    host->fill(rightBuffer, 0xee);
    buffers.push_back({leftBuffer, c});
    // New buffers replace those of the round before in the module; the old ones stay alive in
    // hostObjects until TearDown.
    ASSERT_EQ(module->SetParameterNativePtr(218, leftBuffer), 0);
    ASSERT_EQ(module->SetParameterNativePtr(219, rightBuffer), 0);
    showSet(226, true);
    // Identity pose on the left, a translated one on the right.
    std::fill(std::begin(device.poseA), std::end(device.poseA), 0.0f);
    device.poseA[0] = device.poseA[5] = device.poseA[10] = device.poseA[15] = 1.0f;
    std::memcpy(device.poseB, device.poseA, sizeof device.poseA);
    // Elements 12 to 14 are the translation. The poses must be set before pass(), since GetFrame
    // copies them along with the frame.
    device.poseB[12] = 1.0f;
    device.poseB[13] = 2.0f;
    device.poseB[14] = -3.0f;
    pass();
    module->renderEvent(0);
    if (c.stride == 0) {
      EXPECT_EQ(host->read(leftBuffer), std::vector<uint8_t>(c.bytes, 0xee)) << c.bytes;
      continue;
    }
    const std::vector<QuadVertex> l = vertices(leftBuffer, c.stride);
    const std::vector<QuadVertex> r = vertices(rightBuffer, c.stride);
    for (int k = 0; k < 4; ++k) {
      const QuadVertex& t = SeeThroughModule::kQuadTemplateA[k];
      expectVertex(l[k], t.x, t.y, t.z, t.u, t.v, "identity");
      // For the first vertex x is about -4.209 + 1 = -3.209.
      expectVertex(r[k], t.x + 1.0f, t.y + 2.0f, t.z - 3.0f, t.u, t.v, "translated");
    }
    // At stride 64 the first vertex takes bytes 0 to 31 and the second starts at 64, so byte 40
    // lies between them.
    if (c.stride == 64) {
      // The gap between two vertices keeps what the host had there.
      EXPECT_EQ(host->read(leftBuffer)[40], 0xee);
    }
  }
  EXPECT_FLOAT_EQ(SeeThroughModule::kQuadTemplateA[0].x, -4.209155082702637f);
  EXPECT_FLOAT_EQ(SeeThroughModule::kQuadTemplateB[1].y, 2.7339749336242676f);
}

TEST_F(SeeThroughDisplay, ModelPositionsAndTheCrosswiseSetB)
{
  setHostTextures();
  ID3D11Buffer* b222 = keep(host->vertexBuffer(128));
  ID3D11Buffer* b223 = keep(host->vertexBuffer(128));
  ASSERT_EQ(module->SetParameterNativePtr(222, b222), 0);
  ASSERT_EQ(module->SetParameterNativePtr(223, b223), 0);
  // New positions for B left only: x, y, z of the four vertices.
  const float positions[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The setter takes a pointer that is not const, hence the cast. The null given for B right is
  // refused, so that quad keeps its template positions.
  ASSERT_EQ(module->SetParameterNativePtr(224, const_cast<float*>(positions)), 0);
  EXPECT_EQ(module->SetParameterNativePtr(225, nullptr), -1);
  // Set A is needed as well, because the render event copies nothing without it.
  showSet(226, true);
  showSet(228, true);
  // Identity poses for both cameras, so the positions arrive in the buffers as they were given.
  std::fill(std::begin(device.poseA), std::end(device.poseA), 0.0f);
  device.poseA[0] = device.poseA[5] = device.poseA[10] = device.poseA[15] = 1.0f;
  std::memcpy(device.poseB, device.poseA, sizeof device.poseA);
  pass();
  module->renderEvent(0);
  // B left goes into the buffer of id 223, B right into 222.
  const std::vector<QuadVertex> bLeft = vertices(b223, 32);
  const std::vector<QuadVertex> bRight = vertices(b222, 32);
  for (int k = 0; k < 4; ++k) {
    const QuadVertex& t = SeeThroughModule::kQuadTemplateB[k];
    // Vertex k takes three floats from 3 * k on, so vertex 1 is at 4, 5, 6. The texture
    // coordinates still come from the template.
    expectVertex(bLeft[k], positions[3 * k], positions[3 * k + 1], positions[3 * k + 2], t.u, t.v, "moved");
    expectVertex(bRight[k], t.x, t.y, t.z, t.u, t.v, "template");
  }
}

TEST_F(SeeThroughDisplay, HostTexturesOfAnotherSizeAreLeftAlone)
{
  ID3D11Texture2D* small = keep(host->texture(640, 480));
  // The right size but another format; its texels are also four bytes, so read works on it.
  ID3D11Texture2D* wrongFormat = keep(host->texture(kOutWidth, kOutHeight, DXGI_FORMAT_R32_FLOAT));
  ASSERT_EQ(module->SetParameterNativePtr(13, small), 0);
  ASSERT_EQ(module->SetParameterNativePtr(14, wrongFormat), 0);
  showSet(226, true);
  pass();
  module->renderEvent(0);
  EXPECT_EQ(host->read(small), std::vector<uint8_t>(640 * 480 * 4, 0));
  EXPECT_EQ(host->read(wrongFormat), std::vector<uint8_t>(kOutBytes, 0));
  void* back = nullptr;
  // The module keeps a texture it does not copy into and still hands it back.
  EXPECT_EQ(module->GetParameterNativePtr(13, &back), 0);
  EXPECT_EQ(back, small);
}

TEST_F(SeeThroughDisplay, TheRenderThreadSeesWholePairs)
{
  // With one grey per frame, the pixels of an image can be checked against a single value. The
  // forty passes below give greys 21 to 60.
  device.flatFrames = true;
  setHostTextures();
  showSet(226, true);
  std::atomic<bool> done{false};
  // The passes run on this thread while the test's own thread plays the render thread; after this
  // point only the latter calls renderEvent and reads the textures.
  std::thread passes([&] {
    for (int k = 0; k < 40; ++k) pass();
    done = true;
  });
  int checked = 0, torn = 0;
  std::set<int> seen;
  while (!done) {
    module->renderEvent(0);
    const std::vector<uint8_t> l = host->read(left);
    const std::vector<uint8_t> r = host->read(right);
    // Inside the fisheye image every pixel of a flat frame has the frame's grey.
    int grey = -1;
    // The grey is set by the first opaque pixel and kept from the left image to the right, so the
    // two are compared with each other too.
    for (const std::vector<uint8_t>* image : {&l, &r})
      for (size_t i = 0; i < image->size(); i += 4) {
        // Pixels that blend with the border outside the fisheye image are not of one frame alone.
        if ((*image)[i + 3] != 255) continue;
        const int g = (*image)[i];
        if (grey < 0) grey = g;
        if (std::abs(g - grey) > 1) ++torn;
      }
    // Until the first picture arrives the textures are blank with alpha 0, so no pixel counts,
    // grey stays -1 and the round is not counted.
    if (grey > 0) {
      ++checked;
      seen.insert(grey);
    }
  }
  passes.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(checked, 0);
}

TEST_F(SeeThroughDisplay, ReleaseLetsGoOfEveryDirect3DObject)
{
  setHostTextures();
  showSet(226, true);
  pass();
  module->renderEvent(0);
  // Counted after a pass and a render, when the module's own objects exist beside the host's.
  const size_t withModule = quord3d11::LiveObjectCount();
  module->release();
  // The own device and the two internal textures are gone; the host's objects stay.
  EXPECT_EQ(quord3d11::LiveObjectCount(), withModule - 3);
  module->renderEvent(0);  // nothing left to copy
  pass();                  // the display fails and is logged; the frame is still published
  // The second pass delivered frame 2, so publishing does not depend on the display.
  EXPECT_EQ(elementWord(current(), 4), 2u);
}

}  // namespace
