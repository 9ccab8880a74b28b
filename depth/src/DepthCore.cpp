// The exported DepthCore_ functions over the process-wide state: engine selection by type, the setters and
// getters of the running engine, and the per-frame upload, gray conversion and engine run.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.
#include "DepthCore.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "DepthCoreState.h"
#include "DepthFailure.h"
#include "DepthKernels.h"
#include "DepthProcessState.h"
#include "MutipleScaleDepthEngine.h"
#include "StereoSGM.h"
#include "TessaroLog.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"

extern "C" {
DEPTHCORE_API int NvOptimusEnablementCuda = 1;
}

namespace sgm {
namespace details {

// The state is built on the first call and shared by every exported function. A function-local
// static is used so that code running during static initialisation finds it constructed.
DepthCoreState& depthCoreState()
{
  static DepthCoreState state;
  return state;
}

}  // namespace details
}  // namespace sgm

namespace {

namespace gpu = Quor::gpu;
using sgm::details::DepthCoreState;
using Tessaro_Log::KXLogLevel;

DepthCoreState& S() { return sgm::details::depthCoreState(); }

// The largest side the library takes: beyond it the per-pixel cost volume no longer fits any device.
constexpr int kMaxSide = 16384;

// Six decimals are printed, so 0.05 becomes 0.050000. snprintf cuts the text at 63 characters,
// which matters for a huge double such as 1e300, whose full form has over 300 digits.
std::string fixed(double value)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

// The line number comes from the caller. Many callers pass a written number instead of __LINE__,
// so their log text does not change when code above them moves.
std::string where(const char* function, int line)
{
  return std::string(function) + ":" + std::to_string(line);
}

// With no log in the state, as before the first successful initialisation, the text is dropped
// silently; error and warning do the same.
void info(const std::string& text, KXLogLevel level)
{
  if (S().log != nullptr) S().log->DispatchInfo(0, text, level);
}

void error(unsigned code, const std::string& text, const char* function, int line)
{
  if (S().log != nullptr) S().log->DispatchError(code, text, where(function, line));
}

void warning(unsigned code, const std::string& text, const char* function, int line)
{
  if (S().log != nullptr) S().log->DispatchWarning(code, text, where(function, line));
}

// Frees everything the state holds and leaves the library not initialised; nothing here throws.
void teardown() noexcept
{
  // The engine goes first, while the gray buffers handed to it still exist. The log is left alone,
  // since callers may still have lines to write. Running this twice does no harm: what has been
  // freed is also cleared.
  DepthCoreState& s = S();
  try {
    s.engine.release();
  } catch (...) {
    // DepthEngine::release destroys the held engine only after that engine's own release has
    // returned, so a throw leaves it held. Resetting to null destroys it without a second release.
    // The type is spelled out because a null literal gives the template nothing to deduce from.
    s.engine.reset<sgm::StereoSGM>(nullptr);
  }
  s.builder.reset();
  for (uint8_t** p : {&s.leftColour, &s.rightColour, &s.leftGray, &s.rightGray}) {
    // A failed free is reported and the loop carries on, so one bad buffer does not keep the
    // others. The pointer is cleared either way.
    if (*p != nullptr) SGM_REPORT(gpu::Free(*p));
    *p = nullptr;
  }
  for (gpu::Stream* stream : {&s.streamA, &s.streamB}) {
    // A default stream means that none was created here, so there is nothing to destroy.
    // Initialisation may have failed before either stream was made.
    if (!stream->IsDefault()) SGM_REPORT(gpu::StreamDestroy(*stream));
    *stream = gpu::Stream();
  }
  s.initialized = false;
}

// A log made by the library is deleted, while one supplied by the host is only forgotten. This is
// separate from teardown so that DepthCore_TurnOff can log its last line after the engine is gone.
void dropOwnedLog() noexcept
{
  DepthCoreState& s = S();
  if (s.ownsLog) delete s.log;
  s.log = nullptr;
  s.ownsLog = false;
}

// A failure inside the work of an exported function: logged, the library turned off, the result given.
int failed(const char* function, int line, const char* what) noexcept
{
  // Building or sending the message can itself throw, for example when memory is short. That is
  // swallowed so that the teardown below still happens. The message must go out before the log is
  // dropped.
  try {
    error(kDepthCoreGpuFailure, std::string("GPU failure, the library is turned off: ") + what, function,
          line);
  } catch (...) {
  }
  teardown();
  dropOwnedLog();
  return DEPTHCORE_GPU_FAILURE;
}

// Runs body() and turns anything it throws into DEPTHCORE_GPU_FAILURE.
template <class F>
int guarded(const char* function, int line, F body) noexcept
{
  try {
    // The body's own return value passes through untouched, so a refused argument does not turn
    // the library off; only a throw does.
    return body();
  } catch (const std::exception& e) {
    return failed(function, line, e.what());
  } catch (...) {
    return failed(function, line, "unknown exception");
  }
}

// Getters: before initialisation `notInitialized`; without settings record error 20003 and `absent`.
template <class T, class F>
T getter(const char* function, int line, T notInitialized, T absent, F read) noexcept
{
  // For the baseline this gives -1.0 before initialisation, 0.0 with no builder and otherwise the
  // engine's value. Unlike in guarded, a throw here leaves the library on and answers as if it
  // were not initialised.
  try {
    if (!S().initialized) return notInitialized;
    if (S().builder == nullptr) {
      error(kDepthCoreNotInitialized, "The module is not initialized", function, line);
      return absent;
    }
    return read();
  } catch (...) {
    return notInitialized;
  }
}

// Setters: the information line, then the validation (refusal), then the engine.
template <class F>
int setter(const char* function, int line, const std::string& text, F apply) noexcept
{
  return guarded(function, line, [&]() -> int {
    if (!S().initialized) return DEPTHCORE_NOT_INITIALIZED;
    // The line is written before apply validates, so a refused value appears in the log too.
    // Before initialisation nothing is logged, because the test above has already returned.
    info(text, Tessaro_Log::KXLogLevel_5);
    return apply();
  });
}

// The error goes to the log only; the caller still receives DEPTHCORE_OK. It serves the case where
// the library is initialised but holds no builder.
int notInitializedLine(const char* function, int line)
{
  error(kDepthCoreNotInitialized, "The module is not initialized", function, line);
  return DEPTHCORE_OK;
}

// The starting values that go with an engine type. settingsOf fills this by position, so a change
// in the order of the fields must be made in its rows too.
struct EngineSettings {
  // Chooses the engine class, and also whether image sides must be multiples of 4 or of 2.
  bool twoLevel;
  int disparities;
  // Given to the guided filter of both layers.
  int radius;
  float confidence;
  float tolerance;
  bool adCensus;
};

// Type 0 takes the default row. So does any type above 3, but only until the engine type check
// refuses the call, so those values never reach an engine.
EngineSettings settingsOf(unsigned engineType)
{
  switch (engineType) {
    case 1:
      return {false, 128, 7, 0.05f, 5.0f, false};
    case 2:
      return {false, 64, 0, 0.0f, -1.0f, false};
    case 3:
      return {true, 128, 3, 0.05f, 2.0f, true};
    default:
      return {true, 64, 5, 0.05f, 2.0f, false};
  }
}

// Buffers are requested one after another. If a later request throws, teardown frees the earlier
// ones and skips the rest, whose pointers are still null.
template <class T>
void allocate(T** p, size_t bytes)
{
  SGM_CHECK(gpu::Malloc(p, bytes));
}

}  // namespace

extern "C" {

// The order here matters: the log is chosen first so that checks can report, all arguments are
// checked before the old engine is touched, and only then are the builder, engine, buffers and
// streams made. A refused argument keeps a running engine, whereas a throw anywhere in the call
// tears it down.
DEPTHCORE_API int DepthCore_Initialization(TessaroLogSystem* log, unsigned int outputType, double focalLength,
                                           double baseline, int width, int height, unsigned int sourceType,
                                           unsigned int engineType)
{
  static const char* const kFunction = "DepthCore_Initialization";
  TessaroLogSystem* lg = log;
  try {
    // Holds a log made for this call until the state takes it over. If the arguments are refused,
    // it is destroyed on return and the state keeps its previous log.
    std::unique_ptr<TessaroLogSystem> own;
    if (lg == nullptr) {
      own = std::make_unique<TessaroLogSystem>();
      lg = own.get();
    }
    if (lg->GetHandler() != nullptr) {
      lg->GetHandler()->SetEnabled(true);
      lg->GetHandler()->SetLevel(10);
    }
    lg->DispatchInfo(0,
                     "initialization mode " + std::to_string(engineType) + "-" + std::to_string(sourceType),
                     Tessaro_Log::KXLogLevel_4);

    // Every check runs and logs; any failure refuses the call and leaves the state as it was.
    bool valid = true;
    // Errors go to lg and not to the state's log, because the state has not been changed yet. The
    // flag only ever moves to false, so a later good argument cannot hide an earlier bad one.
    auto check = [&](bool bad, const char* text, const std::string& value, int line) {
      if (!bad) return;
      valid = false;
      lg->DispatchError(kDepthCoreInvalidInitialization, text + value, where(kFunction, line));
    };
    // Read before the engine type is checked, which is why the multiple below tests engineType <=
    // 3 itself. A width of 642 suits a one-level engine but not a two-level one, since its half,
    // 321, is odd. An unknown type is held only to the multiple of 2.
    const EngineSettings settings = settingsOf(engineType);
    // The two-level engine runs a half-size layer, which needs an even size too.
    const int multiple = engineType <= 3 && settings.twoLevel ? 4 : 2;
    check(outputType > 1, "Invalid output depth type: ", std::to_string(outputType), 41);
    // Written as !(x > 0.0) so that NaN is refused, since every ordered comparison with NaN is
    // false. The isfinite test then catches infinity.
    check(!(focalLength > 0.0) || !std::isfinite(focalLength), "Invalid focal length: ", fixed(focalLength),
          43);
    check(!(baseline > 0.0) || !std::isfinite(baseline), "Invalid baseline: ", fixed(baseline), 45);
    check(width < 1 || width % multiple != 0 || width > kMaxSide,
          "Invalid image resolution in width: ", std::to_string(width), 47);
    check(height < 1 || height % multiple != 0 || height > kMaxSide,
          "Invalid image resolution in height: ", std::to_string(height), 49);
    check(sourceType > 3, "Invalid source type: ", std::to_string(sourceType), 51);
    check(engineType > 3, "Invalid engine type: ", std::to_string(engineType), 53);
    // A call with three bad arguments has logged three errors by now and returns one status.
    if (!valid) return DEPTHCORE_INVALID_ARGUMENT;

    // Only one engine (and so one full-resolution engine and one segmenter) exists at a time: the
    // previous one goes before the new one is built.
    teardown();
    // teardown does not touch the log, so one left from an earlier initialisation is dropped here,
    // unless the host passes the same log again.
    if (S().log != lg) dropOwnedLog();
    DepthCoreState& s = S();
    s.log = lg;
    // Ownership is recorded before own.release(), which empties the pointer this test reads. After
    // that the state alone is responsible for deleting the log.
    s.ownsLog = own != nullptr;
    own.release();
    s.sourceType = sourceType;

    // The engine's input is the gray buffers of this state, so bit 0 of its input type is set in
    // both cases. Source types 0 and 1 give 1, where results are copied to the caller; 2 and 3
    // give 3, where device pointers are handed out. Where the colour images come from is bit 0 of
    // sourceType, read for each frame.
    auto builder = std::make_unique<sgm::StereoSGM::Builder>(
        sgm::SizeConfig{width, height, settings.disparities},
        sgm::InoutConfig{8, 32, sourceType < 2 ? 1 : 3, static_cast<int>(outputType)});
    builder->setGuidedFilterSizeLayer0(settings.radius)
        .setGuidedFilterSizeLayer1(settings.radius)
        .setConfidenceValue(settings.confidence)
        .setTolerance(settings.tolerance)
        .setGeneralized(true)
        .setADCensus(settings.adCensus)
        .setRefineFlag(false)
        .setMedianFilterSize(3)
        .setCameraParameter(sgm::CameraParameter{baseline, focalLength});
    if (!settings.twoLevel) builder->setHalfResFlag(false);
    // The builder outlives the construction of the engine: DepthCore_Process and
    // DepthCore_GetDepthMapSize read the image size from it, and the getters and setters test it
    // for null.
    s.builder = std::move(builder);
    if (settings.twoLevel)
      s.engine.reset(new sgm::MutipleScaleDepthEngine(*s.builder));
    else
      s.engine.reset(new sgm::StereoSGM(*s.builder));

    // Widened before multiplying. For 640 x 480 this is 307200 pixels, so each colour buffer takes
    // 1228800 bytes and each gray buffer 307200.
    const size_t pixels = static_cast<size_t>(width) * height;
    allocate(&s.leftColour, pixels * 4);
    allocate(&s.rightColour, pixels * 4);
    allocate(&s.leftGray, pixels);
    allocate(&s.rightGray, pixels);
    // One stream serves the left image and one the right, so the two uploads and conversions need
    // not wait for each other.
    SGM_CHECK(gpu::StreamCreate(&s.streamA));
    SGM_CHECK(gpu::StreamCreate(&s.streamB));

    // Every engine starts merging; its caller switches the merge off while the camera moves.
    sgm::details::depthProcessState().temporalMerge = true;
    // Set only after every allocation has succeeded, so the other functions never see a half-built
    // state as ready.
    s.initialized = true;
    info("initialization mode end" + std::to_string(engineType) + "-" + std::to_string(sourceType),
         Tessaro_Log::KXLogLevel_6);
    return DEPTHCORE_OK;
  } catch (const std::exception& e) {
    return failed(kFunction, __LINE__, e.what());
  } catch (...) {
    return failed(kFunction, __LINE__, "unknown exception");
  }
}

// A frame goes from the colour images to the two gray buffers and then through the engine, which
// fills map, confidence and labels. A null image is refused and leaves the library on, but a throw
// from any later step turns it off, and the host must initialise again.
DEPTHCORE_API int DepthCore_Process(const void* left, const void* right, void** map, void** confidence,
                                    void** labels, int attenuation)
{
  static const char* const kFunction = "DepthCore_Process";
  return guarded(kFunction, __LINE__, [&]() -> int {
    DepthCoreState& s = S();
    if (!s.initialized) return DEPTHCORE_NOT_INITIALIZED;
    if (left == nullptr || right == nullptr) {
      error(kDepthCoreInvalidInput, "Invalid input image: null", kFunction, __LINE__);
      return DEPTHCORE_INVALID_ARGUMENT;
    }
    if (s.builder == nullptr) return notInitializedLine(kFunction, 440);
    const int W = s.builder->size.width, H = s.builder->size.height;
    const size_t bytes = static_cast<size_t>(W) * H * 4;
    // Waits for device work still pending from before, so that the buffers are not overwritten
    // while something reads them.
    SGM_CHECK(gpu::DeviceSynchronize());
    // Source types 1 and 3 mean that the colour images are already in device memory; 0 and 2 mean
    // host memory.
    const gpu::MemcpyKind kind =
        (s.sourceType & 1) != 0 ? gpu::MemcpyDeviceToDevice : gpu::MemcpyHostToDevice;
    // On the processor device memory is host memory and every launch has finished when it returns: the
    // caller's images are read where they are, which spares two copies of a colour image per frame.
    const uint8_t* leftColour = static_cast<const uint8_t*>(left);
    const uint8_t* rightColour = static_cast<const uint8_t*>(right);
    // Each copy is only queued here. The gray conversion of the same image goes into the same
    // stream, so it starts after its copy has finished.
    if (gpu::GetDefaultDevice().IsCUDA()) {
      SGM_CHECK(gpu::MemcpyAsync(s.leftColour, left, bytes, kind, s.streamA));
      SGM_CHECK(gpu::MemcpyAsync(s.rightColour, right, bytes, kind, s.streamB));
      leftColour = s.leftColour;
      rightColour = s.rightColour;
    }
    SGM_CHECK(sgm::details::bgr_to_gray(leftColour, s.leftGray, W, H, s.streamA));
    SGM_CHECK(sgm::details::bgr_to_gray(rightColour, s.rightGray, W, H, s.streamB));
    // The engine is not given these streams, so both gray images must be complete before it
    // starts.
    SGM_CHECK(gpu::StreamSynchronize(s.streamA));
    SGM_CHECK(gpu::StreamSynchronize(s.streamB));
    // The cast is needed because the interface takes a plain void pointer. On the processor this
    // is the caller's own image, so an engine must not write through it.
    s.engine.execute(s.leftGray, s.rightGray, map, confidence, labels, const_cast<uint8_t*>(leftColour),
                     attenuation);
    return DEPTHCORE_OK;
  });
}

// Starts nothing: it only tells whether an initialisation is in force.
DEPTHCORE_API int DepthCore_TurnOn() { return S().initialized ? DEPTHCORE_OK : DEPTHCORE_NOT_INITIALIZED; }

// The log is dropped last, after the closing line has been written. A second call finds the
// library not initialised and returns that status.
DEPTHCORE_API int DepthCore_TurnOff()
{
  try {
    if (!S().initialized) return DEPTHCORE_NOT_INITIALIZED;
    info("TurnOff", Tessaro_Log::KXLogLevel_4);
    teardown();
    info("TurnOff end", Tessaro_Log::KXLogLevel_6);
  } catch (...) {
    // A throw from the first log line arrives before the teardown, so it is done here. After a
    // throw from the last line it simply finds nothing left to free.
    teardown();
  }
  dropOwnedLog();
  return DEPTHCORE_OK;
}

// Either pointer may be null when the caller wants one side only. With no builder neither is
// written, and no error is logged.
DEPTHCORE_API int DepthCore_GetDepthMapSize(int* width, int* height)
{
  if (!S().initialized) return DEPTHCORE_NOT_INITIALIZED;
  if (S().builder == nullptr) return DEPTHCORE_OK;
  if (width != nullptr) *width = S().builder->size.width;
  if (height != nullptr) *height = S().builder->size.height;
  return DEPTHCORE_OK;
}

// The destination goes to the engine unchecked by this function. A throw while fetching turns the
// library off, as it does for a frame.
DEPTHCORE_API int DepthCore_GetDepthDistance(void** destination, bool destinationOnDevice)
{
  return guarded("DepthCore_GetDepthDistance", __LINE__, [&]() -> int {
    if (!S().initialized) return DEPTHCORE_NOT_INITIALIZED;
    if (S().builder == nullptr) return notInitializedLine("DepthCore_GetDepthDistance", 152);
    S().engine.GetDepthDistance(destination, destinationOnDevice);
    return DEPTHCORE_OK;
  });
}

DEPTHCORE_API int DepthCore_GetDepthDisparity(void** destination, bool destinationOnDevice)
{
  return guarded("DepthCore_GetDepthDisparity", __LINE__, [&]() -> int {
    if (!S().initialized) return DEPTHCORE_NOT_INITIALIZED;
    if (S().builder == nullptr) return notInitializedLine("DepthCore_GetDepthDisparity", 161);
    S().engine.GetDepthDisparity(destination, destinationOnDevice);
    return DEPTHCORE_OK;
  });
}

DEPTHCORE_API int DepthCore_SetBaseline(double baseline)
{
  static const char* const kFunction = "DepthCore_SetBaseline";
  return setter(kFunction, __LINE__, "Set baseline to " + fixed(baseline), [&]() -> int {
    // The same test as at initialisation, so NaN, infinity, zero and negative values leave the
    // current baseline in place.
    if (!(baseline > 0.0) || !std::isfinite(baseline)) {
      error(kDepthCoreInvalidValue, "Invalid baseline: " + fixed(baseline), kFunction, 170);
      return DEPTHCORE_INVALID_ARGUMENT;
    }
    if (S().builder == nullptr) return notInitializedLine(kFunction, 174);
    S().engine.SetBaseline(baseline);
    return DEPTHCORE_OK;
  });
}

DEPTHCORE_API double DepthCore_GetBaseline()
{
  return getter("DepthCore_GetBaseline", 185, -1.0, 0.0, [] { return S().engine.GetBaseline(); });
}

DEPTHCORE_API double DepthCore_GetFocalLength()
{
  return getter("DepthCore_GetFocalLength", 198, -1.0, 0.0, [] { return S().engine.GetFocalLength(); });
}

DEPTHCORE_API int DepthCore_SetConfidence_TH(float threshold)
{
  static const char* const kFunction = "DepthCore_SetConfidence_TH";
  // No range is checked here; the engine receives the threshold as given.
  return setter(kFunction, __LINE__, "Set confidence threshold to " + fixed(threshold), [&]() -> int {
    if (S().builder == nullptr) return notInitializedLine(kFunction, 212);
    S().engine.SetConfidence_TH(threshold);
    return DEPTHCORE_OK;
  });
}

DEPTHCORE_API float DepthCore_GetConfidence_TH()
{
  return getter("DepthCore_GetConfidence_TH", 222, -1.0f, 0.0f, [] { return S().engine.GetConfidence_TH(); });
}

DEPTHCORE_API int DepthCore_SetFilterRadius(unsigned int radius)
{
  static const char* const kFunction = "DepthCore_SetFilterRadius";
  return setter(kFunction, __LINE__, "Set the radius of guided filter to " + std::to_string(radius),
                [&]() -> int {
                  // Radii 0 to 7 are accepted. The parameter is unsigned, so a host passing -1
                  // arrives as 4294967295 and is refused, and the cast to int below cannot change
                  // the value. The refusal is logged as a warning, not as an error.
                  if (radius > 7) {
                    warning(kDepthCoreInvalidValue,
                            "Invalid radius in guided filter: " + std::to_string(radius), kFunction, 234);
                    return DEPTHCORE_INVALID_ARGUMENT;
                  }
                  if (S().builder == nullptr) return notInitializedLine(kFunction, 238);
                  S().engine.SetFilterRadius(static_cast<int>(radius));
                  return DEPTHCORE_OK;
                });
}

DEPTHCORE_API int DepthCore_GetFilterRadius()
{
  return getter("DepthCore_GetFilterRadius", 249, -1, 0, [] { return S().engine.GetFilterRadius(); });
}

DEPTHCORE_API int DepthCore_SetMedianFilterSize(unsigned int size)
{
  static const char* const kFunction = "DepthCore_SetMedianFilterSize";
  return setter(kFunction, __LINE__, "Set the size of median filter to " + std::to_string(size),
                [&]() -> int {
                  // Sizes 0 to 5 pass, even ones included, and reach the engine unchanged.
                  if (size > 5) {
                    warning(kDepthCoreInvalidValue, "Invalid size in median filter: " + std::to_string(size),
                            kFunction, 261);
                    return DEPTHCORE_INVALID_ARGUMENT;
                  }
                  if (S().builder == nullptr) return notInitializedLine(kFunction, 265);
                  S().engine.SetMedianFilterSize(static_cast<int>(size));
                  return DEPTHCORE_OK;
                });
}

DEPTHCORE_API int DepthCore_GetMedianFilterSize()
{
  return getter("DepthCore_GetMedianFilterSize", 276, -1, 0, [] { return S().engine.GetMedianFilterSize(); });
}

DEPTHCORE_API int DepthCore_SetTolerance(float tolerance)
{
  static const char* const kFunction = "DepthCore_SetTolerance";
  // Negative values are let through; engine type 2 itself starts with a tolerance of -1.0.
  return setter(kFunction, __LINE__, "Set the tolerance of the disparity change to " + fixed(tolerance),
                [&]() -> int {
                  if (S().builder == nullptr) return notInitializedLine(kFunction, 290);
                  S().engine.SetTolerance(tolerance);
                  return DEPTHCORE_OK;
                });
}

DEPTHCORE_API float DepthCore_GetTolerance()
{
  return getter("DepthCore_GetTolerance", 301, -1.0f, 0.0f, [] { return S().engine.GetTolerance(); });
}

DEPTHCORE_API int DepthCore_SetCensusType(bool generalized)
{
  static const char* const kFunction = "DepthCore_SetCensusType";
  return setter(kFunction, __LINE__, std::string("Set Census type to ") + (generalized ? "1" : "0"),
                [&]() -> int {
                  if (S().builder == nullptr) return notInitializedLine(kFunction, 315);
                  S().engine.SetCensusType(generalized);
                  return DEPTHCORE_OK;
                });
}

DEPTHCORE_API bool DepthCore_GetCensusType()
{
  // A bool has no spare value for "not initialised", so true is returned then. A caller who must
  // tell the cases apart can ask DepthCore_TurnOn first.
  return getter("DepthCore_GetCensusType", 326, true, false, [] { return S().engine.GetCensusType(); });
}

DEPTHCORE_API int DepthCore_SetADCensusMode(bool adCensus)
{
  static const char* const kFunction = "DepthCore_SetADCensusMode";
  return setter(kFunction, __LINE__, std::string("Set AD Census type to ") + (adCensus ? "1" : "0"),
                [&]() -> int {
                  if (S().builder == nullptr) return notInitializedLine(kFunction, 340);
                  S().engine.SetADCensusMode(adCensus);
                  return DEPTHCORE_OK;
                });
}

DEPTHCORE_API bool DepthCore_GetADCensusMode()
{
  return getter("DepthCore_GetADCensusMode", 351, true, false, [] { return S().engine.GetADCensusMode(); });
}

DEPTHCORE_API int DepthCore_SetDepthType(unsigned int type)
{
  static const char* const kFunction = "DepthCore_SetDepthType";
  return setter(kFunction, __LINE__, "Set depth type to " + std::to_string(type), [&]() -> int {
    // Only 0, disparity, and 1, distance, pass, so the cast below always yields a named
    // OutputType.
    if (type > 1) {
      error(kDepthCoreInvalidValue, "Invalid depth type: " + std::to_string(type), kFunction, 363);
      return DEPTHCORE_INVALID_ARGUMENT;
    }
    if (S().builder == nullptr) return notInitializedLine(kFunction, 367);
    S().engine.SetDepthType(static_cast<sgm::OutputType>(type));
    return DEPTHCORE_OK;
  });
}

DEPTHCORE_API int DepthCore_GetDepthType()
{
  // The cast inside the lambda makes its result an int, like the -1 and 0 given for the other two
  // cases.
  return getter("DepthCore_GetDepthType", 378, -1, 0,
                [] { return static_cast<int>(S().engine.GetDepthType()); });
}

DEPTHCORE_API int DepthCore_SetRefineFlag(bool refine)
{
  static const char* const kFunction = "DepthCore_SetRefineFlag";
  return setter(kFunction, __LINE__, std::string("Set is_refine flag to ") + (refine ? "1" : "0"),
                [&]() -> int {
                  if (S().builder == nullptr) return notInitializedLine(kFunction, 396);
                  S().engine.SetRefineFlag(refine);
                  return DEPTHCORE_OK;
                });
}

// The flag belongs to the process and not to the engine, so it needs no builder and writes no log
// line. Each successful initialisation sets it to true again, so a host that wants it off must
// call this afterwards.
DEPTHCORE_API int DepthCore_SetTemporalMerge(bool merge)
{
  if (!S().initialized) return DEPTHCORE_NOT_INITIALIZED;
  sgm::details::depthProcessState().temporalMerge = merge;
  return DEPTHCORE_OK;
}

// True before initialisation, in line with the other bool getters.
DEPTHCORE_API bool DepthCore_GetTemporalMerge()
{
  return !S().initialized || sgm::details::depthProcessState().temporalMerge;
}

DEPTHCORE_API bool DepthCore_GetRefineFlag()
{
  return getter("DepthCore_GetRefineFlag", 407, true, false, [] { return S().engine.GetRefineFlag(); });
}

}  // extern "C"
