/*
 * Runs the video input device category end to end against small recordings on disk. A fixture test
 * writes a recording and points an environment variable at it, then asks the system device
 * enumerator for the category, walks its monikers, and binds them to a property bag for the name
 * or to a filter for the controls. The variable has to be set before the enumeration, because that
 * is where the recording takes effect. The last test stands apart and checks the text conversion
 * that the name lookup relies on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TestRecording.h"
#include "dshow.h"

using namespace quorvr_test;

namespace {

// Releases a component object when it goes.
template <class T>
struct Ref {
  // Owns one reference. Assigning p directly adopts a reference the caller already holds, without
  // an AddRef.
  T* p = nullptr;
  ~Ref()
  {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  // The address is handed out without releasing what p holds, so use it on an empty Ref.
  void** out() { return reinterpret_cast<void**>(&p); }
};

class VideoInputDevices : public ::testing::Test {
protected:
  // Needed before each CoCreateInstance on this thread, which otherwise fails with
  // CO_E_NOTINITIALIZED.
  void SetUp() override { CoInitialize(nullptr); }

  // A recording (one tiny frame: only the description matters here) named by QUORKX_VR_RECORDING.
  void UseRecording(const RecordingOptions& options)
  {
    // Works on a copy, so the size and frame count set by the caller are overridden here while the
    // devices are kept.
    RecordingOptions s = options;
    s.width = 4;
    s.height = 2;
    s.frameCount = 1;
    m_scratch = std::make_unique<ScratchFolder>("recording");
    WriteRecording(m_scratch->Path(), s);
    m_env = std::make_unique<ScopedEnv>("QUORKX_VR_RECORDING", m_scratch->Path().c_str());
  }

  // The category's enumerator, or null.
  IEnumMoniker* Enumerate(HRESULT* result = nullptr)
  {
    Ref<ICreateDevEnum> devEnum;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                               devEnum.out()),
              S_OK);
    // Stays null when the category does not exist; the call then returns S_FALSE, which is not a
    // failure code, so callers test the pointer.
    IEnumMoniker* e = nullptr;
    const HRESULT hr = devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0);
    if (result) *result = hr;
    // The reference passes to the caller, while devEnum gives up its own on return.
    return e;
  }

  // Friendly names and filters of all devices, in enumeration order.
  std::vector<std::string> Names()
  {
    std::vector<std::string> names;
    Ref<IEnumMoniker> e;
    e.p = Enumerate();
    if (!e.p) return names;
    IMoniker* m = nullptr;
    // With one moniker asked for at a time, the first result other than S_OK ends the list.
    while (e->Next(1, &m, nullptr) == S_OK) {
      Ref<IMoniker> moniker;
      moniker.p = m;
      Ref<IPropertyBag> bag;
      EXPECT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.out()), S_OK);
      VARIANT v;
      VariantInit(&v);
      EXPECT_EQ(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
      EXPECT_EQ(v.vt, VT_BSTR);
      // The size includes the terminator. A longer name makes the conversion return 0, which fails
      // the expectation below.
      char name[256] = {};
      EXPECT_GT(WideCharToMultiByte(CP_ACP, 0, v.bstrVal, -1, name, sizeof name, nullptr, nullptr), 0);
      // Frees the string inside v, so it has to come after the conversion.
      VariantClear(&v);
      names.push_back(name);
    }
    return names;
  }

  // The filter of device index.
  IBaseFilter* Filter(int index)
  {
    Ref<IEnumMoniker> e;
    e.p = Enumerate();
    if (!e.p) return nullptr;
    IMoniker* m = nullptr;
    for (int i = 0; i <= index; ++i) {
      if (e->Next(1, &m, nullptr) != S_OK) return nullptr;
      // Skipped monikers are released at once. For index 1, the moniker from i = 0 is released and
      // the one from i = 1 is kept for binding.
      if (i < index) m->Release();
    }
    IBaseFilter* filter = nullptr;
    EXPECT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
    // The filter carries its own reference and does not need the moniker any more.
    m->Release();
    return filter;
  }

  // Declared before m_env and therefore destroyed after it, so the folder object outlives the
  // variable that names it.
  std::unique_ptr<ScratchFolder> m_scratch;
  std::unique_ptr<ScopedEnv> m_env;
};

}  // namespace

TEST_F(VideoInputDevices, WithoutRecordingTheCategoryDoesNotExist)
{
  ScopedEnv unset("QUORKX_VR_RECORDING", nullptr);
  // Starts as the opposite of the expected result, so S_FALSE must come from the call.
  HRESULT hr = S_OK;
  EXPECT_EQ(Enumerate(&hr), nullptr);
  EXPECT_EQ(hr, S_FALSE);
}

TEST_F(VideoInputDevices, InvalidDescriptionGivesNoCategory)
{
  UseRecording(RecordingOptions());
  // Has to follow UseRecording, which writes a complete description of its own. An empty object is
  // valid JSON, so the complaint is about the absent key and not about syntax.
  WriteFile(m_scratch->Path() + "/headset.json", "{}");
  testing::internal::CaptureStderr();
  HRESULT hr = S_OK;
  EXPECT_EQ(Enumerate(&hr), nullptr);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_NE(message.find("\"format\" is missing"), std::string::npos) << message;
}

TEST_F(VideoInputDevices, ComNeedsInitialisingOnTheCallingThread)
{
  HRESULT hr = S_OK, second = S_OK;
  // SetUp has already initialised the test's own thread, and initialisation counts per thread, so
  // the failing case needs a new one. The join comes before hr and second are read.
  std::thread([&] {
    // A non-null start shows that the failed call itself clears the pointer.
    void* p = reinterpret_cast<void*>(1);
    hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    second = CoInitialize(nullptr);
  }).join();
  EXPECT_EQ(hr, CO_E_NOTINITIALIZED);
  EXPECT_EQ(second, S_FALSE);
  void* p = nullptr;
  // This thread is initialised, so the error concerns the id: a category is not a class that can
  // be created.
  EXPECT_EQ(
      CoCreateInstance(CLSID_VideoInputDeviceCategory, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, &p),
      REGDB_E_CLASSNOTREG);
}

TEST_F(VideoInputDevices, EnumeratesTheRecordingsDevicesInOrder)
{
  RecordingOptions options;
  // The last name mixes a two-byte and a four-byte UTF-8 character. The latter takes a surrogate
  // pair in UTF-16, so the round trip covers both conversions.
  options.devices = {{"Integrated Webcam", MakerProperties()},
                     {"QUOR Pro Camera", MakerProperties()},
                     {"Kamera f\xc3\xbcr \xf0\x9f\x93\xb7", MakerProperties()}};
  UseRecording(options);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Integrated Webcam", "QUOR Pro Camera",
                                               "Kamera f\xc3\xbcr \xf0\x9f\x93\xb7"}));

  // Reset starts over; a batch of two fills both slots.
  Ref<IEnumMoniker> e;
  e.p = Enumerate();
  IMoniker* batch[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(2, batch, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  // Only one of the three devices is left: S_FALSE reports the short batch, yet the moniker
  // delivered is real and must be released like the others.
  EXPECT_EQ(e->Next(2, batch + 2, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  for (IMoniker* m : batch) m->Release();
  EXPECT_EQ(e->Reset(), S_OK);
  IMoniker* m = nullptr;
  EXPECT_EQ(e->Next(1, &m, nullptr), S_OK);
  m->Release();
}

// An empty list is not a missing category: the enumerator exists and the result is S_OK.
TEST_F(VideoInputDevices, EmptyDeviceListGivesAnEmptyEnumeration)
{
  RecordingOptions options;
  options.devices.clear();
  UseRecording(options);
  HRESULT hr = S_FALSE;
  Ref<IEnumMoniker> e;
  e.p = Enumerate(&hr);
  EXPECT_EQ(hr, S_OK);
  ASSERT_NE(e.p, nullptr);
  IMoniker* m = nullptr;
  // A non-zero start proves that the count is written even when nothing is fetched.
  ULONG fetched = 7;
  EXPECT_EQ(e->Next(1, &m, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
}

TEST_F(VideoInputDevices, RangesAreTheDeclaredOnes)
{
  UseRecording(RecordingOptions());
  Ref<IBaseFilter> filter;
  filter.p = Filter(0);
  ASSERT_NE(filter.p, nullptr);
  Ref<IAMVideoProcAmp> amp;
  Ref<IAMCameraControl> control;
  ASSERT_EQ(filter->QueryInterface(IID_IAMVideoProcAmp, amp.out()), S_OK);
  ASSERT_EQ(filter->QueryInterface(IID_IAMCameraControl, control.out()), S_OK);

  const std::vector<PropertyOptions> props = MakerProperties();
  // One index runs over both interfaces: 0 to 9 are the amp's properties, 10 to 16 the control's 0
  // to 6. So p = 14 asks the control for property 4, and MakerProperties must keep this order.
  for (int p = 0; p < 17; ++p) {
    // The filler values reveal an output that a successful call left unwritten.
    LONG mn = 99, mx = 99, st = 99, def = 99, caps = 99;
    const HRESULT hr = p < 10 ? amp->GetRange(p, &mn, &mx, &st, &def, &caps)
                              : control->GetRange(p - 10, &mn, &mx, &st, &def, &caps);
    if (!props[p].supported) {
      EXPECT_EQ(hr, E_PROP_ID_UNSUPPORTED) << props[p].name;
      continue;
    }
    ASSERT_EQ(hr, S_OK) << props[p].name;
    EXPECT_EQ(mn, props[p].minValue) << props[p].name;
    EXPECT_EQ(mx, props[p].maxValue) << props[p].name;
    EXPECT_EQ(st, props[p].step) << props[p].name;
    EXPECT_EQ(def, props[p].defaultValue) << props[p].name;
    // Capability flags come as declared (3 for Exposure); reducing them is the reader's job.
    EXPECT_EQ(caps, props[p].capsFlags) << props[p].name;
    LONG value = 0, flags = 0;
    ASSERT_EQ(p < 10 ? amp->Get(p, &value, &flags) : control->Get(p - 10, &value, &flags), S_OK);
    EXPECT_EQ(value, props[p].defaultValue);
    EXPECT_EQ(flags, props[p].capsFlags);
  }
  LONG a, b, c, d, e;
  // Ids just outside each interface's range. Amp 10 and control -1 would land on the other
  // interface's entries if the ids were mapped to the joint index unchecked.
  EXPECT_EQ(amp->GetRange(10, &a, &b, &c, &d, &e), E_PROP_ID_UNSUPPORTED);
  EXPECT_EQ(control->GetRange(-1, &a, &b, &c, &d, &e), E_PROP_ID_UNSUPPORTED);
  EXPECT_EQ(control->GetRange(7, &a, &b, &c, &d, &e), E_PROP_ID_UNSUPPORTED);
}

TEST_F(VideoInputDevices, SetChangesTheValueInMemoryForEveryLaterEnumeration)
{
  UseRecording(RecordingOptions());
  {
    // This scope drops the filter and its interfaces before the next enumeration, so the values
    // read later cannot live in this filter object alone.
    Ref<IBaseFilter> filter;
    filter.p = Filter(0);
    Ref<IAMVideoProcAmp> amp;
    ASSERT_EQ(filter->QueryInterface(IID_IAMVideoProcAmp, amp.out()), S_OK);
    EXPECT_EQ(amp->Set(VideoProcAmp_Brightness, 17, VideoProcAmp_Flags_Manual), S_OK);
    // Values one step too far on either side are refused, and the 17 read back later shows that
    // they left the stored value alone.
    EXPECT_EQ(amp->Set(VideoProcAmp_Brightness, 65, VideoProcAmp_Flags_Manual), E_INVALIDARG);
    EXPECT_EQ(amp->Set(VideoProcAmp_Brightness, -65, VideoProcAmp_Flags_Manual), E_INVALIDARG);
    EXPECT_EQ(amp->Set(VideoProcAmp_ColorEnable, 1, VideoProcAmp_Flags_Manual), E_PROP_ID_UNSUPPORTED);
    Ref<IAMCameraControl> control;
    ASSERT_EQ(filter->QueryInterface(IID_IAMCameraControl, control.out()), S_OK);
    EXPECT_EQ(control->Set(CameraControl_Exposure, -13, CameraControl_Flags_Auto), S_OK);
  }
  Ref<IBaseFilter> again;
  again.p = Filter(0);
  Ref<IAMVideoProcAmp> amp;
  Ref<IAMCameraControl> control;
  ASSERT_EQ(again->QueryInterface(IID_IAMVideoProcAmp, amp.out()), S_OK);
  ASSERT_EQ(again->QueryInterface(IID_IAMCameraControl, control.out()), S_OK);
  LONG value = 0, flags = 0;
  ASSERT_EQ(amp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
  EXPECT_EQ(value, 17);
  EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);
  ASSERT_EQ(control->Get(CameraControl_Exposure, &value, &flags), S_OK);
  EXPECT_EQ(value, -13);
  EXPECT_EQ(flags, CameraControl_Flags_Auto);

  // A changed description is a new machine: values start at the defaults again.
  RecordingOptions other;
  // Only the description file is replaced. Folder and variable stay the same, so the change has to
  // be noticed from its content.
  other.devices[0].friendlyName = "QUOR Pro Camera 2";
  WriteFile(m_scratch->Path() + "/headset.json", ToJson(DescriptionJson(other)));
  EXPECT_EQ(Names(), std::vector<std::string>{"QUOR Pro Camera 2"});
  Ref<IBaseFilter> fresh;
  fresh.p = Filter(0);
  Ref<IAMVideoProcAmp> freshAmp;
  ASSERT_EQ(fresh->QueryInterface(IID_IAMVideoProcAmp, freshAmp.out()), S_OK);
  ASSERT_EQ(freshAmp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
  // The default, and no longer the 17 set above.
  EXPECT_EQ(value, 0);
}

TEST_F(VideoInputDevices, InterfacesOfAFilterReachEachOther)
{
  UseRecording(RecordingOptions());
  Ref<IBaseFilter> filter;
  filter.p = Filter(0);
  Ref<IAMVideoProcAmp> amp;
  ASSERT_EQ(filter->QueryInterface(IID_IAMVideoProcAmp, amp.out()), S_OK);
  Ref<IBaseFilter> back;
  EXPECT_EQ(amp->QueryInterface(IID_IBaseFilter, back.out()), S_OK);
  EXPECT_EQ(back.p, filter.p);
  Ref<IAMCameraControl> control;
  EXPECT_EQ(amp->QueryInterface(IID_IAMCameraControl, control.out()), S_OK);
  Ref<IPropertyBag> bag;
  // The property bag belongs to the moniker, not to the filter.
  EXPECT_EQ(filter->QueryInterface(IID_IPropertyBag, bag.out()), E_NOINTERFACE);
  EXPECT_EQ(bag.p, nullptr);
  // The filter outlives the reference the caller dropped while an interface of it is held.
  filter->Release();
  // The reference was given back by hand, so the destructor must not release it again.
  filter.p = nullptr;
  LONG value = 0, flags = 0;
  EXPECT_EQ(amp->Get(VideoProcAmp_Contrast, &value, &flags), S_OK);
  EXPECT_EQ(value, 32);
}

TEST(WideCharToMultiByte, ConvertsUtf16ToUtf8WithinTheBuffer)
{
  const OLECHAR text[] = u"ab\u00fc\U0001F4F7";  // 1 + 1 + 2 + 4 bytes and the terminator
  // A null buffer of size 0 asks for the size needed. Length -1 includes the terminator: 1 + 1 + 2
  // + 4 + 1 = 9. CP_ACP stands for UTF-8 here, whereas on Windows it depends on the system.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr), 9);
  char exact[9];
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, exact, sizeof exact, nullptr, nullptr), 9);
  EXPECT_STREQ(exact, "ab\xc3\xbc\xf0\x9f\x93\xb7");
  // One byte short: the call returns 0 and writes nothing, not even the part that would fit.
  char small[8];
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, small, sizeof small, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(small, sizeof small), std::string(8, 'z'));
  // A high surrogate with no partner becomes U+FFFD, three bytes in UTF-8, so the result is 1 + 3
  // + 1 = 5 bytes and the flag is set.
  const OLECHAR lone[] = {u'a', 0xd800, 0};
  char replaced[8];
  BOOL usedDefault = 0;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, replaced, sizeof replaced, nullptr, &usedDefault), 5);
  EXPECT_STREQ(replaced, "a\xef\xbf\xbd");
  EXPECT_EQ(usedDefault, 1);
}
