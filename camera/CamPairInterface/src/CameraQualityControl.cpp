/*
 * Finds a DirectShow video input device by its friendly name and reads and writes its image
 * controls, keeping one cached record per property. ConnectDevice binds the device's filter and
 * fills the records through _ReadRange; afterwards the getters and setters reach the driver
 * through _Get and _Set, which pick the interface from the property number. A record's status
 * decides whether GetCameraParameter and SetCameraParameter go to the device at all. The objects
 * take no lock of their own, so callers have to serialise their use of one object.
 */
#include "CameraQualityControl.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "dshow.h"

namespace {

// Properties from here on belong to IAMCameraControl, the ones below to IAMVideoProcAmp.
// _ReadRange, _Get and _Set subtract a literal 10 to reach the camera control's own numbering,
// which starts at 0, so the enum value of Pan and that literal have to change together.
constexpr int kCameraControlFirst = dualcamera::Pan;

// Capability flags as the records keep them: 1 automatic, 2 manual; anything above 2 counts as automatic.
int32_t ReduceCapsFlags(LONG caps) { return caps > 2 ? 1 : caps; }

// Takes the pointer by reference and nulls it, so releasing twice does nothing the second time and
// ConnectDevice may clean up before a first connection.
template <class T>
void ReleaseAndClear(T*& p)
{
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

namespace dualcamera {

CameraQualityControlInterface::CameraQualityControlInterface()
    : m_matched(false), m_deviceName("QUOR Pro"), m_status(kCameraNotFound), m_records{}
{
}

// The records are copied bytewise here and in the assignment, so CameraQualityRecord has to stay
// trivially copyable.
CameraQualityControlInterface::CameraQualityControlInterface(const CameraQualityControlInterface& other)
    : m_matched(other.m_matched), m_deviceName(other.m_deviceName), m_status(other.m_status)
{
  std::memcpy(m_records, other.m_records, sizeof m_records);
}

CameraQualityControlInterface::~CameraQualityControlInterface() = default;

CameraQualityControlInterface& CameraQualityControlInterface::operator=(
    const CameraQualityControlInterface& other)
{
  // Besides saving work, this keeps memcpy from being given the same memory as source and
  // destination, which it does not allow.
  if (this != &other) {
    m_matched = other.m_matched;
    m_deviceName = other.m_deviceName;
    m_status = other.m_status;
    std::memcpy(m_records, other.m_records, sizeof m_records);
  }
  return *this;
}

CameraQualityControlInterface& CameraQualityControlInterface::GetInterface() { return *this; }

// An empty name keeps the current one. A new name has no effect on a connection already made; it
// is compared at the next ConnectDevice.
int CameraQualityControlInterface::SetUsingDeviceName(std::string name)
{
  if (!name.empty()) m_deviceName = std::move(name);
  return 0;
}

int CameraQualityControlInterface::GetCameraStatus() { return m_status; }

// Answers from the cached record alone, whereas the UVC class asks the device. On refusal value
// and flags are left untouched.
int CameraQualityControlInterface::GetCameraParameter(CameraQualityControl property, int& value, int& flags)
{
  if (!IsProperty(property) || m_records[property].status == kControlNotSupported)
    return kControlNotSupported;
  value = m_records[property].value;
  flags = m_records[property].flags;
  return 0;
}

// The map owns the objects, so callers must not delete the result, and everyone asking for one key
// shares one object and its connection. An unknown key gives null. The object comes unconnected:
// ConnectDevice is still to be called.
CameraQualityControlInterface* CreateCameraQualityControlInterface(std::string key)
{
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<UVCCameraControlInterface>> objects;
  std::lock_guard<std::mutex> lock(mutex);
  if (objects.empty()) {
    objects["QuorPro"] = std::make_unique<UVCCameraControlInterface>("QUOR Pro");
    objects["QuorPose"] = std::make_unique<UVCCameraControlInterface>("Tarvo");
    objects["uvc"] = std::make_unique<UVCCameraControlInterface>("uvc");
  }
  return objects[key].get();
}

}  // namespace dualcamera

using dualcamera::CameraQualityControl;
using dualcamera::CameraQualityRecord;
using dualcamera::kCameraNotFound;
using dualcamera::kControlNotSupported;

// Every record starts as unsupported, so parameter calls are refused until ConnectDevice has read
// the ranges.
UVCCameraControlInterface::UVCCameraControlInterface(std::string deviceName)
    : m_connected(false),
      m_videoProcAmp(nullptr),
      m_deviceFilter(nullptr),
      m_deviceEnumerator(nullptr),
      m_monikerEnumerator(nullptr),
      m_moniker(nullptr),
      m_fetched(0),
      m_cameraControl(nullptr)
{
  m_deviceName = std::move(deviceName);
  m_status = kControlNotSupported;
  for (CameraQualityRecord& r : m_records) {
    r = CameraQualityRecord{};
    r.status = kControlNotSupported;
  }
}

UVCCameraControlInterface::~UVCCameraControlInterface() { _ReleaseDevice(); }

// Leaves m_connected and the records as they are; ConnectDevice resets the flag itself straight
// after.
void UVCCameraControlInterface::_ReleaseDevice()
{
  ReleaseAndClear(m_cameraControl);
  ReleaseAndClear(m_videoProcAmp);
  ReleaseAndClear(m_deviceFilter);
  ReleaseAndClear(m_moniker);
  ReleaseAndClear(m_monikerEnumerator);
  ReleaseAndClear(m_deviceEnumerator);
}

// Compares case-sensitively and as a prefix: "QUOR Pro" accepts "QUOR Pro Camera" but not "QUOR".
// The length limit keeps the index inside the caller's 256-byte name buffer.
bool UVCCameraControlInterface::MatchesDeviceName(const char* friendlyName, const std::string& deviceName)
{
  constexpr size_t kNameBuffer = 256;
  bool prefix = deviceName.size() < kNameBuffer;
  for (size_t i = 0; prefix && i < deviceName.size(); ++i)
    prefix = friendlyName[i] != '\0' && friendlyName[i] == deviceName[i];
  if (prefix) return true;
  if (deviceName != "uvc") return false;
  // Any camera but the headset's own. The name buffer is zero-filled, so positions past a short name
  // hold 0 and differ from every letter.
  static const char kHeadsetCamera[] = "QUOR";
  for (size_t i = 0; i < 4; ++i) {
    if (friendlyName[i] == kHeadsetCamera[i]) return false;
    if (friendlyName[i] == '\0') break;
  }
  return true;
}

// Fills a record from the driver's range. For example, minimum 0, maximum 255, step 1, default 128
// and capabilities 3 give value 128, capsFlags 1 and status 0. A missing interface or a failed
// call leaves zeros, capsFlags 1 and the unsupported status.
void UVCCameraControlInterface::_ReadRange(int property)
{
  CameraQualityRecord& r = m_records[property];
  LONG minValue = 0, maxValue = 0, step = 0, defaultValue = 0, caps = 0;
  HRESULT hr = E_FAIL;
  const bool cameraControl = property >= kCameraControlFirst;
  if (cameraControl) {
    if (m_cameraControl)
      hr = m_cameraControl->GetRange(property - 10, &minValue, &maxValue, &step, &defaultValue, &caps);
  } else if (m_videoProcAmp) {
    hr = m_videoProcAmp->GetRange(property, &minValue, &maxValue, &step, &defaultValue, &caps);
  }
  const bool ok = SUCCEEDED(hr);
  r.status = ok ? 0 : kControlNotSupported;
  r.defaultValue = ok ? defaultValue : 0;
  r.minValue = ok ? minValue : 0;
  r.maxValue = ok ? maxValue : 0;
  r.step = ok ? step : 0;
  r.capsFlags = ok ? ReduceCapsFlags(caps) : 1;
  // This is the default, not the device's present setting, which enters the record only when _Get
  // is called.
  r.value = r.defaultValue;
  // The camera control starts in its capability mode; the amplifier's flags stay as last read or set.
  if (cameraControl) r.flags = r.capsFlags;
}

// May be called again to reconnect, since the former interfaces are released first. Returns 0,
// kCameraNotFound when no device matched, or -1 when the devices could not be enumerated.
int UVCCameraControlInterface::ConnectDevice()
{
  // COM has to be initialised on the calling thread before CoCreateInstance can work.
  CoInitialize(nullptr);
  _ReleaseDevice();
  m_connected = false;

  CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                   reinterpret_cast<void**>(&m_deviceEnumerator));
  if (m_deviceEnumerator)
    m_deviceEnumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &m_monikerEnumerator, 0);
  // The pointer is tested rather than the result code, because an empty device category gives a
  // success code with a null enumerator.
  if (!m_monikerEnumerator) {
    std::printf("m_pEnumMoniker fail\n");
    std::fflush(stdout);
    return -1;
  }

  m_monikerEnumerator->Reset();
  ULONG fetched = 0;
  while (m_monikerEnumerator->Next(1, &m_moniker, &fetched) == S_OK && m_moniker) {
    m_fetched = fetched;
    char friendlyName[256] = {};
    IPropertyBag* bag = nullptr;
    if (SUCCEEDED(
            m_moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag))) &&
        bag) {
      VARIANT name;
      VariantInit(&name);
      if (SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
          WideCharToMultiByte(CP_ACP, 0, name.bstrVal, -1, friendlyName, sizeof friendlyName, nullptr,
                              nullptr) == 0)
        friendlyName[0] = '\0';  // longer than the buffer: no name
      VariantClear(&name);
    }
    IBaseFilter* filter = nullptr;
    m_moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    // The filter holds its own reference, so the moniker can go now; it must be null before Next
    // writes the following one into it.
    ReleaseAndClear(m_moniker);
    ReleaseAndClear(bag);
    // The first match wins. m_deviceFilter takes over the reference, so filter is not released on
    // this path.
    if (filter && MatchesDeviceName(friendlyName, m_deviceName)) {
      m_deviceFilter = filter;
      break;
    }
    ReleaseAndClear(filter);
  }
  m_fetched = fetched;

  if (!m_deviceFilter) {
    m_matched = false;
    m_status = kCameraNotFound;
    for (CameraQualityRecord& r : m_records) r.status = kControlNotSupported;
    return kCameraNotFound;
  }

  m_matched = true;
  m_status = 0;
  // A filter without this interface only loses the controls from Pan on; the connection still
  // succeeds, and the amplifier below is treated the same way.
  if (FAILED(
          m_deviceFilter->QueryInterface(IID_IAMCameraControl, reinterpret_cast<void**>(&m_cameraControl))))
    m_cameraControl = nullptr;
  for (int p = kCameraControlFirst; p < dualcamera::kCameraQualityControlCount; ++p) {
    if (m_cameraControl)
      _ReadRange(p);
    else
      m_records[p].status = kControlNotSupported;
  }
  if (FAILED(m_deviceFilter->QueryInterface(IID_IAMVideoProcAmp, reinterpret_cast<void**>(&m_videoProcAmp))))
    m_videoProcAmp = nullptr;
  for (int p = 0; p < kCameraControlFirst; ++p) {
    if (m_videoProcAmp)
      _ReadRange(p);
    else
      m_records[p].status = kControlNotSupported;
  }
  m_connected = true;
  return 0;
}

// Writes value and flags only on success, so a caller's variables survive a failure.
int UVCCameraControlInterface::_Get(int property, int& value, int& flags)
{
  LONG v = 0, f = 0;
  HRESULT hr = E_FAIL;
  if (property >= kCameraControlFirst) {
    if (m_cameraControl) hr = m_cameraControl->Get(property - 10, &v, &f);
  } else if (m_videoProcAmp) {
    hr = m_videoProcAmp->Get(property, &v, &f);
  }
  if (FAILED(hr)) return -1;
  value = v;
  flags = f;
  return 0;
}

int UVCCameraControlInterface::_Set(int property, int value, int flags)
{
  HRESULT hr = E_FAIL;
  if (property >= kCameraControlFirst) {
    if (m_cameraControl) hr = m_cameraControl->Set(property - 10, value, flags);
  } else if (m_videoProcAmp) {
    hr = m_videoProcAmp->Set(property, value, flags);
  }
  return FAILED(hr) ? -1 : 0;
}

int UVCCameraControlInterface::GetCameraParameter(CameraQualityControl property, int& value, int& flags)
{
  if (!IsProperty(property) || m_records[property].status == kControlNotSupported)
    return kControlNotSupported;
  int v = 0, f = 0;
  if (_Get(property, v, f) != 0) return -1;
  m_records[property].value = value = v;
  m_records[property].flags = flags = f;
  return 0;
}

// The value is not checked against the recorded range; the driver decides. The record changes only
// after the device has accepted the value.
int UVCCameraControlInterface::SetCameraParameter(CameraQualityControl property, int value, int flags)
{
  if (!IsProperty(property) || m_records[property].status == kControlNotSupported)
    return kControlNotSupported;
  if (_Set(property, value, flags) != 0) return -1;
  m_records[property].value = value;
  m_records[property].flags = flags;
  return 0;
}

// Asks the device whatever the recorded status, so one successful read makes an unsupported
// property usable again and a failed one blocks it for GetCameraParameter and SetCameraParameter.
// Unconnected, it still copies out the last record along with the refusal.
int UVCCameraControlInterface::GetCameraParameterRecord(CameraQualityControl property,
                                                        CameraQualityRecord* out)
{
  if (!IsProperty(property)) return kControlNotSupported;
  if (!out) return -1;
  CameraQualityRecord& r = m_records[property];
  if (!m_connected) {
    *out = r;
    return kControlNotSupported;
  }
  int v = 0, f = 0;
  const int result = _Get(property, v, f);
  if (result == 0) {
    r.status = 0;
    r.value = v;
    r.flags = f;
  } else {
    r.status = kControlNotSupported;
  }
  *out = r;
  return result;
}

int UVCCameraControlInterface::SetCameraParameterRecord(CameraQualityControl property,
                                                        const CameraQualityRecord* in)
{
  if (!IsProperty(property)) return kControlNotSupported;
  if (!in) return -1;
  if (!m_connected) return kControlNotSupported;
  // An unsupported property gets one more chance: its range is read again before the call is
  // refused.
  if (m_records[property].status == kControlNotSupported) {
    _ReadRange(property);
    if (m_records[property].status == kControlNotSupported) return kControlNotSupported;
  }
  if (_Set(property, in->value, in->flags) != 0) return -1;
  // The whole record is replaced, default, capability flags and status included, and
  // ResetCameraParameter later uses them. Start from a record read with GetCameraParameterRecord
  // and change value and flags.
  m_records[property] = *in;
  return 0;
}

// Restores the mode as well as the value: with default 128 and capsFlags 1 the property returns to
// 128 in automatic mode.
int UVCCameraControlInterface::ResetCameraParameter(CameraQualityControl property)
{
  if (!IsProperty(property) || !m_connected || m_records[property].status == kControlNotSupported)
    return kControlNotSupported;
  return SetCameraParameter(property, m_records[property].defaultValue, m_records[property].capsFlags);
}

int UVCCameraControlInterface::ResetAllCameraParameters()
{
  if (!m_connected) return kControlNotSupported;
  if (m_status != 0) return m_status;
  int result = 0;
  for (int p = 0; p < dualcamera::kCameraQualityControlCount; ++p) {
    // Unsupported properties are skipped, and a failure on one does not stop the rest.
    if (m_records[p].status == 0)
      result = SetCameraParameter(static_cast<CameraQualityControl>(p), m_records[p].defaultValue,
                                  m_records[p].capsFlags);
  }
  return result;
}
