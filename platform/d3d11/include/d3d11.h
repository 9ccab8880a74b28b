// Direct3D 11 as the system uses it: devices with their immediate context, two-dimensional textures and
// buffers with their descriptions, shader resource views, subresource updates, mapping, whole-resource
// copies and textures shared between devices through shared handles.
//
// There is no graphics driver behind this layer: every resource lives in CPU memory, every context call
// runs at once on the calling thread, and a device's "GPU" is the CPU. What the real interface leaves
// undefined or reports through its debug layer is refused here: a copy between resources of different
// sizes or formats, an update of a resource that is not of default usage, a map that the resource's usage
// and CPU access do not allow, or an argument that is not a live object of this layer does nothing (calls
// without result) or answers E_INVALIDARG.
//
// Textures have one mip level and one array slice, one sample; their rows are 256-byte aligned, so a
// mapped texture's row pitch is in general larger than width x bytes per texel, as on real hardware.
//
// Objects are reference-counted: the creator holds one reference; every child object (resource, view)
// holds one on its device, so a device lives until its last child is released. The immediate context
// shares its device's count. A shared handle stays valid while any texture that shares its memory lives.
//
// Every call is thread-safe. This header declares the same COM basics (HRESULT, GUID, ...) as dshow.h;
// the two are not meant for one translation unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QuorD3D11Export.h"

using HRESULT = int32_t;
using UINT = uint32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
using HANDLE = void*;
using HMODULE = void*;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
// The driver type asked for is not available on this machine.
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = HRESULT(0x887A0004u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;

// Interface identifiers of this layer, for QueryInterface and OpenSharedResource.
inline constexpr IID IID_ID3D11Device = {
    0x51d3a001u, 0x7a10, 0x4c11, {0x9e, 0x01, 0x44, 0x33, 0x11, 0x00, 0x00, 0x01}};
inline constexpr IID IID_ID3D11DeviceContext = {
    0x51d3a002u, 0x7a10, 0x4c11, {0x9e, 0x01, 0x44, 0x33, 0x11, 0x00, 0x00, 0x02}};
inline constexpr IID IID_ID3D11Resource = {
    0x51d3a003u, 0x7a10, 0x4c11, {0x9e, 0x01, 0x44, 0x33, 0x11, 0x00, 0x00, 0x03}};
inline constexpr IID IID_ID3D11Texture2D = {
    0x51d3a004u, 0x7a10, 0x4c11, {0x9e, 0x01, 0x44, 0x33, 0x11, 0x00, 0x00, 0x04}};
inline constexpr IID IID_ID3D11Buffer = {
    0x51d3a005u, 0x7a10, 0x4c11, {0x9e, 0x01, 0x44, 0x33, 0x11, 0x00, 0x00, 0x05}};
inline constexpr IID IID_ID3D11ShaderResourceView = {
    0x51d3a006u, 0x7a10, 0x4c11, {0x9e, 0x01, 0x44, 0x33, 0x11, 0x00, 0x00, 0x06}};
inline constexpr IID IID_IDXGIResource = {
    0x51d3a007u, 0x7a10, 0x4c11, {0x9e, 0x01, 0x44, 0x33, 0x11, 0x00, 0x00, 0x07}};

// ---------------------------------------------------------------------------------------------------
// Enumerations and descriptions

enum DXGI_FORMAT : uint32_t {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
  DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
  DXGI_FORMAT_R32_FLOAT = 41,
  DXGI_FORMAT_R8_UNORM = 61,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_B8G8R8A8_TYPELESS = 90,
  DXGI_FORMAT_B8G8R8A8_UNORM_SRGB = 91,
};

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

enum D3D_DRIVER_TYPE : uint32_t {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
  D3D_DRIVER_TYPE_REFERENCE = 2,
  D3D_DRIVER_TYPE_NULL = 3,
  D3D_DRIVER_TYPE_SOFTWARE = 4,
  D3D_DRIVER_TYPE_WARP = 5,
};

enum D3D_FEATURE_LEVEL : uint32_t {
  D3D_FEATURE_LEVEL_9_1 = 0x9100,
  D3D_FEATURE_LEVEL_9_2 = 0x9200,
  D3D_FEATURE_LEVEL_9_3 = 0x9300,
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

constexpr UINT D3D11_SDK_VERSION = 7;

enum D3D11_USAGE : uint32_t {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

enum D3D11_BIND_FLAG : uint32_t {
  D3D11_BIND_VERTEX_BUFFER = 0x1,
  D3D11_BIND_INDEX_BUFFER = 0x2,
  D3D11_BIND_CONSTANT_BUFFER = 0x4,
  D3D11_BIND_SHADER_RESOURCE = 0x8,
  D3D11_BIND_RENDER_TARGET = 0x20,
};

enum D3D11_CPU_ACCESS_FLAG : uint32_t {
  D3D11_CPU_ACCESS_WRITE = 0x10000,
  D3D11_CPU_ACCESS_READ = 0x20000,
};

enum D3D11_RESOURCE_MISC_FLAG : uint32_t {
  D3D11_RESOURCE_MISC_SHARED = 0x2,
};

enum D3D11_MAP : uint32_t {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};

enum D3D11_RESOURCE_DIMENSION : uint32_t {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_BUFFER = 1,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
};

enum D3D11_SRV_DIMENSION : uint32_t {
  D3D11_SRV_DIMENSION_UNKNOWN = 0,
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
};

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

struct D3D11_BUFFER_DESC {
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  UINT StructureByteStride;
};

struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
};

struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  D3D11_TEX2D_SRV Texture2D;
};

struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};

// A region of a resource: texels [left, right) x [top, bottom) (bytes for a buffer), front 0 and back 1.
struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};

// Bytes per texel of a format this layer knows, 0 for any other.
QUOR_D3D11_API UINT D3D11FormatBytes(DXGI_FORMAT format);

// ---------------------------------------------------------------------------------------------------
// Interfaces

class ID3D11Device;

// The reference-counting base of every object of the layer.
class QUOR_D3D11_API ID3DUnknown {
public:
  // E_NOINTERFACE (and null in *object) for an interface the object does not have; E_POINTER for null.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  // The count after the release; the object is destroyed when it reaches 0.
  virtual ULONG Release() = 0;

protected:
  ~ID3DUnknown() = default;
};

class QUOR_D3D11_API ID3D11DeviceChild : public ID3DUnknown {
public:
  // The device that made the object, with one more reference.
  virtual void GetDevice(ID3D11Device** device) = 0;

protected:
  ~ID3D11DeviceChild() = default;
};

class QUOR_D3D11_API ID3D11Resource : public ID3D11DeviceChild {
public:
  virtual void GetType(D3D11_RESOURCE_DIMENSION* dimension) = 0;

protected:
  ~ID3D11Resource() = default;
};

class QUOR_D3D11_API ID3D11Texture2D : public ID3D11Resource {
public:
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;

protected:
  ~ID3D11Texture2D() = default;
};

class QUOR_D3D11_API ID3D11Buffer : public ID3D11Resource {
public:
  virtual void GetDesc(D3D11_BUFFER_DESC* desc) = 0;

protected:
  ~ID3D11Buffer() = default;
};

class QUOR_D3D11_API ID3D11View : public ID3D11DeviceChild {
public:
  // The viewed resource, with one more reference.
  virtual void GetResource(ID3D11Resource** resource) = 0;

protected:
  ~ID3D11View() = default;
};

class QUOR_D3D11_API ID3D11ShaderResourceView : public ID3D11View {
public:
  virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) = 0;

protected:
  ~ID3D11ShaderResourceView() = default;
};

// The DXGI side of a texture (QueryInterface with IID_IDXGIResource).
class QUOR_D3D11_API IDXGIResource : public ID3DUnknown {
public:
  // The handle other devices open the texture with; E_INVALIDARG for a texture created without
  // D3D11_RESOURCE_MISC_SHARED.
  virtual HRESULT GetSharedHandle(HANDLE* handle) = 0;

protected:
  ~IDXGIResource() = default;
};

class QUOR_D3D11_API ID3D11DeviceContext : public ID3D11DeviceChild {
public:
  // Writes src into subresource 0 of a default-usage resource of this device: the box (texels; bytes for
  // a buffer) or, without one, the whole resource, reading rows rowPitch bytes apart. Anything else is
  // ignored.
  virtual void UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* src,
                                 UINT rowPitch, UINT depthPitch) = 0;
  // Maps subresource 0: reading needs CPU read access (staging usage), writing CPU write access (staging,
  // or dynamic with D3D11_MAP_WRITE_DISCARD / NO_OVERWRITE). A mapped resource cannot be mapped again
  // before Unmap.
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  // Copies a whole resource into another of this device of the same kind, size and format family (a
  // texture opened from a shared handle counts as one of the opening device). Anything else is ignored.
  virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
  // Unbinds everything; nothing is bound in this layer, so it only checks the context is alive.
  virtual void ClearState() = 0;
  // Work is never queued in this layer: nothing to submit.
  virtual void Flush() = 0;

protected:
  ~ID3D11DeviceContext() = default;
};

class QUOR_D3D11_API ID3D11Device : public ID3DUnknown {
public:
  // With a null out pointer the description is only checked (S_FALSE when it is valid).
  virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                               ID3D11Buffer** buffer) = 0;
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                                  ID3D11Texture2D** texture) = 0;
  // A view of a texture bound as shader resource; a null desc views the whole texture in its own format.
  virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource,
                                           const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                           ID3D11ShaderResourceView** view) = 0;
  // A texture of this device over the memory of the shared texture the handle names.
  virtual HRESULT OpenSharedResource(HANDLE handle, REFIID iid, void** resource) = 0;
  // The immediate context, with one more reference (shared with the device's count).
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;

protected:
  ~ID3D11Device() = default;
};

class IDXGIAdapter;

// Creates a device on the default adapter (adapter must be null: this layer has no other) for the first
// of the feature levels (null: 11_0 down to 9_1) that it supports (up to 11_0). Hardware, WARP and
// reference drivers are available unless quord3d11::SetDriverAvailable said otherwise; an unavailable one
// answers DXGI_ERROR_UNSUPPORTED. Null device and context pointers only check the arguments (S_FALSE).
QUOR_D3D11_API HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software,
                                         UINT flags, const D3D_FEATURE_LEVEL* featureLevels,
                                         UINT featureLevelCount, UINT sdkVersion, ID3D11Device** device,
                                         D3D_FEATURE_LEVEL* featureLevel,
                                         ID3D11DeviceContext** immediateContext);
