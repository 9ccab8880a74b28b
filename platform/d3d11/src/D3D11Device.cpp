// Devices, contexts, textures, buffers and views of the Direct3D 11 layer, in CPU memory.
//
// A resource's memory is a Surface, shared by every texture object opened over it through a shared
// handle. One process-wide registry knows every live object by its interface pointer (so that pointers
// handed over as void* or by a host can be checked before use), the shared handles and the driver types
// that are available. The registry is never destroyed: objects may still be released while the process
// ends.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "QuorD3D11.h"
#include "d3d11.h"

using quord3d11::ObjectKind;

namespace {

// Together with the 16 bytes of the widest known texel this bounds a row to 16384 * 16 = 262144
// bytes, so row sizes and pitches computed in UINT cannot overflow.
constexpr UINT kMaxTextureSize = 16384;
constexpr UINT kMaxBufferBytes = 128u << 20;
constexpr UINT kRowAlignment = 256;
// Map accepts this flag and then ignores it: work runs on the calling thread, so there is never
// anything to wait for.
constexpr UINT kMapFlagDoNotWait = 0x100000;
constexpr UINT kKnownBindFlags = D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_INDEX_BUFFER |
                                 D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_SHADER_RESOURCE |
                                 D3D11_BIND_RENDER_TARGET;
constexpr UINT kKnownCpuFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;

// Comparing raw bytes works because GUID has no padding: 4 + 2 + 2 + 8 = 16 bytes.
bool sameIid(const IID& a, const IID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Formats that may be copied into one another (the same texel layout).
int formatFamily(DXGI_FORMAT format)
{
  // The numbers are arbitrary labels, except that 0 means unknown. D3D11FormatBytes maps them to
  // texel sizes, so a new family needs a case there too. CreateTexture2D refuses family 0, which
  // keeps two unknown formats from ever being compared as equal for textures.
  switch (format) {
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
      return 1;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      return 2;
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      return 3;
    case DXGI_FORMAT_R32_FLOAT:
      return 4;
    case DXGI_FORMAT_R8_UNORM:
      return 5;
    default:
      return 0;
  }
}

struct Surface;

// Process-wide bookkeeping, guarded by its one mutex. That mutex is not recursive, so code holding
// it must not call registerObject, unregisterObject or kindOf, nor let the last reference to a
// shared Surface go, since the Surface destructor locks it as well.
struct Registry {
  std::mutex mutex;
  // Keyed by the address of the primary interface. An ID3D11Resource* of a texture or buffer has
  // that same address and is found too; the IDXGIResource* of a texture is a different address and
  // is not.
  std::unordered_map<const void*, ObjectKind> live;
  // Weak references, so that a handle alone does not keep memory alive. The entry is erased by the
  // destructor of the Surface it names.
  std::unordered_map<uintptr_t, std::weak_ptr<Surface>> shared;
  // Starts above 0 because a sharedHandle of 0 marks a surface that is not shared. Handles count
  // up (0x5100, 0x5101, ...) and are not reused after their surface is gone.
  uintptr_t nextHandle = 0x5100;
  // Indexed directly by the enum value: 1 hardware, 2 reference and 5 WARP start available.
  // Callers must check the range before indexing.
  bool drivers[6] = {false, true, true, false, false, true};  // by D3D_DRIVER_TYPE
};

Registry& registry()
{
  // Initialisation of a function-local static is thread-safe, so the first calls may come from
  // several threads at once.
  static Registry* r = new Registry();
  return *r;
}

// May throw when the map cannot grow. The creating functions catch that and release the new
// object, whose unregistering then finds no entry and does nothing.
void registerObject(const void* object, ObjectKind kind)
{
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live[object] = kind;
}

void unregisterObject(const void* object) noexcept
{
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.erase(object);
}

// Looks the address up without dereferencing it, so an arbitrary pointer can be asked about. The
// answer holds for the moment of the call; the caller must own a reference for the object to stay
// alive afterwards.
ObjectKind kindOf(const void* object)
{
  if (!object) return ObjectKind::None;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.live.find(object);
  return it == r.live.end() ? ObjectKind::None : it->second;
}

// The memory of one resource: rows of rowBytes, rowPitch apart.
struct Surface {
  // Textures and buffers share this layout: a buffer is one row of single-byte elements with
  // height 1, which lets updates and copies treat both alike.
  D3D11_RESOURCE_DIMENSION dimension = D3D11_RESOURCE_DIMENSION_UNKNOWN;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  UINT width = 0;  // texels, or bytes for a buffer
  UINT height = 0;
  UINT rowBytes = 0;
  UINT rowPitch = 0;
  size_t size = 0;
  std::unique_ptr<uint8_t[]> bytes;
  std::mutex mutex;  // guards the bytes during updates and copies
  // Set by Map and cleared by Unmap. It belongs to the memory and not to the texture object, so
  // while one texture over a shared surface is mapped, another over the same surface cannot be.
  std::atomic<bool> mapped{false};
  std::atomic<bool> mappedForWriting{false};
  // 0 unless the texture was created shared. It is set once, before the texture is handed out, and
  // read without a lock afterwards.
  uintptr_t sharedHandle = 0;
  // Stamp of the memory's content: a new value from one process-wide counter at creation and at every
  // write, so that equal stamps mean the same bytes even across a released and a re-created surface.
  std::atomic<uint64_t> content{NextContentStamp()};

  static uint64_t NextContentStamp()
  {
    static std::atomic<uint64_t> counter{0};
    // The pre-increment makes 1 the first stamp, which leaves 0 free for ContentStamp to mean "not
    // a live texture or buffer".
    return ++counter;
  }
  void Written() { content.store(NextContentStamp()); }

  // Runs when the last texture over the memory is gone. An unshared surface returns before
  // touching the registry. Until the erase happens, a lookup of the handle finds an expired weak
  // reference, which OpenSharedResource treats like an unknown handle.
  ~Surface()
  {
    if (!sharedHandle) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.shared.erase(sharedHandle);
  }
};

std::shared_ptr<Surface> makeSurface(D3D11_RESOURCE_DIMENSION dimension, DXGI_FORMAT format, UINT width,
                                     UINT height, UINT elementBytes, bool align)
{
  // make_shared may throw while the byte array below reports failure as null, so callers have to
  // handle both; they turn either into E_OUTOFMEMORY.
  auto surface = std::make_shared<Surface>();
  surface->dimension = dimension;
  surface->format = format;
  surface->width = width;
  surface->height = height;
  // Rounds up to the next multiple of 256 when aligning: 100 texels of 4 bytes give 400 row bytes
  // and (400 + 255) / 256 * 256 = 512 bytes of pitch. A buffer is not aligned, so its pitch equals
  // its width.
  surface->rowBytes = width * elementBytes;
  surface->rowPitch =
      align ? (surface->rowBytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment : surface->rowBytes;
  // Widened before multiplying: the largest texture has 262144 * 16384 = 2^32 bytes, one more than
  // a UINT can hold.
  surface->size = size_t(surface->rowPitch) * height;
  // The trailing parentheses zero the memory, so a resource created without initial data reads as
  // zeros, row padding included.
  surface->bytes.reset(new (std::nothrow) uint8_t[surface->size]());
  if (!surface->bytes) return nullptr;
  return surface;
}

// Copies rows of src (srcPitch apart) into the surface region at (x bytes, y).
void writeRows(Surface& s, UINT xBytes, UINT y, UINT rowBytes, UINT rows, const uint8_t* src, UINT srcPitch)
{
  // Checks nothing: the caller has to make sure that the region lies within the surface and that
  // src covers it. Offsets are computed in size_t because they can exceed 32 bits. With a single
  // row srcPitch is multiplied by 0 and so does not matter.
  for (UINT r = 0; r < rows; ++r) {
    std::memcpy(s.bytes.get() + size_t(y + r) * s.rowPitch + xBytes, src + size_t(r) * srcPitch, rowBytes);
  }
}

// The reference count every object of the layer shares: an object starts with one reference; the last
// Release takes it out of the registry of live objects (forgetRegistration), deletes it and then lets go
// of the objects it held on to (hold), the last held first.
template <class Primary, class... More>
class ComObject : public Primary, public More... {
public:
  // Overrides AddRef of all the interfaces the object has, so a texture counts the same whether it
  // is held as ID3D11Texture2D or as IDXGIResource.
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override
  {
    // The decision rests on the value of this one atomic decrement, so exactly one of several
    // concurrent releases sees 0. Reading m_refs again instead could let two threads delete the
    // object, or touch it after it is gone.
    const ULONG left = --m_refs;
    if (left == 0) {
      // Copied to locals because the members are gone after `delete this`.
      ID3DUnknown* held[2] = {m_held[0], m_held[1]};
      // Must come before the delete. Once the memory is free, a new object may be created and
      // registered at the same address, and a late unregistering would remove that one. It is also
      // called here and not in the destructor, where a virtual call would no longer reach the
      // override of the derived class.
      forgetRegistration();
      delete this;
      // Released after the delete, so the device still exists while the destructor of its child
      // runs. Going backwards, a view lets go of its texture first and of its device second.
      for (int k = 1; k >= 0; --k)
        if (held[k]) held[k]->Release();
    }
    return left;
  }

protected:
  ComObject() = default;
  virtual ~ComObject() = default;

  // A reference to `object` for as long as this object lives (at most two).
  void hold(ID3DUnknown& object)
  {
    object.AddRef();
    // Fills slot 0 first, then slot 1.
    m_held[m_held[0] ? 1 : 0] = &object;
  }
  virtual void forgetRegistration() { unregisterObject(static_cast<Primary*>(this)); }

private:
  // Starts at 1: that reference belongs to the creator, which hands it to the caller or drops it
  // on failure.
  std::atomic<ULONG> m_refs{1};
  ID3DUnknown* m_held[2] = {};
};

class Device;

// Resources and views know their device and, for resources, their memory.
struct ResourceInfo {
  Device* device = nullptr;
  Surface* surface = nullptr;
  D3D11_USAGE usage = D3D11_USAGE_DEFAULT;
  UINT cpuAccess = 0;
  UINT bindFlags = 0;
};

bool resolveResource(ID3D11Resource* resource, ResourceInfo& info);

// The immediate context is a member of its Device and has no count of its own: references go to
// the device, so holding the context keeps the device alive. Its calls first resolve the resource
// through the registry and then work on the Surface directly.
class Context final : public ID3D11DeviceContext {
public:
  explicit Context(Device& device) : m_device(device) {}

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  void GetDevice(ID3D11Device** device) override;

  void UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* src,
                         UINT rowPitch, UINT depthPitch) override;
  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void Unmap(ID3D11Resource* resource, UINT subresource) override;
  void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override;
  void ClearState() override {}
  void Flush() override {}

private:
  // The resource's memory when it is a live resource of this context's device.
  bool own(ID3D11Resource* resource, ResourceInfo& info);

  Device& m_device;
};

class Device final : public ComObject<ID3D11Device> {
public:
  // The context receives a reference to a device still under construction, which is fine because
  // its constructor merely stores it.
  explicit Device(D3D_FEATURE_LEVEL level) : m_level(level), m_context(*this) {}

  HRESULT QueryInterface(REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Device and context answer for each other, as Context::QueryInterface forwards here. Either
    // pointer carries a reference on the one shared count, so a single AddRef below serves both
    // cases.
    if (sameIid(iid, IID_ID3D11Device)) {
      *object = static_cast<ID3D11Device*>(this);
    } else if (sameIid(iid, IID_ID3D11DeviceContext)) {
      *object = static_cast<ID3D11DeviceContext*>(&m_context);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                       ID3D11Buffer** buffer) override;
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                          ID3D11Texture2D** texture) override;
  HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                   ID3D11ShaderResourceView** view) override;
  HRESULT OpenSharedResource(HANDLE handle, REFIID iid, void** resource) override;
  void GetImmediateContext(ID3D11DeviceContext** context) override
  {
    if (!context) return;
    AddRef();
    *context = &m_context;
  }
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return m_level; }

  Context& context() { return m_context; }

private:
  ~Device() override = default;
  // The immediate context lives and dies with the device.
  void forgetRegistration() override
  {
    // A device has two registry entries, one for each interface pointer; both must go, or the
    // address of the dead context would still count as live.
    unregisterObject(static_cast<ID3D11DeviceContext*>(&m_context));
    unregisterObject(static_cast<ID3D11Device*>(this));
  }

  D3D_FEATURE_LEVEL m_level;
  Context m_context;
};

// ---------------------------------------------------------------------------------------------------
// Resources and views

class Texture final : public ComObject<ID3D11Texture2D, IDXGIResource> {
public:
  Texture(Device& device, const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<Surface> surface)
      : m_device(device), m_desc(desc), m_surface(std::move(surface))
  {
    // This reference is what makes the plain Device& member valid for the life of the texture.
    hold(m_device);
  }

  HRESULT QueryInterface(REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Each branch casts before storing into void*: the two interfaces sit at different addresses
    // inside the object, and the caller will use the pointer as exactly the type asked for.
    if (sameIid(iid, IID_ID3D11Texture2D) || sameIid(iid, IID_ID3D11Resource)) {
      *object = static_cast<ID3D11Texture2D*>(this);
    } else if (sameIid(iid, IID_IDXGIResource)) {
      *object = static_cast<IDXGIResource*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  void GetDevice(ID3D11Device** device) override
  {
    if (!device) return;
    m_device.AddRef();
    *device = &m_device;
  }
  void GetType(D3D11_RESOURCE_DIMENSION* dimension) override
  {
    if (dimension) *dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
  }
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override
  {
    if (desc) *desc = m_desc;
  }
  HRESULT GetSharedHandle(HANDLE* handle) override
  {
    if (!handle) return E_POINTER;
    if (!m_surface->sharedHandle) return E_INVALIDARG;
    *handle = reinterpret_cast<HANDLE>(m_surface->sharedHandle);
    return S_OK;
  }

  ResourceInfo info()
  {
    return ResourceInfo{&m_device, m_surface.get(), m_desc.Usage, m_desc.CPUAccessFlags, m_desc.BindFlags};
  }
  const D3D11_TEXTURE2D_DESC& desc() const { return m_desc; }
  const std::shared_ptr<Surface>& surface() const { return m_surface; }

private:
  ~Texture() override = default;

  Device& m_device;
  D3D11_TEXTURE2D_DESC m_desc;
  std::shared_ptr<Surface> m_surface;
};

class Buffer final : public ComObject<ID3D11Buffer> {
public:
  Buffer(Device& device, const D3D11_BUFFER_DESC& desc, std::shared_ptr<Surface> surface)
      : m_device(device), m_desc(desc), m_surface(std::move(surface))
  {
    hold(m_device);
  }

  HRESULT QueryInterface(REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!sameIid(iid, IID_ID3D11Buffer) && !sameIid(iid, IID_ID3D11Resource)) return E_NOINTERFACE;
    *object = static_cast<ID3D11Buffer*>(this);
    AddRef();
    return S_OK;
  }
  void GetDevice(ID3D11Device** device) override
  {
    if (!device) return;
    m_device.AddRef();
    *device = &m_device;
  }
  void GetType(D3D11_RESOURCE_DIMENSION* dimension) override
  {
    if (dimension) *dimension = D3D11_RESOURCE_DIMENSION_BUFFER;
  }
  void GetDesc(D3D11_BUFFER_DESC* desc) override
  {
    if (desc) *desc = m_desc;
  }

  ResourceInfo info()
  {
    return ResourceInfo{&m_device, m_surface.get(), m_desc.Usage, m_desc.CPUAccessFlags, m_desc.BindFlags};
  }

private:
  ~Buffer() override = default;

  Device& m_device;
  D3D11_BUFFER_DESC m_desc;
  std::shared_ptr<Surface> m_surface;
};

class ShaderResourceView final : public ComObject<ID3D11ShaderResourceView> {
public:
  ShaderResourceView(Device& device, Texture& texture, const D3D11_SHADER_RESOURCE_VIEW_DESC& desc)
      : m_device(device), m_texture(texture), m_desc(desc)
  {
    hold(m_device);
    // The cast picks one of the two paths to ID3DUnknown, as Texture inherits it through both of
    // its interfaces and the plain conversion would be ambiguous. Holding the texture also keeps
    // its memory alive for as long as the view exists.
    hold(static_cast<ID3D11Texture2D&>(m_texture));
  }

  HRESULT QueryInterface(REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!sameIid(iid, IID_ID3D11ShaderResourceView)) return E_NOINTERFACE;
    *object = static_cast<ID3D11ShaderResourceView*>(this);
    AddRef();
    return S_OK;
  }
  void GetDevice(ID3D11Device** device) override
  {
    if (!device) return;
    m_device.AddRef();
    *device = &m_device;
  }
  void GetResource(ID3D11Resource** resource) override
  {
    if (!resource) return;
    m_texture.AddRef();
    *resource = static_cast<ID3D11Texture2D*>(&m_texture);
  }
  void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) override
  {
    if (desc) *desc = m_desc;
  }

private:
  ~ShaderResourceView() override = default;

  Device& m_device;
  Texture& m_texture;
  D3D11_SHADER_RESOURCE_VIEW_DESC m_desc;
};

bool resolveResource(ID3D11Resource* resource, ResourceInfo& info)
{
  // The registry lookup comes before the casts, because casting and calling into an address that
  // is not a live object would be undefined. On false, info is left as it was.
  switch (kindOf(resource)) {
    case ObjectKind::Texture2D:
      info = static_cast<Texture*>(static_cast<ID3D11Texture2D*>(resource))->info();
      return true;
    case ObjectKind::Buffer:
      info = static_cast<Buffer*>(static_cast<ID3D11Buffer*>(resource))->info();
      return true;
    default:
      return false;
  }
}

Texture* asTexture(ID3D11Resource* resource)
{
  if (kindOf(resource) != ObjectKind::Texture2D) return nullptr;
  return static_cast<Texture*>(static_cast<ID3D11Texture2D*>(resource));
}

bool validUsage(D3D11_USAGE usage, UINT bindFlags, UINT cpuAccess, bool hasInitialData)
{
  // Unknown flag bits are refused before the usage rules. For example, dynamic usage needs CPU
  // write access and nothing else, so read plus write fails; staging needs some CPU access and no
  // bind flags; immutable needs its data at creation, as no context call may write it later.
  if ((bindFlags & ~kKnownBindFlags) != 0 || (cpuAccess & ~kKnownCpuFlags) != 0) return false;
  switch (usage) {
    case D3D11_USAGE_DEFAULT:
      return cpuAccess == 0;
    case D3D11_USAGE_IMMUTABLE:
      return cpuAccess == 0 && hasInitialData;
    case D3D11_USAGE_DYNAMIC:
      return cpuAccess == D3D11_CPU_ACCESS_WRITE;
    case D3D11_USAGE_STAGING:
      return bindFlags == 0 && cpuAccess != 0;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------------
// Device

HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                                ID3D11Texture2D** texture)
{
  // Cleared first, so that the caller holds null after any failure.
  if (texture) *texture = nullptr;
  if (!desc) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& d = *desc;
  const UINT texelBytes = D3D11FormatBytes(d.Format);
  if (d.Width < 1 || d.Width > kMaxTextureSize || d.Height < 1 || d.Height > kMaxTextureSize ||
      d.MipLevels != 1 || d.ArraySize != 1 || d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0 ||
      texelBytes == 0 || (d.MiscFlags & ~UINT(D3D11_RESOURCE_MISC_SHARED)) != 0)
    return E_INVALIDARG;
  if (!validUsage(d.Usage, d.BindFlags, d.CPUAccessFlags, initialData && initialData->pSysMem))
    return E_INVALIDARG;
  // Initial data needs a full row of pitch even when the texture has one row, which is stricter
  // than UpdateSubresource.
  if (initialData && (!initialData->pSysMem || initialData->SysMemPitch < d.Width * texelBytes))
    return E_INVALIDARG;
  // Reached when all arguments are valid but no texture was asked for; nothing has been allocated
  // yet.
  if (!texture) return S_FALSE;

  try {
    std::shared_ptr<Surface> surface =
        makeSurface(D3D11_RESOURCE_DIMENSION_TEXTURE2D, d.Format, d.Width, d.Height, texelBytes, true);
    if (!surface) return E_OUTOFMEMORY;
    // No new stamp is needed: the surface got one at its creation and nobody else can see it yet.
    if (initialData) {
      writeRows(*surface, 0, 0, surface->rowBytes, d.Height,
                static_cast<const uint8_t*>(initialData->pSysMem), initialData->SysMemPitch);
    }
    if (d.MiscFlags & D3D11_RESOURCE_MISC_SHARED) {
      Registry& r = registry();
      // The lock ends with this block, before registerObject takes the same mutex. If the
      // insertion throws, the lock is also released before `surface` is destroyed, whose
      // destructor then locks the registry to erase the handle.
      std::lock_guard<std::mutex> lock(r.mutex);
      surface->sharedHandle = r.nextHandle++;
      r.shared[surface->sharedHandle] = surface;
    }
    auto* made = new Texture(*this, d, std::move(surface));
    try {
      registerObject(static_cast<ID3D11Texture2D*>(made), ObjectKind::Texture2D);
    } catch (...) {
      // Drops the creator's reference, which destroys the texture and with it its hold on the
      // device and on the surface.
      made->Release();
      return E_OUTOFMEMORY;
    }
    *texture = made;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Device::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                             ID3D11Buffer** buffer)
{
  if (buffer) *buffer = nullptr;
  if (!desc) return E_INVALIDARG;
  const D3D11_BUFFER_DESC& d = *desc;
  // Buffers cannot be shared: any misc flag is refused. The size limit is 128u << 20 = 134217728
  // bytes.
  if (d.ByteWidth < 1 || d.ByteWidth > kMaxBufferBytes || d.MiscFlags != 0) return E_INVALIDARG;
  if (!validUsage(d.Usage, d.BindFlags, d.CPUAccessFlags, initialData && initialData->pSysMem))
    return E_INVALIDARG;
  if (initialData && !initialData->pSysMem) return E_INVALIDARG;
  if (!buffer) return S_FALSE;

  try {
    std::shared_ptr<Surface> surface =
        makeSurface(D3D11_RESOURCE_DIMENSION_BUFFER, DXGI_FORMAT_UNKNOWN, d.ByteWidth, 1, 1, false);
    if (!surface) return E_OUTOFMEMORY;
    // A buffer is one contiguous row, so the pitches in initialData are not looked at.
    if (initialData) std::memcpy(surface->bytes.get(), initialData->pSysMem, d.ByteWidth);
    auto* made = new Buffer(*this, d, std::move(surface));
    try {
      registerObject(static_cast<ID3D11Buffer*>(made), ObjectKind::Buffer);
    } catch (...) {
      made->Release();
      return E_OUTOFMEMORY;
    }
    *buffer = made;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Device::CreateShaderResourceView(ID3D11Resource* resource,
                                         const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                         ID3D11ShaderResourceView** view)
{
  if (view) *view = nullptr;
  Texture* texture = asTexture(resource);
  // The order matters: asTexture gives null for null, for a buffer and for a dead pointer, and the
  // other tests dereference its result. A texture of another device is refused even when it shares
  // memory with one of this device.
  if (!texture || texture->info().device != this || !(texture->desc().BindFlags & D3D11_BIND_SHADER_RESOURCE))
    return E_INVALIDARG;
  // The stored description is normalised: one mip from level 0, even when the caller passed
  // UINT(-1) for "all levels", and the texture's own format when the caller gave
  // DXGI_FORMAT_UNKNOWN.
  D3D11_SHADER_RESOURCE_VIEW_DESC d{texture->desc().Format, D3D11_SRV_DIMENSION_TEXTURE2D, {0, 1}};
  if (desc) {
    if (desc->ViewDimension != D3D11_SRV_DIMENSION_TEXTURE2D || desc->Texture2D.MostDetailedMip != 0 ||
        (desc->Texture2D.MipLevels != 1 && desc->Texture2D.MipLevels != UINT(-1)))
      return E_INVALIDARG;
    if (desc->Format != DXGI_FORMAT_UNKNOWN) {
      // A view may reinterpret texels within a family, such as a typeless texture as UNORM_SRGB,
      // but not RGBA as BGRA.
      if (formatFamily(desc->Format) != formatFamily(texture->desc().Format)) return E_INVALIDARG;
      d.Format = desc->Format;
    }
  }
  if (!view) return S_FALSE;
  try {
    auto* made = new ShaderResourceView(*this, *texture, d);
    try {
      registerObject(static_cast<ID3D11ShaderResourceView*>(made), ObjectKind::ShaderResourceView);
    } catch (...) {
      made->Release();
      return E_OUTOFMEMORY;
    }
    *view = made;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Device::OpenSharedResource(HANDLE handle, REFIID iid, void** resource)
{
  if (!resource) return E_POINTER;
  *resource = nullptr;
  // Declared outside the locked block: should this turn out to be the last reference, the surface
  // must be destroyed after the registry mutex is released.
  std::shared_ptr<Surface> surface;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.shared.find(reinterpret_cast<uintptr_t>(handle));
    // lock() yields null for a surface whose last owner has just gone, and otherwise keeps the
    // memory alive until the new texture owns it.
    if (it != r.shared.end()) surface = it->second.lock();
  }
  if (!surface) return E_INVALIDARG;
  try {
    // The opened texture describes the same memory; its description is the shared texture's.
    D3D11_TEXTURE2D_DESC desc{surface->width,
                              surface->height,
                              1,
                              1,
                              surface->format,
                              {1, 0},
                              D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET,
                              0,
                              D3D11_RESOURCE_MISC_SHARED};
    // Size and format come from the surface; usage and bind flags are the fixed values above, so
    // the opened texture can be updated, copied into and viewed.
    auto* made = new Texture(*this, desc, std::move(surface));
    try {
      registerObject(static_cast<ID3D11Texture2D*>(made), ObjectKind::Texture2D);
    } catch (...) {
      made->Release();
      return E_OUTOFMEMORY;
    }
    // QueryInterface adds the caller's reference and the Release drops the creator's, leaving a
    // count of 1. For an unsupported iid nothing was added, so the Release destroys the texture
    // and E_NOINTERFACE is returned.
    const HRESULT result = made->QueryInterface(iid, resource);
    made->Release();
    return result;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// ---------------------------------------------------------------------------------------------------
// Context

HRESULT Context::QueryInterface(REFIID iid, void** object) { return m_device.QueryInterface(iid, object); }

ULONG Context::AddRef() { return m_device.AddRef(); }

ULONG Context::Release() { return m_device.Release(); }

void Context::GetDevice(ID3D11Device** device)
{
  if (!device) return;
  m_device.AddRef();
  *device = &m_device;
}

bool Context::own(ID3D11Resource* resource, ResourceInfo& info)
{
  // info.device is meaningful only after resolveResource succeeded, hence the order. Comparing
  // devices keeps one device's context from touching another device's objects.
  return resolveResource(resource, info) && info.device == &m_device;
}

void Context::UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* src,
                                UINT rowPitch, UINT)
{
  ResourceInfo info;
  if (!src || subresource != 0 || !own(dst, info) || info.usage != D3D11_USAGE_DEFAULT) return;
  Surface& s = *info.surface;
  // Recovers the element size without asking for the format: 400 row bytes / 100 texels = 4, and 1
  // for a buffer.
  const UINT elementBytes = s.width ? s.rowBytes / s.width : 0;
  UINT left = 0, top = 0, right = s.width, bottom = s.height;
  if (box) {
    // Empty and inverted boxes are refused together with those that reach outside, so the
    // subtractions below cannot wrap and at least one element is written.
    if (box->left >= box->right || box->right > s.width || box->top >= box->bottom ||
        box->bottom > s.height || box->front != 0 || box->back != 1)
      return;
    left = box->left;
    top = box->top;
    right = box->right;
    bottom = box->bottom;
  }
  // src points at the first element of the box, not of the resource. A box of texels [10, 20) x
  // [2, 5) at 4 bytes each writes 3 rows of 40 bytes, starting 40 bytes into row 2.
  const UINT rowBytes = (right - left) * elementBytes;
  const UINT rows = bottom - top;
  // For a single row the pitch is unused, so a caller updating a buffer may pass 0.
  if (rows > 1 && rowPitch < rowBytes) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  writeRows(s, left * elementBytes, top, rowBytes, rows, static_cast<const uint8_t*>(src), rowPitch);
  s.Written();
}

HRESULT Context::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                     D3D11_MAPPED_SUBRESOURCE* mapped)
{
  // Cleared before any check, so a failed map leaves a null pointer behind and not a stale one.
  if (mapped) *mapped = D3D11_MAPPED_SUBRESOURCE{nullptr, 0, 0};
  ResourceInfo info;
  if (!mapped || subresource != 0 || (flags & ~kMapFlagDoNotWait) != 0 || !own(resource, info))
    return E_INVALIDARG;
  const bool read = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
  const bool write = type == D3D11_MAP_WRITE || type == D3D11_MAP_READ_WRITE;
  const bool discard = type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE;
  // Stays false for a type outside the enum, which is thereby refused. Default and immutable
  // resources match neither branch and cannot be mapped at all.
  bool allowed = false;
  if (read || write) {
    allowed = info.usage == D3D11_USAGE_STAGING && (!read || (info.cpuAccess & D3D11_CPU_ACCESS_READ)) &&
              (!write || (info.cpuAccess & D3D11_CPU_ACCESS_WRITE));
  } else if (discard) {
    allowed = info.usage == D3D11_USAGE_DYNAMIC && (info.cpuAccess & D3D11_CPU_ACCESS_WRITE);
  }
  if (!allowed) return E_INVALIDARG;
  Surface& s = *info.surface;
  // Test and set in one atomic step, so of two threads mapping at once one succeeds. It comes
  // after all other checks, because a refusal past this point would leave the surface marked as
  // mapped.
  if (s.mapped.exchange(true)) return E_INVALIDARG;
  // The caller may write until Unmap, which stamps the content again.
  s.mappedForWriting.store(type != D3D11_MAP_READ);
  // Stamped already here because the caller may write at any moment from now on. A discarding map
  // hands out the same memory as the others, with its previous bytes still in it.
  if (type != D3D11_MAP_READ) s.Written();
  *mapped = D3D11_MAPPED_SUBRESOURCE{s.bytes.get(), s.rowPitch, UINT(s.size)};
  return S_OK;
}

void Context::Unmap(ID3D11Resource* resource, UINT subresource)
{
  ResourceInfo info;
  if (subresource != 0 || !own(resource, info)) return;
  // The write mark is taken back before the surface is opened to the next Map. In the opposite
  // order another thread could map in between and have its own mark cleared here. Unmapping
  // something that is not mapped changes neither bytes nor stamp.
  if (info.surface->mappedForWriting.exchange(false)) info.surface->Written();
  info.surface->mapped.store(false);
}

void Context::CopyResource(ID3D11Resource* dst, ID3D11Resource* src)
{
  ResourceInfo to, from;
  if (!own(dst, to) || !own(src, from) || to.usage == D3D11_USAGE_IMMUTABLE) return;
  Surface& a = *to.surface;
  Surface& b = *from.surface;
  // The identity test is needed for more than speed: two textures can share one surface, and
  // locking its mutex twice below would be undefined.
  if (&a == &b || a.dimension != b.dimension || a.width != b.width || a.height != b.height ||
      a.rowBytes != b.rowBytes)
    return;
  if (a.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D && formatFamily(a.format) != formatFamily(b.format))
    return;
  // Takes both mutexes with deadlock avoidance, so copies from A to B and from B to A may run at
  // the same time on two threads.
  std::scoped_lock lock(a.mutex, b.mutex);
  // Copies row by row and leaves out the alignment padding at the end of the rows.
  for (UINT r = 0; r < a.height; ++r) {
    std::memcpy(a.bytes.get() + size_t(r) * a.rowPitch, b.bytes.get() + size_t(r) * b.rowPitch, a.rowBytes);
  }
  a.Written();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Exported functions

UINT D3D11FormatBytes(DXGI_FORMAT format)
{
  // The 0 for an unknown format is how CreateTexture2D recognises formats it must refuse.
  switch (formatFamily(format)) {
    case 1:
    case 2:
    case 4:
      return 4;
    case 3:
      return 16;
    case 5:
      return 1;
    default:
      return 0;
  }
}

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel,
                          ID3D11DeviceContext** immediateContext)
{
  if (device) *device = nullptr;
  if (immediateContext) *immediateContext = nullptr;
  if (adapter || sdkVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
  // A software module is required for the software driver type and forbidden for the others.
  if (driverType == D3D_DRIVER_TYPE_SOFTWARE) {
    if (!software) return E_INVALIDARG;
  } else if (software) {
    return E_INVALIDARG;
  }
  // Also keeps driverType within the six entries of the drivers table indexed below.
  if (driverType == D3D_DRIVER_TYPE_UNKNOWN || driverType > D3D_DRIVER_TYPE_WARP) return E_INVALIDARG;
  (void)flags;

  static const D3D_FEATURE_LEVEL kDefaultLevels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                     D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                                     D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};
  if (!featureLevels) {
    if (featureLevelCount != 0) return E_INVALIDARG;
    featureLevels = kDefaultLevels;
    featureLevelCount = sizeof kDefaultLevels / sizeof kDefaultLevels[0];
  }
  // Takes the first supported level in the caller's order, not the highest: {11_1, 10_0, 11_0}
  // gives 10_0. An empty list ends here with E_INVALIDARG.
  const D3D_FEATURE_LEVEL* chosen =
      std::find_if(featureLevels, featureLevels + featureLevelCount, [](D3D_FEATURE_LEVEL l) {
        return l == D3D_FEATURE_LEVEL_11_0 || l == D3D_FEATURE_LEVEL_10_1 || l == D3D_FEATURE_LEVEL_10_0 ||
               l == D3D_FEATURE_LEVEL_9_3 || l == D3D_FEATURE_LEVEL_9_2 || l == D3D_FEATURE_LEVEL_9_1;
      });
  if (chosen == featureLevels + featureLevelCount) return E_INVALIDARG;

  {
    // Scoped so that the mutex is free again when registerObject locks it. The null and software
    // driver types pass the argument checks but are never available, so they end here.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.drivers[driverType]) return DXGI_ERROR_UNSUPPORTED;
  }
  // Written before the device exists, so a call that only checks its arguments learns the level
  // too.
  if (featureLevel) *featureLevel = *chosen;
  if (!device && !immediateContext) return S_FALSE;

  Device* made = nullptr;
  try {
    made = new Device(*chosen);
    registerObject(static_cast<ID3D11Device*>(made), ObjectKind::Device);
    registerObject(static_cast<ID3D11DeviceContext*>(&made->context()), ObjectKind::DeviceContext);
  } catch (...) {
    // Release removes whichever of the two registrations were made and destroys the context along
    // with the device.
    if (made) made->Release();
    return E_OUTOFMEMORY;
  }
  // The new device starts with one reference, the creator's, and this adds one for the context. If
  // both pointers were asked for, the count ends at 2; if just the context was, the Release below
  // brings it to 1.
  if (immediateContext) made->GetImmediateContext(immediateContext);
  if (device) {
    *device = made;
  } else {
    made->Release();  // the context keeps the device
  }
  return S_OK;
}

namespace quord3d11 {

ObjectKind KindOf(const void* object)
{
  // Locking a mutex may throw; the exported function answers None then and lets no exception out.
  try {
    return kindOf(object);
  } catch (...) {
    return ObjectKind::None;
  }
}

uint64_t ContentStamp(const void* resource)
{
  try {
    const ObjectKind kind = kindOf(resource);
    if (kind != ObjectKind::Texture2D && kind != ObjectKind::Buffer) return 0;
    ResourceInfo info;
    // This cast from void* relies on the pointer being the registered interface address, which the
    // kind check above has established.
    if (!resolveResource(static_cast<ID3D11Resource*>(const_cast<void*>(resource)), info) || !info.surface)
      return 0;
    return info.surface->content.load();
  } catch (...) {
    return 0;
  }
}

size_t LiveObjectCount()
{
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Contexts have registry entries of their own but no separate lifetime, so counting them would
  // count each device twice.
  return size_t(std::count_if(r.live.begin(), r.live.end(),
                              [](const auto& entry) { return entry.second != ObjectKind::DeviceContext; }));
}

void SetDriverAvailable(D3D_DRIVER_TYPE driverType, bool available)
{
  // Other types are ignored, so the null and software drivers cannot be switched on, and the index
  // stays within the table.
  if (driverType != D3D_DRIVER_TYPE_HARDWARE && driverType != D3D_DRIVER_TYPE_WARP &&
      driverType != D3D_DRIVER_TYPE_REFERENCE)
    return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.drivers[driverType] = available;
}

}  // namespace quord3d11
