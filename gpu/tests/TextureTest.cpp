// Texture views (clamp addressing, point and linear filtering at unnormalised coordinates) and surfaces.
#include <gtest/gtest.h>

#include <vector>

#include "probe/Probe.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Texture.h"

namespace gpu = Quor::gpu;
namespace probe = Quor::gpu::probe;

namespace {

// A 3 x 2 float image:   0  10  20
//                      100 110 120
gpu::DeviceBuffer2D<float> SmallImage()
{
  gpu::DeviceBuffer2D<float> image(3, 2);
  const float values[] = {0, 10, 20, 100, 110, 120};
  // EXPECT rather than ASSERT: ASSERT_EQ expands to a bare return, which does not compile in a
  // function that returns a buffer.
  EXPECT_EQ(image.Upload(values), gpu::cudaSuccess);
  return image;
}

}  // namespace

// Each point goes through Fetch, FetchLinear and Sample in one kernel. The first two must give the
// same answers whatever the view's filter mode; only Sample follows the mode.
TEST(TextureTest, FloatPointAndLinearAtCentresEdgesAndBorders)
{
  struct Case {
    // Texel i has its centre at i + 0.5. For x = 1.25 the linear position is 0.75, so texel 0
    // weighs 0.25 and texel 1 weighs 0.75, giving 7.5 on row 0; y = 0.75 then takes a quarter of
    // row 1: 0.75 * 7.5 + 0.25 * 107.5 = 32.5.
    float x, y, point, linear;
  };
  const Case cases[] = {
      {0.5f, 0.5f, 0, 0},         // texel centre: exact
      {1.5f, 1.5f, 110, 110},     // texel centre: exact
      {1.0f, 0.5f, 10, 5},        // between the centres of texels 0 and 1
      {1.5f, 1.0f, 110, 60},      // between the rows
      {1.25f, 0.75f, 10, 32.5f},  // bilinear: 7.5 on row 0, 107.5 on row 1, a quarter down
      {2.75f, 0.5f, 20, 20},      // past the last centre: the border repeats
      {0.25f, 1.75f, 100, 100},   // left of the first centre, below the last row's centre
      {-3.0f, -3.0f, 0, 0},       // far outside: clamped to the corner
      {10.0f, 10.0f, 120, 120},
      {-0.5f, 1.0f, 100, 50},  // outside on x only: blends the clamped column's rows
      {3.0f, 0.0f, 20, 20},    // x == width: point takes the last texel
  };
  gpu::DeviceBuffer2D<float> image = SmallImage();
  const int n = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
  std::vector<float2> points;
  for (const Case& c : cases) points.push_back(make_float2(c.x, c.y));
  gpu::DeviceBuffer<float2> dpoints(n);
  ASSERT_EQ(dpoints.Upload(points.data(), n), gpu::cudaSuccess);
  for (gpu::FilterMode mode : {gpu::FilterMode::Point, gpu::FilterMode::Linear}) {
    gpu::DeviceBuffer<float> point(n), linear(n), byMode(n);
    ASSERT_EQ(probe::SampleTexture(image.Texture(mode), dpoints.data(), n, point.data(), linear.data(),
                                   byMode.data()),
              gpu::cudaSuccess);
    std::vector<float> p(n), l(n), m(n);
    ASSERT_EQ(point.Download(p.data(), n), gpu::cudaSuccess);
    ASSERT_EQ(linear.Download(l.data(), n), gpu::cudaSuccess);
    ASSERT_EQ(byMode.Download(m.data(), n), gpu::cudaSuccess);
    for (int i = 0; i < n; ++i) {
      // Point lookups copy a stored texel, so they must match exactly; linear ones are computed
      // and get the few units of rounding that EXPECT_FLOAT_EQ allows.
      EXPECT_EQ(p[i], cases[i].point) << "point at " << cases[i].x << "," << cases[i].y;
      EXPECT_FLOAT_EQ(l[i], cases[i].linear) << "linear at " << cases[i].x << "," << cases[i].y;
      EXPECT_EQ(m[i], mode == gpu::FilterMode::Point ? p[i] : l[i]);
    }
  }
}

// Point lookups return the stored bytes, while linear ones return floats still on the 0 to 255
// scale, not divided down to 0 to 1. Alpha is blended like the other channels.
TEST(TextureTest, EightBitColourBlendsUnnormalised)
{
  gpu::DeviceBuffer2D<uchar4> image(3, 1);
  const uchar4 texels[] = {make_uchar4(0, 0, 0, 255), make_uchar4(200, 100, 50, 0),
                           make_uchar4(255, 255, 255, 255)};
  ASSERT_EQ(image.Upload(texels), gpu::cudaSuccess);
  const float2 points[] = {make_float2(1.0f, 0.5f), make_float2(-1.0f, 0.5f), make_float2(2.5f, 9.0f),
                           make_float2(2.25f, 0.5f)};
  // Must stay a constant expression, because n also sizes the host arrays p and l.
  const int n = 4;
  gpu::DeviceBuffer<float2> dpoints(n);
  ASSERT_EQ(dpoints.Upload(points, n), gpu::cudaSuccess);
  gpu::DeviceBuffer<uchar4> point(n);
  gpu::DeviceBuffer<float4> linear(n), byMode(n);
  ASSERT_EQ(probe::SampleTexture(image.Texture(gpu::FilterMode::Linear), dpoints.data(), n, point.data(),
                                 linear.data(), byMode.data()),
            gpu::cudaSuccess);
  uchar4 p[n];
  float4 l[n];
  ASSERT_EQ(point.Download(p, n), gpu::cudaSuccess);
  ASSERT_EQ(linear.Download(l, n), gpu::cudaSuccess);
  // x = 1.0 lies on the border of texels 0 and 1, and a point lookup takes the texel that starts
  // there.
  EXPECT_EQ(p[0].x, 200);
  EXPECT_EQ(p[1].w, 255);  // clamped to texel 0
  EXPECT_EQ(p[2].y, 255);  // clamped to the last texel and the only row
  // The same x = 1.0 is halfway between the two centres, so each channel is the mean of texels 0
  // and 1: (0 + 200) / 2 for red, (255 + 0) / 2 for alpha.
  EXPECT_FLOAT_EQ(l[0].x, 100.0f);
  EXPECT_FLOAT_EQ(l[0].y, 50.0f);
  EXPECT_FLOAT_EQ(l[0].z, 25.0f);
  EXPECT_FLOAT_EQ(l[0].w, 127.5f);
  EXPECT_FLOAT_EQ(l[1].w, 255.0f);
  EXPECT_FLOAT_EQ(l[2].x, 255.0f);
  // x = 2.25 is 1.75 from the first centre, so texel 1 weighs 0.25 and texel 2 weighs 0.75: red is
  // 241.25, alpha 191.25.
  EXPECT_FLOAT_EQ(l[3].x, 200.0f + 55.0f * 0.75f);  // between texels 1 and 2
  EXPECT_FLOAT_EQ(l[3].w, 255.0f * 0.75f);
}

// The largest 16-bit value shows both a signed reading, which would turn it into -1, and a
// normalised one, which would turn it into 1.
TEST(TextureTest, SixteenBitValuesKeepTheirRange)
{
  gpu::DeviceBuffer2D<unsigned short> image(2, 1);
  const unsigned short texels[] = {0, 65535};
  ASSERT_EQ(image.Upload(texels), gpu::cudaSuccess);
  const float2 points[] = {make_float2(1.0f, 0.5f), make_float2(1.5f, 0.5f)};
  gpu::DeviceBuffer<float2> dpoints(2);
  ASSERT_EQ(dpoints.Upload(points, 2), gpu::cudaSuccess);
  gpu::DeviceBuffer<unsigned short> point(2);
  gpu::DeviceBuffer<float> linear(2), byMode(2);
  ASSERT_EQ(
      probe::SampleTexture(image.Texture(), dpoints.data(), 2, point.data(), linear.data(), byMode.data()),
      gpu::cudaSuccess);
  unsigned short p[2];
  float l[2];
  ASSERT_EQ(point.Download(p, 2), gpu::cudaSuccess);
  ASSERT_EQ(linear.Download(l, 2), gpu::cudaSuccess);
  EXPECT_EQ(p[0], 65535);
  // Halfway between 0 and 65535; the half survives because the blend is done in float.
  EXPECT_FLOAT_EQ(l[0], 32767.5f);
  EXPECT_FLOAT_EQ(l[1], 65535.0f);
}

TEST(SurfaceTest, WritesAndReadsClampToTheImage)
{
  gpu::DeviceBuffer2D<float> image(3, 2);
  // Texels that no write reaches must have a known value, since the whole image is compared at the
  // end.
  ASSERT_EQ(image.Fill(0), gpu::cudaSuccess);
  // After clamping these are (1,1), (0,0), (2,1) and (2,0): four different texels, so no write
  // hides another and each read must return its own value.
  const int2 coords[] = {make_int2(1, 1), make_int2(-4, 0), make_int2(9, 9), make_int2(2, -1)};
  const float values[] = {5.0f, 7.0f, 9.0f, 3.0f};
  const int n = 4;
  gpu::DeviceBuffer<int2> dcoords(n);
  gpu::DeviceBuffer<float> dvalues(n), reads(n);
  ASSERT_EQ(dcoords.Upload(coords, n), gpu::cudaSuccess);
  ASSERT_EQ(dvalues.Upload(values, n), gpu::cudaSuccess);
  ASSERT_EQ(probe::WriteSurface(image.Surface(), dcoords.data(), dvalues.data(), n, reads.data()),
            gpu::cudaSuccess);
  float r[n];
  ASSERT_EQ(reads.Download(r, n), gpu::cudaSuccess);
  for (int i = 0; i < n; ++i) EXPECT_EQ(r[i], values[i]) << i;
  float host[6];
  ASSERT_EQ(image.Download(host), gpu::cudaSuccess);
  // Rows come back packed, three floats each: 7 0 3 is row 0 and 0 5 9 is row 1. The two zeros are
  // the texels left as filled.
  const float expected[6] = {7, 0, 3, 0, 5, 9};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(host[i], expected[i]) << i;
}

TEST(TextureTest, ViewsFollowThePitchOfTheirMemory)
{
  // Host memory with 8 floats a row seen as a 3 x 3 image: the view must step by the pitch.
  std::vector<float> rows(8 * 3, -1.0f);
  // The five floats of padding in each row stay -1. A view that stepped by its width would look
  // for (2, 2) at element 2 * 3 + 2 = 8, which holds 10 and not 22.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) rows[y * 8 + x] = static_cast<float>(10 * y + x);
  // The pitch is given in bytes, the width and height in texels. The view is read directly on the
  // host, without a kernel.
  const gpu::Texture2D<float> view(rows.data(), 3, 3, 8 * sizeof(float));
  EXPECT_EQ(view.Read(2, 2), 22.0f);
  // x clamps to the width of 3, not to the pitch, so this reads texel 2 of row 1 and not the
  // padding.
  EXPECT_EQ(view.Read(5, 1), 12.0f);
  // Both horizontal neighbours, 2 and the clamped 3, are texel 2, and y is the centre of row 2, so
  // nothing else is blended in.
  EXPECT_FLOAT_EQ(view.FetchLinear(3.0f, 2.5f), 22.0f);
  // The corner shared by four texels: (0 + 1 + 10 + 11) / 4.
  EXPECT_FLOAT_EQ(view.FetchLinear(1.0f, 1.0f), 5.5f);
}
