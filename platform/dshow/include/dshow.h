// The video-input side of the operating system as the camera quality controls see it: the component
// object calls, the system device enumerator over the video input category, property bags with the
// devices' friendly names, and the two property interfaces of a device filter (video processing
// amplifier and camera control).
//
// The devices are those of the virtual headset's recording (QUORKX_VR_RECORDING, headset.json,
// "video_input_devices"; format in tools/README.md), with the ranges it declares. Values start at the
// declared defaults and change in memory only; they are kept per recording folder for the life of the
// process, so every enumeration of the same recording reaches the same device state.
//
// Without a readable recording description the video input category does not exist: the enumerator is
// null (S_FALSE). A recording whose description lists no device gives an empty enumeration.
//
// Strings of the component object calls are UTF-16 (OLECHAR); the "ANSI code page" of this platform is
// UTF-8. Every call is thread-safe.
#pragma once

#include <cstdint>

#include "QuorDShowExport.h"

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using BOOL = int32_t;
using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using VARTYPE = uint16_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT E_PROP_ID_UNSUPPORTED = HRESULT(0x80070490u);
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = HRESULT(0x800401F0u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

QUOR_DSHOW_API bool IsEqualGUID(const GUID& a, const GUID& b);

extern QUOR_DSHOW_API const CLSID CLSID_SystemDeviceEnum;
extern QUOR_DSHOW_API const CLSID CLSID_VideoInputDeviceCategory;
extern QUOR_DSHOW_API const IID IID_IUnknown;
extern QUOR_DSHOW_API const IID IID_ICreateDevEnum;
extern QUOR_DSHOW_API const IID IID_IEnumMoniker;
extern QUOR_DSHOW_API const IID IID_IMoniker;
extern QUOR_DSHOW_API const IID IID_IPropertyBag;
extern QUOR_DSHOW_API const IID IID_IBaseFilter;
extern QUOR_DSHOW_API const IID IID_IAMVideoProcAmp;
extern QUOR_DSHOW_API const IID IID_IAMCameraControl;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr UINT CP_ACP = 0;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_BSTR = 8;

struct VARIANT {
  VARTYPE vt;
  BSTR bstrVal;
};

QUOR_DSHOW_API void VariantInit(VARIANT* v);
// Frees what the variant owns and empties it.
QUOR_DSHOW_API HRESULT VariantClear(VARIANT* v);
QUOR_DSHOW_API BSTR SysAllocString(LPCOLESTR text);
QUOR_DSHOW_API void SysFreeString(BSTR text);

// Converts zero-terminated UTF-16 (srcLength -1) or srcLength code units into dst. With dstBytes 0 it
// returns the bytes needed; otherwise the bytes written (the terminator included when the source is
// zero-terminated), or 0 when dst is too small, in which case dst is left untouched.
QUOR_DSHOW_API int WideCharToMultiByte(UINT codePage, DWORD flags, const OLECHAR* src, int srcLength,
                                       char* dst, int dstBytes, const char* defaultChar,
                                       BOOL* usedDefaultChar);

class QUOR_DSHOW_API IUnknown {
public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

protected:
  ~IUnknown() = default;
};

// S_OK on the first call of a thread, S_FALSE after. CoCreateInstance needs it on the calling thread.
QUOR_DSHOW_API HRESULT CoInitialize(void* reserved);
// Only CLSID_SystemDeviceEnum is registered.
QUOR_DSHOW_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                        void** object);

class IBindCtx;
class IErrorLog;

class QUOR_DSHOW_API IPropertyBag : public IUnknown {
public:
  // "FriendlyName" as VT_BSTR; E_FAIL for any other name.
  virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* errorLog) = 0;

protected:
  ~IPropertyBag() = default;
};

class QUOR_DSHOW_API IBaseFilter : public IUnknown {
protected:
  ~IBaseFilter() = default;
};

class QUOR_DSHOW_API IMoniker : public IUnknown {
public:
  // IID_IPropertyBag.
  virtual HRESULT BindToStorage(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;
  // IID_IBaseFilter (or any interface of the filter).
  virtual HRESULT BindToObject(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;

protected:
  ~IMoniker() = default;
};

class QUOR_DSHOW_API IEnumMoniker : public IUnknown {
public:
  // S_OK while count monikers were handed out, S_FALSE when fewer were left.
  virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
  virtual HRESULT Reset() = 0;

protected:
  ~IEnumMoniker() = default;
};

class QUOR_DSHOW_API ICreateDevEnum : public IUnknown {
public:
  // S_OK with an enumerator of the category's devices, or S_FALSE and null when the category does not
  // exist.
  virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD flags) = 0;

protected:
  ~ICreateDevEnum() = default;
};

enum VideoProcAmpProperty : LONG {
  VideoProcAmp_Brightness = 0,
  VideoProcAmp_Contrast = 1,
  VideoProcAmp_Hue = 2,
  VideoProcAmp_Saturation = 3,
  VideoProcAmp_Sharpness = 4,
  VideoProcAmp_Gamma = 5,
  VideoProcAmp_ColorEnable = 6,
  VideoProcAmp_WhiteBalance = 7,
  VideoProcAmp_BacklightCompensation = 8,
  VideoProcAmp_Gain = 9,
};

enum VideoProcAmpFlags : LONG { VideoProcAmp_Flags_Auto = 1, VideoProcAmp_Flags_Manual = 2 };

enum CameraControlProperty : LONG {
  CameraControl_Pan = 0,
  CameraControl_Tilt = 1,
  CameraControl_Roll = 2,
  CameraControl_Zoom = 3,
  CameraControl_Exposure = 4,
  CameraControl_Iris = 5,
  CameraControl_Focus = 6,
};

enum CameraControlFlags : LONG { CameraControl_Flags_Auto = 1, CameraControl_Flags_Manual = 2 };

// A property that the device does not support answers E_PROP_ID_UNSUPPORTED to all three operations;
// Set refuses a value outside the declared range with E_INVALIDARG.
class QUOR_DSHOW_API IAMVideoProcAmp : public IUnknown {
public:
  virtual HRESULT GetRange(LONG property, LONG* minValue, LONG* maxValue, LONG* steppingDelta,
                           LONG* defaultValue, LONG* capsFlags) = 0;
  virtual HRESULT Set(LONG property, LONG value, LONG flags) = 0;
  virtual HRESULT Get(LONG property, LONG* value, LONG* flags) = 0;

protected:
  ~IAMVideoProcAmp() = default;
};

class QUOR_DSHOW_API IAMCameraControl : public IUnknown {
public:
  virtual HRESULT GetRange(LONG property, LONG* minValue, LONG* maxValue, LONG* steppingDelta,
                           LONG* defaultValue, LONG* capsFlags) = 0;
  virtual HRESULT Set(LONG property, LONG value, LONG flags) = 0;
  virtual HRESULT Get(LONG property, LONG* value, LONG* flags) = 0;

protected:
  ~IAMCameraControl() = default;
};
