// The Direct3D 11 layer: device creation and its driver fallback, resource descriptions, updates, maps,
// copies, views, shared handles across devices, reference counts, and copies racing updates.
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "QuorD3D11.h"
#include "d3d11.h"

namespace {

using quord3d11::ObjectKind;

// Owns one reference to each interface and releases it when the test's scope ends, also when an
// ASSERT returns early. Pass it by reference: a copy's destructor would release the same two
// pointers a second time.
struct DeviceAndContext {
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  // Null checks cover a device creation that failed and left the pointers unset.
  ~DeviceAndContext()
  {
    if (context) context->Release();
    if (device) device->Release();
  }
};

// ASSERT_EQ returns from the function it stands in and so needs a void function, which is why the
// result comes back through the reference. A failure here ends this helper, not the test that
// called it.
void makeDevice(DeviceAndContext& out)
{
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              &out.device, nullptr, &out.context),
            S_OK);
}

// Fills the description by position, so the order of the values must follow the fields of
// D3D11_TEXTURE2D_DESC. The fixed 1, 1 and {1, 0} stand for one mip level, one array slice and one
// sample per texel; tests that need other values change the fields afterwards.
D3D11_TEXTURE2D_DESC textureDesc(UINT width, UINT height, D3D11_USAGE usage = D3D11_USAGE_DEFAULT,
                                 UINT bind = D3D11_BIND_SHADER_RESOURCE, UINT cpu = 0, UINT misc = 0,
                                 DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM)
{
  return D3D11_TEXTURE2D_DESC{width, height, 1, 1, format, {1, 0}, usage, bind, cpu, misc};
}

// Staging textures take no bind flags and need CPU access, so bind is 0 here and read access is
// set for Map.
D3D11_TEXTURE2D_DESC stagingDesc(UINT width, UINT height, DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM)
{
  return textureDesc(width, height, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, format);
}

// Bytes step by 7 and wrap at 256: seed 3 gives 3, 10, 17, and byte 37 is 3 + 259 = 262, stored as
// 6. As 7 is odd, the run repeats only after 256 bytes, so a row read from a slightly wrong offset
// compares unequal.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed)
{
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(seed + i * 7u);
  return v;
}

// Reads a texture back through a staging copy, rows packed.
std::vector<uint8_t> readBack(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture)
{
  D3D11_TEXTURE2D_DESC d;
  texture->GetDesc(&d);
  D3D11_TEXTURE2D_DESC s = stagingDesc(d.Width, d.Height, d.Format);
  ID3D11Texture2D* staging = nullptr;
  EXPECT_EQ(device->CreateTexture2D(&s, nullptr, &staging), S_OK);
  // EXPECT_EQ above does not stop the helper, so a failed creation ends here with an empty vector,
  // which then fails the caller's comparison.
  if (!staging) return {};
  context->CopyResource(staging, texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  std::vector<uint8_t> out;
  // If the map is refused, out stays empty and the comparison in the caller reports it.
  if (context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped) == S_OK) {
    // The mapped rows may lie further apart than their texels need, so each row is copied on its
    // own. With 612 texels of 4 bytes and a RowPitch of 2560, row 1 is read from offset 2560 and
    // stored at 2448.
    const UINT rowBytes = d.Width * D3D11FormatBytes(d.Format);
    out.resize(size_t(rowBytes) * d.Height);
    for (UINT r = 0; r < d.Height; ++r)
      std::memcpy(out.data() + size_t(r) * rowBytes,
                  static_cast<uint8_t*>(mapped.pData) + size_t(r) * mapped.RowPitch, rowBytes);
    context->Unmap(staging, 0);
  }
  staging->Release();
  return out;
}

TEST(D3D11Device, FeatureLevelIsTheFirstSupportedOfTheList)
{
  struct Case {
    std::vector<D3D_FEATURE_LEVEL> levels;
    HRESULT result;
    D3D_FEATURE_LEVEL level;
  };
  // The second list leaves out 11_0: 11_1 is passed over and 10_1 is chosen, so the answer must
  // come from the list and not be the highest level the device could reach. The third list has
  // nothing the layer supports and must fail.
  const Case cases[] = {
      {{D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0},
       S_OK,
       D3D_FEATURE_LEVEL_11_0},
      {{D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_10_1}, S_OK, D3D_FEATURE_LEVEL_10_1},
      {{D3D_FEATURE_LEVEL_11_1}, E_INVALIDARG, D3D_FEATURE_LEVEL_9_1},
  };
  for (const Case& c : cases) {
    ID3D11Device* device = nullptr;
    // The failing case expects 9_1, the value set here, so a refused call must not leave some
    // other level behind.
    D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_9_1;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, c.levels.data(),
                                UINT(c.levels.size()), D3D11_SDK_VERSION, &device, &level, nullptr),
              c.result);
    EXPECT_EQ(level, c.level);
    // A refused creation leaves device null, so there is nothing to ask or release.
    if (device) {
      EXPECT_EQ(device->GetFeatureLevel(), c.level);
      device->Release();
    }
  }
}

TEST(D3D11Device, RefusesBadArgumentsAndUnavailableDrivers)
{
  // The count is compared with this starting value and not with zero, so objects alive before the
  // test do not matter.
  const size_t before = quord3d11::LiveObjectCount();
  // A made-up non-null value, never dereferenced: the first null check below can pass only if the
  // refused call cleared the out pointer.
  ID3D11Device* device = reinterpret_cast<ID3D11Device*>(1);
  // All calls through this lambda write the same device variable, so a device that was made must
  // be released before the next call overwrites it.
  auto create = [&](D3D_DRIVER_TYPE type, UINT sdk, HMODULE software = nullptr) {
    return D3D11CreateDevice(nullptr, type, software, 0, nullptr, 0, sdk, &device, nullptr, nullptr);
  };
  EXPECT_EQ(create(D3D_DRIVER_TYPE_HARDWARE, 6), E_INVALIDARG);
  EXPECT_EQ(device, nullptr);
  // The unknown driver type goes with an explicit adapter and the software type with a module
  // handle. Neither is passed here, so both count as bad arguments, while the null driver on the
  // next line is a valid request that is not supported.
  EXPECT_EQ(create(D3D_DRIVER_TYPE_UNKNOWN, D3D11_SDK_VERSION), E_INVALIDARG);
  EXPECT_EQ(create(D3D_DRIVER_TYPE_SOFTWARE, D3D11_SDK_VERSION), E_INVALIDARG);
  EXPECT_EQ(create(D3D_DRIVER_TYPE_NULL, D3D11_SDK_VERSION), DXGI_ERROR_UNSUPPORTED);
  // Only checking: no device made.
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              nullptr, nullptr, nullptr),
            S_FALSE);

  // Each driver type is switched off, refused, switched on again and then created, which shows
  // that the refusal came from the switch alone.
  for (D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP, D3D_DRIVER_TYPE_REFERENCE}) {
    quord3d11::SetDriverAvailable(type, false);
    EXPECT_EQ(create(type, D3D11_SDK_VERSION), DXGI_ERROR_UNSUPPORTED) << type;
    EXPECT_EQ(device, nullptr);
    // Switched back on before the ASSERT below, because that one can return from the test and
    // would otherwise leave the driver off for later tests.
    quord3d11::SetDriverAvailable(type, true);
    ASSERT_EQ(create(type, D3D11_SDK_VERSION), S_OK) << type;
    device->Release();
  }
  EXPECT_EQ(quord3d11::LiveObjectCount(), before);
}

TEST(D3D11Device, ChildrenKeepTheDeviceAndEverythingIsReleased)
{
  const size_t before = quord3d11::LiveObjectCount();
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              &device, nullptr, &context),
            S_OK);
  EXPECT_EQ(quord3d11::KindOf(device), ObjectKind::Device);
  EXPECT_EQ(quord3d11::KindOf(context), ObjectKind::DeviceContext);
  // GetImmediateContext hands out the same context with a reference added, hence the Release
  // below. Without it the final count would not come back to its start.
  ID3D11DeviceContext* again = nullptr;
  device->GetImmediateContext(&again);
  EXPECT_EQ(again, context);
  again->Release();

  const D3D11_TEXTURE2D_DESC desc = textureDesc(8, 4);
  ID3D11Texture2D* texture = nullptr;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
  ID3D11ShaderResourceView* view = nullptr;
  ASSERT_EQ(device->CreateShaderResourceView(texture, nullptr, &view), S_OK);
  // Four interfaces are held here, device, context, texture and view, but the count is expected to
  // rise by three.
  EXPECT_EQ(quord3d11::LiveObjectCount(), before + 3);

  // Device and context gone from the caller's side: the texture and its view keep the device alive.
  context->Release();
  device->Release();
  // The view is now the last thing held by the test. It must keep the texture alive, which in turn
  // keeps the device alive.
  texture->Release();
  EXPECT_EQ(quord3d11::KindOf(device), ObjectKind::Device);
  ID3D11Resource* viewed = nullptr;
  // GetResource and GetDevice each add a reference, so viewed and owner are released before the
  // view. Otherwise the view's Release would not take the texture and device with it.
  view->GetResource(&viewed);
  EXPECT_EQ(viewed, static_cast<ID3D11Resource*>(texture));
  ID3D11Device* owner = nullptr;
  viewed->GetDevice(&owner);
  EXPECT_EQ(owner, device);
  owner->Release();
  viewed->Release();
  EXPECT_EQ(view->Release(), 0u);
  EXPECT_EQ(quord3d11::LiveObjectCount(), before);
  // Both pointers are stale by now and serve as plain addresses. KindOf has to answer None for
  // them, as it does for the address of an int and for null.
  EXPECT_EQ(quord3d11::KindOf(device), ObjectKind::None);
  EXPECT_EQ(quord3d11::KindOf(texture), ObjectKind::None);

  int notAnObject = 0;
  EXPECT_EQ(quord3d11::KindOf(&notAnObject), ObjectKind::None);
  EXPECT_EQ(quord3d11::KindOf(nullptr), ObjectKind::None);
}

TEST(D3D11Device, ResourceDescriptionsAreChecked)
{
  DeviceAndContext dc;
  makeDevice(dc);
  uint8_t pixels[16 * 4] = {};
  // Rows of 16 bytes fit a texture 4 texels wide at 4 bytes each. The last case reuses this data
  // with a width of 8, which needs 32 bytes a row, and so must be refused.
  const D3D11_SUBRESOURCE_DATA data{pixels, 16, 0};
  struct Case {
    const char* what;
    D3D11_TEXTURE2D_DESC desc;
    const D3D11_SUBRESOURCE_DATA* data;
    HRESULT result;
  };
  // Zero mip levels asks Direct3D for the full chain; the layer is expected to refuse that, like
  // the second array slice and the four samples set below.
  D3D11_TEXTURE2D_DESC mips = textureDesc(4, 4);
  mips.MipLevels = 0;
  D3D11_TEXTURE2D_DESC array = textureDesc(4, 4);
  array.ArraySize = 2;
  D3D11_TEXTURE2D_DESC sampled = textureDesc(4, 4);
  sampled.SampleDesc.Count = 4;
  // The failing rows each break one rule, so an unexpected S_OK points to the check that is gone.
  // The literal 8 in the bind position is the value of D3D11_BIND_SHADER_RESOURCE.
  const Case cases[] = {
      {"default", textureDesc(4, 4), nullptr, S_OK},
      {"shared render target",
       textureDesc(4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, D3D11_RESOURCE_MISC_SHARED),
       nullptr, S_OK},
      {"staging", stagingDesc(4, 4), nullptr, S_OK},
      {"dynamic", textureDesc(4, 4, D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_WRITE),
       nullptr, S_OK},
      {"immutable with data", textureDesc(4, 4, D3D11_USAGE_IMMUTABLE), &data, S_OK},
      {"immutable without data", textureDesc(4, 4, D3D11_USAGE_IMMUTABLE), nullptr, E_INVALIDARG},
      {"zero width", textureDesc(0, 4), nullptr, E_INVALIDARG},
      {"too high", textureDesc(4, 16385), nullptr, E_INVALIDARG},
      {"mip chain", mips, nullptr, E_INVALIDARG},
      {"array", array, nullptr, E_INVALIDARG},
      {"multisampled", sampled, nullptr, E_INVALIDARG},
      {"unknown format", textureDesc(4, 4, D3D11_USAGE_DEFAULT, 8, 0, 0, DXGI_FORMAT_UNKNOWN), nullptr,
       E_INVALIDARG},
      {"default with CPU access", textureDesc(4, 4, D3D11_USAGE_DEFAULT, 8, D3D11_CPU_ACCESS_READ), nullptr,
       E_INVALIDARG},
      {"staging bound", textureDesc(4, 4, D3D11_USAGE_STAGING, 8, D3D11_CPU_ACCESS_READ), nullptr,
       E_INVALIDARG},
      {"staging without access", textureDesc(4, 4, D3D11_USAGE_STAGING, 0, 0), nullptr, E_INVALIDARG},
      {"dynamic readable", textureDesc(4, 4, D3D11_USAGE_DYNAMIC, 8, D3D11_CPU_ACCESS_READ), nullptr,
       E_INVALIDARG},
      {"initial rows too short", textureDesc(8, 2), &data, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    ID3D11Texture2D* texture = nullptr;
    EXPECT_EQ(dc.device->CreateTexture2D(&c.desc, c.data, &texture), c.result) << c.what;
    // The out pointer must agree with the result: set on S_OK, null on a refusal.
    EXPECT_EQ(texture != nullptr, c.result == S_OK) << c.what;
    if (texture) texture->Release();
    // Without an out pointer the description is only checked.
    EXPECT_EQ(dc.device->CreateTexture2D(&c.desc, c.data, nullptr), c.result == S_OK ? S_FALSE : c.result)
        << c.what;
  }

  // The first attempt has a width of 0 and must fail. Only ByteWidth changes before the second, so
  // the size alone decides.
  D3D11_BUFFER_DESC buffer{0, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
  ID3D11Buffer* made = nullptr;
  EXPECT_EQ(dc.device->CreateBuffer(&buffer, nullptr, &made), E_INVALIDARG);
  buffer.ByteWidth = 128;
  ASSERT_EQ(dc.device->CreateBuffer(&buffer, nullptr, &made), S_OK);
  D3D11_BUFFER_DESC read{};
  made->GetDesc(&read);
  EXPECT_EQ(read.ByteWidth, 128u);
  EXPECT_EQ(quord3d11::KindOf(made), ObjectKind::Buffer);
  made->Release();
}

TEST(D3D11Context, UpdatesReachTheTextureWithItsPaddedRows)
{
  DeviceAndContext dc;
  makeDevice(dc);
  // 612 texels are chosen because 2448 is not a multiple of 256. The next multiple is 2560, so
  // each row ends in 112 bytes of padding that a copy must step over.
  const UINT w = 612, h = 5;  // 2448 bytes a row: the texture's rows are 2560 apart
  const D3D11_TEXTURE2D_DESC desc = textureDesc(w, h);
  ID3D11Texture2D* texture = nullptr;
  ASSERT_EQ(dc.device->CreateTexture2D(&desc, nullptr, &texture), S_OK);

  // Source rows with 16 bytes of padding each.
  const UINT srcPitch = w * 4 + 16;
  // The pitch is 612 * 4 + 16 = 2464, which differs from both the packed 2448 and the texture's
  // 2560. Mixing up any two of the three pitches shifts the rows and breaks the comparison.
  const std::vector<uint8_t> src = pattern(size_t(srcPitch) * h, 3);
  dc.context->UpdateSubresource(texture, 0, nullptr, src.data(), srcPitch, 0);
  std::vector<uint8_t> packed(size_t(w) * 4 * h);
  // Builds the expected picture by dropping the 16 padding bytes of each source row, as readBack
  // returns packed rows.
  for (UINT r = 0; r < h; ++r) std::memcpy(&packed[size_t(r) * w * 4], &src[size_t(r) * srcPitch], w * 4);
  EXPECT_EQ(readBack(dc.device, dc.context, texture), packed);

  // readBack hides the pitch, so a staging copy is mapped here by hand to check it.
  D3D11_TEXTURE2D_DESC s = stagingDesc(w, h);
  ID3D11Texture2D* staging = nullptr;
  ASSERT_EQ(dc.device->CreateTexture2D(&s, nullptr, &staging), S_OK);
  dc.context->CopyResource(staging, texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(dc.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  EXPECT_EQ(mapped.RowPitch, 2560u);
  dc.context->Unmap(staging, 0);
  staging->Release();

  // A box: two texels of row 1 only.
  const uint8_t two[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The fields are left, top, front, right, bottom, back, and the last three are exclusive:
  // columns 3 and 4 of row 1. The source pointer stands for the box's first texel, not the
  // texture's.
  const D3D11_BOX box{3, 1, 0, 5, 2, 1};
  dc.context->UpdateSubresource(texture, 0, &box, two, 8, 0);
  // The same edit in the expected bytes: row 1 starts at 2448, and 3 texels of 4 bytes add 12.
  // Comparing the whole texture also shows that nothing around the box moved.
  std::memcpy(&packed[size_t(w) * 4 + 12], two, 8);
  EXPECT_EQ(readBack(dc.device, dc.context, texture), packed);

  // Refused: a box outside the texture, a source pitch shorter than a row, subresource 1, no source.
  const std::vector<uint8_t> ones(size_t(srcPitch) * h, 1);
  // UpdateSubresource returns nothing, so a refusal shows only in unchanged contents. This box
  // ends at column 613 of 612, and the next call gives a pitch of 2447 where a row needs 2448.
  const D3D11_BOX outside{610, 0, 0, 613, 1, 1};
  dc.context->UpdateSubresource(texture, 0, &outside, ones.data(), srcPitch, 0);
  dc.context->UpdateSubresource(texture, 0, nullptr, ones.data(), w * 4 - 1, 0);
  dc.context->UpdateSubresource(texture, 1, nullptr, ones.data(), srcPitch, 0);
  dc.context->UpdateSubresource(texture, 0, nullptr, nullptr, srcPitch, 0);
  EXPECT_EQ(readBack(dc.device, dc.context, texture), packed);
  texture->Release();
}

TEST(D3D11Context, MapFollowsUsageAndAccess)
{
  DeviceAndContext dc;
  makeDevice(dc);
  struct Case {
    const char* what;
    D3D11_USAGE usage;
    UINT bind;
    UINT cpu;
    D3D11_MAP type;
    HRESULT result;
  };
  const UINT R = D3D11_CPU_ACCESS_READ, W = D3D11_CPU_ACCESS_WRITE, SRV = D3D11_BIND_SHADER_RESOURCE;
  // Staging textures map according to their CPU access flags but never with discard; the dynamic
  // ones accept discard and refuse a plain write; default ones refuse both types tried here.
  const Case cases[] = {
      {"staging read", D3D11_USAGE_STAGING, 0, R, D3D11_MAP_READ, S_OK},
      {"staging write without access", D3D11_USAGE_STAGING, 0, R, D3D11_MAP_WRITE, E_INVALIDARG},
      {"staging read write", D3D11_USAGE_STAGING, 0, R | W, D3D11_MAP_READ_WRITE, S_OK},
      {"staging discard", D3D11_USAGE_STAGING, 0, W, D3D11_MAP_WRITE_DISCARD, E_INVALIDARG},
      {"dynamic discard", D3D11_USAGE_DYNAMIC, SRV, W, D3D11_MAP_WRITE_DISCARD, S_OK},
      {"dynamic plain write", D3D11_USAGE_DYNAMIC, SRV, W, D3D11_MAP_WRITE, E_INVALIDARG},
      {"default read", D3D11_USAGE_DEFAULT, SRV, 0, D3D11_MAP_READ, E_INVALIDARG},
      {"default discard", D3D11_USAGE_DEFAULT, SRV, 0, D3D11_MAP_WRITE_DISCARD, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    const D3D11_TEXTURE2D_DESC desc = textureDesc(4, 4, c.usage, c.bind, c.cpu);
    ID3D11Texture2D* texture = nullptr;
    ASSERT_EQ(dc.device->CreateTexture2D(&desc, nullptr, &texture), S_OK) << c.what;
    // Starts out non-null so that the check two lines down proves a refused Map clears pData.
    D3D11_MAPPED_SUBRESOURCE mapped{reinterpret_cast<void*>(1), 9, 9};
    EXPECT_EQ(dc.context->Map(texture, 0, c.type, 0, &mapped), c.result) << c.what;
    EXPECT_EQ(mapped.pData != nullptr, c.result == S_OK) << c.what;
    if (c.result == S_OK) {
      // Mapped once at a time.
      D3D11_MAPPED_SUBRESOURCE second{};
      EXPECT_EQ(dc.context->Map(texture, 0, c.type, 0, &second), E_INVALIDARG) << c.what;
      dc.context->Unmap(texture, 0);
      // The same call that was just refused now succeeds, so Unmap must have ended the earlier
      // map.
      EXPECT_EQ(dc.context->Map(texture, 0, c.type, 0, &second), S_OK) << c.what;
      dc.context->Unmap(texture, 0);
    }
    texture->Release();
  }

  // A host vertex buffer as the display writes it: dynamic, discarded on each map.
  D3D11_BUFFER_DESC bd{256, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
  ID3D11Buffer* buffer = nullptr;
  ASSERT_EQ(dc.device->CreateBuffer(&bd, nullptr, &buffer), S_OK);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(dc.context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
  // A buffer counts as a single row, so its pitch is its ByteWidth of 256.
  EXPECT_EQ(mapped.RowPitch, 256u);
  std::memset(mapped.pData, 0x5a, 256);
  dc.context->Unmap(buffer, 0);
  // Not a resource of this layer, or of another device: refused.
  int notAResource = 0;
  EXPECT_EQ(dc.context->Map(reinterpret_cast<ID3D11Resource*>(&notAResource), 0, D3D11_MAP_READ, 0, &mapped),
            E_INVALIDARG);
  DeviceAndContext other;
  makeDevice(other);
  // The buffer is unmapped and took this same map type above, so the other device is the only
  // reason left to refuse.
  EXPECT_EQ(other.context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), E_INVALIDARG);
  buffer->Release();
}

TEST(D3D11Context, CopyNeedsTheSameSizeFamilyAndDevice)
{
  DeviceAndContext dc;
  makeDevice(dc);
  DeviceAndContext other;
  makeDevice(other);
  // The caller owns the returned texture. The bytes live only until the lambda returns, which is
  // enough because Direct3D reads initial data during CreateTexture2D.
  auto make = [](ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, uint8_t seed) {
    const std::vector<uint8_t> bytes =
        pattern(size_t(desc.Width) * desc.Height * D3D11FormatBytes(desc.Format), seed);
    const D3D11_SUBRESOURCE_DATA data{bytes.data(), desc.Width * D3D11FormatBytes(desc.Format), 0};
    ID3D11Texture2D* texture = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&desc, &data, &texture), S_OK);
    return texture;
  };
  ID3D11Texture2D* dst = make(dc.device, textureDesc(16, 8), 1);
  // Kept as the reference for refused copies. Sources use seed 99 and the target seed 1, so a copy
  // that went through by mistake would show.
  const std::vector<uint8_t> original = readBack(dc.device, dc.context, dst);

  struct Case {
    const char* what;
    ID3D11Device* device;
    D3D11_TEXTURE2D_DESC desc;
    bool copied;
  };
  // R32_FLOAT also takes 4 bytes a texel, so that copy must be refused for its family and not for
  // its size. The case that does copy has to stay last: it overwrites dst, and any refused case
  // after it would no longer match the original.
  const Case cases[] = {
      {"other size", dc.device, textureDesc(16, 9), false},
      {"other family", dc.device, textureDesc(16, 8, D3D11_USAGE_DEFAULT, 8, 0, 0, DXGI_FORMAT_R32_FLOAT),
       false},
      {"other device", other.device, textureDesc(16, 8), false},
      {"sRGB of the same family", dc.device,
       textureDesc(16, 8, D3D11_USAGE_DEFAULT, 8, 0, 0, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB), true},
  };
  for (const Case& c : cases) {
    ID3D11Texture2D* src = make(c.device, c.desc, 99);
    dc.context->CopyResource(dst, src);
    const std::vector<uint8_t> now = readBack(dc.device, dc.context, dst);
    if (c.copied) {
      // Reads src through dc's own device and context, so a case marked as copied must use a
      // source made on that device.
      EXPECT_EQ(now, readBack(dc.device, dc.context, src)) << c.what;
    } else {
      EXPECT_EQ(now, original) << c.what;
    }
    src->Release();
  }
  dst->Release();
}

// The content stamp tells a writer whether memory still holds what it wrote: every way of writing must
// change it, reading must not, and memory made later never repeats an earlier stamp.
TEST(D3D11Context, ContentStampChangesWithEveryWrite)
{
  DeviceAndContext dc;
  makeDevice(dc);
  const D3D11_TEXTURE2D_DESC desc = textureDesc(8, 4);
  ID3D11Texture2D* texture = nullptr;
  ID3D11Texture2D* source = nullptr;
  ID3D11Texture2D* staging = nullptr;
  // This local hides the stagingDesc function for the rest of the test. Write access is added
  // because one case maps the texture for writing, which the helper's read-only description would
  // not allow.
  const D3D11_TEXTURE2D_DESC stagingDesc =
      textureDesc(8, 4, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE);
  ASSERT_EQ(dc.device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
  ASSERT_EQ(dc.device->CreateTexture2D(&desc, nullptr, &source), S_OK);
  ASSERT_EQ(dc.device->CreateTexture2D(&stagingDesc, nullptr, &staging), S_OK);
  const std::vector<uint8_t> bytes = pattern(8 * 4 * 4, 3);
  D3D11_MAPPED_SUBRESOURCE mapped{};

  struct Case {
    const char* what;
    ID3D11Texture2D* resource;
    // The action captures the test's locals by reference, so the cases must run while the textures
    // are alive.
    std::function<void()> act;
    bool changes;
  };
  // The resource column names the texture whose stamp is watched, which is not always the one
  // written: the copy out of the texture writes staging but watches the source.
  const Case cases[] = {
      {"update", texture, [&] { dc.context->UpdateSubresource(texture, 0, nullptr, bytes.data(), 32, 0); },
       true},
      {"copy into it", texture, [&] { dc.context->CopyResource(texture, source); }, true},
      {"copy out of it", texture, [&] { dc.context->CopyResource(staging, texture); }, false},
      {"map for reading", staging,
       [&] {
         // An ASSERT inside a lambda returns from the lambda alone. The loop then still compares
         // the stamps for that case.
         ASSERT_EQ(dc.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
         dc.context->Unmap(staging, 0);
       },
       false},
      {"map for writing", staging,
       [&] {
         ASSERT_EQ(dc.context->Map(staging, 0, D3D11_MAP_WRITE, 0, &mapped), S_OK);
         dc.context->Unmap(staging, 0);
       },
       true},
  };
  for (const Case& c : cases) {
    const uint64_t before = quord3d11::ContentStamp(c.resource);
    // Zero is the answer for something without contents of its own, as the end of the test shows,
    // so a live texture must have another value.
    ASSERT_NE(before, 0u) << c.what;
    c.act();
    EXPECT_EQ(quord3d11::ContentStamp(c.resource) != before, c.changes) << c.what;
  }

  // Written while mapped: the stamp taken during the map is not the one after it.
  ASSERT_EQ(dc.context->Map(staging, 0, D3D11_MAP_WRITE, 0, &mapped), S_OK);
  // A writer that kept this stamp would miss bytes stored later through the mapped pointer. The
  // stamp therefore has to move again by the time Unmap returns.
  const uint64_t duringMap = quord3d11::ContentStamp(staging);
  std::memset(mapped.pData, 7, 16);
  dc.context->Unmap(staging, 0);
  EXPECT_NE(quord3d11::ContentStamp(staging), duringMap);

  // A texture made after another was released never takes its stamp, even at the same address.
  const uint64_t last = quord3d11::ContentStamp(texture);
  texture->Release();
  // The pointer is stale and used as an address only; a released texture must report 0.
  EXPECT_EQ(quord3d11::ContentStamp(texture), 0u);
  ASSERT_EQ(dc.device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
  EXPECT_NE(quord3d11::ContentStamp(texture), last);
  int notAResource = 0;
  EXPECT_EQ(quord3d11::ContentStamp(&notAResource), 0u);
  // A device is an object of the layer but holds no texture or buffer memory, so it has no stamp
  // either.
  EXPECT_EQ(quord3d11::ContentStamp(dc.device), 0u);
  texture->Release();
  source->Release();
  staging->Release();
}

TEST(D3D11Views, NeedAShaderResourceTextureOfTheFamily)
{
  DeviceAndContext dc;
  makeDevice(dc);
  const D3D11_TEXTURE2D_DESC bound = textureDesc(8, 8);
  // Bound as a render target only, without the shader resource flag, so a view of it must be
  // refused even with no view description.
  const D3D11_TEXTURE2D_DESC target = textureDesc(8, 8, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
  ID3D11Texture2D* a = nullptr;
  ID3D11Texture2D* b = nullptr;
  ASSERT_EQ(dc.device->CreateTexture2D(&bound, nullptr, &a), S_OK);
  ASSERT_EQ(dc.device->CreateTexture2D(&target, nullptr, &b), S_OK);
  ID3D11ShaderResourceView* view = nullptr;
  EXPECT_EQ(dc.device->CreateShaderResourceView(b, nullptr, &view), E_INVALIDARG);
  // One mip level starting at level 0, which suits the texture. The format is thus the only thing
  // wrong, although it has the same 4 bytes a texel.
  D3D11_SHADER_RESOURCE_VIEW_DESC wrong{DXGI_FORMAT_R32_FLOAT, D3D11_SRV_DIMENSION_TEXTURE2D, {0, 1}};
  EXPECT_EQ(dc.device->CreateShaderResourceView(a, &wrong, &view), E_INVALIDARG);
  // Reads the UNORM texture as sRGB: the formats differ but belong to one family, so the view is
  // allowed and must report its own format, not the texture's.
  D3D11_SHADER_RESOURCE_VIEW_DESC srgb{
      DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, D3D11_SRV_DIMENSION_TEXTURE2D, {0, 1}};
  ASSERT_EQ(dc.device->CreateShaderResourceView(a, &srgb, &view), S_OK);
  D3D11_SHADER_RESOURCE_VIEW_DESC read{};
  view->GetDesc(&read);
  EXPECT_EQ(read.Format, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
  EXPECT_EQ(quord3d11::KindOf(view), ObjectKind::ShaderResourceView);
  view->Release();
  a->Release();
  b->Release();
}

TEST(D3D11Shared, TexturesMeetOnAnotherDeviceThroughTheirHandle)
{
  DeviceAndContext own;
  makeDevice(own);
  DeviceAndContext host;
  makeDevice(host);
  const D3D11_TEXTURE2D_DESC plain = textureDesc(32, 16);
  ID3D11Texture2D* unshared = nullptr;
  ASSERT_EQ(own.device->CreateTexture2D(&plain, nullptr, &unshared), S_OK);
  IDXGIResource* dxgi = nullptr;
  // The interface is available on an unshared texture too; it is the request for a handle that is
  // refused.
  ASSERT_EQ(unshared->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(&dxgi)), S_OK);
  HANDLE handle = nullptr;
  EXPECT_EQ(dxgi->GetSharedHandle(&handle), E_INVALIDARG);
  dxgi->Release();
  unshared->Release();

  const D3D11_TEXTURE2D_DESC desc =
      textureDesc(32, 16, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, D3D11_RESOURCE_MISC_SHARED);
  ID3D11Texture2D* texture = nullptr;
  ASSERT_EQ(own.device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
  ASSERT_EQ(texture->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(&dxgi)), S_OK);
  ASSERT_EQ(dxgi->GetSharedHandle(&handle), S_OK);
  dxgi->Release();

  ID3D11Resource* opened = nullptr;
  // Opening gives the host a resource of its own over the same memory. Copies need both sides on
  // one device, so the host has to copy from this one and not from the original texture.
  ASSERT_EQ(host.device->OpenSharedResource(handle, IID_ID3D11Resource, reinterpret_cast<void**>(&opened)),
            S_OK);
  ID3D11Device* openedOn = nullptr;
  opened->GetDevice(&openedOn);
  EXPECT_EQ(openedOn, host.device);
  openedOn->Release();

  // Written on the own device, copied on the host's into a host texture.
  const std::vector<uint8_t> bytes = pattern(32 * 16 * 4, 11);
  // The host sees these bytes without any further call on the own device, although writing and
  // copying go through different contexts.
  own.context->UpdateSubresource(texture, 0, nullptr, bytes.data(), 32 * 4, 0);
  const D3D11_TEXTURE2D_DESC hostDesc = textureDesc(32, 16);
  ID3D11Texture2D* hostTexture = nullptr;
  ASSERT_EQ(host.device->CreateTexture2D(&hostDesc, nullptr, &hostTexture), S_OK);
  host.context->CopyResource(hostTexture, opened);
  EXPECT_EQ(readBack(host.device, host.context, hostTexture), bytes);
  // The own context cannot copy into the host's texture.
  own.context->CopyResource(hostTexture, texture);

  // The handle lives while a texture shares the memory.
  texture->Release();
  ID3D11Texture2D* again = nullptr;
  EXPECT_EQ(host.device->OpenSharedResource(handle, IID_ID3D11Texture2D, reinterpret_cast<void**>(&again)),
            S_OK);
  again->Release();
  opened->Release();
  // With again and opened released, no texture holds the memory and the handle is dead. The
  // variable still carries its old address before this call, so the null check after it proves
  // that the refused call cleared it.
  EXPECT_EQ(host.device->OpenSharedResource(handle, IID_ID3D11Resource, reinterpret_cast<void**>(&again)),
            E_INVALIDARG);
  EXPECT_EQ(again, nullptr);
  hostTexture->Release();
}

TEST(D3D11Shared, CopiesNeverSeeHalfAnUpdate)
{
  DeviceAndContext own;
  makeDevice(own);
  DeviceAndContext host;
  makeDevice(host);
  const UINT w = 256, h = 64;
  const D3D11_TEXTURE2D_DESC desc =
      textureDesc(w, h, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, D3D11_RESOURCE_MISC_SHARED);
  ID3D11Texture2D* texture = nullptr;
  ASSERT_EQ(own.device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
  IDXGIResource* dxgi = nullptr;
  ASSERT_EQ(texture->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(&dxgi)), S_OK);
  HANDLE handle = nullptr;
  ASSERT_EQ(dxgi->GetSharedHandle(&handle), S_OK);
  dxgi->Release();
  ID3D11Resource* opened = nullptr;
  ASSERT_EQ(host.device->OpenSharedResource(handle, IID_ID3D11Resource, reinterpret_cast<void**>(&opened)),
            S_OK);
  // Made on the host device, since the host context does both the copy and the map.
  const D3D11_TEXTURE2D_DESC stage = stagingDesc(w, h);
  ID3D11Texture2D* staging = nullptr;
  ASSERT_EQ(host.device->CreateTexture2D(&stage, nullptr, &staging), S_OK);

  std::atomic<bool> done{false};
  // The writer uses only the own context and the loop below only the host's. An immediate context
  // must not be used by two threads at once, so the two meet only in the shared memory.
  std::thread writer([&] {
    std::vector<uint8_t> frame(size_t(w) * h * 4);
    for (int k = 1; k <= 200; ++k) {
      // Each frame is one repeated byte, and 1 to 200 fits a byte without wrapping. A copy that
      // mixed two neighbouring frames would therefore hold two different values.
      std::memset(frame.data(), k, frame.size());
      own.context->UpdateSubresource(texture, 0, nullptr, frame.data(), w * 4, 0);
    }
    done = true;
  });
  // Counts differing bytes, not frames, so one torn copy can add thousands.
  int torn = 0;
  while (!done) {
    host.context->CopyResource(staging, opened);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(host.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    const uint8_t* p = static_cast<const uint8_t*>(mapped.pData);
    // Compares against the first byte, as the loop cannot know which frame it caught. It stops at
    // w * 4 = 1024 bytes a row, because padding up to RowPitch is not part of the picture.
    for (UINT r = 0; r < h; ++r)
      for (UINT x = 0; x < w * 4; ++x)
        if (p[size_t(r) * mapped.RowPitch + x] != p[0]) ++torn;
    host.context->Unmap(staging, 0);
  }
  // Joined before the releases, because the thread works on texture and the own context through
  // references to this function's locals.
  writer.join();
  EXPECT_EQ(torn, 0);
  staging->Release();
  opened->Release();
  texture->Release();
}

}  // namespace
