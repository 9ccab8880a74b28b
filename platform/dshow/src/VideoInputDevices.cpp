// The video-input devices of the virtual headset's recording behind the component object calls. Device
// state (the current value and flags of every property) lives in one process-wide registry per recording
// description, shared by every filter that an enumeration binds, under one lock.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "VirtualHeadsetRecording.h"
#include "dshow.h"

// Identifiers of this platform layer's own; they only need to be distinct.
const CLSID CLSID_SystemDeviceEnum = {0x51a0e001, 0x0001, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x01}};
const CLSID CLSID_VideoInputDeviceCategory = {0x51a0e001, 0x0002, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x02}};
const IID IID_IUnknown = {0x51a0e002, 0x0000, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x00}};
const IID IID_ICreateDevEnum = {0x51a0e002, 0x0001, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x01}};
const IID IID_IEnumMoniker = {0x51a0e002, 0x0002, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x02}};
const IID IID_IMoniker = {0x51a0e002, 0x0003, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x03}};
const IID IID_IPropertyBag = {0x51a0e002, 0x0004, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x04}};
const IID IID_IBaseFilter = {0x51a0e002, 0x0005, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x05}};
const IID IID_IAMVideoProcAmp = {0x51a0e002, 0x0006, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x06}};
const IID IID_IAMCameraControl = {0x51a0e002, 0x0007, 0x4d53, {0x91, 0x0a, 0, 0, 0, 0, 0, 0x07}};

bool IsEqualGUID(const GUID& a, const GUID& b)
{
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

namespace {

// The first video processing amplifier property and the first camera control property in the
// recording's property order.
constexpr int kVideoProcAmpFirst = 0;
constexpr int kVideoProcAmpCount = 10;
// Index where the camera control block starts in DeviceState::properties: 0 to 9 hold the
// amplifier properties and 10 to 16 the camera control ones. Find() checks a property number only
// against its block's count, so the first index plus the count must stay within
// kQualityPropertyCount.
constexpr int kCameraControlFirst = 10;
constexpr int kCameraControlCount = 7;

// The range is copied from the description and stays fixed; value and flags are what Set changes
// and Get reports.
struct PropertyState {
  quorvr::QualityPropertyRange range;
  LONG value = 0;
  LONG flags = 0;
};

// One device as all its monikers, filters and property interfaces share it through shared_ptr. A
// value set through one filter is therefore read back through another one bound later.
struct DeviceState {
  std::u16string friendlyName;
  std::array<PropertyState, quorvr::kQualityPropertyCount> properties;
};

// The one mutex guards the map and also the property values inside every DeviceState, including
// states that an entry no longer lists.
struct Registry {
  std::mutex mutex;
  struct Entry {
    // The exact headset.json text the devices were built from. An edited file no longer matches
    // it, which makes CurrentDevices build fresh states.
    std::string descriptionText;
    std::vector<std::shared_ptr<DeviceState>> devices;
  };
  // Keyed by the folder string just as the environment variable spells it, so two spellings of one
  // path get separate device states.
  std::map<std::string, Entry> byFolder;
};

Registry& TheRegistry()
{
  static Registry registry;
  return registry;
}

// Decodes by the lead byte's high bits. The bytes E2 82 AC match the three-byte case and give
// 0x2000 | 0x80 | 0x2c = U+20AC. A byte that starts no sequence, or a sequence cut off by the end
// of the string, becomes U+FFFD and advances by one byte only, so decoding resumes at the next
// byte.
std::u16string Utf8ToUtf16(const std::string& s)
{
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xfffd;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
      len = 2;
    } else if ((c >> 4) == 0xe && i + 2 < s.size()) {
      cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
      len = 3;
    } else if ((c >> 3) == 0x1e && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3fu);
      len = 4;
    }
    i += len;
    // Code points above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper
    // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    if (cp >= 0x10000 && cp <= 0x10ffff) {
      cp -= 0x10000;
      out.push_back(char16_t(0xd800 + (cp >> 10)));
      out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
    } else {
      // A four-byte sequence can encode values beyond U+10FFFF, which UTF-16 cannot express; those
      // end up here as U+FFFD.
      out.push_back(char16_t(cp <= 0xffff ? cp : 0xfffd));
    }
  }
  return out;
}

// Appends one to four bytes, e.g. U+00E9 as C3 A9. It does not test for surrogates;
// WideCharToMultiByte joins or replaces them before calling.
void AppendUtf8(std::string& out, uint32_t cp)
{
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xc0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xe0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(char(0xf0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  }
}

bool ReadText(const std::string& path, std::string& out)
{
  // Binary mode keeps the bytes as they are on disk, since CurrentDevices compares the whole text
  // to detect a change.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The devices of the recording named by QUORKX_VR_RECORDING; false when there is no readable
// description (the category does not exist then).
bool CurrentDevices(std::vector<std::shared_ptr<DeviceState>>& devices)
{
  // Read again on each call, so a changed variable takes effect at the next enumeration, while
  // objects bound earlier keep their devices.
  const char* folder = std::getenv(quorvr::kRecordingVariable);
  if (!folder || !*folder) return false;
  std::string text;
  if (!ReadText(std::string(folder) + "/headset.json", text)) return false;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.byFolder.find(folder);
  // Same folder and unchanged text: hand out the existing states, so that values set earlier in
  // the process survive a new enumeration.
  if (it != r.byFolder.end() && it->second.descriptionText == text) {
    devices = it->second.devices;
    return true;
  }
  quorvr::HeadsetDescription description;
  std::string error;
  // Parsing happens under the lock, so two threads enumerating at once cannot build two sets of
  // states for one folder. A failure returns before the map is touched, leaving any earlier entry
  // for the folder in place.
  if (!quorvr::ReadHeadsetDescription(folder, description, error)) {
    std::fprintf(stderr, "virtual headset: no video input devices: %s\n", error.c_str());
    return false;
  }
  Registry::Entry entry;
  entry.descriptionText = std::move(text);
  for (const quorvr::VideoInputDevice& d : description.videoInputDevices) {
    auto state = std::make_shared<DeviceState>();
    state->friendlyName = Utf8ToUtf16(d.friendlyName);
    for (int p = 0; p < quorvr::kQualityPropertyCount; ++p) {
      state->properties[p].range = d.properties[p];
      state->properties[p].value = d.properties[p].defaultValue;
      state->properties[p].flags = d.properties[p].capsFlags;
    }
    entry.devices.push_back(std::move(state));
  }
  // Must come before the entry is moved into the map. When this replaces an older entry, filters
  // bound from that one keep their old states alive through shared_ptr, but new enumerations no
  // longer reach them.
  devices = entry.devices;
  r.byFolder[folder] = std::move(entry);
  return true;
}

// Set by CoInitialize and checked by CoCreateInstance. Nothing resets it, so it holds until the
// thread ends.
thread_local bool t_comInitialised = false;

// Reference counting shared by the objects below.
template <class Interface>
class RefCounted : public Interface {
public:
  ULONG AddRef() override { return ++m_count; }
  ULONG Release() override
  {
    // The result is kept in a local because m_count no longer exists after the delete.
    const ULONG left = --m_count;
    if (left == 0) delete this;
    return left;
  }

protected:
  // Virtual because Release deletes through this base, while the interfaces' own destructors are
  // not virtual.
  virtual ~RefCounted() = default;

private:
  // Starts at 1: whoever creates the object owns that reference and must either hand it out or
  // release it.
  std::atomic<ULONG> m_count{1};
};

// Stores the pointer without adding a reference. Callers cast to the requested interface first,
// because the receiver reads the void* back as exactly that type.
template <class T>
HRESULT HandOut(T* object, void** out)
{
  *out = object;
  return S_OK;
}

class Filter;

// The property interfaces are tear-offs of the filter: each holds the filter (and so the device) alive.
template <class Interface, int First, int Count>
class PropertyInterface final : public RefCounted<Interface> {
public:
  // Defined below Filter, as the body needs the complete class to call AddRef.
  PropertyInterface(Filter* filter, std::shared_ptr<DeviceState> device);
  HRESULT QueryInterface(REFIID iid, void** object) override;

  HRESULT GetRange(LONG property, LONG* minValue, LONG* maxValue, LONG* step, LONG* defaultValue,
                   LONG* capsFlags) override
  {
    // The outputs are written only once the property is found, so any error leaves them untouched.
    if (!minValue || !maxValue || !step || !defaultValue || !capsFlags) return E_POINTER;
    std::lock_guard<std::mutex> lock(TheRegistry().mutex);
    const PropertyState* p = Find(property);
    if (!p) return E_PROP_ID_UNSUPPORTED;
    *minValue = p->range.minValue;
    *maxValue = p->range.maxValue;
    *step = p->range.step;
    *defaultValue = p->range.defaultValue;
    *capsFlags = p->range.capsFlags;
    return S_OK;
  }
  HRESULT Set(LONG property, LONG value, LONG flags) override
  {
    std::lock_guard<std::mutex> lock(TheRegistry().mutex);
    PropertyState* p = Find(property);
    if (!p) return E_PROP_ID_UNSUPPORTED;
    // Both limits are allowed: with a range of 0 to 100, 100 is stored and 101 refused. A refusal
    // leaves the old value and flags in place.
    if (value < p->range.minValue || value > p->range.maxValue) return E_INVALIDARG;
    p->value = value;
    p->flags = flags;
    return S_OK;
  }
  HRESULT Get(LONG property, LONG* value, LONG* flags) override
  {
    if (!value || !flags) return E_POINTER;
    std::lock_guard<std::mutex> lock(TheRegistry().mutex);
    const PropertyState* p = Find(property);
    if (!p) return E_PROP_ID_UNSUPPORTED;
    *value = p->value;
    *flags = p->flags;
    return S_OK;
  }

private:
  ~PropertyInterface() override;

  // The caller must hold the registry lock for as long as it uses the result. Maps the interface's
  // own numbering to the shared array: CameraControl_Exposure is 4, so it reads index 10 + 4 = 14.
  // An unknown number and a property the device lacks both give null, and so the same error.
  PropertyState* Find(LONG property)
  {
    if (property < 0 || property >= Count) return nullptr;
    PropertyState& p = m_device->properties[First + property];
    return p.range.supported ? &p : nullptr;
  }

  // A counted reference held by hand: the constructor adds it and the destructor releases it.
  Filter* m_filter;
  std::shared_ptr<DeviceState> m_device;
};

using VideoProcAmp = PropertyInterface<IAMVideoProcAmp, kVideoProcAmpFirst, kVideoProcAmpCount>;
using CameraControl = PropertyInterface<IAMCameraControl, kCameraControlFirst, kCameraControlCount>;

class Filter final : public RefCounted<IBaseFilter> {
public:
  explicit Filter(std::shared_ptr<DeviceState> device) : m_device(std::move(device)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IBaseFilter)) {
      AddRef();
      return HandOut(static_cast<IBaseFilter*>(this), object);
    }
    if (IsEqualGUID(iid, IID_IAMVideoProcAmp)) {
      // Each query makes a new object whose initial reference goes to the caller, hence no AddRef
      // here. Two queries give different pointers that work on the same device state.
      auto* amp = new (std::nothrow) VideoProcAmp(this, m_device);
      return amp ? HandOut(static_cast<IAMVideoProcAmp*>(amp), object) : E_OUTOFMEMORY;
    }
    if (IsEqualGUID(iid, IID_IAMCameraControl)) {
      auto* control = new (std::nothrow) CameraControl(this, m_device);
      return control ? HandOut(static_cast<IAMCameraControl*>(control), object) : E_OUTOFMEMORY;
    }
    return E_NOINTERFACE;
  }

private:
  std::shared_ptr<DeviceState> m_device;
};

template <class Interface, int First, int Count>
PropertyInterface<Interface, First, Count>::PropertyInterface(Filter* filter,
                                                              std::shared_ptr<DeviceState> device)
    : m_filter(filter), m_device(std::move(device))
{
  m_filter->AddRef();
}

template <class Interface, int First, int Count>
PropertyInterface<Interface, First, Count>::~PropertyInterface()
{
  // May be the last reference and delete the filter, so m_filter must not be used after this.
  m_filter->Release();
}

template <class Interface, int First, int Count>
HRESULT PropertyInterface<Interface, First, Count>::QueryInterface(REFIID iid, void** object)
{
  if (!object) return E_POINTER;
  *object = nullptr;
  // The filter answers for IUnknown so that all its interfaces report the same identity pointer,
  // as COM requires for comparing objects.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IBaseFilter))
    return m_filter->QueryInterface(iid, object);
  // The type test lets each instantiation answer only for its own interface; a request for the
  // other one goes on to the filter below.
  if ((std::is_same<Interface, IAMVideoProcAmp>::value && IsEqualGUID(iid, IID_IAMVideoProcAmp)) ||
      (std::is_same<Interface, IAMCameraControl>::value && IsEqualGUID(iid, IID_IAMCameraControl))) {
    this->AddRef();
    return HandOut(static_cast<Interface*>(this), object);
  }
  return m_filter->QueryInterface(iid, object);
}

class PropertyBag final : public RefCounted<IPropertyBag> {
public:
  explicit PropertyBag(std::u16string friendlyName) : m_friendlyName(std::move(friendlyName)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPropertyBag)) {
      AddRef();
      return HandOut(static_cast<IPropertyBag*>(this), object);
    }
    return E_NOINTERFACE;
  }

  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override
  {
    if (!name || !value) return E_POINTER;
    if (std::u16string(name) != u"FriendlyName") return E_FAIL;
    // The caller owns this string and frees it with VariantClear. The variant is written only
    // after the allocation succeeds.
    BSTR text = SysAllocString(m_friendlyName.c_str());
    if (!text) return E_OUTOFMEMORY;
    value->vt = VT_BSTR;
    value->bstrVal = text;
    return S_OK;
  }

private:
  std::u16string m_friendlyName;
};

class Moniker final : public RefCounted<IMoniker> {
public:
  explicit Moniker(std::shared_ptr<DeviceState> device) : m_device(std::move(device)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMoniker)) {
      AddRef();
      return HandOut(static_cast<IMoniker*>(this), object);
    }
    return E_NOINTERFACE;
  }

  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IPropertyBag)) return E_NOINTERFACE;
    std::u16string name;
    {
      // The name is copied inside this scope so that the lock is gone before the bag is created;
      // the bag then needs neither lock nor device.
      std::lock_guard<std::mutex> lock(TheRegistry().mutex);
      name = m_device->friendlyName;
    }
    auto* bag = new (std::nothrow) PropertyBag(std::move(name));
    return bag ? HandOut(static_cast<IPropertyBag*>(bag), object) : E_OUTOFMEMORY;
  }

  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto* filter = new (std::nothrow) Filter(m_device);
    if (!filter) return E_OUTOFMEMORY;
    // The new filter starts with one reference and a successful query adds another, directly or
    // through a property interface. The Release then drops the first, leaving only the caller's;
    // after a failed query it deletes the filter.
    const HRESULT hr = filter->QueryInterface(iid, object);
    filter->Release();
    return hr;
  }

private:
  std::shared_ptr<DeviceState> m_device;
};

class EnumMoniker final : public RefCounted<IEnumMoniker> {
public:
  explicit EnumMoniker(std::vector<std::shared_ptr<DeviceState>> devices) : m_devices(std::move(devices)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IEnumMoniker)) {
      AddRef();
      return HandOut(static_cast<IEnumMoniker*>(this), object);
    }
    return E_NOINTERFACE;
  }

  // With three devices and a count of 2, the calls give two monikers and S_OK, then one and
  // S_FALSE, then none and S_FALSE. Slots past the number fetched are not written, and the caller
  // releases each moniker received.
  HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override
  {
    if (!monikers || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && m_position < m_devices.size()) {
      auto* moniker = new (std::nothrow) Moniker(m_devices[m_position]);
      // The position has not advanced yet, so a later call tries this device again.
      if (!moniker) break;
      monikers[n++] = moniker;
      ++m_position;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }

  // Restarts over the list taken at creation; the recording is not read again.
  HRESULT Reset() override
  {
    m_position = 0;
    return S_OK;
  }

private:
  std::vector<std::shared_ptr<DeviceState>> m_devices;
  size_t m_position = 0;
};

class DevEnum final : public RefCounted<ICreateDevEnum> {
public:
  HRESULT QueryInterface(REFIID iid, void** object) override
  {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ICreateDevEnum)) {
      AddRef();
      return HandOut(static_cast<ICreateDevEnum*>(this), object);
    }
    return E_NOINTERFACE;
  }

  HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD) override
  {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (!IsEqualGUID(category, CLSID_VideoInputDeviceCategory)) return S_FALSE;
    std::vector<std::shared_ptr<DeviceState>> devices;
    // The strings and containers used in there can throw, and an exception must not leave a call
    // that reports errors by HRESULT.
    try {
      if (!CurrentDevices(devices)) return S_FALSE;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    // An empty device list still gets an enumerator, whose first Next for one moniker answers
    // S_FALSE.
    auto* e = new (std::nothrow) EnumMoniker(std::move(devices));
    if (!e) return E_OUTOFMEMORY;
    *enumerator = e;
    return S_OK;
  }
};

}  // namespace

// Overwrites without freeing, so a variant that owns a string needs VariantClear instead.
void VariantInit(VARIANT* v)
{
  if (!v) return;
  v->vt = VT_EMPTY;
  v->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* v)
{
  if (!v) return E_INVALIDARG;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  // Emptying the variant makes a second VariantClear harmless, as the freed pointer is gone.
  VariantInit(v);
  return S_OK;
}

BSTR SysAllocString(LPCOLESTR text)
{
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  // Allocated with new[], so it has to go back through SysFreeString. The extra unit holds the
  // terminator.
  auto* copy = new (std::nothrow) OLECHAR[n + 1];
  if (!copy) return nullptr;
  std::memcpy(copy, text, (n + 1) * sizeof(OLECHAR));
  return copy;
}

void SysFreeString(BSTR text) { delete[] text; }

// Converts everything into a temporary first, so the size query and the capacity check use the
// same count and a short buffer stays untouched. For "é" with length -1 the result is C3 A9 00: a
// dstBytes of 0 returns 3, 2 returns 0, and 3 writes all of it. With length 1 it is two bytes and
// no terminator. Invalid arguments also return 0.
int WideCharToMultiByte(UINT, DWORD, const OLECHAR* src, int srcLength, char* dst, int dstBytes, const char*,
                        BOOL* usedDefaultChar)
{
  if (usedDefaultChar) *usedDefaultChar = 0;
  if (!src || srcLength < -1 || dstBytes < 0 || (dstBytes > 0 && !dst)) return 0;
  size_t n = 0;
  if (srcLength == -1) {
    while (src[n]) ++n;
    ++n;  // the terminator is converted too
  } else {
    n = size_t(srcLength);
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = src[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
    // increment skips the second half.
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < n && src[i + 1] >= 0xdc00 && src[i + 1] <= 0xdfff) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (uint32_t(src[i + 1]) - 0xdc00);
      ++i;
    } else if (cp >= 0xd800 && cp <= 0xdfff) {
      // A surrogate without its partner has no UTF-8 form; it is replaced by U+FFFD and reported
      // through usedDefaultChar.
      cp = 0xfffd;
      if (usedDefaultChar) *usedDefaultChar = 1;
    }
    AppendUtf8(out, cp);
  }
  if (dstBytes == 0) return static_cast<int>(out.size());
  if (out.size() > size_t(dstBytes)) return 0;
  std::memcpy(dst, out.data(), out.size());
  return static_cast<int>(out.size());
}

HRESULT CoInitialize(void*)
{
  if (t_comInitialised) return S_FALSE;
  t_comInitialised = true;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object)
{
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!t_comInitialised) return CO_E_NOTINITIALIZED;
  // Aggregation is not supported, so a non-null outer is refused with the same code as an unknown
  // class.
  if (!IsEqualGUID(clsid, CLSID_SystemDeviceEnum) || !(context & CLSCTX_INPROC_SERVER) || outer)
    return REGDB_E_CLASSNOTREG;
  auto* e = new (std::nothrow) DevEnum();
  if (!e) return E_OUTOFMEMORY;
  const HRESULT hr = e->QueryInterface(iid, object);
  // Drops the creation reference: after a successful query the caller holds the only one, and
  // after a failed query the object is deleted here.
  e->Release();
  return hr;
}
